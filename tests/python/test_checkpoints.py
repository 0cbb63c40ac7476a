import hashlib
import multiprocessing
import os
import struct
import subprocess
import sys
import time
import uuid

import pytest

from knotwright import _knotwright_rs as native
from knotwright import _knotwright_test_hooks as hooks
from test_bulk import uuid7

RECEIPT_COLUMNS = [
    "operation", "operation_uuid", "checkpoint_uuid", "name", "source_generation_uuid",
    "prior_current_generation_uuid", "result_generation_uuid", "registry_revision",
    "committed_at",
]
# What a busy refusal says before the lock it names.
WRITER_BUSY = "another process or engine is writing to this project; try again: "
CHECKPOINTS_BUSY = "another process or engine is changing this project's checkpoints; try again: "
LIST_COLUMNS = [
    "checkpoint_uuid", "name", "description", "generation_uuid", "generation_manifest_sha256",
    "created_at", "created_by",
]


@pytest.fixture
def project(tmp_path):
    path = tmp_path / "project"
    path.mkdir()
    kw = native.KnotWright(str(path))
    kw.execute("CREATE (:P {n: 1})")
    yield kw, str(path)
    kw.close()


def create_message(operation, name, description, actor):
    message = b"knotwright-checkpoint-create-request/1" + operation.bytes
    raw = name.encode()
    message += struct.pack(">I", len(raw)) + raw
    if description is None:
        message += b"\x00"
    else:
        raw = description.encode()
        message += b"\x01" + struct.pack(">I", len(raw)) + raw
    message += b"\x00" if actor is None else b"\x01" + actor.bytes
    return message


def uuid_v8(digest):
    raw = bytearray(digest[:16])
    raw[6] = (raw[6] & 0x0F) | 0x80
    raw[8] = (raw[8] & 0x3F) | 0x80
    return bytes(raw)


def names(table):
    return table.column("name").to_pylist()


def token(table):
    return (table.schema.metadata or {}).get(b"knotwright.next_page_token")


def test_identities_match_an_independent_digest(project):
    kw, path = project
    actor = uuid.uuid4()
    cases = [("a", None, None, 61), ("b", "xyz", actor, 84), ("c", "", None, 65)]
    for name, description, who, length in cases:
        operation = uuid.uuid4()
        message = create_message(operation, name, description, who)
        assert len(message) == length
        digest = hashlib.sha256(message).digest()
        expected = uuid_v8(hashlib.sha256(b"knotwright-checkpoint-uuid/1" + operation.bytes + digest).digest())
        receipt = kw.checkpoint(name=name, idempotency_key=operation, description=description,
                                actor_uuid=None if who is None else str(who))
        row = receipt.to_pylist()[0]
        assert row["checkpoint_uuid"] == expected
        assert row["operation_uuid"] == operation.bytes
        assert uuid.UUID(bytes=expected).version == 8
    registry = open(os.path.join(path, "checkpoints", "registry.json"), "rb").read()
    assert hashlib.sha256(registry).hexdigest() + "\n" == open(
        os.path.join(path, "checkpoints", "registry.json.sha256")).read()


def test_receipts_and_the_list(project):
    kw, _ = project
    key = uuid.uuid4()
    receipt = kw.checkpoint(name="before-import", idempotency_key=key)
    assert receipt.column_names == RECEIPT_COLUMNS
    assert receipt.schema.metadata[b"knotwright.contract.id"] == b"checkpoint_receipt"
    assert str(receipt.schema.field("committed_at").type) == "timestamp[us, tz=UTC]"
    row = receipt.to_pylist()[0]
    assert row["operation"] == "checkpoint"
    assert row["prior_current_generation_uuid"] is None and row["result_generation_uuid"] is None
    # The same key as text is the same operation, answered without a second write.
    assert kw.checkpoint(name="before-import", idempotency_key=str(key)).equals(receipt)
    listed = kw.list_checkpoints()
    assert listed.column_names == LIST_COLUMNS
    assert listed.to_pylist()[0]["checkpoint_uuid"] == row["checkpoint_uuid"]
    assert listed.to_pylist()[0]["description"] is None
    assert listed.to_pylist()[0]["created_by"] is None
    deleted = kw.delete_checkpoint(name="before-import", idempotency_key=uuid.uuid4()).to_pylist()[0]
    assert deleted["operation"] == "delete_checkpoint" and deleted["registry_revision"] == 2
    empty = kw.list_checkpoints()
    assert empty.num_rows == 0 and empty.column_names == LIST_COLUMNS and token(empty) is None


def test_list_pages(project):
    kw, _ = project
    for name in "edcba":
        kw.checkpoint(name=name, idempotency_key=uuid.uuid4())
    first = kw.list_checkpoints(limit=2)
    second = kw.list_checkpoints(limit=2, after=token(first).decode())
    third = kw.list_checkpoints(limit=2, after=token(second).decode())
    assert [names(first), names(second), names(third)] == [["a", "b"], ["c", "d"], ["e"]]
    assert token(third) is None
    with pytest.raises(native.ValidationError) as mismatch:
        kw.list_checkpoints(limit=3, after=token(first).decode())
    assert mismatch.value.code == "KW_PAGE_INVALID"
    assert str(mismatch.value) == "page token request mismatch"
    kw.checkpoint(name="f", idempotency_key=uuid.uuid4())
    with pytest.raises(native.KnotWrightError) as gone:
        kw.list_checkpoints(limit=2, after=token(first).decode())
    assert gone.value.code == "KW_PAGE_SNAPSHOT_GONE"
    assert str(gone.value) == "page token endpoints are no longer available"


