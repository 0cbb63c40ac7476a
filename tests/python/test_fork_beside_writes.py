"""A child forked while a thread of its parent writes opens a project of its own and writes to
it: no lock a parent thread held at the fork is left held in the child. The longer loop is
bench/fork_beside_writes_loop.py."""

import knotwright
from fork_children import exit_code_of_child, writing_beside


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
