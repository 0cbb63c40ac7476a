"""A numeric function given a text is refused while planning, the same way for every function
and whether the text is written, passed or stored; it never reads a number out of the text."""

import pytest

import knotwright

# (call with {x} for the text argument, the function's name in the refusal)
CALLS = [
    ("abs({x})", "abs"), ("ceil({x})", "ceil"), ("floor({x})", "floor"), ("sqrt({x})", "sqrt"),
    ("exp({x})", "exp"), ("log({x})", "log"), ("log(2, {x})", "log"), ("sign({x})", "sign"),
    ("round({x})", "round"), ("round(2.5, {x})", "round"), ("power({x}, 2)", "power"),
    ("power(2, {x})", "power"),
]

# (how the text reaches the call, the statement's start, parameters)
TEXTS = [
    ("literal", "RETURN ", "'2.5'", {}),
    ("parameter", "RETURN ", "$t", {"t": "2.5"}),
    ("property", "MATCH (n:N) RETURN ", "n.t", {}),
]


@pytest.fixture(scope="module")
def kw():
    engine = knotwright.KnotWright()
    engine.execute("CREATE (:N {t: '2.5'}), (:N {t: 'bob'})")
    return engine


@pytest.mark.parametrize("how,head,text,params", TEXTS, ids=[t[0] for t in TEXTS])
@pytest.mark.parametrize("call,name", CALLS, ids=[c[0].format(x="t") for c in CALLS])
def test_a_text_argument_is_refused_by_every_numeric_function(kw, call, name, how, head, text,
                                                                params):
    query = head + call.format(x=text)
    with pytest.raises(knotwright.PlanError) as info:
        kw.execute(query, params)
    assert str(info.value) == f"unsupported expression: {name}() requires a number, got String"


def test_numbers_still_answer(kw):
    row = kw.execute("RETURN abs(-2) AS a, ceil(2.5) AS c, floor(2.5) AS f, sqrt(4) AS s, "
                     "sign(-3) AS g, round(2.5) AS r, power(2, 3) AS p, log(2, 8) AS l").to_pylist()
    assert row == [{"a": 2, "c": 3.0, "f": 2.0, "s": 2.0, "g": -1, "r": 3.0, "p": 8, "l": 3.0}]
