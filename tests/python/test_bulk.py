import os
import sys
import time
import uuid

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import knotwright
from knotwright import _knotwright_rs as native

PEOPLE = [{"name": "ada", "age": 36}, {"name": "bob", "age": 41}]


def uuid7():
    """A version-7 UUID from the clock and random bits."""
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))


def names(kw, label="Person"):
    rows = kw.execute(f"MATCH (p:{label}) RETURN p.name AS name ORDER BY name").to_pylist()
    return [r["name"] for r in rows]


def polars_frame():
    import polars as pl

    return pl.DataFrame(PEOPLE)


class ReaderOnly:
    """A table known only through ``to_reader()``, as from a pyarrow before the stream protocol."""

    def __init__(self, table):
        self._table = table

    def to_reader(self):
        return self._table.to_reader()


def polars_categorical_frame():
    import polars as pl

    # Categoricals cross as Dictionary(UInt32, Utf8View).
    return pl.DataFrame(PEOPLE).with_columns(pl.col("name").cast(pl.Categorical))


NODE_INPUTS = [
    ("list", lambda: list(PEOPLE)),
    ("reader", lambda: ReaderOnly(pa.Table.from_pylist(PEOPLE))),
    # polars hands text over as string views.
    ("polars", polars_frame),
    ("polars categorical", polars_categorical_frame),
    ("pyarrow dictionary", lambda: pa.Table.from_pylist(PEOPLE).set_column(
        0, "name", pa.array(["ada", "bob"]).dictionary_encode())),
]


@pytest.mark.parametrize("form,make", NODE_INPUTS)
def test_each_input_form_gives_the_same_receipt(form, make):
    op = str(uuid7())
    receipts = {}
    for form, make in [("pyarrow", lambda: pa.Table.from_pylist(PEOPLE)), (form, make)]:
        kw = native.KnotWright()
        receipt = kw.add_nodes("Person", make(), operation_uuid=op)
        assert names(kw) == ["ada", "bob"], form
        receipts[form] = receipt.drop_columns(["publication_generation_uuid"])
    first = receipts["pyarrow"]
    assert first.column_names == [
        "row_ordinal", "entity_kind", "entity_uuid", "label", "rel_type",
        "source_uuid", "target_uuid", "operation_uuid",
    ]
    assert first.column("label").to_pylist() == ["Person", "Person"]
    for form, receipt in receipts.items():
        assert receipt.equals(first), form


def test_receipt_metadata_names_its_kind():
    kw = native.KnotWright()
    receipt = kw.add_nodes("Person", list(PEOPLE), operation_uuid=uuid7())
    assert receipt.schema.metadata[b"knotwright.bulk_kind"] == b"receipt"


def test_nodes_and_edges_load_and_read_back():
    kw = native.KnotWright()
    receipt = kw.add_nodes("Person", list(PEOPLE), operation_uuid=uuid7())
    ada, bob = receipt.column("entity_uuid").to_pylist()
    edges = pa.table({"from": [ada], "to": [bob], "since": [2020]})
    edge_receipt = kw.add_edges("KNOWS", edges, operation_uuid=uuid7(), src="from", dst="to")
    assert edge_receipt.column("source_uuid").to_pylist() == [ada]
    assert edge_receipt.column("target_uuid").to_pylist() == [bob]
    rows = kw.execute("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name AS a, b.name AS b")
    assert rows.to_pylist() == [{"a": "ada", "b": "bob"}]


def test_replay_returns_the_same_receipt_and_publishes_nothing():
    kw = native.KnotWright()
    op = uuid7()
    data = pa.Table.from_pylist(PEOPLE)
    first = kw.add_nodes("Person", data, operation_uuid=op)
    again = kw.add_nodes("Person", data, operation_uuid=str(op))
    assert again.equals(first)
    assert names(kw) == ["ada", "bob"]


def test_other_input_under_the_same_operation_is_a_conflict():
    kw = native.KnotWright()
    op = uuid7()
    kw.add_nodes("Person", list(PEOPLE), operation_uuid=op)
    with pytest.raises(knotwright.KnotWrightError) as info:
        kw.add_nodes("Person", [{"name": "eve", "age": 3}], operation_uuid=op)
    assert info.value.code == "KW_IDEMPOTENCY_CONFLICT"
    assert names(kw) == ["ada", "bob"]


def test_null_label_cell_is_refused_by_the_engine():
    kw = native.KnotWright()
    data = pa.table({"label": ["Person", None], "name": ["ada", "bob"]})
    with pytest.raises(knotwright.ValidationError) as info:
        kw.add_nodes("Person", data, operation_uuid=uuid7())
    assert "field label: value is null" in str(info.value)
    assert names(kw) == []


