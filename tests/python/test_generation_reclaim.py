"""Old generations go once nothing can read them: what a project keeps across many writes."""
import gc
import json
import os
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from knotwright import _knotwright_rs as native
from generation_removals import removals_done
from knowledge_project import Project, new_uuid


def generations(path):
    return set(os.listdir(os.path.join(path, "generations")))


def current_uuid(path):
    with open(os.path.join(path, "CURRENT"), "rb") as f:
        return f.read().split(b'"generation_uuid":"')[1].split(b'"')[0].decode()


def chain(path, n):
    """CURRENT and its ancestors, at most n generations in all."""
    out = [current_uuid(path)]
    while len(out) < n:
        with open(os.path.join(path, "generations", out[-1], "manifest.json")) as f:
            parent = json.load(f)["parent_generation_uuid"]
        if parent is None:
            break
        out.append(parent)
    return set(out)


def tree_size(path):
    """Bytes under `path`; a retired name that the removal helper takes away meanwhile (after the
    write that retired it returned) counts nothing."""
    total = 0
    for base, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(base, f)).st_size
            except FileNotFoundError:
                pass
    return total


def count(kw, label="Q"):
    return kw.execute(f"MATCH (q:{label}) RETURN count(q) AS c").to_pylist()[0]["c"]


def reopened(path, **options):
    gc.collect()
    return native.KnotWright(path, **options)


@pytest.fixture
def path(tmp_path):
    (tmp_path / "p").mkdir()
    return str(tmp_path / "p")


@pytest.mark.parametrize("keep", [1, 2, 5])
def test_keep_generations(path, keep):
    kw = native.KnotWright(path, keep_generations=keep)
    for i in range(20):
        kw.execute("CREATE (:Q {i: $i})", {"i": i})
        # The engine lets go of each generation it leaves, the one it was opened on too.
        assert generations(path) == chain(path, keep), i
    assert count(kw) == 20
    del kw
    kw = reopened(path, keep_generations=keep)
    assert generations(path) == chain(path, keep)
    assert count(kw) == 20


def test_a_checkpoint_view_keeps_its_generation_across_writes(path):
    kw = native.KnotWright(path)
    kw.execute("CREATE (:Q {i: 0})")
    kw.checkpoint(name="seen", idempotency_key=str(uuid.uuid4()))
    seen = current_uuid(path)
    view = kw.open_checkpoint("seen")
    # Only the view reads it from here on.
    kw.delete_checkpoint(name="seen", idempotency_key=str(uuid.uuid4()))
    for i in range(1, 21):
        kw.execute("CREATE (:Q {i: $i})", {"i": i})
    assert generations(path) == chain(path, 2) | {seen}
    assert view.execute("MATCH (q:Q) RETURN count(q) AS c").to_pylist()[0]["c"] == 1
    del view
    gc.collect()
    kw.execute("CREATE (:Q {i: 21})")
    assert generations(path) == chain(path, 2)
    assert count(kw) == 22


ONTOLOGY = "ontology_id: lib\nversion: '1'\nentity_types:\n  - name: Person\n"


def ontology_write(p, i):
    if i % 2:
        return p.kw.clear_ontology(operation_uuid=str(uuid.uuid4()))
    return p.kw.adopt_ontology(p.ontology, "advisory", operation_uuid=str(uuid.uuid4()))


def bulk_write(p, i):
    import pyarrow as pa

    return p.kw.add_nodes("P", pa.table({"id": pa.array([i], pa.int64())}),
                          operation_uuid=new_uuid())


WRITES = {
    "statement": lambda p, i: p.kw.execute("CREATE (:Q {i: $i})", {"i": i}),
    "bulk load": bulk_write,
    "composite": lambda p, i: p.kw.publish_composite_transaction(
        operation_uuid=new_uuid(),
        graph_mutations=[{"kind": "create_node", "node_uuid": new_uuid(), "label": "C",
                          "properties": {}}]),
    "assertion": lambda p, i: p.assertion(),
    "ontology": ontology_write,
    "revert": lambda p, i: p.kw.revert_to_checkpoint(name="start", reason="undo",
                                                     idempotency_key=str(uuid.uuid4())),
}


