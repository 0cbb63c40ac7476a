"""onnxruntime for the tests that embed with MiniLM. As it loads, onnxruntime writes a session
file into the temporary directory; it loads here with a directory of its own as the temporary
directory, removed again, so that the tests leave the temporary directory as they found it."""

import os
import shutil
import sys
import tempfile


def load():
    """The onnxruntime module; ImportError where it is not installed."""
    if "onnxruntime" in sys.modules:
        return sys.modules["onnxruntime"]
    scratch = tempfile.mkdtemp()
    before = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = scratch
    try:
        import onnxruntime
    finally:
        if before is None:
            del os.environ["TMPDIR"]
        else:
            os.environ["TMPDIR"] = before
        shutil.rmtree(scratch, ignore_errors=True)
    return onnxruntime
