import hashlib
import math
import struct
import uuid

import pyarrow as pa
import pytest

from knotwright import _knotwright_rs as native

RETAINED = {
    "knotwright.verb", "knotwright.seed", "knotwright.algorithm", "knotwright.algorithm_version",
    "knotwright.algorithm_schema_version", "knotwright.dimensions", "knotwright.rng_version",
    "knotwright.rng_derivation", "knotwright.valid_time.policy",
    "knotwright.search_schema_version", "knotwright.base_snapshot_unchanged",
}
IGNORED = {"knotwright.ontology_version", "knotwright.ontology_mode", "knotwright.query_id"}


def v7():
    value = uuid.uuid4().int & ~(0xF << 76) | (7 << 76)
    return str(uuid.UUID(int=value))


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


def text(b):
    return u64(len(b)) + b


def metadata_block(metadata):
    kept = {}
    for key, value in (metadata or {}).items():
        name = key.decode()
        if not name.startswith("knotwright.") or name in IGNORED:
            continue
        assert name.startswith("knotwright.contract.") or name in RETAINED, name
        kept[key] = value
    out = u32(len(kept))
    for key in sorted(kept):
        out += text(key) + text(kept[key])
    return out


def type_bytes(t):
    if pa.types.is_dictionary(t):
        return type_bytes(t.value_type)
    simple = [(pa.types.is_boolean, 0x02), (pa.types.is_int32, 0x12), (pa.types.is_int64, 0x13),
              (pa.types.is_uint32, 0x16), (pa.types.is_uint64, 0x17),
              (pa.types.is_float32, 0x21), (pa.types.is_float64, 0x22),
              (lambda x: pa.types.is_string(x) or pa.types.is_large_string(x), 0x30),
              (lambda x: pa.types.is_binary(x) or pa.types.is_large_binary(x), 0x31)]
    for test, tag in simple:
        if test(t):
            return bytes([tag])
    if pa.types.is_fixed_size_binary(t):
        return b"\x32" + u32(t.byte_width)
    if pa.types.is_timestamp(t):
        return b"\x52" + bytes([1 if t.tz else 0])
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        return b"\x60" + field_bytes(t.value_field)
    if pa.types.is_struct(t):
        return b"\x62" + u32(t.num_fields) + b"".join(field_bytes(t.field(i))
                                                     for i in range(t.num_fields))
    raise AssertionError(f"no test encoding for {t}")


def field_bytes(f):
    return text(f.name.encode()) + bytes([1 if f.nullable else 0]) + type_bytes(f.type) + \
        metadata_block(f.metadata)


