"""A property named like a keyword is set and removed through its quoted form; the bare form
after SET or REMOVE is refused with the quoted form to write."""

import pytest

import knotwright

# Every keyword a property may be named like, as a user writes it.
KEYWORD_NAMES = [
    "match", "optional", "where", "return", "with", "as", "distinct", "union", "all", "create",
    "merge", "on", "set", "remove", "delete", "detach", "call", "yield", "unwind", "order", "by",
    "skip", "limit", "not", "and", "or", "xor", "in", "is", "null", "starts", "ends", "contains",
    "case", "when", "then", "else", "end", "true", "false", "shortestPath", "allShortestPaths",
    "count", "exists", "reduce", "filter", "extract", "any", "none", "single", "asc", "desc",
    "ascending", "descending",
]

# (statement with {k} for the bare key and {q} for the quoted one, the clause's place)
FORMS = [
    ("MATCH (n:T) SET n.{k} = 2", "MATCH (n:T) SET n.{q} = 2"),
    ("MATCH (n:T) REMOVE n.{k}", "MATCH (n:T) REMOVE n.{q}"),
    ("MERGE (n:T {{id: 1}}) ON MATCH SET n.{k} = n.{q} + 1",
     "MERGE (n:T {{id: 1}}) ON MATCH SET n.{q} = n.{q} + 1"),
]


@pytest.mark.parametrize("name", KEYWORD_NAMES)
@pytest.mark.parametrize("bare,quoted", FORMS, ids=["set", "remove", "on-match-set"])
def test_a_keyword_key_after_set_or_remove_names_its_quoted_form(name, bare, quoted):
    kw = knotwright.KnotWright()
    kw.execute(f"CREATE (:T {{id: 1, `{name}`: 1}})")
    query = bare.format(k=name, q=f"`{name}`")
    with pytest.raises(knotwright.ParseError) as info:
        kw.execute(query)
    assert str(info.value) == f"`{name}` is a keyword here: write n.`{name}`"
    start, length = info.value.span
    assert query[start:start + length] == name
    assert query.index(f"n.{name}") + 2 == start

    kw.execute(quoted.format(k=name, q=f"`{name}`"))
    stored = kw.execute(f"MATCH (n:T) RETURN n.`{name}` AS v").to_pylist()
    assert stored == [{"v": None if "REMOVE" in quoted else 2}]
