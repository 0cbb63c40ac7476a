import importlib
import sys

import pyarrow as pa
import pytest

import knotwright
from knotwright import _knotwright_rs as native
from knotwright import _knotwright_test_hooks as hooks

CLASSES = [
    ("KnotWrightError", Exception, "Base class for all KnotWright exceptions."),
    (
        "ParseError",
        "KnotWrightError",
        "The Cypher parser rejected the input; carries a `span` (offset, length).",
    ),
    ("PlanError", "KnotWrightError", "The binder or query planner could not produce a valid plan."),
    ("ExecutionError", "KnotWrightError", "A runtime fault occurred during query execution."),
    ("StorageError", "KnotWrightError", "A storage I/O operation failed."),
    (
        "LifecycleError",
        "KnotWrightError",
        "An operation was invalid for the current instance lifecycle state.",
    ),
    ("ValidationError", "KnotWrightError", "Input failed validation at the API boundary."),
    ("OntologyError", "KnotWrightError", "An ontology file could not be loaded or applied."),
]


@pytest.mark.parametrize("name,base,doc", CLASSES)
def test_exception_classes(name, base, doc):
    cls = getattr(native, name)
    assert getattr(knotwright, name) is cls
    assert cls.__module__ == "knotwright"
    assert cls.__name__ == name
    assert cls.__doc__ == doc
    expected_base = base if isinstance(base, type) else getattr(native, base)
    assert cls.__bases__ == (expected_base,)
    # No class-level attributes beyond what the exception machinery puts there.
    assert "code" not in vars(cls)


def raised(*args, **kwargs):
    with pytest.raises(BaseException) as info:
        hooks._test_raise_engine_error(*args, **kwargs)
    return info.value


PROVIDER_MESSAGE = "provider invocation failed: class=timeout provider=openrouter model=m"

# variant, call arguments, class name, code, message, extra attributes
MAPPING = [
    ("not_implemented", dict(message="begin"), None, "KW_NOT_IMPLEMENTED", "begin", {}),
    ("parse", dict(message="unexpected token", start=10, end=15), "ParseError", "KW_PARSE",
     "unexpected token", {"span": (10, 5)}),
    ("bind", dict(message="unknown variable", start=7, end=3), "PlanError", "KW_PLAN",
     "unknown variable", {"span": (7, 0)}),
    ("plan", dict(message="no plan"), "PlanError", "KW_PLAN", "no plan", {"span": (0, 0)}),
    ("execution", dict(message="boom"), "ExecutionError", "KW_EXECUTION", "boom", {}),
    ("provider", dict(message="timeout", provider="openrouter", model="m"), "ExecutionError",
     "KW_EXECUTION", PROVIDER_MESSAGE,
     {"provider_class": "timeout", "provider": "openrouter", "model": "m"}),
    ("storage", dict(message="disk full"), "StorageError", "KW_IO", "disk full", {}),
    ("project", dict(message="no such checkpoint", code="KW_CHECKPOINT_NOT_FOUND"),
     "StorageError", "KW_CHECKPOINT_NOT_FOUND", "no such checkpoint", {}),
    ("project", dict(message="too big", code="KW_RESOURCE_LIMIT"), "StorageError",
     "KW_RESOURCE_LIMIT", "too big", {}),
    ("api", dict(message="too big", code="KW_RESOURCE_LIMIT"), "ValidationError",
     "KW_RESOURCE_LIMIT", "too big", {}),
    ("api", dict(message="operation was cancelled", code="KW_CANCELLED"), "ValidationError",
     "KW_CANCELLED", "operation was cancelled", {}),
    ("lifecycle", dict(message="operation on a closed KnotWright instance"), "LifecycleError",
     "KW_LIFECYCLE", "operation on a closed KnotWright instance", {}),
    ("validation", dict(message="bad"), "ValidationError", "KW_VALIDATION", "bad", {}),
    ("ontology", dict(message="bad yaml"), "OntologyError", "KW_ONTOLOGY", "bad yaml", {}),
    # A thread Arrow's pools could not start, however wrapped, is the resource shortage.
    ("execution", dict(message="storage error: Unknown error: Failed to launch worker thread: "
                       "Resource temporarily unavailable"), "ValidationError", "KW_RESOURCE_LIMIT",
     "out of resources: the statement needs a thread the system cannot start", {}),
    ("storage", dict(message="Unknown error: Failed to launch worker thread"), "ValidationError",
     "KW_RESOURCE_LIMIT", "out of resources: the statement needs a thread the system cannot start",
     {}),
]


