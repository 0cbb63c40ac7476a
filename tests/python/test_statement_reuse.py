"""A statement run again is served from what its first run prepared; whatever changed the
graph, its indexes or its ontology in between must show in the next answer."""

from knotwright import _knotwright_rs as native

POINT = "MATCH (n:Person) WHERE n.id = $id RETURN n.name AS name"
KNOWN = "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id = $id RETURN b.name AS name ORDER BY name"
COUNT = "MATCH (n:Person) RETURN count(*) AS c"


def rows(kw, query, **params):
    return kw.execute(query, params).to_pylist()


def engine():
    kw = native.KnotWright()
    kw.execute("CREATE (:Person {id: 1, name: 'ada'})-[:KNOWS]->(:Person {id: 2, name: 'bob'})")
    return kw


def test_changes_between_two_runs_show_in_the_second(tmp_path):
    ontology = tmp_path / "people.yaml"
    ontology.write_text("ontology_id: people\nversion: v1\nentity_types:\n  - name: Person\n")
    # (change, then what each statement answers after it)
    steps = [
        (None, [{"name": "ada"}], [{"name": "bob"}], [{"c": 2}]),
        (lambda kw: kw.execute("MATCH (n:Person {id: 1}) SET n.name = 'al'"),
         [{"name": "al"}], [{"name": "bob"}], [{"c": 2}]),
        (lambda kw: kw.execute("MATCH (a:Person {id: 1}) CREATE (a)-[:KNOWS]->(:Person {id: 3, name: 'cy'})"),
         [{"name": "al"}], [{"name": "bob"}, {"name": "cy"}], [{"c": 3}]),
        (lambda kw: kw.index_adjacency(),
         [{"name": "al"}], [{"name": "bob"}, {"name": "cy"}], [{"c": 3}]),
        (lambda kw: kw.execute("MATCH (n:Person {id: 2}) DETACH DELETE n"),
         [{"name": "al"}], [{"name": "cy"}], [{"c": 2}]),
        (lambda kw: kw.load_ontology(str(ontology)),
         [{"name": "al"}], [{"name": "cy"}], [{"c": 2}]),
    ]
    kw = engine()
    for change, point, known, count in steps:
        if change is not None:
            change(kw)
        for _ in range(2):
            assert rows(kw, POINT, id=1) == point
            assert rows(kw, KNOWN, id=1) == known
            assert rows(kw, COUNT) == count


def test_new_values_and_new_kinds_of_values_answer_afresh():
    kw = engine()
    cases = [
        (POINT, {"id": 1}, [{"name": "ada"}]),
        (POINT, {"id": 2}, [{"name": "bob"}]),
        (POINT, {"id": 7}, []),
        (POINT, {"id": "1"}, []),
        (POINT, {"id": 1}, [{"name": "ada"}]),
        ("RETURN $v AS v", {"v": 1}, [{"v": 1}]),
        ("RETURN $v AS v", {"v": "x"}, [{"v": "x"}]),
        ("RETURN $v AS v", {"v": [1, 2]}, [{"v": [1, 2]}]),
        ("MATCH (n:Person) RETURN n.id AS id ORDER BY id LIMIT $n", {"n": 1}, [{"id": 1}]),
        ("MATCH (n:Person) RETURN n.id AS id ORDER BY id LIMIT $n", {"n": 2}, [{"id": 1}, {"id": 2}]),
        ("MATCH (n:Person) RETURN n.id AS id ORDER BY id SKIP $s LIMIT 1 + $n", {"s": 1, "n": 0},
         [{"id": 2}]),
        ("MATCH (n:Person) RETURN n.id AS id ORDER BY id SKIP $s LIMIT 1 + $n", {"s": 0, "n": 1},
         [{"id": 1}, {"id": 2}]),
    ]
    # A stream takes its counts of SKIP and LIMIT from the parameters as execute does.
    for query, params, expected in cases:
        assert kw.execute(query, params).to_pylist() == expected, (query, params)
        stream = kw.execute_stream(query, params)
        assert stream.read_all().to_pylist() == expected, (query, params)


def people_engine():
    kw = native.KnotWright()
    kw.execute("UNWIND range(1, 6) AS i CREATE (:Person {id: i, name: 'p' + toString(i), "
               "score: i * 0.5, even: i % 2 = 0})")
    return kw


def test_a_plan_kept_for_one_value_answers_every_other_value():
    kw = people_engine()
    lookup = "MATCH (n:Person {id: $id}) RETURN n.name AS name, $id AS key"
    # (statement, parameter, values in turn, the answer to each value)
    cases = [
        (lookup, "id", [1, 3, 9, 3], lambda v: [{"name": f"p{v}", "key": v}] if v <= 6 else []),
        ("MATCH (n:Person) WHERE n.id = $a + 1 RETURN n.name AS name", "a", [0, 2, 5],
         lambda v: [{"name": f"p{v + 1}"}] if v < 6 else []),
        ("MATCH (n:Person) WHERE n.score > $s RETURN n.id AS id ORDER BY id", "s", [2.0, 0.75, 9.5],
         lambda v: [{"id": i} for i in range(1, 7) if i * 0.5 > v]),
        ("MATCH (n:Person) WHERE n.even = $e RETURN n.id AS id ORDER BY id", "e", [True, False],
         lambda v: [{"id": i} for i in range(1, 7) if (i % 2 == 0) == v]),
        ("MATCH (n:Person) WHERE n.id IN [$x, 2] RETURN n.id AS id ORDER BY id", "x", [1, 2, 6],
         lambda v: [{"id": i} for i in sorted({v, 2})]),
    ]
    for query, name, values, answer in cases:
        for value in values + values[::-1]:
            assert rows(kw, query, **{name: value}) == answer(value), (query, value)


def test_threads_looking_up_at_once_each_get_their_own_rows():
    import threading

    kw = people_engine()
    lookup = "MATCH (n:Person {id: $id}) RETURN n.name AS name"
    wrong = []

    def look(start):
        for step in range(150):
            key = (start + step) % 8 + 1
            found = rows(kw, lookup, id=key)
            if found != ([{"name": f"p{key}"}] if key <= 6 else []):
                wrong.append((key, found))

    threads = [threading.Thread(target=look, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
