"""The in-process command line through `_cli_execute`: grammar, dispatch, outputs and the engine
commands, compared against the Python methods where both exist."""

import fcntl
import json
import multiprocessing
import os
import pathlib
import unicodedata
import uuid

import struct

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

from knotwright import _knotwright_rs as native

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "cli"
HINT = "KnotWright \u2014 use --help for options\n".encode()


def run(*args):
    return native._cli_execute(["knotwright", *args])


def parse_error(stderr):
    return json.loads(stderr)["error"]


@pytest.fixture
def project(tmp_path):
    path = tmp_path / "project"
    path.mkdir()
    kw = native.KnotWright(str(path))
    kw.execute("CREATE (:P {n: 1})")
    kw.close()
    return str(path)


def create(project, name, *extra):
    code, out, err = run("--json", "--project", project, "checkpoint", "create", name,
                         "--idempotency-key", str(uuid.uuid4()), *extra)
    assert code == 0, err
    return json.loads(out)


# --- grammar -------------------------------------------------------------------------------

PARSE_ERRORS = [
    (["init", "--version"], "unknown_argument", "unexpected argument '--version' found"),
    (["init", "--info"], "unknown_argument", "unexpected argument '--info' found"),
    (["--bogus"], "unknown_argument", "unexpected argument '--bogus' found"),
    (["checkpoint", "open", "snap", "MATCH"], "unknown_argument", "unexpected argument 'MATCH'"),
    (["skills", "status", "--force"], "unknown_argument", "'--force'"),
    (["nope"], "invalid_subcommand", "unrecognized subcommand 'nope'"),
    (["checkpoint", "nope"], "invalid_subcommand", "unrecognized subcommand 'nope'"),
    (["checkpoint", "--project", "p"], "missing_subcommand",
     "'knotwright checkpoint' requires a subcommand"),
    (["export", "--output", "o", "--current", "--checkpoint", "n"], "argument_conflict",
     "the argument '--current' cannot be used with '--checkpoint <CHECKPOINT>'"),
    (["sync", "--check", "--idempotency-key", "k"], "argument_conflict", "--check"),
    (["revert", "snap", "--preview", "--yes"], "argument_conflict", "--yes"),
    (["checkpoint", "diff", "--from", "a", "--from-current", "--scope", "all", "--detail",
      "records"], "argument_conflict", "--from-current"),
    (["checkpoint", "list", "--limit", "1", "--limit", "2"], "argument_conflict",
     "the argument '--limit <LIMIT>' cannot be used multiple times"),
    (["--project", "a", "checkpoint", "list", "--project", "b"], "argument_conflict",
     "'--project <PROJECT>' cannot be used multiple times"),
    (["export", "--output", "o"], "missing_required_argument",
     "not provided:\n  --current | --checkpoint <CHECKPOINT> (one of them)\n\n"),
    (["export", "--current"], "missing_required_argument", "--output <OUTPUT>"),
    (["sync", "--actor-uuid", "a"], "missing_required_argument", "--idempotency-key"),
    (["revert", "snap"], "missing_required_argument",
     "--reason <REASON>\n  --idempotency-key <IDEMPOTENCY_KEY>"),
    (["checkpoint", "open", "snap"], "missing_required_argument", "<QUERY>..."),
    (["checkpoint", "diff", "--detail", "records"], "missing_required_argument", "--scope"),
    (["infra", "validate"], "missing_required_argument", "--target <TARGET>"),
    (["checkpoint", "diff", "--scope", "Graph", "--detail", "records"], "invalid_value",
     "[possible values: summary, graph, ontology, configuration, capabilities, provenance, "
     "knowledge, epistemic, all]"),
    (["export", "--current", "--output"], "invalid_value", "a value is required for '--output"),
    (["export", "--current", "--output", ""], "invalid_value", "a value is required"),
    (["--project", "", "checkpoint", "list"], "invalid_value", "a value is required"),
    (["checkpoint", "list", "--limit", "4294967296"], "value_validation",
     "4294967296 is not in 0..=4294967295"),
    (["checkpoint", "list", "--limit", "ten"], "value_validation", "invalid digit"),
    (["config"], "display_help_on_missing_input", "Validate or resolve repository configuration"),
]


