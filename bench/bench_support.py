"""Shared pieces of the benchmark drivers."""

from __future__ import annotations

import atexit
import importlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

from run import run_child


# Runs one side of a comparison in its own process, so that its peak memory is its own.
# What the engine side itself needs: without one of these the engine failed, no peer is missing.
ENGINE_MODULES = frozenset({"knotwright", "pyarrow"})


def missing_peer(stderr: str) -> str | None:
    """The module a failed side's child could not import, when it is a peer's library: only a
    peer that is not installed may be skipped, never the engine."""
    found = re.findall(r"No module named '([^']+)'", stderr)
    if found and found[-1].split(".")[0] not in ENGINE_MODULES:
        return found[-1]
    return None


def side_failed(side: str, returncode: int, stderr: str) -> None:
    """A side's child failed: a peer whose library is missing is skipped (this returns); any other
    failure, the engine's first of all, ends the whole run with the child's error and status 1."""
    missing = missing_peer(stderr)
    if missing is not None:
        print(f"{side}: skipped ({missing} is not installed; `make bench` installs the peers)",
              file=sys.stderr)
        return
    print(f"{side}: failed (exit status {returncode})\n{stderr[-2000:]}", file=sys.stderr)
    raise SystemExit(1)


def run_side(script: str, side: str, options: list[str]) -> dict | None:
    """The JSON the child ``script --child side *options`` prints last, or None when it is a peer
    that is not installed; a side that failed otherwise ends the run."""
    out = subprocess.run([sys.executable, script, "--child", side, *options],
                         capture_output=True, text=True)
    if out.returncode != 0:
        side_failed(side, out.returncode, out.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_measured(cmd: list[str], side: str) -> tuple[str, float]:
    """The stdout of one side's child ``cmd`` and the peak resident memory (MiB) of that child
    alone, from os.wait4. Spawn it from a small process: a child's peak starts from its parent's."""
    code, out, err, rss = run_child(cmd, dict(os.environ))
    if code != 0:
        raise SystemExit(f"{side} failed ({code}): {err.strip()}")
    return out, rss


def measured_command(cmd: list[str], side: str) -> tuple[dict, float]:
    """Runs one side's child ``cmd``; its last stdout line is a JSON object."""
    out, rss = run_measured(cmd, side)
    return json.loads(out.strip().splitlines()[-1]), rss


def measured(script: str, args: list[str], side: str) -> tuple[dict, float]:
    """Runs ``script --child *args`` as one side; its last stdout line is a JSON object."""
    return measured_command([sys.executable, script, "--child", *args], side)


def uuid7() -> uuid.UUID:
    """A version-7 UUID from the clock and random bits: bulk operations require one."""
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))


def load_peer_graph(module: str, people, src, dst, person_columns: str,
                    timings: dict | None = None):
    """A Kuzu or LadybugDB connection (both speak the same Python interface) loaded with a
    Person node table (``people``, columns as declared by ``person_columns``) and KNOWS
    relationships ``src`` -> ``dst`` through ``COPY`` from Parquet. ``timings`` gets the time
    of the two COPY statements as ``copy_ms``."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    peer = importlib.import_module(module)
    folder = tempfile.mkdtemp(prefix=f"{module}-bench-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    conn = peer.Connection(peer.Database(folder + "/db"))
    conn.execute(f"CREATE NODE TABLE Person({person_columns}, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    pq.write_table(people, folder + "/people.parquet")
    pq.write_table(pa.table({"from": pa.array(src, pa.int64()), "to": pa.array(dst, pa.int64())}),
                   folder + "/knows.parquet")
    started = time.perf_counter()
    conn.execute(f"COPY Person FROM '{folder}/people.parquet'")
    conn.execute(f"COPY KNOWS FROM '{folder}/knows.parquet'")
    if timings is not None:
        timings["copy_ms"] = (time.perf_counter() - started) * 1000
    return conn


def sha256_pass_ms(path) -> float:
    """One SHA-256 pass over the file in reads of 4 MiB (``hashlib``): the floor of every check
    that hashes a snapshot whole, which no thread count shortens."""
    import hashlib

    started = time.perf_counter()
    digest = hashlib.sha256()
    with open(path, "rb", buffering=0) as f:
        while chunk := f.read(4 << 20):
            digest.update(chunk)
    return (time.perf_counter() - started) * 1000


def machine_load() -> str:
    """The load averages over 1, 5 and 15 minutes beside the machine's core count: the figures of
    a shared machine are read against it."""
    return ", ".join(f"{n:.1f}" for n in os.getloadavg()) + f" on {os.cpu_count()} cores"


def one_core() -> None:
    """Pins this process to one of its cores before the engine counts the cores it may use."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def usable_cores() -> int:
    """The cores this process may run on."""
    return len(os.sched_getaffinity(0))