def value_bytes(t, nullable, v):
    if v is None:
        assert nullable
        return b"\x00"
    if pa.types.is_dictionary(t):
        t = t.value_type
    if pa.types.is_boolean(t):
        body = bytes([1 if v else 0])
    elif pa.types.is_int32(t):
        body = struct.pack(">i", v)
    elif pa.types.is_int64(t):
        body = struct.pack(">q", v)
    elif pa.types.is_uint32(t):
        body = u32(v)
    elif pa.types.is_uint64(t):
        body = u64(v)
    elif pa.types.is_float32(t):
        body = b"\x7f\xc0\x00\x00" if math.isnan(v) else struct.pack(">f", v + 0.0)
    elif pa.types.is_float64(t):
        body = b"\x7f\xf8" + bytes(6) if math.isnan(v) else struct.pack(">d", v + 0.0)
    elif pa.types.is_string(t) or pa.types.is_large_string(t):
        body = text(v.encode())
    elif pa.types.is_binary(t) or pa.types.is_large_binary(t):
        body = text(v)
    elif pa.types.is_fixed_size_binary(t):
        body = v
    elif pa.types.is_timestamp(t):
        scale = {"s": 1_000_000, "ms": 1_000, "us": 1, "ns": None}[t.unit]
        body = struct.pack(">q", v * scale if scale else v // 1000)
    elif pa.types.is_list(t) or pa.types.is_large_list(t):
        item = t.value_field
        body = u64(len(v)) + b"".join(value_bytes(item.type, item.nullable, x) for x in v)
    elif pa.types.is_struct(t):
        body = b"".join(value_bytes(t.field(i).type, t.field(i).nullable, v[t.field(i).name])
                        for i in range(t.num_fields))
    else:
        raise AssertionError(f"no test encoding for {t}")
    return b"\x01" + body


def table_digest(table):
    schema = table.schema
    schema_bytes = b"KWS1" + u32(len(schema)) + b"".join(field_bytes(f) for f in schema) + \
        metadata_block(schema.metadata)
    columns = []
    for f in schema:
        column = table.column(f.name)
        if pa.types.is_timestamp(f.type):
            column = column.cast(pa.int64())
        columns.append(column.to_pylist())
    rows = b"".join(value_bytes(f.type, f.nullable, columns[c][r])
                    for r in range(table.num_rows) for c, f in enumerate(schema))
    payload = b"KWT1" + u64(len(schema_bytes)) + schema_bytes + u64(table.num_rows) + rows
    domain = b"knotwright/arrow-result"
    preimage = b"KWFP\x01" + struct.pack(">H", len(domain)) + domain + u32(1) + \
        u64(len(payload)) + payload
    return hashlib.sha256(preimage).digest()


@pytest.fixture
def project(tmp_path):
    kw = native.KnotWright(str(tmp_path))
    for capability in ("knowledge", "provenance"):
        kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id=capability,
                             capability_version=1)
    for name in ["a", "b", "c", "d"]:
        kw.execute(f"CREATE (:Person {{name: '{name}'}})")
    for src, dst in [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")]:
        kw.execute(f"MATCH (x:Person {{name: '{src}'}}), (y:Person {{name: '{dst}'}}) "
                   "CREATE (x)-[:KNOWS]->(y)")
    return kw


def events(kw, run_uuid):
    return kw.algorithm_run_events(run_uuid).to_pylist()


def test_signature_and_docstring():
    method = native.KnotWright.invoke_recorded
    assert method.__text_signature__ == (
        "($self, *, operation_uuid, run_uuid, descriptor, actor_uuid=None, cancellation=None)")
    assert method.__doc__.startswith(
        "Durably record a run lifecycle around the unchanged descriptor dispatch.")


@pytest.mark.parametrize("by", ["degree", "pagerank"])
def test_a_completed_run_records_the_digest_of_its_result(project, by):
    descriptor = project.prepare_rank_invocation("Person", by=by)
    run_uuid = v7()
    recorded = project.invoke_recorded(operation_uuid=str(uuid.uuid4()), run_uuid=run_uuid,
                                       descriptor=descriptor, actor_uuid=str(uuid.uuid4()))
    assert isinstance(recorded, native.RecordedAlgorithmResult)
    assert recorded.run_uuid == run_uuid
    assert recorded.result == project.invoke_descriptor(descriptor)
    lifecycle = events(project, run_uuid)
    assert [e["state"] for e in lifecycle] == ["started", "completed"]
    assert lifecycle[1]["error_code"] is None
    assert lifecycle[1]["result_fingerprint"] == table_digest(recorded.result)
    run = project.algorithm_run(run_uuid).to_pylist()[0]
    assert run["algorithm"] == f"rank.{by}"
    assert run["descriptor"] == descriptor.canonical_bytes

    # The rows were not kept, so the same run cannot be answered again, and nothing runs.
    with pytest.raises(native.ValidationError) as info:
        project.invoke_recorded(operation_uuid=str(uuid.uuid4()), run_uuid=run_uuid,
                                descriptor=descriptor)
    assert str(info.value) == "completed algorithm result rows were not retained"
    assert info.value.code == "KW_RESULT_NOT_RETAINED"
    assert len(events(project, run_uuid)) == 2


def test_a_token_cancelled_before_the_call_records_a_cancelled_run(project):
    descriptor = project.prepare_rank_invocation("Person", by="degree")
    token = native.CancellationToken()
    token.cancel()
    run_uuid = v7()
    with pytest.raises(native.ValidationError) as info:
        project.invoke_recorded(operation_uuid=str(uuid.uuid4()), run_uuid=run_uuid,
                                descriptor=descriptor, cancellation=token)
    assert str(info.value) == "recorded algorithm invocation was cancelled"
    assert info.value.code == "KW_CANCELLED"
    lifecycle = events(project, run_uuid)
    assert [(e["state"], e["error_code"], e["result_fingerprint"]) for e in lifecycle] == [
        ("started", None, None), ("cancelled", "KW_CANCELLED", None)]


def test_a_stale_descriptor_records_a_failed_run(project):
    descriptor = project.prepare_rank_invocation("Person", by="degree")
    project.execute("MATCH (x:Person {name: 'a'}), (y:Person {name: 'd'}) CREATE (x)-[:KNOWS]->(y)")
    run_uuid = v7()
    with pytest.raises(native.ExecutionError) as info:
        project.invoke_recorded(operation_uuid=str(uuid.uuid4()), run_uuid=run_uuid,
                                descriptor=descriptor)
    assert str(info.value) == "algorithm projection changed before dispatch"
    assert info.value.code == "KW_EXECUTION"
    lifecycle = events(project, run_uuid)
    assert [(e["state"], e["error_code"]) for e in lifecycle] == [
        ("started", None), ("failed", "KW_PROJECTION_CHANGED")]


NIL = str(uuid.UUID(int=0))


@pytest.mark.parametrize(
    "arguments,error,message",
    [
        ({"operation_uuid": NIL}, native.ValidationError, "operation_uuid must not be nil"),
        ({"actor_uuid": NIL}, native.ValidationError, "actor_uuid must not be nil"),
        ({"run_uuid": NIL}, native.ValidationError, "run_uuid must not be nil"),
        ({"run_uuid": str(uuid.uuid4())}, native.ValidationError, "run_uuid must be UUIDv7"),
        ({"run_uuid": "not-a-uuid"}, native.ValidationError,
         'invalid UUID "not-a-uuid"'),
        ({"descriptor": b"KWID"}, TypeError, "descriptor"),
        ({"cancellation": True}, TypeError, "cancellation"),
        ({"unknown": 1}, TypeError, "unknown"),
    ],
)
def test_bad_arguments_are_refused_before_anything_is_recorded(project, arguments, error,
                                                               message):
    call = {"operation_uuid": str(uuid.uuid4()), "run_uuid": v7(),
            "descriptor": project.prepare_rank_invocation("Person", by="degree")}
    call.update(arguments)
    with pytest.raises(error) as info:
        project.invoke_recorded(**call)
    if error is TypeError:
        assert message in str(info.value)
    else:
        assert str(info.value) == message
    assert project.list_algorithm_runs().num_rows == 0


def test_a_closed_engine_refuses_the_call(project):
    descriptor = project.prepare_rank_invocation("Person", by="degree")
    project.close()
    with pytest.raises(native.LifecycleError):
        project.invoke_recorded(operation_uuid=str(uuid.uuid4()), run_uuid=v7(),
                                descriptor=descriptor)
