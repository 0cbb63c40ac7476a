"""The small JSON records of the embedding store, cut short on disk: the call that reads one
fails naming the file, in the engine's own words, and the rest of the project still answers."""

import pathlib

import pytest

import knotwright

VECTORS = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.5, 0.5, 1.0]]


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    root = tmp_path_factory.mktemp("published")
    kw = knotwright.KnotWright(str(root))
    nodes = [kw.add_node("Doc", title=t) for t in ("a", "b", "c")]
    cid = kw.publish_caller_embeddings("docs", [{"node": n, "vector": v}
                                                for n, v in zip(nodes, VECTORS)],
                                       dimensions=3, source_projection={"by": "test"})
    generation = kw.embedding_space("docs")["active"]["generation_id"]
    kw.close()
    return root, cid, generation


def space_file(cid, generation, name):
    if name == "catalog.json":
        return pathlib.Path("embeddings") / name
    if name == "manifest.json":
        return pathlib.Path("embeddings", "spaces", cid, "generations", generation, name)
    return pathlib.Path("embeddings", "spaces", cid) / name


# Each record, cut in the middle of its text, once read by a find over the space.
RECORDS = ["catalog.json", "active.json", "mutations.json", "space.json", "manifest.json"]


@pytest.mark.parametrize("name", RECORDS)
def test_a_record_cut_short_is_reported_in_the_engines_words(published, tmp_path, name):
    import shutil

    source, cid, generation = published
    project = tmp_path / "project"
    shutil.copytree(source, project)
    damaged = project / space_file(cid, generation, name)
    text = damaged.read_bytes()
    damaged.write_bytes(text[: len(text) // 2])

    kw = knotwright.KnotWright(str(project))
    with pytest.raises(knotwright.StorageError) as caught:
        kw.find(vector=[1.0, 0.0, 0.0], space="docs", label="Doc")
    message = str(caught.value)
    assert caught.value.code == "KW_IO"
    assert str(damaged) in message or str(damaged.parent) in message, message
    # The JSON library's own error labels never reach the caller.
    for marker in ("json.exception", "parse_error.", "[json"):
        assert marker not in message, message
    assert kw.execute("MATCH (d:Doc) RETURN count(*) AS n").to_pylist() == [{"n": 3}]
    kw.close()