@pytest.mark.parametrize("variant,kwargs,class_name,code,message,extra", MAPPING)
def test_engine_error_mapping(variant, kwargs, class_name, code, message, extra):
    exc = raised(variant, **kwargs)
    if class_name is None:
        assert type(exc) is NotImplementedError
        assert not isinstance(exc, knotwright.KnotWrightError)
    else:
        assert type(exc) is getattr(knotwright, class_name)
        assert isinstance(exc, knotwright.KnotWrightError)
    assert exc.args == (message,)
    assert str(exc) == message
    assert exc.code == code
    for attribute in ("span", "provider_class", "provider", "model"):
        if attribute in extra:
            assert getattr(exc, attribute) == extra[attribute]
        else:
            assert not hasattr(exc, attribute)
    # Attributes belong to the instance, never to the class.
    assert set(vars(exc)) == {"code", *extra}


PROJECT_CODES = [
    "KW_UNSUPPORTED_PROJECT_FORMAT", "KW_PROJECT_UNINITIALIZED", "KW_PROJECT_CORRUPT",
    "KW_UNSUPPORTED_FILESYSTEM", "KW_WRITER_BUSY", "KW_WRITE_CONFLICT", "KW_REBASE_EXHAUSTED",
    "KW_IDEMPOTENCY_CONFLICT", "KW_PUBLICATION_FAILED", "KW_UNSUPPORTED_CAPABILITY_VERSION",
    "KW_CAPABILITY_DISABLED", "KW_TRANSACTION_FAILED", "KW_CHECKPOINT_EXISTS",
    "KW_CHECKPOINT_NOT_FOUND", "KW_CHECKPOINT_REGISTRY_CORRUPT", "KW_READ_ONLY_VIEW",
    "KW_RESOURCE_LIMIT",
]
API_CODES = [
    "KW_NOT_FOUND", "KW_CANCELLED", "KW_RESOURCE_LIMIT", "KW_PAGE_INVALID",
    "KW_PAGE_SNAPSHOT_GONE", "KW_SCHEMA_MISMATCH", "KW_UNKNOWN_ARGUMENT",
    "KW_AMBIGUOUS_PROJECTION", "KW_IDENTITY_CONFLICT", "KW_FINGERPRINT_COLLISION",
    "KW_RESULT_NOT_RETAINED",
]


def test_every_carried_code_reaches_python_on_its_family_class():
    for variant, codes, cls in (
        ("project", PROJECT_CODES, knotwright.StorageError),
        ("api", API_CODES, knotwright.ValidationError),
    ):
        for code in codes:
            exc = raised(variant, "m", code=code)
            assert (type(exc), exc.code, str(exc)) == (cls, code, "m")


def test_span_uses_the_full_unsigned_range():
    top = 2**64 - 1
    assert raised("parse", "m", start=1, end=top).span == (1, top - 1)
    assert raised("parse", "m", start=top, end=0).span == (top, 0)


def test_classes_stay_the_same_objects_across_failures_and_reimport():
    before = [getattr(native, name) for name, _, _ in CLASSES]
    for _ in range(200):
        with pytest.raises(knotwright.StorageError):
            hooks._test_raise_engine_error("storage", "x")
    saved = sys.modules.pop("knotwright._knotwright_rs")
    try:
        again = importlib.import_module("knotwright._knotwright_rs")
        assert again is not saved
        assert [getattr(again, name) for name, _, _ in CLASSES] == before
        assert all(a is b for a, b in zip([getattr(again, n) for n, _, _ in CLASSES], before))
        with pytest.raises(again.ValidationError):
            hooks._test_raise_engine_error("validation", "x")
    finally:
        sys.modules["knotwright._knotwright_rs"] = saved


def test_panic_is_not_an_exception():
    caught_by_exception = False
    with pytest.raises(BaseException) as info:
        try:
            hooks._test_panic("invariant broken")
        except Exception:
            caught_by_exception = True
    assert not caught_by_exception
    panic = info.value
    assert not isinstance(panic, Exception)
    assert type(panic).__bases__ == (BaseException,)
    assert str(panic) == "invariant broken"
    assert not hasattr(panic, "code")

    with pytest.raises(type(panic)) as info:
        hooks._test_panic()
    assert "panic" in str(info.value)


