import pytest

import knotwright


@pytest.fixture
def road():
    """a -> b -> d (w 1, 1), a -> c -> d (w 2, 3), c -> e over S; h is 0 at d, 1 elsewhere."""
    kw = knotwright.KnotWright()
    nodes = {name: kw.add_node("Place", name=name, h=0.0 if name == "d" else 1.0)
             for name in "abcde"}
    for src, dst, w, rel in [("a", "b", 1.0, "R"), ("b", "d", 1.0, "R"), ("a", "c", 2.0, "R"),
                             ("c", "d", 3.0, "R"), ("c", "e", 1.0, "S")]:
        kw.add_edge(nodes[src], rel, nodes[dst], w=w)
    return kw, nodes


# (source, target, keyword arguments); node names stand for their handles.
REQUESTS = [
    ("a", None, {"by": "bfs"}),
    ("a", "d", {"by": "dijkstra", "weight": "w"}),
    ("a", None, {"by": "dijkstra", "weight": "w", "via": "R"}),
    ("a", "d", {"by": "astar", "weight": "w", "heuristic": "h"}),
    ("a", "d", {"by": "yens", "k": 2, "weight": "w"}),
    ("a", "d", {"by": "max_flow_edges", "weight": "w"}),
    ("a", "d", {"by": "min_cost_max_flow", "capacity_property": "w", "cost_property": "w"}),
    ("a", None, {"by": "random_walk", "k": 3}),
    (None, None, {"by": "gomory_hu_tree", "directed": False, "weight": "w"}),
    (None, None, {"by": "min_steiner_tree", "directed": False, "weight": "w",
                  "terminal_uuids": ["d", "a"]}),
    (None, None, {"by": "prize_collecting_steiner_tree", "directed": False, "weight": "w",
                  "terminal_uuids": ["a"], "prize_property": "h"}),
]


def call_arguments(nodes, source, target, kwargs):
    args = [nodes[n].uuid if n else None for n in (source, target)]
    kwargs = dict(kwargs)
    if "terminal_uuids" in kwargs:
        kwargs["terminal_uuids"] = [nodes[n].uuid for n in kwargs["terminal_uuids"]]
    return args, kwargs


@pytest.mark.parametrize("source,target,kwargs", REQUESTS)
def test_replay_gives_the_verbs_table(road, source, target, kwargs):
    kw, nodes = road
    args, kwargs = call_arguments(nodes, source, target, kwargs)
    descriptor = kw.prepare_paths_invocation(*args, **kwargs)
    assert descriptor.verb == "paths"
    assert descriptor.algorithm == kwargs["by"]
    expected = kw.paths(*args, **kwargs)
    assert kw.invoke_descriptor(descriptor) == expected
    assert kw.invoke_descriptor_bytes(descriptor.canonical_bytes) == expected
    assert kw.prepare_paths_invocation(*args, **kwargs).canonical_bytes == \
        descriptor.canonical_bytes


@pytest.mark.parametrize("change", [
    # A selected edge's weight.
    "MATCH (:Place {name: 'a'})-[r:R]->(:Place {name: 'b'}) SET r.w = 5.0",
    # A new selected edge.
    "MATCH (x:Place {name: 'e'}), (y:Place {name: 'd'}) CREATE (x)-[:R {w: 1.0}]->(y)",
    # The heuristic of one node.
    "MATCH (x:Place {name: 'b'}) SET x.h = 0.5",
])
def test_a_write_makes_the_descriptor_stale(road, change):
    kw, nodes = road
    args = [nodes["a"], nodes["d"]]
    kwargs = {"by": "astar", "weight": "w", "heuristic": "h"}
    stale = kw.prepare_paths_invocation(*args, **kwargs)
    kw.execute(change)
    with pytest.raises(knotwright.ValidationError) as info:
        kw.invoke_descriptor(stale)
    assert info.value.code == "KW_PROJECTION_CHANGED"
    fresh = kw.prepare_paths_invocation(*args, **kwargs)
    assert kw.invoke_descriptor(fresh) == kw.paths(*args, **kwargs)


