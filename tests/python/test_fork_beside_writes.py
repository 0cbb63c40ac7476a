"""A child forked while threads of its parent call the engine opens a project of its own and
calls it: no lock a parent thread held at the fork is left held in the child, and nothing the
child inherits holds a lock of its parent. The longer loop is bench/fork_beside_writes_loop.py."""

import os
import time
import uuid

import knotwright
from fork_children import (CHECKPOINTS_BUSY, call_families, child_calls, exit_code_of_child,
                           looping, writing_beside)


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
