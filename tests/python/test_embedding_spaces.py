import os
import shutil
import uuid

import pyarrow as pa
import pytest

import knotwright

PROJECTION = {"by": "test"}


@pytest.fixture
def docs(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    nodes = [kw.add_node("Doc", title=t) for t in ("a", "b", "c")]
    return kw, nodes, tmp_path


def rows_of(nodes, vectors):
    return [{"node": n, "vector": v} for n, v in zip(nodes, vectors)]


VECTORS = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.5, 0.5, 1.0]]


def test_caller_publication_reuses_its_generation_and_goes_stale_after_a_write(docs):
    kw, nodes, root = docs
    cid = kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=PROJECTION)
    assert len(cid) == 64 and cid == cid.lower()
    space = kw.embedding_space("docs")
    assert list(space) == ["compatibility_id", "aliases", "default_alias", "dimensions",
                           "producer", "tokenizer", "chunking", "active"]
    assert space["producer"] == {"kind": "caller_supplied",
                                 "contract_version": "knotwright_binding_caller_v1"}
    assert space["active"]["vector_count"] == 3
    generation = space["active"]["generation_id"]
    # Rows in another order are the same content: the same generation is reused.
    again = kw.publish_caller_embeddings("docs", rows_of(nodes[::-1], VECTORS[::-1]),
                                         dimensions=3, source_projection=PROJECTION)
    assert again == cid
    assert kw.embedding_space("docs")["active"]["generation_id"] == generation
    generations = root / "embeddings" / "spaces" / cid / "generations"
    assert os.listdir(generations) == [generation]

    report = kw.inspect_embedding_space_freshness("docs")
    assert list(report) == ["compatibility_id", "generation_id", "state", "reason", "decision"]
    assert report["state"] == "fresh" and report["reason"] is None
    assert report["decision"] == {"kind": "serve_fresh"}

    kw.execute("CREATE (:Doc {title: 'd'})")
    stale = kw.inspect_embedding_space_freshness("docs")
    assert stale["state"] == "substantially_stale"
    assert stale["decision"] == {"kind": "refresh_required", "reason": "unproven_mutation_scope"}
    forced = kw.inspect_embedding_space_freshness("docs", force_stale=True)["decision"]
    assert forced["kind"] == "serve_forced_stale"
    assert forced["diagnostic"].startswith(
        f"embedding_force_stale:v1 compatibility_id={cid} generation_id={generation} ")
    assert forced["diagnostic"].endswith(" reason=unproven_mutation_scope")

    # A new publication after the write is fresh again, in a new generation.
    kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                 source_projection=PROJECTION)
    assert kw.inspect_embedding_space_freshness("docs")["decision"] == {"kind": "serve_fresh"}


def test_publications_keep_the_active_generation_and_the_one_before(docs):
    kw, nodes, root = docs
    for i in range(30):
        vectors = [[1.0 + i, 0.0, 0.0], [0.0, 1.0, 0.0], [0.5, 0.5, 1.0]]
        cid = kw.publish_caller_embeddings("docs", rows_of(nodes, vectors), dimensions=3,
                                           source_projection=PROJECTION)
        if i == 0:
            first = kw.embedding_space("docs")["active"]["generation_id"]
    space = root / "embeddings" / "spaces" / cid
    kept = os.listdir(space / "generations")
    assert len(kept) == 2 and first not in kept
    assert kw.embedding_space("docs")["active"]["generation_id"] in kept
    # What a publication killed while it built leaves goes when the project is opened again.
    build = space / ".build-Ab12Cd"
    build.mkdir()
    (build / "vectors.parquet").write_bytes(b"half written")
    kw.close()
    reopened = knotwright.KnotWright(str(root))
    assert not build.exists()
    hits = reopened.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs", limit=1)
    assert hits.num_rows == 1
    reopened.close()
    assert os.listdir(space / ".staging") == []


def test_vectors_survive_reopening(docs):
    kw, nodes, root = docs
    cid = kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=PROJECTION, normalization="l2")
    kw.close()
    reopened = knotwright.KnotWright(str(root))
    assert [s["compatibility_id"] for s in reopened.embedding_spaces()] == [cid]
    assert reopened.inspect_embedding_space_freshness("docs")["state"] == "fresh"


