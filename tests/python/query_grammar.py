"""A small grammar of mostly valid Cypher over a small graph, for fuzzing whole statements.

The test suite runs a fixed number of seeded queries from it; bench/query_fuzz.py runs it for as
long as it is given."""

import random
import re

# Words that are the engine's own and never belong in what a user reads.
INTERNAL_MARKERS = re.compile(
    r"Arrow error|Invalid:|NotImplemented:|kernel|VarId|Schema error|Internal error|__het_|var_\d")

GRAPH = [
    "CREATE (a:A {id: 1, name: 'a', l: [1, 2]})-[:R {w: 1}]->(b:A {id: 'two', name: 'b'}),"
    " (b)-[:S {w: 2.5}]->(c:B {id: 3.5, flag: true}), (c)-[:R {w: 'x'}]->(a),"
    " (d:B {id: 4, name: 'd', l: ['x']})",
]

PARAMS = {
    "i": 2,
    "s": "a",
    "l": [1, "x", [2], None],
    "m": [{"a": 1, "nodes": 2}, {"labels": "x"}],
    "n": None,
}

ATOMS = ["1", "-2", "2.5", "'a'", "''", "true", "null", "$i", "$s", "[]", "[1, 'x']",
         "[1, [2, 3]]", "{k: 1}", "{nodes: 1, k: 'v'}", "$l", "$n", "$m"]
FUNCS1 = ["abs", "toString", "toInteger", "toFloat", "toBoolean", "size", "head", "last",
          "reverse", "upper", "lower", "trim", "sqrt", "sign", "keys", "length", "tail",
          "ceil", "floor", "round", "exp"]
FUNCS2 = ["coalesce", "range", "split", "substring"]
BINOPS = ["+", "-", "*", "/", "%", "=", "<>", "<", ">=", "AND", "OR", "IN", "STARTS WITH",
          "CONTAINS", "^"]
AGGS = ["count", "collect", "min", "max", "sum", "avg"]


class Grammar:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def pick(self, xs):
        return self.r.choice(xs)

    def expr(self, vars_, depth=0):
        r = self.r.random()
        if depth > 1 or r < 0.4:
            if vars_ and self.r.random() < 0.6:
                v = self.pick(vars_)
                if self.r.random() < 0.6:
                    return f"{v}.{self.pick(['id', 'name', 'l', 'w', 'flag', 'nodes', 'a', 'zz'])}"
                return v
            return self.pick(ATOMS)
        if r < 0.5:
            return f"{self.pick(FUNCS1)}({self.expr(vars_, depth + 1)})"
        if r < 0.6:
            return f"{self.pick(FUNCS2)}({self.expr(vars_, depth + 1)}, {self.expr(vars_, depth + 1)})"
        if r < 0.8:
            return f"({self.expr(vars_, depth + 1)} {self.pick(BINOPS)} {self.expr(vars_, depth + 1)})"
        if r < 0.85:
            return f"[{self.expr(vars_, depth + 1)}, {self.expr(vars_, depth + 1)}]"
        if r < 0.9:
            return f"{{k: {self.expr(vars_, depth + 1)}}}"
        if r < 0.95:
            e = self.expr(vars_, depth + 1)
            return f"CASE WHEN {e} IS NULL THEN 0 ELSE {e} END"
        return f"{self.expr(vars_, depth + 1)}[{self.pick(['0', '-1', '$i', '1..2'])}]"

    def reading(self):
        r = self.r.random()
        if r < 0.3:
            return "MATCH (a:A)", ["a"]
        if r < 0.45:
            return f"MATCH (a)-[r:{self.pick(['R', 'S', 'R|S'])}]->(b)", ["a", "r", "b"]
        if r < 0.55:
            return "MATCH (a) OPTIONAL MATCH (a)-[r]->(b)", ["a", "r", "b"]
        if r < 0.65:
            return "MATCH p = (a)-[*1..2]->(b)", ["a", "b", "p"]
        if r < 0.85:
            return f"UNWIND {self.pick(['$l', '$m', '[1, 2, 3]', 'range(1, 3)', '[{a: 1}, {a: 2}]'])} AS x", ["x"]
        return "", []

    def query(self):
        head, vars_ = self.reading()
        parts = [head] if head else []
        if vars_ and self.r.random() < 0.3:
            where = f"WHERE {self.expr(vars_)} {self.pick(['IS NULL', 'IS NOT NULL', '= 1', '> 0'])}"
            parts.append(where if head.startswith("MATCH") else f"WITH * {where}")
        if self.r.random() < 0.25:
            e = self.expr(vars_)
            parts.append(f"WITH {', '.join(vars_ + ['' + e + ' AS w']) if vars_ else e + ' AS w'}")
            vars_ = vars_ + ["w"]
        if self.r.random() < 0.25:
            item = f"{self.pick(AGGS)}({self.expr(vars_)}) AS g"
            key = self.expr(vars_)
            parts.append(f"RETURN {key} AS k, {item}")
            cols = ["k", "g"]
        else:
            n = self.r.randint(1, 3)
            items = [f"{self.expr(vars_)} AS c{i}" for i in range(n)]
            distinct = "DISTINCT " if self.r.random() < 0.1 else ""
            parts.append(f"RETURN {distinct}{', '.join(items)}")
            cols = [f"c{i}" for i in range(n)]
        if self.r.random() < 0.3:
            parts.append(f"ORDER BY {', '.join(self.pick(cols) for _ in range(self.r.randint(1, 2)))}")
        if self.r.random() < 0.2:
            parts.append(f"LIMIT {self.r.randint(0, 3)}")
        return " ".join(parts)


def findings(kw, queries):
    """(query, what was wrong) for each query whose error or result shows the engine's own words
    or whose failure is no typed error of the system."""
    import knotwright

    out = []
    for q in queries:
        try:
            table = kw.execute(q, PARAMS)
            text = str(table.schema) + repr(table.to_pylist())
            if "__het_" in text:
                out.append((q, "result: " + text[:300]))
        except knotwright.KnotWrightError as e:
            if INTERNAL_MARKERS.search(str(e)):
                out.append((q, f"{type(e).__name__}: {e}"))
        except (TypeError, ValueError, OverflowError, NotImplementedError) as e:
            if INTERNAL_MARKERS.search(str(e)):
                out.append((q, f"{type(e).__name__}: {e}"))
        except BaseException as e:  # a panic, or pyarrow failing on a result
            out.append((q, f"{type(e).__name__}: {e}"))
    return out
