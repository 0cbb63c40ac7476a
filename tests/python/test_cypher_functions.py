import datetime as dt

import pytest

from knotwright import _knotwright_rs as native


@pytest.fixture(scope="module")
def graph():
    kw = native.KnotWright()
    kw.execute("CREATE (:P {d: date('2020-05-06'), t: localtime('10:11:12')})")
    return kw


# Components read from a temporal value that an expression computes, not only from a column.
COMPONENTS_OF_COMPUTED_VALUES = [
    ("RETURN date('2020-05-06').quarter AS v", 2),
    ("RETURN date().year > 2000 AS v", True),
    ("RETURN localtime('10:11:12').minute AS v", 11),
    ("RETURN time('12:00+01:00').offset AS v", "+01:00"),
    ("RETURN datetime('2020-01-01T00:00:00[Europe/Paris]').timezone AS v", "Europe/Paris"),
    ("RETURN duration('P1DT2H').hours AS v", 2),
    ("MATCH (n:P) RETURN date(n.d).month AS v", 5),
    ("MATCH (n:P) RETURN localtime(n.t).second AS v", 12),
    ("MATCH (n:P) RETURN n.d.year AS v", 2020),
]


@pytest.mark.parametrize("query,expected", COMPONENTS_OF_COMPUTED_VALUES)
def test_components_of_computed_temporal_values(graph, query, expected):
    assert graph.execute(query).column("v").to_pylist() == [expected]


def test_power_is_a_float_for_integer_operands(graph):
    rows = graph.execute("RETURN 2 ^ -1 AS a, 2 ^ 3 AS b, 2.0 ^ 0.5 AS c").to_pylist()
    assert rows == [{"a": 0.5, "b": 8.0, "c": 2.0**0.5}]


# A date-time text naming its zone without an offset keeps the zone when read per row, and
# takes the zone's offset at that wall-clock time; a time in the spring gap has none.
ZONED_TEXTS = [
    ("2021-03-27T02:30:00[Europe/Berlin]", "2021-03-27T02:30+01:00[Europe/Berlin]"),
    ("2021-07-01T12:00:00[Europe/Berlin]", "2021-07-01T12:00+02:00[Europe/Berlin]"),
    ("2021-03-28T02:30:00[Europe/Berlin]", None),
    ("2021-03-27T02:30:00+01:00[Europe/Berlin]", "2021-03-27T02:30+01:00[Europe/Berlin]"),
    ("2021-03-27T02:30:00+05:00", "2021-03-27T02:30+05:00"),
]


@pytest.mark.parametrize("text,expected", ZONED_TEXTS)
def test_zoned_datetime_text_per_row(graph, text, expected):
    rows = graph.execute("UNWIND [$s] AS s RETURN toString(datetime(s)) AS v", {"s": text})
    assert rows.column("v").to_pylist() == [expected]


def test_float_division_by_zero_is_nan_or_infinite_and_integer_division_fails():
    kw = native.KnotWright()
    kw.execute("CREATE (:N {x: 2.0}), (:N {x: 0.0}), (:N {x: -4.0}), (:N {y: 1})")
    rows = kw.execute("MATCH (n:N) RETURN 1.0 / n.x AS q, n.x / 0 AS r ORDER BY n.x").to_pylist()
    assert [row["q"] for row in rows] == [-0.25, float("inf"), 0.5, None]
    assert rows[0]["r"] == float("-inf") and rows[1]["r"] != rows[1]["r"] and rows[3]["r"] is None
    constants = kw.execute("RETURN 7.0 / 2 AS d, -1 / 0.0 AS n").to_pylist()
    assert constants == [{"d": 3.5, "n": float("-inf")}]
    with pytest.raises(native.ExecutionError):
        kw.execute("RETURN 1 / 0 AS v")


