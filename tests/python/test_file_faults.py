"""Hostile files and dying engines: what the engine reads, writes and leaves behind."""
import json
import os
import signal
import stat
import subprocess
import sys
import textwrap

import pytest

import knotwright
from knotwright import _knotwright_rs as native

GOOD = {"ontology_id": "kg", "version": "1", "entity_types": [{"name": "A"}]}


def run_child(script, *args, env=None, timeout=120):
    env = dict(os.environ if env is None else env, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], env=env,
                          capture_output=True, text=True, timeout=timeout)


# Each load runs in a child capped in memory and time: reading a device without end grew past
# the cap, and a FIFO with no writer blocked for good. The engine answers the next load as usual.
LOAD_CHILD = """
    import json, resource, sys
    import knotwright
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    kw = knotwright.KnotWright()
    try:
        kw.load_ontology(sys.argv[1])
        got = None
    except knotwright.KnotWrightError as e:
        got = [e.code, str(e)]
    kw.load_ontology(sys.argv[2])
    print(json.dumps({"error": got, "after": kw.execute("RETURN 1 AS x").to_pylist()}))
"""


def hostile_ontology_paths(tmp_path):
    fifo = tmp_path / "pipe.yaml"
    os.mkfifo(fifo)
    zero = tmp_path / "zero.json"
    zero.symlink_to("/dev/zero")
    sparse = tmp_path / "sparse.json"
    with open(sparse, "wb") as f:
        f.truncate((64 << 20) + 1)
    many = tmp_path / "many.json"
    many.write_text(json.dumps({"ontology_id": "big", "version": "1",
                                "entity_types": [{"name": f"T{i}"} for i in range(1_000_001)]}))
    return {"fifo": fifo, "link to /dev/zero": zero, "file past the byte bound": sparse,
            "document past the record bound": many}


LOAD_CASES = [
    ("fifo", "KW_ONTOLOGY",
     "failed to load ontology: YAML parse error: failed to read the file: not a regular file"),
    ("link to /dev/zero", "KW_ONTOLOGY",
     "failed to load ontology: JSON parse error: failed to read the file: not a regular file"),
    ("file past the byte bound", "KW_RESOURCE_LIMIT",
     "failed to load ontology: ontology file exceeds the limit of 67108864 bytes"),
    ("document past the record bound", "KW_RESOURCE_LIMIT",
     "failed to load ontology: ontology document exceeds the limit of 1000000 records"),
]


def test_ontology_files_that_are_not_documents_are_refused(tmp_path):
    paths = hostile_ontology_paths(tmp_path)
    good = tmp_path / "good.json"
    good.write_text(json.dumps(GOOD))
    for name, code, message in LOAD_CASES:
        done = run_child(LOAD_CHILD, str(paths[name]), str(good), timeout=60)
        assert done.returncode == 0, (name, done.stderr[-2000:])
        got = json.loads(done.stdout.strip().splitlines()[-1])
        assert got == {"error": [code, message], "after": [{"x": 1}]}, name


# Under a cap just above what the engine holds, statements may fail for want of memory, but the
# engine must answer again once memory is back: an allocation failure never poisons it.
POISON_CHILD = """
    import json, resource, sys
    import knotwright
    kw = knotwright.KnotWright()
    kw.load_ontology(sys.argv[1])
    kw.execute("RETURN 1 AS x")
    size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    seen = set()
    for headroom in (1, 2, 4, 8, 16, 32, 64):
        resource.setrlimit(resource.RLIMIT_AS, (size + (headroom << 20), resource.RLIM_INFINITY))
        try:
            kw.execute("MATCH (n:T7) RETURN count(n) AS c")
            seen.add("ok")
        except knotwright.KnotWrightError as e:
            seen.add(e.code)
        except BaseException as e:  # the module's panic class is not exported
            if type(e).__name__ != "PanicException":
                raise
            seen.add("panic: " + str(e))
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(json.dumps({"seen": sorted(seen), "after": kw.execute("RETURN 1 AS x").to_pylist()}))
"""


def test_an_allocation_failure_leaves_the_engine_usable(tmp_path):
    path = tmp_path / "wide.json"
    path.write_text(json.dumps({
        "ontology_id": "wide", "version": "1",
        "entity_types": [{"name": f"T{i}"} for i in range(300_000)],
        "properties": [{"owner": f"T{i}", "name": "p", "type": "utf8"} for i in range(300_000)]}))
    done = run_child(POISON_CHILD, str(path), timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert set(got["seen"]) <= {"ok", "KW_RESOURCE_LIMIT", "panic: std::bad_alloc"}, got
    assert got["after"] == [{"x": 1}]


def device_or_skip(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 7))  # the same device as /dev/full
    except (PermissionError, OSError):
        pytest.skip("cannot make a device node here")


