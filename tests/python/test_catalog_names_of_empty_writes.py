"""A write that changes nothing publishes no generation, yet the names it met stay in the engine's
runtime catalog: the next publication, whichever road makes it, carries them into the generation
a reopen reads."""

import os
import time
import uuid

import pytest

import knotwright

MET = {("entity_type", "Nobody", ""), ("property", "newprop", ""),
       ("property", "newprop", "Nobody")}


def uuid7():
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))


def catalog(kw):
    return {(e["kind"], e["name"], e["owner"] or "")
            for e in kw.inspect_runtime_catalog()["entries"]}


def reopened(root):
    with knotwright.KnotWright(str(root)) as kw:
        return catalog(kw)


@pytest.mark.parametrize(
    "publish",
    [
        lambda kw, a, b: kw.execute("CREATE (:D)"),
        lambda kw, a, b: kw.add_node("D"),
        lambda kw, a, b: kw.add_edge(a, "R", b),
        lambda kw, a, b: kw.add_nodes("D", [{"z": 1}], operation_uuid=uuid7()),
        lambda kw, a, b: kw.add_edges("S", [{"src_id": a.uuid, "dst_id": b.uuid}],
                                      operation_uuid=uuid7()),
        lambda kw, a, b: kw.rank("A", by="degree", write_property="deg"),
        lambda kw, a, b: kw.cluster("A", by="components", write_property="part"),
    ],
    ids=["statement", "add_node", "add_edge", "add_nodes", "add_edges", "rank write-back",
         "cluster write-back"],
)
def test_names_of_a_write_that_changed_nothing_reach_the_next_publication(tmp_path, publish):
    kw = knotwright.KnotWright(str(tmp_path))
    a, b = kw.add_node("A", x=1), kw.add_node("A", x=2)
    before = (tmp_path / "CURRENT").read_bytes()
    kw.execute("MATCH (n:Nobody) SET n.newprop = 1")
    assert (tmp_path / "CURRENT").read_bytes() == before
    assert MET <= catalog(kw)
    publish(kw, a, b)
    assert (tmp_path / "CURRENT").read_bytes() != before
    kw.close()
    assert MET <= reopened(tmp_path)
