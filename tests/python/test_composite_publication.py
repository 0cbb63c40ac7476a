"""Composite transactions from Python: identities against hashlib, mutation sequences and the
graphs they leave, refusals, replay and optimistic rebasing between two engines."""
import hashlib
import struct
import uuid

import pytest

import knotwright
from knotwright import _knotwright_rs as native

from knowledge_project import new_uuid, text_of


def fingerprint(domain, payload):
    name = domain.encode()
    return hashlib.sha256(b"KWFP" + b"\x01" + struct.pack(">H", len(name)) + name +
                          struct.pack(">IQ", 1, len(payload)) + payload).digest()


def v8(digest):
    raw = bytearray(digest[:16])
    raw[6] = (raw[6] & 0x0F) | 0x80
    raw[8] = (raw[8] & 0x3F) | 0x80
    return bytes(raw)


def text(s):
    data = s.encode()
    return struct.pack(">Q", len(data)) + data


def value_bytes(v):
    if v is None:
        return b"\x00"
    if isinstance(v, bool):
        return b"\x01" + bytes([int(v)])
    if isinstance(v, int):
        return b"\x02" + struct.pack(">q", v)
    if isinstance(v, float):
        return b"\x03" + (b"\x00" * 8 if v == 0.0 else struct.pack(">d", v))
    if isinstance(v, str):
        return b"\x04" + text(v)
    return b"\x05" + struct.pack(">Q", len(v)) + b"".join(value_bytes(x) for x in v)


def props_bytes(props):
    items = sorted(props.items(), key=lambda kv: kv[0].encode())
    return struct.pack(">Q", len(items)) + b"".join(text(k) + value_bytes(v) for k, v in items)


def identity(mutation_payload, actor=None):
    graph = fingerprint("knotwright/composite-graph-mutation-content", mutation_payload)
    head = b"KWCT" + struct.pack(">I", 1)
    head += b"\x00" if actor is None else b"\x01" + uuid.UUID(actor).bytes
    payload = head + graph + struct.pack(">14Q", *([0] * 14))
    return payload, fingerprint("knotwright/composite-request", payload)


def create_node_bytes(node, label, props):
    return b"\x00" + uuid.UUID(node).bytes + text(label) + props_bytes(props)


def mutations_payload(*encoded):
    return b"KWCG" + struct.pack(">IQ", 1, len(encoded)) + b"".join(encoded)


def node(n, label="Person", **props):
    return {"kind": "create_node", "node_uuid": n, "label": label, "properties": props}


@pytest.fixture
def kw(tmp_path):
    engine = knotwright.KnotWright(str(tmp_path))
    yield engine
    engine.close()


def publish(kw, mutations, knowledge=None, op=None, **kwargs):
    return kw.publish_composite_transaction(operation_uuid=op or new_uuid(),
                                            graph_mutations=mutations, knowledge=knowledge,
                                            **kwargs)


def people(kw):
    return kw.execute("MATCH (p) RETURN p.name AS name, p.age AS age ORDER BY name").to_pylist()


def test_identities_match_hashlib(kw):
    actor = new_uuid()
    empty, empty_id = identity(mutations_payload())
    with_actor, actor_id = identity(mutations_payload(), actor)
    assert (len(empty), len(with_actor)) == (153, 169)
    op = new_uuid()
    receipt = publish(kw, [], op=op).to_pylist()[0]
    assert receipt["content_fingerprint"] == empty_id
    generation = hashlib.sha256(b"knotwright-composite-generation/1" + uuid.UUID(op).bytes +
                                empty_id).digest()
    assert receipt["generation_uuid"] == v8(generation)
    assert receipt["request_identity"] == receipt["transaction_uuid"] == uuid.UUID(op).bytes
    assert publish(kw, [], actor_uuid=actor).to_pylist()[0]["content_fingerprint"] == actor_id

    # A property map in any order, and -0.0 as 0.0, encode alike.
    n = new_uuid()
    props = {"b": 0.0, "ab": [1, ["x", None]], "a": True}
    _, expected = identity(mutations_payload(create_node_bytes(n, "Person", props)))
    first = publish(kw, [node(n, b=-0.0, ab=[1, ["x", None]], a=True)]).to_pylist()[0]
    assert first["content_fingerprint"] == expected

    op_bytes = uuid.UUID(op).bytes
    payload = (b"KWPE" + struct.pack(">I", 1) + op_bytes + text("create_node") + b"\x00" +
               struct.pack(">q", 5))
    assert knotwright.composite_provenance_uuid(op, "create_node", 5) == \
        str(uuid.UUID(bytes=v8(fingerprint("knotwright/provenance-event", payload))))
    assert knotwright.composite_provenance_uuid(op, "create_node", 5, actor) != \
        knotwright.composite_provenance_uuid(op, "create_node", 5)


