"""bench/graph_scale_bench.py in its default mode, at its smallest scale: it finishes, prints the
engine's figures and leaves nothing in the temporary directory."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench" / "graph_scale_bench.py"


@pytest.mark.parametrize("mode", [[], ["--in-memory"]])
def test_graph_scale_bench_finishes_and_cleans_up(tmp_path: Path, mode: list[str]) -> None:
    pytest.importorskip("numpy")
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = dict(os.environ, TMPDIR=str(temporary))
    env["PYTHONPATH"] = os.pathsep.join([str(Path(__import__("knotwright").__file__).parents[1]),
                                         env.get("PYTHONPATH", "")])
    # Three runs index three times: reclaim drops the load's generation on the way.
    out = subprocess.run([sys.executable, str(BENCH), "--scale", "0.001", "--runs", "3",
                          "--no-check", "--only", "engine", *mode],
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "failed" not in out.stderr, out.stderr[-3000:]
    lines = {line.split()[0]: line for line in out.stdout.splitlines() if line.strip()}
    assert "knotwright" in lines["index_adjacency"] and "knotwright" in lines["load"]
    if not mode:
        assert "publication floor" in out.stdout
    assert list(temporary.iterdir()) == []