@pytest.mark.parametrize("args,kind,text", PARSE_ERRORS, ids=lambda v: str(v)[:40])
def test_parse_errors_as_text_and_json(args, kind, text):
    code, out, err = run(*args)
    assert (code, out) == (2, b"")
    assert text in err.decode()
    if kind != "display_help_on_missing_input":
        assert err.decode().startswith("error: ")
        assert err.decode().endswith("\n\nFor more information, try '--help'.\n")
    code, out, err = run("--json", *args)
    assert (code, out) == (2, b"")
    assert err.endswith(b"}\n") and err.count(b"\n") == 1
    error = parse_error(err)
    assert error["code"] == "KW_VALIDATION"
    assert error["details"] == {"source": "argument_parser", "kind": kind}
    assert text in error["message"]


def test_json_errors_follow_a_raw_scan():
    # After "--" the grammar would read "--json" as a query word; the scan still sees it.
    code, _, err = run("--bogus", "checkpoint", "open", "snap", "--", "--json")
    assert code == 2
    assert parse_error(err)["details"]["kind"] == "unknown_argument"
    # "--json" as the value of an option counts too.
    code, _, err = run("checkpoint", "show", "--project", "--json")
    assert code == 2 and parse_error(err)["details"]["kind"] == "invalid_value"


@pytest.mark.parametrize("args,golden", [
    (["--help"], "help_top.txt"),
    (["help"], "help_top.txt"),
    (["--help", "--json"], "help_top.txt"),
    (["checkpoint", "--help"], "help_checkpoint.txt"),
    (["help", "checkpoint"], "help_checkpoint.txt"),
    (["checkpoint", "help"], "help_checkpoint.txt"),
    (["checkpoint", "diff", "-h"], "help_checkpoint_diff.txt"),
    (["help", "checkpoint", "diff"], "help_checkpoint_diff.txt"),
    (["export", "--help"], "help_export.txt"),
])
def test_help_pages(args, golden):
    assert run(*args) == (0, (DATA / golden).read_bytes(), b"")


def test_help_hides_the_bundle_option_but_accepts_it():
    _, out, _ = run("--help")
    assert b"skills-bundle-dir" not in out
    assert run("--skills-bundle-dir", "D", "--info") == (0, b"knotwright 0.5.1\n", b"")


def test_version_and_hint():
    assert run("--version") == (0, b"knotwright 0.5.1\n", b"")
    assert run("-V", "--json") == (0, b"knotwright 0.5.1\n", b"")
    # A bare command did nothing asked of it: the usage, and the status of an argument error.
    bare = b"error: " + HINT.rstrip(b"\n") + (b"\n\nUsage: knotwright [OPTIONS] [COMMAND]\n\n"
                                              b"For more information, try '--help'.\n")
    assert run() == (2, b"", bare)
    assert native._cli_execute([]) == (2, b"", bare)
    status, out, err = run("--json")
    assert (status, out) == (2, b"")
    assert parse_error(err)["code"] == "KW_VALIDATION"
    # The first element is a slot for the program name, whatever it holds.
    assert native._cli_execute(("anything", "--version")) == (0, b"knotwright 0.5.1\n", b"")


@pytest.mark.parametrize("bad", ["knotwright --help", ["knotwright", 3], None, 7])
def test_arguments_must_be_a_sequence_of_str(bad):
    with pytest.raises(TypeError, match="argument 'args'"):
        native._cli_execute(bad)


NOT_UTF8 = [
    # (arguments after --project, with <P> for the project; exit code; standard error)
    ([b"--project", b"p\xff", b"checkpoint", b"list"], 2,
     b"KW_VALIDATION: validation error: --project must be valid UTF-8\n"),
    ([b"--project", b"p\xff", b"export", b"--output", b"o", b"--current"], 2,
     b"KW_VALIDATION: validation error: --project must be valid UTF-8\n"),
    ([b"--project", b"<P>", b"checkpoint", b"show", b"n\xff"], 2,
     b"KW_VALIDATION: validation error: checkpoint name is not canonical NFC content or violates "
     b"the 1-128 byte grammar\n"),
    ([b"--json", b"--project", b"<P>", b"export", b"--output", b"o\xff", b"--current"], 1,
     b'{"error":{"code":"KW_EXECUTION","message":"execution error: path contains invalid UTF-8 '
     b'characters","details":{"source":"runtime","kind":"execution"}}}\n'),
    # The parser's text quotes the argument; as JSON it stays valid UTF-8.
    ([b"--json", b"--bogus\xff"], 2, None),
]