@pytest.mark.parametrize("call, error, message", [
    (lambda kw: kw.list_checkpoints(limit=0), native.ValidationError, "page limit must be in 1..=10000"),
    (lambda kw: kw.list_checkpoints(limit=10001), native.ValidationError, "page limit must be in 1..=10000"),
    (lambda kw: kw.list_checkpoints(limit=-1), OverflowError, None),
    (lambda kw: kw.list_checkpoints(limit=2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda kw: kw.list_checkpoints(after="kw-page-v2:nonsense"), native.ValidationError, "invalid page token"),
    (lambda kw: kw.list_checkpoints(cancellation="yes"), TypeError, None),
    (lambda kw: kw.list_checkpoints(2), TypeError, None),
    (lambda kw: kw.checkpoint(name=1, idempotency_key=uuid.uuid4()), TypeError, "name"),
    (lambda kw: kw.checkpoint(name="a", idempotency_key=uuid.uuid4(), description=2), TypeError, "description"),
    (lambda kw: kw.checkpoint(name="a"), TypeError, None),
    (lambda kw: kw.checkpoint(name="a", idempotency_key=uuid.uuid4(), actor_uuid=uuid.uuid4()), TypeError, "actor_uuid"),
    (lambda kw: kw.checkpoint(name="a", idempotency_key="0191D3B2-7C3E-7A10-8B2C-000000000001"),
     native.ValidationError, "invalid UUID \"0191D3B2-7C3E-7A10-8B2C-000000000001\""),
    (lambda kw: kw.delete_checkpoint(name="a", idempotency_key="0191d3b2-7c3e7-a10-8b2c-000000000001"),
     native.ValidationError, "invalid node UUID \"0191d3b2-7c3e7-a10-8b2c-000000000001\""),
    (lambda kw: kw.delete_checkpoint(name="a", idempotency_key=uuid.uuid4(), actor_uuid="x"),
     native.ValidationError, "invalid UUID \"x\""),
    (lambda kw: kw.open_checkpoint(), TypeError, None),
    (lambda kw: kw.open_checkpoint(name=3), TypeError, "name"),
    (lambda kw: kw.open_checkpoint("missing"), native.StorageError, "checkpoint name does not exist"),
])
def test_argument_table(project, call, error, message):
    kw, _ = project
    with pytest.raises(error) as raised:
        call(kw)
    if message is not None:
        assert message in str(raised.value)


def test_cancelled_list_and_closed_instance(project):
    kw, path = project
    token_ = native.CancellationToken()
    token_.cancel()
    with pytest.raises(native.ValidationError) as cancelled:
        kw.list_checkpoints(cancellation=token_)
    assert cancelled.value.code == "KW_CANCELLED"
    closed = native.KnotWright(path)
    closed.close()
    # Argument types first, then the lifecycle guard, then the key's conversion.
    with pytest.raises(TypeError):
        closed.checkpoint(name=1, idempotency_key="bad")
    with pytest.raises(OverflowError):
        closed.list_checkpoints(limit=-1)
    for call in (lambda: closed.checkpoint(name="a", idempotency_key="bad"),
                 lambda: closed.delete_checkpoint(name="a", idempotency_key="bad"),
                 lambda: closed.list_checkpoints(after="bad"),
                 lambda: closed.open_checkpoint("a")):
        with pytest.raises(native.LifecycleError, match="^operation on a closed KnotWright instance$"):
            call()


def test_held_writer_lock_fails_mutations_at_once(project):
    kw, path = project
    kw.checkpoint(name="kept", idempotency_key=uuid.uuid4())
    hooks._test_acquire_writer_hold(path)
    try:
        for call in (lambda: kw.checkpoint(name="new", idempotency_key=uuid.uuid4()),
                     lambda: kw.delete_checkpoint(name="kept", idempotency_key=uuid.uuid4())):
            with pytest.raises(native.StorageError) as busy:
                call()
            assert busy.value.code == "KW_WRITER_BUSY"
            assert str(busy.value) == (WRITER_BUSY +
                                       "checkpoint mutation could not acquire writer.lock")
        # Readers never touch writer.lock.
        assert names(kw.list_checkpoints()) == ["kept"]
    finally:
        hooks._test_release_writer_hold()
    kw.checkpoint(name="new", idempotency_key=uuid.uuid4())


def open_when_free(path):
    # Two opens of one project at the same moment: one finds the project root lock held and
    # fails busy, as any caller may see; it opens again once the other open is through.
    for _ in range(200):
        try:
            return native.KnotWright(path)
        except native.KnotWrightError as err:
            if err.code != "KW_WRITER_BUSY":
                raise
            time.sleep(0.05)
    return native.KnotWright(path)


def create_many(path, prefix, count, queue):
    outcomes = []
    try:
        kw = open_when_free(path)
        for i in range(count):
            try:
                kw.checkpoint(name=f"{prefix}{i}", idempotency_key=uuid.uuid4())
                outcomes.append(("ok", f"{prefix}{i}"))
            except native.KnotWrightError as err:
                outcomes.append((err.code, str(err)))
    except Exception as err:  # reported to the parent, which would otherwise wait for nothing
        outcomes.append(("child failed", repr(err)))
    queue.put(outcomes)


def test_two_processes_creating_lose_nothing(project):
    kw, path = project
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    children = [context.Process(target=create_many, args=(path, p, 40, queue)) for p in "xy"]
    for child in children:
        child.start()
    # Generous: on a loaded machine each create waits for its flushes.
    outcomes = [queue.get(timeout=600) for _ in children]
    for child in children:
        child.join(timeout=120)
        assert child.exitcode == 0
    created = sorted(name for run in outcomes for code, name in run if code == "ok")
    busy = [message for run in outcomes for code, message in run if code != "ok"]
    assert all(m in (WRITER_BUSY + "checkpoint mutation could not acquire writer.lock",
                     CHECKPOINTS_BUSY + "checkpoint mutation could not acquire checkpoints.lock",
                     CHECKPOINTS_BUSY + "checkpoint read could not acquire checkpoints.lock")
               for m in busy), busy
    assert {code for run in outcomes for code, _ in run} <= {"ok", "KW_WRITER_BUSY"}
    listed = kw.list_checkpoints(limit=10000)
    assert sorted(names(listed)) == created
    # Every committed create got its own revision: none was written over by the other process.
    registry = open(os.path.join(path, "checkpoints", "registry.json")).read()
    assert f'"revision":{len(created)},' in registry


WRITE_FROM_CHILD = (
    "import sys; from knotwright import _knotwright_rs as n; "
    "n.KnotWright(sys.argv[1]).execute('CREATE (:P {n: 4})')"
)


def test_views_keep_their_content_while_everything_moves_on(project):
    kw, path = project
    receipt = kw.checkpoint(name="one", idempotency_key=uuid.uuid4()).to_pylist()[0]
    view = kw.open_checkpoint("one")
    assert view.checkpoint_uuid == str(uuid.UUID(bytes=receipt["checkpoint_uuid"]))
    assert view.generation_uuid == str(uuid.UUID(bytes=receipt["source_generation_uuid"]))
    kw.execute("CREATE (:P {n: 2})")
    other = native.KnotWright(path)
    other.execute("CREATE (:P {n: 3})")
    subprocess.run([sys.executable, "-c", WRITE_FROM_CHILD, path], check=True)
    kw.checkpoint(name="two", idempotency_key=uuid.uuid4())
    kw.delete_checkpoint(name="one", idempotency_key=uuid.uuid4())
    other.close()
    kw.close()
    query = "MATCH (p:P) RETURN p.n AS n ORDER BY n"
    assert view.execute(query).column("n").to_pylist() == [1]
    assert view.execute(query=query).num_rows == 1
    assert view.project_capabilities().column("generation_uuid").to_pylist() == [
        receipt["source_generation_uuid"]] * view.project_capabilities().num_rows
    assert isinstance(view.inspect_adjacency(), dict)
    reopened = native.KnotWright(path)
    assert reopened.execute(query).column("n").to_pylist() == [1, 2, 3, 4]
    with pytest.raises(native.StorageError, match="^checkpoint name does not exist(\n|$)"):
        reopened.open_checkpoint("one")
    assert reopened.open_checkpoint("two").execute(query).num_rows == 4
    reopened.close()


@pytest.mark.parametrize("query", [
    "CREATE (:P {n: 9})",
    "MATCH (p:P) SET p.n = 9",
    "RETURN 1 AS x UNION CREATE (:Q) RETURN 2 AS x",
    "RETURN 1 AS x UNION ALL MATCH (p:P) DETACH DELETE p RETURN 2 AS x",
])
def test_views_refuse_writes_anywhere(project, query):
    kw, _ = project
    kw.checkpoint(name="v", idempotency_key=uuid.uuid4())
    view = kw.open_checkpoint("v")
    with pytest.raises(native.StorageError) as refused:
        view.execute(query)
    assert refused.value.code == "KW_READ_ONLY_VIEW"
    assert str(refused.value) == "checkpoint views are read-only"
    assert view.execute("MATCH (p:P) RETURN p.n AS n").column("n").to_pylist() == [1]
    assert kw.execute("MATCH (n) RETURN count(n) AS c").column("c").to_pylist() == [1]


# A view answers with the values the live graph gives for the same statement, values of mixed
# kinds too, never the engine's tagged form of them.
@pytest.mark.parametrize("query", [
    "MATCH (m:M) RETURN m.x AS v ORDER BY m.k",
    "MATCH (m:M) RETURN properties(m) AS v ORDER BY m.k",
    "MATCH (m:M) RETURN collect(m.x) AS v",
    "MATCH (m:M) RETURN [m.x, 'a'] AS v ORDER BY m.k",
])
def test_views_answer_as_the_graph_does(project, query):
    kw, _ = project
    kw.execute("CREATE (:M {k: 1, x: 1}), (:M {k: 2, x: 'b'}), (:M {k: 3, x: date('2020-01-01')})")
    kw.checkpoint(name="v", idempotency_key=uuid.uuid4())
    assert kw.open_checkpoint("v").execute(query).to_pylist() == kw.execute(query).to_pylist()


def test_view_arguments(project):
    kw, _ = project
    kw.checkpoint(name="v", idempotency_key=uuid.uuid4())
    view = kw.open_checkpoint(name="v")
    with pytest.raises(native.ValidationError, match="^empty query$"):
        view.execute("")
    with pytest.raises(TypeError):
        view.execute(1)
    with pytest.raises(TypeError):
        native.CheckpointView()
    assert native.CheckpointView.execute.__text_signature__ == "($self, query)"
    assert native.KnotWright.list_checkpoints.__text_signature__ == (
        "($self, *, limit=100, after=None, cancellation=None)")


def generation_dirs(path):
    return sorted(os.listdir(os.path.join(path, "generations")))


def current_manifest(path):
    import json
    current = json.load(open(os.path.join(path, "CURRENT")))
    with open(os.path.join(path, "generations", current["generation_uuid"], "manifest.json")) as f:
        return current["generation_uuid"], json.load(f)


def values(kw):
    return kw.execute("MATCH (p:P) RETURN p.n AS n ORDER BY n").column("n").to_pylist()


def test_revert_publishes_once_on_top_of_history(project):
    kw, path = project
    kw.checkpoint(name="before-import", idempotency_key=uuid.uuid4())
    kw.execute("CREATE (:P {n: 2})")
    kw.checkpoint(name="after-import", idempotency_key=uuid.uuid4())
    prior, _ = current_manifest(path)
    key = uuid.uuid4()
    receipt = kw.revert_to_checkpoint(name="before-import", reason="  bad import  ", idempotency_key=key)
    row = receipt.to_pylist()[0]
    assert receipt.column_names == RECEIPT_COLUMNS
    assert row["operation"] == "revert_to_checkpoint" and row["registry_revision"] == 2
    restored, manifest = current_manifest(path)
    assert row["result_generation_uuid"] == uuid.UUID(restored).bytes
    assert row["prior_current_generation_uuid"] == uuid.UUID(prior).bytes
    assert uuid.UUID(restored).version == 8
    assert manifest["parent_generation_uuid"] == prior
    assert values(kw) == [1]
    # The registry is untouched and the generation before the revert still opens.
    assert names(kw.list_checkpoints()) == ["after-import", "before-import"]
    assert values(kw.open_checkpoint("after-import")) == [1, 2]
    # A repeat, with the reason padded differently, replays without publishing.
    before = generation_dirs(path)
    again = kw.revert_to_checkpoint(name="before-import", reason="bad import", idempotency_key=str(key))
    assert again.equals(receipt) and generation_dirs(path) == before
    # A fresh engine on the project and later writes go on from the restored generation.
    kw.execute("CREATE (:P {n: 5})")
    assert values(native.KnotWright(path)) == [1, 5]
    assert current_manifest(path)[1]["parent_generation_uuid"] == restored


@pytest.mark.parametrize("later_work", [
    lambda kw: kw.execute("CREATE (:P {n: 7})"),
    lambda kw: kw.revert_to_checkpoint(name="later", reason="again", idempotency_key=uuid.uuid4()),
], ids=["write", "other revert"])
def test_revert_replayed_after_later_work_keeps_serving_it(project, later_work):
    kw, path = project
    kw.checkpoint(name="first", idempotency_key=uuid.uuid4())
    kw.execute("CREATE (:P {n: 2})")
    kw.checkpoint(name="later", idempotency_key=uuid.uuid4())
    key = uuid.uuid4()
    receipt = kw.revert_to_checkpoint(name="first", reason="why", idempotency_key=key)
    later_work(kw)
    served, current = values(kw), current_manifest(path)[0]
    # The replay answers the first receipt; the engine goes on serving what it published since,
    # and its next write builds on that.
    assert kw.revert_to_checkpoint(name="first", reason="why", idempotency_key=key).equals(receipt)
    assert values(kw) == served and current_manifest(path)[0] == current
    kw.execute("CREATE (:P {n: 9})")
    assert values(native.KnotWright(path)) == values(kw) == sorted(served + [9])


def test_revert_conflicts_and_refusals(project):
    _, path = project
    # Every generation stays, so counting them shows what each call published.
    kw = native.KnotWright(path, keep_generations=1000)
    kw.checkpoint(name="c", idempotency_key=uuid.uuid4())
    kw.checkpoint(name="d", idempotency_key=uuid.uuid4())
    key = uuid.uuid4()
    kw.revert_to_checkpoint(name="c", reason="why", idempotency_key=key)
    before = generation_dirs(path)
    conflict = "revert operation UUID was reused with different canonical request bytes"
    for call in (lambda: kw.revert_to_checkpoint(name="c", reason="other", idempotency_key=key),
                 lambda: kw.revert_to_checkpoint(name="c", reason="why", idempotency_key=key,
                                                 actor_uuid=str(uuid.uuid4())),
                 lambda: kw.revert_to_checkpoint(name="d", reason="why", idempotency_key=key)):
        with pytest.raises(native.StorageError) as raised:
            call()
        assert (raised.value.code, str(raised.value)) == ("KW_IDEMPOTENCY_CONFLICT", conflict)
    reason_error = "checkpoint revert reason must contain 1..=1024 UTF-8 bytes after trimming"
    for reason in ("   ", "\u3000\n", "x" * 1025):
        with pytest.raises(native.ValidationError, match=f"^{reason_error}$"):
            kw.revert_to_checkpoint(name="c", reason=reason, idempotency_key=uuid.uuid4())
    kw.revert_to_checkpoint(name="c", reason=" " + "x" * 1024 + " ", idempotency_key=uuid.uuid4())
    with pytest.raises(native.StorageError, match="^checkpoint name does not exist(\n|$)"):
        kw.revert_to_checkpoint(name="gone", reason="why", idempotency_key=uuid.uuid4())
    kw.delete_checkpoint(name="c", idempotency_key=uuid.uuid4())
    # A deleted checkpoint no longer reverts, but the revert made before it still replays.
    with pytest.raises(native.StorageError, match="^checkpoint name does not exist(\n|$)"):
        kw.revert_to_checkpoint(name="c", reason="why", idempotency_key=uuid.uuid4())
    kw.revert_to_checkpoint(name="c", reason="why", idempotency_key=key)
    assert len(generation_dirs(path)) == len(before) + 1
    hooks._test_acquire_writer_hold(path)
    try:
        with pytest.raises(native.StorageError) as busy:
            kw.revert_to_checkpoint(name="d", reason="why", idempotency_key=uuid.uuid4())
        assert busy.value.code == "KW_WRITER_BUSY"
    finally:
        hooks._test_release_writer_hold()


def test_revert_of_a_revert_carries_one_restoration_record(project):
    kw, path = project
    kw.checkpoint(name="a", idempotency_key=uuid.uuid4())
    kw.execute("CREATE (:P {n: 2})")
    kw.revert_to_checkpoint(name="a", reason="first", idempotency_key=uuid.uuid4())
    kw.checkpoint(name="reverted", idempotency_key=uuid.uuid4())
    kw.execute("CREATE (:P {n: 3})")
    kw.revert_to_checkpoint(name="reverted", reason="second", idempotency_key=uuid.uuid4())
    _, manifest = current_manifest(path)
    records = [p for p in manifest["participants"]
               if (p["capability_id"], p["record_family_id"]) == ("workspace", "restoration_transition")]
    assert len(records) == 1 and records[0]["row_count"] == 1
    import pyarrow.parquet as pq
    generation = current_manifest(path)[0]
    table = pq.read_table(os.path.join(path, "generations", generation, "participants",
                                       records[0]["relative_path"]))
    assert table.column("reason").to_pylist() == ["second"]
    assert table.column("actor_uuid").to_pylist() == [None]
    assert values(kw) == [1]


def test_revert_borrows_the_engine_exclusively(project):
    kw, _ = project
    kw.checkpoint(name="c", idempotency_key=uuid.uuid4())
    seen = []

    class RevertDuringExecute:
        def __float__(self):
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                kw.revert_to_checkpoint(name="c", reason="r", idempotency_key=uuid.uuid4())
            seen.append("revert refused")
            return 1.0

    class ExecuteDuringRevert:
        def __str__(self):
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                kw.execute("RETURN 1 AS x")
            seen.append("execute refused")
            return str(uuid.uuid4())

    kw.execute("RETURN $x AS x", {"x": RevertDuringExecute()})
    kw.revert_to_checkpoint(name="c", reason="r", idempotency_key=ExecuteDuringRevert())
    assert seen == ["revert refused", "execute refused"]
    closed = native.KnotWright()
    closed.close()
    with pytest.raises(native.LifecycleError):
        closed.revert_to_checkpoint(name="c", reason="r", idempotency_key="bad")
    with pytest.raises(TypeError):
        closed.revert_to_checkpoint(name="c", reason=1, idempotency_key=uuid.uuid4())


def test_revert_identities_match_an_independent_digest(project):
    kw, path = project
    receipt = kw.checkpoint(name="c", idempotency_key=uuid.uuid4()).to_pylist()[0]
    actor = uuid.uuid4()
    key = uuid.uuid4()
    row = kw.revert_to_checkpoint(name="c", reason="why", idempotency_key=key,
                                  actor_uuid=str(actor)).to_pylist()[0]
    generation, manifest = current_manifest(path)
    import json
    journal_name = uuid.UUID(bytes=uuid_v8(hashlib.sha256(
        b"knotwright-checkpoint-revert-transaction/1" + key.bytes).digest()))
    journal = json.load(open(os.path.join(path, "transactions", f"{journal_name}.json")))
    revert = journal["revert"]
    source_digest = bytes.fromhex(revert["source_manifest_sha256"])
    request = hashlib.sha256(
        b"knotwright-checkpoint-revert-request/1" + key.bytes + struct.pack(">I", 1) + b"c" +
        receipt["checkpoint_uuid"] + receipt["source_generation_uuid"] + source_digest +
        struct.pack(">I", 3) + b"why" + b"\x01" + actor.bytes).digest()
    assert revert["request_sha256"] == request.hex()
    restoration = uuid_v8(hashlib.sha256(
        b"knotwright-restoration-transition-uuid/1" + key.bytes + request).digest())
    assert revert["restoration_uuid"] == str(uuid.UUID(bytes=restoration))
    restored = uuid_v8(hashlib.sha256(
        b"knotwright-checkpoint-restored-generation/1" + journal_name.bytes +
        receipt["checkpoint_uuid"] + receipt["source_generation_uuid"] + source_digest +
        row["prior_current_generation_uuid"] + struct.pack(">q", revert["restored_at"]) +
        request).digest())
    assert row["result_generation_uuid"] == restored == uuid.UUID(generation).bytes


def test_revert_of_a_damaged_source_publishes_nothing(project):
    import json
    kw, path = project
    receipt = kw.checkpoint(name="c", idempotency_key=uuid.uuid4()).to_pylist()[0]
    kw.execute("CREATE (:P {n: 2})")
    source = str(uuid.UUID(bytes=receipt["source_generation_uuid"]))
    manifest = json.load(open(os.path.join(path, "generations", source, "manifest.json")))
    snapshot = next(p for p in manifest["participants"] if p["record_family_id"] == "snapshot")
    file = os.path.join(path, "generations", source, "participants", snapshot["relative_path"])
    data = bytearray(open(file, "rb").read())
    data[len(data) // 2] ^= 0xFF
    os.chmod(file, 0o644)
    open(file, "wb").write(bytes(data))
    before = (generation_dirs(path), open(os.path.join(path, "CURRENT")).read())
    with pytest.raises(native.KnotWrightError):
        kw.revert_to_checkpoint(name="c", reason="why", idempotency_key=uuid.uuid4())
    assert (generation_dirs(path), open(os.path.join(path, "CURRENT")).read()) == before
    assert values(kw) == [1, 2]


def _checkpointed_project_with_large_files(tmp_path, seed):
    """A project whose node and relationship files are a megabyte or more, checkpointed as "v"."""
    import random

    import pyarrow as pa

    path = tmp_path / "big"
    path.mkdir()
    kw = native.KnotWright(str(path))
    rng = random.Random(seed)
    values = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(120))
              for _ in range(12000)]
    ids = kw.add_nodes("P", pa.table({"s": values}), operation_uuid=uuid7()).column("entity_uuid")
    ends = [rng.randrange(len(values)) for _ in range(60000)]
    kw.add_edges("R", pa.table({"src_id": ids.take(pa.array(ends[:30000])),
                                "dst_id": ids.take(pa.array(ends[30000:]))}),
                 operation_uuid=uuid7())
    kw.checkpoint(name="v", idempotency_key=uuid.uuid4())
    return path, kw, ids, values


