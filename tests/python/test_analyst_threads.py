"""The analyst verbs in a child whose address space leaves room for only a few threads and little
memory: the multi-core pool starts what it can, and every verb answers the same rows or refuses
with the resource error (never a panic); the process never dies."""

import hashlib
import json
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import hashlib, json, resource, sys, uuid
    import numpy as np
    import pyarrow as pa
    import knotwright
    headroom = int(sys.argv[1])
    rng = np.random.default_rng(11)
    nodes, edges = 30000, 150000
    kw = knotwright.KnotWright()
    op = lambda: uuid.UUID(int=(0x7 << 76) | (0x8 << 62) | int(rng.integers(1, 2**60)))
    ids = kw.add_nodes("N", pa.table({"i": pa.array(range(nodes))}),
                       operation_uuid=op()).column("entity_uuid")
    src = rng.integers(0, nodes, edges) ** 2 % nodes  # skewed: some rows are long
    dst = rng.integers(0, nodes, edges)
    kw.add_edges("E", pa.table({"src_id": ids.take(pa.array(src)),
                                "dst_id": ids.take(pa.array(dst)),
                                "w": pa.array(rng.integers(1, 5, edges).astype(float))}),
                 operation_uuid=op())
    source = uuid.UUID(bytes=ids[0].as_py())
    size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    out = {}
    calls = {
        "pagerank": lambda: kw.rank("N", by="pagerank"),
        "components": lambda: kw.cluster("N", by="components"),
        "dijkstra": lambda: kw.paths(source, by="dijkstra", weight="w"),
        "triad_census": lambda: kw.analyze("N", by="triad_census"),
        "node_similarity": lambda: kw.similar("N", by="node_similarity", k=3),
        "fast_random_projection": lambda: kw.analyze(
            "N", by="fast_random_projection", embedding_options={"dimensions": 16, "seed": 3}),
        "replayed_cluster": lambda: kw.invoke_descriptor(
            kw.prepare_cluster_invocation("N", by="components")),
        "replayed_embedding": lambda: kw.invoke_descriptor_bytes(kw.prepare_analyze_invocation(
            "N", by="fast_random_projection",
            embedding_options={"dimensions": 16, "seed": 3}).canonical_bytes),
    }
    if headroom:
        # glibc ends a process whose thread first touches a library's thread-local storage when
        # that allocation is refused; one uncapped round lets the pool's threads take theirs.
        for call in calls.values():
            call()
    for name, call in calls.items():
        try:
            if headroom:  # only the call itself runs under the cap
                resource.setrlimit(resource.RLIMIT_AS,
                                   (size + headroom * 2**20, resource.RLIM_INFINITY))
            try:
                table = call()
            finally:
                resource.setrlimit(resource.RLIMIT_AS,
                                   (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            sink = pa.BufferOutputStream()
            with pa.ipc.new_stream(sink, table.schema) as writer:
                writer.write_table(table)
            out[name] = hashlib.sha256(sink.getvalue().to_pybytes()).hexdigest()
        except knotwright.KnotWrightError as e:
            # A member that labels its own refused allocation answers an execution error.
            labelled = e.code == "KW_EXECUTION" and "allocation" in str(e)
            out[name] = "labelled allocation failure" if labelled else e.code
    print(json.dumps(out))
""")


def run_child(headroom):
    done = subprocess.run([sys.executable, "-c", CHILD, str(headroom)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, (headroom, done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_verbs_short_of_memory_and_threads_answer_the_same_or_refuse():
    expected = run_child(0)
    assert all(len(v) == 64 for v in expected.values()), expected
    for headroom in (4, 8, 16, 48, 192):
        got = run_child(headroom)
        for name, digest in got.items():
            assert digest in (expected[name], "KW_RESOURCE_LIMIT", "labelled allocation failure"), \
                (headroom, name, digest)
