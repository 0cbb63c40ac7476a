"""Graph reads at scale against Kuzu and LadybugDB: 1 million people and 10 million KNOWS
relationships with skewed degrees (a few people know many, many know few; the hubs of the out
and in directions differ), generated once with numpy and loaded into each side in its own
process. Timed: the one-hop count, the two-hop count from 1,000 start nodes, the fixed three-hop and `*1..3` counts
from 100 start nodes, the two-hop count from 1,000 start nodes grouped by a start property, a
grouped count over one hop, a grouped count and average over one hop, a filtered projection to
Arrow and the rows of three hops from 10 start nodes; each query runs a few
times and the best run is reported, beside each side's peak memory. Point lookups by the key
are timed per query over 2,000 ids (``--lookup-runs``), median and p99, in each form a user may
write one: the id as a parameter in the pattern's map or in a WHERE equality, and as a literal
(a new text each call) in the map, in a WHERE equality and in a one-item IN list;
``--lookups-only`` times them alone. The peers' lookups are timed in two result forms:
``get_as_arrow()``, the form knotwright answers in, and ``get_all()``, their fastest.
knotwright runs over a project directory, as the peers run on their database files
(``--in-memory`` for an in-memory engine). Both sides load the same two Parquet files, written
by the parent before any side starts, and the load is timed once on each side in the form a
user writes it: the peers' ``CREATE TABLE``, ``COPY FROM`` both files and ``CHECKPOINT``;
knotwright's open, the reads of both files, ``add_nodes``, the mapping of the relationships'
ids to the receipt's UUIDs (integer ids through a numpy table of positions, both ends at once),
``add_edges`` and one ``index_adjacency``. The index is also set
against its floor: numpy's ``argsort``-based CSR of both directions over the same arrays, in a
process of its own.

    python bench/graph_scale_bench.py [--scale 1.0] [--runs 3] [--no-check] [--in-memory] [--query NAME ...]

``--load`` times the load alone on 1,000,000 nodes of three properties and 10,000,000 skewed
relationships of two (``--scale`` as below) against Kuzu, each load in a process of its own
and the sides by turns, ``--rounds`` times (3), one run against one run; each round prints
both times, their ratio and the engine's steps, and the end the best and median of each side.
What the stored format costs whatever the engine does is printed beside it, as the engine could
meet it: the snapshots the three publications write, each written anew while another thread
hashes it and then put through the flushes the publication protocol orders, timed as one.

    python bench/graph_scale_bench.py --load [--scale 1.0] [--rounds 3]

``--verbs`` times the analyst verbs instead (PageRank, weakly connected components, Dijkstra from
10 sources over a weight drawn per relationship, Louvain, which the engine refuses on the full
graph once its iteration budget is spent: its peak up to the refusal is still printed) beside
igraph and NetworKit on one thread, each verb in a child of its own per side, and prints every
child's peak resident memory, the part the verb added over the loaded graph and the process peak
while the verb ran (the load's own peak left out); the engine's first
call (which builds the projection) and a second call are both timed. The engine and NetworKit also run on every core the bench may use
(its CPU affinity: ``taskset`` sets it), and those two are compared with each other, first call
included; the one-thread engine is compared with igraph and one-thread NetworKit. NetworKit's
graph is weighted for Dijkstra only, and its Dijkstra, which runs on one thread either way, is
timed by the faster of its two sides. knotwright runs in memory here.

    python bench/graph_scale_bench.py --verbs [--scale 1.0] [--verb NAME ...]

``--verb sequence`` runs PageRank, components and Dijkstra from 10 sources one after another in
one process per side and prints the process peak after each step, with what the engine keeps of
earlier calls counted; the goal is at most 1.5x igraph's peak after the same step.

``--scale`` shrinks nodes and relationships alike (0.1: 100,000 and 1,000,000). The peers count
walks in `*1..3` (a relationship may repeat); knotwright counts trails, so its count is checked
against a trail count in plain Python on a small graph of the same shape instead.
Kuzu and LadybugDB are installed by ``make bench``; a peer that is missing is skipped.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import signal
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from bench_support import machine_load, measured, one_core, run_side, usable_cores, uuid7
from publication_floor import form_note, publication_floor_ms

NODES = 1_000_000
EDGES = 10_000_000
GROUPS = 100

QUERIES = {
    "one_hop": "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*) AS c",
    "two_hops_1000": "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
                     "WHERE a.id < 1000 RETURN count(*) AS c",
    "three_hops_100": "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->"
                      "(d:Person) WHERE a.id < 100 RETURN count(*) AS c",
    "var_len_1_3_100": "MATCH (a:Person)-[:KNOWS*1..3]->(b:Person) WHERE a.id < 100 "
                       "RETURN count(*) AS c",
    "grouped_two_hops_1000": "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
                             "WHERE a.id < 1000 RETURN a.grp AS g, count(*) AS c ORDER BY g",
    "grouped_one_hop": "MATCH (a:Person)-[:KNOWS]->(b:Person) "
                       "RETURN b.grp AS g, count(*) AS c ORDER BY g",
    "aggregate_one_hop": "MATCH (a:Person)-[:KNOWS]->(b:Person) "
                         "RETURN a.age AS g, count(*) AS c, avg(b.score) AS s ORDER BY g",
    "filtered_to_arrow": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id < 20000 "
                         "RETURN a.id AS a_id, b.id AS b_id",
    # Rows, not a count: every step's relationship is checked against the ones before it.
    "three_hops_rows_10": "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->"
                          "(d:Person) WHERE a.id < 10 RETURN d.id AS d_id",
}
# Point lookups by the key, timed per query over LOOKUP_RUNS ids drawn once: the id as a
# parameter, and as a literal in the text (a new text each time), in the pattern's map, in a
# WHERE equality and in a one-item IN list.
LOOKUPS = {
    "{id: $id}": "MATCH (n:Person {id: $id}) RETURN n.name AS name, n.score AS score",
    "{id: lit}": "MATCH (n:Person {id: %d}) RETURN n.name AS name, n.score AS score",
    "WHERE n.id = $id": "MATCH (n:Person) WHERE n.id = $id RETURN n.name AS name, n.score AS score",
    "WHERE n.id = lit": "MATCH (n:Person) WHERE n.id = %d RETURN n.name AS name, n.score AS score",
    "WHERE n.id IN [lit]": "MATCH (n:Person) WHERE n.id IN [%d] "
                           "RETURN n.name AS name, n.score AS score",
}
LOOKUP_RUNS = 2000


def lookup_call(execute, name: str, query: str, key: int):
    """One lookup as a user writes it: the key as a parameter, or spelt into a new text."""
    return execute(query, {"id": key}) if "$id" in query else execute(query % key)
TRAIL_CHECK = QUERIES["var_len_1_3_100"]
# Walks and trails differ only where a relationship repeats, so these counts are not compared.
WALK_COUNTS = {"var_len_1_3_100", "three_hops_100", "three_hops_rows_10"}


def graph(nodes: int, edges: int):
    """Node ids 0..nodes-1 and (src, dst) index arrays: endpoints drawn with Zipf-like weights
    over two independent permutations of the nodes, so out- and in-hubs are different people."""
    import numpy as np

    rng = np.random.default_rng(17)
    weights = 1.0 / np.arange(1, nodes + 1, dtype=np.float64) ** 0.8
    weights /= weights.sum()
    out_rank = rng.permutation(nodes)
    in_rank = rng.permutation(nodes)
    src = out_rank[rng.choice(nodes, size=edges, p=weights)]
    dst = in_rank[rng.choice(nodes, size=edges, p=weights)]
    return src.astype(np.int64), dst.astype(np.int64)


def best_ms(call, runs: int) -> float:
    best = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - started)
    return best * 1000


def summary(table) -> object:
    """What both sides must agree on: the count, or the grouped rows, or the projected row count."""
    if table.num_columns == 1:
        return table.column(0)[0].as_py()
    if table.column_names[0] == "g":
        # Averages are compared to nine digits: the sides may add in another order.
        return [{k: round(v, 9) if isinstance(v, float) else v for k, v in row.items()}
                for row in table.to_pylist()]
    return table.num_rows


def people(nodes: int):
    import numpy as np
    import pyarrow as pa

    ids = np.arange(nodes, dtype=np.int64)
    scores = np.random.default_rng(5).random(nodes)
    return pa.table({"id": pa.array(ids), "grp": pa.array(ids % GROUPS),
                     "name": pa.array([f"p{i}" for i in range(nodes)]),
                     "score": pa.array(scores), "age": pa.array(ids * 7919 % 90)})


PERSON_COLUMNS = "id INT64, grp INT64, name STRING, score DOUBLE, age INT64"


def lookup_ids(nodes: int, seed: int = 23) -> list[int]:
    import numpy as np

    return np.random.default_rng(seed).integers(0, nodes, LOOKUP_RUNS + 50).tolist()


def row_count(result) -> int:
    """Rows of an Arrow table or of a peer's ``get_all()`` list."""
    return len(result) if isinstance(result, list) else result.num_rows