def test_views_sharing_large_files_keep_them_through_every_kind_of_write(tmp_path):
    # Files of a megabyte or more that the engine holds byte for byte are shared with the view:
    # no write of the engine may change them under it.
    import pyarrow as pa

    _, kw, ids, values = _checkpointed_project_with_large_files(tmp_path, 5)
    view = kw.open_checkpoint("v")
    nodes = "MATCH (p:P) RETURN p.s AS s ORDER BY s"
    edges = "MATCH (:P)-[r:R]->(:P) RETURN count(r) AS c"
    expected = sorted(values)
    for write in (
        lambda: kw.execute("MATCH (p:P) SET p.s = 'changed'"),
        lambda: kw.index_adjacency(),
        lambda: kw.execute("MATCH (p:P) WITH p LIMIT 100 DETACH DELETE p"),
        lambda: kw.add_edges("R", pa.table({"src_id": ids.slice(200, 10), "dst_id": ids.slice(300, 10)}),
                             operation_uuid=uuid7()),
        lambda: kw.add_nodes("P", pa.table({"s": ["new"]}),
                             operation_uuid=uuid7()),
    ):
        write()
        assert view.execute(nodes).column("s").to_pylist() == expected
        assert view.execute(edges).column("c").to_pylist() == [30000]
    assert kw.execute("MATCH (p:P) WHERE p.s = 'changed' RETURN count(p) AS c").column("c").to_pylist() == [11900]
    kw.close()


