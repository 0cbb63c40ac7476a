"""A statement that binds but is refused while it runs leaves the runtime catalog as it was: its
names and observation counts reach it neither then, nor with the next write that succeeds, nor
in the published generation a reopen reads. One that succeeds counts what it met."""

import threading
import uuid

import pytest

import knotwright
from knotwright import _knotwright_test_hooks as hooks

ONTOLOGY = """\
ontology_id: refused_catalog
version: '1'
entity_types:
  - name: Person
  - name: City
relation_types:
  - {name: LIVES, src: Person, dst: City}
properties:
  - {owner: Person, name: name, type: utf8}
  - {owner: City, name: name, type: utf8}
"""


def catalog(kw):
    """Every name of the runtime catalog with its observation count."""
    return sorted((e["kind"], e["name"], e["owner"] or "", e["observation_count"])
                  for e in kw.inspect_runtime_catalog()["entries"])


def engine(tmp_path, where, mode):
    root = None
    tmp_path.mkdir()
    if where == "project":
        root = tmp_path / "project"
        root.mkdir()
    kw = knotwright.KnotWright(None if root is None else str(root))
    if mode is not None:
        (tmp_path / "o.yaml").write_text(ONTOLOGY)
        kw.adopt_ontology(str(tmp_path / "o.yaml"), mode, operation_uuid=str(uuid.uuid4()))
    kw.execute("CREATE (:Person {name: 'ada'})-[:LIVES]->(:City {name: 'x'})")
    return kw, root


def run(statement, **params):
    def call(kw, root):
        return kw.execute(statement, params) if params else kw.execute(statement)
    call.label = statement
    return call


def while_writer_lock_is_held(statement):
    def call(kw, root):
        hooks._test_acquire_writer_hold(str(root))
        try:
            kw.execute(statement)
        finally:
            hooks._test_release_writer_hold()
    call.label = f"{statement} with writer.lock held"
    return call


def streamed(statement):
    def call(kw, root):
        kw.execute_stream(statement).read_all()
    call.label = f"execute_stream {statement}"
    return call


# (refused call, ontology mode, error code, project only). Each binds, meets names new and
# known, and is refused as it runs.
REFUSED = [
    (run("MATCH (n:Person) UNWIND [1, 0] AS x RETURN n.zip AS z, 1 / x AS y"), None,
     "KW_EXECUTION", False),
    (run("MATCH (n:Person) UNWIND [1, 0] AS x CREATE (:Robot {v: 1 / x, w: n.name})"), None,
     "KW_EXECUTION", False),
    # The row's value is a map, refused by the create's type check.
    (run("CREATE (:Robot {name: 'r', v: $m})", m={"a": 1}), None, "KW_PLAN", False),
    (run("MATCH (n:Person) SET n.zz = $m", m={"a": 1}), None, "KW_EXECUTION", False),
    # The same refusal taken from a kept plan: a statement run once before keeps its plan.
    (run("MATCH (n:Person) UNWIND [1, 0] AS x RETURN n.name AS z, 1 / x AS y"), None,
     "KW_EXECUTION", False),
    (streamed("MATCH (n:Person) CREATE (:Robot {w: n.name})"), None, "KW_VALIDATION", False),
    (while_writer_lock_is_held("MATCH (n:Person) CREATE (:Robot {w: n.name})"), None,
     "KW_WRITER_BUSY", True),
    # Strict mode: a key known only from the parameter's value, and a declared property given a
    # value of another type.
    (run("MERGE (n:Person) ON MATCH SET n += $m", m={"name": "b", "zip": 1}), "strict", "KW_PLAN",
     False),
    (run("MATCH (n:Person) CREATE (:City {name: 1})"), "strict", None, False),
]


def label(value):
    return getattr(value, "label", "")


@pytest.mark.parametrize("where", ["memory", "project"])
@pytest.mark.parametrize("refused,mode,code,project_only", REFUSED, ids=label)
def test_a_refused_statement_leaves_the_runtime_catalog_as_it_was(tmp_path, where, refused, mode,
                                                                 code, project_only):
    if project_only and where == "memory":
        pytest.skip("an engine in memory takes no writer lock")
    kw, root = engine(tmp_path / "refused", where, mode)
    twin, twin_root = engine(tmp_path / "twin", where, mode)
    if refused.label.startswith("MATCH (n:Person) UNWIND [1, 0] AS x RETURN n.name"):
        for k in (kw, twin):
            k.execute("MATCH (n:Person) UNWIND [1] AS x RETURN n.name AS z, 1 / x AS y")
    before = catalog(kw)
    assert before == catalog(twin)
    with pytest.raises(knotwright.KnotWrightError) as info:
        refused(kw, root)
    if code is not None:
        assert info.value.code == code, info.value
    assert catalog(kw) == before
    # The next write that succeeds publishes the catalog of an engine that never ran the refusal.
    for k in (kw, twin):
        k.execute("MATCH (n:Person) CREATE (:Person {name: 'later'})")
    assert catalog(kw) == catalog(twin)
    assert catalog(kw) != before
    if where == "project":
        kw.close()
        twin.close()
        reopened, twin_reopened = knotwright.KnotWright(str(root)), knotwright.KnotWright(
            str(twin_root))
        assert catalog(reopened) == catalog(twin_reopened)
        assert not {e[1] for e in catalog(reopened)} & {"Robot", "zip", "zz", "v", "w"}


