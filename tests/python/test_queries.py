import sys
import threading
import uuid

import pyarrow as pa
import pytest

from knotwright import _knotwright_rs as native
from knotwright import _knotwright_test_hooks as hooks


@pytest.fixture
def people():
    kw = native.KnotWright()
    kw.execute("CREATE (:Person {name: 'ada', age: 36}), (:Person {name: 'bob'})")
    return kw


def test_read_returns_a_table_with_the_projected_columns(people):
    table = people.execute("MATCH (p:Person) RETURN p.name AS name, p.age AS age ORDER BY name")
    assert isinstance(table, pa.Table)
    assert table.to_pylist() == [{"name": "ada", "age": 36}, {"name": "bob", "age": None}]


def test_empty_match_keeps_its_columns(people):
    table = people.execute("MATCH (p:Robot) RETURN p.name AS name")
    assert table.num_rows == 0
    assert table.column_names == ["name"]


def test_write_without_return_gives_the_summary():
    table = native.KnotWright().execute("CREATE (:Person {name: 'cy'})")
    assert table.to_pylist() == [
        {
            "nodes_created": 1,
            "edges_created": 0,
            "nodes_deleted": 0,
            "edges_deleted": 0,
            "properties_set": 1,
            "properties_removed": 0,
        }
    ]


def test_parameters_bind_and_empty_params_equal_none(people):
    query = "MATCH (p:Person) WHERE p.name = $name RETURN p.age AS age"
    assert people.execute(query, {"name": "ada"}).to_pylist() == [{"age": 36}]
    assert people.execute("RETURN 1 AS one", {}).equals(people.execute("RETURN 1 AS one"))


def test_uuid_parameter_finds_a_node_and_its_text_does_not(people):
    raw = people.execute("MATCH (p:Person {name: 'ada'}) RETURN p.node_uuid AS u").column("u")[0].as_py()
    node = uuid.UUID(bytes=raw)
    query = "MATCH (p:Person) WHERE p.node_uuid = $u RETURN p.name AS name"
    assert people.execute(query, {"u": node}).to_pylist() == [{"name": "ada"}]
    assert people.execute(query, {"u": str(node)}).num_rows == 0


RESULT_VALUES = [
    ("null AS v", None),
    ("true AS v", True),
    ("-(2^62) AS v", -(2.0**62)),
    ("1.5 AS v", 1.5),
    ("'ünï' AS v", "ünï"),
    ("[1, 2, null] AS v", [1, 2, None]),
    ("[[1], [2, 3]] AS v", [[1], [2, 3]]),
    ("{a: 1, b: 'x'} AS v", {"a": 1, "b": "x"}),
    ("date('2020-01-02') AS v", {"epoch_day": 18263}),
]


@pytest.mark.parametrize("expr,expected", RESULT_VALUES)
def test_result_values_reach_python(expr, expected):
    assert native.KnotWright().execute("RETURN " + expr).column("v").to_pylist() == [expected]


ENGINE_ERRORS = [
    ("RETURN 1 +", native.ParseError, "KW_PARSE"),
    ("RETURN $missing AS m", native.PlanError, "KW_PLAN"),
]


@pytest.mark.parametrize("query,exc,code", ENGINE_ERRORS)
def test_engine_errors_are_typed(query, exc, code):
    kw = native.KnotWright()
    with pytest.raises(exc) as info:
        kw.execute(query)
    assert info.value.code == code
    assert kw.execute("RETURN 1 AS one").num_rows == 1


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (p:Person) RETURN p.name AS name ORDER BY name",
        "MATCH (p:Robot) RETURN p.name AS name",
    ],
    ids=["rows", "no rows"],
)
def test_stream_reads_like_execute(people, query):
    reader = people.execute_stream(query)
    assert isinstance(reader, pa.RecordBatchReader)
    assert reader.schema.names == ["name"]
    streamed = reader.read_all()
    table = people.execute(query)
    assert streamed.equals(table)
    # The same metadata (each call its own query id) and the same batches, however the table
    # was handed over.
    assert table.schema.metadata.keys() == streamed.schema.metadata.keys()
    assert [b.num_rows for b in streamed.to_batches()] == [b.num_rows for b in table.to_batches()]


