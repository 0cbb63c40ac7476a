"""Hostile and malformed input at the engine's edges: each case is refused in this system's words
(or accepted whole), publishes nothing it should not, and leaves the process usable."""
import mmap
import multiprocessing
import os
import resource
import sys
import time
import uuid

import pyarrow as pa
import pytest

import knotwright
from knotwright import _knotwright_rs as native
from test_bulk import uuid7

sys.path.insert(0, os.path.dirname(__file__))
from knowledge_project import Project, new_uuid  # noqa: E402

NIL = str(uuid.UUID(int=0))


def nested_list(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def in_child(target, *args, timeout=120):
    """Runs `target(queue, *args)` in a fresh process and returns what it put, or the way it
    died."""
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    child = context.Process(target=target, args=(queue, *args))
    child.start()
    child.join(timeout)
    if child.is_alive():
        child.kill()
        child.join()
        return ("hung",)
    if queue.empty():
        return ("died", child.exitcode)
    return queue.get()


def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


# Text index inspection and confidence inputs.

def test_inspecting_an_empty_property_list_reports_no_text_properties(tmp_path):
    kw = native.KnotWright(str(tmp_path))
    kw.execute("CREATE (:Doc {title: 'apple pie'})")
    report = kw.inspect_text_index("Doc", properties=[])
    assert report["properties"] == []
    assert (report["state"], report["reason"]) == ("missing", "no_text_properties")
    assert report["artifact_generation"] is None
    assert report["artifact_source_generation"] is None
    assert report["artifact_source_fingerprint"] is None
    # The snapshot is the one a selection would have been compared with.
    built = kw.inspect_text_index("Doc", properties=["title"])
    assert report["source_generation"] == built["source_generation"]
    assert report["source_fingerprint"] == built["source_fingerprint"]


@pytest.mark.parametrize("inputs", [
    lambda own, known: [new_uuid()],
    lambda own, known: [own],
    lambda own, known: [known, new_uuid()],
    lambda own, known: [known, own],
], ids=["unknown", "itself", "known and unknown", "known and itself"])
def test_a_conservative_minimum_rests_only_on_committed_assessments(tmp_path, inputs):
    project = Project(tmp_path)
    assertion_uuid, _ = project.assertion()
    known = new_uuid()
    project.kw.assess_confidence(operation_uuid=new_uuid(), confidence_uuid=known,
                                 assertion_uuid=assertion_uuid, policy="explicit", value=0.5)
    own = new_uuid()
    with pytest.raises(knotwright.KnotWrightError,
                       match="^input confidence assessment was not found$") as raised:
        project.kw.assess_confidence(
            operation_uuid=new_uuid(), confidence_uuid=own, assertion_uuid=assertion_uuid,
            policy="conservative_min", input_confidence_uuids=inputs(own, known))
    assert raised.value.code == "KW_NOT_FOUND"
    listed = project.kw.list_confidence_assessments(assertion_uuid=assertion_uuid)
    assert [row["value"] for row in listed.to_pylist()] == [0.5]
    # A committed input alone is taken, and its retry answers as before.
    again = dict(operation_uuid=new_uuid(), confidence_uuid=own, assertion_uuid=assertion_uuid,
                 policy="conservative_min", input_confidence_uuids=[known])
    first = project.kw.assess_confidence(**again)
    assert first.to_pylist()[0]["value"] == 0.5
    assert project.kw.assess_confidence(**again).equals(first)


def test_a_nil_checkpoint_key_is_an_ordinary_key(tmp_path):
    # Checkpoint keys name a request; unlike knowledge operations no record carries them as an
    # identity, so the nil UUID replays and conflicts as any other key does.
    kw = native.KnotWright(str(tmp_path))
    kw.execute("CREATE (:P)")
    first = kw.checkpoint(name="a", idempotency_key=NIL)
    assert kw.checkpoint(name="a", idempotency_key=NIL).equals(first)
    with pytest.raises(knotwright.KnotWrightError) as raised:
        kw.checkpoint(name="b", idempotency_key=NIL)
    assert raised.value.code == "KW_IDEMPOTENCY_CONFLICT"


# Bulk input.

def bulk_node_count(kw):
    return kw.execute("MATCH (n) RETURN count(*) AS c").to_pylist()[0]["c"]


def invalid_utf8(value=b"\xff\xfe"):
    offsets = pa.array([0, 2, 2 + len(value)], pa.int32()).buffers()[1]
    return pa.Array.from_buffers(pa.utf8(), 2, [None, offsets, pa.py_buffer(b"ok" + value)])


REFUSED_BULK = [
    ("invalid text", lambda: pa.table({"s": invalid_utf8()}),
     "bulk node row 1 field s: text is not valid UTF-8"),
    # A byte sequence cut between two cells is invalid in each, though whole together.
    ("text split between cells", lambda: pa.table({"s": pa.Array.from_buffers(
        pa.utf8(), 2, [None, pa.array([0, 1, 2], pa.int32()).buffers()[1],
                       pa.py_buffer("é".encode())])}),
     "bulk node row 0 field s: text is not valid UTF-8"),
    ("invalid text in a list", lambda: pa.table({"s": pa.ListArray.from_arrays(
        pa.array([0, 1, 2], pa.int32()), invalid_utf8())}),
     "bulk node row 1 field s: text is not valid UTF-8"),
    ("invalid large text", lambda: pa.table({"s": invalid_utf8().cast(pa.large_utf8())}),
     "bulk node row 1 field s: text is not valid UTF-8"),
    ("lists 63 deep", lambda: pa.table({"s": pa.array([nested_list(63)])}),
     "bulk node field s: unsupported Arrow property type List(...)"),
    ("lists 33 deep", lambda: pa.table({"s": pa.array([nested_list(33)])}),
     "bulk node field s: unsupported Arrow property type List(...)"),
    # A column handed in is the caller's, whatever its field names: no value of mixed kinds.
    ("struct named like a mixed value", lambda: pa.table({"s": pa.array(
        [{"__het_tag": 0, "__het_int": 2}],
        pa.struct([("__het_tag", pa.int8()), ("__het_int", pa.int64())]))}),
     "bulk node field s: unsupported Arrow property type Struct(__het_tag: Int8, __het_int: Int64)"),
]


@pytest.mark.parametrize("data,message", [c[1:] for c in REFUSED_BULK],
                         ids=[c[0] for c in REFUSED_BULK])
def test_bulk_input_refused_whole(data, message):
    kw = native.KnotWright()
    with pytest.raises(knotwright.ValidationError) as raised:
        kw.add_nodes("P", data(), operation_uuid=uuid7())
    assert str(raised.value).endswith(message)
    assert bulk_node_count(kw) == 0


def test_bytes_no_cell_holds_are_not_read_as_text():
    # A null cell over invalid bytes, and a slice that starts past them, hold only valid text.
    validity = pa.array([True, False]).buffers()[1]
    offsets = pa.array([0, 2, 4], pa.int32()).buffers()[1]
    masked = pa.Array.from_buffers(pa.utf8(), 2, [validity, offsets, pa.py_buffer(b"ok\xff\xfe")])
    kw = native.KnotWright()
    kw.add_nodes("P", pa.table({"s": masked}), operation_uuid=uuid7())
    kw.add_nodes("P", pa.table({"s": invalid_utf8()[:1]}), operation_uuid=uuid7())
    sliced = pa.ListArray.from_arrays(pa.array([0, 1, 2], pa.int32()), invalid_utf8())[:1]
    kw.add_nodes("Q", pa.table({"s": sliced}), operation_uuid=uuid7())
    rows = kw.execute("MATCH (n) RETURN n.s AS s ORDER BY labels(n)[0], s").to_pylist()
    assert rows == [{"s": "ok"}, {"s": "ok"}, {"s": None}, {"s": ["ok"]}]


def test_an_invalid_label_is_refused():
    fields = [pa.field("node_uuid", pa.binary(16)), pa.field("label", pa.utf8(), False)]
    schema = pa.schema(fields, metadata={"knotwright.bulk_contract_version": "1",
                                         "knotwright.bulk_kind": "node",
                                         "knotwright.row_order": "logical_input_order"})
    labels = pa.Array.from_buffers(pa.utf8(), 2, [None, pa.array([0, 1, 3], pa.int32())
                                                  .buffers()[1], pa.py_buffer(b"P\xc3(")])
    table = pa.Table.from_arrays([pa.nulls(2, pa.binary(16)), labels], schema=schema)
    kw = native.KnotWright()
    with pytest.raises(knotwright.ValidationError,
                       match="bulk node row 1 field label: text is not valid UTF-8$"):
        kw.publish_bulk_nodes(uuid7(), table)
    assert bulk_node_count(kw) == 0


def test_invalid_text_in_an_edge_property_is_refused():
    kw = native.KnotWright()
    ids = [uuid7().bytes for _ in range(2)]
    kw.add_nodes("P", pa.table({"node_uuid": pa.array(ids, pa.binary(16))}),
                 operation_uuid=uuid7())
    edges = pa.table({"src_id": pa.array(ids, pa.binary(16)),
                      "dst_id": pa.array(ids[::-1], pa.binary(16)), "s": invalid_utf8()})
    with pytest.raises(knotwright.ValidationError, match="bulk edge row 1 field s: text is not"):
        kw.add_edges("R", edges, operation_uuid=uuid7())
    assert kw.execute("MATCH ()-[r]->() RETURN count(*) AS c").to_pylist() == [{"c": 0}]


def chunked(pieces, type):
    return pa.chunked_array([pa.array(p, type) for p in pieces], type=type)


def test_empty_chunks_are_accepted_wherever_they_fall():
    kw = native.KnotWright()
    ids = [uuid7().bytes for _ in range(3)]
    b16 = pa.binary(16)
    nodes = pa.table({"node_uuid": chunked([[], ids[:2], [], ids[2:], []], b16),
                      "name": chunked([["a"], [], ["b", "c"], []], pa.utf8()),
                      "tags": chunked([[], [["x"]], [["y"], ["z"]]], pa.list_(pa.utf8()))})
    kw.add_nodes("P", nodes, operation_uuid=uuid7())
    # Columns chunked apart cross as several batches, some of them empty.
    edges = pa.table({"src_id": chunked([[], ids[:2]], b16),
                      "dst_id": chunked([ids[1:], []], b16),
                      "w": chunked([[1.0], [], [2.0]], pa.float64())})
    kw.add_edges("R", edges, operation_uuid=uuid7())
    rows = kw.execute("MATCH (a:P)-[r:R]->(b:P) RETURN a.name AS a, b.name AS b, r.w AS w "
                      "ORDER BY w").to_pylist()
    assert rows == [{"a": "a", "b": "b", "w": 1.0}, {"a": "b", "b": "c", "w": 2.0}]
    tags = kw.execute("MATCH (p:P) RETURN p.tags AS t ORDER BY p.name").to_pylist()
    assert tags == [{"t": ["x"]}, {"t": ["y"]}, {"t": ["z"]}]


def load_oversized_text(queue):
    # 2.5 GiB of text in untouched pages: the refusal may not read or copy them.
    size = 5 << 29
    data = pa.py_buffer(mmap.mmap(-1, size))
    offsets = pa.array([0, size // 2, size], pa.int64()).buffers()[1]
    column = pa.Array.from_buffers(pa.large_utf8(), 2, [None, offsets, data])
    kw = native.KnotWright()
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (512 << 20),) * 2)
    started = time.monotonic()
    try:
        kw.add_nodes("Big", pa.table({"s": column}), operation_uuid=uuid7())
        queue.put(("stored",))
    except Exception as error:  # noqa: BLE001 - the child reports whatever it met
        queue.put((type(error).__name__, str(error), time.monotonic() - started,
                   bulk_node_count(kw)))


def test_text_past_a_stored_column_is_refused_at_once():
    outcome = in_child(load_oversized_text)
    assert outcome[:2] == (
        "ValidationError",
        "KW_BULK_VALIDATION(unsupported_property_type): bulk node field s: text column of "
        "2684354560 bytes is more than a stored column holds (2147483647 bytes)")
    assert outcome[2] < 10 and outcome[3] == 0


# Query parameters.

def run_with_large_parameter(queue, size):
    kw = native.KnotWright()
    kw.execute("RETURN size($s) AS n", {"s": "warm"})
    text = "x" * size
    # Room for the Python text, one converted copy, the engine's own value and some slack.
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + 3 * size + (96 << 20),) * 2)
    try:
        queue.put(("ok", kw.execute("RETURN size($s) AS n", {"s": text}).to_pylist()))
    except BaseException as error:  # noqa: BLE001 - MemoryError included
        queue.put((type(error).__name__, str(error)))