def time_lookups(run, nodes: int, out: dict, suffix: str = "", seed: int = 23) -> None:
    """Each lookup form's median and p99 per query in microseconds, and the rows it found, under
    its name plus ``suffix``; ``seed`` draws the keys, so a second form of the same run meets
    literal texts not run before."""
    ids = lookup_ids(nodes, seed)
    for name, query in LOOKUPS.items():
        for key in ids[:50]:
            run(name, query, key)  # warm: the first runs plan and read the files
        spent, found = [], 0
        # Keys the warm-up did not see: each literal form is a text not run before.
        for key in ids[50:]:
            started = time.perf_counter()
            table = run(name, query, key)
            spent.append(time.perf_counter() - started)
            found += row_count(table)
        spent.sort()
        out[name + suffix] = spent[len(spent) // 2] * 1e6
        out[name + suffix + "_p99"] = spent[int(len(spent) * 0.99)] * 1e6
        out[name + suffix + "_result"] = found


def load_engine(nodes: int, edges: int, src=None, dst=None, timings: dict | None = None,
                project: str | None = None):
    """A loaded engine, in memory or over the ``project`` directory; ``timings`` gets the time
    of the two bulk calls as ``load_ms``."""
    import pyarrow as pa

    import knotwright

    kw = knotwright.KnotWright(project) if project else knotwright.KnotWright()
    person_rows = people(nodes)
    started = time.perf_counter()
    receipt = kw.add_nodes("Person", person_rows, operation_uuid=uuid7())
    spent = time.perf_counter() - started
    uuids = receipt.column("entity_uuid")
    if src is None:
        src, dst = graph(nodes, edges)
    knows = pa.table({"src_id": uuids.take(pa.array(src)), "dst_id": uuids.take(pa.array(dst))})
    started = time.perf_counter()
    kw.add_edges("KNOWS", knows, operation_uuid=uuid7())
    spent += time.perf_counter() - started
    if timings is not None:
        timings["load_ms"] = spent * 1000
    return kw


# The graph of --load: three properties a node, two a relationship.
LOAD_PERSON_COLUMNS = "id INT64, name STRING, score DOUBLE"
LOAD_KNOWS_COLUMNS = "since INT64, weight DOUBLE"
# The steps of the engine's load, in the order it takes them.
LOAD_STEPS = ("open", "read_nodes", "add_nodes", "read_edges", "map_ids", "add_edges",
              "index_adjacency")


def write_graph_files(folder: str, nodes: int, edges: int, shape: str) -> dict:
    """The people and their relationships as two Parquet files in ``folder``: the queries'
    people and bare relationships, or (``shape`` "load") three properties a node and two a
    relationship. The relationships name their endpoints by the people's ``id``."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    src, dst = graph(nodes, edges)
    if shape == "load":
        ids = np.arange(nodes, dtype=np.int64)
        person_rows = pa.table({"id": ids, "name": pa.array([f"p{i}" for i in range(nodes)]),
                                "score": np.random.default_rng(5).random(nodes)})
        rng = np.random.default_rng(29)
        knows = pa.table({"from": src, "to": dst,
                          "since": rng.integers(1990, 2026, edges).astype(np.int64),
                          "weight": rng.random(edges)})
    else:
        person_rows = people(nodes)
        knows = pa.table({"from": src, "to": dst})
    paths = {"people": os.path.join(folder, "people.parquet"),
             "knows": os.path.join(folder, "knows.parquet")}
    pq.write_table(person_rows, paths["people"])
    pq.write_table(knows, paths["knows"])
    return paths


def graph_files(folder: str) -> dict:
    return {"people": os.path.join(folder, "people.parquet"),
            "knows": os.path.join(folder, "knows.parquet")}


def receipt_positions(keys):
    """Maps key values to the rows of the receipt that hold their nodes, as a user maps the ends
    of the relationships (the receipt's rows follow the input's): keys that are non-negative
    integers of a range not much wider than their count index a numpy array of positions, one
    gather a column; other keys go through ``pyarrow.compute.index_in``. An unknown key maps to
    a null either way."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    keys = keys.combine_chunks() if isinstance(keys, pa.ChunkedArray) else keys
    high = pc.max(keys).as_py() if len(keys) else None
    if (not pa.types.is_integer(keys.type) or keys.null_count or high is None
            or pc.min(keys).as_py() < 0 or high >= 4 * len(keys)):
        return lambda column: pc.index_in(column, value_set=keys)
    # One slot past the keys, which every value outside their range is clipped onto (-1 reads
    # the last slot too): an unknown key finds -1 and becomes a null, as index_in gives it.
    table = np.full(high + 2, -1, np.int64)
    table[keys.to_numpy()] = np.arange(len(keys))

    def position(column):
        if column.null_count:
            return pc.index_in(column, value_set=keys)
        found = table[np.clip(column.to_numpy(), -1, high + 1)]
        return pa.array(found) if found.min(initial=0) >= 0 else pa.array(found, mask=found < 0)

    return position


def load_engine_files(files: dict, project: str | None, timings: dict,
                      snapshots: list | None = None):
    """An engine loaded from the two Parquet files as a user loads it, each step timed into
    ``timings`` and their sum as ``load_ms``: the project opened, both files read, the people
    added, the relationships' ids mapped to the receipt's UUIDs, the relationships added and
    the adjacency indexed. With ``snapshots``, the snapshot each publication wrote is linked
    into that folder between the steps, outside their time."""
    import pyarrow.parquet as pq

    import knotwright

    clock = [time.perf_counter()]

    def step(name: str) -> None:
        now = time.perf_counter()
        timings[name + "_ms"] = (now - clock[0]) * 1000
        clock[0] = now

    def keep(name: str) -> None:
        root = project or in_memory_project(opened)
        if snapshots is not None and root:
            path = os.path.join(snapshots_folder, name + ".arrow")
            os.link(newest_snapshot(root), path)
            snapshots.append(path)
        clock[0] = time.perf_counter()

    snapshots_folder = ("" if snapshots is None
                        else tempfile.mkdtemp(prefix="knotwright-bench-snapshots-"))
    opened = time.time()
    clock[0] = time.perf_counter()
    kw = knotwright.KnotWright(project) if project else knotwright.KnotWright()
    step("open")
    person_rows = pq.read_table(files["people"])
    step("read_nodes")
    receipt = kw.add_nodes("Person", person_rows, operation_uuid=uuid7())
    step("add_nodes")
    keep("nodes")
    knows = pq.read_table(files["knows"])
    step("read_edges")
    uuids = receipt.column("entity_uuid")
    position = receipt_positions(person_rows.column("id"))
    # Both ends at once: numpy and pyarrow let go of the interpreter while they work.
    with ThreadPoolExecutor(2) as pool:
        src, dst = pool.map(lambda end: uuids.take(position(knows.column(end))), ["from", "to"])
    rows = knows.drop_columns(["from", "to"])
    rows = rows.add_column(0, "dst_id", dst)
    rows = rows.add_column(0, "src_id", src)
    del knows, receipt, uuids, position, person_rows, src, dst
    step("map_ids")
    kw.add_edges("KNOWS", rows, operation_uuid=uuid7())
    del rows
    step("add_edges")
    keep("edges")
    kw.index_adjacency()
    step("index_adjacency")
    keep("index")
    timings["load_ms"] = sum(timings[name + "_ms"] for name in LOAD_STEPS)
    return kw


def publication_floor(snapshots: list, on_disk: bool, out: dict) -> None:
    """What the stored format costs the publications that wrote ``snapshots``, whatever the
    engine does, as the engine could meet it: each snapshot written anew while another thread
    hashes it, then, on disk, the flushes the publication protocol orders, one wall time a
    publication (``publication_floor_ms``), summed over the publications."""
    out["snapshot_mib"] = [os.stat(s).st_size / (1 << 20) for s in snapshots]
    # The engine hashes each snapshot from the workspace files it has just written, which the
    # page cache holds; each snapshot is read once, untimed, for the floor's digest to meet it
    # there as the engine's meets its sources, whatever the kernel has dropped since.
    for snapshot in snapshots:
        with open(snapshot, "rb", buffering=0) as f:
            while f.read(8 << 20):
                pass
    floors = [publication_floor_ms(s, os.path.dirname(s), durable=on_disk) for s in snapshots]
    for key in ("write_hash_ms", "flushes_ms", "floor_ms"):
        out["snapshot_" + key] = sum(floor[key] for floor in floors)
    out["snapshot_form"] = next((floor["form"] for floor in floors), "compiled")


def load_peer_files(module: str, files: dict, person_columns: str, knows_columns: str,
                    timings: dict):
    """A Kuzu or LadybugDB connection loaded from the two Parquet files as a user loads it:
    the database opened, both tables created, ``COPY FROM`` each file and ``CHECKPOINT``, timed
    as ``copy_ms`` (its database is in a scratch folder removed at exit)."""
    import atexit
    import importlib

    peer = importlib.import_module(module)
    folder = tempfile.mkdtemp(prefix=f"{module}-bench-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    rel_columns = f", {knows_columns}" if knows_columns else ""
    started = time.perf_counter()
    conn = peer.Connection(peer.Database(folder + "/db"))
    conn.execute(f"CREATE NODE TABLE Person({person_columns}, PRIMARY KEY (id))")
    conn.execute(f"CREATE REL TABLE KNOWS(FROM Person TO Person{rel_columns})")
    conn.execute(f"COPY Person FROM '{files['people']}'")
    conn.execute(f"COPY KNOWS FROM '{files['knows']}'")
    conn.execute("CHECKPOINT")
    timings["copy_ms"] = (time.perf_counter() - started) * 1000
    return conn


def engine_load_side(files: dict) -> dict:
    out = {}
    project = tempfile.mkdtemp(prefix="knotwright-bench-")
    snapshots: list = []
    kw = None
    try:
        kw = load_engine_files(files, project, out, snapshots)
        kw.close()
        kw = None
        publication_floor(snapshots, True, out)
        return out
    finally:
        if kw is not None:
            kw.close()
        shutil.rmtree(project, ignore_errors=True)
        if snapshots:
            shutil.rmtree(os.path.dirname(snapshots[0]), ignore_errors=True)


def peer_load_side(module: str, files: dict) -> dict:
    out = {}
    load_peer_files(module, files, LOAD_PERSON_COLUMNS, LOAD_KNOWS_COLUMNS, out)
    return out


def load_main(args, nodes: int, edges: int) -> None:
    """The load alone, knotwright against Kuzu, by turns."""
    import importlib.util
    import statistics

    print(f"{nodes} nodes (3 properties), {edges} relationships (2 properties) from Parquet; "
          f"{args.rounds} rounds, each side once a round in a process of its own")
    # In the scratch folder main removes on every way out.
    folder = tempfile.mkdtemp(prefix="knotwright-graph-files-", dir=os.environ["TMPDIR"])
    options = ["--scale", str(args.scale), "--files", folder]
    if run_side(__file__, "load_files", options) is None:
        raise SystemExit("writing the Parquet files failed")
    peer = "kuzu" if importlib.util.find_spec("kuzu") is not None else None
    if peer is None:
        print("not installed, skipped: kuzu (`make bench` installs it)")
    ours, theirs = [], []
    for round_number in range(args.rounds):
        # The side that goes first alternates, so neither always meets the other's leftovers.
        order = ["engine", peer] if round_number % 2 == 0 else [peer, "engine"]
        results = {}
        for side in order:
            if side is None:
                continue
            result = run_side(__file__, side + "_load", options)
            if result is None:
                raise SystemExit(f"{side}'s load failed")
            results[side] = result
        engine = results["engine"]
        ours.append(engine)
        line = f"round {round_number + 1}: knotwright {engine['load_ms']:8.0f} ms"
        if peer:
            theirs.append(results[peer])
            line += (f"  {peer} CREATE + COPY + CHECKPOINT {results[peer]['copy_ms']:8.0f} ms  "
                     f"ratio {engine['load_ms'] / results[peer]['copy_ms']:.2f}x")
        print(line)
        print("  steps: " + ", ".join(f"{name} {engine[name + '_ms']:.0f}" for name in LOAD_STEPS)
              + f" ms; peak {engine['peak_mib']:.0f} MiB"
              + (f" against {results[peer]['peak_mib']:.0f} MiB" if peer else ""))
        sizes = " + ".join(f"{mib:.0f}" for mib in engine["snapshot_mib"])
        print(f"  stored format's floor: the snapshots ({sizes} MiB) written while hashed "
              f"{engine['snapshot_write_hash_ms']:.0f} ms, then the ordered flushes "
              f"{engine['snapshot_flushes_ms']:.0f} ms: {engine['snapshot_floor_ms']:.0f} ms"
              + (f", {engine['snapshot_floor_ms'] / results[peer]['copy_ms']:.2f}x {peer}"
                 if peer else "")
              + f"; knotwright / floor {engine['load_ms'] / engine['snapshot_floor_ms']:.2f}x"
              + form_note({"form": engine.get("snapshot_form")}),
              flush=True)
    mine = [r["load_ms"] for r in ours]
    line = f"knotwright best {min(mine):.0f} ms, median {statistics.median(mine):.0f} ms"
    if theirs:
        peers = [r["copy_ms"] for r in theirs]
        line += (f"; {peer} best {min(peers):.0f} ms, median {statistics.median(peers):.0f} ms; "
                 f"ratio of the bests {min(mine) / min(peers):.2f}x, of the medians "
                 f"{statistics.median(mine) / statistics.median(peers):.2f}x")
    print(line)


VERBS = ("pagerank", "components", "dijkstra_10", "louvain", "sequence")
# The verbs "sequence" runs one after another in one process, the process peak read after each.
SEQUENCE = ("pagerank", "components", "dijkstra_10")
# igraph runs on one thread; NetworKit on one and on every core the bench may use; the engine on
# every core (its default) and, beside igraph, on one.
VERB_PEERS = ("igraph", "networkit", "networkit_all")


def rss_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def weights(edges: int):
    import numpy as np

    return np.random.default_rng(23).integers(1, 100, edges).astype(np.float64)


def sources(nodes: int) -> list[int]:
    return [(i * 7919) % nodes for i in range(10)]


def each(items, call) -> None:
    """One call per item, each result dropped before the next: no side holds ten results."""
    for item in items:
        call(item)


def timed_ms(call) -> float:
    started = time.perf_counter()
    call()
    return (time.perf_counter() - started) * 1000


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def verb_peak_mib() -> float:
    """The process peak since the last reset_peak."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_peak() -> float:
    """Starts the process peak afresh from what is resident now, so that the peak read after a
    verb is the verb's own and not the load's; gives the peak so far, which the reset also takes
    from the child's peak its parent reads."""
    so_far = verb_peak_mib()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return so_far


def run_sequence(calls: dict, loaded: float) -> dict:
    """Each verb of SEQUENCE in turn in this process: what an earlier call keeps counts in the
    peak of the later ones."""
    out = {"loaded_mib": loaded, "ms": 0.0, "first_ms": 0.0}
    for verb in SEQUENCE:
        spent = timed_ms(calls[verb])
        out["ms"] += spent
        out["first_ms"] += spent
        out[verb + "_peak_mib"] = peak_mib()
    return out


def add_weighted_graph(kw, nodes: int, edges: int):
    """The people and their weighted relationships added to ``kw``; the people's UUIDs."""
    import pyarrow as pa

    # A stored `score` would stand beside the rank's own result column, which a rank refuses.
    ids = kw.add_nodes("Person", people(nodes).drop_columns(["score"]),
                       operation_uuid=uuid7()).column("entity_uuid")
    src, dst = graph(nodes, edges)
    kw.add_edges("KNOWS", pa.table({"src_id": ids.take(pa.array(src)),
                                    "dst_id": ids.take(pa.array(dst)),
                                    "w": pa.array(weights(edges))}), operation_uuid=uuid7())
    return ids


def engine_verb_side(verb: str, nodes: int, edges: int, one_thread: bool = False) -> dict:
    import uuid

    if one_thread:
        one_core()

    import knotwright

    kw = knotwright.KnotWright()
    ids = add_weighted_graph(kw, nodes, edges)
    starts = [uuid.UUID(bytes=ids[i].as_py()) for i in sources(nodes)]
    del ids
    calls = {
        "pagerank": lambda: kw.rank("Person", by="pagerank"),
        "components": lambda: kw.cluster("Person", by="components"),
        "dijkstra_10": lambda: each(starts, lambda s: kw.paths(s, by="dijkstra", weight="w")),
        "louvain": lambda: kw.cluster("Person", by="louvain"),
    }
    loaded = rss_mib()
    if verb == "sequence":
        return run_sequence(calls, loaded)
    load_peak = reset_peak()
    try:
        first = timed_ms(calls[verb])
    except knotwright.KnotWrightError as refused:
        # Louvain on the large graph passes the iteration budget: its peak up to the refusal.
        return {"refused": str(refused), "loaded_mib": loaded, "load_peak_mib": load_peak}
    later = timed_ms(calls[verb])
    return {"first_ms": first, "ms": later, "loaded_mib": loaded, "load_peak_mib": load_peak,
            "verb_peak_mib": verb_peak_mib()}


def igraph_verb_side(verb: str, nodes: int, edges: int) -> dict:
    import igraph
    import numpy as np

    src, dst = graph(nodes, edges)
    g = igraph.Graph(n=nodes, edges=np.column_stack([src, dst]), directed=True)
    g.es["w"] = weights(edges)
    del src, dst
    calls = {
        "pagerank": lambda: g.pagerank(),
        "components": lambda: g.connected_components(mode="weak"),
        "dijkstra_10": lambda: each(sources(nodes), lambda s: g.distances(source=s, weights="w")),
        "louvain": lambda: g.as_undirected(mode="each").community_multilevel(),
    }
    loaded = rss_mib()
    if verb == "sequence":
        return run_sequence(calls, loaded)
    load_peak = reset_peak()
    spent = timed_ms(calls[verb])
    return {"ms": spent, "loaded_mib": loaded, "load_peak_mib": load_peak,
            "verb_peak_mib": verb_peak_mib()}


def networkit_verb_side(verb: str, nodes: int, edges: int, all_threads: bool = False) -> dict:
    import networkit

    networkit.setNumberOfThreads(usable_cores() if all_threads else 1)
    src, dst = graph(nodes, edges)
    # Weighted for Dijkstra alone (and the sequence that runs it): PageRank and PLM read the
    # weights of a weighted graph, where the engine answers them over the relationships
    # unweighted.
    if verb in ("dijkstra_10", "sequence"):
        g = networkit.GraphFromCoo((weights(edges), (src, dst)), n=nodes, directed=True,
                                   weighted=True)
    else:
        g = networkit.GraphFromCoo((src, dst), n=nodes, directed=True)
    del src, dst

    def dijkstra() -> None:
        for s in sources(nodes):
            networkit.distance.Dijkstra(g, s, storePaths=False).run().getDistances()

    calls = {
        "pagerank": lambda: networkit.centrality.PageRank(g).run().scores(),
        "components": lambda: networkit.components.WeaklyConnectedComponents(g).run()
        .getComponents(),
        "dijkstra_10": dijkstra,
        "louvain": lambda: networkit.community.PLM(networkit.graphtools.toUndirected(g)).run()
        .getPartition(),
    }
    loaded = rss_mib()
    if verb == "sequence":
        return run_sequence(calls, loaded)
    return {"ms": timed_ms(calls[verb]), "loaded_mib": loaded}


VERB_SIDES = {"engine": engine_verb_side,
              "engine_1": lambda *a: engine_verb_side(*a, one_thread=True),
              "igraph": igraph_verb_side, "networkit": networkit_verb_side,
              "networkit_all": lambda *a: networkit_verb_side(*a, all_threads=True)}
SIDE_PACKAGES = {"igraph": "igraph", "networkit": "networkit", "networkit_all": "networkit"}


def time_ratio(ours: dict, theirs: dict, name: str, theirs_ms: float | None = None) -> str:
    if "ms" not in ours or "ms" not in theirs:
        return ""
    ms = theirs["ms"] if theirs_ms is None else theirs_ms
    return (f"  time/{name} {ours['first_ms'] / ms:.2f}x first, "
            f"{ours['ms'] / ms:.2f}x later;")


def peer_ms(verb: str, results: dict, peer: str) -> float | None:
    """The peer's time to divide by. NetworKit's Dijkstra runs on one thread whatever its thread
    count, so its two sides run the same computation: the faster of the two is its time."""
    if verb == "dijkstra_10" and peer.startswith("networkit"):
        runs = [results[side]["ms"] for side in ("networkit", "networkit_all")
                if "ms" in results.get(side, {})]
        return min(runs) if runs else None
    return None


def verbs_main(options: list[str], verbs: list[str]) -> None:
    import importlib.util

    for verb in verbs:
        results = {}
        for side in ("engine", "engine_1", *VERB_PEERS):
            package = SIDE_PACKAGES.get(side)
            if package and importlib.util.find_spec(package) is None:
                continue
            try:
                result, peak = measured(__file__, [side + "_verb", "--verb", verb, *options],
                                        side)
            except SystemExit as failed:
                print(failed)
                continue
            result["peak_mib"] = max(peak, result.get("load_peak_mib", 0.0))
            results[side] = result
        print(verb, flush=True)
        for side, r in results.items():
            if "refused" in r:
                print(f"  {side:<14} refused ({r['refused']}) peak {r['peak_mib']:6.0f} MiB "
                      f"(verb +{r['peak_mib'] - r['loaded_mib']:.0f})")
                continue
            first = f" (first {r['first_ms']:.0f})" if "first_ms" in r else ""
            during = f", {r['verb_peak_mib']:.0f} during the verb" if "verb_peak_mib" in r else ""
            print(f"  {side:<14} {r['ms']:8.0f} ms{first} peak {r['peak_mib']:6.0f} MiB "
                  f"(verb +{r['peak_mib'] - r['loaded_mib']:.0f}{during})")
            if verb == "sequence":
                print("  " + " " * 14 + "  process peak after " + ", ".join(
                    f"{step} {r[step + '_peak_mib']:.0f} MiB" for step in SEQUENCE))
        # One thread against one thread; all cores against all cores.
        pairs = (("engine_1", "igraph"), ("engine_1", "networkit"), ("engine", "networkit_all"))
        for ours_side, peer in pairs:
            if ours_side in results and peer in results:
                ours, theirs = results[ours_side], results[peer]
                during = ""
                if "verb_peak_mib" in ours and "verb_peak_mib" in theirs:
                    ratio = ours["verb_peak_mib"] / theirs["verb_peak_mib"]
                    during = f", during the verb {ratio:.2f}x"
                times = time_ratio(ours, theirs, peer, peer_ms(verb, results, peer))
                print(f"  {ours_side} / {peer}:{times}  peak "
                      f"{ours['peak_mib'] / theirs['peak_mib']:.2f}x{during}", flush=True)
                if verb == "sequence":
                    # The goal: each step's process peak at most 1.5x the peer's.
                    print("    peak after each step: " + ", ".join(
                        f"{step} {ours[step + '_peak_mib'] / theirs[step + '_peak_mib']:.2f}x"
                        for step in SEQUENCE), flush=True)


def engine_side(files: dict, nodes: int, runs: int, in_memory: bool = False) -> dict:
    out = {}
    project = None if in_memory else tempfile.mkdtemp(prefix="knotwright-bench-")
    snapshots: list = []
    kw = None
    try:
        kw = load_engine_files(files, project, out, snapshots)
        if snapshots:
            publication_floor(snapshots, not in_memory, out)
        for name, query in QUERIES.items():
            kw.execute(query)  # the first run reads the files
            out[name] = best_ms(lambda: kw.execute(query), runs)
            out[name + "_result"] = summary(kw.execute(query))
        time_lookups(lambda name, query, key: lookup_call(kw.execute, name, query, key), nodes,
                     out)
        return out
    finally:
        # About 3 GB a run at full scale, on every way out.
        if kw is not None:
            kw.close()
        if project:
            shutil.rmtree(project, ignore_errors=True)
        if snapshots:
            shutil.rmtree(os.path.dirname(snapshots[0]), ignore_errors=True)


def in_memory_project(since: float) -> str | None:
    """The project folder of the in-memory engine opened at ``since`` or later, if found."""
    from pathlib import Path

    made = [p.parent for p in Path(tempfile.gettempdir()).glob(".tmp*/CURRENT")
            if p.parent.stat().st_mtime >= since - 1]
    return str(max(made, key=lambda p: p.stat().st_mtime)) if made else None


def newest_snapshot(project: str):
    from pathlib import Path

    return max(Path(project, "generations").glob("*/participants/graph/snapshot.arrow"),
               key=lambda p: p.stat().st_mtime_ns)


def peer_side(module: str, files: dict, nodes: int, runs: int) -> dict:
    """Kuzu or LadybugDB, loaded from the same files (its database is in the scratch folder the
    parent removes)."""
    out = {}
    conn = load_peer_files(module, files, PERSON_COLUMNS, "", out)
    for name, query in QUERIES.items():
        conn.execute(query).get_as_arrow()
        out[name] = best_ms(lambda: conn.execute(query).get_as_arrow(), runs)
        out[name + "_result"] = summary(conn.execute(query).get_as_arrow())
    time_lookups(lambda name, query, key: lookup_call(conn.execute, name, query, key)
                 .get_as_arrow(), nodes, out)
    # A peer's fastest form too: its rows as Python lists, without the Arrow conversion, which
    # costs a one-row statement more than the statement itself.
    time_lookups(lambda name, query, key: lookup_call(conn.execute, name, query, key)
                 .get_all(), nodes, out, "_get_all", seed=29)
    return out


def numpy_side(nodes: int, edges: int, runs: int) -> dict:
    """The floor of the adjacency build: out and in CSR (offsets, neighbours, edge ids) of the
    same arrays by a stable argsort and a bincount."""
    import numpy as np

    src, dst = graph(nodes, edges)

    def build() -> None:
        for key, other in ((src, dst), (dst, src)):
            order = np.argsort(key, kind="stable")
            offsets = np.concatenate([[0], np.cumsum(np.bincount(key, minlength=nodes))])
            neighbours = other[order]
            assert offsets[-1] == len(neighbours) == len(order)

    def build_out() -> None:
        order = np.argsort(src, kind="stable")
        offsets = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=nodes))])
        assert offsets[-1] == len(dst[order])

    return {"csr_ms": best_ms(build, runs), "out_csr_ms": best_ms(build_out, runs)}


