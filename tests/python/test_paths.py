import uuid

import pyarrow as pa
import pytest

import knotwright


@pytest.fixture
def road():
    """a -> b -> d (weights 1, 1) and a -> c -> d (weights 2, 3); c also reaches e over S."""
    kw = knotwright.KnotWright()
    nodes = {name: kw.add_node("Place", name=name, h=0.0 if name == "d" else 1.0)
             for name in "abcde"}
    for src, dst, w, rel in [("a", "b", 1.0, "R"), ("b", "d", 1.0, "R"), ("a", "c", 2.0, "R"),
                             ("c", "d", 3.0, "R"), ("c", "e", 1.0, "S")]:
        kw.add_edge(nodes[src], rel, nodes[dst], w=w)
    return kw, nodes


def names_of(nodes, uuids):
    by_uuid = {uuid.UUID(n.uuid).bytes: name for name, n in nodes.items()}
    return [by_uuid[u] for u in uuids]


def test_bfs_end_to_end(road):
    kw, nodes = road
    table = kw.paths(nodes["a"], by="bfs")
    assert isinstance(table, pa.Table)
    assert table.column_names == ["source_uuid", "target_uuid", "cost", "path"]
    meta = table.schema.metadata
    assert meta[b"knotwright.algorithm"] == b"bfs"
    assert meta[b"knotwright.verb"] == b"paths"
    paths = [names_of(nodes, p) for p in table.column("path").to_pylist()]
    assert paths[0] == ["a"]
    assert sorted(map(len, paths)) == [1, 2, 2, 3, 3]
    assert table.column("cost").to_pylist() == [0.0, 1.0, 1.0, 2.0, 2.0]
    # A UUID text selects the same node as its handle.
    again = kw.paths(nodes["a"].uuid, nodes["d"].uuid, by="bfs")
    assert again.num_rows == 1 and again.column("cost").to_pylist() == [2.0]


def test_dijkstra_weighted_and_undirected(road):
    kw, nodes = road
    table = kw.paths(nodes["a"], nodes["d"], by="dijkstra", weight="w")
    assert table.num_rows == 1
    row = table.to_pylist()[0]
    assert row["cost"] == 2.0
    assert names_of(nodes, row["path"]) == ["a", "b", "d"]
    back = kw.paths(nodes["d"], nodes["a"], by="dijkstra", weight="w", directed=False)
    assert names_of(nodes, back.column("path").to_pylist()[0]) == ["d", "b", "a"]
    none = kw.paths(nodes["d"], nodes["a"], by="dijkstra", weight="w")
    assert none.num_rows == 0
    only_s = kw.paths(nodes["a"], by="bfs", via="S")
    assert only_s.num_rows == 1
    astar = kw.paths(nodes["a"], nodes["d"], by="astar", weight="w", heuristic="h")
    assert astar.column("cost").to_pylist() == [2.0]


def test_traversals_and_flows(road):
    kw, nodes = road
    dfs = kw.paths(nodes["a"], by="dfs")
    assert dfs.column_names == ["node_uuid", "depth", "order"]
    assert dfs.column("order").to_pylist() == list(range(5))
    walks = kw.paths(nodes["a"], by="random_walk", k=3, walk_length=2, seed=5)
    assert walks.column_names == ["start_uuid", "walk"]
    assert walks.num_rows == 3
    assert walks.to_pylist() == kw.paths(nodes["a"], by="random_walk", k=3, walk_length=2,
                                         seed=5).to_pylist()
    flow = kw.paths(nodes["a"], nodes["d"], by="max_flow", weight="w")
    assert flow.column_names == ["source_uuid", "sink_uuid", "flow"]
    assert flow.column("flow").to_pylist() == [3.0]
    edges = kw.paths(nodes["a"], nodes["d"], by="max_flow_edges", weight="w")
    assert edges.num_rows == 5
    assert sorted(edges.column("flow").to_pylist()) == [0.0, 1.0, 1.0, 2.0, 2.0]
    cut = kw.paths(nodes["a"], nodes["d"], by="min_cut", weight="w")
    assert cut.column("cut_value").to_pylist() == [3.0]