# Arithmetic on elements of mixed lists, whose kind is known only per row: numbers follow the
# typed operators (an integer quotient stays an integer, a float divisor of zero is infinite).
MIXED_LIST_ARITHMETIC = [
    ("UNWIND [1, 2.0, null] AS x RETURN x / 2.0 AS v", [0.5, 1.0, None]),
    ("UNWIND [1, 2.0] AS x RETURN x / 2 AS v", [0, 1.0]),
    ("UNWIND [3, 2.0] AS x RETURN 6 / x AS v", [2, 3.0]),
    ("RETURN [1, 2.5][0] / 2 AS v", [0]),
    ("RETURN [1, 2.5][1] / 2 AS v", [1.25]),
    ("UNWIND [1, -2.0] AS x RETURN x / 0.0 AS v", [float("inf"), float("-inf")]),
    ("UNWIND [7, 2.5] AS x RETURN x % 2 AS v", [1, 0.5]),
    ("UNWIND [7, 2.5] AS x RETURN x * 2 AS v", [14, 5.0]),
    ("UNWIND [7, 2.5] AS x RETURN x - 1 AS v", [6, 1.5]),
    ("UNWIND [7, 2.5, 'a'] AS x RETURN x + 1 AS v", [8, 3.5, "a1"]),
    ("UNWIND [7, 0.0] AS x RETURN -x AS v", [-7, -0.0]),
    ("UNWIND [2, 0.5] AS x RETURN x ^ 2 AS v", [4.0, 0.25]),
    ("UNWIND [2, 0.5] AS x RETURN 2 ^ x AS v", [4.0, 2.0**0.5]),
    ("UNWIND [1, 2.0] AS x RETURN sum(x / 2.0) AS v", [1.5]),
    ("UNWIND [{a: 1}, {a: 2.5}] AS m RETURN m.a / 2.0 AS v", [0.5, 1.25]),
    ("UNWIND [{a: 1}, {a: 2.5}] AS m RETURN m.a / 2 AS v", [0, 1.25]),
]


def plain_value(v):
    """The value a heterogeneous value struct carries, as the engine returns it."""
    if isinstance(v, dict) and "__het_tag" in v:
        return [v["__het_int"], v["__het_float"], v["__het_str"], v["__het_bool"]][v["__het_tag"]]
    return v


@pytest.mark.parametrize("query,expected", MIXED_LIST_ARITHMETIC)
def test_arithmetic_on_mixed_list_elements(graph, query, expected):
    values = [plain_value(v) for v in graph.execute(query).column("v").to_pylist()]
    assert values == expected
    assert [str(v) for v in values] == [str(v) for v in expected]  # -0.0 keeps its sign


@pytest.mark.parametrize(
    "query,message",
    [
        ("UNWIND [1, 2.0, 'a'] AS x RETURN x / 2.0 AS v", "/ cannot be applied to String and Float"),
        ("UNWIND [1, 2.0, 'a'] AS x RETURN sum(x / 2.0) AS v", "/ cannot be applied to String and Float"),
        ("UNWIND [[1], 2] AS x RETURN x * 2 AS v", r"\* cannot be applied to List<Any> and Integer"),
        ("UNWIND [true, 2] AS x RETURN x - 1 AS v", "- cannot be applied to Boolean and Integer"),
        ("UNWIND ['a', 2] AS x RETURN x ^ 2 AS v", r"\^ requires numeric operands, got String and Integer"),
        ("UNWIND [1, 2.0] AS x RETURN 1 / (x - 1) AS v", "^division by zero$"),
    ],
)
def test_arithmetic_on_a_non_numeric_element_fails_when_run(graph, query, message):
    with pytest.raises(native.ExecutionError, match=message):
        graph.execute(query)


# Numeric functions over elements of a mixed list, whose kind is known only per row: numbers as
# over a typed column (abs keeps an integer an integer), null stays null.
MIXED_LIST_NUMERIC_FUNCTIONS = [
    ("UNWIND [1, -2.5, null, -3, 'a'][0..4] AS x RETURN abs(x) AS v", [1, 2.5, None, 3]),
    ("UNWIND [1, -2.5, 0.0 / 0.0, null, 'a'][0..4] AS x RETURN sign(x) AS v", [1, -1, 0, None]),
    ("UNWIND [4, 2.25, 'a'][0..2] AS x RETURN sqrt(x) AS v", [2.0, 1.5]),
    ("UNWIND [1, -2.5, 'a'][0..2] AS x RETURN ceil(x) AS v, floor(x) AS w", [1.0, -2.0]),
    ("UNWIND [-2.5, 2.5, 'a'][0..2] AS x RETURN round(x) AS v", [-3.0, 3.0]),
    ("UNWIND [1.25, 2, 'a'][0..2] AS x RETURN round(x, 1) AS v", [1.3, 2.0]),
    ("UNWIND [1, 0.0, 'a'][0..2] AS x RETURN exp(x) AS v", [2.718281828459045, 1.0]),
    ("UNWIND [1, 2.0, 'a'][0..2] AS x RETURN log(x) AS v", [0.0, 0.6931471805599453]),
    ("UNWIND [8, 'a'][0..1] AS x RETURN log(2, x) AS v", [3.0]),
    ("UNWIND [2, 0.5, 'a'][0..2] AS x RETURN power(x, 2) AS v", [4.0, 0.25]),
]