def test_a_large_text_parameter_is_not_copied_over_and_over():
    size = 192 << 20
    assert in_child(run_with_large_parameter, size) == ("ok", [{"n": size}])


# (statement, its parameters, the refusal): a name pyarrow would read cut short at its NUL,
# a map's key or a column's, is refused; "x\0y" beside "x" would otherwise read as two keys "x".
NUL_NAMES = [
    ("RETURN $m AS m", {"m": {"x\0y": 1}}, 'result column "m" holds the map key "x\\0y"'),
    ("RETURN $m AS m", {"m": [{"x": 2, "x\0y": 1}]}, 'result column "m" holds the map key "x\\0y"'),
    ("RETURN {`x\0y`: 1, x: 2} AS m", None, 'result column "m" holds the map key "x\\0y"'),
    ("RETURN 1 AS `a\0b`", None, 'result column "a\\0b" must not contain a NUL character'),
]


@pytest.mark.parametrize("statement, params, refusal", NUL_NAMES)
def test_a_result_name_holding_nul_is_refused(statement, params, refusal):
    kw = native.KnotWright()
    for call in (kw.execute, kw.execute_stream):
        with pytest.raises(knotwright.ValidationError) as refused:
            call(statement, params)
        assert str(refused.value).startswith(refusal)
    # Inside the engine the name is whole.
    assert kw.execute("RETURN keys($m) AS k", {"m": {"x\0y": 1}}).to_pylist() == [{"k": ["x\0y"]}]


@pytest.mark.parametrize("value", [nested_list(63), nested_list(64), nested_list(200)],
                         ids=["63", "64", "200"])
def test_results_nested_past_what_pyarrow_holds_are_refused(value):
    kw = native.KnotWright()
    message = ('^result column "p" nests values more than 62 levels deep, deeper than a '
               'pyarrow table holds$')
    with pytest.raises(knotwright.ValidationError, match=message):
        kw.execute("RETURN $p AS p", {"p": value})
    with pytest.raises(knotwright.ValidationError, match=message):
        kw.execute_stream("RETURN $p AS p", {"p": value})
    # Values that stay inside the engine keep working at any depth up to the bound.
    assert kw.execute("RETURN size($p) AS n", {"p": value}).to_pylist() == [{"n": 1}]
    assert kw.execute("RETURN $p AS p", {"p": nested_list(62)}).to_pylist() == \
        [{"p": nested_list(62)}]