@pytest.mark.parametrize("args,code,err", NOT_UTF8)
def test_arguments_that_are_not_utf8_reach_their_command(project, tmp_path, monkeypatch, args,
                                                         code, err):
    monkeypatch.chdir(tmp_path)
    args = [os.fsencode(project) if a == b"<P>" else a for a in args]
    got, out, got_err = native._cli_execute([b"knotwright", *args])
    assert (got, out) == (code, b"")
    if err is None:
        error = parse_error(got_err)
        assert error["details"]["kind"] == "unknown_argument"
        assert "'--bogus\ufffd'" in error["message"]
    else:
        assert got_err == err


def test_global_options_on_either_side(project):
    create(project, "a")
    before = run("--json", "--project", project, "checkpoint", "list")
    assert before[0] == 0
    assert run("checkpoint", "list", "--json", "--project", project) == before


# --- dispatch ------------------------------------------------------------------------------

def test_info_and_confirmation_open_no_project(tmp_path):
    missing = tmp_path / "missing"
    assert run("--info", "--project", str(missing), "checkpoint", "list") == (
        0, b"knotwright 0.5.1\n", b"")
    code, out, err = run("revert", "snap", "--reason", "r", "--idempotency-key", "k",
                         "--project", str(missing))
    assert (code, out) == (2, b"")
    assert err == (b"KW_VALIDATION: validation error: revert requires explicit confirmation "
                   b"with --yes\n")
    code, _, err = run("--json", "checkpoint", "revert", "snap", "--reason", "r",
                       "--idempotency-key", "k", "--project", str(missing))
    assert code == 2
    assert json.loads(err) == {"error": {
        "code": "KW_VALIDATION",
        "message": "validation error: revert requires explicit confirmation with --yes",
        "details": {"source": "runtime", "kind": "validation"}}}
    assert not missing.exists()


@pytest.mark.parametrize("key,message", [
    ("not-a-uuid", "expected canonical UUID"),
    ("", "expected canonical UUID"),
    ("5F0C0000-0000-4000-8000-000000000000", "expected canonical lowercase hyphenated UUID"),
    ("5f0c0000000040008000000000000000", "expected canonical lowercase hyphenated UUID"),
    ("{5f0c0000-0000-4000-8000-000000000000}", "expected canonical lowercase hyphenated UUID"),
    ("urn:uuid:5f0c0000-0000-4000-8000-000000000000",
     "expected canonical lowercase hyphenated UUID"),
])
def test_uuid_forms(project, key, message):
    for args in (["checkpoint", "create", "x", "--idempotency-key", key],
                 ["checkpoint", "create", "x", "--idempotency-key", str(uuid.uuid4()),
                  "--actor-uuid", key],
                 ["checkpoint", "delete", "x", "--idempotency-key", key]):
        code, out, err = run("--project", project, *args)
        expected = f"KW_VALIDATION: validation error: {message}\n".encode()
        assert (code, out, err) == (2, b"", expected)


def test_check_order_differs_between_create_and_import(tmp_path):
    not_a_project = tmp_path / "file"
    not_a_project.write_text("x")
    # create opens the project first: its failure wins over the malformed key.
    code, _, err = run("--project", str(not_a_project), "checkpoint", "create", "x",
                       "--idempotency-key", "bad")
    assert code != 2 and b"expected canonical UUID" not in err
    # import examines the key first.
    code, _, err = run("--project", str(not_a_project), "import", "--input", "nowhere",
                       "--idempotency-key", "bad")
    assert (code, err) == (2, b"KW_VALIDATION: validation error: expected canonical UUID\n")


def test_diff_endpoints(project):
    create(project, "a")
    base = ["--project", project, "checkpoint", "diff", "--scope", "summary", "--detail",
            "summary"]
    assert run(*base)[2] == (b"KW_VALIDATION: validation error: exactly one of --from or "
                             b"--from-current is required\n")
    assert run(*base, "--from-current")[2] == (b"KW_VALIDATION: validation error: exactly one of "
                                               b"--to or --to-current is required\n")
    code, out, err = run("--json", *base, "--from", "a", "--to-current")
    assert code == 0, err
    table = json.loads(out)
    assert table["metadata"]["knotwright.contract.id"]
    kw = native.KnotWright(project)
    try:
        expected = kw.diff_checkpoints(from_checkpoint="a", to_checkpoint=None, scope="summary",
                                       detail="summary")
    finally:
        kw.close()
    assert [c["name"] for c in table["columns"]] == expected.column_names