@pytest.mark.parametrize("kind", ["fifo", "device", "directory", "link", "dangling link"])
def test_export_never_replaces_what_is_not_a_file(tmp_path, kind):
    kw = native.KnotWright()
    dest = tmp_path / "out.json"
    if kind == "fifo":
        os.mkfifo(dest)
    elif kind == "device":
        device_or_skip(dest)
    elif kind == "link":
        (tmp_path / "target.json").write_text("kept")
        dest.symlink_to(tmp_path / "target.json")
    elif kind == "dangling link":
        dest.symlink_to(tmp_path / "nowhere.json")
    else:
        dest.mkdir()
    before = os.lstat(dest)
    with pytest.raises(knotwright.KnotWrightError) as info:
        kw.export_ontology("suggested", str(dest), "json", document=GOOD)
    assert info.value.code == "KW_IO"
    reason = "Is a directory" if kind == "directory" else "not a regular file"
    assert str(info.value) == f"replace ontology export {dest}: {reason}"
    after = os.lstat(dest)
    assert (stat.S_IFMT(after.st_mode), after.st_ino) == (stat.S_IFMT(before.st_mode),
                                                          before.st_ino)
    left = {"link": ["out.json", "target.json"]}.get(kind, ["out.json"])
    assert sorted(p.name for p in tmp_path.iterdir()) == left
    if kind == "link":
        assert (tmp_path / "target.json").read_text() == "kept"


# A child opens engines (in memory and over a project), writes, and is killed with them open.
KILLED_CHILD = """
    import os, signal, sys
    import knotwright
    a = knotwright.KnotWright()
    a.execute("CREATE (:A {i: 1})")
    b = knotwright.KnotWright(sys.argv[1])
    b.execute("CREATE (:A {i: 2})")
    os.kill(os.getpid(), signal.SIGKILL)
"""

REOPEN_CHILD = """
    import sys
    import knotwright
    kw = knotwright.KnotWright(sys.argv[1])
    assert kw.execute("MATCH (a:A) RETURN count(a) AS n").to_pylist() == [{"n": 3}]
    kw.close()
"""


def test_an_open_reclaims_what_killed_engines_left(tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    project = tmp_path / "project"
    project.mkdir()
    env = dict(os.environ, TMPDIR=str(temp))
    for _ in range(3):
        killed = run_child(KILLED_CHILD, str(project), env=env)
        assert killed.returncode == -signal.SIGKILL, killed.stderr[-2000:]
    assert os.listdir(temp)
    reopened = run_child(REOPEN_CHILD, str(project), env=env)
    assert reopened.returncode == 0, reopened.stderr[-2000:]
    assert sorted(os.listdir(temp)) == []


def test_a_live_engine_keeps_its_workspace_while_another_opens(tmp_path, monkeypatch):
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))
    live = native.KnotWright()
    live.execute("CREATE (:A {i: 1})")
    held = sorted(os.listdir(temp))
    other = native.KnotWright()
    other.execute("CREATE (:B)")
    assert set(held) <= set(os.listdir(temp))
    assert live.execute("MATCH (a:A) RETURN a.i AS i").to_pylist() == [{"i": 1}]


def flip_a_byte(path):
    with open(path, "r+b") as f:
        data = f.read()
        at = len(data) // 2
        f.seek(at)
        f.write(bytes([data[at] ^ 0x01]))


def test_a_damaged_unpacked_text_index_is_rebuilt_not_reused(tmp_path, monkeypatch):
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))
    root = tmp_path / "project"
    root.mkdir()
    kw = native.KnotWright(str(root))
    kw.execute("UNWIND range(1, 200) AS i "
               "CREATE (:Doc {title: 'apple pie ' + toString(i), body: 'sweet dessert'})")
    built = kw.index("Doc", properties=["title", "body"])
    kw.close()

    kw = native.KnotWright(str(root))
    # Unpacked and untouched, the version is reused.
    assert kw.index("Doc", properties=["title", "body"])["artifact_generation"] == \
        built["artifact_generation"]
    damaged = sorted(temp.glob(f"knotwright-graph-workspace-*/**/versions/"
                               f"{built['artifact_generation']}/postlist.glass"))
    assert len(damaged) == 1
    flip_a_byte(damaged[0])
    again = kw.index("Doc", properties=["title", "body"])
    assert again["state"] == "current"
    assert again["artifact_generation"] != built["artifact_generation"]
    kw.close()

    reopened = native.KnotWright(str(root))
    report = reopened.inspect_text_index("Doc", properties=["title", "body"])
    assert (report["state"], report["artifact_generation"]) == ("current",
                                                                 again["artifact_generation"])