def test_receipt_replays_and_conflicts(kw):
    op, n = new_uuid(), new_uuid()
    first = publish(kw, [node(n, name="Ada")], op=op)
    assert first.schema.metadata[b"knotwright.composite_kind"] == b"receipt"
    generation = kw.execute("MATCH (p) RETURN count(p) AS c").to_pylist()
    assert publish(kw, [node(n, name="Ada")], op=op) == first
    assert kw.execute("MATCH (p) RETURN count(p) AS c").to_pylist() == generation
    with pytest.raises(knotwright.KnotWrightError) as err:
        publish(kw, [node(n, name="Bob")], op=op)
    assert err.value.code == "KW_IDEMPOTENCY_CONFLICT"
    assert "composite request identity reused with different canonical content" in str(err.value)


A, B = new_uuid(), new_uuid()
E = new_uuid()


def set_(target, prop, value, kind="set_node_property", key="node_uuid"):
    return {"kind": kind, key: target, "property": prop, "value": value}


def remove(target, prop):
    return {"kind": "remove_node_property", "node_uuid": target, "property": prop}


# Mutations applied in list order over a stored Ada (age 36) and Bob; the people left.
SEQUENCES = [
    ("remove then set keeps the set", [remove(A, "age"), set_(A, "age", 37)],
     [("Ada", 37), ("Bob", None)]),
    ("set then remove keeps the removal", [set_(A, "age", 37), remove(A, "age")],
     [("Ada", None), ("Bob", None)]),
    ("created then deleted does not exist",
     [node("{C}", name="Cy"), {"kind": "delete_node", "node_uuid": "{C}"}],
     [("Ada", 36), ("Bob", None)]),
    ("a set before the create reaches the new node",
     [set_("{C}", "age", 5), node("{C}", name="Cy")], [("Ada", 36), ("Bob", None), ("Cy", 5)]),
    ("the create's own map follows an earlier set",
     [set_("{C}", "name", "Old"), node("{C}", name="Cy"), set_("{C}", "age", 1)],
     [("Ada", 36), ("Bob", None), ("Cy", 1)]),
    ("a deleted stored node takes its properties along",
     [set_(B, "age", 9), {"kind": "delete_node", "node_uuid": B}], [("Ada", 36)]),
]


@pytest.mark.parametrize("mutations,expected", [(m, e) for _, m, e in SEQUENCES],
                         ids=[s[0] for s in SEQUENCES])
def test_mutation_sequences(kw, mutations, expected):
    publish(kw, [node(A, name="Ada", age=36), node(B, name="Bob")])
    c = new_uuid()

    def fill(m):
        return {k: (c if v == "{C}" else v) for k, v in m.items()}
    publish(kw, [fill(m) for m in mutations])
    assert [(p["name"], p["age"]) for p in people(kw)] == expected


def test_edges_and_their_properties(kw):
    publish(kw, [node(A, name="Ada"), node(B, name="Bob"),
                 {"kind": "create_edge", "edge_uuid": E, "source_uuid": A, "target_uuid": B,
                  "rel_type": "KNOWS", "properties": {"since": 2019}}])
    publish(kw, [set_(E, "since", 2020, "set_edge_property", "edge_uuid"),
                 set_(E, "note", "x", "set_edge_property", "edge_uuid"),
                 {"kind": "remove_edge_property", "edge_uuid": E, "property": "note"}])
    rows = kw.execute("MATCH (a)-[k:KNOWS]->(b) RETURN a.name AS a, b.name AS b, k.since AS s, "
                      "k.note AS n").to_pylist()
    assert rows == [{"a": "Ada", "b": "Bob", "s": 2020, "n": None}]
    publish(kw, [{"kind": "delete_edge", "edge_uuid": E}, {"kind": "delete_node", "node_uuid": A}])
    assert [p["name"] for p in people(kw)] == ["Bob"]
    assert kw.execute("MATCH ()-[k]->() RETURN count(k) AS c").to_pylist() == [{"c": 0}]


