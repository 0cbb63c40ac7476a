"""A storage error the system reported keeps the system's text, which names no file and no way
out (a project in a read-only directory, a full disk); its note says where the engine writes
and that the refused call published nothing. Other system errors keep their text alone."""

import pytest

import knotwright
from knotwright import _knotwright_test_hooks as hooks

READ_ONLY = (
    "The system refused this process access to a file of the project (or, for an engine in "
    "memory, of its folder under TMPDIR). Queries, listing and opening checkpoints need read "
    "access to the project's directory; writes and the other checkpoint verbs need write access "
    "to it and to everything under it (locks/, staging/, transactions/, generations/). The "
    "refused call published nothing.")
FULL = (
    "The file system holding the project (or, for an engine in memory, its folder under TMPDIR) "
    "is full or over its quota. The refused call published nothing (a project keeps its last "
    "generation, which reads still answer from): free some space and run the call again.")

CASES = [
    # (the system's text, the note or None)
    ("Permission denied (os error 13)", READ_ONLY),
    ("Read-only file system (os error 30)", READ_ONLY),
    ("No space left on device (os error 28)", FULL),
    ("Disk quota exceeded (os error 122)", FULL),
    ("Input/output error (os error 5)", None),
    ("a project text ending in os error 13", None),
]


@pytest.mark.parametrize("message, note", CASES, ids=[c[0] for c in CASES])
def test_a_system_refusal_notes_where_the_engine_writes(message, note):
    with pytest.raises(knotwright.StorageError) as refused:
        hooks._test_raise_engine_error("storage", message)
    assert refused.value.code == "KW_IO"
    assert str(refused.value) == message
    assert getattr(refused.value, "__notes__", [None])[-1] == note
