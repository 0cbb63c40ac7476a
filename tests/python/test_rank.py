import math

import pyarrow as pa
import pytest

import knotwright

MEMBERS = [
    "pagerank", "betweenness", "closeness", "harmonic_closeness", "degree", "eigenvector",
    "article_rank", "hits_hub", "hits_authority", "celf", "clustering_coefficient",
    "triangles", "k_core", "preferential_attachment", "adamic_adar", "common_neighbors",
    "resource_allocation", "total_neighbors",
]


@pytest.fixture
def people():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (a:Person {name: 'ann'})-[:KNOWS]->(b:Person {name: 'bob'}), "
               "(b)-[:KNOWS]->(c:Person {name: 'cy'}), (c)-[:KNOWS]->(a), "
               "(a)-[:KNOWS]->(d:Person {name: 'dee'})")
    return kw


def node_properties(kw, prop):
    rows = kw.execute(f"MATCH (p:Person) RETURN p.node_uuid AS u, p.{prop} AS v").to_pylist()
    return {row["u"]: row["v"] for row in rows}


@pytest.mark.parametrize("by", MEMBERS)
def test_every_member_scores_every_person(people, by):
    table = people.rank("Person", by=by, directed=False)
    assert table.column_names[:2] == ["node_uuid", "score"]
    assert table.num_rows == 4
    assert table.schema.metadata[b"knotwright.algorithm"] == by.encode()
    assert all(math.isfinite(s) for s in table.column("score").to_pylist())


def test_pagerank_sums_to_one_in_node_order(people):
    table = people.rank("Person", by="pagerank")
    assert table.schema.field("score").type == pa.float64()
    assert sum(table.column("score").to_pylist()) == pytest.approx(1.0, abs=1e-12)
    assert table.column("name").to_pylist() == ["ann", "bob", "cy", "dee"]
    again = people.rank("Person", by="pagerank")
    assert again.equals(table)


def test_local_clustering_coefficient_is_clustering_coefficient(people):
    table = people.rank("Person", by="local_clustering_coefficient", directed=False)
    assert table.schema.metadata[b"knotwright.algorithm"] == b"clustering_coefficient"
    scores = dict(zip(table.column("name").to_pylist(), table.column("score").to_pylist()))
    assert scores == pytest.approx({"ann": 1 / 3, "bob": 1.0, "cy": 1.0, "dee": 0.0})


def test_write_property_stores_the_scores(people):
    table = people.rank("Person", by="pagerank", write_property="pr")
    written = node_properties(people, "pr")
    assert written == dict(zip(table.column("node_uuid").to_pylist(),
                               table.column("score").to_pylist()))
    # The property is part of the label's data from now on, for the next run too.
    assert "pr" in people.rank("Person", by="degree").column_names
    # A second write replaces the values.
    people.rank("Person", by="degree", write_property="pr")
    assert sorted(node_properties(people, "pr").values()) == [0.0, 1 / 3, 1 / 3, 2 / 3]


AMBIGUOUS = ("C++ algorithm execution failed: invalid algorithm property materialization: "
             "property column {} is ambiguous across selected tables or result fields")


@pytest.mark.parametrize("write_property", [None, "pr"])
def test_user_property_named_score_makes_the_answer_ambiguous(people, write_property):
    people.execute("MATCH (p:Person {name: 'bob'}) SET p.score = 'user'")
    with pytest.raises(knotwright.ExecutionError) as info:
        people.rank("Person", by="pagerank", write_property=write_property)
    assert str(info.value) == AMBIGUOUS.format("score")
    assert info.value.code == "KW_EXECUTION"
    assert set(node_properties(people, "pr").values()) == {None}


@pytest.mark.parametrize(
    "verb, by, column", [("rank", "pagerank", "score"), ("cluster", "components", "community_id")])
@pytest.mark.parametrize(
    "label, names",
    [("Person", ["ann", "bob", "cy", "dee"]), ("Nobody", []), ("Book", None)],
    ids=["label beside it", "label with no nodes", "label holding it"])
def test_a_property_only_other_labels_hold_is_not_the_labels(people, verb, by, column, label,
                                                             names):
    # Without an ontology every label's nodes keep their properties in one table: what only a
    # Book holds is no Person's, so it neither clashes with the result's column nor joins it.
    people.execute(f"CREATE (:Book {{{column}: 'mine', title: 'Notes'}})")
    run = getattr(people, verb)
    if names is None:
        with pytest.raises(knotwright.ExecutionError) as info:
            run(label, by=by)
        assert str(info.value) == AMBIGUOUS.format(column)
        return
    table = run(label, by=by)
    assert table.column_names == ["node_uuid", column] + (["name"] if names else [])
    assert sorted(table.column("name").to_pylist() if names else []) == names
    if names:
        written = run(label, by=by, write_property="mark")
        assert node_properties(people, "mark") == dict(
            zip(written.column("node_uuid").to_pylist(), written.column(column).to_pylist()))