def trail_count(src, dst, starts: set[int], max_hops: int) -> int:
    """Paths of 1..max_hops relationships from the start nodes that repeat no relationship."""
    out_edges: dict[int, list[tuple[int, int]]] = {}
    for e, (s, d) in enumerate(zip(src.tolist(), dst.tolist())):
        out_edges.setdefault(s, []).append((e, d))
    count = 0

    def walk(node: int, used: list[int], depth: int) -> None:
        nonlocal count
        for e, d in out_edges.get(node, ()):
            if e in used:
                continue
            count += 1
            if depth + 1 < max_hops:
                used.append(e)
                walk(d, used, depth + 1)
                used.pop()

    for s in sorted(starts):
        walk(s, [], 0)
    return count


def check_side(nodes: int, edges: int) -> dict:
    """knotwright's `*1..3` count on a small graph with self-loops and short cycles, beside an
    independent trail count."""
    import numpy as np

    src, dst = graph(nodes, edges)
    # Self-loops and two-cycles are where walks and trails part.
    src = np.concatenate([src, np.arange(0, 20, dtype=np.int64), np.array([1, 2, 2, 1])])
    dst = np.concatenate([dst, np.arange(0, 20, dtype=np.int64), np.array([2, 1, 1, 2])])
    kw = load_engine(nodes, len(src), src, dst)
    ours = summary(kw.execute(TRAIL_CHECK))
    return {"ours": ours, "independent": trail_count(src, dst, set(range(100)), 3)}