@pytest.mark.parametrize(
    "rows_fn, kwargs, error, message",
    [
        (lambda n: [], {"dimensions": 0}, knotwright.ValidationError,
         "invalid search vector: dimension must be greater than zero"),
        (lambda n: [], {"dimensions": 4097}, knotwright.ExecutionError, "vector_dimensions"),
        (lambda n: [{"node": n[0], "vector": [1.0]}] * 24415, {"dimensions": 4096},
         knotwright.ExecutionError, "embedding_vector_cells"),
        (lambda n: [{"node": n[0], "vector": [1.0, 0, 0]},
                    {"node": {"label": "Doc", "property": "title", "value": "a"},
                     "vector": [0, 1.0, 0]}],
         {"dimensions": 3}, knotwright.ValidationError, "contains duplicate node_uuid"),
        (lambda n: [{"node": n[0], "vector": [0.0, 0.0, 0.0]}], {"dimensions": 3},
         knotwright.ValidationError, "norm must be non-zero"),
        (lambda n: [{"node": n[0], "vector": [0.0, 0.0, 0.0]}],
         {"dimensions": 3, "normalization": "l2"}, knotwright.ValidationError,
         "norm must be non-zero"),
        (lambda n: [{"node": n[0], "vector": [1.0, 2.0]}], {"dimensions": 3},
         knotwright.ValidationError, "the vector of row 0 has length 2, where dimensions is 3"),
        (lambda n: [{"node": n[0], "vector": [float("nan"), 1.0, 1.0]}], {"dimensions": 3},
         knotwright.ValidationError, "finite"),
        (lambda n: [{"node": "00000000-0000-4000-8000-000000000000", "vector": [1.0, 1, 1]}],
         {"dimensions": 3}, knotwright.ValidationError, "node selector matched no nodes"),
        (lambda n: [], {"dimensions": 3, "normalization": "L2"}, knotwright.ValidationError,
         "unknown caller embedding normalization L2"),
    ],
)
def test_caller_publication_refusals_write_nothing(docs, rows_fn, kwargs, error, message):
    kw, nodes, root = docs
    with pytest.raises(error, match=message):
        kw.publish_caller_embeddings("docs", rows_fn(nodes), source_projection=PROJECTION,
                                     **kwargs)
    assert not (root / "embeddings" / "spaces").exists()


@pytest.mark.parametrize("projection", [
    {"label": "Doc", "properties": ["title"]},
    {"label": "Doc", "k": 2, "weight": 0.5, "on": True, "off": None, "by": {"model": ["m", 1]}},
])
def test_caller_projection_takes_json_values_and_records_them(docs, projection):
    kw, nodes, root = docs
    cid = kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=projection)
    import json
    space = json.loads((root / "embeddings" / "spaces" / cid / "space.json").read_text())
    assert space["source_projection_recipe"] == projection
    # A value that differs makes another lineage.
    other = kw.publish_caller_embeddings("other", rows_of(nodes, VECTORS), dimensions=3,
                                         source_projection={**projection, "label": "Other"})
    assert other != cid


@pytest.mark.parametrize("projection, error, message", [
    ({}, knotwright.ValidationError, "source projection recipe: must not be empty"),
    ({"properties": [""]}, knotwright.ValidationError, "must not be empty"),
    ({"API_Key": "k"}, knotwright.ValidationError, "reserved non-compatibility field API_Key"),
    ({1: "Doc"}, TypeError, "str"),
    ({"properties": {"title"}}, TypeError, "unsupported JSON value"),
    ({"weight": float("nan")}, TypeError, "finite"),
])
def test_caller_projection_refusals_write_nothing(docs, projection, error, message):
    kw, nodes, root = docs
    with pytest.raises(error, match=message):
        kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                     source_projection=projection)
    assert not (root / "embeddings" / "spaces").exists()


def test_cell_bound_is_inclusive(docs):
    kw, nodes, _ = docs
    # 24,414 rows of 4,096 values fit the cell bound; the selectors fail only afterwards.
    rows = [{"node": "00000000-0000-4000-8000-000000000000", "vector": [1.0]}] * 24414
    with pytest.raises(knotwright.ValidationError, match="row 0 has length 1|matched no"):
        kw.publish_caller_embeddings("docs", rows, dimensions=4096, source_projection=PROJECTION)


def test_empty_space_and_its_staleness(docs):
    kw, _, _ = docs
    cid = kw.publish_caller_embeddings("empty", [], dimensions=2, source_projection=PROJECTION)
    assert kw.embedding_space("empty")["active"]["vector_count"] == 0
    assert kw.inspect_embedding_space_freshness("empty")["state"] == "fresh"
    assert kw.embedding_space("empty")["compatibility_id"] == cid