def test_project_wins_over_project_dir(project, tmp_path):
    create(project, "a")
    code, out, err = run("--json", "--project", project, "--project-dir",
                         str(tmp_path / "nowhere"), "checkpoint", "list")
    assert code == 0, err
    assert len(json.loads(out)["rows"]) == 1


@pytest.mark.parametrize("args,code,kind", [
    (["checkpoint", "show", "missing"], 1, "project"),
    (["--project-dir", "/nonexistent/dir", "checkpoint", "list"], 3, "storage"),
    (["checkpoint", "show", " padded"], 2, "validation"),
])
def test_exit_codes_by_variant(project, args, code, kind):
    if "--project-dir" not in args:
        args = ["--project", project, *args]
    got, out, err = run("--json", *args)
    assert (got, out) == (code, b"")
    error = parse_error(err)
    assert error["details"] == {"source": "runtime", "kind": kind}
    text_code, _, text_err = run(*args)
    # A project error's display text begins with its code already: the line names it once.
    line = error["message"] if kind == "project" else f"{error['code']}: {error['message']}"
    assert (text_code, text_err) == (code, f"{line}\n".encode())


@pytest.mark.parametrize("kind,code,message", [
    ("missing", 3, "KW_IO: storage error: path does not exist: {p}"),
    ("missing/below", 3, "KW_IO: storage error: path does not exist: {p}"),
    ("fifo", 1, "KW_UNSUPPORTED_PROJECT_FORMAT: project root must be a real local directory, "
                "not a FIFO"),
    ("device", 1, "KW_UNSUPPORTED_PROJECT_FORMAT: project root must be a real local directory, "
                  "not a device"),
    ("file", 1, "KW_UNSUPPORTED_PROJECT_FORMAT: project root must be a real local directory, "
                "not a link"),
])
def test_project_paths_that_are_no_directory(tmp_path, kind, code, message):
    path = tmp_path / kind
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        path = pathlib.Path("/dev/zero")
    elif kind == "file":
        path.write_text("x")
    expected = (message.format(p=path) + "\n").encode()
    for command in (["checkpoint", "list"], ["export", "--output", "o", "--current"],
                    ["revert", "snap", "--preview"]):
        assert run("--project", str(path), *command)[::2] == (code, expected), command
    assert not (tmp_path / "missing").exists()


# --- outputs -------------------------------------------------------------------------------

def test_stream_equals_the_python_table(project):
    for name in ("a", "b", "c"):
        create(project, name, "--description", f"d {name}")
    code, out, err = run("--project", project, "checkpoint", "list", "--limit", "2")
    assert (code, err) == (0, b"")
    kw = native.KnotWright(project)
    try:
        expected = kw.list_checkpoints(limit=2)
    finally:
        kw.close()
    reader = ipc.open_stream(out)
    table = reader.read_all()
    assert table.equals(expected)
    assert table.schema.metadata == expected.schema.metadata
    # Every message has metadata version 5 and its body starts at a multiple of 64 bytes; the
    # stream ends with the end-of-stream marker.
    reader = ipc.MessageReader.open_stream(pa.py_buffer(out))
    offset, bodies = 0, []
    while True:
        continuation, length = struct.unpack_from("<Ii", out, offset)
        assert continuation == 0xFFFFFFFF
        if length == 0:
            break
        message = reader.read_next_message()
        assert message.metadata_version == ipc.MetadataVersion.V5
        bodies.append(offset + 8 + length)
        offset += 8 + length + message.body.size
    assert offset + 8 == len(out)
    assert len(bodies) == 2 and all(start % 64 == 0 for start in bodies)
    # The JSON envelope carries the same rows, UUIDs as text, digests as hex.
    _, out, _ = run("--json", "--project", project, "checkpoint", "list", "--limit", "2")
    envelope = json.loads(out)
    assert list(envelope) == ["contract", "columns", "metadata", "rows"]
    assert envelope["contract"] == "knotwright-cli-result/1"
    assert list(envelope["metadata"]) == sorted(envelope["metadata"])
    assert envelope["metadata"]["knotwright.next_page_token"] == (
        expected.schema.metadata[b"knotwright.next_page_token"].decode())
    rows = expected.to_pylist()
    for row, got in zip(rows, envelope["rows"]):
        assert got[0] == str(uuid.UUID(bytes=row["checkpoint_uuid"]))
        assert got[1:3] == [row["name"], row["description"]]
        assert got[4] == row["generation_manifest_sha256"].hex()
        assert got[6] is None
    assert [c["data_type"] for c in envelope["columns"]][:2] == ["FixedSizeBinary(16)", "Utf8"]


