import pathlib
import shutil
import threading
import weakref

import pytest

import knotwright
from knotwright import _knotwright_rs as native
from knotwright import _knotwright_test_hooks as hooks

NATIVE_ALL_PREFIX = [
    "__version__",
    "version",
    "composite_provenance_uuid",
    "_cli_execute",
    "KnotWright",
    "CancellationToken",
    "NodeHandle",
    "EdgeHandle",
    "InvocationDescriptor",
    "RecordedAlgorithmResult",
    "CheckpointView",
    "ResolvedBeliefProjection",
    "ResolvedRecordedAlgorithmResult",
]
EXCEPTIONS = [
    "KnotWrightError",
    "ParseError",
    "PlanError",
    "ExecutionError",
    "StorageError",
    "LifecycleError",
    "ValidationError",
    "OntologyError",
]
CLASSES = [native.KnotWright, native.CancellationToken, native.NodeHandle, native.EdgeHandle,
           native.InvocationDescriptor, native.RecordedAlgorithmResult, native.CheckpointView,
           native.ResolvedBeliefProjection, native.ResolvedRecordedAlgorithmResult]


def test_native_all_in_registration_order():
    assert native.__all__ == NATIVE_ALL_PREFIX + EXCEPTIONS


def test_test_hooks_live_outside_the_shipped_module():
    assert not [name for name in dir(native) if name.startswith("_test")]
    assert not [name for name in knotwright.__all__ if name.startswith("_test")]
    for name in knotwright.__all__:
        assert getattr(knotwright, name) is getattr(native, name)


def test_package_hands_on_every_public_name():
    # A class the module registers but the package leaves out is unreachable for type checkers.
    public = {name for name in dir(native) if not name.startswith("_")}
    assert sorted(public - set(knotwright.__all__)) == []


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_properties(cls):
    assert cls.__module__ == "knotwright"
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("cls", [native.NodeHandle, native.EdgeHandle])
def test_value_classes_are_not_instantiable(cls):
    with pytest.raises(TypeError):
        cls()


def test_instances_have_no_dict_and_no_weakref():
    for obj in (native.KnotWright(), native.CancellationToken()):
        with pytest.raises(AttributeError):
            obj.undeclared = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
    with pytest.raises(AttributeError):
        native.KnotWright().path = "x"


@pytest.mark.parametrize(
    "member,signature",
    [
        (native.KnotWright, '(path=None, *, write_mode="single_writer", write_queue_capacity=64, max_rebase_attempts=3, memory_limit_bytes=None, keep_generations=2)'),
        (native.CancellationToken, "()"),
        (native.KnotWright.execute, "($self, query, params=None)"),
        (native.KnotWright.execute_stream, "($self, query, params=None)"),
        (native.KnotWright.execute_polars, "($self, query, params=None)"),
        (native.KnotWright.explain, "($self, query)"),
        (native.KnotWright.add_node, "($self, label, **props)"),
        (native.KnotWright.add_edge, "($self, src, rel_type, dst, **props)"),
        (native.KnotWright.node_count, "($self, label=None)"),
        (native.KnotWright.close, "($self)"),
        (native.KnotWright.__enter__, "($self)"),
        (native.KnotWright.__exit__, "($self, exc_type, exc_value, traceback, /)"),
        (native.version, "()"),
        (hooks._test_acquire_writer_hold, "(path)"),
        (hooks._test_release_writer_hold, "()"),
        (native._cli_execute, "(args, *, stdout_is_terminal=False)"),
    ],
)
def test_text_signatures(member, signature):
    assert member.__text_signature__ == signature


def test_in_memory_repr_and_path():
    kw = native.KnotWright()
    assert repr(kw) == str(kw) == "KnotWright(in-memory)"
    assert kw.path is None
    assert kw.ontology_mode == "exploratory"


def test_project_path_kept_as_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "proj").mkdir()
    kw = native.KnotWright("proj")
    assert kw.path == "proj"
    assert repr(kw) == "KnotWright(path=proj)"


CONSTRUCTOR_FAILURES = [
    (dict(path=pathlib.Path(".")), TypeError, "argument 'path'"),
    (dict(path=b"x"), TypeError, "argument 'path'"),
    (dict(write_mode=None), TypeError, "argument 'write_mode'"),
    (dict(write_mode="Single_Writer"), native.ValidationError, "write_mode must be single_writer, queued_writer, or optimistic_multi_writer"),
    (dict(write_queue_capacity=0), native.ValidationError, "write_queue_capacity must be between 1 and 65536"),
    (dict(write_queue_capacity=-1), native.ValidationError, "write_queue_capacity must be between 1 and 65536"),
    (dict(write_queue_capacity=65537), native.ValidationError, "write_queue_capacity must be between 1 and 65536"),
    (dict(write_queue_capacity=2**63), OverflowError, None),
    (dict(write_queue_capacity=64.0), TypeError, "argument 'write_queue_capacity'"),
    (dict(max_rebase_attempts=33), native.ValidationError, "max_rebase_attempts must not exceed 32"),
    (dict(max_rebase_attempts=-1), native.ValidationError, "max_rebase_attempts must be between 0 and 32"),
    (dict(max_rebase_attempts=2**32), native.ValidationError, "max_rebase_attempts must not exceed 32"),
    (dict(memory_limit_bytes=0), native.ValidationError, "memory_limit_bytes must be a positive integer"),
    (dict(memory_limit_bytes=-1), native.ValidationError, "memory_limit_bytes must be a positive integer"),
    (dict(memory_limit_bytes=1.5), TypeError, "argument 'memory_limit_bytes'"),
]