def test_ranked_and_all_pairs(road):
    kw, nodes = road
    yens = kw.paths(nodes["a"], nodes["d"], by="yens", k=3, weight="w")
    assert yens.column_names == ["source_uuid", "target_uuid", "rank", "cost", "path"]
    assert yens.column("rank").to_pylist() == [1, 2]
    assert yens.column("cost").to_pylist() == [2.0, 5.0]
    for by in ["dijkstra_all_pairs", "floyd_warshall"]:
        table = kw.paths(nodes["a"], by=by, weight="w")
        assert table.num_rows == 7  # a:4, b:1, c:2
    closure = kw.paths(nodes["e"], by="transitive_closure")
    assert closure.column_names == ["source_uuid", "target_uuid"]
    assert closure.num_rows == 7
    tree = kw.paths(by="gomory_hu_tree", directed=False, weight="w")
    assert tree.column_names == ["source_uuid", "target_uuid", "cut_value"]
    assert tree.num_rows == 4


def test_min_cost_flow(road):
    kw, nodes = road
    table = kw.paths(nodes["a"], nodes["d"], by="min_cost_max_flow", cost_property="w")
    assert table.column_names == ["source_uuid", "sink_uuid", "flow", "cost"]
    # Unit capacities: one unit over a-b-d (cost 2), one over a-c-d (cost 5).
    assert table.to_pylist()[0]["flow"] == 2.0 and table.to_pylist()[0]["cost"] == 7.0
    edges = kw.paths(nodes["a"], nodes["d"], by="min_cost_max_flow_edges", capacity_property="w",
                     cost_property="w")
    assert edges.column_names == ["edge_uuid", "source_uuid", "target_uuid", "flow", "unit_cost",
                                  "flow_cost"]
    assert edges.num_rows == 5
    assert sum(edges.column("flow_cost").to_pylist()) == 1.0 * 1 + 1.0 * 1 + 2.0 * 2 + 3.0 * 2


def test_min_steiner_tree(road):
    kw, nodes = road
    tree = kw.paths(by="min_steiner_tree", directed=False, weight="w",
                    terminal_uuids=[nodes["a"], nodes["d"], nodes["a"]])
    assert tree.column_names == ["edge_uuid", "source_uuid", "target_uuid", "weight"]
    assert tree.column("weight").to_pylist() == [1.0, 1.0]
    prize = kw.paths(by="prize_collecting_steiner_tree", directed=False, weight="w",
                     terminal_uuids=[nodes["a"]], prize_property="h")
    assert prize.column_names == ["edge_uuid", "source_uuid", "target_uuid", "weight"]
    # Prizes b, c, e are 1.0 and d is 0.0: the edge a-b (1.0) costs what leaving b out costs,
    # so the terminal alone wins.
    assert prize.num_rows == 0


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {"by": "dijkstra"}, "dijkstra requires a source selector"),
        (("a",), {"by": "dijkstra", "k": 2}, "dijkstra k must be 1"),
        (("a",), {"by": "bfs", "weight": "w"}, "bfs does not accept an edge weight property"),
        (("a",), {"by": "bfs", "via": ""}, 'invalid paths relationship selector ""'),
        (("a",), {"by": "astar"}, "astar requires a target selector"),
        (("a",), {"by": "gomory_hu_tree", "directed": False},
         "gomory_hu_tree does not accept positional source or target selectors"),
        ((), {"by": "gomory_hu_tree"}, "gomory_hu_tree requires directed=false"),
        (("a",), {"by": "Dijkstra"},
         "unknown paths algorithm `Dijkstra`; use a catalogued `by=` value"),
        (("a",), {"by": "dfs", "seed": 3}, "dfs does not accept random-walk options"),
    ],
)
def test_paths_refusals(road, args, kwargs, message):
    kw, nodes = road
    with pytest.raises(knotwright.ValidationError) as info:
        kw.paths(*[nodes[a] for a in args], **kwargs)
    assert str(info.value) == message