TERMINAL_REFUSAL = (b"KW_VALIDATION: validation error: Arrow stream not written to a terminal: "
                    b"redirect standard output or use --json\n")


def test_arrow_streams_are_not_written_to_a_terminal(project, tmp_path):
    create(project, "a")
    key = str(uuid.uuid4())
    refused = [
        ["checkpoint", "list"],
        ["checkpoint", "show", "a"],
        ["checkpoint", "create", "b", "--idempotency-key", key],
        ["checkpoint", "delete", "a", "--idempotency-key", key],
        ["checkpoint", "open", "a", "--", "RETURN", "1"],
        ["checkpoint", "diff", "--from", "a", "--to-current", "--scope", "summary", "--detail",
         "summary"],
        ["checkpoint", "revert", "a", "--reason", "r", "--idempotency-key", key, "--yes"],
        ["revert", "a", "--reason", "r", "--idempotency-key", key, "--yes"],
    ]
    before = run("--json", "--project", project, "checkpoint", "list")
    for args in refused:
        got = native._cli_execute(["knotwright", "--project", project, *args],
                                  stdout_is_terminal=True)
        assert got == (2, b"", TERMINAL_REFUSAL), args
    # Refused before anything ran: nothing was created, deleted or reverted.
    assert run("--json", "--project", project, "checkpoint", "list") == before
    # Text and JSON forms go to a terminal as they are, and so does the stream elsewhere.
    for args in (["--json", "checkpoint", "list"], ["revert", "a", "--preview"],
                 ["export", "--current", "--output", str(tmp_path / "x.kwx")]):
        code, out, err = native._cli_execute(["knotwright", "--project", project, *args],
                                             stdout_is_terminal=True)
        assert (code, err) == (0, b"") and out.endswith(b"\n"), args
    assert native._cli_execute(["knotwright", "--project", project, "checkpoint", "list"],
                               stdout_is_terminal=False) == run("--project", project,
                                                                "checkpoint", "list")


def test_list_pages_with_tokens(project):
    for name in ("a", "b", "c"):
        create(project, name)
    seen, after = [], []
    while True:
        code, out, err = run("--json", "--project", project, "checkpoint", "list", "--limit", "1",
                             *after)
        assert code == 0, err
        page = json.loads(out)
        seen += [row[1] for row in page["rows"]]
        token = page["metadata"].get("knotwright.next_page_token")
        if token is None:
            break
        after = ["--after", token]
    assert seen == ["a", "b", "c"]
    code, _, err = run("--json", "--project", project, "checkpoint", "list", "--after", "junk")
    assert code != 0 and parse_error(err)["code"].startswith("KW_PAGE")


def test_open_query_results_and_refused_writes(project):
    create(project, "snap")
    code, out, err = run("--json", "--project", project, "checkpoint", "open", "snap", "--",
                         "MATCH", "(n:P)", "RETURN", "n.n", "AS", "n,", "null", "AS", "z,",
                         "{b:", "1,", "a:", "[2]}", "AS", "m")
    assert code == 0, err
    envelope = json.loads(out)
    assert [c["name"] for c in envelope["columns"]] == ["n", "z", "m"]
    assert envelope["rows"] == [[1, None, {"a": [2], "b": 1}]]
    for query in (["CREATE", "(:Q)"], ["MATCH", "(n)", "RETURN", "n", "UNION", "CREATE", "(m:Q)",
                                       "RETURN", "m", "AS", "n"]):
        code, out, err = run("--json", "--project", project, "checkpoint", "open", "snap", "--",
                             *query)
        assert (code, out) == (1, b"")
        assert parse_error(err)["code"] == "KW_READ_ONLY_VIEW"
    kw = native.KnotWright(project)
    try:
        assert kw.execute("MATCH (n:Q) RETURN count(n) AS c").to_pylist() == [{"c": 0}]
    finally:
        kw.close()


