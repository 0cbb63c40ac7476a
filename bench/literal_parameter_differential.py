"""Runs statement forms over value shapes twice on fresh engines, once with the value written out
and once passed as `$p`, and prints every pair whose answers, refusal classes or stored graphs
differ. The forms and shapes reach further than the table test; run it after a change to how
values are lowered or converted.

    PYTHONPATH=python python bench/literal_parameter_differential.py [text a form must contain]
"""

import itertools
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import knotwright as kw

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from test_parameter_literals import literal  # noqa: E402


BIG = list(range(130))
BIGMIX = [1, "a", 2.5, True, None] * 26
VALUES = {
 "int": 1, "neg": -3, "float": 2.5, "negfloat": -1.5, "true": True, "false": False, "text": "x", "empty text": "",
 "null": None,
 "ints": [1, 2, 3], "floats": [1.5, 2.0], "int float": [1, 2.5], "bool int": [True, 1], "texts": ["a", "b"],
 "mixed": [1, "a", None], "nulls": [None, None], "empty list": [], "empty map": {},
 "nested list": [[1, 2], [3]], "nested list mixed": [[1], ["a"]], "list of empty": [[]],
 "big ints": BIG, "big mix": BIGMIX, "big floats": [float(i) / 2 for i in range(130)],
 "map": {"a": 1, "b": "x"}, "map null": {"a": None}, "map nested": {"a": {"b": [1, {"c": 2}]}},
 "map entity keys": {"labels": ["x"], "nodes": 1, "node_uuid": "u", "a": 1},
 "map id keys": {"id": 1, "type": "t", "src_id": 2, "properties": {"a": 1}},
 "map bool int": {"a": True, "b": 1},
 "rows": [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}],
 "rows missing": [{"a": 1}, {"b": "y"}],
 "rows mixed": [{"a": 1}, {"a": "x"}, {"a": None}],
 "rows int float": [{"a": 1}, {"a": 2.5}],
 "rows bool int": [{"a": True}, {"a": 1}],
 "rows lists": [{"a": [1, 2]}, {"a": []}, {"a": None}],
 "rows nested": [{"a": {"b": 1}}, {"a": {"c": "x"}}],
 "rows entity keys": [{"labels": 1, "a": 1}, {"nodes": [1]}],
 "rows empty": [{}, {}],
 "big rows": [{"a": i, "b": (None if i % 3 == 0 else str(i))} for i in range(130)],
 "list of lists of maps": [[{"a": 1}], [{"a": "x"}]],
 "map of list of maps": {"a": [{"b": 1}, {"b": "x"}]},
 "lists of maps beside null": [[{"a": None}], [{"a": 1}]],
 "lists of maps beside empty": [[{"a": []}], [{"a": [1, 2]}], [{"a": {"b": None}}]],
}