def test_alias_conflict_and_replace(docs):
    kw, nodes, _ = docs
    first = kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                         source_projection=PROJECTION)
    with pytest.raises(knotwright.ValidationError,
                       match="embedding alias already targets another compatibility identity"):
        kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                     source_projection=PROJECTION, contract_version="v2")
    second = kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                          source_projection=PROJECTION, contract_version="v2",
                                          replace=True)
    assert second != first
    spaces = {s["compatibility_id"]: s["aliases"] for s in kw.embedding_spaces()}
    assert spaces == {first: [], second: ["docs"]}
    # A projection differing in one value is another lineage.
    third = kw.publish_caller_embeddings("other", rows_of(nodes, VECTORS), dimensions=3,
                                         source_projection={"by": "other"})
    assert third not in (first, second)


def current_snapshot(root):
    import json

    generation = json.loads((root / "CURRENT").read_text())["generation_uuid"]
    return root / "generations" / generation / "participants" / "graph" / "snapshot.arrow"


def test_catalog_change_carries_the_unchanged_graph_snapshot_over(docs):
    kw, nodes, root = docs
    cid = kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=PROJECTION)
    steps = [
        ("alias bound", lambda kw: kw.bind_embedding_space_alias("more", cid), True),
        ("graph written", lambda kw: kw.execute("CREATE (:Doc {title: 'd'})"), False),
        ("alias bound after the write", lambda kw: kw.bind_embedding_space_alias("most", cid),
         True),
        ("reopened, alias removed",
         lambda kw: knotwright.KnotWright(str(root)).remove_embedding_space_alias("more"), True),
    ]
    for name, step, carried in steps:
        before = current_snapshot(root)
        before_bytes = before.read_bytes()
        step(kw)
        after = current_snapshot(root)
        assert after != before, name
        # Carried over, the generation links the very file; otherwise it was captured anew.
        assert os.path.samefile(after, before) == carried, name
        assert (after.read_bytes() == before_bytes) == carried, name
    reopened = knotwright.KnotWright(str(root))
    assert reopened.execute("MATCH (d:Doc) RETURN count(d) AS n").to_pylist() == [{"n": 4}]
    assert sorted(reopened.embedding_space("docs")["aliases"]) == ["docs", "most"]


def test_alias_operations(docs):
    kw, nodes, root = docs
    assert kw.embedding_spaces() == []
    cid = kw.publish_caller_embeddings("a", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=PROJECTION)
    other = kw.publish_caller_embeddings("b", rows_of(nodes, VECTORS), dimensions=3,
                                         source_projection={"by": "b"})
    with pytest.raises(knotwright.ValidationError, match="default embedding space is not configured"):
        kw.embedding_space()
    with pytest.raises(knotwright.ValidationError, match="embedding alias is not configured"):
        kw.embedding_space("A")
    with pytest.raises(knotwright.ValidationError,
                       match="invalid search embedding display name: must not have leading or "
                             "trailing whitespace"):
        kw.embedding_space("a ")
    # Decomposed and composed forms name one alias.
    kw.bind_embedding_space_alias("e\u0301", cid)
    assert "\u00e9" in kw.embedding_space("\u00e9")["aliases"]
    assert kw.bind_embedding_space_alias("a", cid)["aliases"] == ["a", "\u00e9"]
    with pytest.raises(knotwright.ValidationError, match="is already bound to a different"):
        kw.bind_embedding_space_alias("a", other)
    assert kw.bind_embedding_space_alias("a", other, replace=True)["aliases"] == ["a", "b"]
    for bad in (cid.upper(), cid[:63]):
        with pytest.raises(knotwright.ValidationError, match="64 lowercase hexadecimal"):
            kw.bind_embedding_space_alias("x", bad)
    with pytest.raises(knotwright.ValidationError, match="is not published"):
        kw.bind_embedding_space_alias("x", "0" * 64)
    assert kw.set_default_embedding_space("b")["default_alias"] == "b"
    assert kw.embedding_space()["compatibility_id"] == other
    with pytest.raises(knotwright.ValidationError, match="must name an existing catalog entry"):
        kw.set_default_embedding_space("nope")
    assert kw.set_default_embedding_space(None) is None
    assert kw.remove_embedding_space_alias("b") is True
    assert kw.remove_embedding_space_alias("b") is False
    assert kw.delete_embedding_space() is False
    assert kw.delete_embedding_space("a") is True
    assert [s["compatibility_id"] for s in kw.embedding_spaces()] == [cid]
    with pytest.raises(TypeError):
        kw.inspect_embedding_space_freshness("\u00e9", force_stale=None)
    with pytest.raises(TypeError):
        kw.remove_embedding_space_alias(None)