# --- engine commands -----------------------------------------------------------------------

def test_create_show_delete_and_replay(project):
    key = str(uuid.uuid4())
    args = ["--json", "--project", project, "checkpoint", "create", "snap", "--idempotency-key",
            key, "--description", "first"]
    first = run(*args)
    assert first[0] == 0
    replay = json.loads(run(*args)[1])
    assert replay["rows"][0][:4] == json.loads(first[1])["rows"][0][:4]
    code, out, _ = run("--json", "--project", project, "checkpoint", "show", "snap")
    shown = json.loads(out)
    assert code == 0 and [r[1:3] for r in shown["rows"]] == [["snap", "first"]]
    assert "knotwright.next_page_token" not in shown["metadata"]
    code, out, err = run("--json", "--project", project, "checkpoint", "delete", "snap",
                         "--idempotency-key", str(uuid.uuid4()))
    assert code == 0, err
    assert json.loads(out)["rows"][0][0] == "delete_checkpoint"
    code, _, err = run("--project", project, "checkpoint", "show", "snap")
    assert (code, err) == (1, b"KW_CHECKPOINT_NOT_FOUND: checkpoint name does not exist\n")


def test_revert_restores_and_replays(project):
    create(project, "snap")
    kw = native.KnotWright(project)
    kw.execute("CREATE (:P {n: 2})")
    kw.close()
    key = str(uuid.uuid4())
    args = ["--json", "--project", project, "revert", "snap", "--reason", "undo",
            "--idempotency-key", key, "--yes"]
    code, out, err = run(*args)
    assert code == 0, err
    receipt = json.loads(out)
    assert receipt["rows"][0][0] == "revert_to_checkpoint"
    again = json.loads(run(*args)[1])
    assert again["rows"] == receipt["rows"]
    kw = native.KnotWright(project)
    try:
        assert kw.execute("MATCH (n:P) RETURN count(n) AS c").to_pylist() == [{"c": 1}]
    finally:
        kw.close()


def test_revert_preview(project):
    created = create(project, "snap")
    code, out, err = run("--json", "--project", project, "checkpoint", "revert", "snap",
                         "--preview")
    assert code == 0, err
    preview = json.loads(out)
    assert list(preview) == ["contract", "checkpoint_uuid", "source_generation_uuid",
                             "source_manifest_sha256", "current_generation_uuid"]
    assert preview["contract"] == "knotwright-revert-preview/1"
    assert preview["checkpoint_uuid"] == created["rows"][0][2]
    assert preview["source_generation_uuid"] == preview["current_generation_uuid"]
    code, text, _ = run("--project", project, "revert", "snap", "--preview")
    assert text.decode() == (
        f"checkpoint {preview['checkpoint_uuid']} pins generation "
        f"{preview['source_generation_uuid']} (sha256 {preview['source_manifest_sha256']}); "
        f"current generation is {preview['current_generation_uuid']}\n")
    kw = native.KnotWright(project)
    kw.execute("CREATE (:P {n: 3})")
    kw.close()
    moved = json.loads(run("--json", "--project", project, "revert", "snap", "--preview")[1])
    assert moved["current_generation_uuid"] != moved["source_generation_uuid"]