def test_refusals_name_the_callers_column_the_row_and_what_it_must_hold():
    kw = native.KnotWright()
    ada, bob = kw.add_nodes("Person", list(PEOPLE), operation_uuid=uuid7()).column(
        "entity_uuid").to_pylist()
    text = str(uuid.UUID(bytes=ada))
    source = "must hold the source node's UUID"
    target = "must hold the target node's UUID"
    # (call, class, code, texts the message holds, texts it must not hold)
    cases = [
        # The engine's refusals of endpoints, under the caller's names.
        (lambda: kw.add_edges("KNOWS", pa.table({"src_id": [ada, None], "dst_id": [bob, bob]}),
                              operation_uuid=uuid7()),
         knotwright.ValidationError, "KW_VALIDATION",
         ['bulk edge column "src_id" at row 1 ' + source, "an entity_uuid of an add_nodes receipt",
          "bulk edge row 1 field src_id: endpoint UUID cannot be null"], ["source_uuid"]),
        (lambda: kw.add_edges("KNOWS", pa.table({"a": [ada], "b": [uuid7().bytes]}),
                              operation_uuid=uuid7(), src="a", dst="b"),
         knotwright.ValidationError, "KW_VALIDATION",
         ['bulk edge column "b" at row 0 ' + target,
          "bulk edge row 0 field b: endpoint does not exist"], ["target_uuid"]),
        (lambda: kw.add_edges("KNOWS", pa.table({"source_uuid": [ada], "dst_id": [None]},
                                                schema=pa.schema([("source_uuid", pa.binary(16)),
                                                                  ("dst_id", pa.binary(16))])),
                              operation_uuid=uuid7()),
         knotwright.ValidationError, "KW_VALIDATION",
         ['bulk edge column "dst_id" at row 0 ' + target, "field dst_id: endpoint UUID cannot"],
         ["target_uuid"]),
        (lambda: kw.publish_bulk_edges(uuid7(), pa.table(
            {"edge_uuid": pa.array([None], pa.binary(16)), "rel_type": ["KNOWS"],
             "source_uuid": [ada], "target_uuid": [uuid7().bytes]},
            schema=pa.schema([("edge_uuid", pa.binary(16)),
                              pa.field("rel_type", pa.string(), nullable=False),
                              pa.field("source_uuid", pa.binary(16), nullable=False),
                              pa.field("target_uuid", pa.binary(16), nullable=False)],
                             metadata={"knotwright.bulk_contract_version": "1",
                                       "knotwright.bulk_kind": "edge",
                                       "knotwright.row_order": "logical_input_order"}))),
         knotwright.ValidationError, "KW_VALIDATION",
         ['bulk edge column "target_uuid" at row 0 ' + target,
          "field target_uuid: endpoint does not exist"], []),
        # A later row of another kind in a list of dicts.
        (lambda: kw.add_edges("KNOWS", [{"src_id": text, "dst_id": text},
                                        {"src_id": text, "dst_id": text},
                                        {"src_id": 5, "dst_id": text}], operation_uuid=uuid7()),
         TypeError, None,
         ["bulk edge column \"src_id\" holds a value of type 'int' at row 2 where row 0 holds "
          "one of type 'str'; it " + source + " as text or 16 bytes on every row"],
         ["Expected bytes"]),
        (lambda: kw.add_edges("KNOWS", [{"src_id": kw.add_node("Held"), "dst_id": text}],
                              operation_uuid=uuid7()),
         TypeError, None,
         ["bulk edge column \"src_id\" holds a value of type 'NodeHandle' at row 0 that cannot "
          "be stored as a column value; it " + source + " as text or 16 bytes on every row (a "
          "NodeHandle's is handle.uuid)"], []),
        (lambda: kw.add_edges("KNOWS", [{"from": text, "to": None}, {"from": text, "to": 2.5}],
                              operation_uuid=uuid7(), src="from", dst="to"),
         TypeError, None, ["bulk edge column \"to\" holds a value of type 'float' at row 1",
                           target], []),
        (lambda: kw.add_nodes("Person", [{"age": 1}, {"age": None}, {"age": "old"}],
                              operation_uuid=uuid7()),
         TypeError, None,
         ["bulk node column \"age\" holds a value of type 'str' at row 2 where row 0 holds one "
          "of type 'int'; every row of a property column must hold values of one type, or null"],
         []),
        # Texts and bytes that are no UUID, with their row.
        (lambda: kw.add_edges("KNOWS", [{"src_id": text, "dst_id": text},
                                        {"src_id": text, "dst_id": "nope"}],
                              operation_uuid=uuid7()),
         TypeError, None,
         ['bulk edge column "dst_id" holds a text that is no UUID at row 1; it ' + target,
          "bulk dst_id value is not a UUID: ValueError"], []),
        (lambda: kw.add_edges("KNOWS", pa.table({"s": [ada, b"short"], "dst_id": [bob, bob]}),
                              operation_uuid=uuid7(), src="s"),
         TypeError, None,
         ['bulk edge column "s" holds 5 bytes at row 1; it ' + source,
          "bulk s values must be 16-byte UUIDs"], []),
        # Endpoint columns under other names: the text says how to name them.
        (lambda: kw.add_edges("KNOWS", pa.table({"source": [text], "target": [text]}),
                              operation_uuid=uuid7()),
         TypeError, None,
         ['pass src="source", dst="target"',
          'bulk edge data must include source_uuid or "src_id" endpoint column'], []),
        (lambda: kw.add_edges("KNOWS", pa.table({"src_id": [text], "target": [text]}),
                              operation_uuid=uuid7()),
         TypeError, None,
         ['to take it from the column "target", pass dst="target"',
          'bulk edge data must include target_uuid or "dst_id" endpoint column'], []),
        (lambda: kw.add_edges("KNOWS", pa.table({"a": [text], "b": [text]}),
                              operation_uuid=uuid7()),
         TypeError, None,
         ['no column "src_id" for the source node\'s UUID; name the column that holds it with src='],
         []),
        # A null type name, as a typed column and as a list of dicts.
        (lambda: kw.add_nodes("Person", pa.table({"label": ["Person", None]}),
                              operation_uuid=uuid7()),
         knotwright.ValidationError, "KW_VALIDATION",
         ['bulk node column "label" is null at row 1; every row must hold "Person"',
          "bulk node row 1 field label: value is null"], []),
        (lambda: kw.add_nodes("Person", [{"label": None, "name": "eve"}], operation_uuid=uuid7()),
         knotwright.ValidationError, "KW_VALIDATION",
         ['bulk node column "label" is null at row 0', "bulk node row 0 field label: value is null"],
         ["non-nullable"]),
        (lambda: kw.add_edges("KNOWS", [{"src_id": text, "dst_id": text, "rel_type": None}],
                              operation_uuid=uuid7()),
         knotwright.ValidationError, "KW_VALIDATION",
         ['bulk edge column "rel_type" is null at row 0; every row must hold "KNOWS"',
          "bulk edge row 0 field rel_type: value is null"], ["non-nullable"]),
    ]
    for call, error, code, texts, absent in cases:
        with pytest.raises(error) as info:
            call()
        message = str(info.value)
        assert getattr(info.value, "code", None) == code, message
        for part in texts:
            assert part in message, (part, message)
        for part in absent:
            assert part not in message, (part, message)
    assert kw.execute("MATCH ()-[r]->() RETURN count(r) AS n").to_pylist() == [{"n": 0}]
    assert names(kw) == ["ada", "bob"]


