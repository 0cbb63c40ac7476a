"""Nested values passed as `$p` answer as the same values written in the statement: returned,
unwound, and stored by CREATE from rows. A seeded generator covers the shapes at random; the
shapes it found answering otherwise are named cases below it."""

import datetime
import math
import random

import pytest

import knotwright as kw
from cypher_literals import literal

KEYS = ["a", "v", "id", "epoch_day", "months", "days", "seconds", "nanos"]
SCALARS = [None, True, False, 0, 1, -7, 2**62, -(2**62), 2**63 - 1, 0.5, -1.5, 0.0, float("nan"),
           "", "x", "żółw"]
TEMPORALS = [datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 3, 4),
             datetime.timedelta(days=1, seconds=5)]


def generated(rng, depth=0, in_map=False):
    """A scalar, a list or a map of them. Inside a map a NaN becomes a plain float: written out,
    NaN is an expression, which makes the list around it no constant and so another road."""
    pick = rng.random()
    if depth >= 3 or pick < 0.4:
        value = rng.choice(SCALARS)
        return 1.25 if in_map and isinstance(value, float) and math.isnan(value) else value
    if pick < 0.7:
        return [generated(rng, depth + 1, in_map) for _ in range(rng.randint(0, 3))]
    return {key: generated(rng, depth + 1, True) for key in rng.sample(KEYS, rng.randint(0, 3))}


def generated_rows(rng):
    """The batch a program sends: maps of a few keys, some missing, now and then a None."""
    keys = rng.sample(KEYS, rng.randint(1, 3))
    return [{key: generated(rng, 2, True) for key in keys if rng.random() < 0.8}
            if rng.random() < 0.9 else None
            for _ in range(rng.randint(1, 4))]


def comparable(value):
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, list):
        return [comparable(item) for item in value]
    if isinstance(value, dict):
        return {key: comparable(item) for key, item in value.items()}
    return value


def answer(engine, text, params=None):
    try:
        return ("answer", comparable(engine.execute(text, params or {}).to_pylist()))
    except kw.KnotWrightError as error:
        return ("refused", type(error).__name__, str(error))


def written_and_passed(engine, form, value):
    return (answer(engine, form.replace("{p}", literal(value))),
            answer(engine, form.replace("{p}", "$p"), {"p": value}))


def stored_rows(rows, as_parameter):
    """The properties CREATE stores from each row, read back."""
    engine = kw.KnotWright()
    keys = sorted({key for row in rows if row for key in row})
    form = "UNWIND {p} AS r CREATE (:L {" + ", ".join(f"`{k}`: r.`{k}`" for k in keys) + "})"
    if as_parameter:
        created = answer(engine, form.replace("{p}", "$p"), {"p": rows})
    else:
        created = answer(engine, form.replace("{p}", literal(rows)))
    stored = answer(engine, "MATCH (n:L) RETURN properties(n) AS p")
    return created[:2], sorted(map(repr, stored[1])) if stored[0] == "answer" else stored


def reads(value):
    forms = ["RETURN {p} AS v"]
    if isinstance(value, list):
        forms.append("UNWIND {p} AS x RETURN x AS v")
    return forms


def test_generated_values_answer_as_written():
    rng = random.Random(20240105)
    engine = kw.KnotWright()
    differing = []
    for _ in range(160):
        value = generated_rows(rng) if rng.random() < 0.4 else generated(rng)
        for form in reads(value):
            written, passed = written_and_passed(engine, form, value)
            if written != passed:
                differing.append((form, value, written, passed))
        if isinstance(value, list) and value and all(isinstance(row, dict) for row in value):
            if stored_rows(value, False) != stored_rows(value, True):
                differing.append(("CREATE", value))
    assert differing == []


def test_a_temporal_value_anywhere_in_a_parameter_is_refused():
    # The bindings take no temporal values; refused whole, wherever it sits, never half-read.
    rng = random.Random(7)
    engine = kw.KnotWright()
    for temporal in TEMPORALS:
        for holder in ([temporal], {"a": temporal}, [{"v": 1}, {"v": [temporal]}],
                       {"a": {"b": [1, temporal]}}, generated_rows(rng) + [{"v": temporal}]):
            with pytest.raises(TypeError, match="unsupported query parameter type"):
                engine.execute("RETURN $p AS v", {"p": holder})
            assert answer(engine, f"RETURN {literal(holder)} AS v")[0] == "answer"


# The shapes the generator found answering otherwise, with the value each reads as.
# (name, value, the column `v` of `RETURN $p AS v`)
FOUND = [
    # A map and a number under one key: the maps came back as Arrow map entries.
    ("map beside a number under one key", [{"v": {"a": 1}}, {"v": 3}], [{"v": {"a": 1}}, {"v": 3}]),
    ("map beside a number", [{"a": 1}, 3], [{"a": 1}, 3]),
    ("maps nested beside texts", [{"v": [{"a": "x"}, 2]}], [{"v": [{"a": "x"}, 2]}]),
    # A map keyed like a date beside a null, an empty map or a number: passed, it read as a
    # date, so the list or the other items answered null.
    ("date-keyed map with a null", [{"epoch_day": None}, {"epoch_day": 5}],
     [{"epoch_day": None}, {"epoch_day": 5}]),
    # Beside an empty map it is a map as [{a: 5}, {}] is: the other map holds its key as null.
    ("date-keyed map beside an empty map", [{"epoch_day": 5}, {}],
     [{"epoch_day": 5}, {"epoch_day": None}]),
    ("date-keyed map beside a number", [{"epoch_day": 5}, 3], [{"epoch_day": 5}, 3]),
    ("duration-keyed map beside a text",
     [{"months": 1, "days": 2, "seconds": 3, "nanos": 4}, "x"],
     [{"months": 1, "days": 2, "seconds": 3, "nanos": 4}, "x"]),
    # A list of nulls in a map: no builder appended it, so the written list went another road
    # and a CREATE from the passed rows failed with Arrow's own message.
    ("map of a list of nulls", [{"m": [None]}], [{"m": [None]}]),
]


@pytest.mark.parametrize("name,value,expected", FOUND, ids=[case[0] for case in FOUND])
def test_found_shapes_answer_as_given(name, value, expected):
    engine = kw.KnotWright()
    for form in reads(value):
        written, passed = written_and_passed(engine, form, value)
        assert written == passed
    assert engine.execute("RETURN $p AS v", {"p": value}).column("v").to_pylist() == [expected]
    if all(isinstance(row, dict) for row in value):
        assert stored_rows(value, True) == stored_rows(value, False)
