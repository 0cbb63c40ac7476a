"""Statements whose size once grew without bound: each runs in a child under an address-space
and CPU cap, and must answer (streaming, lazily or in linear time) instead of being killed."""

import itertools
import json
import subprocess
import sys
import textwrap

import pytest

import knotwright

COMPLETE_5 = [
    "UNWIND range(1, 5) AS i CREATE (:K {id: i})",
    "MATCH (a:K), (b:K) WHERE a.id <> b.id CREATE (a)-[:E]->(b)",
]


def trails(edges, sources, lo, hi):
    """Paths without a repeated relationship, of lo..hi hops, by plain enumeration."""
    out = {}
    for s, d in edges:
        out.setdefault(s, []).append((s, d))
    found = 0

    def walk(node, used, hops):
        nonlocal found
        if lo <= hops:
            found += 1
        if hops == hi:
            return
        for edge in out.get(node, []):
            if edge not in used:
                walk(edge[1], used | {edge}, hops + 1)

    for s in sources:
        walk(s, frozenset(), 0)
    return found


K5_EDGES = [(a, b) for a, b in itertools.permutations(range(1, 6), 2)]

NESTED = "[" * 799 + "]" * 799
# Three chains of 2,000 operators each: typed once per level, they took minutes.
CHAINS = ", ".join([
    " + ".join(["1"] * 2000) + " AS ones",
    " + ".join(["x"] * 2000) + " AS xs",
    " + ".join(["x", "1"] * 1000) + " AS mixed",
])

# (label, setup statements, query, parameters built in the child, the expected rows). Each case
# took several GiB or minutes before.
CASES = [
    ("LIMIT above an unbounded variable-length expansion", COMPLETE_5,
     "MATCH (a:K)-[:E*]->(b:K) RETURN a.id AS id LIMIT 10", None, 10),
    ("variable-length count over a dense graph streams", COMPLETE_5,
     "MATCH (a:K)-[:E*1..6]->(b:K) RETURN count(*) AS n", None,
     [{"n": trails(K5_EDGES, range(1, 6), 1, 6)}]),
    ("UNWIND of a long range", [], "UNWIND range(1, 200000000) AS x RETURN count(x) AS n", None,
     [{"n": 200000000}]),
    ("IN over a long constant list for many rows", [],
     "UNWIND range(1, 1000) AS x WITH x WHERE x IN $l RETURN count(*) AS n",
     "{'l': list(range(0, 2000000, 2))}", [{"n": 500}]),
    ("a list parameter nested to the bound", [], "RETURN size($p) AS n",
     "{'p': nest(200)}", [{"n": 1}]),
    ("a list literal nested to the parser's limit", [], f"RETURN size({NESTED}) AS n", None,
     [{"n": 1}]),
    ("long chains of additions", [], f"UNWIND [1, 2] AS x RETURN {CHAINS}", None,
     [{"ones": 2000, "xs": 2000, "mixed": 2000}, {"ones": 2000, "xs": 4000, "mixed": 3000}]),
    ("UNWIND of a collected list", [],
     "UNWIND range(1, 100000) AS i WITH collect(i) AS xs UNWIND xs AS x RETURN sum(x) AS s", None,
     [{"s": 5000050000}]),
    ("UNWIND of collected relationships",
     ["UNWIND range(1, 30000) AS i CREATE (:A)-[:R]->(:B {k: 1})"],
     "MATCH ()-[r:R]->() WITH collect(r) AS rs UNWIND rs AS r RETURN sum(endNode(r).k) AS s", None,
     [{"s": 30000}]),
    ("a long list parameter of mixed types", [], "RETURN size($p) AS n",
     "{'p': [i if i % 3 == 0 else (str(i) if i % 3 == 1 else [i]) for i in range(500000)]}",
     [{"n": 500000}]),
]

CHILD = textwrap.dedent("""
    import json, resource, sys
    import knotwright
    case = json.loads(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    resource.setrlimit(resource.RLIMIT_CPU, (90, 90))
    def nest(depth):
        value = []
        for _ in range(depth - 1):
            value = [value]
        return value
    kw = knotwright.KnotWright()
    for statement in case["setup"]:
        kw.execute(statement)
    params = eval(case["params"]) if case["params"] else None
    table = kw.execute(case["query"], params) if params else kw.execute(case["query"])
    print(json.dumps({"rows": table.to_pylist()}))
""")