def test_dangling_relationships_are_refused(kw):
    publish(kw, [node(A, name="Ada"), node(B, name="Bob"),
                 {"kind": "create_edge", "edge_uuid": E, "source_uuid": A, "target_uuid": B,
                  "rel_type": "KNOWS"}])
    c = new_uuid()
    cases = [
        [{"kind": "delete_node", "node_uuid": A}],
        [node(c, name="Cy"), {"kind": "create_edge", "edge_uuid": new_uuid(), "source_uuid": c,
                              "target_uuid": B, "rel_type": "KNOWS"},
         {"kind": "delete_node", "node_uuid": c}],
    ]
    for mutations, named in zip(cases, [A, c]):
        with pytest.raises(knotwright.ValidationError) as err:
            publish(kw, mutations)
        assert str(err.value).endswith(
            "composite request deletes a node that still has relationships: " + named)
    assert [p["name"] for p in people(kw)] == ["Ada", "Bob"]


V4 = str(uuid.uuid4())
NIL = str(uuid.UUID(int=0))


def test_reference_refusals_in_order(kw):
    publish(kw, [node(A, name="Ada")])
    cases = [
        ({"contract_version": 2}, [], "composite request has an unsupported contract version"),
        ({"op": V4}, [], "composite request has an invalid request identity"),
        ({"actor_uuid": NIL}, [], "composite request has an invalid actor identity"),
        ({}, [node(V4)], "composite request has an invalid node identity"),
        ({}, [{"kind": "delete_edge", "edge_uuid": NIL}], "composite request has an invalid edge target"),
        ({}, [node(A)], "composite request reuses an occupied identity"),
        ({}, [{"kind": "create_edge", "edge_uuid": new_uuid(), "source_uuid": new_uuid(),
               "target_uuid": A, "rel_type": "KNOWS"}],
         "composite edge source_uuid does not resolve to a node"),
        ({}, [set_(new_uuid(), "x", 1)],
         "composite node mutation target does not resolve to a node"),
        ({}, [node(new_uuid(), label="a/b")], "not a plain file name"),
    ]
    for extra, mutations, message in cases:
        kwargs = dict(extra)
        op = kwargs.pop("op", None)
        with pytest.raises(knotwright.KnotWrightError) as err:
            publish(kw, mutations, op=op, **kwargs)
        assert message in str(err.value), message


def test_decode_errors(kw):
    good = node(new_uuid())
    cases = [
        ([1], None, TypeError, "graph_mutations entries must be dictionaries"),
        ([{"kind": "Create_node"}], None, TypeError, "unknown composite graph mutation kind \"Create_node\""),
        ([{"node_uuid": A}], None, TypeError, "composite entry requires op"),
        ([{"op": "set_node_property", "node_uuid": A, "property": "x"}], None, TypeError,
         "composite entry requires value"),
        ([dict(good, properties=[1])], None, TypeError, "composite mutation properties must be a dict"),
        ([dict(good, node_uuid=A.upper())], None, knotwright.ValidationError, "invalid UUID"),
        ([], {"lineage": ()}, TypeError, "composite knowledge.lineage must be a list"),
        ([], {"assertions": [{}, 1]}, TypeError, "composite knowledge.assertions entries must be dictionaries"),
        ([], {"provenance_events": [{"operation_uuid": A, "event_kind": "nope"}]},
         knotwright.ValidationError, "unknown composite provenance event_kind \"nope\""),
        ([], {"assertion_status": [{"status_event_uuid": A, "assertion_uuid": A, "status": "Supported"}]},
         knotwright.ValidationError, "unknown assertion status"),
        ([], {"reasoning": [{"content": 5}]}, TypeError, "composite reasoning content must be str or bytes"),
        ([], {"provenance_events": [{"operation_uuid": A, "event_kind": "create_node",
                                     "recorded_at_micros": 1, "provenance_uuid": B}]},
         knotwright.ValidationError, "composite provenance_uuid does not match the derived identity"),
    ]
    for mutations, knowledge, error, message in cases:
        with pytest.raises(error) as err:
            publish(kw, mutations, knowledge)
        assert message in str(err.value), message
    with pytest.raises(TypeError):
        kw.publish_composite_transaction(operation_uuid=new_uuid(), graph_mutations=())
    with pytest.raises(OverflowError):
        kw.publish_composite_transaction(operation_uuid=new_uuid(), graph_mutations=[],
                                         contract_version=2**32)