@pytest.mark.parametrize("write", sorted(WRITES))
def test_every_kind_of_write_lets_go_of_the_generation_it_leaves(tmp_path, write):
    (tmp_path / "p").mkdir()
    p = Project(tmp_path / "p")
    (tmp_path / "lib.yaml").write_text(ONTOLOGY)
    p.ontology = str(tmp_path / "lib.yaml")
    path = str(tmp_path / "p")
    p.kw.checkpoint(name="start", idempotency_key=str(uuid.uuid4()))
    start = current_uuid(path)
    for i in range(6):
        WRITES[write](p, i)
        assert generations(path) == chain(path, 2) | {start}, i
    assert current_uuid(path) != start


def test_engines_that_adopt_each_others_writes_let_go_of_what_they_leave(path):
    engines = [native.KnotWright(path, write_mode="optimistic_multi_writer") for _ in range(2)]
    for i in range(10):
        # Each write adopts the other engine's last generation first, then publishes on it.
        engines[i % 2].publish_composite_transaction(
            operation_uuid=new_uuid(),
            graph_mutations=[{"kind": "create_node", "node_uuid": new_uuid(), "label": "C",
                              "properties": {}}])
        assert generations(path) == chain(path, 2), i
    assert count(engines[0], "C") == 9
    assert count(engines[1], "C") == 10


IDLE = textwrap.dedent("""
    import sys
    import knotwright
    kw = knotwright.KnotWright(sys.argv[1])
    print("open", flush=True)
    sys.stdin.readline()
    print(kw.execute("MATCH (q:Q) RETURN count(q) AS c")["c"][0].as_py(), flush=True)
""")


