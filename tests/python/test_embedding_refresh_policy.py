import pytest

import knotwright
from knotwright import LifecycleError, ValidationError

from generation_removals import removals_done

POLICY_KEYS = ["proactive", "debounce_millis", "max_concurrent_jobs"]
STATE_KEYS = ["compatibility_id", "project_policy", "space_policy", "resolved_policy",
              "last_outcome", "freshness", "worker"]
WORKER_KEYS = ["state", "queued_lineages", "in_flight_lineages", "selected_lineage_queued",
               "selected_lineage_in_flight", "coalesced_notices", "succeeded", "failed",
               "cancelled"]


@pytest.fixture
def space(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    nodes = [kw.add_node("Doc", title=t) for t in ("a", "b")]
    cid = kw.publish_caller_embeddings(
        "docs", [{"node": n, "vector": v} for n, v in zip(nodes, [[1.0, 0.0], [0.0, 1.0]])],
        dimensions=2, source_projection={"by": "test"})
    return kw, cid, tmp_path


def test_a_space_without_history_reports_the_project_defaults(space):
    kw, cid, _ = space
    default = {"proactive": True, "debounce_millis": 500, "max_concurrent_jobs": 2}
    assert kw.embedding_refresh_project_policy() == default
    state = kw.inspect_embedding_refresh("docs")
    assert list(state) == STATE_KEYS
    assert state["compatibility_id"] == cid
    assert list(state["project_policy"]) == POLICY_KEYS
    assert state["project_policy"] == state["resolved_policy"] == default
    assert state["space_policy"] is None and state["last_outcome"] is None
    assert state["freshness"]["state"] == "fresh"
    assert list(state["worker"]) == WORKER_KEYS
    assert state["worker"] == {"state": "running", "queued_lineages": 0, "in_flight_lineages": 0,
                               "selected_lineage_queued": False,
                               "selected_lineage_in_flight": False, "coalesced_notices": 0,
                               "succeeded": 0, "failed": 0, "cancelled": 0}
    with pytest.raises(TypeError):
        kw.embedding_refresh_project_policy(1)


@pytest.mark.parametrize("kwargs, space_policy, resolved", [
    ({"debounce_millis": 250}, {"proactive": None, "debounce_millis": 250},
     {"proactive": True, "debounce_millis": 250, "max_concurrent_jobs": 2}),
    ({"proactive": False}, {"proactive": False, "debounce_millis": None},
     {"proactive": False, "debounce_millis": 500, "max_concurrent_jobs": 2}),
])
def test_a_space_override_applies_over_the_project_and_clears(space, kwargs, space_policy,
                                                              resolved):
    kw, _, tmp_path = space
    state = kw.set_embedding_refresh_space_policy("docs", **kwargs)
    assert state["space_policy"] == space_policy
    assert state["resolved_policy"] == resolved
    # Durable: a new engine over the project reads it back.
    again = knotwright.KnotWright(str(tmp_path)).inspect_embedding_refresh("docs")
    assert again["space_policy"] == space_policy
    cleared = kw.set_embedding_refresh_space_policy("docs", clear=True)
    assert cleared["space_policy"] is None
    assert cleared["resolved_policy"] == cleared["project_policy"]


@pytest.mark.parametrize("kwargs, message", [
    ({}, "embedding refresh space policy requires an override or clear=True"),
    ({"proactive": None, "debounce_millis": None},
     "embedding refresh space policy requires an override or clear=True"),
    ({"clear": True, "proactive": False},
     "clearing an embedding refresh space policy cannot include overrides"),
    ({"clear": True, "debounce_millis": 5},
     "clearing an embedding refresh space policy cannot include overrides"),
])
def test_space_policy_requests_that_say_nothing_or_too_much(space, kwargs, message):
    kw, _, _ = space
    with pytest.raises(ValidationError) as raised:
        kw.set_embedding_refresh_space_policy("docs", **kwargs)
    assert str(raised.value) == message
    assert raised.value.code == "KW_VALIDATION"


def test_project_policy_bounds(space):
    kw, _, tmp_path = space
    cases = [
        ({"max_concurrent_jobs": 3},
         "invalid search embedding refresh max_concurrent_jobs: must be in 1..=2"),
        ({"max_concurrent_jobs": 0},
         "invalid search embedding scheduler in_flight_lineages: must be non-zero"),
        ({"max_concurrent_jobs": 1025},
         "invalid search embedding scheduler inspected_entries: "
         "must cover the bounded queue and in-flight sets"),
        ({"debounce_millis": 0}, "invalid search embedding scheduler debounce: must be non-zero"),
        ({"debounce_millis": 3_600_001},
         "invalid search embedding refresh debounce: must be in 1 millisecond..=1 hour"),
    ]
    for change, message in cases:
        policy = {"proactive": True, "debounce_millis": 500, "max_concurrent_jobs": 2, **change}
        with pytest.raises(ValidationError) as raised:
            kw.set_embedding_refresh_project_policy(**policy)
        assert str(raised.value) == message, change
    assert kw.embedding_refresh_project_policy()["max_concurrent_jobs"] == 2
    hour = {"proactive": False, "debounce_millis": 3_600_000, "max_concurrent_jobs": 1}
    assert kw.set_embedding_refresh_project_policy(**hour) == hour
    assert knotwright.KnotWright(str(tmp_path)).embedding_refresh_project_policy() == hour
    assert kw.inspect_embedding_refresh("docs")["resolved_policy"] == hour


def test_argument_conversions(space):
    kw, _, _ = space
    good = {"proactive": True, "debounce_millis": 500, "max_concurrent_jobs": 2}
    for bad, error in [({"debounce_millis": -1}, OverflowError),
                       ({"max_concurrent_jobs": 2**64}, OverflowError),
                       ({"proactive": None}, TypeError),
                       ({"proactive": 1}, TypeError)]:
        with pytest.raises(error):
            kw.set_embedding_refresh_project_policy(**{**good, **bad})
    with pytest.raises(TypeError):
        kw.set_embedding_refresh_project_policy(proactive=True, debounce_millis=500)
    with pytest.raises(TypeError):
        kw.set_embedding_refresh_project_policy(True, 500, 2)
    with pytest.raises(OverflowError):
        kw.set_embedding_refresh_space_policy("docs", debounce_millis=-1)
    with pytest.raises(TypeError):
        kw.inspect_embedding_refresh(5)
    with pytest.raises(TypeError):
        kw.inspect_embedding_refresh("docs", extra=1)


def test_naming_and_lifecycle(space):
    kw, cid, _ = space
    with pytest.raises(ValidationError, match="default embedding space is not configured"):
        kw.inspect_embedding_refresh()
    kw.set_default_embedding_space("docs")
    assert kw.inspect_embedding_refresh()["compatibility_id"] == cid
    kw.set_default_embedding_space(None)
    with pytest.raises(ValidationError, match="default embedding space is not configured"):
        kw.inspect_embedding_refresh()
    kw.close()
    with pytest.raises(LifecycleError, match="operation on a closed KnotWright instance"):
        kw.set_embedding_refresh_space_policy("docs", clear=True, proactive=False)
    with pytest.raises(LifecycleError):
        kw.inspect_embedding_refresh("docs")


def tree_files(base):
    """Every file and directory under `base` with its bytes, but locks and the former records
    that the writer's removal helper frees after its publication has returned."""
    return {str(p.relative_to(base)): p.read_bytes() if p.is_file() else None
            for p in sorted(base.rglob("*"))
            if not p.name.endswith(".lock") and not p.name.startswith(".atomicwrite")}


def test_a_refused_policy_change_changes_nothing_on_disk_or_in_any_view(space):
    a, _, root = space
    b = knotwright.KnotWright(str(root))
    a.set_embedding_refresh_space_policy("docs", debounce_millis=250)

    def views():
        # The generations `a`'s publication left behind are removed after it returned.
        removals_done(str(root))
        return (tree_files(root), b.embedding_refresh_project_policy(),
                b.inspect_embedding_refresh("docs")["space_policy"],
                a.inspect_embedding_refresh("docs")["space_policy"])

    before = views()
    refused = [
        ("project policy", lambda: b.set_embedding_refresh_project_policy(
            proactive=False, debounce_millis=900, max_concurrent_jobs=1)),
        ("space override", lambda: b.set_embedding_refresh_space_policy("docs", proactive=False)),
        ("the override the other set", lambda: b.set_embedding_refresh_space_policy(
            "docs", debounce_millis=250)),
    ]
    for name, call in refused:
        with pytest.raises(ValidationError,
                           match="project generation changed before graph publication"):
            call()
        assert views() == before, name
    assert knotwright.KnotWright(str(root)).inspect_embedding_refresh("docs") == \
        a.inspect_embedding_refresh("docs")