def test_missing_lineage_and_active_pointer(docs):
    kw, nodes, root = docs
    cid = kw.publish_caller_embeddings("a", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=PROJECTION)
    lineage = root / "embeddings" / "spaces" / cid
    (lineage / "active.json").unlink()
    with pytest.raises(knotwright.StorageError, match="search artifact is missing at .*active.json"):
        kw.inspect_embedding_space_freshness("a")
    shutil.rmtree(lineage)
    # The alias that names nothing any more is reported where it is asked for, by its name and
    # path; the listing goes on without it.
    with pytest.raises(knotwright.StorageError,
                       match='embedding alias "a" targets an undiscoverable compatibility '
                             'identity: no space directory at .*' + cid):
        kw.embedding_space("a")
    assert kw.embedding_spaces() == []


def test_interrupted_deletion_hides_only_its_own_aliases(docs):
    kw, nodes, root = docs
    cid = kw.publish_caller_embeddings("a", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=PROJECTION)
    kept = kw.publish_caller_embeddings("b", rows_of(nodes, VECTORS), dimensions=3,
                                        source_projection={"by": "b"})
    # A deletion that stopped after removing the lineage but before its aliases and marker.
    (root / "embeddings" / f".deleting-{cid}").write_text(cid)
    shutil.rmtree(root / "embeddings" / "spaces" / cid)
    assert [s["compatibility_id"] for s in kw.embedding_spaces()] == [kept]
    with pytest.raises(knotwright.ValidationError, match="embedding alias is not configured"):
        kw.embedding_space("a")
    with pytest.raises(knotwright.ValidationError, match="deletion is in progress"):
        kw.publish_caller_embeddings("a", rows_of(nodes, VECTORS), dimensions=3,
                                     source_projection=PROJECTION)
    assert kw.delete_embedding_space("a") is True
    assert not (root / "embeddings" / f".deleting-{cid}").exists()
    assert kw.embedding_space("b")["aliases"] == ["b"]


def m18_result(kw, dimensions=8, seed=7):
    kw.execute("MATCH (a:Doc {title: 'a'}), (b:Doc {title: 'b'}), (c:Doc {title: 'c'}) "
               "CREATE (a)-[:L]->(b), (b)-[:L]->(c), (c)-[:L]->(a)")
    return kw.analyze("Doc", by="fast_random_projection",
                      embedding_options={"dimensions": dimensions, "seed": seed})


def test_m18_publication_from_analyze(docs):
    kw, _, _ = docs
    result = m18_result(kw)
    kwargs = dict(algorithm="fast_random_projection", algorithm_version="fastrp-v1",
                  dimensions=8, input_recipe={"label": "Doc"}, source_projection={"by": "fastrp"},
                  hyperparameters={"seed": 7})
    cid = kw.publish_m18_embeddings("fast", result, **kwargs)
    space = kw.embedding_space("fast")
    assert space["producer"] == {"kind": "m18", "algorithm": "fast_random_projection",
                                 "algorithm_version": "fastrp-v1"}
    generation = space["active"]["generation_id"]
    shuffled = result.take([2, 0, 1])
    assert kw.publish_m18_embeddings("fast", shuffled, **kwargs) == cid
    assert kw.embedding_space("fast")["active"]["generation_id"] == generation
    assert kw.inspect_embedding_space_freshness("fast")["state"] == "fresh"


@pytest.mark.parametrize(
    "change, message",
    [
        ({"hyperparameters": None}, "non-canonical algorithm metadata"),
        ({"hyperparameters": {"seed": -1}}, "seed must be an unsigned 64-bit integer"),
        ({"hyperparameters": {"seed": 7.0}}, "seed must be an unsigned 64-bit integer"),
        ({"algorithm": "triangle_count"}, "requires an embedding analysis algorithm"),
        ({"dimensions": 4}, "must have exact node_uuid and embedding fields"),
        ({"extra_metadata": True}, "non-canonical algorithm metadata"),
        ({"nullable": True}, "must have exact node_uuid and embedding fields"),
        ({"normalization": "L2"}, "unknown M18 embedding normalization L2"),
        ({"algorithm": "walk"}, "^unknown analyze algorithm `walk`; use a catalogued `by=` value"),
        ({"algorithm": "walk", "unreadable_result": True},
         "^unknown analyze algorithm `walk`; use a catalogued `by=` value"),
    ],
)
def test_m18_refusals(docs, change, message):
    kw, _, _ = docs
    result = m18_result(kw)
    change = dict(change)
    if change.pop("unreadable_result", False):
        result = object()
    kwargs = dict(algorithm="fast_random_projection", algorithm_version="fastrp-v1",
                  dimensions=8, input_recipe={}, source_projection={}, hyperparameters={"seed": 7})
    if change.pop("extra_metadata", False):
        result = result.replace_schema_metadata({**result.schema.metadata, b"x": b"y"})
    if change.pop("nullable", False):
        field = result.schema.field("embedding").with_nullable(True)
        result = result.cast(pa.schema([result.schema.field(0), field], result.schema.metadata))
    kwargs.update(change)
    with pytest.raises(knotwright.ValidationError, match=message):
        kw.publish_m18_embeddings("fast", result, **kwargs)