def test_docstrings_say_a_type_name_column_holds_the_name_on_every_row():
    import pathlib

    stub = (pathlib.Path(knotwright.__file__).parent / "_knotwright_rs.pyi").read_text()
    for method, column in (("add_nodes", "label"), ("add_edges", "rel_type")):
        doc = getattr(native.KnotWright, method).__doc__
        said = f"must hold `{column}` on every row (a null is refused)"
        assert said in doc and "(or null)" not in doc, method
        assert said in stub, method


def test_given_identities_in_any_form_are_kept():
    ids = [uuid7(), uuid7()]
    cases = [
        ("text", [str(u) for u in ids]),
        ("upper", [str(u).upper() for u in ids]),
        ("bytes", [u.bytes for u in ids]),
        ("uuid extension", pa.array([u.bytes for u in ids], pa.uuid())),
        ("uuid objects", ids),
        # Chunked unlike the name column beside it.
        ("chunked bytes", pa.chunked_array([[ids[0].bytes], [ids[1].bytes]], pa.binary(16))),
        ("chunked text", pa.chunked_array([[str(ids[0])], [], [str(ids[1])]])),
    ]
    for form, column in cases:
        kw = native.KnotWright()
        data = pa.table({"node_uuid": column, "name": ["ada", "bob"]})
        receipt = kw.add_nodes("Person", data, operation_uuid=uuid7())
        assert receipt.column("entity_uuid").to_pylist() == [u.bytes for u in ids], form


