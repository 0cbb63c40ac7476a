import getpass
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