def _hold_checkpoint_lock(path, ready, release):
    fd = os.open(os.path.join(path, "locks", "checkpoints.lock"), os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    ready.set()
    release.wait(30)


@pytest.mark.parametrize("case", ["deleted", "non_nfc", "padded", "lock_held"])
def test_revert_preview_refusals(project, case):
    name = unicodedata.normalize("NFC", "caf\u00e9")
    create(project, name)
    expected = {"deleted": "checkpoint name does not exist",
                "non_nfc": "checkpoint name is not canonical NFC content",
                "padded": "checkpoint name is not canonical NFC content",
                "lock_held": "another process or engine is changing this project's "
                             "checkpoints; try again: checkpoint read could not acquire "
                             "checkpoints.lock"}[case]
    asked = {"non_nfc": unicodedata.normalize("NFD", name), "padded": name + " "}.get(case, name)
    if case == "deleted":
        assert run("--project", project, "checkpoint", "delete", name, "--idempotency-key",
                   str(uuid.uuid4()))[0] == 0
    holder = None
    if case == "lock_held":
        ctx = multiprocessing.get_context("fork")
        ready, release = ctx.Event(), ctx.Event()
        holder = ctx.Process(target=_hold_checkpoint_lock, args=(project, ready, release))
        holder.start()
        assert ready.wait(30)
    try:
        code, out, err = run("--json", "--project", project, "revert", asked, "--preview")
    finally:
        if holder is not None:
            release.set()
            holder.join(30)
    assert out == b""
    error = parse_error(err)
    assert expected in error["message"]
    if case == "lock_held":
        assert error["code"] == "KW_WRITER_BUSY"


def _rewrite_current(path, contents, stop):
    current = os.path.join(path, "CURRENT")
    i = 0
    while not stop.is_set():
        tmp = current + ".swap"
        with open(tmp, "wb") as f:
            f.write(contents[i % 2])
        os.rename(tmp, current)
        i += 1


def test_previews_end_while_current_keeps_changing(project):
    create(project, "snap")
    first = pathlib.Path(project, "CURRENT").read_bytes()
    kw = native.KnotWright(project)
    kw.execute("CREATE (:P {n: 4})")
    kw.close()
    second = pathlib.Path(project, "CURRENT").read_bytes()
    assert first != second
    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    writer = ctx.Process(target=_rewrite_current, args=(project, [first, second], stop))
    writer.start()
    try:
        outcomes = set()
        for _ in range(30):
            code, out, err = run("--json", "--project", project, "revert", "snap", "--preview")
            outcomes.add(code if code == 0 else parse_error(err)["code"])
    finally:
        stop.set()
        writer.join(30)
    assert outcomes <= {0, "KW_WRITER_BUSY"}, outcomes


def test_export_and_import(project, tmp_path):
    create(project, "snap")
    out_path = tmp_path / "cur.kwx"
    code, out, err = run("--json", "--project", project, "export", "--current", "--output",
                         str(out_path))
    assert code == 0, err
    receipt = json.loads(out)
    assert list(receipt) == ["contract", "source", "checkpoint", "generation_uuid",
                             "envelope_sha256", "byte_length", "participant_count", "output"]
    assert receipt["checkpoint"] is None and receipt["source"] == "current"
    assert receipt["byte_length"] == out_path.stat().st_size
    code, out, _ = run("--project", project, "export", "--checkpoint", "snap", "--output",
                       str(tmp_path / "cp.kwx"))
    assert out.decode().startswith("exported checkpoint generation ")
    assert f"to {tmp_path / 'cp.kwx'} (sha256 " in out.decode()
    key = str(uuid.uuid4())
    target = str(tmp_path / "target")
    args = ["--project", target, "import", "--input", str(out_path), "--idempotency-key", key]
    code, out, err = run(*args)
    assert code == 0, err
    assert out.decode().startswith(f"imported source generation {receipt['generation_uuid']} as ")
    code, out, _ = run("--json", *args)
    replay = json.loads(out)
    assert replay["idempotent_replay"] is True
    assert replay["contract"] == "knotwright-portable-import/1"
    assert run(*args)[1].startswith(b"replayed source generation ")
    code, out, err = run("--project", project, "export", "--checkpoint", "gone", "--output",
                         str(tmp_path / "x.kwx"))
    assert (code, out) == (1, b"") and b"checkpoint name does not exist" in err


COMMAND_PATHS = [[], ["init"], ["sync"], ["remove"], ["config", "validate"], ["config", "resolve"],
                 ["infra", "validate"], ["skills", "install"], ["skills", "status"], ["revert"],
                 ["export"], ["import"]] + [
    ["checkpoint", c] for c in ("create", "list", "show", "open", "delete", "diff", "revert")]


@pytest.mark.parametrize("path", COMMAND_PATHS, ids=lambda p: " ".join(p) or "top")
def test_every_help_entry_says_what_it_is_for(path):
    status, out, _ = run(*path, "--help")
    assert status == 0
    entries = [line for line in out.decode().splitlines()
               if line.startswith("  ") and line.strip().startswith(("-", "<"))]
    assert entries
    for line in entries:
        # An entry is the option or argument, two spaces or more, then its description.
        assert len(line.strip().split("  ", 1)) == 2, line
