"""Python values a program passes that the engine cannot take (integers past 64 bits, numpy
arrays, dicts keyed by integers, durations, column types a frame carries) are refused in the
engine's words, naming the parameter, property or column and the form that is taken; never
Python's "int too big to convert" or numpy's own refusal."""

import datetime
import os
import time
import uuid
import warnings

import numpy as np
import pyarrow as pa
import pytest

import knotwright
from knowledge_project import Project, new_uuid

RANGE = "integer outside the 64-bit range (-9223372036854775808 to 9223372036854775807)"


def uuid7():
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))


@pytest.fixture(scope="module")
def kw():
    return knotwright.KnotWright()


PARAMETERS = [
    # (statement, parameters, class, message, note or None)
    ("RETURN $v AS v", {"v": 2**63}, OverflowError,
     f"{RANGE}: got 9223372036854775808; pass str(value) to keep it exactly",
     "The parameter `v` holds that integer."),
    ("RETURN $v AS v", {"v": -(2**63) - 1}, OverflowError,
     f"{RANGE}: got -9223372036854775809; pass str(value) to keep it exactly",
     "The parameter `v` holds that integer."),
    ("RETURN $v AS v", {"v": np.uint64(2**64 - 1)}, OverflowError,
     f"{RANGE}: got 18446744073709551615; pass str(value) to keep it exactly",
     "The parameter `v` holds that integer."),
    ("RETURN $v AS v", {"v": [1, {"deep": 2**70}]}, OverflowError,
     f"{RANGE}: got 1180591620717411303424; pass str(value) to keep it exactly",
     "The parameter `v` holds that integer."),
    ("UNWIND $rows AS r RETURN r.v AS v", {"rows": [{"v": 1}, {"v": 2**64}]}, OverflowError,
     f"{RANGE}: got 18446744073709551616; pass str(value) to keep it exactly",
     "The parameter `rows` holds that integer."),
    ("RETURN $v AS v", {"v": np.array([1, 2])}, TypeError,
     "unsupported query parameter type (expected None/bool/int/float/str/uuid.UUID/list/dict) "
     "in parameter `v`: got ndarray; pass its items as a list (value.tolist())", None),
    ("RETURN $v AS v", {"v": datetime.timedelta(days=1)}, TypeError,
     "unsupported query parameter type (expected None/bool/int/float/str/uuid.UUID/list/dict) "
     "in parameter `v`: got datetime.timedelta; pass an ISO 8601 duration text (e.g. "
     "'P1DT2H30M') and write duration($v) in the statement", None),
    # A complex number was read as its real part (numpy only warned); Python's own was refused.
    *[("RETURN $v AS v", {"v": value}, TypeError,
       "unsupported query parameter type (expected None/bool/int/float/str/uuid.UUID/list/dict) "
       f"in parameter `v`: got {name}; Cypher has no complex numbers: pass its parts as two "
       "floats (value.real, value.imag)", None)
      for name, value in [("complex128", np.complex128(1 + 2j)), ("complex64", np.complex64(3j)),
                          ("complex128", np.complex128(5)), ("complex", 1 + 2j)]],
    ("UNWIND $v AS x RETURN x", {"v": [1.5, np.complex64(2)]}, TypeError,
     "unsupported query parameter type (expected None/bool/int/float/str/uuid.UUID/list/dict) "
     "in parameter `v`: got complex64; Cypher has no complex numbers: pass its parts as two "
     "floats (value.real, value.imag)", None),
    ("RETURN $v AS v", {"v": {1: "a"}}, TypeError, "'int' object is not an instance of 'str'",
     "The parameter `v` holds a dict with a key that is no str: the keys of a map are texts "
     "(str(key))."),
    ("UNWIND $rows AS r RETURN r", {"rows": [{"a": {2: 1}}]}, TypeError,
     "'int' object is not an instance of 'str'",
     "The parameter `rows` holds a dict with a key that is no str: the keys of a map are texts "
     "(str(key))."),
]


@pytest.mark.parametrize("statement, params, cls, message, note", PARAMETERS,
                         ids=[f"{p[0][:6]}-{type(next(iter(p[1].values()))).__name__}-{i}"
                              for i, p in enumerate(PARAMETERS)])
def test_a_parameter_the_engine_cannot_take_is_named_with_the_form_that_works(
        kw, statement, params, cls, message, note):
    with pytest.raises(cls) as refused:
        kw.execute(statement, params)
    assert str(refused.value) == message
    assert getattr(refused.value, "__notes__", [None])[-1] == note


