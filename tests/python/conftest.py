import getpass
import inspect
import os
import tempfile

import pytest

from provider_server import trusted_stand_in


@pytest.fixture
def server(tmp_path, monkeypatch):
    """The HTTPS provider stand-in at 8 dimensions, trusted by this process alone."""
    stand_in = trusted_stand_in(tmp_path, monkeypatch, dimensions=8, model="acme/embed-1")
    yield stand_in
    stand_in.close()


def pytest_unconfigure(config):
    # pytest removes the `tmp_path` directories of a run that passed (pyproject.toml) but keeps
    # their parent: a run leaves the temporary directory as it found it.
    try:
        os.rmdir(os.path.join(tempfile.gettempdir(), f"pytest-of-{getpass.getuser()}"))
    except OSError:
        pass  # not empty (another run, or a failed test's directory), or never made


# Under AddressSanitizer (`make asan` preloads its runtime) an address-space cap starves the
# sanitizer's own mappings, and the capped process dies or hangs in its reporter: the tests that
# set one, directly or through a helper of their module, cannot run there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def _text_of(value):
    if isinstance(value, str):
        return value
    if inspect.isfunction(value):
        try:
            return inspect.getsource(value)
        except (OSError, TypeError):
            pass
    return ""


def _relies_on(item, word):
    # The test's own text, then what of its module it names (helpers, a child's script), and
    # what those name in turn.
    function = getattr(item, "function", None)
    module = vars(inspect.getmodule(function)) if function is not None else {}
    seen, texts = set(), [_text_of(function)]
    while texts:
        text = texts.pop()
        if word in text:
            return True
        for name, value in module.items():
            if name not in seen and name in text:
                seen.add(name)
                texts.append(_text_of(value))
    return False


# Nor do the depth bounds hold on a deliberately small thread stack: the sanitizer's frames are
# several times larger than the build's own.
SANITIZED_SKIPS = [
    ("RLIMIT_AS", "an address-space cap cannot hold under AddressSanitizer"),
    ("stack_size", "a small thread stack cannot hold the sanitizer's larger frames"),
]


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        for word, reason in SANITIZED_SKIPS:
            if _relies_on(item, word):
                item.add_marker(pytest.mark.skip(reason=reason))
                break