def test_paths_selector_and_argument_errors(road):
    kw, nodes = road
    with pytest.raises(TypeError) as info:
        kw.paths(nodes["a"])
    assert str(info.value) == "KnotWright.paths() missing 1 required keyword argument: 'by'"
    with pytest.raises(knotwright.ValidationError) as info:
        kw.paths(str(uuid.uuid4()), by="bfs")
    assert str(info.value) == "node selector matched no nodes"
    with pytest.raises(knotwright.ValidationError):
        kw.paths("not a uuid", by="bfs")
    with pytest.raises(knotwright.ExecutionError) as info:
        kw.paths(by="min_steiner_tree", terminal_uuids=[nodes["a"], nodes["b"]])
    assert str(info.value).endswith("min_steiner_tree invalid option directed: must be false")
    # A selector that would name a file outside the workspace is refused, never read.
    with pytest.raises(knotwright.ValidationError) as info:
        kw.paths(nodes["a"], by="dfs", via="../R")
    assert str(info.value) == 'invalid paths relationship selector "../R"'


def test_paths_signature():
    sig = knotwright.KnotWright.paths.__text_signature__
    assert sig.startswith("($self, source=None, target=None, *, by, via=None")


def test_property_selectors(road):
    kw, nodes = road
    by_name = {"label": "Place", "property": "name", "value": "a"}
    assert kw.paths(by_name, {"label": "Place", "property": "name", "value": "d"},
                    by="bfs") == kw.paths(nodes["a"], nodes["d"], by="bfs")
    tree = kw.paths(by="min_steiner_tree", directed=False, weight="w",
                    terminal_uuids=[by_name, {"label": "Place", "property": "name", "value": "d"}])
    assert tree.column("weight").to_pylist() == [1.0, 1.0]
    resolved = [
        ({"label": "Place", "property": "name", "value": "z"}, "node selector matched no nodes"),
        # Values compare by kind: the integer 1 is not the stored float 1.0.
        ({"label": "Place", "property": "h", "value": 1}, "node selector matched no nodes"),
        ({"label": "Town", "property": "name", "value": "a"}, "node selector matched no nodes"),
        ({"label": "Place", "property": "h", "value": 1.0},
         "node selector matched 4 nodes and is ambiguous"),
        ({"label": "Place", "property": "", "value": 1.0}, 'invalid node selector property ""'),
        ({"label": " Place", "property": "h", "value": 1.0},
         'invalid node selector label " Place"'),
        # Null and NaN equal no stored value: refused, not answered with no nodes.
        ({"label": "Place", "property": "h", "value": None}, "node selector value cannot be null"),
        ({"label": "Place", "property": "h", "value": float("nan")},
         "node selector value must be finite"),
        ({"label": "Place", "property": "h", "value": float("-inf")},
         "node selector value must be finite"),
        ({"label": "Place", "property": "h", "value": [1, [2.0, None]]},
         "node selector value cannot be null"),
        ({"label": "Place", "property": "h", "value": [1.0, float("nan")]},
         "node selector value must be finite"),
        ({"label": "Place", "property": "h", "value": []}, "node selector matched no nodes"),
        # The texts are checked before the value.
        ({"label": "Place", "property": "h\x85", "value": None},
         'invalid node selector property "h\x85"'),
        ({"label": "\u00a0Place", "property": "h", "value": None},
         'invalid node selector label "\u00a0Place"'),
    ]
    for selector, message in resolved:
        with pytest.raises(knotwright.ValidationError) as info:
            kw.paths(selector, by="bfs")
        assert str(info.value) == message
    converted = [
        ({"label": "Place", "property": "name"},
         "property selector must contain exactly label, property, and value"),
        ({"label": "Place", "property": "name", "value": "a", "x": 1},
         "property selector must contain exactly label, property, and value"),
        ({"lable": "Place", "property": "name", "value": "a"}, "property selector requires label"),
        ({"label": "Place", "prop": "name", "value": "a"}, "property selector requires property"),
        ({"label": "Place", "property": "name", "val": "a"}, "property selector requires value"),
        (7, "node selector must be a UUID string, NodeHandle, or label/property/value dict"),
        (b"\x00" * 16,
         "node selector must be a UUID string, NodeHandle, or label/property/value dict; `source` "
         "got bytes: a UUID the engine handed back (16 bytes) is passed as uuid.UUID(bytes=value)"),
    ]
    for selector, message in converted:
        with pytest.raises(TypeError) as info:
            kw.paths(selector, by="bfs")
        assert str(info.value) == message
    with pytest.raises(TypeError):
        kw.paths({"label": 3, "property": "name", "value": "a"}, by="bfs")
    # A node deleted after its properties were written no longer matches.
    kw.execute("MATCH (x:Place {name: 'e'}) DETACH DELETE x")
    with pytest.raises(knotwright.ValidationError) as info:
        kw.paths({"label": "Place", "property": "name", "value": "e"}, by="bfs")
    assert str(info.value) == "node selector matched no nodes"


