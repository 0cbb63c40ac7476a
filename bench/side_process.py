"""Runs one side of a comparison in its own process, so that its peak memory is its own."""

from __future__ import annotations

import json
import subprocess
import sys


def run_side(script: str, side: str, options: list[str]) -> dict | None:
    """The JSON the child ``script --child side *options`` prints last, or None when it failed."""
    out = subprocess.run([sys.executable, script, "--child", side, *options],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(f"{side}: failed\n{out.stderr[-2000:]}", file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])