@pytest.mark.parametrize("label,setup,query,params,want", CASES, ids=[c[0] for c in CASES])
def test_statements_answer_within_bounds(label, setup, query, params, want):
    case = {"setup": setup, "query": query, "params": params}
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, f"{label}: exit {done.returncode}\n{done.stderr[-2000:]}"
    rows = json.loads(done.stdout.strip().splitlines()[-1])["rows"]
    if isinstance(want, int):
        assert len(rows) == want, label
    else:
        assert rows == want, label


@pytest.fixture(scope="module")
def kw():
    engine = knotwright.KnotWright()
    engine.execute("UNWIND [1, 2, 3] AS i CREATE (:N {i: i, s: toString(i), b: i = 2})")
    yield engine
    engine.close()


# (query, parameters, rows): a constant list probed per row answers as Cypher's IN does, nulls
# and items of other types included.
IN_CASES = [
    ("MATCH (n:N) WHERE n.i IN $l RETURN n.i AS v ORDER BY v", {"l": [3, 1, 7]},
     [{"v": 1}, {"v": 3}]),
    ("MATCH (n:N) WHERE n.s IN $l RETURN n.i AS v ORDER BY v", {"l": ["2", "x"]}, [{"v": 2}]),
    ("MATCH (n:N) WHERE n.b IN $l RETURN n.i AS v ORDER BY v", {"l": [True]}, [{"v": 2}]),
    ("MATCH (n:N) RETURN n.i IN $l AS v ORDER BY n.i", {"l": [1, None]},
     [{"v": True}, {"v": None}, {"v": None}]),
    ("MATCH (n:N) RETURN n.i IN $l AS v ORDER BY n.i", {"l": []},
     [{"v": False}, {"v": False}, {"v": False}]),
    ("MATCH (n:N) RETURN n.i IN $l AS v ORDER BY n.i", {"l": [2.0, "1"]},
     [{"v": False}, {"v": True}, {"v": False}]),
    ("MATCH (n:N) RETURN n.i IN $l AS v ORDER BY n.i", {"l": [[1], 3]},
     [{"v": False}, {"v": False}, {"v": True}]),
    ("MATCH (n:N) RETURN null IN $l AS v ORDER BY n.i LIMIT 1", {"l": [1]}, [{"v": None}]),
    ("MATCH (n:N) RETURN n.i IN $l AS v ORDER BY n.i LIMIT 1", {"l": None}, [{"v": None}]),
]


@pytest.mark.parametrize("query,params,want", IN_CASES)
def test_in_over_a_constant_list(kw, query, params, want):
    assert kw.execute(query, params).to_pylist() == want


# (query, rows): range() under UNWIND walked lazily keeps the rows, their order and its errors.
RANGE_CASES = [
    ("UNWIND range(10, 1, -3) AS x RETURN x", [{"x": v} for v in (10, 7, 4, 1)]),
    ("UNWIND [3, 0, 2] AS n UNWIND range(1, n) AS x RETURN n, x",
     [{"n": 3, "x": 1}, {"n": 3, "x": 2}, {"n": 3, "x": 3}, {"n": 2, "x": 1},
      {"n": 2, "x": 2}]),
    ("UNWIND [null, 2] AS n UNWIND range(1, n) AS x RETURN n, x",
     [{"n": 2, "x": 1}, {"n": 2, "x": 2}]),
    ("UNWIND range(9223372036854775806, 9223372036854775807) AS x RETURN x",
     [{"x": 9223372036854775806}, {"x": 9223372036854775807}]),
    ("MATCH (n:N) WITH n ORDER BY n.i UNWIND range(n.i, 2) AS x RETURN n.i AS i, x",
     [{"i": 1, "x": 1}, {"i": 1, "x": 2}, {"i": 2, "x": 2}]),
]


@pytest.mark.parametrize("query,want", RANGE_CASES)
def test_unwind_of_range(kw, query, want):
    assert kw.execute(query).to_pylist() == want


def test_unwind_of_range_keeps_its_errors(kw):
    with pytest.raises(knotwright.KnotWrightError, match="range step must not be zero"):
        kw.execute("UNWIND range(1, 5, 0) AS x RETURN x")
    with pytest.raises(knotwright.KnotWrightError, match="range overflowed"):
        kw.execute("UNWIND range(9223372036854775806, 9223372036854775807, 5) AS x RETURN x")