def test_uuid_text_forms(road):
    kw, nodes = road
    a = nodes["a"].uuid
    expected = kw.paths(nodes["a"], by="bfs")
    for text in [a.upper(), a.replace("-", ""), "{" + a + "}", "urn:uuid:" + a, uuid.UUID(a)]:
        assert kw.paths(text, by="bfs") == expected
    # Steiner terminals take the canonical text only.
    for text, message in [(a.upper(), f'invalid Steiner terminal UUID "{a.upper()}"'),
                          (a.replace("-", ""), f'invalid Steiner terminal UUID "{a.replace("-", "")}"'),
                          ("x" * 36, f'invalid node UUID "{"x" * 36}"')]:
        with pytest.raises(knotwright.ValidationError) as info:
            kw.paths(by="min_steiner_tree", directed=False, terminal_uuids=[text])
        assert str(info.value) == message


def test_terminal_sequences(road):
    kw, nodes = road
    a, d = nodes["a"].uuid, nodes["d"].uuid
    expected = kw.paths(by="min_steiner_tree", directed=False, weight="w", terminal_uuids=[a, d])
    # Any sequence of canonical texts, order and repeats free.
    for terminals in [(d, a), [d, a, d]]:
        assert kw.paths(by="min_steiner_tree", directed=False, weight="w",
                        terminal_uuids=terminals) == expected
    for terminals, error, message in [
            (a, TypeError, "Can't extract `str` to `Vec`"),
            ((a, 5), TypeError, "'int' object is not an instance of 'str'")]:
        with pytest.raises(error) as info:
            kw.paths(by="min_steiner_tree", directed=False, terminal_uuids=terminals)
        assert str(info.value) == message


def bulk_uuid7() -> uuid.UUID:
    raw = bytearray(uuid.uuid4().bytes)
    raw[6] = 0x70 | (raw[6] & 0x0F)
    return uuid.UUID(bytes=bytes(raw))


# Enough relationships for several row groups of weights: a double column in the edges' order is
# placed group by group beside the others, an integer column by the chain of guesses, and a
# missing weight in a late group is still refused.
@pytest.mark.parametrize("weights, refused", [
    (lambda n: [float(1 + (i * 7) % 13) for i in range(n)], False),
    (lambda n: [1 + (i * 7) % 13 for i in range(n)], False),
    (lambda n: [None if i == n - 5 else float(1 + (i * 7) % 13) for i in range(n)], True),
])
def test_dijkstra_weights_over_many_row_groups(weights, refused):
    import random

    rng = random.Random(5)
    hubs, leaves = 300, 150_000
    kw = knotwright.KnotWright()
    ids = kw.add_nodes("N", pa.table({"i": list(range(1 + hubs + leaves))}),
                       operation_uuid=bulk_uuid7()).column("entity_uuid")
    ends = [(0, 1 + h) for h in range(hubs)]
    ends += [(1 + rng.randrange(hubs), 1 + hubs + leaf) for leaf in range(leaves) for _ in range(3)]
    w = weights(len(ends))
    kw.add_edges("R", pa.table({"src_id": ids.take(pa.array([s for s, _ in ends])),
                                "dst_id": ids.take(pa.array([d for _, d in ends])),
                                "w": w}), operation_uuid=bulk_uuid7())
    source = uuid.UUID(bytes=ids[0].as_py())
    if refused:
        with pytest.raises(knotwright.KnotWrightError, match="edge weight is missing"):
            kw.paths(source, by="dijkstra", weight="w")
        return
    best = {0: 0.0}
    for (s, d), weight in zip(ends, w):
        best[d] = min(best.get(d, float("inf")), best[s] + weight)
    table = kw.paths(source, by="dijkstra", weight="w")
    position = {ids[i].as_py(): i for i in range(len(ids))}
    got = {position[t]: c for t, c in zip(table.column("target_uuid").to_pylist(),
                                          table.column("cost").to_pylist())}
    assert got == best