def test_an_idle_engine_in_another_process_keeps_its_generation(path):
    kw = native.KnotWright(path)
    kw.execute("CREATE (:Q {i: 0})")
    opened_on = current_uuid(path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    idle = subprocess.Popen([sys.executable, "-c", IDLE, path], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert idle.stdout.readline() == "open\n", idle.stderr.read()
        for i in range(1, 21):
            kw.execute("CREATE (:Q {i: $i})", {"i": i})
        # Its graph is still the one it opened on, and the generation stays with it.
        assert generations(path) == chain(path, 2) | {opened_on}
        out, err = idle.communicate("\n", timeout=120)
    finally:
        if idle.poll() is None:
            idle.kill()
            idle.wait()
    assert idle.returncode == 0, err
    assert out.strip() == "1"
    kw.execute("CREATE (:Q {i: 21})")
    assert generations(path) == chain(path, 2)
    assert count(kw) == 22


@pytest.mark.parametrize("bad", [0, -1])
def test_keep_generations_must_be_positive(path, bad):
    with pytest.raises(native.KnotWrightError) as refused:
        native.KnotWright(path, keep_generations=bad)
    assert str(refused.value) == "keep_generations must be a positive integer"


def test_a_checkpoint_keeps_its_generation_until_it_is_deleted(path):
    kw = native.KnotWright(path)
    kw.execute("CREATE (:Q {i: 0})")
    kw.checkpoint(name="kept", idempotency_key=str(uuid.uuid4()))
    kept = current_uuid(path)
    for i in range(1, 30):
        kw.execute("CREATE (:Q {i: $i})", {"i": i})
    assert kept in generations(path)
    view = kw.open_checkpoint("kept")
    assert view.execute("MATCH (q:Q) RETURN count(q) AS c").to_pylist()[0]["c"] == 1
    kw.delete_checkpoint(name="kept", idempotency_key=str(uuid.uuid4()))
    # The open view still reads it.
    assert kept in generations(path)
    assert view.execute("MATCH (q:Q) RETURN count(q) AS c").to_pylist()[0]["c"] == 1
    del view
    gc.collect()
    kw.execute("CREATE (:Q {i: 30})")
    assert kept not in generations(path)
    assert count(kw) == 31


def test_a_diff_between_two_checkpoints_across_twenty_writes(path):
    kw = native.KnotWright(path)
    kw.execute("UNWIND range(1, 5) AS i CREATE (:N {i: i})")
    kw.checkpoint(name="a", idempotency_key=str(uuid.uuid4()))
    for i in range(20):
        kw.execute("CREATE (:M {i: $i})", {"i": i})
    kw.checkpoint(name="b", idempotency_key=str(uuid.uuid4()))
    kw.execute("CREATE (:Later)")
    summary = kw.diff_checkpoints(from_checkpoint="a", to_checkpoint="b", scope="graph",
                                  detail="records", limit=100)
    added = [r for r in summary.to_pylist() if r["change_kind"] == "added"]
    assert len(added) == 20
    del kw
    kw = reopened(path)
    again = kw.diff_checkpoints(from_checkpoint="a", to_checkpoint="b", scope="graph",
                                detail="records", limit=100)
    assert again.equals(summary)


def test_paging_across_a_reclaim(path):
    kw = native.KnotWright(path)
    kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="provenance",
                         capability_version=1)
    for i in range(4):
        kw.execute("CREATE (:P {i: $i})", {"i": i})
    first = kw.list_provenance_history(limit=2)
    token = first.schema.metadata[b"knotwright.next_page_token"].decode()
    paged = token.split(":")[1]
    for i in range(3):
        kw.execute("CREATE (:P {i: $i})", {"i": 10 + i})
    assert paged not in generations(path)
    with pytest.raises(native.KnotWrightError) as gone:
        kw.list_provenance_history(limit=2, after=token)
    assert gone.value.code == "KW_PAGE_SNAPSHOT_GONE"


def test_the_disk_after_twenty_small_writes(path):
    kw = native.KnotWright(path)
    kw.execute("UNWIND range(1, 20000) AS i CREATE (:N {i: i, name: 'node-' + toString(i)})")
    kw.execute("MATCH (a:N), (b:N) WHERE b.i = a.i + 1 CREATE (a)-[:NEXT]->(b)")
    kw.checkpoint(name="loaded", idempotency_key=str(uuid.uuid4()))
    loaded = current_uuid(path)
    one = tree_size(os.path.join(path, "generations", loaded))
    for i in range(20):
        kw.execute("CREATE (:Q {i: $i})", {"i": i})
    # CURRENT and its parent besides the checkpoint's.
    removals_done(path)
    assert generations(path) == chain(path, 2) | {loaded}
    assert tree_size(path) <= 3 * one + 1_000_000
    assert count(kw) == 20


def test_a_replay_after_its_generation_was_reclaimed(path):
    import pyarrow as pa

    kw = native.KnotWright(path)
    operation = "0190a8e0-0000-7000-8000-000000000001"
    rows = pa.table({"id": pa.array([1, 2, 3], pa.int64())})
    first = kw.add_nodes("P", rows, operation_uuid=operation)
    published = current_uuid(path)
    for i in range(4):
        kw.execute("CREATE (:Q {i: $i})", {"i": i})
    assert published not in generations(path)
    # The journal still answers for the committed load: same receipt, nothing loaded twice.
    assert kw.add_nodes("P", rows, operation_uuid=operation).equals(first)
    assert count(kw, "P") == 3
    kw.execute("CREATE (:Q {i: 4})")
    assert count(kw) == 5


def test_a_revert_replayed_after_its_generation_was_reclaimed(path):
    kw = native.KnotWright(path)
    kw.execute("CREATE (:Q {i: 0})")
    kw.checkpoint(name="one", idempotency_key=str(uuid.uuid4()))
    kw.execute("CREATE (:Q {i: 1})")
    key = str(uuid.uuid4())
    first = kw.revert_to_checkpoint(name="one", reason="undo", idempotency_key=key)
    reverted = current_uuid(path)
    kw.execute("CREATE (:Q {i: 10})")
    # The engine that reverted reads the reverted generation until it goes.
    del kw
    kw = reopened(path)
    for i in range(2):
        kw.execute("CREATE (:Q {i: $i})", {"i": 11 + i})
    assert reverted not in generations(path)
    assert kw.revert_to_checkpoint(name="one", reason="undo", idempotency_key=key).equals(first)
    assert count(kw) == 4


def journals(path):
    folder = os.path.join(path, "transactions")
    names = os.listdir(folder) if os.path.isdir(folder) else []
    return sorted(n for n in names if n.endswith(".json"))


def test_journals_kept_across_many_writes(path):
    import pyarrow as pa

    kw = native.KnotWright(path)
    before = journals(path)
    operations = [f"0190a8e0-0000-7000-8000-00000000001{i}" for i in range(3)]
    rows = [pa.table({"id": pa.array([i], pa.int64())}) for i in range(3)]
    receipts = [kw.add_nodes("P", r, operation_uuid=o) for r, o in zip(rows, operations)]
    for i in range(30):
        kw.execute("CREATE (:Q {i: $i})", {"i": i})
    # A statement's transaction is the call's own and leaves nothing to replay; a caller's
    # operation keeps its journal, which still answers its retry after the statements.
    assert len(journals(path)) == len(before) + 3
    del kw
    kw = reopened(path)
    assert len(journals(path)) == len(before) + 3
    for r, o, first in zip(rows, operations, receipts):
        assert kw.add_nodes("P", r, operation_uuid=o).equals(first)
    assert count(kw, "P") == 3
    assert count(kw) == 30
