import sys

import pytest

from knotwright import _knotwright_test_hooks as hooks


def test_plan_batches_become_dicts_in_plan_order():
    marker = object()
    batches = hooks._test_plan_batches(3, -1, marker)
    assert [list(b) for b in batches] == [["items", "input_bytes", "input_tokens", "marker"]] * 3
    assert [(b["items"], b["input_bytes"], b["input_tokens"]) for b in batches] == [
        (0, 2**64 - 1, 0), (1, 2**64 - 1, 10), (2, 2**64 - 1, 20)]
    assert hooks._test_plan_batches(0, -1, marker) == []


def test_a_failing_converter_releases_what_was_made():
    marker = object()
    before = sys.getrefcount(marker)
    with pytest.raises(RuntimeError, match="^converter failed on record 2$"):
        hooks._test_plan_batches(5, 2, marker)
    # The two dicts converted before the failure held the marker; both are gone.
    assert sys.getrefcount(marker) == before


def test_ontology_diagnostics_as_json_objects():
    findings = [
        (3, "relationships.KNOWS.inverse", "inverse of KNOWS is not KNOWS"),
        (0, "", "é \"quoted\""),
        (4, "migrations[1]", "version order"),
    ]
    objects = hooks._test_ontology_diagnostics(findings)
    assert objects == [
        {"kind": "InverseInconsistency", "location": "relationships.KNOWS.inverse",
         "message": "inverse of KNOWS is not KNOWS"},
        {"kind": "DuplicateName", "location": "", "message": "é \"quoted\""},
        {"kind": "MigrationVersionOrder", "location": "migrations[1]", "message": "version order"},
    ]
    assert all(list(o) == ["kind", "location", "message"] for o in objects)
    assert hooks._test_ontology_diagnostics([]) == []