@pytest.mark.parametrize("kwargs,exc,message", CONSTRUCTOR_FAILURES)
def test_constructor_failures(kwargs, exc, message):
    with pytest.raises(exc) as info:
        native.KnotWright(**kwargs)
    if message is not None:
        assert message in str(info.value)
    if isinstance(info.value, native.KnotWrightError):
        assert info.value.code == "KW_VALIDATION"


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(write_queue_capacity=1),
        dict(write_queue_capacity=65536),
        dict(max_rebase_attempts=0),
        dict(max_rebase_attempts=32),
        dict(write_mode="queued_writer"),
        dict(write_mode="optimistic_multi_writer"),
        dict(memory_limit_bytes=None),
        dict(memory_limit_bytes=1),
    ],
)
def test_constructor_accepts_bounds(kwargs):
    native.KnotWright(**kwargs)


PLACEHOLDERS = ["begin", "commit", "rollback", "labels", "schema", "relationship_types", "node_count"]


@pytest.mark.parametrize("name", PLACEHOLDERS)
def test_placeholders_are_not_implemented(name):
    with pytest.raises(NotImplementedError) as info:
        getattr(native.KnotWright(), name)()
    # The text leads with the method's name and says what to use instead.
    assert str(info.value).startswith(f"{name} is not built: ")
    assert info.value.code == "KW_NOT_IMPLEMENTED"


CLOSED_CALLS = [
    ("execute", ("RETURN 1",), {}),
    ("execute", ("RETURN 1",), {"params": {"t": (1,)}}),
    ("execute_stream", ("RETURN 1",), {}),
    ("execute_polars", ("RETURN 1",), {}),
    ("explain", ("RETURN 1",), {}),
    ("add_node", ("Person",), {"bad": {"a": 1}}),
    ("clear", (), {}),
    ("begin", (), {}),
    ("node_count", ("Person",), {}),
]


@pytest.mark.parametrize("name,args,kwargs", CLOSED_CALLS)
def test_closed_instance_refuses_methods(name, args, kwargs):
    kw = native.KnotWright()
    assert kw.close() is None
    assert kw.close() is None
    with pytest.raises(native.LifecycleError) as info:
        getattr(kw, name)(*args, **kwargs)
    assert str(info.value) == "operation on a closed KnotWright instance"
    assert info.value.code == "KW_LIFECYCLE"
    assert repr(kw) == "KnotWright(in-memory)" and kw.path is None
    assert kw.ontology_mode == "exploratory"


def test_argument_checks_come_before_the_lifecycle_guard():
    kw = native.KnotWright()
    kw.close()
    with pytest.raises(TypeError, match="argument 'label'"):
        kw.node_count(3)
    with pytest.raises(TypeError, match="argument 'params'"):
        kw.execute("RETURN 1", [("a", 1)])
    with pytest.raises(TypeError, match="argument 'query'"):
        kw.execute(b"RETURN 1")


@pytest.mark.parametrize("given", ["{tmp}/missing", "{tmp}/missing/below", "relative/missing"])
def test_a_missing_project_path_is_named(tmp_path, monkeypatch, given):
    monkeypatch.chdir(tmp_path)
    path = given.format(tmp=tmp_path)
    with pytest.raises(native.StorageError) as info:
        native.KnotWright(path)
    assert (str(info.value), info.value.code) == (f"path does not exist: {path}", "KW_IO")
    assert not (tmp_path / "missing").exists() and not (tmp_path / "relative").exists()


def test_clear_refused_for_project(tmp_path):
    with pytest.raises(native.StorageError, match="clear is supported only for in-memory KnotWright instances"):
        native.KnotWright(str(tmp_path)).clear()
    assert native.KnotWright().clear() is None


CLOSE_WHILE_BUSY = (
    "this KnotWright instance is busy with a call on another thread; close() takes effect when "
    "that call ends"
)


def test_close_during_a_call_on_another_thread_closes_when_that_call_ends():
    kw = native.KnotWright()
    entered, release = threading.Event(), threading.Event()
    results = []

    class Probe:
        # Runs while `execute` converts its parameters, holding its borrow of the receiver.
        def __float__(self):
            entered.set()
            release.wait(10)
            return 1.5

    def run():
        results.append(kw.execute("RETURN $x AS x", {"x": Probe()}).column("x").to_pylist())

    worker = threading.Thread(target=run)
    worker.start()
    assert entered.wait(10)
    with pytest.raises(native.LifecycleError) as info:
        kw.close()
    assert str(info.value) == CLOSE_WHILE_BUSY and info.value.code == "KW_LIFECYCLE"
    assert repr(kw) == "KnotWright(in-memory)"
    release.set()
    worker.join(10)
    assert results == [[1.5]]
    with pytest.raises(native.LifecycleError, match="operation on a closed KnotWright instance"):
        kw.execute("RETURN 1")
    assert kw.close() is None


