"""Reads and queries under an address-space cap just above what the process holds: joins,
grouping over mixed types, sorts, walks, text and vector finds and the epistemic snapshot run on
the operators' pool threads and on helper threads beside the caller. Memory refused to any of
them must end the call with the resource error (or let it answer), never the process: no death
by a signal, and no exit from the C library for want of thread-local storage.

bench/refused_memory_sweep.py sweeps every statement over many caps; the cases here are the
statements and caps at which processes died before."""
import json
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import json, os, resource, shutil, sys, tempfile, uuid
    import knotwright

    def new_uuid():
        return str(uuid.UUID(int=uuid.uuid4().int & ~(0xF << 76) | (0x7 << 76)))

    def prepare(root):
        kw = knotwright.KnotWright(root)
        kw.execute("UNWIND range(1, 2000) AS i CREATE (:P {id: i, name: 'p' + toString(i), "
                   "v: CASE i % 3 WHEN 0 THEN i WHEN 1 THEN toFloat(i) / 7 ELSE toString(i) END, "
                   "g: i % 17})")
        kw.execute("MATCH (a:P) MATCH (b:P {id: a.id % 2000 + 1}) CREATE (a)-[:R]->(b)")
        kw.execute("MATCH (a:P) WHERE a.id % 3 = 0 MATCH (b:P {id: (a.id * 7) % 2000 + 1}) "
                   "CREATE (a)-[:S]->(b)")
        docs = kw.execute("UNWIND range(1, 100) AS i CREATE (d:Doc {title: 'doc ' + "
                          "CASE i % 2 WHEN 0 THEN 'apple crumble' ELSE 'plum' END}) "
                          "RETURN d").to_pylist()
        kw.publish_caller_embeddings(
            "docs", [{"node": str(uuid.UUID(bytes=d["d"]["node_uuid"])),
                      "vector": [float(i % 7), float(i % 5), 1.0]} for i, d in enumerate(docs)],
            dimensions=3, source_projection={"by": "test"})
        kw.index("Doc", properties=["title"])
        for capability in ("knowledge", "provenance", "epistemic"):
            kw.enable_capability(operation_uuid=new_uuid(), capability_id=capability,
                                 capability_version=1)
        node = kw.execute("MATCH (a:P {id: 1}) RETURN a").to_pylist()[0]["a"]["node_uuid"]
        for i in range(5):
            kw.create_assertion(operation_uuid=new_uuid(), assertion_uuid=new_uuid(),
                                claim=f"claim {i}",
                                graph_refs=[{"graph_uuid": str(uuid.UUID(bytes=node)),
                                             "graph_kind": "node", "role": "subject",
                                             "ordinal": 0}])
        kw.close()

    def run(kw, name):
        if name == "find_text":
            return kw.find("crumble", label="Doc")
        if name == "find_vector":
            return kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs", limit=5)
        if name == "find_hybrid":
            return kw.find("plum", label="Doc", vector=[1.0, 1.0, 0.0], space="docs", limit=5)
        if name == "epistemic":
            return kw.epistemic_snapshot(transaction_cutoff=4_000_000_000_000_000)
        return kw.execute(STATEMENTS[name])

    STATEMENTS = {
        "join": "MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P) RETURN count(*) AS n, sum(c.g) AS s",
        "optional": "MATCH (a:P) OPTIONAL MATCH (a)-[:S]->(b) RETURN a.id, b.name",
        "group_mixed": "MATCH (a:P) RETURN a.v AS v, count(*) AS n",
        "group": "MATCH (a:P) RETURN a.g AS g, count(*) AS n, collect(a.v) AS vs, sum(a.id) AS s",
        "order": "MATCH (a:P) RETURN a.v AS v, a.name AS n ORDER BY v DESC, n",
        "unwind": "UNWIND range(1, 200000) AS x RETURN x % 7 AS k, count(*) AS n ORDER BY k",
        "var_length": "MATCH (a:P {id: 1})-[*1..6]->(b) RETURN b.id LIMIT 50",
        # Refused while typing its operands: the first cast of the process builds Arrow's table
        # of casts under a once-only guard, which an exception leaves through the C library.
        "plan_cast": "UNWIND [{a: 1}, {a: 2}] AS x RETURN DISTINCT x.l AS l, "
                     "(sqrt('a') OR x.a) AS c",
    }

    work = tempfile.mkdtemp()
    source = os.path.join(work, "source")
    os.mkdir(source)
    cases = json.loads(sys.argv[1])

    def in_child(body):
        # The child's wait status and the JSON answer `body` gives there; an exception the body
        # lets out is its answer, so a child never runs on into this process's code.
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                answer = body()
            except BaseException as e:
                answer = f"{type(e).__name__}: {e}"
            os.write(write, json.dumps(answer).encode())
            os._exit(0)
        os.close(write)
        reported = b""
        while chunk := os.read(read, 4096):
            reported += chunk
        os.close(read)
        _, status = os.waitpid(pid, 0)
        return status, json.loads(reported) if reported else None

    def known_answers():
        prepare(source)
        # The answers with memory to spare, from another engine: a statement run once in the
        # capped child would start the threads the cap is meant to meet.
        kw = knotwright.KnotWright(shutil.copytree(source, os.path.join(work, "answers")))
        answers = {}
        for name in set(name for name, _ in cases):
            try:
                answers[name] = run(kw, name).num_rows
            except knotwright.KnotWrightError as e:
                answers[name] = e.code
        return answers

    # This process never opens an engine: its children fork without its threads.
    status, answers = in_child(known_answers)
    assert status == 0 and isinstance(answers, dict), answers
    out = []
    def capped(name, kib):
        own = os.path.join(work, "child")
        shutil.copytree(source, own)
        kw = knotwright.KnotWright(own)
        kw.execute("RETURN 1")
        rows = answers[name]
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + kib * 1024, resource.RLIM_INFINITY))
        try:
            got = run(kw, name).num_rows
            return "ok" if got == rows else f"{got} rows, not {rows}"
        except knotwright.KnotWrightError as e:
            if e.code == rows:  # the statement's own error, met again
                return "ok"
            return e.code if e.code == "KW_RESOURCE_LIMIT" else f"{e.code}: {e}"
        except MemoryError:
            return "MemoryError"

    for name, kib in cases:
        status, result = in_child(lambda: capped(name, kib))
        shutil.rmtree(os.path.join(work, "child"), ignore_errors=True)
        out.append([name, kib, status, result])

    # A child refused memory may leave its workspace, which it had no room to remove, to the
    # next open, as a killed engine does; the last one's is reclaimed by one open more.
    def reclaim():
        fresh = os.path.join(work, "fresh")
        os.mkdir(fresh)
        knotwright.KnotWright(fresh).close()
    in_child(reclaim)
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(out))
""")

# KiB of room above the child's size; before, each statement died at several of these.
CAPS = [0, 128, 256, 384, 512, 640, 1024, 2048, 34816]
STATEMENTS = ["join", "optional", "group_mixed", "group", "order", "unwind", "var_length",
              "plan_cast", "find_text", "find_vector", "find_hybrid", "epistemic"]


def run_cases(cases):
    # A child that died under its cap may have printed what it could not finish writing.
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cases)],
                          capture_output=True, text=True, errors="replace", timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    found = json.loads(done.stdout.strip().splitlines()[-1])
    assert len(found) == len(cases)
    return found, done.stderr


def faults(found):
    # A wait status of 0 and a report: no signal, no exit from the C library (status 127); and
    # the answer, the statement's own error or the resource error, nothing else.
    return [(name, kib, status, result) for name, kib, status, result in found
            if status != 0 or result not in ("ok", "KW_RESOURCE_LIMIT", "MemoryError")]


def test_reads_refused_memory_end_with_the_resource_error_not_the_process():
    cases = [[name, kib] for name in STATEMENTS for kib in CAPS]
    found, stderr = run_cases(cases)
    # Where the cap falls among a statement's allocations shifts a little from run to run with
    # what other threads and the machine do; a case fails when it fails again on two reruns,
    # which every death these caps were chosen from did.
    for _ in range(2):
        again = [[name, kib] for name, kib, _, _ in faults(found)]
        if not again:
            break
        found, stderr = run_cases(again)
    assert faults(found) == [], stderr[-2000:]


def test_helper_threads_started_under_a_cap_never_end_the_process():
    # The epistemic snapshot starts helper threads once the cap is set, and helpers start helpers
    # of their own; at this cap a helper's stack fits but the thread-local blocks it takes next
    # may not (a numerical library loaded beside the engine has one of over a hundred KiB,
    # mapped on its own), and room one thread saw free another may take first. Repeated until
    # a few in a hundred runs would show it, as where the cap falls among the helpers'
    # allocations varies from run to run.
    found, stderr = run_cases([["epistemic", 34816]] * 150)
    # A death is a fault when it comes again on two reruns, as in the test above: about one run
    # in 1,500 still ends inside a thread pool of Arrow's own under this cap.
    for _ in range(2):
        again = [[name, kib] for name, kib, status, _ in found if status != 0]
        if not again:
            break
        found = [case for case in found if case[2] == 0] + run_cases(again)[0]
    deaths = [(name, kib, status, result) for name, kib, status, result in found if status != 0]
    assert deaths == [], stderr[-2000:]
    # Memory refused to the snapshot's reads on those helpers is the resource error, never a
    # broken file.
    assert faults(found) == []