WRITE_BACKS = {"rank": ("pagerank", "score"), "cluster": ("components", "community_id")}


@pytest.mark.parametrize(
    "earlier, verb, refused",
    [
        ([], "rank", None),
        ([], "cluster", None),
        (["SET ann"], "rank", "Utf8"),
        (["SET ann"], "cluster", "Utf8"),
        (["rank"], "rank", None),
        (["cluster"], "cluster", None),
        (["cluster"], "rank", "Int64"),
        (["rank"], "cluster", "Float64"),
    ],
    ids=["only a Book holds it", "only a Book holds it, cluster", "a Person holds text",
         "a Person holds text, cluster", "rank again", "cluster again", "cluster then rank",
         "rank then cluster"])
def test_a_write_back_clashes_only_with_what_the_labels_own_nodes_hold(people, earlier, verb,
                                                                       refused):
    # Without an ontology a Book's text `mark` sits in the table a Person's would: it is no
    # Person's, so it neither refuses Person scores under that name nor, once they mix with it
    # in one column, a later write of the kind the Persons hold.
    people.execute("CREATE (:Book {mark: 'kept'})")
    for step in earlier:
        if step == "SET ann":
            people.execute("MATCH (p:Person {name: 'ann'}) SET p.mark = 'own'")
        else:
            getattr(people, step)("Person", by=WRITE_BACKS[step][0], write_property="mark")
    before = node_properties(people, "mark")
    by, column = WRITE_BACKS[verb]
    if refused:
        with pytest.raises(knotwright.ValidationError) as info:
            getattr(people, verb)("Person", by=by, write_property="mark")
        assert str(info.value) == f'write_property "mark" collides with existing {refused} data'
        assert node_properties(people, "mark") == before
    else:
        written = getattr(people, verb)("Person", by=by, write_property="mark")
        assert node_properties(people, "mark") == dict(
            zip(written.column("node_uuid").to_pylist(), written.column(column).to_pylist()))
    assert people.execute("MATCH (b:Book) RETURN b.mark AS m").to_pylist() == [{"m": "kept"}]


@pytest.mark.parametrize(
    "write_property, message",
    [
        ("score", 'invalid algorithm write_property name "score"'),
        ("node_uuid", 'invalid algorithm write_property name "node_uuid"'),
        (" pr", 'invalid algorithm write_property name " pr"'),
        ("name", 'write_property "name" collides with existing Utf8 data'),
    ],
)
def test_write_property_refusals_write_nothing(people, write_property, message):
    with pytest.raises(knotwright.ValidationError) as info:
        people.rank("Person", by="pagerank", write_property=write_property)
    assert str(info.value) == message
    assert set(node_properties(people, "name").values()) == {"ann", "bob", "cy", "dee"}


def test_write_back_of_an_empty_label_writes_nothing(people):
    table = people.rank("Nobody", by="pagerank", write_property="pr")
    assert table.num_rows == 0
    assert set(node_properties(people, "pr").values()) == {None}


def test_written_scores_outlive_the_engine(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    kw.execute("CREATE (:Person {name: 'ann'})-[:KNOWS]->(:Person {name: 'bob'})")
    table = kw.rank("Person", by="pagerank", write_property="pr")
    expected = dict(zip(table.column("node_uuid").to_pylist(), table.column("score").to_pylist()))
    kw.close()
    reopened = knotwright.KnotWright(str(tmp_path))
    assert node_properties(reopened, "pr") == expected
    # Written scores can be filtered on like any property.
    rows = reopened.execute("MATCH (p:Person) WHERE p.pr > 0.5 RETURN p.name AS n").to_pylist()
    assert rows == [{"n": "bob"}]


def test_failed_publication_leaves_the_workspace_as_it_was(tmp_path):
    first = knotwright.KnotWright(str(tmp_path))
    first.execute("CREATE (:Person {name: 'ann'})-[:KNOWS]->(:Person {name: 'bob'})")
    # Another engine publishes in between, so this one's write cannot be published.
    knotwright.KnotWright(str(tmp_path)).execute("CREATE (:Person {name: 'cy'})")
    with pytest.raises(knotwright.ValidationError) as info:
        first.rank("Person", by="pagerank", write_property="pr")
    assert str(info.value) == ("another process or engine published to this project meanwhile; "
                               "open the project again and run this again: project generation "
                               "changed before graph publication")
    assert set(node_properties(first, "pr").values()) == {None}
    assert "pr" not in first.rank("Person", by="degree").column_names
    assert set(node_properties(knotwright.KnotWright(str(tmp_path)), "pr").values()) == {None}