@pytest.mark.parametrize("kind, key", [("node", "node_uuid"), ("edge", "edge_uuid")])
def test_a_handle_as_a_parameter_is_told_the_uuid_that_matches_it(kw, kind, key):
    a, b = kw.add_node("Held"), kw.add_node("Held")
    handle = a if kind == "node" else kw.add_edge(a, "HOLDS", b)
    with pytest.raises(TypeError) as refused:
        kw.execute("MATCH (n) WHERE n.node_uuid = $h RETURN n", {"h": handle})
    variable = "n" if kind == "node" else "r"
    assert str(refused.value) == (
        "unsupported query parameter type (expected None/bool/int/float/str/uuid.UUID/list/dict) "
        f"in parameter `h`: got {type(handle).__name__}; pass uuid.UUID(handle.uuid) and match "
        f"it with WHERE {variable}.{key} = $h")
    pattern = "MATCH (n) WHERE n.node_uuid = $h" if kind == "node" else \
        "MATCH ()-[r]->() WHERE r.edge_uuid = $h"
    found = kw.execute(pattern + " RETURN count(*) AS c", {"h": uuid.UUID(handle.uuid)})
    assert found.column("c")[0].as_py() == 1


def test_the_largest_integers_still_pass(kw):
    extremes = {"hi": 2**63 - 1, "lo": -(2**63), "np": np.int64(-(2**63))}
    got = kw.execute("RETURN $hi AS hi, $lo AS lo, $np AS np", extremes).to_pylist()
    assert got == [{"hi": 2**63 - 1, "lo": -(2**63), "np": -(2**63)}]


PROPERTIES = [
    # (value, class, message, note)
    (2**64, OverflowError, f"{RANGE}: got 18446744073709551616; pass str(value) to keep it exactly",
     "The property `v` holds that integer."),
    (np.array([1, 2]), TypeError,
     "unsupported node property type (expected None/bool/int/float/str/list)",
     "The property `v` got numpy.ndarray: pass its items as a list (value.tolist())."),
    (datetime.timedelta(hours=2), TypeError,
     "unsupported node property type (expected None/bool/int/float/str/list)",
     "The property `v` got datetime.timedelta: store an ISO 8601 duration text (e.g. "
     "'P1DT2H30M'); Cypher's duration() makes such a text a duration."),
    *[(value, TypeError, "unsupported node property type (expected None/bool/int/float/str/list)",
       f"The property `v` got {name}: Cypher has no complex numbers; store its parts as two "
       "float properties (value.real, value.imag).")
      for name, value in [("numpy.complex128", np.complex128(1 + 2j)),
                          ("numpy.complex64", np.complex64(0)), ("complex", 2j)]],
]


@pytest.mark.parametrize("value, cls, message, note", PROPERTIES,
                         ids=[type(p[0]).__name__ for p in PROPERTIES])
def test_a_property_the_engine_cannot_store_is_named_with_the_form_that_works(
        kw, value, cls, message, note):
    with pytest.raises(cls) as refused:
        kw.add_node("Refused", v=value)
    assert str(refused.value) == message
    assert refused.value.__notes__[-1] == note
    assert kw.execute("MATCH (n:Refused) RETURN count(n) AS c").to_pylist() == [{"c": 0}]


def test_a_bulk_row_with_an_integer_past_64_bits_names_its_column_row_and_range(kw):
    rows = [{"v": 1}, {"v": 2**63}]
    with pytest.raises(TypeError) as refused:
        kw.add_nodes("Big", rows, operation_uuid=uuid7())
    assert str(refused.value) == (
        "bulk node column \"v\" holds an integer outside the 64-bit range "
        "(-9223372036854775808 to 9223372036854775807) at row 1; pass str(value) to keep it "
        "exactly")


# A bulk column takes its kind from the values' Python types, so a complex never passed for a
# float here, alone or in a list; the rows keep it so.
BULK_COMPLEX = [
    # (the row's value, the type the refusal names)
    (np.complex128(1 + 2j), "complex128"), (np.complex64(1), "complex64"), (1j, "complex"),
    ([1.5, np.complex64(2)], "list"), ([1.5, np.complex128(2)], "list"),
]


@pytest.mark.parametrize("value, kind", BULK_COMPLEX, ids=[repr(v) for v, _ in BULK_COMPLEX])
def test_a_bulk_row_with_a_complex_number_is_refused_and_writes_nothing(kw, value, kind):
    with pytest.raises(TypeError) as refused:
        kw.add_nodes("Complex", [{"v": value}], operation_uuid=uuid7())
    assert str(refused.value).startswith(f"bulk node column \"v\" holds a value of type "
                                         f"'{kind}' at row 0")
    assert kw.execute("MATCH (n:Complex) RETURN count(n) AS c").to_pylist() == [{"c": 0}]