PEERS = ("kuzu", "ladybug")


def main() -> None:
    global LOOKUP_RUNS
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--no-check", action="store_true")
    parser.add_argument("--only", choices=["engine", *PEERS], action="append")
    parser.add_argument("--child", choices=["engine", "check", "numpy", "files", "load_files",
                                            "engine_load", "kuzu_load", *PEERS,
                                            *(side + "_verb" for side in VERB_SIDES)])
    parser.add_argument("--files", help="the folder of the Parquet files the sides load")
    parser.add_argument("--load", action="store_true",
                        help="time the load alone against Kuzu's, by turns")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of --load")
    parser.add_argument("--verbs", action="store_true", help="time the analyst verbs instead")
    parser.add_argument("--in-memory", action="store_true",
                        help="run knotwright in memory instead of over a project directory")
    parser.add_argument("--verb", choices=VERBS, action="append")
    parser.add_argument("--query", choices=list(QUERIES), action="append",
                        help="time only these queries (the load is timed whatever they are)")
    parser.add_argument("--lookups-only", action="store_true",
                        help="time the point lookups and none of the other queries")
    parser.add_argument("--lookup-runs", type=int, default=LOOKUP_RUNS,
                        help="timed lookups of each form")
    args = parser.parse_args()
    LOOKUP_RUNS = args.lookup_runs
    if args.query or args.lookups_only:
        for name in set(QUERIES) - set(args.query or ()):
            del QUERIES[name]
    nodes = max(1000, int(NODES * args.scale))
    edges = max(10_000, int(EDGES * args.scale))
    if args.child and args.child.endswith("_verb"):
        print(json.dumps(VERB_SIDES[args.child[:-5]](args.verb[0], nodes, edges)))
        return
    if args.child:
        files = graph_files(args.files) if args.files else None
        if args.child in ("files", "load_files"):
            write_graph_files(args.files, nodes, edges, "load" if args.child == "load_files"
                              else "query")
            result = {}
        elif args.child == "engine_load":
            result = engine_load_side(files)
        elif args.child == "kuzu_load":
            result = peer_load_side("kuzu", files)
        elif args.child == "engine":
            result = engine_side(files, nodes, args.runs, args.in_memory)
        elif args.child == "check":
            result = check_side(2000, 20_000)
        elif args.child == "numpy":
            result = numpy_side(nodes, edges, args.runs)
        else:
            result = peer_side(args.child, files, nodes, args.runs)
        result["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps(result))
        return
    # Every child's temporary folders (the project, the in-memory engine's, the peers'
    # databases) are made in one scratch folder, removed on every way out of this process.
    scratch = tempfile.mkdtemp(prefix="knotwright-graph-scale-")
    os.environ["TMPDIR"] = scratch
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    try:
        print(f"machine load (1, 5, 15 min) at the start: {machine_load()}", flush=True)
        if args.verbs:
            print(f"{nodes} nodes, {edges} relationships; all threads = {usable_cores()} cores")
            verbs_main(["--scale", str(args.scale)], args.verb or list(VERBS))
        elif args.load:
            load_main(args, nodes, edges)
        else:
            compare(args, nodes, edges)
        print(f"machine load (1, 5, 15 min) at the end: {machine_load()}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def compare(args, nodes: int, edges: int) -> None:
    print(f"{nodes} nodes, {edges} relationships, best of {args.runs}")
    options = ["--scale", str(args.scale), "--runs", str(args.runs)]
    if args.in_memory:
        options.append("--in-memory")
    for name in args.query or ():
        options += ["--query", name]
    if args.lookups_only:
        options.append("--lookups-only")
    options += ["--lookup-runs", str(args.lookup_runs)]
    if not args.no_check:
        check = run_side(__file__, "check", options)
        if check:
            verdict = "same" if check["ours"] == check["independent"] else "DIFFERENT"
            print(f"*1..3 trail count on 2000 nodes: knotwright {check['ours']}, "
                  f"independent {check['independent']} ({verdict})")
    import importlib.util

    sides = args.only or ["engine", *PEERS]
    # In the scratch folder main removes on every way out.
    folder = tempfile.mkdtemp(prefix="knotwright-graph-files-", dir=os.environ["TMPDIR"])
    if run_side(__file__, "files", [*options, "--files", folder]) is None:
        raise SystemExit("writing the Parquet files failed")
    options += ["--files", folder]
    ours = run_side(__file__, "engine", options) if "engine" in sides else None
    if "engine" in sides and ours is None:
        raise SystemExit("knotwright's side failed")
    missing = [peer for peer in PEERS if peer in sides and importlib.util.find_spec(peer) is None]
    if missing:
        print(f"not installed, skipped: {', '.join(missing)} (`make bench` installs them)")
    peers = {peer: run_side(__file__, peer, options) for peer in PEERS
             if peer in sides and peer not in missing}
    for name in QUERIES:
        line = f"{name:<18}"
        if ours:
            line += f" knotwright {ours[name]:9.1f} ms"
        best = None
        for peer, theirs in peers.items():
            if not theirs:
                continue
            line += f"  {peer} {theirs[name]:9.1f} ms"
            best = theirs[name] if best is None else min(best, theirs[name])
            if ours and name not in WALK_COUNTS:
                same = ours[name + "_result"] == theirs[name + "_result"]
                line += "" if same else " (RESULTS DIFFER)"
        if ours and best:
            line += f"  ratio to the faster peer {ours[name] / best:.2f}x"
        print(line)
    for name in LOOKUPS:
        line = f"{name:<20}"
        if ours:
            line += f" knotwright {ours[name]:7.0f} us (p99 {ours[name + '_p99']:6.0f})"
        best = best_rows = None
        for peer, theirs in peers.items():
            if theirs:
                rows = theirs[name + "_get_all"]
                line += (f"  {peer} {theirs[name]:7.0f} us (p99 {theirs[name + '_p99']:6.0f}; "
                         f"get_all {rows:6.0f})")
                best = theirs[name] if best is None else min(best, theirs[name])
                best_rows = rows if best_rows is None else min(best_rows, rows)
                if ours and ours[name + "_result"] != theirs[name + "_result"]:
                    line += " (RESULTS DIFFER)"
                if ours and ours[name + "_result"] != theirs[name + "_get_all_result"]:
                    line += " (get_all RESULTS DIFFER)"
        if ours and best:
            line += (f"  ratio to the faster peer {ours[name] / best:.2f}x (to its get_all "
                     f"{ours[name] / best_rows:.2f}x)")
        print(line)
    floor = run_side(__file__, "numpy", options) if ours else None
    if ours:
        # Both sides from the same Parquet files, ids resolved inside the time, one run each.
        line = (f"{'load':<18} knotwright {ours['load_ms']:9.1f} ms (read, add, map ids, "
                f"index)")
        copies = {peer: theirs["copy_ms"] for peer, theirs in peers.items() if theirs}
        for peer, copy_ms in copies.items():
            line += f"  {peer} CREATE + COPY + CHECKPOINT {copy_ms:9.1f} ms"
        if copies:
            line += f"  ratio to the faster {ours['load_ms'] / min(copies.values()):.2f}x"
        print(line)
        print(f"{'':<18} steps: " + ", ".join(f"{name} {ours[name + '_ms']:.0f}"
                                              for name in LOAD_STEPS) + " ms")
        index_ms = ours["index_adjacency_ms"]
        line = f"{'index_adjacency':<18} knotwright {index_ms:9.1f} ms (one call)"
        if floor:
            line += (f"  numpy argsort CSR {floor['csr_ms']:9.1f} ms  ratio to numpy "
                     f"{index_ms / floor['csr_ms']:.2f}x (out rows only "
                     f"{floor['out_csr_ms']:.1f} ms, {index_ms / floor['out_csr_ms']:.2f}x)")
        print(line)
        total = ours["load_ms"]
        if "snapshot_floor_ms" in ours:
            sizes = " + ".join(f"{mib:.0f}" for mib in ours["snapshot_mib"])
            print(f"{'publication floor':<18} the three publications' snapshots ({sizes} MiB) "
                  f"written while hashed {ours['snapshot_write_hash_ms']:9.1f} ms, then the "
                  f"ordered flushes {ours['snapshot_flushes_ms']:.1f} ms: "
                  f"{ours['snapshot_floor_ms']:.1f} ms, {ours['snapshot_floor_ms'] / total:.0%} "
                  f"of the load{form_note({'form': ours.get('snapshot_form')})}")
    if floor:
        print(f"numpy floor peak {floor['peak_mib']:.0f} MiB")
    for label, result in (("knotwright", ours), *peers.items()):
        if result:
            print(f"{label} peak {result['peak_mib']:.0f} MiB")
    peer_peaks = [theirs["peak_mib"] for theirs in peers.values() if theirs]
    if ours and peer_peaks:
        print(f"peak ratio to the lower peer {ours['peak_mib'] / min(peer_peaks):.2f}x, to the "
              f"higher {ours['peak_mib'] / max(peer_peaks):.2f}x")


if __name__ == "__main__":
    main()
