"""A child forked while threads of its parent call the engine opens a project of its own and
calls it: no lock a parent thread held at the fork is left held in the child, and nothing the
child inherits holds a lock of its parent. The longer loop is bench/fork_beside_writes_loop.py."""

import os
import time
import uuid

import pytest

import knotwright
from fork_children import (CHECKPOINTS_BUSY, call_families, child_calls, exit_code_of_child,
                           looping, writing_beside)
from test_bulk import uuid7


def test_children_forked_beside_a_writing_thread_all_finish(tmp_path):
    parent = tmp_path / "parent"
    parent.mkdir()
    engines = [knotwright.KnotWright(str(parent)), knotwright.KnotWright()]

    def child(n):
        directory = tmp_path / f"child-{n}"
        directory.mkdir()
        kw = knotwright.KnotWright(str(directory))
        kw.execute("CREATE (:C {n: $n})", {"n": n})
        kw.execute("MATCH (c:C) SET c.seen = true")
        kw.close()

    with writing_beside(engines):
        statuses = [exit_code_of_child(lambda: child(n)) for n in range(40)]
    assert statuses == [0] * 40
    for kw in engines:
        kw.close()


def test_children_forked_beside_every_call_family_all_finish(tmp_path):
    bodies, engines = call_families(tmp_path / "parent")
    with looping(bodies) as errors:
        time.sleep(0.3)
        statuses = [exit_code_of_child(lambda: child_calls(tmp_path / f"child-{n}"))
                    for n in range(16)]
    assert statuses == [0] * 16
    # The parent's own calls are whole too: none was refused as busy because of a child.
    assert {name: raised[:3] for name, raised in errors.items() if raised} == {}
    for kw in engines:
        kw.close()


def test_a_child_holds_no_checkpoint_lock_of_its_parent(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))

    def make_and_list(i):
        kw.checkpoint(name=f"c{i}", idempotency_key=str(uuid.uuid4()))
        kw.list_checkpoints(limit=3)
        time.sleep(0.002)

    with looping({"checkpoints": make_and_list}) as errors:
        # Children that never touch the project, each alive for a while.
        statuses = [exit_code_of_child(lambda: time.sleep(0.15)) for _ in range(12)]
    assert statuses == [0] * 12
    refused = [e for e in errors["checkpoints"] if CHECKPOINTS_BUSY in str(e)]
    assert (len(refused), errors["checkpoints"][:3]) == (0, [])
    assert kw.list_checkpoints(limit=1000).num_rows > 0
    kw.close()


PARENTS_ENGINE = ("this KnotWright instance belongs to the process this one was forked from; "
                  "open KnotWright(path) again in this process")

# What a child may try on the engine and the checkpoint view its parent opened.
INHERITED_CALLS = {
    "read": lambda kw, view: kw.execute("MATCH (n) RETURN count(n) AS c"),
    "write": lambda kw, view: kw.execute("CREATE (:Child)"),
    "bulk": lambda kw, view: kw.add_nodes("Child", [{"n": 1}], operation_uuid=str(uuid7())),
    "node": lambda kw, view: kw.add_node("Child"),
    "verb": lambda kw, view: kw.rank("P", by="degree", write_property="d"),
    "checkpoint": lambda kw, view: kw.checkpoint(name="child", idempotency_key=str(uuid.uuid4())),
    "view": lambda kw, view: view.execute("MATCH (n) RETURN count(n) AS c"),
    "view-capabilities": lambda kw, view: view.project_capabilities(),
    "view-adjacency": lambda kw, view: view.inspect_adjacency(),
}


@pytest.mark.parametrize("in_memory", [False, True], ids=["project", "in-memory"])
def test_a_child_is_refused_its_parents_engine_and_opens_its_own(tmp_path, in_memory):
    # The parent's workers are not the child's (a call on them would wait for good), nor, for
    # an engine in memory, is the folder it writes.
    (tmp_path / "parent").mkdir()
    (tmp_path / "child").mkdir()
    kw = knotwright.KnotWright(None if in_memory else str(tmp_path / "parent"))
    kw.execute("CREATE (:P {n: 1})-[:R]->(:P {n: 2})")
    kw.checkpoint(name="first", idempotency_key=str(uuid.uuid4()))
    view = kw.open_checkpoint("first")

    def child():
        refused = {}
        for name, call in INHERITED_CALLS.items():
            with pytest.raises(knotwright.LifecycleError) as error:
                call(kw, view)
            refused[name] = str(error.value)
        assert refused == {name: PARENTS_ENGINE for name in INHERITED_CALLS}
        # Its own engine answers on workers of its own. (A read: a write's rollback copies go
        # after the call returns, which a child ended by _exit does not wait for.)
        own = knotwright.KnotWright(None if in_memory else str(tmp_path / "child"))
        assert own.execute("RETURN 1 AS one").column("one")[0].as_py() == 1
        own.close()
        # Dropped here: the refusals' tracebacks hold this frame.
        del own
        kw.close()

    assert exit_code_of_child(child, alarm=30) == 0
    # The parent's engine goes on as it was: nothing the child tried landed.
    kw.execute("CREATE (:After)")
    labels = kw.execute("MATCH (n) UNWIND labels(n) AS l RETURN l, count(*) AS c ORDER BY l")
    assert labels.to_pylist() == [{"l": "After", "c": 1}, {"l": "P", "c": 2}]
    assert view.execute("MATCH (n) RETURN count(n) AS c").column("c")[0].as_py() == 2
    kw.close()