# Statements whose working memory passes a 1 MiB limit: what a sort gathers, the rows a DISTINCT
# aggregate keeps, what a write collects, a result, the groups of a grouping, collected lists.
# Each must fail with the resource error and change nothing.
OVER_LIMIT = [
    "UNWIND range(1, 300000) AS x RETURN x ORDER BY x DESC LIMIT 1",
    "UNWIND range(1, 300000) AS x RETURN count(DISTINCT x) AS c",
    "UNWIND range(1, 300000) AS x CREATE (:Seed {i: x})",
    "MATCH (n:Seed) UNWIND range(1, 100000) AS x SET n.i = x",
    "UNWIND range(1, 300000) AS x RETURN x",
    "UNWIND range(1, 300000) AS x WITH x AS k, count(*) AS c RETURN count(*) AS n",
    "UNWIND range(1, 300000) AS x WITH toString(x) AS k, count(*) AS c RETURN count(*) AS n",
    "MATCH (n:Seed) UNWIND range(1, 100000) AS x WITH n, x, count(*) AS c RETURN count(*) AS n",
    "UNWIND range(1, 300000) AS x RETURN size(collect(x)) AS n",
    "UNWIND range(1, 300000) AS x WITH x % 3 AS k, collect(toString(x)) AS c RETURN size(c) AS n",
    "UNWIND range(1, 30000) AS x RETURN size(collect(DISTINCT x)) AS n",
]

# Over as many rows, state of a few numbers per group stays within the limit.
WITHIN_LIMIT = [
    ("UNWIND range(1, 300000) AS x RETURN max(x) AS m, sum(x) AS s, count(*) AS c",
     [{"m": 300000, "s": 45000150000, "c": 300000}]),
    ("UNWIND range(1, 300000) AS x WITH x % 100 AS k, count(*) AS c, min(x) AS m "
     "RETURN count(*) AS n, sum(c) AS c", [{"n": 100, "c": 300000}]),
]

LIMIT_CHILD = textwrap.dedent("""
    import json, os, resource, sys
    import knotwright
    # A runaway allocation must fail here rather than take the machine; each pool thread also
    # reserves address space (stack, allocator arena) that is never used, so the cap grows
    # with the CPUs a large host reports.
    cap = (3 << 30) + (os.cpu_count() or 1) * (160 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    kw = knotwright.KnotWright(memory_limit_bytes=1 << 20)
    kw.execute("UNWIND [1, 2, 3] AS i CREATE (:Seed {i: i})")
    graph = "MATCH (n:Seed) RETURN n.i AS i ORDER BY i"
    before = kw.execute(graph).to_pylist()
    failures = []
    for query in json.loads(sys.argv[1]):
        try:
            kw.execute(query)
            failures.append([query, None, None, None])
        except knotwright.KnotWrightError as e:
            failures.append([query, type(e).__name__, e.code, str(e)])
    small = kw.execute("UNWIND range(1, 1000) AS x RETURN x ORDER BY x DESC LIMIT 1").to_pylist()
    within = [kw.execute(query).to_pylist() for query in json.loads(sys.argv[2])]
    print(json.dumps({"failures": failures, "before": before,
                      "after": kw.execute(graph).to_pylist(), "small": small, "within": within}))
""")