def counts(kw):
    return {(e[0], e[1], e[2]): e[3] for e in catalog(kw)}


@pytest.mark.parametrize("statement", [
    "MATCH (n:Person) RETURN n.name AS name",
    # Its literal is lifted: one kept plan answers each value.
    "MATCH (n:Person {name: 'ada'}) RETURN n.name AS name",
    # A label no data has yet is registered by the first run, counted again by each later one.
    "MATCH (n:Ghost) RETURN n.name AS name",
])
def test_a_statement_that_succeeds_counts_each_run(statement):
    kw = knotwright.KnotWright()
    kw.execute("CREATE (:Person {name: 'ada'})")
    before = counts(kw)

    def raised():
        after = counts(kw)
        return {key: n - before.get(key, 0) for key, n in after.items() if n != before.get(key)}

    kw.execute(statement)
    once = raised()
    label_name = "Ghost" if "Ghost" in statement else "Person"
    assert once[("entity_type", label_name, "")] == 1
    for _ in range(2):
        kw.execute(statement)
    assert raised() == {key: 3 * n for key, n in once.items()}


def test_names_registered_meanwhile_leave_each_write_its_own_ids(tmp_path):
    """Reads and writes that each meet names no other has met run at once; every write's nodes
    are found again under their labels and properties, also after a reopen."""
    kw = knotwright.KnotWright(str(tmp_path))
    rounds, threads = 6, 4
    failures = []

    def work(t):
        try:
            for r in range(rounds):
                kw.execute(f"MATCH (n:Read{t}x{r}) RETURN n.p{t}x{r} AS p")
                kw.execute(f"CREATE (:Made{t}x{r} {{v{t}x{r}: {r}}})")
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert failures == []

    def check(engine, reads_before):
        names = counts(engine)
        for t in range(threads):
            for r in range(rounds):
                assert names[("entity_type", f"Made{t}x{r}", "")] == 1 + reads_before
                assert names[("entity_type", f"Read{t}x{r}", "")] == 1
        for t in range(threads):
            for r in range(rounds):
                rows = engine.execute(
                    f"MATCH (n:Made{t}x{r}) RETURN n.v{t}x{r} AS v, labels(n) AS l").to_pylist()
                assert rows == [{"v": r, "l": [f"Made{t}x{r}"]}]

    check(kw, 0)
    kw.execute("CREATE (:Last)")
    kw.close()
    check(knotwright.KnotWright(str(tmp_path)), 1)


@pytest.mark.parametrize("read", [
    lambda kw, q: kw.execute(q).to_pylist(),
    lambda kw, q: kw.execute_stream(q).read_all().to_pylist(),
], ids=["execute", "execute_stream"])
def test_a_read_whose_names_were_taken_meanwhile_never_queues_behind_writers(tmp_path, read):
    """A read that meets new names while writes register theirs is bound again without joining
    the writers' queue: with room for one waiting writer, no read is refused for want of it."""
    kw = knotwright.KnotWright(str(tmp_path), write_mode="queued_writer", write_queue_capacity=1)
    kw.execute("CREATE (:A {x: 1})")
    rounds, threads = 20, 4
    reading = threading.Event()
    reading.set()
    failures = []

    def write(t):
        j = 0
        while reading.is_set():
            j += 1
            try:
                kw.execute(f"CREATE (:W{t}x{j} {{v{t}x{j}: 1}})")
            except knotwright.KnotWrightError:
                pass  # a write may find the queue full; only reads are asked to answer

    def reader(t):
        try:
            for r in range(rounds):
                assert read(kw, f"MATCH (n:Z{t}x{r}) RETURN n.k{t}x{r} AS k") == []
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    writers = [threading.Thread(target=write, args=(t,)) for t in range(threads)]
    readers = [threading.Thread(target=reader, args=(t,)) for t in range(threads)]
    for w in writers + readers:
        w.start()
    for r in readers:
        r.join()
    reading.clear()
    for w in writers:
        w.join()
    assert failures == []
