import pytest

import knotwright


@pytest.fixture
def triangles():
    """Two triangles of people joined by one edge."""
    kw = knotwright.KnotWright()
    for name in ["a", "b", "c", "d", "e", "f"]:
        kw.execute(f"CREATE (:Person {{name: '{name}'}})")
    for src, dst in [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("d", "e"), ("e", "f"),
                     ("f", "d")]:
        kw.execute(f"MATCH (x:Person {{name: '{src}'}}), (y:Person {{name: '{dst}'}}) "
                   "CREATE (x)-[:KNOWS]->(y)")
    return kw


REQUESTS = [
    ("prepare_rank_invocation", "rank", {"by": "degree"}),
    ("prepare_rank_invocation", "rank", {"by": "pagerank", "via": "KNOWS", "directed": False}),
    ("prepare_cluster_invocation", "cluster", {"by": "louvain"}),
    ("prepare_cluster_invocation", "cluster", {"by": "strongly_connected", "directed": True}),
    ("prepare_analyze_invocation", "analyze", {"by": "bridges", "directed": False}),
    ("prepare_analyze_invocation", "analyze", {"by": "triad_census"}),
]


@pytest.mark.parametrize("prepare,verb,kwargs", REQUESTS)
def test_replay_gives_the_verbs_table(triangles, prepare, verb, kwargs):
    descriptor = getattr(triangles, prepare)("Person", **kwargs)
    expected = getattr(triangles, verb)("Person", **kwargs)
    assert triangles.invoke_descriptor(descriptor) == expected
    assert triangles.invoke_descriptor_bytes(descriptor.canonical_bytes) == expected
    assert triangles.invoke_descriptor_bytes(bytearray(descriptor.canonical_bytes)) == expected
    # Nothing was written: the same request still prepares the same bytes.
    again = getattr(triangles, prepare)("Person", **kwargs)
    assert again.canonical_bytes == descriptor.canonical_bytes


@pytest.mark.parametrize("prepare,verb,kwargs", REQUESTS)
def test_a_write_makes_the_descriptor_stale(triangles, prepare, verb, kwargs):
    stale = getattr(triangles, prepare)("Person", **kwargs)
    triangles.execute("MATCH (x:Person {name: 'b'}), (y:Person {name: 'e'}) "
                      "CREATE (x)-[:KNOWS]->(y)")
    with pytest.raises(knotwright.ValidationError) as info:
        triangles.invoke_descriptor(stale)
    assert info.value.code == "KW_PROJECTION_CHANGED"
    assert str(info.value) == "the graph projection changed after descriptor preparation"
    with pytest.raises(knotwright.ValidationError):
        triangles.invoke_descriptor_bytes(stale.canonical_bytes)
    fresh = getattr(triangles, prepare)("Person", **kwargs)
    assert triangles.invoke_descriptor(fresh) == getattr(triangles, verb)("Person", **kwargs)


def with_version(data, version):
    head = bytearray(data)
    for i in range(4, 8):
        if head[i]:
            head[i] = version
    return bytes(head)


def test_bytes_that_do_not_decode(triangles):
    good = triangles.prepare_rank_invocation("Person", by="degree").canonical_bytes
    cases = [
        (with_version(good, 7), "KW_UNSUPPORTED_CONTRACT_VERSION",
         "unsupported invocation descriptor contract version 7"),
        (b"KWIX" + good[4:], "KW_DESCRIPTOR_INVALID",
         "invalid invocation descriptor: descriptor magic is not KWID"),
        (good + b"\x00", "KW_DESCRIPTOR_INVALID", None),
        (good[:10], "KW_DESCRIPTOR_INVALID", None),
    ]
    for data, code, message in cases:
        with pytest.raises(knotwright.ValidationError) as info:
            triangles.invoke_descriptor_bytes(data)
        assert info.value.code == code
        if message is not None:
            assert str(info.value) == message


def test_argument_types_and_closed_engine(triangles):
    descriptor = triangles.prepare_rank_invocation("Person", by="degree")
    cases = [
        (triangles.invoke_descriptor, descriptor.canonical_bytes,
         "argument 'descriptor': 'bytes' object is not an instance of 'InvocationDescriptor'"),
        (triangles.invoke_descriptor, None,
         "argument 'descriptor': 'NoneType' object is not an instance of 'InvocationDescriptor'"),
        (triangles.invoke_descriptor_bytes, "KWID", None),
    ]
    for method, argument, message in cases:
        with pytest.raises(TypeError) as info:
            method(argument)
        if message is not None:
            assert str(info.value) == message
    assert triangles.invoke_descriptor(descriptor=descriptor).num_rows == 6
    triangles.close()
    for method, argument in [(triangles.invoke_descriptor, descriptor),
                             (triangles.invoke_descriptor_bytes, descriptor.canonical_bytes)]:
        with pytest.raises(knotwright.LifecycleError):
            method(argument)