def test_caller_publication_says_what_its_rows_and_projection_are():
    doc = knotwright.KnotWright.publish_caller_embeddings.__doc__
    assert doc.startswith(
        "Atomically publish one complete caller-supplied UUID/vector generation.\n"
        'rows: a list of {"node": UUID text | NodeHandle | {label, property, value}, '
        '"vector": [floats]}.\nsource_projection: ')
    assert '{"label": "Doc", "properties": ["body"]}' in doc


def test_m18_row_of_deleted_node_fails(docs):
    kw, _, _ = docs
    result = m18_result(kw)
    kw.execute("MATCH (d:Doc {title: 'c'}) DETACH DELETE d")
    with pytest.raises(knotwright.ValidationError,
                       match="^node selector matched no nodes$"):
        kw.publish_m18_embeddings("fast", result, algorithm="fast_random_projection",
                                  algorithm_version="fastrp-v1", dimensions=8, input_recipe={},
                                  source_projection={}, hyperparameters={"seed": 7})


def test_selectors_of_a_batch_resolve_each_as_alone(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    doc = {t: kw.add_node("Doc", title=t, rank=r)
           for t, r in [("a", 1), ("b", 2.0), ("c", -0.0), ("d", float("nan"))]}
    doc["e"], doc["f"] = kw.add_node("Doc", title="dup"), kw.add_node("Doc", title="dup")
    gone = kw.add_node("Doc", title="gone")
    tag = kw.add_node("Tag", title="a")
    kw.execute("MATCH (x:Doc {title: 'gone'}) DETACH DELETE x")

    def by(label, prop, value):
        return {"label": label, "property": prop, "value": value}

    resolved = [
        # Labels and properties mixed with UUIDs and handles; 0.0 equals the stored -0.0, and a
        # stored NaN in the same column disturbs nothing.
        ([by("Doc", "title", "a"), by("Tag", "title", "a"), by("Doc", "rank", 2.0),
          doc["d"].uuid, by("Doc", "rank", 0.0)],
         [doc["a"], tag, doc["b"], doc["d"], doc["c"]]),
        ([by("Doc", "title", t) for t in "dcba"], [doc[t] for t in "dcba"]),
    ]
    for n, (selectors, nodes) in enumerate(resolved):
        name = f"s{n}"
        vectors = [[float(i + 1), 1.0] for i in range(len(selectors))]
        kw.publish_caller_embeddings(name, rows_of(selectors, vectors), dimensions=2,
                                     source_projection=PROJECTION)
        generation = kw.embedding_space(name)["active"]["generation_id"]
        # The same vectors named by UUID are the same content: the generation is reused.
        kw.publish_caller_embeddings(name, rows_of([x.uuid for x in nodes], vectors),
                                     dimensions=2, source_projection=PROJECTION)
        assert kw.embedding_space(name)["active"]["generation_id"] == generation

    refused = [
        # The first failing row in row order gives the error, whatever the rows after it.
        ([by("Doc", "title", "dup"), by("Doc", "title", "zz")],
         "node selector matched 2 nodes and is ambiguous"),
        ([by("Doc", "title", "zz"), by("Doc", "title", "dup")], "node selector matched no nodes"),
        ([by("Doc", "title", "a"), by("Doc", "rank", 1.0)], "node selector matched no nodes"),
        ([by("Doc", "title", "a"), by("Doc", "title", "gone")], "node selector matched no nodes"),
        ([by("Doc", "title", "a"), gone.uuid], "node selector matched no nodes"),
        ([by("Nope", "title", "a"), by("Doc", "title", " a")], "node selector matched no nodes"),
        ([by("Doc", "title", "a"), by("Doc", " title", "a")],
         'invalid node selector property " title"'),
        # A handle and a property selector naming one node are one node twice.
        ([doc["c"], by("Doc", "rank", 0.0)], "contains duplicate node_uuid"),
    ]
    for selectors, message in refused:
        vectors = [[float(i + 1), 1.0] for i in range(len(selectors))]
        with pytest.raises(knotwright.ValidationError) as info:
            kw.publish_caller_embeddings("refused", rows_of(selectors, vectors), dimensions=2,
                                         source_projection=PROJECTION)
        assert message in str(info.value)
        assert str(info.value) == message or "duplicate" in message


def test_written_generation_verifies_in_a_new_process(tmp_path):
    import hashlib
    import json
    import subprocess
    import sys

    import numpy as np

    kw = knotwright.KnotWright(str(tmp_path))
    receipt = kw.add_nodes("Doc", pa.table({"k": pa.array(range(3000), pa.int64())}),
                           operation_uuid="01890a5d-ac96-774b-bcce-b302099a8057")
    vectors = np.random.default_rng(3).standard_normal((3000, 40)).astype(np.float32).tolist()
    rows = [{"node": str(uuid.UUID(bytes=u)), "vector": v}
            for u, v in zip(receipt.column("entity_uuid").to_pylist(), vectors)]
    cid = kw.publish_caller_embeddings("docs", rows, dimensions=40, source_projection=PROJECTION)
    generation = kw.embedding_space("docs")["active"]["generation_id"]
    folder = tmp_path / "embeddings" / "spaces" / cid / "generations" / generation
    manifest = json.loads((folder / "manifest.json").read_text())
    # The fingerprint taken while the file was written is the file's own hash.
    digest = hashlib.sha256((folder / "vectors.parquet").read_bytes()).hexdigest()
    assert manifest["publication_fingerprint"] == digest
    # A process that never saw it written hashes and decodes it from scratch.
    script = ("import sys, knotwright; kw = knotwright.KnotWright(sys.argv[1]); "
              "print(kw.inspect_embedding_space_freshness('docs')['decision']['kind'], "
              "kw.embedding_space('docs')['active']['vector_count'])")
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True,
                         text=True, check=True).stdout.split()
    assert out == ["serve_fresh", "3000"]


