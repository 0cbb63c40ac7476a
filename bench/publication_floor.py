"""What publishing a snapshot costs whatever the engine does, as the engine could meet it: the
snapshot's bytes copied to a new file while another thread hashes them as read from where they
come from (SHA-256), the two timed together, then the steps the publication protocol orders one
after another, measured on files and directories of the same shape in the same file system:

1. the journal's four phase records (PREPARING, STAGED, VALIDATED, DURABLE) written and flushed
   side by side, PREPARING renamed to its name and its directory flushed, while another thread
   makes the new generation's directories (the generation, participants, participants/graph);
2. STAGED and VALIDATED renamed in place; then together: the snapshot's last flush, a manifest
   and a lease file written and flushed, DURABLE renamed in place, and the four directories of
   the new generation (participants/graph, participants, the generation, generations), the
   journal's directory and the staging directory the snapshot and the directories left flushed;
3. a new pointer file, written and flushed beforehand, renamed over the current one, and the
   project directory flushed.

Nothing is added by hand: the floor is one wall time from the first byte to the last flush.

The bench build's ``publication_floor_bench`` (bench/cpp/publication_floor_bench.cpp) measures
it with compiled code, the engine's own hashing and flush helpers, on threads started before
anything is timed, as the engine's come from the pool it keeps. Without that build the same
steps are measured here in Python, which is slower than the engine at them: such a floor says so
(``form`` is "python") and is no bound on the engine.
"""

from __future__ import annotations

import ctypes
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

# The engine hands a kernel copy to its hashing thread a megabyte at a time.
CHUNK = 1 << 20
SYNC_FILE_RANGE_WRITE = 2

# Kept for the process, as the engine keeps the threads its flushes run on.
_POOL = ThreadPoolExecutor(12)

_libc = ctypes.CDLL(None, use_errno=True)
_libc.sync_file_range.argtypes = (ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint)


def _write_file(path: str, data: bytes) -> int:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, data)
    return fd


def _flush_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _fsync_close(fd: int) -> None:
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def copy_and_hash(source: str, target_fd: int, durable: bool) -> str:
    """Copies ``source`` into ``target_fd`` in the kernel, writeback started after each chunk,
    while this thread reads the source itself and hashes it from its first byte on, as the
    engine hashes a workspace file that holds still beside its copy."""
    size = os.stat(source).st_size
    failure: list[BaseException] = []

    def copy() -> None:
        try:
            src = os.open(source, os.O_RDONLY)
            try:
                done = 0
                while done < size:
                    n = os.copy_file_range(src, target_fd, min(CHUNK, size - done))
                    if n == 0:
                        raise OSError(f"{source} ended early")
                    if durable:
                        _libc.sync_file_range(target_fd, done, n, SYNC_FILE_RANGE_WRITE)
                    done += n
            finally:
                os.close(src)
        except BaseException as e:  # noqa: BLE001 - raised again by the hashing thread
            failure.append(e)

    writer = threading.Thread(target=copy)
    writer.start()
    digest = hashlib.sha256()
    reader = os.open(source, os.O_RDONLY)
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    hashed = 0
    try:
        while hashed < size:
            n = os.preadv(reader, [view[:min(CHUNK, size - hashed)]], hashed)
            if n == 0:
                raise OSError(f"{source} ended early")
            digest.update(view[:n])
            hashed += n
    finally:
        os.close(reader)
        writer.join()
    if failure:
        raise failure[0]
    return digest.hexdigest()


def compiled_floor() -> Path | None:
    """The bench build's floor program, if one was built."""
    for build in ("build-bench", "build"):
        binary = REPO / build / "publication_floor_bench"
        if binary.is_file() and os.access(binary, os.X_OK):
            return binary
    return None


def form_note(floor: dict) -> str:
    """What a printed floor line adds when the floor was measured in the slower Python form."""
    if floor.get("form") == "python":
        return " [the slower Python form: no publication_floor_bench in build-bench/]"
    return ""


def publication_floor_ms(snapshot, scratch_parent: str, durable: bool = True,
                         rounds: int = 1) -> dict:
    """The floor of one publication of ``snapshot`` in ``scratch_parent`` (see
    ``python_publication_floor_ms``), measured by the compiled program when the bench build has
    it; ``form`` says which ("compiled" or "python"). With ``rounds`` above one the program
    publishes once untimed first, as an engine that has published before, then ``rounds``
    times, and the round of the median floor is given. ``hash_ms`` is one SHA-256 pass over the
    snapshot's bytes held in memory, timed apart: no overlap goes below it."""
    binary = compiled_floor()
    if binary is None:
        measured = [python_publication_floor_ms(snapshot, scratch_parent, durable)
                    for _ in range(rounds)]
        return dict(median_floor(measured), form="python")
    cmd = [str(binary), os.fspath(snapshot), os.fspath(scratch_parent)]
    if not durable:
        cmd.append("--volatile")
    if rounds > 1:
        cmd += ["--rounds", str(rounds), "--warm-up"]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{binary.name} failed: {done.stderr.strip()}")
    measured = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return dict(median_floor(measured), form="compiled")