def test_a_revert_sharing_large_files_with_the_engine_keeps_them_through_later_writes(tmp_path):
    # The restored graph links the files of a megabyte or more that the reverted engine's own
    # graph holds byte for byte; that graph goes away with the revert, later writes replace files.
    import pyarrow as pa

    path, kw, _, values = _checkpointed_project_with_large_files(tmp_path, 11)
    kw.execute("MATCH (p:P) WITH p LIMIT 100 SET p.s = 'changed'")
    kw.add_nodes("P", pa.table({"s": ["new"]}), operation_uuid=uuid7())
    kw.revert_to_checkpoint(name="v", reason="undo", idempotency_key=uuid.uuid4())
    nodes = "MATCH (p:P) RETURN p.s AS s ORDER BY s"
    edges = "MATCH (:P)-[r:R]->(:P) RETURN count(r) AS c"
    assert kw.execute(nodes).column("s").to_pylist() == sorted(values)
    assert kw.execute(edges).column("c").to_pylist() == [30000]
    kw.execute("MATCH (p:P) SET p.s = 'after'")
    kw.index_adjacency()
    assert kw.execute(edges).column("c").to_pylist() == [30000]
    kw.close()
    reopened = native.KnotWright(str(path))
    assert reopened.execute("MATCH (p:P) WHERE p.s = 'after' RETURN count(p) AS c").column("c").to_pylist() == [12000]
    assert reopened.execute(edges).column("c").to_pylist() == [30000]
    view = reopened.open_checkpoint("v")
    assert view.execute(nodes).column("s").to_pylist() == sorted(values)
    reopened.close()