def test_single_writer_refuses_a_moved_project(tmp_path):
    first = knotwright.KnotWright(str(tmp_path))
    second = knotwright.KnotWright(str(tmp_path))
    publish(first, [node(A, name="Ada")])
    with pytest.raises(knotwright.KnotWrightError) as err:
        publish(second, [node(B, name="Bob")])
    assert err.value.code == "KW_IDEMPOTENCY_CONFLICT"
    assert "project generation changed before composite publication" in str(err.value)


def optimistic_pair(path):
    first = knotwright.KnotWright(str(path), write_mode="optimistic_multi_writer")
    second = knotwright.KnotWright(str(path), write_mode="optimistic_multi_writer")
    return first, second


def test_optimistic_adopts_and_publishes_on_top(tmp_path):
    first, second = optimistic_pair(tmp_path)
    publish(first, [node(A, name="Ada", age=1)])
    publish(second, [node(B, name="Bob")])
    assert [p["name"] for p in people(second)] == ["Ada", "Bob"]
    # The first engine follows the second's generation before it writes again.
    publish(first, [set_(A, "age", 2)])
    assert [(p["name"], p["age"]) for p in people(first)] == [("Ada", 2), ("Bob", None)]


def test_optimistic_conflicts(tmp_path):
    first, second = optimistic_pair(tmp_path)
    publish(first, [node(A, name="Ada", age=1), node(B, name="Bob")])
    publish(second, [set_(A, "age", 5)])
    # A capability enabled since the first engine opened ends its next publication.
    second.enable_capability(operation_uuid=new_uuid(), capability_id="provenance",
                             capability_version=1)
    with pytest.raises(knotwright.KnotWrightError) as err:
        publish(first, [set_(B, "age", 3)])
    assert err.value.code == "KW_WRITE_CONFLICT"
    assert "project capabilities or workspace configuration changed since open" in str(err.value)


def knowledge_project(path):
    kw = knotwright.KnotWright(str(path))
    for capability in ("provenance", "knowledge", "epistemic", "valid_time"):
        kw.enable_capability(operation_uuid=new_uuid(), capability_id=capability,
                             capability_version=1)
    return kw


def event(op, at, kind="create_assertion"):
    return {"operation_uuid": op, "event_kind": kind, "recorded_at_micros": at}