FORMS = [
 "RETURN {p} AS x",
 "RETURN {p}.a AS x",
 "RETURN {p}['a'] AS x",
 "RETURN {p}[0] AS x",
 "RETURN {p}[1..] AS x",
 "RETURN {p}[-1] AS x",
 "RETURN size({p}) AS x",
 "RETURN {p} IS NULL AS x",
 "RETURN {p} = {p} AS x",
 "RETURN {p} = 1 AS x",
 "RETURN {p} <> [1,2,3] AS x",
 "RETURN {p} < 2 AS x",
 "RETURN 1 IN {p} AS x",
 "RETURN 'a' IN {p} AS x",
 "RETURN null IN {p} AS x",
 "RETURN {p} IN [1, 'x', [1,2,3]] AS x",
 "RETURN coalesce({p}, 0) AS x",
 "RETURN coalesce(null, {p}) AS x",
 "RETURN CASE WHEN {p} IS NULL THEN 'n' ELSE 'v' END AS x",
 "RETURN CASE {p} WHEN 1 THEN 'one' WHEN 'x' THEN 'ex' ELSE 'other' END AS x",
 "RETURN head({p}) AS x", "RETURN last({p}) AS x", "RETURN tail({p}) AS x", "RETURN reverse({p}) AS x",
 "RETURN keys({p}) AS x",
 "RETURN toString({p}) AS x",
 "RETURN [x IN {p} | x] AS x",
 "RETURN [x IN {p} WHERE x IS NOT NULL] AS x",
 "RETURN {p} + [9] AS x",
 "RETURN [9] + {p} AS x",
 "RETURN {p} + 1 AS x",
 "RETURN {p} * 2 AS x",
 "RETURN -{p} AS x",
 "RETURN NOT {p} AS x",
 "RETURN {a: {p}} AS x",
 "RETURN [{p}, {p}] AS x",
 "RETURN {a: {p}}.a AS x",
 "RETURN [{p}][0] AS x",
 "WITH {p} AS m RETURN m.a AS x",
 "WITH {p} AS m RETURN m AS x",
 "UNWIND {p} AS u RETURN u AS x",
 "UNWIND {p} AS u RETURN u.a AS x, u.b AS y",
 "UNWIND {p} AS u RETURN u ORDER BY u",
 "UNWIND {p} AS u RETURN u.a AS a ORDER BY a DESC",
 "UNWIND {p} AS u RETURN count(u) AS c, collect(u) AS l",
 "UNWIND {p} AS u RETURN u.a AS k, count(*) AS c ORDER BY c, k",
 "UNWIND {p} AS u RETURN u AS k, count(*) AS c ORDER BY c",
 "UNWIND {p} AS u RETURN min(u) AS a, max(u) AS b",
 "UNWIND {p} AS u RETURN sum(u) AS a",
 "UNWIND {p} AS u RETURN DISTINCT u AS x",
 "UNWIND {p} AS u WITH u WHERE u > 0 RETURN u AS x",
 "UNWIND {p} AS u WITH u WHERE u.a > 0 RETURN u AS x",
 "UNWIND {p} AS u RETURN coalesce(u.a, u.b, 'none') AS x",
 "UNWIND {p} AS u RETURN toUpper(u.b) AS x",
 "UNWIND {p} AS u RETURN u IN [1, 'a'] AS x",
 "UNWIND {p} AS u RETURN CASE WHEN u.a IS NULL THEN 0 ELSE 1 END AS x",
 "UNWIND {p} AS u RETURN keys(u) AS x",
 "UNWIND {p} AS u RETURN size(u) AS x",
 "UNWIND {p} AS u UNWIND u AS v RETURN v AS x",
 "RETURN reduce(s = 0, x IN {p} | s + 1) AS x",
 "RETURN any(x IN {p} WHERE x IS NULL) AS x",
 "RETURN all(x IN {p} WHERE x = 1) AS x",
 "RETURN range(0, size({p})) AS x",
 "RETURN properties({p}) AS x",
 "MATCH (n:M) WHERE n.id IN {p} RETURN n.id AS x ORDER BY x",
 "MATCH (n:M) WHERE n.id = {p} RETURN n.id AS x",
 "MATCH (n:M) WHERE n.id = {p}.a RETURN n.id AS x",
 "MATCH (n:M) RETURN n.id AS i, {p} AS x ORDER BY i",
 "MATCH (n:M) RETURN n.id IN {p} AS x ORDER BY x",
 "MATCH (n:M) RETURN coalesce(n.nope, {p}) AS x",
 "MATCH (n:M) SET n.v = {p}",
 "MATCH (n:M) SET n.v = {p}.a",
 "MATCH (n:M) SET n.v = {p}[0]",
 "MATCH (n:M) SET n += {p}",
 "MATCH (n:M) SET n = {p}",
 "CREATE (:Q {v: {p}})",
 "CREATE (:Q {v: {p}.a})",
 "CREATE (:Q {v: coalesce({p}, 'd')})",
 "UNWIND {p} AS u CREATE (:Q {v: u})",
 "UNWIND {p} AS u CREATE (:Q {a: u.a, b: u.b})",
 "UNWIND {p} AS u CREATE (q:Q) SET q = u",
 "UNWIND {p} AS u CREATE (q:Q) SET q += u",
 "UNWIND {p} AS u MERGE (:Q {v: u})",
 "UNWIND {p} AS u MERGE (q:Q {a: u.a}) ON CREATE SET q.b = u.b",
 "MERGE (q:Q {v: {p}}) RETURN q.v AS x",
 "MATCH (n:M) WITH n, {p} AS p UNWIND p AS u CREATE (n)-[:R {v: u}]->(n)",
 "MATCH (n:M {id: 1}) UNWIND {p} AS u CREATE (n)-[:R {a: u.a, b: u.b}]->(n)",
]
SEED = "CREATE (:M {id: 1}), (:M {id: 2}), (:M {id: 3})"
STORED = ["MATCH (n) RETURN labels(n) AS l, properties(n) AS p",
          "MATCH ()-[r]->() RETURN type(r) AS t, properties(r) AS p"]

def norm(v):
    if isinstance(v, list):
        return [norm(i) for i in v]
    if isinstance(v, dict):
        return {k: norm(x) for k, x in v.items()}
    if isinstance(v, float) and v != v:
        return "nan"
    return v

def outcome(form, value, as_parameter):
    engine = kw.KnotWright()
    on_graph = any(word in form for word in ("MATCH", "CREATE", "MERGE"))
    if on_graph:
        engine.execute(SEED)
    text = form.replace("{p}", "$p" if as_parameter else literal(value))
    try:
        rows = engine.execute(text, {"p": value}) if as_parameter else engine.execute(text)
        answer = ("answer", norm(rows.to_pylist()))
    except kw.KnotWrightError as error:
        answer = ("refused", type(error).__name__, str(error)[:150])
    except Exception as error:  # a failure that is no error of the engine's is a finding too
        answer = ("crash", type(error).__name__, str(error)[:150])
    if not on_graph:
        return answer
    stored = []
    for query in STORED:
        try:
            stored.append(sorted(map(repr, engine.execute(query).to_pylist())))
        except kw.KnotWrightError as error:
            stored.append("stored graph unreadable: " + str(error)[:100])
    return answer, stored


def key(result):
    """A result as compared: answers whole, refusals by their class."""
    if isinstance(result[0], tuple):
        return key(result[0]), result[1]
    return result if result[0] == "answer" else result[:2]


def compare(job):
    form, name = job
    written = outcome(form, VALUES[name], False)
    passed = outcome(form, VALUES[name], True)
    if key(written) == key(passed):
        return None
    return f"[{name}] {form}\n   written: {str(written)[:400]}\n   passed:  {str(passed)[:400]}"


def main():
    forms = [f for f in FORMS if len(sys.argv) < 2 or sys.argv[1] in f]
    jobs = list(itertools.product(forms, VALUES))
    differ = 0
    with ProcessPoolExecutor(6) as pool:
        for found in pool.map(compare, jobs, chunksize=8):
            if found:
                print(found)
                differ += 1
    print("differ", differ, "of", len(jobs))


if __name__ == "__main__":
    main()