def test_revert_of_a_graph_only_the_query_reads_checks_nodes_and_relationships_together(project):
    # Nested lists leave both families to the query, so the source check runs two queries on
    # the restored graph at once.
    kw, _ = project
    kw.execute("UNWIND range(1, 2000) AS i "
               "CREATE (:P {n: i, m: [[i, 2], [3]]})-[:R {w: [[i]]}]->(:Q {n: i, m: [[1]]})")
    kw.checkpoint(name="c", idempotency_key=uuid.uuid4())
    kw.execute("MATCH (p:P) WHERE p.n <= 100 DETACH DELETE p")
    kw.revert_to_checkpoint(name="c", reason="undo", idempotency_key=uuid.uuid4())
    rows = kw.execute("MATCH (p:P)-[r:R]->(:Q) RETURN count(*) AS c, sum(r.w[0][0]) AS s, "
                      "sum(p.m[0][0]) AS m").to_pylist()
    assert rows == [{"c": 2000, "s": 2001000, "m": 2001000}]


def _snapshot_file(path, generation_uuid):
    import json
    generation = os.path.join(path, "generations", generation_uuid)
    manifest = json.load(open(os.path.join(generation, "manifest.json")))
    snapshot = next(p for p in manifest["participants"] if p["record_family_id"] == "snapshot")
    return os.path.join(generation, "participants", snapshot["relative_path"])


