"""The listing file a listing leaves for the next process (embeddings/.space-listing) is only a
shortcut: a new process answers exactly what a full check of every space answers, whatever
became of the file or of the spaces' own files since it was written."""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import knotwright

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"

# A new process, so that nothing this test's process read answers for it.
LIST = r"""
import json, sys
import knotwright
try:
    print(json.dumps({"spaces": knotwright.KnotWright(sys.argv[1]).embedding_spaces()},
                     default=str, sort_keys=True))
except knotwright.KnotWrightError as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)}))
"""


def listing_in_new_process(root):
    out = subprocess.run([sys.executable, "-c", LIST, str(root)], capture_output=True, text=True,
                         timeout=120, env={"PYTHONPATH": str(PYTHON_DIR), "PATH": "/usr/bin:/bin"})
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def project(root):
    kw = knotwright.KnotWright(str(root))
    nodes = [str(kw.add_node("Doc", title=t).uuid) for t in ("a", "b", "c")]
    ids = []
    for k in range(3):
        rows = [{"node": n, "vector": [float(k + 1), float(i), 1.0]} for i, n in enumerate(nodes)]
        ids.append(kw.publish_caller_embeddings(f"s{k}", rows, dimensions=3,
                                                source_projection={"by": str(k)}))
    kw.set_default_embedding_space("s1")
    kw.embedding_spaces()
    kw.close()
    return ids


def flip_last_byte(path):
    data = bytearray(path.read_bytes())
    data[-1] ^= 0x01
    path.write_bytes(bytes(data))


def other_project_listing(root, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    project(other)
    shutil.copyfile(other / "embeddings" / ".space-listing", root / "embeddings" / ".space-listing")


def listing_becomes(make):
    def change(root, ids, tmp_path):
        path = root / "embeddings" / ".space-listing"
        path.unlink()
        make(path)
    return change


def space_file(ids, which, name):
    def find(root):
        space = root / "embeddings" / "spaces" / ids[which]
        if name == "space.json":
            return space / name
        generation = json.loads((space / "active.json").read_text())["generation_id"]
        return space / "generations" / generation / name
    return find


def older_form_listing(root, ids, tmp_path):
    """The form earlier builds wrote, each space's stamps and the bytes of its three records,
    true to the files as they are."""
    spaces = root / "embeddings" / "spaces"
    body = b"knotwright space listing 1\n" + struct.pack("<Q", len(ids))
    for name in sorted(ids):
        files = [space_file(ids, ids.index(name), n)(root) for n in
                 ("space.json", "active.json", "manifest.json", "vectors.parquet")]
        files[1] = spaces / name / "active.json"
        body += struct.pack("<Q", len(name)) + name.encode()
        for f in files:
            st = os.stat(f, follow_symlinks=False)
            body += struct.pack("<5q", st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns,
                                st.st_ctime_ns)
        for f in files[:3]:
            data = f.read_bytes()
            body += struct.pack("<Q", len(data)) + data
    (root / "embeddings" / ".space-listing").write_bytes(body + hashlib.sha256(body).digest())


CASES = [
    ("a listing file of the older form", older_form_listing),
    ("garbled listing file", lambda root, ids, tmp: flip_last_byte(
        root / "embeddings" / ".space-listing")),
    ("truncated listing file", lambda root, ids, tmp: os.truncate(
        root / "embeddings" / ".space-listing", 100)),
    ("empty listing file", listing_becomes(lambda p: p.write_bytes(b""))),
    ("a directory in its place", listing_becomes(lambda p: p.mkdir())),
    ("a FIFO in its place", listing_becomes(lambda p: os.mkfifo(p))),
    ("a link to /dev/zero", listing_becomes(lambda p: p.symlink_to("/dev/zero"))),
    ("another project's listing file", lambda root, ids, tmp: other_project_listing(root, tmp)),
    ("a space's vectors changed", lambda root, ids, tmp: flip_last_byte(
        space_file(ids, 0, "vectors.parquet")(root))),
    ("a space's manifest changed", lambda root, ids, tmp: flip_last_byte(
        space_file(ids, 2, "manifest.json")(root))),
    ("a space lost its descriptor", lambda root, ids, tmp: space_file(ids, 1, "space.json")(
        root).unlink()),
    ("a space was removed", lambda root, ids, tmp: shutil.rmtree(
        root / "embeddings" / "spaces" / ids[2])),
]


def remove_listing_file(root):
    path = root / "embeddings" / ".space-listing"
    if path.is_dir() and not path.is_symlink():
        path.rmdir()
    elif path.exists() or path.is_symlink():
        path.unlink()


@pytest.mark.parametrize("change", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_a_new_process_answers_as_a_full_check_does(tmp_path, change):
    root = tmp_path / "project"
    root.mkdir()
    ids = project(root)
    assert (root / "embeddings" / ".space-listing").is_file()
    change(root, ids, tmp_path)
    answered = listing_in_new_process(root)
    remove_listing_file(root)
    assert listing_in_new_process(root) == answered


def test_a_listing_file_that_cannot_be_believed_is_written_again(tmp_path):
    root = tmp_path / "project"
    root.mkdir()
    ids = project(root)
    path = root / "embeddings" / ".space-listing"
    written = path.read_bytes()
    flip_last_byte(path)
    first = listing_in_new_process(root)
    assert sorted(s["compatibility_id"] for s in first["spaces"]) == sorted(ids)
    assert path.read_bytes() == written
    # A space removed since is left out of the next file; the others are still found in it.
    shutil.rmtree(root / "embeddings" / "spaces" / ids[0])
    assert len(listing_in_new_process(root)["spaces"]) == 2
    assert path.read_bytes() != written
    assert ids[0] not in path.read_bytes().decode("latin-1")


def test_a_scratch_file_a_killed_writer_left_goes_with_the_next_listing(tmp_path):
    root = tmp_path / "p"
    root.mkdir()
    project(root)
    embeddings = root / "embeddings"
    abandoned, fresh = embeddings / ".space-listing-killed00", embeddings / ".space-listing-atwork00"
    for scratch in (abandoned, fresh):
        scratch.write_bytes(b"half a listing")
    old = os.stat(abandoned).st_mtime - 120
    os.utime(abandoned, (old, old))
    (embeddings / ".space-listing").unlink()  # the next listing writes the file again
    assert "spaces" in listing_in_new_process(root)
    assert not abandoned.exists()
    assert fresh.exists()  # another writer's, younger than a write could take to go wrong