@pytest.mark.parametrize(
    "family,kwargs,cls,code,message",
    [
        ("descriptor", dict(code="KW_PROJECTION_CHANGED"), "ValidationError",
         "KW_PROJECTION_CHANGED", "the graph projection changed after descriptor preparation"),
        ("descriptor", dict(engine=True), "ExecutionError", "KW_EXECUTION",
         "the graph projection changed after descriptor preparation"),
        ("bulk", dict(), "ValidationError", "KW_VALIDATION",
         "KW_BULK_VALIDATION(invalid_uuid): bulk edge batch 0 row 3 field source_uuid: bad"),
        ("bulk", dict(engine=True), "ExecutionError", "KW_EXECUTION",
         "KW_BULK_VALIDATION(invalid_uuid): bulk edge batch 0 row 3 field source_uuid: bad"),
    ],
)
def test_wrapped_failures(family, kwargs, cls, code, message):
    with pytest.raises(knotwright.KnotWrightError) as info:
        hooks._test_raise_wrapped_error(family, message, **kwargs)
    assert type(info.value) is getattr(knotwright, cls)
    assert (info.value.code, str(info.value)) == (code, message)


@pytest.mark.parametrize(
    "query, note",
    [
        ("MATCH (p:Person RETURN p", "line 1, column 17:\nMATCH (p:Person RETURN p\n" + " " * 16 + "^" * 6),
        ("MATCH (n)\nRETURN n.x +", "line 2, column 13:\nRETURN n.x +\n" + " " * 12 + "^"),
        # the column counts characters, not the UTF-8 bytes of the span
        ('RETURN "é" +* 1', 'line 1, column 13:\nRETURN "é" +* 1\n' + " " * 12 + "^"),
    ],
)
def test_parse_error_notes_show_the_position(query, note):
    kw = knotwright.KnotWright()
    for run in (kw.execute, kw.explain, kw.execute_stream):
        with pytest.raises(knotwright.ParseError) as caught:
            run(query)
        assert caught.value.__notes__ == [note]


@pytest.mark.parametrize(
    "query, line, line_text",
    [
        ("MATCH (n) RETURN m", 1, "MATCH (n) RETURN m"),
        ("MATCH (n)\nWITH n RETURN n, m", 2, "WITH n RETURN n, m"),
    ],
)
def test_plan_errors_with_a_span_carry_the_position_note(query, line, line_text):
    kw = knotwright.KnotWright()
    with pytest.raises(knotwright.PlanError) as caught:
        kw.execute(query)
    at = query.rindex("m")
    assert caught.value.span == (at, 1)
    column = line_text.rindex("m")
    assert caught.value.__notes__ == [
        f"line {line}, column {column + 1}:\n{line_text}\n" + " " * column + "^"]


def test_a_plan_error_without_a_position_has_no_note():
    with pytest.raises(knotwright.PlanError) as caught:
        hooks._test_raise_engine_error("plan", "the plan cannot be built")
    assert not hasattr(caught.value, "__notes__")
    assert caught.value.span == (0, 0)


@pytest.mark.parametrize("query,message", [
    ("UNWIND range(1, 10) AS i RETURN 1 / (i - 5) AS x", "division by zero"),
    ("UNWIND range(1, 10) AS i RETURN i % (i - 5) AS x", "division by zero"),
    ("UNWIND [1, 2, 0] AS i RETURN range(1, 3, i) AS x", "range step must not be zero"),
])
def test_a_fault_in_the_middle_of_a_stream_reads_as_the_engine_says_it(query, message):
    kw = knotwright.KnotWright()
    with pytest.raises(knotwright.ExecutionError) as direct:
        kw.execute(query)
    assert (direct.value.code, str(direct.value)) == ("KW_EXECUTION", message)
    # The stream's error is pyarrow's, but its words are the engine's, with the code in front.
    with pytest.raises(pa.ArrowInvalid) as streamed:
        kw.execute_stream(query).read_all()
    assert str(streamed.value) == f"KW_EXECUTION: {message}"
