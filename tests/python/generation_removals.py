"""Waiting for the removal of reclaimed generations, which goes on after each write returns."""

import os
import time


def removals_done(path, timeout=30.0):
    """Waits until the trees the writes reclaimed, which go after each write returns, are gone."""
    staging = os.path.join(path, "staging")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        names = os.listdir(staging) if os.path.isdir(staging) else []
        if not any(n.startswith("reclaim-") for n in names):
            return
        time.sleep(0.01)
    raise AssertionError("reclaimed trees are still in staging/")