def test_freshness_asked_again_sees_what_another_process_published(docs):
    import subprocess
    import sys
    import time

    kw, nodes, root = docs
    kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                 source_projection=PROJECTION)
    # Old enough files are answered from what was read before while they stay the same files.
    time.sleep(0.3)
    before = [kw.inspect_embedding_space_freshness("docs")["generation_id"] for _ in range(3)]
    assert len(set(before)) == 1
    script = ("import sys, knotwright; kw = knotwright.KnotWright(sys.argv[1]); "
              "nodes = sys.argv[2:]; "
              "print(kw.publish_caller_embeddings('docs', [{'node': n, 'vector': [2.0, 1.0, v]} "
              "for v, n in enumerate(nodes)], dimensions=3, source_projection={'by': 'test'}))")
    subprocess.run([sys.executable, "-c", script, str(root), *(str(n.uuid) for n in nodes)],
                   check=True, capture_output=True, text=True)
    report = kw.inspect_embedding_space_freshness("docs")
    assert report["generation_id"] != before[0]
    assert report["generation_id"] == kw.embedding_space("docs")["active"]["generation_id"]
    assert report["decision"] == {"kind": "serve_fresh"}


def undescribed_space(root, name="ab" * 32):
    """A space directory as a publication killed while creating it leaves it: no descriptor."""
    space = root / "embeddings" / "spaces" / name
    space.mkdir()
    (space / ".space.json.Ab12Cd.tmp").write_bytes(b'{"dimen')
    return space


def test_a_space_left_without_its_descriptor_is_ignored_then_removed(docs):
    kw, nodes, root = docs
    cid = kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=PROJECTION)
    space = undescribed_space(root)
    calls = [
        ("embedding_spaces", lambda: [s["compatibility_id"] for s in kw.embedding_spaces()],
         [cid]),
        ("embedding_space", lambda: kw.embedding_space("docs")["compatibility_id"], cid),
        ("find", lambda: kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs",
                                 limit=1).num_rows, 1),
        ("freshness", lambda: kw.inspect_embedding_space_freshness("docs")["state"], "fresh"),
        ("remove alias", lambda: kw.remove_embedding_space_alias("nothing"), False),
    ]
    for name, call, expected in calls:
        assert call() == expected, name
    assert space.exists()
    # The next publication, of any space, removes it.
    other = kw.publish_caller_embeddings("other", rows_of(nodes, VECTORS), dimensions=3,
                                         source_projection={"by": "other"})
    assert not space.exists()
    assert sorted(s["compatibility_id"] for s in kw.embedding_spaces()) == sorted([cid, other])
    assert kw.delete_embedding_space("other") is True
    assert [s["compatibility_id"] for s in kw.embedding_spaces()] == [cid]
    # So does the next open; a space being created keeps its directory while its lock is held.
    space = undescribed_space(root)
    kw.close()
    reopened = knotwright.KnotWright(str(root))
    assert not space.exists()
    assert reopened.embedding_space("docs")["compatibility_id"] == cid


def tree_files(base):
    """Every file and directory under `base` with its bytes, locks aside."""
    return {str(p.relative_to(base)): p.read_bytes() if p.is_file() else None
            for p in sorted(base.rglob("*")) if not p.name.endswith(".lock")}