def test_a_write_outside_the_selection_keeps_the_descriptor(road):
    kw, nodes = road
    descriptor = kw.prepare_paths_invocation(nodes["a"], by="bfs", via="R")
    kw.execute("MATCH (x:Place {name: 'c'}), (y:Place {name: 'a'}) CREATE (x)-[:S]->(y)")
    assert kw.invoke_descriptor(descriptor) == kw.paths(nodes["a"], by="bfs", via="R")


def test_equal_requests_give_equal_descriptors(road):
    kw, nodes = road
    a, b, d = (nodes[n].uuid for n in "abd")
    prepare = kw.prepare_paths_invocation
    pairs = [
        # The walk's defaults are written out.
        (prepare(a, by="random_walk"), prepare(a, by="random_walk", walk_length=10, seed=0)),
        # Terminals once each, in byte order.
        (prepare(by="min_steiner_tree", directed=False, terminal_uuids=[d, a, d]),
         prepare(by="min_steiner_tree", directed=False, terminal_uuids=sorted([a, d]))),
        # No selector and "*" are one request; so are no terminals and an empty list.
        (prepare(a, by="bfs"), prepare(a, by="bfs", via="*", terminal_uuids=[])),
        # A handle, its UUID text and a property selector name one node.
        (prepare(nodes["a"], nodes["d"], by="dijkstra"),
         prepare(a.replace("-", "").upper(),
                 {"label": "Place", "property": "name", "value": "d"}, by="dijkstra")),
    ]
    for left, right in pairs:
        assert left.canonical_bytes == right.canonical_bytes
    # The walk's seed is a parameter, not part of the projection.
    one, two = prepare(a, by="random_walk", seed=1), prepare(a, by="random_walk", seed=2)
    assert one.canonical_bytes != two.canonical_bytes
    assert one.projection_fingerprint == two.projection_fingerprint
    assert prepare(b, by="dijkstra").canonical_bytes != prepare(a, by="dijkstra").canonical_bytes


def test_preparation_refusals(road):
    kw, nodes = road
    missing = "00000000-0000-4000-8000-000000000000"
    cases = [
        # The positional check comes before the selector is looked up.
        ((missing,), {"by": "min_steiner_tree"},
         "min_steiner_tree does not accept positional source or target selectors"),
        ((nodes["a"],), {"by": "gomory_hu_tree", "directed": False},
         "gomory_hu_tree does not accept positional source or target selectors"),
        ((missing,), {"by": "bfs"}, "node selector matched no nodes"),
        ((nodes["a"],), {"by": "astar"}, "astar requires a target selector"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(knotwright.ValidationError) as info:
            kw.prepare_paths_invocation(*args, **kwargs)
        assert str(info.value) == message
        assert info.value.code == "KW_VALIDATION"


def test_steiner_direction_is_checked_only_when_run(road):
    kw, nodes = road
    steiner = kw.prepare_paths_invocation(by="min_steiner_tree", terminal_uuids=[nodes["a"]])
    with pytest.raises(knotwright.ExecutionError):
        kw.invoke_descriptor(steiner)


def test_prepare_signature():
    sig = knotwright.KnotWright.prepare_paths_invocation.__text_signature__
    assert sig == knotwright.KnotWright.paths.__text_signature__


def test_a_cost_change_alone_makes_a_min_cost_descriptor_stale(road):
    kw, nodes = road
    kw.execute("MATCH ()-[r]->() SET r.c = 1.0")
    args = [nodes["a"], nodes["d"]]
    kwargs = {"by": "min_cost_max_flow", "capacity_property": "w", "cost_property": "c"}
    stale = kw.prepare_paths_invocation(*args, **kwargs)
    kw.execute("MATCH (:Place {name: 'c'})-[r:R]->(:Place {name: 'd'}) SET r.c = 2.0")
    with pytest.raises(knotwright.ValidationError) as info:
        kw.invoke_descriptor(stale)
    assert info.value.code == "KW_PROJECTION_CHANGED"
    fresh = kw.prepare_paths_invocation(*args, **kwargs)
    assert fresh.projection_fingerprint != stale.projection_fingerprint
    assert kw.invoke_descriptor(fresh) == kw.paths(*args, **kwargs)