def test_knowledge_rows_publish_with_the_graph(tmp_path):
    kw = knowledge_project(tmp_path)
    op, a, n = new_uuid(), new_uuid(), new_uuid()
    p = knotwright.composite_provenance_uuid(op, "create_assertion", 1000)
    knowledge = {
        "provenance_events": [dict(event(op, 1000), provenance_uuid=p)],
        "assertions": [{"assertion_uuid": a, "claim": "ada exists", "provenance_uuid": p,
                        "recorded_at_micros": 1000}],
        "assertion_graph_refs": [{"assertion_uuid": a, "graph_uuid": n, "graph_kind": "node",
                                  "role": "subject", "ordinal": 0}],
        "assertion_status": [{"status_event_uuid": new_uuid(), "assertion_uuid": a,
                              "status": "supported", "provenance_uuid": p,
                              "recorded_at_micros": 1000}],
        "assertion_validity": [{"validity_event_uuid": new_uuid(), "assertion_uuid": a,
                                "valid_from": 0, "provenance_uuid": p,
                                "recorded_at_micros": 1000}],
    }
    receipt = publish(kw, [node(n, name="Ada")], knowledge, op=op).to_pylist()[0]
    assert (receipt["assertions_count"], receipt["assertion_status_count"]) == (1, 1)
    assert publish(kw, [node(n, name="Ada")], knowledge, op=op).to_pylist()[0] == receipt
    assert text_of(kw.assertion(a).to_pylist()[0]["assertion_uuid"]) == a
    assert kw.assertion_status(a).to_pylist()[0]["status"] == "supported"
    refs = kw.assertion_graph_refs(a).to_pylist()
    assert [text_of(r["graph_uuid"]) for r in refs] == [n]

    # A reference added to the committed assertion joins its list.
    op2 = new_uuid()
    publish(kw, [node(B, name="Bob")], {"assertion_graph_refs": [
        {"assertion_uuid": a, "graph_uuid": B, "graph_kind": "node", "role": "object",
         "ordinal": 0}]}, op=op2)
    assert sorted(text_of(r["graph_uuid"]) for r in kw.assertion_graph_refs(a).to_pylist()) == \
        sorted([n, B])


def claim(op, at, provenance_uuid, subject, event_at=None):
    """One event and one assertion on `subject` filed under it."""
    a = new_uuid()
    return {"provenance_events": [event(op, at if event_at is None else event_at)],
            "assertions": [{"assertion_uuid": a, "claim": "x", "provenance_uuid": provenance_uuid,
                            "recorded_at_micros": at}],
            "assertion_graph_refs": [{"assertion_uuid": a, "graph_uuid": subject,
                                      "graph_kind": "node", "role": "subject", "ordinal": 0}]}


def test_knowledge_refusals(tmp_path):
    bare = knotwright.KnotWright()
    op = new_uuid()
    p = knotwright.composite_provenance_uuid(op, "create_node", 1)
    n = new_uuid()
    lineage = [{"provenance_uuid": p, "subject_uuid": n, "subject_kind": "node", "role": "output",
                "ordinal": 0}]
    with pytest.raises(knotwright.KnotWrightError) as err:
        publish(bare, [node(n)], {"provenance_events": [event(op, 1, "create_node")],
                                  "lineage": lineage}, op=op)
    assert err.value.code == "KW_CAPABILITY_DISABLED" and "provenance" in str(err.value)

    kw = knowledge_project(tmp_path)
    # Lineage may only name an event of the request.
    with pytest.raises(knotwright.ValidationError) as err:
        publish(kw, [node(n)], {"lineage": lineage}, op=op)
    assert "lineage row names a provenance event outside the request" in str(err.value)
    # A row dated in the future would enter snapshots later without a publication.
    far = 2**62
    future = knotwright.composite_provenance_uuid(op, "create_assertion", far)
    with pytest.raises(knotwright.ValidationError) as err:
        publish(kw, [node(n)], claim(op, far, future, n), op=op)
    assert "composite recorded_at is outside the transaction window" in str(err.value)
    # A row dated before the event it is filed under.
    late = knotwright.composite_provenance_uuid(op, "create_assertion", 2000)
    with pytest.raises(knotwright.ValidationError) as err:
        publish(kw, [node(n)], claim(op, 1000, late, n, event_at=2000), op=op)
    assert "composite recorded_at is outside the transaction window" in str(err.value)
    # The event must carry the request's operation and actor.
    with pytest.raises(knotwright.KnotWrightError) as err:
        publish(kw, [], {"provenance_events": [event(new_uuid(), 1)]}, op=op)
    assert "composite provenance identity does not match request context" in str(err.value)