@pytest.mark.parametrize("query,expected", MIXED_LIST_NUMERIC_FUNCTIONS)
def test_numeric_functions_on_mixed_list_elements(graph, query, expected):
    values = [plain_value(v) for v in graph.execute(query).column("v").to_pylist()]
    assert values == expected
    assert [type(v) for v in values] == [type(v) for v in expected]


def test_sign_of_nan_is_zero_not_the_smallest_integer(graph):
    rows = graph.execute("RETURN sign(0.0 / 0.0) AS a, sign(-0.0) AS b, sign(null) AS c").to_pylist()
    assert rows == [{"a": 0, "b": 0, "c": None}]


@pytest.mark.parametrize("function", ["abs(x)", "sqrt(x)", "sign(x)", "round(x, 2)", "log(2, x)"])
def test_numeric_function_on_a_non_numeric_element_fails_when_run(graph, function):
    name = function.split("(")[0]
    with pytest.raises(native.ExecutionError, match=name + r'\(\) requires a number, got String$'):
        graph.execute(f"UNWIND [1, -2.5, 'a'] AS x RETURN {function} AS v")


# A sum over no values is zero of its argument's type, also per group and beside other
# aggregates; nulls are skipped like everywhere else.
SUMS_OF_NOTHING = [
    ("UNWIND [] AS x RETURN sum(x) AS v", [0]),
    ("UNWIND [null, null] AS x RETURN sum(x) AS v", [0]),
    ("UNWIND [1.5] AS x WITH x WHERE x > 2 RETURN sum(x) AS v", [0.0]),
    ("UNWIND [] AS x RETURN sum(DISTINCT x) AS v", [0]),
    ("UNWIND [] AS x RETURN sum(x) + 1 AS v", [1]),
    ("UNWIND [1, 2, null] AS x RETURN sum(x) AS v", [3]),
    ("UNWIND [[1, null], [2, 5]] AS p RETURN p[0] AS k, sum(p[1]) AS v ORDER BY k", [0, 5]),
]


@pytest.mark.parametrize("query,expected", SUMS_OF_NOTHING)
def test_sum_of_no_values_is_zero(graph, query, expected):
    values = graph.execute(query).column("v").to_pylist()
    assert values == expected
    assert [type(v) for v in values] == [type(v) for v in expected]


# ORDER BY over lists compares element by element: a text before a longer text it begins, and
# maps inside lists by their entries in key order.
LIST_ORDERS = [
    ("UNWIND [['ab'], ['a', 'b'], ['a']] AS l RETURN l AS v ORDER BY l",
     [["a"], ["a", "b"], ["ab"]]),
    ("UNWIND [[{k: 2}], [{k: 1}], [{k: 1, z: 0}]] AS l RETURN l[0].k AS v ORDER BY l DESC",
     [2, 1, 1]),
    ("UNWIND [{k: 'b'}, {k: 'a'}, {k: 'ab'}] AS m RETURN m.k AS v ORDER BY m", ["a", "ab", "b"]),
]


@pytest.mark.parametrize("query,expected", LIST_ORDERS)
def test_lists_and_maps_order_by_their_elements(graph, query, expected):
    assert [plain_value(v) for v in graph.execute(query).column("v").to_pylist()] == expected


# An index into a list held by a mixed value reads the list's element.
def test_index_into_a_list_of_a_mixed_value(graph):
    rows = graph.execute("UNWIND [[1], ['a', 'b'], null] AS l RETURN l[0] AS v, l[-1] AS w, l[5] AS x")
    assert [plain_value(v) for v in rows.column("v").to_pylist()] == [1, "a", None]
    assert [plain_value(v) for v in rows.column("w").to_pylist()] == [1, "b", None]
    assert rows.column("x").to_pylist() == [None, None, None]


