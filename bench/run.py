"""Runs every benchmark of bench/ and prints one table of figures and ratios at the end.

    python bench/run.py [--build build-bench] [--scale 1.0] [--only NAME ...]

Google Benchmark binaries built from bench/cpp/ run one benchmark per process, so each figure
comes with its own peak memory. A binary with a Python driver of the same name in bench/
(which prepares its workspace and runs the peer side) is run through that driver instead; a
driver that takes a choice as its argument (embedding_bench.py) is run once per choice.
``--scale`` shrinks the data sets of benchmarks that read ``KW_BENCH_SCALE``, of the drivers
that take ``--scale`` and of those that take ``--nodes``/``--edges`` (from their own defaults).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
# Suffixes that name the side of a comparison; the rest of a benchmark name is the operation.
ENGINE = "Engine"


def run_child(cmd: list[str], env: dict[str, str]) -> tuple[int, str, str, float]:
    """Exit code, stdout, stderr and peak resident memory (MiB) of one child process."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, text=True, env=env)
        # wait4 reports the usage of this child alone, so each figure has its own peak.
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), usage.ru_maxrss / 1024.0


def list_benchmarks(binary: Path) -> list[str]:
    out = subprocess.run([str(binary), "--benchmark_list_tests=true"], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return [line.strip() for line in out.splitlines() if line.strip()]


def run_cpp(binary: Path, env: dict[str, str], rows: list[dict]) -> bool:
    ok = True
    for name in list_benchmarks(binary):
        cmd = [str(binary), f"--benchmark_filter=^{re.escape(name)}$", "--benchmark_format=json"]
        code, out, err, rss = run_child(cmd, env)
        if code != 0:
            print(f"  {name}: failed ({code})\n{err.strip()}", file=sys.stderr)
            rows.append({"suite": binary.name, "name": name, "error": f"exit {code}"})
            ok = False
            continue
        for b in json.loads(out)["benchmarks"]:
            if b.get("error_occurred"):
                rows.append({"suite": binary.name, "name": b["name"], "error": b.get("error_message")})
                ok = False
                continue
            ms = float(b["real_time"]) * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            rows.append({"suite": binary.name, "name": b["name"], "ms": ms, "rss": rss})
            print(f"  {b['name']}: {ms:.3f} ms, peak {rss:.0f} MiB", flush=True)
    return ok


def run_driver(script: Path, binary: Path | None, scale: float, env: dict[str, str],
               rows: list[dict]) -> bool:
    cmd = [sys.executable, str(script)]
    help_text = subprocess.run(cmd + ["--help"], stdout=subprocess.PIPE, text=True, env=env).stdout
    if binary is not None and "--binary" in help_text:
        cmd += ["--binary", str(binary)]
    if "--scale" in help_text and scale != 1.0:
        cmd += ["--scale", str(scale)]
    source = script.read_text()
    for flag in ("--nodes", "--edges"):
        # Scaled from the driver's own default, so that a scale below 1 never grows a data set.
        default = re.search(rf'"{flag}", type=int, default=([0-9_]+)', source)
        if default and scale != 1.0:
            cmd += [flag, str(max(1, int(int(default.group(1)) * scale)))]
    # A driver whose positional argument is a choice (embedding_bench.py's algorithm) runs once
    # per choice, each run a suite of its own.
    choices = re.search(r"positional arguments:\n\s+\{([^}]+)\}", help_text)
    if choices is None:
        return run_driver_once(cmd, script.name, env, rows)
    ok = True
    for choice in choices.group(1).split(","):
        print(f"-- {choice}", flush=True)
        ok &= run_driver_once(cmd + [choice], f"{script.name} {choice}", env, rows)
    return ok


def run_driver_once(cmd: list[str], suite: str, env: dict[str, str], rows: list[dict]) -> bool:
    start = time.perf_counter()
    code, out, err, rss = run_child(cmd, env)
    elapsed = (time.perf_counter() - start) * 1000.0
    print("\n".join("  " + line for line in out.strip().splitlines()))
    if code != 0:
        print(f"  failed ({code})\n{err.strip()}", file=sys.stderr)
        rows.append({"suite": suite, "name": "driver", "error": f"exit {code}"})
        return False
    header: list[str] | None = None
    for line in out.splitlines():
        # Drivers print their comparisons as "ratio <what>: <number>", or as a table whose
        # header has a "ratio" column and whose rows start with a label.
        m = re.match(r"\s*ratio (.+?):\s*([0-9.]+)", line)
        if m:
            rows.append({"suite": suite, "name": m.group(1), "ratio": float(m.group(2))})
            continue
        columns = re.findall(r"\S+(?: (?:ms|MiB))?", line)
        if "ratio" in columns and not re.search(r"\d", line):
            header = columns
            continue
        m = re.match(r"\s*(.*?\S)\s{2,}(-?[0-9][0-9.\s-]*)$", line)
        if header and m and len(m.group(2).split()) == len(header):
            values = [float(v) for v in m.group(2).split()]
            row = {"suite": suite, "name": m.group(1), "ratio": values[header.index("ratio")]}
            if "engine ms" in header:
                row["engine_ms"] = values[header.index("engine ms")]
            rows.append(row)
    # Or as one JSON report (embedding_bench.py), whose "ratio" is ours over the peer in it.
    try:
        report = json.loads(out)
    except ValueError:
        report = None
    if isinstance(report, dict) and "ratio" in report:
        peer = next((k for k, v in report.items() if isinstance(v, dict) and k != "ours"), "peer")
        rows.append({"suite": suite, "name": f"ours / {peer}", "ratio": float(report["ratio"])})
    rows.append({"suite": suite, "name": "whole driver", "ms": elapsed, "rss": rss})
    return True


def split_name(name: str) -> tuple[str, str]:
    """("HashJoin", "Engine/4") from "BM_HashJoinEngine/4"."""
    base, _, args = name.partition("/")
    base = base.removeprefix("BM_")
    m = re.match(r"(.*?)(Engine|[A-Z][a-z]+)$", base)
    op, side = (m.group(1), m.group(2)) if m and m.group(1) else (base, "")
    return op, side + ("/" + args if args else "")


def print_table(rows: list[dict]) -> None:
    # The reference of an operation is its last peer figure (the peer with all its threads where
    # a benchmark measures both).
    reference: dict[tuple[str, str], dict] = {}
    for r in rows:
        if "ms" not in r:
            continue
        op, side = split_name(r["name"])
        if side and not side.startswith(ENGINE):
            reference[(r["suite"], op)] = r
    header = f"{'suite':<28} {'benchmark':<44} {'time ms':>11} {'peak MiB':>9} {'vs':<22} {'ratio':>7}"
    print("\n" + header)
    print("-" * len(header))
    for r in rows:
        if "error" in r:
            print(f"{r['suite']:<28} {r['name']:<44} {'FAILED: ' + str(r['error'])}")
            continue
        if "ratio" in r:
            ms = f"{r['engine_ms']:>11.2f}" if "engine_ms" in r else f"{'':>11}"
            print(f"{r['suite']:<28} {r['name'][:44]:<44} {ms} {'':>9} {'(driver)':<22} {r['ratio']:>7.2f}")
            continue
        op, side = split_name(r["name"])
        ref = reference.get((r["suite"], op))
        vs, ratio = "", ""
        if ref is not None and ref is not r and side.startswith(ENGINE):
            vs = split_name(ref["name"])[1]
            ratio = f"{r['ms'] / ref['ms']:.2f}"
        print(f"{r['suite']:<28} {r['name'][:44]:<44} {r['ms']:>11.2f} {r['rss']:>9.0f} {vs:<22} {ratio:>7}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, default=REPO / "build-bench")
    parser.add_argument("--scale", type=float, default=float(os.environ.get("KW_BENCH_SCALE", "1")))
    parser.add_argument("--only", nargs="*", default=None, help="benchmark names (file stems) to run")
    args = parser.parse_args()
    env = dict(os.environ, KW_BENCH_SCALE=str(args.scale),
               PYTHONPATH=str(REPO / "python") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    drivers = {p.stem: p for p in sorted((REPO / "bench").glob("*_bench.py"))}
    binaries = sorted(p.stem for p in (REPO / "bench" / "cpp").glob("*.cpp"))
    names = sorted(set(drivers) | set(binaries))
    if args.only:
        names = [n for n in names if n in args.only]
    rows: list[dict] = []
    ok = True
    for name in names:
        binary = args.build / name
        print(f"== {name}", flush=True)
        if name in drivers:
            ok &= run_driver(drivers[name], binary if binary.exists() else None, args.scale, env, rows)
        elif binary.exists():
            ok &= run_cpp(binary, env, rows)
        else:
            print(f"  {binary} not built", file=sys.stderr)
            rows.append({"suite": name, "name": "binary", "error": "not built"})
            ok = False
    print_table(rows)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