def test_events_of_a_committed_group_join_its_family(tmp_path):
    kw = knowledge_project(tmp_path)
    op, n, a, r, g = new_uuid(), new_uuid(), new_uuid(), new_uuid(), new_uuid()
    p = knotwright.composite_provenance_uuid(op, "create_assertion", 1000)
    first = claim(op, 1000, p, n)
    a = first["assertions"][0]["assertion_uuid"]
    first["reasoning"] = [{"content": "because", "reasoning_uuid": r, "assertion_uuid": a,
                           "kind": "logical_inference", "content_format": "text/plain",
                           "provenance_uuid": p, "recorded_at_micros": 1000}]
    first["hypothesis_groups"] = [{"group_uuid": g, "question_key": "who", "provenance_uuid": p,
                                   "recorded_at_micros": 1000}]
    publish(kw, [node(n)], first, op=op)

    op2 = new_uuid()
    p2 = knotwright.composite_provenance_uuid(op2, "create_assertion", 2000)

    def membership(at):
        return {"membership_event_uuid": new_uuid(), "operation_uuid": op2, "group_uuid": g,
                "assertion_uuid": a, "action": "added", "reasoning_uuid": r,
                "provenance_uuid": p2, "recorded_at_micros": at}
    second = {"provenance_events": [event(op2, 2000)], "hypothesis_membership": [membership(2000)]}
    publish(kw, [], second, op=op2)
    members = kw.hypothesis_members(g).to_pylist()
    assert [text_of(m["assertion_uuid"]) for m in members] == [a]

    # An event dated before the group's newest committed one would rewrite past cutoffs.
    op3 = new_uuid()
    p3 = knotwright.composite_provenance_uuid(op3, "create_assertion", 1500)
    late = dict(membership(1500), operation_uuid=op3, provenance_uuid=p3, action="removed")
    with pytest.raises(knotwright.ValidationError) as err:
        publish(kw, [], {"provenance_events": [event(op3, 1500)],
                         "hypothesis_membership": [late]}, op=op3)
    assert "composite recorded_at is outside the transaction window" in str(err.value)


ONTOLOGY = """\
ontology_id: lib
version: '1'
entity_types:
  - name: Person
properties:
  - {owner: Person, name: name, type: utf8}
  - {owner: Person, name: age, type: int64}
"""


@pytest.mark.parametrize("mode", ["advisory", "strict"])
def test_property_changes_reach_typed_nodes(tmp_path, mode):
    (tmp_path / "lib.yaml").write_text(ONTOLOGY)
    (tmp_path / "p").mkdir()
    kw = knotwright.KnotWright(str(tmp_path / "p"))
    kw.adopt_ontology(str(tmp_path / "lib.yaml"), mode, operation_uuid=str(uuid.uuid4()))

    def ages():
        return kw.execute("MATCH (p:Person) RETURN p.name AS name, p.age AS age").to_pylist()
    publish(kw, [node(A, name="Ada", age=1)])
    publish(kw, [set_(A, "age", 2)])
    assert ages() == [{"name": "Ada", "age": 2}]
    publish(kw, [remove(A, "age")])
    assert ages() == [{"name": "Ada", "age": None}]
    robot = [node(new_uuid(), label="Robot")]
    if mode == "strict":
        with pytest.raises(knotwright.OntologyError) as err:
            publish(kw, robot)
        assert "composite request uses an undeclared entity type" in str(err.value)
    else:
        publish(kw, robot)
    # The label outlives the ontology it was declared by.
    kw.clear_ontology(operation_uuid=str(uuid.uuid4()))
    kw.close()
    kw = knotwright.KnotWright(str(tmp_path / "p"))
    assert ages() == [{"name": "Ada", "age": None}]


def test_rows_under_a_committed_event_keep_its_actor(tmp_path):
    kw = knowledge_project(tmp_path)
    n, mine, other = new_uuid(), new_uuid(), new_uuid()
    publish(kw, [node(n)])
    row = kw.create_assertion(operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="c",
                              graph_refs=[{"graph_uuid": n, "graph_kind": "node",
                                           "role": "subject", "ordinal": 0}],
                              actor_uuid=mine).to_pylist()[0]
    a, p = text_of(row["assertion_uuid"]), text_of(row["provenance_uuid"])
    at = int(row["recorded_at"].timestamp() * 1_000_000) + 1

    def evidence():
        return {"evidence": [{"evidence_uuid": new_uuid(), "assertion_uuid": a,
                              "source_uuid": new_uuid(), "source_kind": "document",
                              "role": "supports", "provenance_uuid": p,
                              "recorded_at_micros": at}]}
    with pytest.raises(knotwright.ValidationError) as err:
        publish(kw, [], evidence(), actor_uuid=other)
    assert "actor_uuid does not match the provenance event" in str(err.value)
    publish(kw, [], evidence(), actor_uuid=mine)
    assert len(kw.list_evidence_links().to_pylist()) == 1