@pytest.mark.parametrize("size", ["small", "large files"])
def test_a_flipped_snapshot_byte_fails_the_open_before_any_row(tmp_path, size):
    # Wherever the byte lies (the table's layout at either end, the files' bytes between), the
    # open reports the digest, not what the changed bytes would make of the table.
    if size == "small":
        path = tmp_path / "small"
        path.mkdir()
        kw = native.KnotWright(str(path))
        kw.execute("UNWIND range(1, 50) AS i CREATE (:P {n: i})-[:R]->(:P {n: -i})")
        kw.checkpoint(name="v", idempotency_key=uuid.uuid4())
    else:
        path, kw, _, _ = _checkpointed_project_with_large_files(tmp_path, 3)
    view = kw.open_checkpoint("v")
    file = _snapshot_file(str(path), view.generation_uuid)
    expected = view.execute("MATCH (p:P) RETURN count(p) AS c").to_pylist()
    del view
    original = open(file, "rb").read()
    os.chmod(file, 0o644)
    for at in (0, 1 << 10, len(original) // 2, len(original) - 1):
        flipped = bytearray(original)
        flipped[at] ^= 0x01
        open(file, "wb").write(bytes(flipped))
        with pytest.raises(native.KnotWrightError, match="digest does not match"):
            kw.open_checkpoint("v")
        open(file, "wb").write(original)
    assert kw.open_checkpoint("v").execute("MATCH (p:P) RETURN count(p) AS c").to_pylist() == expected
    kw.close()


def test_a_roll_back_killed_part_way_is_finished_by_the_next_reader(project):
    # What a settlement killed between its two removals leaves: the registry in force, the
    # intent of a transaction that never reached registry.json, and its staged checksum alone.
    kw, path = project
    kw.checkpoint(name="kept", idempotency_key=uuid.uuid4())
    checkpoints = os.path.join(path, "checkpoints")
    with open(os.path.join(checkpoints, "registry.json"), "rb") as f:
        previous = hashlib.sha256(f.read()).hexdigest()
    txn = str(uuid.uuid4())
    never_installed = hashlib.sha256(b"the next registry").hexdigest()
    intent = ('{"transaction_uuid":"%s","previous_revision":1,"previous_sha256":"%s",'
              '"next_revision":2,"next_sha256":"%s","registry_temp":".registry.%s.json.next",'
              '"checksum_temp":".registry.%s.sha256.next"}\n'
              % (txn, previous, never_installed, txn, txn))
    with open(os.path.join(checkpoints, "registry.txn.json"), "w") as f:
        f.write(intent)
    with open(os.path.join(checkpoints, f".registry.{txn}.sha256.next"), "w") as f:
        f.write(never_installed + "\n")

    assert names(kw.list_checkpoints()) == ["kept"]
    # Beside the registry only the record of the spaces each checkpoint holds.
    assert sorted(n for n in os.listdir(checkpoints) if not n.endswith(".spaces.json")) == [
        "registry.json", "registry.json.sha256"]
    kw.checkpoint(name="after", idempotency_key=uuid.uuid4())
    code, out, err = native._cli_execute(["knotwright", "--json", "--project", path,
                                          "checkpoint", "list"])
    assert code == 0, err
    assert b'"after"' in out and b'"kept"' in out


class Spaces:
    """Two nodes, and embedding spaces over them told apart by their dimensions."""

    def __init__(self, kw):
        self.kw = kw
        rows = kw.execute("CREATE (a:Doc {title: 'apple'}), (b:Doc {title: 'pear'}) "
                          "RETURN a.node_uuid AS a, b.node_uuid AS b").to_pylist()[0]
        self.docs = [str(uuid.UUID(bytes=rows["a"])), str(uuid.UUID(bytes=rows["b"]))]
        self.published = 0

    def publish(self, dimensions=2, alias="docs"):
        # Other vectors each time, so each publication makes a generation of its own.
        self.published += 1
        first = [1.0] + [0.0] * (dimensions - 1)
        second = [float(self.published)] + [1.0] * (dimensions - 1)
        self.kw.publish_caller_embeddings(
            alias, [{"node": n, "vector": v} for n, v in zip(self.docs, [first, second])],
            dimensions=dimensions, source_projection={"by": "test"}, replace=True)

    def find(self, dimensions=2, alias="docs"):
        if self.kw.path is None:
            # An in-memory engine loses its search labels with a revert, so its find is refused
            # before it reaches the space; the space is opened as find opens it.
            self.kw.inspect_embedding_space_freshness(alias)
            return 2
        return self.kw.find(label="Doc", vector=[1.0] + [0.0] * (dimensions - 1),
                            space=alias).num_rows

    def holder(self, alias="docs"):
        """The dimensions of the space the alias names, or None."""
        held = [s["dimensions"] for s in self.kw.embedding_spaces() if alias in s["aliases"]]
        return held[0] if held else None


PUBLISHED_AFTER = "published after the checkpoint the project was reverted to"
NO_LONGER_KEPT = "generation the reverted checkpoint held is no longer kept"


# When the space is first published, how many times it is published again after the checkpoint,
# and whether another space takes its alias after the checkpoint; then what the alias names
# after the revert and what a search through it says.
@pytest.mark.parametrize("first,again,moved,holder,refusal", [
    # The checkpoint's generation is still the active one, or the one before it: it comes back.
    ("before", 0, False, 2, None),
    ("before", 1, False, 2, None),
    ("before", 0, True, 2, None),
    ("before", 1, True, 2, None),
    # Published twice since, the checkpoint's generation is reclaimed: the space stays, refused.
    ("before", 2, False, 2, NO_LONGER_KEPT),
    ("before", 2, True, 2, NO_LONGER_KEPT),
    # The checkpoint holds nothing of the space: it stays and is refused, under what names it has.
    ("after", 0, False, 2, PUBLISHED_AFTER),
    ("after", 1, False, 2, PUBLISHED_AFTER),
    ("after", 2, False, 2, PUBLISHED_AFTER),
    ("after", 0, True, 3, PUBLISHED_AFTER),
    ("after", 2, True, 3, PUBLISHED_AFTER),
])
@pytest.mark.parametrize("where", ["on disk", "in memory"])
def test_a_revert_takes_the_spaces_back_to_the_checkpoint(tmp_path, where, first, again, moved,
                                                         holder, refusal):
    path = tmp_path / "project"
    path.mkdir()
    kw = native.KnotWright(str(path)) if where == "on disk" else native.KnotWright()
    s = Spaces(kw)
    if first == "before":
        s.publish()
    kw.checkpoint(name="c", idempotency_key=uuid.uuid4())
    # The graph moves past the checkpoint, so the journal of every space runs ahead of it.
    kw.execute("CREATE (:Other {n: 1})")
    if first == "after":
        s.publish()
    for _ in range(again):
        s.publish()
    if moved:
        s.publish(dimensions=3)
    kw.revert_to_checkpoint(name="c", reason="back", idempotency_key=uuid.uuid4())
    readers = [kw] if where == "in memory" else [kw, native.KnotWright(str(path))]
    for reader in readers:
        s.kw = reader
        assert s.holder() == holder
        if refusal is None:
            assert s.find(holder) == 2
        else:
            with pytest.raises(native.StorageError, match=refusal):
                s.find(holder)
    # Published again, the space answers, and goes on answering for the next reader.
    s.kw = kw
    s.publish(holder)
    assert s.find(holder) == 2
    if where == "on disk":
        s.kw = native.KnotWright(str(path))
        assert s.holder() == holder and s.find(holder) == 2


def _mark_directory(mark, outside):
    os.mkdir(mark)
    open(os.path.join(mark, "x"), "w").close()


def _mark_link(mark, outside):
    os.symlink(outside, mark)


def _mark_bytes(data):
    def write(mark, outside):
        with open(mark, "w") as f:
            f.write(data)
    return write


# A revert mark damaged on disk refuses the space in plain words, and publishing the space again
# takes the mark away, whatever it is, leaving what a link points at alone.
@pytest.mark.parametrize("damage", [
    _mark_directory,
    _mark_link,
    lambda mark, outside: os.mkfifo(mark),
    _mark_bytes("zz\n" + "q" * 64),
    _mark_bytes("a\n" + "0" * 100_000),
], ids=["directory", "link", "fifo", "garbage", "oversized"])
def test_a_damaged_revert_mark_is_mended_by_publishing_again(project, tmp_path, damage):
    kw, path = project
    s = Spaces(kw)
    kw.checkpoint(name="c", idempotency_key=uuid.uuid4())
    kw.execute("CREATE (:Other {n: 1})")
    s.publish()
    kw.revert_to_checkpoint(name="c", reason="back", idempotency_key=uuid.uuid4())
    (mark,) = [os.path.join(d, "reverted.json") for d in
               (os.path.join(path, "embeddings", "spaces", n)
                for n in os.listdir(os.path.join(path, "embeddings", "spaces")))
               if os.path.lexists(os.path.join(d, "reverted.json"))]
    os.remove(mark)
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    damage(mark, str(outside))
    with pytest.raises(native.StorageError, match="revert mark is damaged; publish the space again"):
        s.find()
    s.publish()
    assert not os.path.lexists(mark)
    assert outside.read_text() == "keep"
    assert s.find() == 2
    s.kw = native.KnotWright(path)
    assert s.find() == 2


def test_a_checkpoint_without_a_record_of_its_spaces_leaves_them_to_be_published_again(project):
    # What a checkpoint an older build made leaves: the spaces as they are, refused while their
    # journal runs ahead of the graph, until a publication makes them answer again.
    kw, path = project
    s = Spaces(kw)
    kw.checkpoint(name="c", idempotency_key=uuid.uuid4())
    checkpoints = os.path.join(path, "checkpoints")
    for name in os.listdir(checkpoints):
        if name.endswith(".spaces.json"):
            os.remove(os.path.join(checkpoints, name))
    kw.execute("CREATE (:Other {n: 1})")
    s.publish()
    kw.execute("CREATE (:Other {n: 2})")
    kw.revert_to_checkpoint(name="c", reason="back", idempotency_key=uuid.uuid4())
    with pytest.raises(native.StorageError, match="predates the embedding generation"):
        s.find()
    s.publish()
    assert s.find() == 2
    s.kw = native.KnotWright(path)
    assert s.find() == 2


def test_only_the_active_checkpoints_keep_a_record_of_their_spaces(project):
    # A create killed before its registry commit leaves a record no checkpoint names, and a
    # killed write its temporary; the next checkpoint operation takes them, and a deletion
    # takes its checkpoint's record.
    kw, path = project
    kw.checkpoint(name="kept", idempotency_key=uuid.uuid4())
    kw.checkpoint(name="gone", idempotency_key=uuid.uuid4())
    checkpoints = os.path.join(path, "checkpoints")
    uuids = {r["name"]: r["checkpoint_uuid"] for r in kw.list_checkpoints().to_pylist()}
    ids = {name: str(uuid.UUID(bytes=u)) if isinstance(u, bytes) else str(u)
           for name, u in uuids.items()}
    orphan = str(uuid.uuid4())
    for name in (f"{orphan}.spaces.json", f"{ids['kept']}.spaces.json.tmp", "notes.spaces.json"):
        with open(os.path.join(checkpoints, name), "w") as f:
            f.write("{}")
    kw.delete_checkpoint(name="gone", idempotency_key=uuid.uuid4())
    assert sorted(n for n in os.listdir(checkpoints) if ".spaces." in n) == sorted(
        [f"{ids['kept']}.spaces.json", "notes.spaces.json"])