DATE = {"epoch_day": 18263}  # 2020-01-02
DATETIME = {"date": 18263, "time": dt.time(3, 4, 5), "offset": 0, "zone": None}
DURATION = {"months": 0, "days": 2, "seconds": 1, "nanos": 0}
# Nodes created in order, each with k = its position; the maps of properties(n) without k.
TEMPORAL_PROPERTY_MAPS = [
    pytest.param(["{d: date('2020-01-02')}"], [{"d": DATE}], id="date"),
    pytest.param(["{t: time('10:00+01:00')}"],
                 [{"t": {"time": dt.time(10, 0), "offset": 3600}}], id="time"),
    pytest.param(["{t: localtime('12:30')}"], [{"t": dt.time(12, 30)}], id="localtime"),
    pytest.param(["{t: datetime('2020-01-02T03:04:05Z')}"], [{"t": DATETIME}], id="datetime"),
    pytest.param(["{t: localdatetime('2020-01-01T01:02')}"],
                 [{"t": {"date": 18262, "time": dt.time(1, 2)}}], id="localdatetime"),
    pytest.param(["{t: duration('P2DT1S')}"], [{"t": DURATION}], id="duration"),
    pytest.param(["{d: date('2020-01-02'), i: 7, s: 'x', f: 0.5, b: true}"],
                 [{"b": True, "d": DATE, "f": 0.5, "i": 7, "s": "x"}], id="mixed in one map"),
    pytest.param(["{v: date('2020-01-02')}", "{v: duration('P2DT1S')}", "{v: 3}", "{}"],
                 [{"v": DATE}, {"v": DURATION}, {"v": 3}, {}], id="kinds across rows"),
    pytest.param(["{l: [date('2020-01-02'), date('2020-01-02')], d: datetime('2020-01-02T03:04:05Z')}",
                  "{l: [1, 2]}"],
                 [{"d": DATETIME, "l": [DATE, DATE]}, {"l": [1, 2]}], id="inside a list"),
]


@pytest.mark.parametrize("maps,expected", TEMPORAL_PROPERTY_MAPS)
def test_properties_carry_temporal_values(maps, expected):
    kw = native.KnotWright()
    for k, m in enumerate(maps):
        kw.execute(f"CREATE (n:A {m}) SET n.k = {k}")
    rows = kw.execute("MATCH (n:A) RETURN properties(n) AS p ORDER BY n.k").to_pylist()
    assert [{key: v for key, v in r["p"].items() if key != "k"} for r in rows] == expected
    # The values read back out of the map are the stored values themselves.
    for k, row in enumerate(expected):
        for key in row:
            same = kw.execute(f"MATCH (n:A {{k: {k}}}) RETURN properties(n).{key} = n.{key} AS s")
            assert same.to_pylist() == [{"s": True}], key


TEMPORAL_EQUALITY = [
    # A stored datetime has no zone name (null); the constructor writes an empty one.
    ("n.t = n.t", True), ("n.t <> n.t", False), ("n.t IN [n.t]", True),
    ("n.t = datetime('2020-01-02T03:04:05Z')", True),
    ("n.t = datetime('2020-01-02T03:04:06Z')", False),
    ("n.z = datetime('2020-01-02T03:04:05[Europe/Paris]')", True), ("n.t = n.z", False),
    ("n.tm = time('03:04:05Z')", True), ("n.tm = n.lt", False), ("n.d = n.t", False),
    ("n.d = date('2020-01-02')", True), ("n.u = duration('P1D')", True),
]


@pytest.mark.parametrize("test,expected", TEMPORAL_EQUALITY)
def test_equality_of_stored_temporal_values(test, expected):
    kw = native.KnotWright()
    kw.execute("CREATE (:A {t: datetime('2020-01-02T03:04:05Z'), "
               "z: datetime('2020-01-02T03:04:05[Europe/Paris]'), tm: time('03:04:05Z'), "
               "lt: localtime('03:04:05'), d: date('2020-01-02'), u: duration('P1D')})")
    assert kw.execute(f"MATCH (n:A) RETURN {test} AS r").to_pylist() == [{"r": expected}]


# Texts whose case changes a character into several, or depends on the letters around it;
# Python's str methods apply the same full Unicode mappings.
CASE_TEXTS = ["straße", "ﬁx ŉ", "ΟΔΟΣ ΣΑ", "İstanbul", "ǅemal", "Ab", "", "ẞ"]


@pytest.mark.parametrize("function, method", [("toUpper", str.upper), ("toLower", str.lower)])
def test_case_mappings_are_the_full_unicode_ones(graph, function, method):
    expected = [method(text) for text in CASE_TEXTS]
    # A parameter, a literal and a stored property take one road each.
    assert graph.execute(f"UNWIND $texts AS t RETURN {function}(t) AS x",
                         {"texts": CASE_TEXTS}).column("x").to_pylist() == expected
    literals = ", ".join(f"{function}('{text}') AS x{i}" for i, text in enumerate(CASE_TEXTS))
    assert list(graph.execute(f"RETURN {literals}").to_pylist()[0].values()) == expected
    kw = native.KnotWright()
    kw.execute("UNWIND range(0, size($texts) - 1) AS i CREATE (:T {i: i, t: $texts[i]})",
               {"texts": CASE_TEXTS + [None]})
    assert kw.execute(f"MATCH (n:T) RETURN {function}(n.t) AS x ORDER BY n.i").column(
        "x").to_pylist() == expected + [None]