def test_every_family_in_one_request(tmp_path):
    kw = knowledge_project(tmp_path)
    op, n, at = new_uuid(), new_uuid(), 1000
    p = knotwright.composite_provenance_uuid(op, "create_assertion", at)
    a1, a2, c1, r1, s2, g = (new_uuid() for _ in range(6))

    def filed(row, later=0):
        return dict(row, provenance_uuid=p, recorded_at_micros=at + later)

    def ref(a):
        return {"assertion_uuid": a, "graph_uuid": n, "graph_kind": "node", "role": "subject",
                "ordinal": 0}
    knowledge = {
        "provenance_events": [event(op, at)],
        "lineage": [{"provenance_uuid": p, "subject_uuid": n, "subject_kind": "node",
                     "role": "output", "ordinal": 0}],
        "assertions": [filed({"assertion_uuid": a, "claim": "c"}) for a in (a1, a2)],
        "assertion_graph_refs": [ref(a1), ref(a2)],
        "confidence_assessments": [filed({"confidence_uuid": c1, "assertion_uuid": a1,
                                          "policy": "explicit", "value": 0.5})],
        "evidence": [filed({"evidence_uuid": new_uuid(), "assertion_uuid": a1,
                            "source_uuid": new_uuid(), "source_kind": "document",
                            "role": "supports", "weight": 0.5})],
        "reasoning": [filed({"content": b"because", "reasoning_uuid": r1, "assertion_uuid": a1,
                             "kind": "decision_rationale", "content_format": "text/plain"})],
        "assertion_status": [
            filed({"status_event_uuid": new_uuid(), "assertion_uuid": a1, "status": "supported",
                   "confidence_uuid": c1, "reasoning_uuid": r1}),
            filed({"status_event_uuid": s2, "assertion_uuid": a1, "status": "superseded",
                   "reasoning_uuid": r1}, 1)],
        "assertion_supersessions": [filed({"supersession_uuid": new_uuid(),
                                           "prior_assertion_uuid": a1,
                                           "replacement_assertion_uuid": a2,
                                           "status_event_uuid": s2, "reasoning_uuid": r1}, 1)],
        "hypothesis_groups": [filed({"group_uuid": g, "question_key": "q"})],
        "hypothesis_membership": [filed({"membership_event_uuid": new_uuid(), "operation_uuid": op,
                                         "group_uuid": g, "assertion_uuid": a2,
                                         "action": "added", "reasoning_uuid": r1}, 2)],
        "hypothesis_selection": [filed({"selection_event_uuid": new_uuid(), "operation_uuid": op,
                                        "group_uuid": g, "selected_assertion_uuid": a2,
                                        "reasoning_uuid": r1}, 2)],
        "assertion_validity": [filed({"validity_event_uuid": new_uuid(), "assertion_uuid": a2,
                                      "valid_from": 0, "valid_to": 10}, 2)],
    }
    receipt = publish(kw, [node(n)], knowledge, op=op).to_pylist()[0]
    counts = [receipt[f"{name}_count"] for name in knowledge]
    assert counts == [len(rows) for rows in knowledge.values()]
    assert kw.assertion_status(a1).to_pylist()[0]["status"] == "superseded"
    assert [text_of(m["assertion_uuid"]) for m in kw.hypothesis_members(g).to_pylist()] == [a2]
    assert text_of(kw.hypothesis_selection(g).to_pylist()[0]["selected_assertion_uuid"]) == a2
    for listed in (kw.list_assertion_supersessions(), kw.list_confidence_assessments(),
                   kw.list_reasoning(), kw.list_assertion_validity(), kw.list_evidence_links()):
        assert listed.num_rows == 1
    history = kw.list_provenance_history().to_pylist()
    assert [text_of(h["subject_uuid"]) for h in history] == [n]
    assert publish(kw, [node(n)], knowledge, op=op).to_pylist()[0] == receipt
