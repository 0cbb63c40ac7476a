import subprocess
import sys
from pathlib import Path

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"


def test_import_refuses_another_pyarrow_major():
    # A child, so the faked version never reaches this process's modules.
    code = (
        "import sys, pyarrow\n"
        "pyarrow.__version__ = '27.0.0'\n"
        f"sys.path.insert(0, {str(PYTHON_DIR)!r})\n"
        "try:\n"
        "    import knotwright\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == (
        "knotwright was built against pyarrow 26.x, but pyarrow 27.0.0 is installed; "
        "install pyarrow>=26,<27"
    )