def test_statement_past_its_memory_limit_fails_and_changes_nothing():
    done = subprocess.run([sys.executable, "-c", LIMIT_CHILD, json.dumps(OVER_LIMIT),
                           json.dumps([query for query, _ in WITHIN_LIMIT])],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    for query, kind, code, message in out["failures"]:
        assert (kind, code, message) == (
            "ValidationError", "KW_RESOURCE_LIMIT",
            "statement memory limit of 1048576 bytes exceeded"), query
    assert out["after"] == out["before"] == [{"i": 1}, {"i": 2}, {"i": 3}]
    assert out["small"] == [{"x": 1000}]  # and the engine keeps answering
    assert out["within"] == [rows for _, rows in WITHIN_LIMIT]


# Small writes and reads under an address-space cap just above what the engine holds: threads
# the pools or the snapshot writer cannot start must end a statement with an error, never the
# process, and a failed write must leave the graph as it was.
TIGHT_CHILD = textwrap.dedent("""
    import json, resource, sys
    import knotwright
    writes = ["UNWIND range(1, 3) AS x CREATE (:P {i: x, s: toString(x)})",
              "UNWIND range(1, 3) AS x CREATE (:Q {i: x})-[:R {w: x}]->(:Q {i: -x})"]
    reads = ["MATCH (n:P) RETURN count(*) AS n", "MATCH (:Q)-[r:R]->(:Q) RETURN count(*) AS n"]
    out = []
    for headroom in json.loads(sys.argv[1]):
        kw = knotwright.KnotWright()
        kw.execute("RETURN 1")
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + headroom * 2**20, resource.RLIM_INFINITY))
        for write, read in zip(writes, reads):
            row = []
            for query in (write, read):
                try:
                    row.append(kw.execute(query).to_pylist())
                except knotwright.KnotWrightError as e:
                    row.append(e.code)
                    print(headroom, e.code, e, file=sys.stderr)
            out.append([headroom] + row)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        kw.close()
    print(json.dumps(out))
""")


def test_statements_short_of_threads_fail_and_keep_the_graph():
    headrooms = [4, 8, 16, 24, 32, 64, 128, 256]
    done = subprocess.run([sys.executable, "-c", TIGHT_CHILD, json.dumps(headrooms)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    for headroom, wrote, counted in json.loads(done.stdout.strip().splitlines()[-1]):
        if isinstance(counted, str):  # the read itself was refused
            assert counted == "KW_RESOURCE_LIMIT", (headroom, done.stderr[-2000:])
            continue
        made = 0 if isinstance(wrote, str) else 3
        assert wrote in ("KW_RESOURCE_LIMIT", "KW_IO") or made, (headroom, wrote)
        assert counted == [{"n": made}], (headroom, wrote)


# A statement that builds the adjacency lists of a relationship type needs room for them under
# its limit (5,000 nodes of 20 relationships each: 1.6 MB of lists); with room, a walk over a
# long chain counts the rows it holds, not the whole tables they were cut from.
ADJACENCY_CHILD = textwrap.dedent("""
    import json, sys
    import knotwright
    dense, chain = sys.argv[1], sys.argv[2]
    kw = knotwright.KnotWright(dense)
    kw.execute("UNWIND range(1, 5000) AS i CREATE (:K {id: i})")
    kw.execute("MATCH (a:K) UNWIND range(1, 20) AS j "
               "MATCH (b:K {id: (a.id + j) % 5000 + 1}) CREATE (a)-[:E]->(b)")
    kw.close()
    kw = knotwright.KnotWright(chain)
    kw.execute("UNWIND range(1, 100000) AS i CREATE (:K {id: i})")
    kw.execute("MATCH (a:K) MATCH (b:K {id: a.id % 100000 + 1}) CREATE (a)-[:E]->(b)")
    kw.close()
    walk = "MATCH (a:K {id: 1})-[:E*1..3]->(b) RETURN count(*) AS n"
    out = []
    for root, limit in ((dense, 1 << 20), (dense, 16 << 20), (chain, 16 << 20)):
        engine = knotwright.KnotWright(root, memory_limit_bytes=limit)
        try:
            out.append(engine.execute(walk).to_pylist())
        except knotwright.KnotWrightError as e:
            out.append([e.code, str(e)])
        engine.close()
    print(json.dumps(out))
""")


def test_adjacency_a_statement_builds_counts_against_its_limit(tmp_path):
    dense, chain = tmp_path / "dense", tmp_path / "chain"
    dense.mkdir()
    chain.mkdir()
    done = subprocess.run([sys.executable, "-c", ADJACENCY_CHILD, str(dense), str(chain)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [
        ["KW_RESOURCE_LIMIT", "statement memory limit of 1048576 bytes exceeded"],
        [{"n": 20 + 20 ** 2 + 20 ** 3}], [{"n": 3}]]


# Engines opened and written under an address-space cap, one forked child per cap: the first
# thread that finds no room, and every buffer refused after it, must end the call with the
# resource error while the process lives on and opens the next engine once the cap is lifted.
CAPPED_OPEN_CHILD = textwrap.dedent("""
    import json, os, resource, sys, time, uuid
    import knotwright
    out = {}
    for kib in json.loads(sys.argv[1]):
        raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
        raw[6] = 0x70 | (raw[6] & 0x0F)
        raw[8] = 0x80 | (raw[8] & 0x3F)
        operation = str(uuid.UUID(bytes=bytes(raw)))
        pid = os.fork()
        if pid == 0:
            size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (size + kib * 1024, resource.RLIM_INFINITY))
            code = 0
            try:
                kw = knotwright.KnotWright()
                if sys.argv[2] == "provenance":
                    kw.enable_capability(operation_uuid=operation, capability_id="provenance",
                                         capability_version=1)
                kw.execute("UNWIND range(1, 3) AS x CREATE (:P {i: x})")
                kw.execute("MATCH (n:P) RETURN count(*) AS n")
            except knotwright.KnotWrightError as e:
                resource_error = e.code == "KW_RESOURCE_LIMIT" or "Resource temporarily" in str(e)
                code = 0 if resource_error else 3
                if code:
                    sys.stderr.write(f"{kib} KiB: {e.code}: {e}\\n")
            except BaseException as e:
                code = 4
                sys.stderr.write(f"{kib} KiB: {type(e).__name__}: {e}\\n")
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            try:
                usable = knotwright.KnotWright().execute("RETURN 1 AS one").to_pylist() == [{"one": 1}]
            except BaseException:
                usable = False
            os._exit(code if usable else 5)
        _, status = os.waitpid(pid, 0)
        if status:
            out[kib] = status
    print(json.dumps(out))
""")


# The write's helpers (the node table grown beside the others, provenance tables built beside
# the snapshot) would first use Arrow's thread-locals on a thread of their own, which the C
# library ends the process for when it has no memory for them.
@pytest.mark.parametrize("capabilities", ["none", "provenance"])
def test_engines_opened_under_a_cap_fail_cleanly_and_leave_the_process_usable(capabilities):
    caps = list(range(96 * 1024, 256 * 1024, 512))  # KiB of room above the child's size
    done = subprocess.run([sys.executable, "-c", CAPPED_OPEN_CHILD, json.dumps(caps),
                           capabilities],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    # A wait status per cap whose child died (a signal), aborted or raised something else.
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {}, done.stderr[-2000:]


# A long text parameter is held once: the binding's copy is the only one a statement makes,
# whether it answers from the text or returns it. Peaks measured in a child of their own.
TEXT_PARAMETER_CHILD = textwrap.dedent("""
    import json, resource, sys
    import knotwright
    kw = knotwright.KnotWright()
    kw.execute("RETURN 1")
    text = "a" * (256 << 20)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    table = kw.execute(sys.argv[1], {"p": text})
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"rows": table.num_rows, "copies": grown / (256 << 10)}))
""")


@pytest.mark.parametrize("query", ["RETURN size($p) AS n", "RETURN $p AS p",
                                   "UNWIND [1] AS x RETURN x + size($p) AS n"])
def test_a_long_text_parameter_is_copied_once(query):
    done = subprocess.run([sys.executable, "-c", TEXT_PARAMETER_CHILD, query],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["rows"] == 1 and out["copies"] < 1.5, out


# Path statements whose working memory meets an address-space cap: each must end with the
# resource error, or still be running when the child stops it, never end the process (an
# allocation refused inside another library, on one of several threads, used to end it).
CAPPED_PATHS_CHILD = textwrap.dedent("""
    import os, random, resource, sys, threading
    import knotwright
    size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
    kw = knotwright.KnotWright()
    kw.execute("UNWIND range(0, 599) AS i CREATE (:P {i: i})")
    rng = random.Random(1)
    pairs = [[rng.randrange(600), rng.randrange(600)] for _ in range(3000)]
    kw.execute("UNWIND $pairs AS p MATCH (a:P {i: p[0]}), (b:P {i: p[1]}) CREATE (a)-[:R]->(b)",
               {"pairs": pairs})
    threading.Timer(float(sys.argv[2]), lambda: os._exit(0)).start()
    try:
        kw.execute(sys.argv[1])
    except knotwright.KnotWrightError as e:
        os._exit(0 if e.code == "KW_RESOURCE_LIMIT" else 3)
    os._exit(0)
""")


@pytest.mark.parametrize("query", [
    "MATCH p=(a:P)-[*1..12]->(b:P) RETURN count(p) AS n",
    "MATCH p=(a:P)-[*1..12]->(b:P) RETURN max(length(p)) AS n",
])
def test_path_statements_at_an_address_space_cap_end_cleanly(query):
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", CAPPED_PATHS_CHILD, query, "6"],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