def embedding_files(root):
    return tree_files(root / "embeddings")


def test_a_refused_catalog_change_changes_nothing_on_disk_or_in_any_view(tmp_path):
    a = knotwright.KnotWright(str(tmp_path))
    nodes = [a.add_node("Doc", title=t) for t in ("a", "b", "c")]
    b = knotwright.KnotWright(str(tmp_path))
    # Acknowledged after b opened: its publication moves the project on past b's generation.
    cid = a.publish_caller_embeddings("s1", rows_of(nodes, VECTORS), dimensions=3,
                                      source_projection=PROJECTION)
    moved = [[0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
    moved = rows_of([str(n.uuid) for n in nodes], moved)

    def views():
        hits = a.find(label="Doc", vector=[1.0, 0.0, 0.0], space="s1", limit=3)
        # The files last: a listing leaves the listing file for the next process.
        listed = (a.embedding_spaces(), b.embedding_spaces())
        return (embedding_files(tmp_path), *listed, hits.column("node_uuid").to_pylist())

    before = views()
    refused = [
        ("republish the alias from another source",
         lambda: b.publish_caller_embeddings("s1", moved, dimensions=3,
                                             source_projection={"by": "other"}, replace=True)),
        ("publish a new alias",
         lambda: b.publish_caller_embeddings("s2", moved, dimensions=3,
                                             source_projection={"by": "other"})),
        ("bind another alias", lambda: b.bind_embedding_space_alias("s3", cid)),
        ("set the default", lambda: b.set_default_embedding_space("s1")),
        ("remove the alias", lambda: b.remove_embedding_space_alias("s1")),
        ("delete the space", lambda: b.delete_embedding_space("s1")),
    ]
    texts = set()
    for name, call in refused:
        with pytest.raises(knotwright.ValidationError,
                           match="project generation changed before graph publication") as info:
            call()
        texts.add(str(info.value))
        assert views() == before, name
    # Refused before its vectors are written or at its publication, the call says the same.
    assert len(texts) == 1, texts
    assert knotwright.KnotWright(str(tmp_path)).embedding_spaces() == before[1]
    # What is acknowledged is what a later open serves.
    a.set_default_embedding_space("s1")
    assert knotwright.KnotWright(str(tmp_path)).embedding_space()["compatibility_id"] == cid


def test_a_space_that_lost_its_descriptor_keeps_its_files_and_hides_no_other(docs):
    kw, nodes, root = docs
    lost = kw.publish_caller_embeddings("lost", rows_of(nodes, VECTORS), dimensions=3,
                                        source_projection=PROJECTION)
    kept = kw.publish_caller_embeddings("kept", rows_of(nodes, VECTORS), dimensions=3,
                                        source_projection={"by": "kept"})
    kw.set_default_embedding_space("lost")
    space = root / "embeddings" / "spaces" / lost
    (space / "space.json").unlink()
    files = tree_files(space)

    def check(engine, listed):
        assert sorted(s["compatibility_id"] for s in engine.embedding_spaces()) == sorted(listed)
        assert engine.embedding_space("kept")["compatibility_id"] == kept
        assert engine.find(label="Doc", vector=[1.0, 0.0, 0.0], space="kept",
                           limit=1).num_rows == 1
        assert engine.inspect_embedding_space_freshness("kept")["state"] == "fresh"
        for call in (lambda: engine.embedding_space("lost"), lambda: engine.embedding_space(),
                     lambda: engine.find(label="Doc", vector=[1.0, 0.0, 0.0], space="lost",
                                         limit=1)):
            with pytest.raises(knotwright.StorageError) as raised:
                call()
            assert '"lost"' in str(raised.value) and str(space) in str(raised.value)

    check(kw, [kept])
    third = kw.publish_caller_embeddings("third", rows_of(nodes, VECTORS), dimensions=3,
                                         source_projection={"by": "third"})
    check(kw, [kept, third])
    kw.close()
    check(knotwright.KnotWright(str(root)), [kept, third])
    assert tree_files(space) == files


def test_a_kill_between_the_pointer_and_the_journal_leaves_the_space_fresh(docs):
    kw, nodes, root = docs
    cid = kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=PROJECTION)
    space = root / "embeddings" / "spaces" / cid
    replaced = (space / "mutations.json").read_bytes()
    moved = [[2.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.5, 0.5, 1.0]]
    kw.publish_caller_embeddings("docs", rows_of(nodes, moved), dimensions=3,
                                 source_projection=PROJECTION)
    generation = kw.embedding_space("docs")["active"]["generation_id"]
    # What a kill after active.json and before the reset leaves: the journal of the generation
    # replaced, as this or an earlier build wrote it.
    (space / "mutations.json").write_bytes(replaced)
    kw.close()
    reopened = knotwright.KnotWright(str(root))
    report = reopened.inspect_embedding_space_freshness("docs")
    assert (report["generation_id"], report["state"]) == (generation, "fresh")
    assert reopened.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs", limit=1).num_rows == 1


READER = """
import collections, sys, knotwright
root, rounds = sys.argv[1], int(sys.argv[2])
failures = collections.Counter()
for _ in range(rounds):
    try:
        kw = knotwright.KnotWright(root)
    except Exception as e:
        failures["open: " + str(e)] += 1
        continue
    for _ in range(5):
        for call in (lambda: kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs", limit=1),
                     lambda: kw.embedding_spaces(),
                     lambda: kw.inspect_embedding_space_freshness("docs")):
            try:
                call()
            except Exception as e:
                failures[type(e).__name__ + ": " + str(e)] += 1
    kw.close()
print(dict(failures))
"""


@pytest.mark.parametrize("projection", ["new", "same"])
def test_readers_in_another_process_never_fail_while_the_space_is_republished(docs, projection):
    import subprocess
    import sys

    kw, nodes, root = docs
    kw.publish_caller_embeddings("docs", rows_of(nodes, VECTORS), dimensions=3,
                                 source_projection=PROJECTION)
    reader = subprocess.Popen([sys.executable, "-c", READER, str(root), "15"],
                              stdout=subprocess.PIPE, text=True)
    i = 0
    while reader.poll() is None:
        i += 1
        # With a projection of its own each time, the alias moves to a new space.
        kw.publish_caller_embeddings(
            "docs", rows_of(nodes, [[1.0 + i, 0.0, 0.0], [0.0, 1.0, 0.0], [0.5, 0.5, 1.0]]),
            dimensions=3, source_projection={"by": str(i)} if projection == "new" else PROJECTION,
            replace=True)
    out, _ = reader.communicate()
    assert reader.returncode == 0
    assert out.strip() == "{}"
    assert i > 1


def test_a_space_an_alias_moved_off_keeps_its_generations_when_it_loses_its_pointer(docs):
    kw, nodes, root = docs
    old = kw.publish_caller_embeddings("moving", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=PROJECTION)
    kw.publish_caller_embeddings("moving", rows_of(nodes, [[2.0, 0.0, 0.0]] + VECTORS[1:]),
                                 dimensions=3, source_projection=PROJECTION)
    new = kw.publish_caller_embeddings("moving", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection={"by": "next"}, replace=True)
    assert new != old
    space = root / "embeddings" / "spaces" / old
    (space / "active.json").unlink()
    (space / "mutations.json").unlink()
    files = tree_files(space)
    kw.close()
    for engine in (knotwright.KnotWright(str(root)), knotwright.KnotWright(str(root))):
        assert tree_files(space) == files
        with pytest.raises(knotwright.StorageError) as raised:
            engine.embedding_spaces()
        assert "which no alias names" in str(raised.value)
        assert str(space) in str(raised.value)
        assert engine.embedding_space("moving")["compatibility_id"] == new
        engine.close()


# Each damage of one space's files, as a listing meets it: the error names that space's alias.
@pytest.mark.parametrize("damage", [
    lambda space, gen: (space / "space.json").write_text("{garbled"),
    lambda space, gen: (space / "active.json").write_text("{garbled"),
    lambda space, gen: (gen / "manifest.json").unlink(),
    lambda space, gen: (gen / "vectors.parquet").unlink(),
    lambda space, gen: (gen / "vectors.parquet").write_bytes(b"PAR1 not vectors"),
], ids=["space.json garbled", "active.json garbled", "manifest missing", "vectors missing",
        "vectors garbled"])
def test_a_damaged_space_is_named_by_its_alias_in_the_listing_error(docs, damage):
    kw, nodes, root = docs
    cid = kw.publish_caller_embeddings("damaged", rows_of(nodes, VECTORS), dimensions=3,
                                       source_projection=PROJECTION)
    kept = kw.publish_caller_embeddings("kept", rows_of(nodes, VECTORS), dimensions=3,
                                        source_projection={"by": "kept"})
    kw.bind_embedding_space_alias("also", cid)
    space = root / "embeddings" / "spaces" / cid
    gen = space / "generations" / kw.embedding_space("damaged")["active"]["generation_id"]
    kw.close()
    damage(space, gen)
    engine = knotwright.KnotWright(str(root))
    with pytest.raises(knotwright.KnotWrightError) as raised:
        engine.embedding_spaces()
    assert 'embedding space "also", "damaged" is damaged: ' in str(raised.value)
    assert engine.embedding_space("kept")["compatibility_id"] == kept
