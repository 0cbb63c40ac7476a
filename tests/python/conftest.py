import pytest

from provider_server import trusted_stand_in


@pytest.fixture
def server(tmp_path, monkeypatch):
    """The HTTPS provider stand-in at 8 dimensions, trusted by this process alone."""
    stand_in = trusted_stand_in(tmp_path, monkeypatch, dimensions=8, model="acme/embed-1")
    yield stand_in
    stand_in.close()