def test_argument_failures():
    kw = native.KnotWright()
    op = uuid7()
    cases = [
        (lambda: kw.add_nodes("Person", (PEOPLE[0],), operation_uuid=op), TypeError,
         "bulk construction data must be a pyarrow.Table, Arrow-compatible DataFrame, or list[dict]"),
        (lambda: kw.add_nodes("Person", {"name": "ada"}, operation_uuid=op), TypeError,
         "bulk construction data must be a pyarrow.Table"),
        (lambda: kw.add_nodes("Person", [{"label": "Person"}, {"label": "City"}], operation_uuid=op),
         TypeError, 'bulk node label column value "City" does not match add_nodes label "Person"'),
        (lambda: kw.add_nodes("Person", list(PEOPLE), operation_uuid=str(op).upper()),
         knotwright.ValidationError, "invalid"),
        (lambda: kw.add_nodes("Person", [{"node_uuid": "abc"}], operation_uuid=op), TypeError,
         "bulk node_uuid value is not a UUID: ValueError"),
        (lambda: kw.add_nodes("Person", [{"node_uuid": b"short"}], operation_uuid=op), TypeError,
         "bulk node_uuid values must be 16-byte UUIDs"),
        (lambda: kw.add_nodes("Person", [{"node_uuid": 7}], operation_uuid=op), TypeError,
         "bulk node column \"node_uuid\" holds a value of type 'int' at row 0; it must hold the "
         "node's UUID as text or 16 bytes"),
        # Endpoint columns are named as the caller wrote them, not as the engine renames them.
        (lambda: kw.add_edges("KNOWS", [{"src_id": 1, "dst_id": 2}], operation_uuid=op),
         TypeError, "bulk edge column \"src_id\" holds a value of type 'int' at row 0; it must "
                    "hold the source node's UUID as text or 16 bytes"),
        (lambda: kw.add_edges("KNOWS", pa.table({"a": [str(op)] * 2, "b": [None, 2.5]}),
                              operation_uuid=op, src="a", dst="b"),
         TypeError, "bulk edge column \"b\" holds a value of type 'float' at row 1; it must hold "
                    "the target node's UUID as text or 16 bytes"),
        (lambda: kw.add_edges("KNOWS", [{"src_id": "abc", "dst_id": str(op)}], operation_uuid=op),
         TypeError, "bulk src_id value is not a UUID: ValueError"),
        (lambda: kw.add_edges("KNOWS", [{"src_id": str(op), "target_uuid": b"short"}],
                              operation_uuid=op),
         TypeError, "bulk target_uuid values must be 16-byte UUIDs"),
        (lambda: kw.add_edges("KNOWS", [{"x": 1}], operation_uuid=op), TypeError,
         'bulk edge data must include source_uuid or "src_id" endpoint column'),
        (lambda: kw.add_edges("KNOWS", [{"src_id": 1}], operation_uuid=op), TypeError,
         'bulk edge data must include target_uuid or "dst_id" endpoint column'),
        (lambda: kw.add_edges("KNOWS", [{"rel_type": "LIKES", "src_id": 1, "dst_id": 2}],
                              operation_uuid=op), TypeError,
         'bulk edge rel_type column value "LIKES" does not match add_edges rel_type "KNOWS"'),
        (lambda: kw.add_edges("KNOWS", [], operation_uuid=op, src=None), TypeError, "src"),
        (lambda: kw.add_nodes("Person", list(PEOPLE)), TypeError, "operation_uuid"),
        (lambda: kw.add_nodes("Person", pa.Table.from_arrays([pa.array([1]), pa.array([2])],
                                                             names=["a", "a"]),
                              operation_uuid=op),
         knotwright.ValidationError, 'bulk data has the column "a" twice'),
        (lambda: kw.add_nodes("Person", pa.Table.from_arrays([pa.array(["Person"])] * 2,
                                                             names=["label", "label"]),
                              operation_uuid=op),
         knotwright.ValidationError, 'bulk data has the column "label" twice'),
        (lambda: kw.add_edges("KNOWS", pa.Table.from_arrays([pa.array([1])] * 3,
                                                            names=["src_id", "dst_id", "src_id"]),
                              operation_uuid=op),
         knotwright.ValidationError, 'bulk data has the column "src_id" twice'),
        (lambda: kw.publish_bulk_nodes(op, pa.Table.from_arrays([pa.array([1])] * 2,
                                                                names=["w", "w"])),
         knotwright.ValidationError, 'bulk data has the column "w" twice'),
        (lambda: kw.add_nodes("Person", [{"a\x00b": 1}], operation_uuid=op),
         knotwright.ValidationError, 'bulk data column "a\\0b" must not contain a NUL'),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as info:
            call()
        assert text in str(info.value)
    assert names(kw) == []


def test_edge_endpoints_given_twice_are_refused():
    # Taking either column of an endpoint named twice would store the other as a property.
    kw = native.KnotWright()
    ada, bob = kw.add_nodes("Person", list(PEOPLE), operation_uuid=uuid7()).column(
        "entity_uuid").to_pylist()
    cases = [
        ({"source_uuid": [ada], "src_id": ["kept"], "dst_id": [bob]}, {},
         '"src_id" and "source_uuid"'),
        ({"src_id": [ada], "dst_id": [bob], "target_uuid": [bob]}, {},
         '"dst_id" and "target_uuid"'),
        ({"from": [ada], "source_uuid": [ada], "dst_id": [bob]}, {"src": "from"},
         '"from" and "source_uuid"'),
    ]
    for data, names_given, text in cases:
        with pytest.raises(knotwright.ValidationError) as info:
            kw.add_edges("KNOWS", pa.table(data), operation_uuid=uuid7(), **names_given)
        assert text in str(info.value)
    assert kw.execute("MATCH ()-[r]->() RETURN count(r) AS n").to_pylist() == [{"n": 0}]
    # One column per endpoint, under either name, still loads.
    for data in ({"source_uuid": [ada], "dst_id": [bob]}, {"src_id": [ada], "target_uuid": [bob]},
                 {"source_uuid": [ada], "target_uuid": [bob]}):
        receipt = kw.add_edges("KNOWS", pa.table(data), operation_uuid=uuid7())
        assert receipt.column("source_uuid").to_pylist() == [ada]
    rows = kw.execute("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.name AS b")
    assert rows.to_pylist() == [{"b": "bob"}] * 3


def test_publish_bulk_sends_the_data_unchanged():
    kw = native.KnotWright()
    with pytest.raises(knotwright.ValidationError) as info:
        kw.publish_bulk_nodes(uuid7(), list(PEOPLE))
    assert "metadata is not canonical" in str(info.value)
    schema = pa.schema(
        [pa.field("node_uuid", pa.binary(16), True), pa.field("label", pa.string(), False),
         pa.field("name", pa.string(), True)],
        metadata={"knotwright.bulk_contract_version": "1", "knotwright.bulk_kind": "node",
                  "knotwright.row_order": "logical_input_order"},
    )
    data = pa.Table.from_pylist(
        [{"node_uuid": None, "label": "Person", "name": "ada"}], schema=schema)
    receipt = kw.publish_bulk_nodes(operation_uuid=str(uuid7()), data=data)
    assert receipt.num_rows == 1
    assert names(kw) == ["ada"]


def test_closed_engine_refuses_every_bulk_method():
    kw = native.KnotWright()
    kw.close()
    calls = [
        lambda: kw.add_nodes("Person", "not data", operation_uuid="bad"),
        lambda: kw.add_edges("KNOWS", "not data", operation_uuid="bad"),
        lambda: kw.publish_bulk_nodes("bad", "not data"),
        lambda: kw.publish_bulk_edges("bad", "not data"),
    ]
    for call in calls:
        with pytest.raises(knotwright.LifecycleError):
            call()


NODE_SCHEMA_META = {"knotwright.bulk_contract_version": "1", "knotwright.bulk_kind": "node",
                    "knotwright.row_order": "logical_input_order"}


def test_mixed_labels_chunks_and_narrow_types_read_back_after_reopen(tmp_path):
    schema = pa.schema(
        [pa.field("node_uuid", pa.binary(16), True), pa.field("label", pa.string(), False),
         pa.field("age", pa.int32(), True), pa.field("name", pa.large_string(), True),
         pa.field("score", pa.float32(), True), pa.field("tags", pa.list_(pa.int16()), True)],
        metadata=NODE_SCHEMA_META,
    )
    first = pa.record_batch(
        [pa.array([None, None], pa.binary(16)), pa.array(["Person", "City"]),
         pa.array([36, None], pa.int32()), pa.array(["ada", "rome"], pa.large_string()), pa.array([0.5, None], pa.float32()),
         pa.array([[1, 2], []], pa.list_(pa.int16()))],
        schema=schema)
    second = pa.record_batch(
        [pa.array([None], pa.binary(16)), pa.array(["Person"]), pa.array([41], pa.int32()),
         pa.array([None], pa.large_string()), pa.array([2.0], pa.float32()),
         pa.array([None], pa.list_(pa.int16()))],
        schema=schema)
    data = pa.Table.from_batches([first, second])
    kw = native.KnotWright(str(tmp_path))
    receipt = kw.publish_bulk_nodes(operation_uuid=str(uuid7()), data=data)
    people = receipt.filter(pc.equal(receipt.column("label"), "Person"))
    ada, nameless = people.column("entity_uuid").to_pylist()
    edges = pa.table({"from": [ada, nameless], "to": [nameless, ada], "w": pa.array([1, None],
                                                                                  pa.int8())})
    kw.add_edges("KNOWS", edges, operation_uuid=uuid7(), src="from", dst="to")
    kw.close()

    kw = native.KnotWright(str(tmp_path))
    rows = kw.execute("MATCH (p:Person) RETURN p.name AS name, p.age AS age, p.score AS score, "
                      "p.tags AS tags ORDER BY age").to_pylist()
    assert rows == [{"name": "ada", "age": 36, "score": 0.5, "tags": [1, 2]},
                    {"name": None, "age": 41, "score": 2.0, "tags": None}]
    cities = kw.execute("MATCH (c:City) RETURN c.name AS name, c.tags AS tags").to_pylist()
    assert cities == [{"name": "rome", "tags": []}]
    knows = kw.execute("MATCH (a:Person)-[k:KNOWS]->(b:Person) "
                       "RETURN a.age AS a, b.age AS b, k.w AS w ORDER BY a").to_pylist()
    assert knows == [{"a": 36, "b": 41, "w": 1}, {"a": 41, "b": 36, "w": None}]


@pytest.mark.parametrize("text_type", [pa.string(), pa.large_string(), pa.string_view()])
def test_given_type_name_column_is_checked_in_any_text_type(text_type):
    kw = native.KnotWright()
    labels = pa.array(["Person", None, "City", "Town"], text_type)
    data = pa.table({"label": labels, "name": ["ada", "bob", "rome", "pisa"]})
    with pytest.raises(TypeError) as info:
        kw.add_nodes("Person", data, operation_uuid=uuid7())
    assert str(info.value) == (
        'bulk node label column value "City" does not match add_nodes label "Person"')
    assert names(kw) == []


def test_added_columns_give_the_receipt_of_the_explicit_input():
    """The identity and type-name columns add_edges leaves out stand for null identities and the
    given type: publishing them explicitly gives the same rows and derived identities."""
    op_nodes, op_edges = uuid7(), uuid7()
    ends = []
    for _ in range(2):
        kw = native.KnotWright()
        ada, bob = kw.add_nodes("Person", list(PEOPLE), operation_uuid=op_nodes).column(
            "entity_uuid").to_pylist()
        ends.append((kw, ada, bob))
    (short, ada, bob), (explicit, _, _) = ends
    convenience = short.add_edges(
        "KNOWS", pa.table({"src_id": [ada, bob], "dst_id": [bob, ada], "w": [1, 2]}),
        operation_uuid=op_edges)
    schema = pa.schema(
        [pa.field("edge_uuid", pa.binary(16), True), pa.field("rel_type", pa.string(), False),
         pa.field("source_uuid", pa.binary(16), False),
         pa.field("target_uuid", pa.binary(16), False), pa.field("w", pa.int64(), True)],
        metadata={"knotwright.bulk_contract_version": "1", "knotwright.bulk_kind": "edge",
                  "knotwright.row_order": "logical_input_order"})
    data = pa.table([pa.nulls(2, pa.binary(16)), pa.array(["KNOWS", "KNOWS"]),
                     pa.array([ada, bob], pa.binary(16)), pa.array([bob, ada], pa.binary(16)),
                     pa.array([1, 2])], schema=schema)
    published = explicit.publish_bulk_edges(op_edges, data)
    drop = ["publication_generation_uuid"]
    assert convenience.drop_columns(drop).equals(published.drop_columns(drop))
    assert None not in convenience.column("entity_uuid").to_pylist()


def test_loads_after_a_widening_load_keep_working(tmp_path):
    # The second load turns `bus_id` heterogeneous; every later load, of any label, writes the
    # rows without it into the same untyped table.
    kw = knotwright.KnotWright(str(tmp_path))
    loads = [
        ("Bus", [{"bus_id": 1}, {"bus_id": 2}]),
        ("Bus", [{"bus_id": "x"}]),
        ("Car", [{"n": 1}]),
        ("Bus", [{"bus_id": 3.5}]),
    ]
    for label, rows in loads:
        kw.add_nodes(label, rows, operation_uuid=uuid7())
    query = "MATCH (b) RETURN labels(b)[0] AS l, toString(b.bus_id) AS v, b.n AS n ORDER BY l, v"
    expected = [
        {"l": "Bus", "v": "1", "n": None},
        {"l": "Bus", "v": "2", "n": None},
        {"l": "Bus", "v": "3.5", "n": None},
        {"l": "Bus", "v": "x", "n": None},
        {"l": "Car", "v": None, "n": 1},
    ]
    assert kw.execute(query).to_pylist() == expected
    kw.close()
    assert knotwright.KnotWright(str(tmp_path)).execute(query).to_pylist() == expected


IMPORTS_SEEN: list[str] | None = None
HOOKED: list[bool] = []


def _record_imports(event, args):
    if event == "import" and IMPORTS_SEEN is not None:
        IMPORTS_SEEN.append(args[0])


def record_imports() -> None:
    """Adds the audit hook once, in a process that runs the test: a hook stays for good, and
    other tests import this module for its `uuid7`."""
    if not HOOKED:
        sys.addaudithook(_record_imports)
        HOOKED.append(True)


class _NoDateutil:
    """A finder that answers as if python-dateutil were not installed."""

    def find_spec(self, name, path=None, target=None):
        if name == "dateutil" or name.startswith("dateutil."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


def test_bulk_calls_import_nothing_on_their_way(monkeypatch):
    # Where an optional module is missing, pyarrow's type inference tries to import it on every
    # call; a fork beside that import leaves the child waiting for good on Python's lock for it.
    # So the engine's own conversions give their types and import nothing.
    global IMPORTS_SEEN
    record_imports()
    for name in [n for n in sys.modules if n == "dateutil" or n.startswith("dateutil.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [_NoDateutil(), *sys.meta_path])
    kw = knotwright.KnotWright()
    ends = [str(uuid.UUID(bytes=b)) for b in kw.add_nodes(
        "P", pa.table({"i": pa.array([1, 2], pa.int64())}), operation_uuid=uuid7()
    ).column("entity_uuid").to_pylist()]
    calls = {
        "nodes from a typed table": lambda: kw.add_nodes(
            "P", pa.table({"i": pa.array([3], pa.int64())}), operation_uuid=uuid7()),
        "edges with UUID texts": lambda: kw.add_edges(
            "R", pa.table({"src_id": pa.array(ends[:1], pa.utf8()),
                           "dst_id": pa.array(ends[1:], pa.utf8())}),
            operation_uuid=uuid7()),
        "edges with UUID bytes": lambda: kw.add_edges(
            "R", pa.table({"src_id": pa.array([uuid.UUID(ends[0]).bytes], pa.binary(16)),
                           "dst_id": pa.array([uuid.UUID(ends[1]).bytes], pa.binary(16))}),
            operation_uuid=uuid7()),
    }
    seen = {}
    for name, call in calls.items():
        call()
        IMPORTS_SEEN = []
        try:
            call()
            seen[name] = IMPORTS_SEEN
        finally:
            IMPORTS_SEEN = None
    assert seen == {name: [] for name in calls}
    kw.close()


class LazyFrame:
    """Stands for polars' lazy frame: reading its columns would run its query."""

    __module__ = "polars.lazyframe.frame"

    @property
    def columns(self):
        raise AssertionError("the lazy frame's columns were read")


UNSUPPORTED = "bulk construction data must be a pyarrow.Table, Arrow-compatible DataFrame, or list[dict]"


@pytest.mark.parametrize("call, data, note", [
    ("add_nodes", [1, 2], "row 0 of the list is an 'int', not a dict"),
    ("add_nodes", [{"name": "ada"}, "bob"], "row 1 of the list is a 'str', not a dict"),
    ("add_edges", [("a", "b")], "row 0 of the list is a 'tuple', not a dict"),
    ("add_nodes", {"name": ["ada", "bob"]}, "a dict of columns goes in as pyarrow.table(data)"),
    ("add_edges", {"src_id": [], "dst_id": []}, "a dict of columns goes in as pyarrow.table(data)"),
    ("add_nodes", "ada", None),
    ("add_nodes", LazyFrame(), "a polars LazyFrame goes in collected: frame.collect()"),
])
def test_data_of_no_accepted_form_says_which_form_goes_in(call, data, note):
    kw = knotwright.KnotWright()
    target = "Person" if call == "add_nodes" else "KNOWS"
    with pytest.raises(TypeError) as refused:
        getattr(kw, call)(target, data, operation_uuid=uuid7())
    assert str(refused.value) == UNSUPPORTED
    notes = getattr(refused.value, "__notes__", [])
    assert (notes[0].startswith(note) if note else notes == []), notes
    assert kw.execute("MATCH (n) RETURN count(n) AS n").to_pylist() == [{"n": 0}]


@pytest.mark.parametrize("rows, noted", [
    ([{"src_id": "ada", "dst_id": "bob"}], True),
    ([{"src_id": 1, "dst_id": 2}], True),
    ([{"src_id": b"\x01" * 3, "dst_id": b"\x02" * 16}], False),
])
def test_an_endpoint_given_by_a_property_notes_the_statement_that_joins_by_it(rows, noted):
    kw = knotwright.KnotWright()
    kw.add_nodes("Person", [{"name": "ada"}, {"name": "bob"}], operation_uuid=uuid7())
    with pytest.raises(TypeError, match='^bulk edge column "src_id" holds ') as refused:
        kw.add_edges("KNOWS", rows, operation_uuid=uuid7())
    notes = getattr(refused.value, "__notes__", [])
    assert [n.startswith("An endpoint is a node's UUID") for n in notes] == ([True] if noted else [])
    assert kw.execute("MATCH ()-[r]->() RETURN count(r) AS n").to_pylist() == [{"n": 0}]


class RowsFrame:
    """Stands for a pandas frame pyarrow cannot read as columns: named DataFrame, read from its
    records."""

    def __init__(self, rows):
        self.rows = rows

    def to_dict(self, orient):
        assert orient == "records"
        return list(self.rows)


RowsFrame.__name__ = "DataFrame"


class RepeatedColumnsFrame(RowsFrame):
    """Stands for a pandas frame holding one column name twice, whose records keep one of them."""

    columns = ["x", "y", "x"]

    def to_dict(self, orient):
        assert orient == "records"
        return [{"x": 2, "y": 1}]


RepeatedColumnsFrame.__name__ = "DataFrame"


@pytest.mark.parametrize("data", [
    lambda: RepeatedColumnsFrame([]),
    lambda: pa.Table.from_arrays([pa.array([1]), pa.array([1]), pa.array([2])], ["x", "y", "x"]),
], ids=["frame", "table"])
def test_a_column_name_given_twice_is_refused_by_name(data):
    kw = knotwright.KnotWright()
    with pytest.raises(knotwright.ValidationError, match='^bulk data has the column "x" twice$'):
        kw.add_nodes("Person", data(), operation_uuid=uuid7())
    assert kw.execute("MATCH (n) RETURN count(n) AS n").to_pylist() == [{"n": 0}]


def test_a_frame_of_mixed_kinds_names_its_column_and_row():
    kw = knotwright.KnotWright()
    with pytest.raises(TypeError) as refused:
        kw.add_nodes("Person", RowsFrame([{"x": 1}, {"x": "a"}]), operation_uuid=uuid7())
    assert str(refused.value) == (
        "bulk node column \"x\" holds a value of type 'str' at row 1 where row 0 holds one of "
        "type 'int'; every row of a property column must hold values of one type, or null")
    assert kw.execute("MATCH (n) RETURN count(n) AS n").to_pylist() == [{"n": 0}]


def test_a_reader_whose_source_fails_raises_the_sources_words():
    schema = pa.schema([("x", pa.int64())])

    def batches():
        yield pa.record_batch([pa.array([1])], schema=schema)
        raise ValueError("the source file is truncated")

    kw = knotwright.KnotWright()
    with pytest.raises(ValueError) as refused:
        kw.add_nodes("Person", pa.RecordBatchReader.from_batches(schema, batches()),
                     operation_uuid=uuid7())
    assert str(refused.value) == "the source file is truncated"
    assert kw.execute("MATCH (n) RETURN count(n) AS n").to_pylist() == [{"n": 0}]


# (the rows, what each node holds after the load): a key only a later row holds is a property
# of that row as much as the first row's keys are of the first.
ROWS_OF_OTHER_KEYS = [
    ([{"a": 1}, {"b": "x"}], [{"a": 1}, {"b": "x"}]),
    ([{}, {"a": [1, 2]}, {"a": None, "c": True}], [{}, {"a": [1, 2]}, {"c": True}]),
    ([{"a": 1}, {"a": 2, "b": 2.5}, {"b": 3.0}], [{"a": 1}, {"a": 2, "b": 2.5}, {"b": 3.0}]),
    # A key no row gives a value sets no property: it has no type to be stored as.
    ([{"a": 1}, {"a": 2, "b": None}], [{"a": 1}, {"a": 2}]),
    ([{"b": None}, {}], [{}, {}]),
]


@pytest.mark.parametrize("rows, held", ROWS_OF_OTHER_KEYS)
def test_a_key_only_a_later_row_holds_is_loaded(rows, held):
    kw = knotwright.KnotWright()
    tagged = [{"k": i, **row} for i, row in enumerate(rows)]
    kw.add_nodes("N", tagged, operation_uuid=uuid7())
    got = kw.execute("MATCH (n:N) RETURN properties(n) AS p ORDER BY n.k").to_pylist()
    assert [{k: v for k, v in r["p"].items() if k != "k"} for r in got] == held
    ends = kw.execute("MATCH (n:N) RETURN n.node_uuid AS id ORDER BY n.k").column("id").to_pylist()
    edges = [{"src_id": ends[0], "dst_id": ends[-1], **row} for row in rows]
    kw.add_edges("R", edges, operation_uuid=uuid7())
    got = kw.execute("MATCH ()-[r:R]->() RETURN properties(r) AS p").to_pylist()
    assert sorted(map(repr, (r["p"] for r in got))) == sorted(map(repr, held))


def edge_rows(kw, rows):
    a, b = (str(kw.add_node("P").uuid) for _ in range(2))
    return [{k: {"A": a, "B": b}.get(v, v) for k, v in row.items()} for row in rows]


# (load, rows, the refusal): a required column some row leaves out while another gives it is no
# column left out, nor a null the row wrote.
ROWS_LACKING_A_REQUIRED_KEY = [
    ("add_nodes", [{"a": 1}, {"a": 2, "label": "N"}],
     "bulk node data is missing required column label at row 0: row 0 of the list has no key "
     "\"label\", which row 1 holds"),
    ("add_nodes", [{"label": "N"}, {"label": None}, {}],
     "bulk node data is missing required column label at row 2: row 2 of the list has no key "
     "\"label\", which row 0 holds"),
    ("add_edges", [{"src_id": "A", "dst_id": "B"}, {"src_id": "A", "dst_id": "B", "rel_type": "R"}],
     "bulk edge data is missing required column rel_type at row 0: row 0 of the list has no key "
     "\"rel_type\", which row 1 holds"),
    ("add_edges", [{"src_id": "A", "dst_id": "B"}, {"dst_id": "B"}],
     "bulk edge data is missing required column src_id at row 1: row 1 of the list has no key "
     "\"src_id\", which row 0 holds"),
    ("publish_bulk_edges", [{"source_uuid": "A", "target_uuid": "B", "rel_type": "R"},
                            {"target_uuid": "B", "rel_type": "R"}],
     "bulk edge data is missing required column source_uuid at row 1: row 1 of the list has no "
     "key \"source_uuid\", which row 0 holds"),
]


@pytest.mark.parametrize("verb, rows, message", ROWS_LACKING_A_REQUIRED_KEY)
def test_a_required_key_only_some_rows_hold_is_refused_with_the_row_lacking_it(verb, rows,
                                                                                message):
    kw = knotwright.KnotWright()
    data = edge_rows(kw, rows)
    before = kw.execute("MATCH (n) OPTIONAL MATCH ()-[r]->() RETURN count(n) AS n, count(r) AS r")
    with pytest.raises(TypeError) as refused:
        if verb.startswith("publish"):
            getattr(kw, verb)(uuid7(), data)
        else:
            getattr(kw, verb)("N" if verb == "add_nodes" else "R", data, operation_uuid=uuid7())
    assert str(refused.value) == message
    after = kw.execute("MATCH (n) OPTIONAL MATCH ()-[r]->() RETURN count(n) AS n, count(r) AS r")
    assert after.to_pylist() == before.to_pylist()


@pytest.mark.parametrize("rows, row", [([{"a": 1}, {2: 3}], 1), ([{("x",): 1}], 0)])
def test_a_row_key_that_is_no_text_is_refused_with_its_row(rows, row):
    kw = knotwright.KnotWright()
    with pytest.raises(TypeError) as refused:
        kw.add_nodes("N", rows, operation_uuid=uuid7())
    assert str(refused.value).startswith(f"row {row} of the list has a key of type ")
    assert kw.execute("MATCH (n) RETURN count(n) AS n").to_pylist() == [{"n": 0}]


@pytest.mark.parametrize("rows", [[{}], [{}, {}, {}], [{}, {"a": 1}]])
def test_a_row_of_no_property_is_a_node(rows):
    kw = knotwright.KnotWright()
    receipt = kw.add_nodes("N", rows, operation_uuid=uuid7())
    assert receipt.column("row_ordinal").to_pylist() == list(range(len(rows)))
    got = kw.execute("MATCH (n:N) RETURN properties(n) AS p").to_pylist()
    assert sorted(map(repr, (r["p"] for r in got))) == sorted(map(repr, rows))


@pytest.mark.parametrize(
    "verb, args, kwargs",
    [
        ("add_nodes", ("N", []), {}),
        ("add_edges", ("R", []), {}),
        ("add_edges", ("R", []), {"src": "a", "dst": "b"}),
        ("add_edges", ("R", pa.table({"src_id": pa.array([], pa.binary(16)),
                                      "dst_id": pa.array([], pa.binary(16))})), {}),
        ("add_nodes", ("N", pa.table({})), {}),
        ("add_edges", ("R", pa.table({})), {}),
    ],
    ids=["nodes", "edges", "edges with named ends", "edges as an empty table",
         "nodes as a table of no columns", "edges as a table of no columns"],
)
def test_a_load_of_no_rows_answers_an_empty_receipt_and_publishes_nothing(tmp_path, verb, args,
                                                                          kwargs):
    # A batch that happens to be empty is no error: it has no row that could lack an endpoint.
    kw = knotwright.KnotWright(str(tmp_path))
    kw.add_nodes("N", [{"i": 1}], operation_uuid=uuid7())
    before = (tmp_path / "CURRENT").read_bytes()
    receipt = getattr(kw, verb)(*args, operation_uuid=uuid7(), **kwargs)
    assert receipt.num_rows == 0 and "entity_uuid" in receipt.column_names
    assert (tmp_path / "CURRENT").read_bytes() == before
    assert kw.execute("MATCH (n) OPTIONAL MATCH (n)-[r]->() RETURN count(n) AS n, count(r) AS r"
                      ).to_pylist() == [{"n": 1, "r": 0}]


@pytest.mark.parametrize("name", ["bad name!", "", "1st", "a`b"])
@pytest.mark.parametrize("verb, field, row", [("add_nodes", "label", {"i": 1}),
                                              ("add_edges", "rel_type", None)])
def test_a_type_name_refused_with_rows_is_refused_without_them(tmp_path, verb, field, row, name):
    kw = knotwright.KnotWright(str(tmp_path))
    ends = [kw.add_node("N"), kw.add_node("N")]
    row = row or {"src_id": ends[0].uuid, "dst_id": ends[1].uuid}
    kind = "node" if verb == "add_nodes" else "edge"
    with pytest.raises(knotwright.ValidationError) as with_rows:
        getattr(kw, verb)(name, [row], operation_uuid=uuid7())
    before = (tmp_path / "CURRENT").read_bytes()
    with pytest.raises(knotwright.ValidationError) as without:
        getattr(kw, verb)(name, [], operation_uuid=uuid7())
    assert without.value.code == with_rows.value.code == "KW_VALIDATION"
    assert str(with_rows.value) == (f"KW_BULK_VALIDATION(invalid_identifier): bulk {kind} row 0 "
                                    f"field {field}: invalid identifier")
    assert str(without.value) == str(with_rows.value).replace(" row 0", "")
    assert (tmp_path / "CURRENT").read_bytes() == before
