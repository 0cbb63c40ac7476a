import os
import subprocess
import sys
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"


def test_import_refuses_another_pyarrow_major():
    # A child, so the faked version never reaches this process's modules.
    code = (
        "import sys, pyarrow\n"
        "pyarrow.__version__ = '28.0.0'\n"
        f"sys.path.insert(0, {str(PYTHON_DIR)!r})\n"
        "try:\n"
        "    import knotwright\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == (
        "knotwright was built against pyarrow 27.x, but pyarrow 28.0.0 is installed; "
        "install pyarrow>=27,<28"
    )


def readme_first_example() -> str:
    text = (PYTHON_DIR.parent / "README.md").read_text()
    start = text.index("```python\n") + len("```python\n")
    return text[start : text.index("```\n", start)]


def readme_blocks(language: str) -> list[str]:
    text = (PYTHON_DIR.parent / "README.md").read_text()
    fence = f"```{language}\n"
    blocks, start = [], text.find(fence)
    while start >= 0:
        start += len(fence)
        end = text.index("```\n", start)
        blocks.append(text[start:end])
        start = text.find(fence, end)
    return blocks


def run_readme_example(marker, folder):
    """The lines the README's one Python program holding `marker` prints."""
    [example] = [b for b in readme_blocks("python") if marker in b]
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
    out = subprocess.run([sys.executable, "-c", example], cwd=folder, env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_readme_value_example_runs(tmp_path):
    assert run_readme_example("epoch_day", tmp_path) == [
        "[{'epoch_day': 19783}, {'epoch_day': 20088}]",
        "[datetime.date(2024, 3, 1), datetime.date(2024, 12, 31)]",
    ]


def test_readme_knowledge_example_runs(tmp_path):
    assert run_readme_example("epistemic_snapshot", tmp_path) == [
        "[{'entity_kind': 'assertion', 'status': 'supported'}]",
        "['supports']",
    ]


def test_readme_ontology_example_runs(tmp_path):
    assert run_readme_example("adopt_ontology", tmp_path) == [
        "['WROTE']",
        "{'diagnostics': [], 'valid': True}",
        "strict",
        "[{'p': 'ada', 'b': 'Notes'}]",
        "KW_PLAN property `born` is not declared for entity `Person` (strict mode)",
    ]


def test_readme_first_example_runs(tmp_path):
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
    out = subprocess.run([sys.executable, "-c", readme_first_example()], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "'name': 'ada', 'community': 0" in out.stdout
    # What the comments beside the two prints say they show.
    assert out.stdout.rstrip().endswith(
        "KW_PARSE expected RParen, found Return\n"
        "line 1, column 17:\nMATCH (p:Person RETURN p\n" + " " * 16 + "^" * 6)


DIST_DIR = PYTHON_DIR.parent / "dist"


def _built_wheel():
    wheels = sorted(DIST_DIR.glob("knotwright-*.whl"), key=lambda p: p.stat().st_mtime)
    return wheels[-1] if wheels else None


def _link_installed(names, into: Path):
    """Links the installed files of these distributions, and of everything they require, into
    one folder: a fresh environment sees them through a .pth file, so the wheel installs with
    its requirements met and without a download."""
    from importlib import metadata
    import re

    seen, todo = set(), list(names)
    while todo:
        dist = metadata.distribution(todo.pop())
        if dist.metadata["Name"].lower() in seen:
            continue
        seen.add(dist.metadata["Name"].lower())
        for req in dist.requires or []:
            if "extra ==" not in req:
                todo.append(re.split(r"[ ;<>=!~\[(]", req, maxsplit=1)[0])
        site = Path(dist.locate_file(""))
        for top in {Path(f).parts[0] for f in dist.files or []}:
            if not (into / top).exists() and (site / top).exists() and top != "..":
                (into / top).symlink_to(site / top)


def _install_wheel(wheel, tmp_path):
    """A fresh environment with the wheel installed: its python, site directory and the
    environment to run it in."""
    env_dir, deps = tmp_path / "env", tmp_path / "deps"
    deps.mkdir()
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                          capture_output=True, text=True, check=True).stdout.strip()
    _link_installed(["pyarrow", "polars"], deps)
    Path(site, "kw_test_deps.pth").write_text(f"{deps}\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    install = subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install",
                              "--no-index", "--quiet", str(wheel)],
                             env=env, capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stdout + install.stderr
    return python, site, env


needs_wheel = pytest.mark.skipif(_built_wheel() is None,
                                 reason="no wheel in dist/ (make wheel builds one)")


@needs_wheel
def test_built_wheel_installs_and_runs_the_readme_example(tmp_path):
    import zipfile

    wheel = _built_wheel()
    names = zipfile.ZipFile(wheel).namelist()
    assert "-manylinux_" in wheel.name, wheel.name
    meta = next(n for n in names if n.endswith(".dist-info/METADATA"))
    meta = zipfile.ZipFile(wheel).read(meta).decode()
    assert "Description-Content-Type: text/markdown" in meta
    assert meta.split("\n\n", 1)[1] == (PYTHON_DIR.parent / "README.md").read_text()
    assert {"knotwright/_knotwright_rs.pyi", "knotwright/py.typed"} <= set(names)
    assert not [n for n in names if "_knotwright_test_hooks" in n], names
    # Arrow comes from pyarrow alone: a second copy in the process would break the module.
    bundled = [n for n in names if n.startswith("knotwright.libs/")]
    assert bundled and not [n for n in bundled if "arrow" in n or "parquet" in n], bundled

    python, site, env = _install_wheel(wheel, tmp_path)
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    code = ("import knotwright, sys; print(knotwright.__file__, file=sys.stderr)\n"
            "assert not [n for n in dir(knotwright._knotwright_rs) if n.startswith('_test')]\n"
            + readme_first_example())
    out = subprocess.run([python, "-c", code], cwd=run_dir, env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stderr.splitlines()[0].startswith(site), out.stderr
    assert "'name': 'ada', 'community': 0" in out.stdout
    # What the comments beside the two prints say they show.
    assert out.stdout.rstrip().endswith(
        "KW_PARSE expected RParen, found Return\n"
        "line 1, column 17:\nMATCH (p:Person RETURN p\n" + " " * 16 + "^" * 6)


@needs_wheel
def test_console_script_prints_what_cli_execute_returns(tmp_path):
    import uuid

    from knotwright import _knotwright_rs as native

    python, _, env = _install_wheel(_built_wheel(), tmp_path)
    script = python.with_name("knotwright")
    assert script.exists()
    project = tmp_path / "project"
    project.mkdir()
    native.KnotWright(str(project)).close()
    native._cli_execute(["knotwright", "--project", str(project), "checkpoint", "create", "snap",
                         "--idempotency-key", str(uuid.uuid4())])
    for args in (["--version"], ["--json", "--project", str(project), "checkpoint", "list"],
                 ["--project", str(project), "checkpoint", "list"], ["--bogus"],
                 ["--json", "--bogus"], ["checkpoint", "show", "x", "--project", str(tmp_path)]):
        out = subprocess.run([str(script), *args], env=env, capture_output=True, timeout=300)
        assert (out.returncode, out.stdout, out.stderr) == native._cli_execute(
            ["knotwright", *args]), args

    # A reader that has gone away: exit 1 and no traceback.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        out = subprocess.run([str(script), "--help"], env=env, stdout=write_end,
                             stderr=subprocess.PIPE, timeout=300)
    finally:
        os.close(write_end)
    assert (out.returncode, out.stderr) == (1, b"")


@needs_wheel
def test_readme_command_line_example_runs(tmp_path):
    [example] = readme_blocks("sh")
    python, _, env = _install_wheel(_built_wheel(), tmp_path)
    env = {**env, "PATH": f"{python.parent}{os.pathsep}{env['PATH']}",
           "GIT_CONFIG_GLOBAL": str(tmp_path / "gitconfig"), "GIT_CONFIG_NOSYSTEM": "1"}
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    out = subprocess.run(["bash", "-euo", "pipefail", "-c", example], cwd=run_dir, env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    words = [line for line in out.stdout.splitlines() if not line.startswith("{")]
    assert words[:7] == ["ok", "ok", "drift", "exit 4", "published", "in_sync", "current"], words
    assert "valid" in words and "exported current generation" in out.stdout
    assert "imported source generation" in out.stdout
    assert (run_dir / "graph" / "checkpoints.arrows").stat().st_size > 0
    assert (run_dir / "copy").is_dir()


def test_python_floor_is_the_one_the_pins_install_on():
    # A floor below the pinned pyarrow's own leaves `pip install` with "No matching distribution".
    import re
    import tomllib
    from importlib.metadata import metadata

    root = PYTHON_DIR.parent
    project = tomllib.loads((root / "pyproject.toml").read_text())
    stated = project["project"]["requires-python"]
    pyarrow_floor = metadata("pyarrow")["Requires-Python"]
    assert stated == pyarrow_floor, (stated, pyarrow_floor)
    major, minor = map(int, re.fullmatch(r">=(\d+)\.(\d+)", stated).groups())
    abi = f"cp{major}{minor}"
    assert project["tool"]["scikit-build"]["wheel"]["py-api"] == abi
    assert f'TAG = "{abi}-abi3-' in (root / "scripts" / "package-wheel").read_text()
    cmake = (root / "CMakeLists.txt").read_text()
    assert f"USE_SABI {major}.{minor} " in cmake and f"find_package(Python {major}.{minor} " in cmake
    readme = " ".join((root / "README.md").read_text().split())
    assert f"CPython {major}.{minor} and later" in readme
    assert not re.search(rf"CPython {major}\.{minor - 1}\b", readme)


def test_the_checkouts_environment_imports_the_checkouts_package(tmp_path):
    # After `make demo`, `. .venv/bin/activate && python -c "import knotwright"` works anywhere.
    venv = PYTHON_DIR.parent / ".venv"
    if venv.is_symlink() or not (venv / "bin" / "python").exists():
        pytest.skip("this checkout borrows another checkout's environment")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([str(venv / "bin" / "python"), "-c",
                          "import knotwright; print(knotwright.__file__)"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert Path(out.stdout.strip()).resolve() == (PYTHON_DIR / "knotwright" / "__init__.py").resolve()
