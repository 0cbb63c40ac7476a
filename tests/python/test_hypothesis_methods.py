import uuid

import pytest

from knotwright import _knotwright_rs as native
from knowledge_project import NIL, Project, current_generation, new_uuid, text_of, token_of

MEMBERSHIP_COLUMNS = ["membership_event_uuid", "operation_uuid", "group_uuid", "assertion_uuid",
                      "action", "reasoning_uuid", "provenance_uuid", "recorded_at",
                      "contract_version"]
SELECTION_COLUMNS = ["selection_event_uuid", "operation_uuid", "group_uuid",
                     "selected_assertion_uuid", "reasoning_uuid", "provenance_uuid",
                     "recorded_at", "contract_version"]


class Hypotheses(Project):
    def __init__(self, path):
        super().__init__(path)
        self.x, self.x_prov = self.assertion()
        self.y, self.y_prov = self.assertion()
        self.x_reason = self.reasoning(self.x, self.x_prov)
        self.y_reason = self.reasoning(self.y, self.y_prov)
        self.group = new_uuid()
        self.kw.create_hypothesis_group(operation_uuid=new_uuid(), group_uuid=self.group,
                                        question_key="who founded it",
                                        provenance_uuid=self.x_prov)

    def add(self, assertion, reasoning, provenance, action="added", event=None):
        return self.kw.record_hypothesis_membership(
            operation_uuid=new_uuid(), membership_event_uuid=event or new_uuid(),
            group_uuid=self.group, assertion_uuid=assertion, action=action,
            reasoning_uuid=reasoning, provenance_uuid=provenance)

    def select(self, assertion=None):
        return self.kw.record_hypothesis_selection(
            operation_uuid=new_uuid(), selection_event_uuid=new_uuid(), group_uuid=self.group,
            reasoning_uuid=self.x_reason, provenance_uuid=self.x_prov,
            selected_assertion_uuid=assertion)


