import os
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


def readme_first_example() -> str:
    text = (PYTHON_DIR.parent / "README.md").read_text()
    start = text.index("```python\n") + len("```python\n")
    return text[start : text.index("```\n", start)]


def test_readme_first_example_runs(tmp_path):
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
    out = subprocess.run([sys.executable, "-c", readme_first_example()], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "'name': 'ada', 'community': 0" in out.stdout
    assert out.stdout.rstrip().endswith("KW_PARSE expected RParen, found Return")