def test_stream_refuses_writes_and_changes_nothing(people):
    with pytest.raises(native.ValidationError, match="execute_stream does not support writes"):
        people.execute_stream("CREATE (:Person {name: 'zed'})")
    assert people.execute("MATCH (p:Person) RETURN count(p) AS n").column("n").to_pylist() == [2]


def test_stream_survives_close_and_the_engine(people):
    reader = people.execute_stream("MATCH (p:Person) RETURN p.name AS name")
    people.close()
    del people
    assert sorted(reader.read_all().column("name").to_pylist()) == ["ada", "bob"]


def test_stream_consumed_on_another_thread_while_the_engine_writes():
    kw = native.KnotWright()
    kw.execute("UNWIND range(1, 2000) AS i CREATE (:Item {i: i})")
    reader = kw.execute_stream("MATCH (n:Item) RETURN n.i AS i")
    seen = []
    consumer = threading.Thread(target=lambda: seen.extend(reader.read_all().column("i").to_pylist()))
    consumer.start()
    for i in range(5):
        kw.execute(f"CREATE (:Other {{i: {i}}})")
    consumer.join()
    assert sorted(seen) == list(range(1, 2001))


def test_two_threads_query_one_engine_at_once(people):
    results = {}

    def run(name):
        for _ in range(20):
            table = people.execute("MATCH (p:Person) WHERE p.name = $n RETURN p.name AS name", {"n": name})
        results[name] = table.column("name").to_pylist()

    threads = [threading.Thread(target=run, args=(n,)) for n in ("ada", "bob")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {"ada": ["ada"], "bob": ["bob"]}


def test_gil_release_probe():
    hooks._test_gil_release_probe_signal()  # remembered by no later probe
    thread = threading.Thread(target=hooks._test_gil_release_probe)
    thread.start()
    hooks._test_gil_release_probe_wait()
    assert hooks._test_gil_release_probe_signal() is None
    thread.join()


def test_million_row_result_is_not_copied_twice():
    kw = native.KnotWright()
    before = pa.total_allocated_bytes()
    table = kw.execute("UNWIND range(1, 1000000) AS i RETURN i")
    grown = pa.total_allocated_bytes() - before
    assert table.num_rows == 1_000_000
    # One int64 column of 8 MB, shared by the engine's batches and the pyarrow table.
    assert grown < 12_000_000


def test_execute_polars_returns_a_frame(people):
    pl = pytest.importorskip("polars")
    frame = people.execute_polars("MATCH (p:Person) RETURN p.name AS name ORDER BY name")
    assert isinstance(frame, pl.DataFrame)
    assert frame["name"].to_list() == ["ada", "bob"]


def test_execute_polars_without_polars_runs_nothing(people, monkeypatch):
    monkeypatch.setitem(sys.modules, "polars", None)
    with pytest.raises(ImportError, match=r"pip install \"knotwright\[polars\]\""):
        people.execute_polars("CREATE (:Person {name: 'zed'})")
    assert people.execute("MATCH (p:Person) RETURN count(p) AS n").column("n").to_pylist() == [2]


def test_set_changes_exactly_the_matched_nodes():
    kw = native.KnotWright()
    kw.execute("UNWIND range(1, 6) AS i CREATE (:Person {id: i, city: ['A', 'B'][i % 2], score: 1.0})")
    kw.execute("MATCH (p:Person {city: 'A'}) SET p.city = 'C'")
    rows = kw.execute("MATCH (p:Person) RETURN p.id AS id, p.city AS city ORDER BY id").to_pylist()
    assert [row["city"] for row in rows] == ["B", "C", "B", "C", "B", "C"]