FLOAT_ARGUMENTS = [
    # (road, the call given a complex where a float belongs, the refusal)
    ("find vector", lambda kw, p: kw.find(vector=[1.0, np.complex64(2j)], label="Doc",
                                          space="docs"),
     "argument 'vector': 'complex64' object is not an instance of 'float'"),
    ("find vector 128", lambda kw, p: kw.find(vector=[np.complex128(1), 1.0], label="Doc",
                                              space="docs"),
     "argument 'vector': 'complex128' object is not an instance of 'float'"),
    ("embedding option", lambda kw, p: kw.prepare_analyze_invocation(
        "P", by="fast_random_projection",
        embedding_options={"normalization_strength": np.complex64(.5)}),
     "'complex64' object is not an instance of 'float'"),
    ("embedding weights", lambda kw, p: kw.prepare_analyze_invocation(
        "P", by="fast_random_projection",
        embedding_options={"iteration_weights": [1.0, np.complex64(.5)]}),
     "'complex64' object is not an instance of 'float'"),
    ("evidence weight", lambda kw, p: p.kw.attach_evidence(
        operation_uuid=new_uuid(), evidence_uuid=new_uuid(), assertion_uuid=p.assertion()[0],
        source_uuid=p.ada, source_kind="graph_node", role="supports", weight=np.complex64(.5)),
     "argument 'weight': 'complex64' object is not an instance of 'float'"),
    ("bundle weight", lambda kw, p: p.kw.create_assertion_with_evidence(
        operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="c", graph_refs=p.refs(),
        evidence=[{"evidence_uuid": new_uuid(), "source_uuid": p.ada,
                   "source_kind": "graph_node", "role": "supports",
                   "weight": np.complex128(.5)}]),
     "'complex128' object is not an instance of 'float'"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in FLOAT_ARGUMENTS],
                         ids=[c[0] for c in FLOAT_ARGUMENTS])
def test_a_numpy_complex_where_a_float_belongs_is_refused_not_read_as_its_real_part(
        kw, tmp_path, call, message):
    project = Project(tmp_path)
    with warnings.catch_warnings():
        # numpy's ComplexWarning would otherwise be the only sign of the lost imaginary part.
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as refused:
            call(kw, project)
    assert str(refused.value) == message


COLUMNS = [
    # (column, the start of the note that gives the cast)
    (pa.array([1], pa.uint64()), "Properties hold signed 64-bit integers: cast the column with "
     "pyarrow.compute.cast(column, pyarrow.int64())"),
    (pa.array(np.array([1], dtype=np.float16)), "Cast the column to pyarrow.float32()"),
    (pa.array([1], pa.decimal128(5, 2)), "Cast the column to pyarrow.float64(), or to "
     "pyarrow.string() to keep every digit."),
    (pa.array([b"a"], pa.binary()), "Bytes are no property value: store them as text"),
    (pa.array([b"a"], pa.large_binary()), "Bytes are no property value: store them as text"),
    (pa.array([uuid.uuid4().bytes], pa.binary(16)), "Fixed-size bytes (a uuid.UUID in a list of "
     "dicts among them) are no property value: store them as text"),
    (pa.array([{"a": 1}]), "A map is no property value: store each field as a column of its own"),
    (pa.array([None, None]), "A column of nulls alone has no type to store"),
]


@pytest.mark.parametrize("column, note", COLUMNS, ids=[str(c[0].type) for c in COLUMNS])
def test_a_column_type_the_store_has_no_kind_for_notes_the_cast_that_stores_it(kw, column, note):
    with pytest.raises(knotwright.ValidationError) as refused:
        kw.add_nodes("Typed", pa.table({"v": column}), operation_uuid=uuid7())
    assert "unsupported Arrow property type" in str(refused.value)
    assert refused.value.__notes__[-1].startswith(note)


IDENTIFIER_NOTE = (
    "Labels, relationship types and property names given to add_node, add_edge and the bulk "
    "loads start with a letter or _ and go on with letters, digits and _ (Unicode letters and "
    "digits among them): rename it, e.g. first_name for \"first name\" (pandas: "
    "frame.rename(columns={...}), pyarrow: table.rename_columns([...])).")

NAMES = [
    # (the call, the refusal it meets); a frame's column names reach the same rule
    ("add_node label", lambda kw: kw.add_node("My Label"), 'invalid node label "My Label"'),
    ("add_node property", lambda kw: kw.add_node("Named", **{"first name": 1}),
     'invalid node property "first name"'),
    ("add_edge type", lambda kw: kw.add_edge(kw.add_node("Named"), "KNOWS WELL",
                                             kw.add_node("Named")),
     'invalid node relationship type "KNOWS WELL"'),
    ("bulk column", lambda kw: kw.add_nodes("Named", pa.table({"0": [1]}), operation_uuid=uuid7()),
     "KW_BULK_VALIDATION(invalid_identifier): bulk node field 0: property name is not a valid "
     "identifier"),
    ("bulk label", lambda kw: kw.add_nodes("My Label", pa.table({"a": [1]}),
                                           operation_uuid=uuid7()),
     "KW_BULK_VALIDATION(invalid_identifier): bulk node row 0 field label: invalid identifier"),
]


@pytest.mark.parametrize("call, message", [n[1:] for n in NAMES], ids=[n[0] for n in NAMES])
def test_a_name_the_construction_verbs_refuse_notes_the_rule_and_the_rename(kw, call, message):
    with pytest.raises(knotwright.ValidationError) as refused:
        call(kw)
    assert str(refused.value) == message
    assert refused.value.__notes__ == [IDENTIFIER_NOTE]