class BlockFailed(Exception):
    pass


def _write_then_raise(db):
    db.execute("CREATE (:N {i: 2})")
    raise BlockFailed


@pytest.mark.parametrize(
    "body, raised",
    [
        (lambda db: db.execute("CREATE (:N {i: 2})"), None),
        (_write_then_raise, BlockFailed),
    ],
    ids=["block ends", "block raises"],
)
def test_with_block_hands_over_the_engine_and_closes_it(tmp_path, body, raised):
    # The block's writes are published whether or not it raised; the exception goes on, and the
    # engine is closed after it as close() leaves it.
    with native.KnotWright(str(tmp_path)) as db:
        db.execute("CREATE (:N {i: 1})")
    try:
        with native.KnotWright(str(tmp_path)) as db:
            assert isinstance(db, native.KnotWright) and db.path == str(tmp_path)
            body(db)
    except BlockFailed:
        assert raised is BlockFailed
    else:
        assert raised is None
    with pytest.raises(native.LifecycleError, match="operation on a closed KnotWright instance"):
        db.execute("RETURN 1")
    assert db.close() is None
    reopened = native.KnotWright(str(tmp_path))
    assert reopened.execute("MATCH (n:N) RETURN n.i AS i ORDER BY i").column("i").to_pylist() == [
        1, 2]


def test_with_block_refuses_a_closed_engine_and_keeps_what_close_keeps():
    kw = native.KnotWright()
    with kw as db:
        db.execute("UNWIND range(1, 3) AS x CREATE (:N {x: x})")
        reader = db.execute_stream("MATCH (n:N) RETURN n.x AS x ORDER BY x")
        held = db.execute("MATCH (n:N) RETURN count(n) AS c")
    # A stream handed out in the block reads on after it, as after close().
    assert reader.read_all().column("x").to_pylist() == [1, 2, 3]
    assert held.column("c").to_pylist() == [3]
    assert repr(kw) == "KnotWright(in-memory)"
    with pytest.raises(native.LifecycleError, match="operation on a closed KnotWright instance"):
        with kw:
            pytest.fail("a closed engine started a block")
    with pytest.raises(TypeError):
        kw.__exit__(None, None)
    # Positional only, as its signature says.
    with pytest.raises(TypeError):
        kw.__exit__(exc_type=None, exc_value=None, traceback=None)


def _raise_block_failed():
    raise BlockFailed


# (what the block does after starting the call, what leaves the block)
BUSY_BLOCK_ENDS = [
    (lambda: None, native.LifecycleError),
    # The block's own exception goes on; the deferred close does not replace it.
    (_raise_block_failed, BlockFailed),
]


@pytest.mark.parametrize("end, raised", BUSY_BLOCK_ENDS, ids=["block ends", "block raises"])
def test_with_block_ending_during_a_call_on_another_thread_closes_when_that_call_ends(end, raised):
    entered, release = threading.Event(), threading.Event()
    results = []

    class Probe:
        def __float__(self):
            entered.set()
            release.wait(10)
            return 1.5

    with pytest.raises(raised) as info:
        with native.KnotWright() as kw:
            worker = threading.Thread(target=lambda: results.append(
                kw.execute("RETURN $x AS x", {"x": Probe()}).column("x").to_pylist()))
            worker.start()
            assert entered.wait(10)
            end()
    if raised is native.LifecycleError:
        assert str(info.value) == CLOSE_WHILE_BUSY
    else:
        assert info.value.__context__ is None
    release.set()
    worker.join(10)
    assert results == [[1.5]]
    with pytest.raises(native.LifecycleError, match="operation on a closed KnotWright instance"):
        kw.execute("RETURN 1")


def test_close_finishes_the_background_work_in_the_project(tmp_path):
    # What a program does next with a closed project: copy it, remove it. Neither may meet a
    # file the engine is still removing.
    for round_ in range(20):
        project = tmp_path / f"p{round_}"
        project.mkdir()
        kw = native.KnotWright(str(project))
        for i in range(3):
            kw.execute("CREATE (:N {i: $i})", {"i": i})
        kw.close()
        shutil.copytree(project, tmp_path / f"copy{round_}")
        shutil.rmtree(project)
        del kw
        assert native.KnotWright(str(tmp_path / f"copy{round_}")).execute(
            "MATCH (n:N) RETURN count(n) AS c"
        ).column("c").to_pylist() == [3]


def test_cancellation_token():
    token = native.CancellationToken()
    assert token.is_cancelled is False
    assert token.cancel() is None
    assert token.is_cancelled is True
    token.cancel()
    assert token.is_cancelled is True
    with pytest.raises(TypeError):
        native.CancellationToken(1)