def median_floor(rounds: list[dict]) -> dict:
    """The round whose whole floor is the median of ``rounds`` (the lower middle one of an even
    count): its parts add up as measured together. The digest alone, timed apart in each round,
    is the median of its own."""
    middle = (len(rounds) - 1) // 2
    floor = dict(sorted(rounds, key=lambda r: r["floor_ms"])[middle])
    if all("hash_ms" in r for r in rounds):
        floor["hash_ms"] = sorted(r["hash_ms"] for r in rounds)[middle]
    return floor


def python_publication_floor_ms(snapshot, scratch_parent: str, durable: bool = True) -> dict:
    """The floor of one publication of ``snapshot``, measured in a scratch folder made (and
    removed) in ``scratch_parent``, which must be on the project's file system: the overlapped
    write and hash as ``write_hash_ms``, the ordered flushes after it as ``flushes_ms`` and the
    whole as ``floor_ms``. Without ``durable`` (an in-memory engine's volatile files) nothing is
    flushed and the floor is the overlapped write and hash alone."""
    data = Path(snapshot).read_bytes()
    hash_started = time.perf_counter()
    hashlib.sha256(data).digest()
    hash_ms = (time.perf_counter() - hash_started) * 1000
    del data
    return dict(_python_floor(snapshot, scratch_parent, durable), hash_ms=hash_ms)


def _python_floor(snapshot, scratch_parent: str, durable: bool) -> dict:
    root = tempfile.mkdtemp(prefix="floor-", dir=scratch_parent)
    try:
        journal = os.path.join(root, "transactions")
        staging = os.path.join(root, "staging")
        generations = os.path.join(root, "generations")
        generation = os.path.join(generations, "g")
        participants = os.path.join(generation, "participants")
        graph = os.path.join(participants, "graph")
        for folder in (journal, staging, generations):
            os.makedirs(folder)
        with open(os.path.join(root, "CURRENT"), "wb") as f:
            f.write(b"{}\n")
        record = b'{"state":"begun"}\n' * 8
        record_path = os.path.join(journal, "record.json")
        started = time.perf_counter()
        target = os.open(os.path.join(staging, "snapshot.partial"),
                         os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            copy_and_hash(os.fspath(snapshot), target, durable)
            hashed = time.perf_counter()
            if not durable:
                return {"write_hash_ms": (hashed - started) * 1000, "flushes_ms": 0.0,
                        "floor_ms": (hashed - started) * 1000}
            # 1: the journal's records, before anything of the generation may become durable; the
            # generation's directories are made meanwhile under another name and moved after.
            premade = os.path.join(staging, "g")
            making = threading.Thread(target=lambda: (os.mkdir(premade),
                                                      os.mkdir(os.path.join(premade, "participants"))))
            making.start()
            records = [os.path.join(journal, f".record-{phase}") for phase in range(4)]
            fds = [_write_file(path, record) for path in records]
            list(_POOL.map(_fsync_close, fds))
            os.rename(records[0], record_path)
            _flush_dir(journal)
            making.join()
            os.rename(premade, generation)
            os.mkdir(graph)
            os.rename(os.path.join(staging, "snapshot.partial"), os.path.join(graph, "snapshot.arrow"))
            # 2: STAGED and VALIDATED in place, then the generation whole, its files and directories
            # flushed side by side with DURABLE's directory.
            os.rename(records[1], record_path)
            os.rename(records[2], record_path)
            pointer = os.path.join(root, ".pointer")
            files = [_write_file(os.path.join(generation, "manifest.json"), record * 4),
                     _write_file(os.path.join(generation, "lease.lock"), b""),
                     _write_file(pointer, b'{"generation_uuid":"g"}\n')]
            os.rename(records[3], record_path)
            list(_POOL.map(lambda call: call(), [
                lambda: os.fdatasync(target),
                *[lambda fd=fd: _fsync_close(fd) for fd in files],
                *[lambda d=d: _flush_dir(d)
                  for d in (graph, participants, generation, generations, journal, staging)]]))
            # 3: the pointer swapped in and the project directory flushed.
            os.rename(pointer, os.path.join(root, "CURRENT"))
            _flush_dir(root)
            ended = time.perf_counter()
        finally:
            os.close(target)
        return {"write_hash_ms": (hashed - started) * 1000, "flushes_ms": (ended - hashed) * 1000,
                "floor_ms": (ended - started) * 1000}
    finally:
        shutil.rmtree(root, ignore_errors=True)