@pytest.fixture
def h(tmp_path):
    return Hypotheses(tmp_path)


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("create_hypothesis_group",
         "($self, *, operation_uuid, group_uuid, question_key, provenance_uuid, actor_uuid=None)",
         "Create one immutable hypothesis group."),
        ("record_hypothesis_membership",
         "($self, *, operation_uuid, membership_event_uuid, group_uuid, assertion_uuid, action, "
         "reasoning_uuid, provenance_uuid, actor_uuid=None)",
         "Append one explicit hypothesis-membership event."),
        ("record_hypothesis_selection",
         "($self, *, operation_uuid, selection_event_uuid, group_uuid, reasoning_uuid, "
         "provenance_uuid, selected_assertion_uuid=None, actor_uuid=None)",
         "Append one explicit hypothesis selection or clear event."),
        ("remove_hypothesis_member",
         "($self, *, operation_uuid, membership_event_uuid, selection_event_uuid, group_uuid, "
         "assertion_uuid, reasoning_uuid, provenance_uuid, selected_assertion_uuid=None, "
         "actor_uuid=None)",
         "Atomically remove one member and explicitly change or clear selection."),
        ("list_hypothesis_groups",
         "($self, *, question_key=None, limit=100, after=None, cancellation=None)",
         "Return deterministic hypothesis-group history."),
        ("list_hypothesis_membership",
         "($self, *, group_uuid=None, assertion_uuid=None, limit=100, after=None, "
         "cancellation=None)",
         "Return deterministic hypothesis-membership history."),
        ("list_hypothesis_selection",
         "($self, *, group_uuid=None, limit=100, after=None, cancellation=None)",
         "Return deterministic hypothesis-selection history."),
        ("hypothesis_members", "($self, group_uuid)", "Return current hypothesis members."),
        ("hypothesis_selection", "($self, group_uuid)",
         "Return the current explicit hypothesis selection."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(native.KnotWright, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc)


def test_members_selection_and_removal(h):
    added = h.add(h.x, h.x_reason, h.x_prov)
    assert added.column_names == MEMBERSHIP_COLUMNS
    h.add(h.y, h.y_reason, h.y_prov)
    assert h.kw.hypothesis_selection(h.group).num_rows == 0
    h.select(h.x)
    removal = dict(operation_uuid=new_uuid(), membership_event_uuid=new_uuid(),
                   selection_event_uuid=new_uuid(), group_uuid=h.group, assertion_uuid=h.x,
                   reasoning_uuid=h.x_reason, provenance_uuid=h.x_prov)
    removed = h.kw.remove_hypothesis_member(**removal)
    assert removed.to_pylist()[0]["action"] == "removed"
    assert h.kw.remove_hypothesis_member(**removal).equals(removed)
    members = h.kw.hypothesis_members(group_uuid=h.group)
    assert members.equals(h.kw.hypothesis_members(h.group))
    assert [text_of(r["assertion_uuid"]) for r in members.to_pylist()] == [h.y]
    selection = h.kw.hypothesis_selection(h.group)
    assert selection.column_names == SELECTION_COLUMNS
    assert selection.to_pylist()[0]["selected_assertion_uuid"] is None
    assert text_of(selection.to_pylist()[0]["selection_event_uuid"]) == \
        removal["selection_event_uuid"]
    assert h.kw.hypothesis_members(new_uuid()).num_rows == 0


def test_repeated_group_publishes_once(h, tmp_path):
    request = dict(operation_uuid=new_uuid(), group_uuid=new_uuid(), question_key="second",
                   provenance_uuid=h.x_prov)
    first = h.kw.create_hypothesis_group(**request)
    generation = current_generation(tmp_path)
    assert h.kw.create_hypothesis_group(**request).equals(first)
    assert current_generation(tmp_path) == generation


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda h: h.add("not-a-uuid", h.x_reason, h.x_prov, action="Removed"),
         native.ValidationError, "action must be 'added' or 'removed'"),
        (lambda h: h.add(h.x.upper(), h.x_reason, h.x_prov), native.ValidationError,
         "invalid UUID"),
        (lambda h: h.add(uuid.UUID(h.x), h.x_reason, h.x_prov), TypeError, "assertion_uuid"),
        (lambda h: h.add(h.x, h.y_reason, h.x_prov), native.ValidationError,
         "reasoning was not found"),
        (lambda h: h.add(h.x, h.x_reason, new_uuid()), native.ValidationError,
         "provenance was not found"),
        (lambda h: h.kw.hypothesis_members(NIL), native.ValidationError,
         "group_uuid must not be nil"),
        (lambda h: h.kw.create_hypothesis_group(new_uuid(), new_uuid(), "q", h.x_prov),
         TypeError, None),
        (lambda h: h.kw.create_hypothesis_group(
            operation_uuid=new_uuid(), group_uuid=new_uuid(), question_key="who founded it",
            provenance_uuid=h.x_prov), native.StorageError,
         "canonical question key already belongs to a group"),
        (lambda h: h.kw.create_hypothesis_group(
            operation_uuid=new_uuid(), group_uuid=new_uuid(), question_key="q",
            provenance_uuid=h.x_prov, actor_uuid=new_uuid()), native.ValidationError,
         "actor_uuid does not match the provenance event"),
        (lambda h: h.kw.list_hypothesis_groups(limit=None), TypeError, None),
        (lambda h: h.kw.list_hypothesis_groups(limit=10001), native.ValidationError,
         "page limit must be in 1..=10000"),
        (lambda h: h.kw.list_hypothesis_groups(after="nonsense"), native.ValidationError,
         "invalid page token"),
    ],
)
def test_refusals(h, call, error, message):
    with pytest.raises(error, match=message):
        call(h)


def test_pages_and_byte_compared_keys(h):
    for key in ("Alpha", "beta"):
        h.kw.create_hypothesis_group(operation_uuid=new_uuid(), group_uuid=new_uuid(),
                                     question_key=key, provenance_uuid=h.x_prov)
    first = h.kw.list_hypothesis_groups(limit=2)
    assert first.num_rows == 2 and token_of(first) is not None
    rest = h.kw.list_hypothesis_groups(limit=2, after=token_of(first))
    assert rest.num_rows == 1 and token_of(rest) is None
    assert h.kw.list_hypothesis_groups(question_key="alpha").num_rows == 0
    assert h.kw.list_hypothesis_groups(question_key="Alpha").num_rows == 1
    h.add(h.x, h.x_reason, h.x_prov)
    with pytest.raises(native.ValidationError, match="different generation"):
        h.kw.list_hypothesis_groups(limit=2, after=token_of(first))
    both = h.kw.list_hypothesis_membership(group_uuid=h.group, assertion_uuid=h.y)
    assert both.num_rows == 0
