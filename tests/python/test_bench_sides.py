"""A bench whose engine side fails must fail the run; only a peer that is not installed may be
skipped."""

import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"

DRIVER = """
import sys
sys.path.insert(0, {bench!r})
from bench_support import run_side
print("result", run_side(__file__, {side!r}, []))
"""

CHILDREN = {
    "engine not importable": ("import knotwright._missing_", 1, None),
    "engine raises": ("raise RuntimeError('engine broke')", 1, None),
    "peer not installed": ("import kuzu_not_installed_here", 0, "result None"),
    "peer fails otherwise": ("import json; raise ValueError('peer broke')", 1, None),
    "side answers": ("import json; print(json.dumps({'ms': 1}))", 0, "result {'ms': 1}"),
}


@pytest.mark.parametrize("case", sorted(CHILDREN))
def test_run_side_fails_the_run_unless_a_peer_is_missing(tmp_path, case):
    body, status, printed = CHILDREN[case]
    script = tmp_path / "side.py"
    child = f"if '--child' in __import__('sys').argv:\n    {body}\n    raise SystemExit(0)\n"
    script.write_text(child + DRIVER.format(bench=str(BENCH), side="engine"))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert out.returncode == status, out.stderr
    if printed is not None:
        assert out.stdout.strip().splitlines()[-1] == printed
    if case == "peer not installed":
        assert "skipped" in out.stderr


def test_bench_with_the_engine_not_importable_exits_nonzero(tmp_path):
    # A package without its native module stands first on the path, as in a checkout not built.
    shadow = tmp_path / "shadow" / "knotwright"
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("from . import _knotwright_rs\n")
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "PYTHONPATH": str(shadow.parent)}
    out = subprocess.run([sys.executable, str(BENCH / "small_write_bench.py"), "--nodes", "0",
                          "--writes", "1", "--dir", str(tmp_path)],
                         capture_output=True, text=True, env=env, timeout=300, cwd=tmp_path)
    assert out.returncode != 0
    assert "engine: failed" in out.stderr
