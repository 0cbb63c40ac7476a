"""Shared pieces of the benchmark drivers."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
import uuid


# Runs one side of a comparison in its own process, so that its peak memory is its own.
def run_side(script: str, side: str, options: list[str]) -> dict | None:
    """The JSON the child ``script --child side *options`` prints last, or None when it failed."""
    out = subprocess.run([sys.executable, script, "--child", side, *options],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(f"{side}: failed\n{out.stderr[-2000:]}", file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def uuid7() -> uuid.UUID:
    """A version-7 UUID from the clock and random bits: bulk operations require one."""
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))
