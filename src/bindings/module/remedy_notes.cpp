/*
 * Turns an engine error into advice for the Python user, chosen mainly by the wording of the
 * error's message. `remedy_note` serves errors in general and `open_note` those about the project
 * path; both return nothing when no text matches. The matches are ordered and the first one wins,
 * with some error kinds ending the search early. Since messages are compared literally, whole or
 * by their start, end or a phrase inside, a reworded engine message silently loses its note.
 * Nothing here keeps state, so calls do not affect each other.
 */
#include "bindings/module/remedy_notes.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <utility>

namespace kw::bindings {

namespace {

// The two masks set the fields that mark a UUID's version and variant and keep the other random
// bits: a byte 6 of 0xAB becomes 0x7B, and a byte 8 of 0xFF becomes 0xBF. The text is also
// appended to the note on composite identities, so it has to read well after another sentence.
constexpr std::string_view kUuid7Note =
    "A version-7 UUID: uuid.uuid7() makes one on Python 3.14 and later; before that, take 6 bytes "
    "of int(time.time() * 1000) big-endian and 10 random bytes, set byte 6 to 0x70 | (byte & 0x0F) "
    "and byte 8 to 0x80 | (byte & 0x3F), and pass uuid.UUID(bytes=...) (the README's first hour "
    "shows the few lines), or its str() where the argument takes a UUID as text (the knowledge, "
    "provenance, ontology and composite verbs). A version-4 UUID (uuid.uuid4()) is refused here.";

constexpr std::string_view kTextIndexNote =
    "index(label, rebuild=False) builds and publishes the text index over all of the label's "
    "string properties, the one find() reads; index(label, properties=[...]) indexes a subset.";

// Takes the member's name from whatever stands before the mark. "X requires directed=false" gives
// "Pass directed=False to run X: directed defaults to True, which this member refuses." The marks
// use the engine's lowercase spelling, while the advice uses Python's.
std::optional<std::string> directed_note(std::string_view message) {
  for (const auto& [mark, wanted, default_text] :
       {std::tuple{std::string_view(" requires directed=false"), "directed=False",
                   "directed defaults to True, which this member refuses"},
        std::tuple{std::string_view(" requires directed=true"), "directed=True",
                   "it reads the relationships' direction"}}) {
    // This test also protects the subtraction below: a message that ends with the mark is at least
    // as long as it.
    if (!message.ends_with(mark)) continue;
    const std::string_view member = message.substr(0, message.size() - mark.size());
    return "Pass " + std::string(wanted) + " to run " + std::string(member) + ": " + default_text +
           ".";
  }
  return std::nullopt;
}

// Cuts the capability's id out of the text between the lead and the tail. "capability valid_time
// is not enabled" yields "valid_time". The lead may stand anywhere in the message, but the tail
// must end it.
std::optional<std::string> capability_note(std::string_view message) {
  constexpr std::string_view kLead = "capability ";
  constexpr std::string_view kTail = " is not enabled";
  const auto lead = message.find(kLead);
  if (lead == std::string_view::npos || !message.ends_with(kTail)) return std::nullopt;
  const auto start = lead + kLead.size();
  // The lead and the tail can share one space. "capability is not enabled" has 25 characters, so
  // the id would start at 11 while the tail starts at 10. Without this check the length would wrap
  // around, and `substr` would return "is not enabled" as the id.
  if (start > message.size() - kTail.size()) return std::nullopt;
  const std::string id(message.substr(start, message.size() - kTail.size() - start));
  std::string note = "Enable it once for the project: kw.enable_capability(operation_uuid=<a "
                     "UUIDv7 as text>, capability_id=\"" +
                     id + "\", capability_version=1)";
  // This capability gets an extra step in its note, because enabling it alone is not enough:
  // "epistemic" has to come first.
  if (id == "valid_time") note += ", after enabling \"epistemic\"";
  return note + ".";
}

// Refusals of a value outside a closed set, whose fixed text does not list the set: the note
// gives the values the argument takes.
constexpr std::pair<std::string_view, std::string_view> kClosedValueNotes[] = {
    {"unknown evidence source kind",
     "source_kind is one of \"document\", \"observation\", \"graph_node\" and \"graph_edge\" "
     "(the last two name a node or relationship of the graph by source_uuid)."},
    {"unknown evidence role",
     "role is one of \"supports\", \"contradicts\" and \"context\"."},
    {"unknown assertion status",
     "status is one of \"hypothesis\", \"supported\", \"refuted\", \"disputed\" and "
     "\"retracted\"; \"superseded\" is recorded by supersede_assertion."},
    {"included_statuses contains an unknown status",
     "included_statuses lists statuses among \"hypothesis\", \"supported\", \"refuted\", "
     "\"disputed\", \"retracted\" and \"superseded\"."},
    {"unknown reasoning kind",
     "kind is one of \"evidence_interpretation\", \"logical_inference\", "
     "\"methodological_note\" and \"decision_rationale\"."},
    {"unknown reasoning content format",
     "content_format is one of \"text/plain\", \"text/markdown\" and \"application/json\"; "
     "content holds the text's bytes (text.encode())."},
    {"unknown confidence policy",
     "policy is \"explicit\", with value= a number from 0 to 1, or \"conservative_min\", the "
     "least value of input_confidence_uuids."},
    {"invalid checkpoint diff scope",
     "scope is one of \"summary\", \"graph\", \"ontology\", \"configuration\", "
     "\"capabilities\", \"provenance\", \"knowledge\", \"epistemic\" and \"all\"."},
    {"invalid checkpoint diff detail", "detail is \"summary\" or \"records\"."},
    {"checkpoint name is not canonical NFC content or violates the 1-128 byte grammar",
     "A checkpoint name is 1 to 128 bytes of letters, digits, spaces, '-', '.' and '_', neither "
     "starting nor ending with a space and without two spaces in a row (\"before-import\", "
     "\"v1.2 baseline\")."},
    {"checkpoint name does not exist",
     "list_checkpoints() lists the checkpoints there are, by name (names are case-sensitive)."},
    {"checkpoint name already exists",
     "A name names one checkpoint at a time: choose another, or delete_checkpoint(name=..., "
     "idempotency_key=...) first."},
    {"the graph projection changed after descriptor preparation",
     "The graph was written after the descriptor was prepared: prepare it again on the current "
     "graph (prepare_*_invocation) and run the new one."},
    {"assertion graph UUID was not found",
     "Each graph_uuid names a node (graph_kind \"node\") or a relationship (\"edge\") the graph "
     "holds, as text: a handle's .uuid, or str(uuid.UUID(bytes=value)) of a query's "
     "n.node_uuid or r.edge_uuid; a relationship given as \"node\", or a node as \"edge\", is "
     "not found."},
    {"provenance event was not found",
     "provenance_uuid names a provenance event of this project, as text: the provenance_uuid "
     "column of a knowledge record's row (create_assertion answers one) read as "
     "str(uuid.UUID(bytes=value)); list_provenance_history() lists them."},
    {"no configured query provider matches the selected embedding space",
     "semantic_query is embedded by the provider that made the space, in a session of "
     "configure_openrouter(...). For a space of your own vectors (publish_caller_embeddings), "
     "embed the query text with the same model and pass it as vector=."},
    {"selected embedding space cannot embed arbitrary text",
     "The space's vectors came from its caller (publish_caller_embeddings) or an analysis, with "
     "no provider to embed a text: embed the query with the same model and pass it as "
     "vector=."},
    {"reasoning was not found",
     "reasoning_uuid names a record that record_reasoning stored; a membership event takes one "
     "recorded for the same assertion, a selection any."},
    {"reasoning record for assertion was not found",
     "reasoning_uuid names a record that record_reasoning stored for this same assertion."},
};

}  // namespace

constexpr std::string_view kNoSpaceNote =
    "Neither an embedding space nor the label's stored vectors have that name: "
    "publish_caller_embeddings(name, rows, dimensions=..., source_projection=...) makes a "
    "space, index(label, node=..., vector=..., space=name) stores a node's vector, and "
    "embedding_spaces() lists the spaces there are.";

// Gives both ways on, since a stale space can still be served: publishing again refreshes the
// vectors, while the flag accepts them as they are.
constexpr std::string_view kStaleSpaceNote =
    "The graph was written after this space's vectors were published: publish the space "
    "again (by the call that made it, with the same name), or pass force_stale=True to serve "
    "it as it is, with a RuntimeWarning.";

// The advice is to open a new instance rather than to repeat the call, because the current one
// stays on the generation it read.
constexpr std::string_view kGenerationMovedNote =
    "Another process (or another KnotWright instance) published a newer generation of this "
    "project after this instance read it, and this instance does not write on top of it. A new "
    "KnotWright(path) sees the newer generation.";

// A key that names a committed request with other content: the text says only that it clashed.
constexpr std::string_view kReusedKeyNote =
    "This UUID already names a request that was committed with other content. The same UUID "
    "with the same request answers what it committed and writes nothing again; a new or "
    "changed request takes a new UUID (a new operation_uuid, idempotency key or record UUID). "
    "Nothing was written by this call.";

// A statement met a map (or a list holding one) where a property value goes.
constexpr std::string_view kMapPropertyNote =
    "A map is no property value, nor a list of maps: give each entry a property of its own "
    "(SET n += $map sets every entry of the map as a property), or store the map as text "
    "(json.dumps(value) in Python).";

// This list and the version are written out by hand, as is the version in `capability_note`; a new
// capability or version has to be entered in both places.
constexpr std::string_view kCapabilitiesNote =
    "The capabilities are \"graph\", \"provenance\", \"knowledge\", \"epistemic\" and "
    "\"valid_time\", each at capability_version=1.";

constexpr std::string_view kSearchLabelNote =
    "No node of the graph has this label (labels are case-sensitive): "
    "MATCH (n) UNWIND labels(n) AS label RETURN DISTINCT label lists the labels there are.";

// Gives one way for lists of dicts and two for tables, because a date column can be cast to text
// while a timestamp column is formatted. The last sentence matters to queries: what is stored is
// text until Cypher converts it.
constexpr std::string_view kTemporalColumnNote =
    "Dates and times go in as ISO text: value.isoformat() in a list of dicts; in a table, cast "
    "a date column with pyarrow.compute.cast(column, pyarrow.string()) and write a timestamp "
    "column with pyarrow.compute.strftime(column). Cypher makes the texts temporal with "
    "date(), localdatetime() or datetime().";

// pandas and pyarrow read a timedelta as a duration column.
constexpr std::string_view kDurationColumnNote =
    "Durations go in as ISO 8601 text, such as 'P1DT2H' for a day and two hours "
    "(pandas.Timedelta(value).isoformat() writes it for a datetime.timedelta); Cypher makes the "
    "text a duration with duration().";

// Column types a frame often carries that the store has no property kind for, each with the
// cast that stores the same values (pandas gives uint64 for unsigned data, Decimal objects read
// as decimals, a dict column as a struct).
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kColumnTypeNotes{{
    // pyarrow gives this type to a key that is None on every row of a list of dicts.
    {"Null",
     "A column of nulls alone has no type to store (a list of dicts whose key is None on "
     "every row makes one): leave the column out, as a null sets no property, or give it "
     "its type (pyarrow.array(values, type=pyarrow.string()))."},
    {"UInt64",
     "Properties hold signed 64-bit integers: cast the column with "
     "pyarrow.compute.cast(column, pyarrow.int64()) (values past 9223372036854775807 are "
     "refused by the cast; store those as text with pyarrow.string())."},
    {"Float16", "Cast the column to pyarrow.float32() or pyarrow.float64() first."},
    {"Decimal",
     "Cast the column to pyarrow.float64(), or to pyarrow.string() to keep every digit."},
    {"Binary",
     "Bytes are no property value: store them as text (for example bytes.hex())."},
    {"LargeBinary",
     "Bytes are no property value: store them as text (for example bytes.hex())."},
    {"FixedSizeBinary",
     "Fixed-size bytes (a uuid.UUID in a list of dicts among them) are no property value: "
     "store them as text (str(value) for a uuid.UUID, bytes.hex() for bytes). A node_uuid or "
     "edge_uuid column names the entities themselves."},
    {"Struct",
     "A map is no property value: store each field as a column of its own "
     "(pyarrow.Table.flatten() does that for a whole table)."},
}};

// A list of dicts in a list of dicts, or a JSON array of objects read into a frame; polars
// hands the lists over as large lists, and a list of such lists holds maps all the same.
constexpr std::string_view kListOfMapsNote =
    "A list of maps is no property value: make each map a node of its own, joined to this one by "
    "a relationship, or store the list as text (json.dumps(value)).";

// Compares whole messages, so "unknown evidence role" gets its note and the same words with
// anything added get none. An entry whose refusal differs from the engine's text by one character
// never matches. The table is scanned in order, so if a refusal were listed twice the first entry
// would win.
std::optional<std::string> fixed_refusal_note(std::string_view message) {
  for (const auto& [refusal, note] : kClosedValueNotes) {
    if (message == refusal) return std::string(note);
  }
  return std::nullopt;
}

namespace {

// Whether an Arrow type text is a list of any kind (List, LargeList, FixedSizeList, ListView)
// that holds a struct at some depth.
bool is_list_holding_struct(std::string_view type) {
  // The name before the first parenthesis decides whether the type is a list, and the struct is
  // looked for only after it. "LargeList(List(Struct(" passes, since the outer name is "LargeList"
  // and a struct follows at some depth. "List(Int64)" fails for want of a struct. A struct that
  // holds a list fails too, because its outer name is "Struct"; the column type table answers for
  // that one.
  const auto open = type.find('(');
  if (open == std::string_view::npos) return false;
  const std::string_view outer = type.substr(0, open);
  return (outer.ends_with("List") || outer.ends_with("ListView")) &&
         type.find("Struct(", open) != std::string_view::npos;
}

// The conflict code also covers a generation that moved and a store found in an unexpected
// state; only the texts that say a key was used before get the reused-key note.
bool names_reused_key(std::string_view message) {
  // The spaces around the phrases are part of the match: they keep it to whole words, and they
  // require text on both sides of the phrase.
  constexpr std::array<std::string_view, 4> kReuseWords{
      " was reused ", " was already used ", " identity reused with ", " idempotency conflict: "};
  return std::ranges::any_of(kReuseWords, [&](std::string_view words) {
    return message.find(words) != std::string_view::npos;
  });
}

// The system's refusals keep the system's own text, which names no file and no way out: the
// user is told where the engine writes and that the refused call left the project as it was.
std::optional<std::string> system_refusal_note(std::string_view message) {
  // Matches the number together with its opening parenthesis and the words before it, so "3" would
  // not match a message ending in "(os error 13)".
  const auto number_is = [&](std::initializer_list<std::string_view> numbers) {
    return std::ranges::any_of(numbers, [&](std::string_view number) {
      return message.ends_with("(os error " + std::string(number) + ")");
    });
  };
  // On Linux these are permission denied and read-only file system. Both leave reading possible
  // where the files can be read, so the note separates what needs read access from what needs
  // write access.
  if (number_is({"13", "30"})) {
    return std::string(
        "The system refused this process access to a file of the project (or, for an "
        "engine in memory, of its folder under TMPDIR). Queries, listing and opening "
        "checkpoints need read access to the project's directory; writes and the other "
        "checkpoint verbs need write access to it and to everything under it (locks/, staging/, transactions/, generations/). The refused call "
        "published nothing.");
  }
  // On Linux these are no space left on the device and disk quota exceeded. Freeing space cures
  // both, so they share one note.
  if (number_is({"28", "122"})) {
    return std::string(
        "The file system holding the project (or, for an engine in memory, its folder under "
        "TMPDIR) is full or over its quota. The refused call published nothing (a project keeps "
        "its last generation, which reads still answer from): free some space and run the call "
        "again.");
  }
  // Other system errors get no note, and the caller sees the system's text alone.
  return std::nullopt;
}

}  // namespace

// Runs in three stages. The checks down to the storage test look at errors of every kind, apart
// from those that name a code or kind themselves. Storage errors then get their answer from the
// system's error number. What remains is only for validation and API errors. A new check has to go
// in the stage that its error's kind can reach: one for a storage error placed after the storage
// test would never run.
std::optional<std::string> remedy_note(const KwError& error) {
  const std::string_view message = error.message();
  // Ends the search for this code even when `capability_note` finds no id to name, so no later
  // check sees such an error.
  if (error.is_project(ProjectErrorCode::kCapabilityDisabled)) return capability_note(message);
  // Every publication refuses to build on a generation the project has left behind; the
  // instance stays on the one it opened, so each later write would fail the same way.
  if (message.find("project generation changed before ") != std::string_view::npos ||
      message.find("project generation changed during ") != std::string_view::npos) {
    return std::string(kGenerationMovedNote);
  }
  // Unlike a disabled capability, a conflict that names no reused key does not end the search; it
  // goes on to the checks below. A generation that moved has already been answered above, whatever
  // its code.
  if (error.is_project(ProjectErrorCode::kIdempotencyConflict) && names_reused_key(message)) {
    return std::string(kReusedKeyNote);
  }
  // Looks for the phrase anywhere in the message, so details before or after it, such as a name or
  // a count, do not matter.
  if (message.find("embedding space is substantially stale") != std::string_view::npos) {
    return std::string(kStaleSpaceNote);
  }
  // The result is returned only if there is one; an empty result lets the search go on.
  if (auto note = fixed_refusal_note(message)) return note;
  // Only the end is compared, so whatever the message puts before these words is accepted. The
  // note turns the user to the calls that take plain data, since this refusal concerns the
  // metadata and not the rows.
  if (message.ends_with("contract version/kind/order metadata is not canonical")) {
    return std::string(
        "publish_bulk_nodes and publish_bulk_edges take a table that already carries the bulk "
        "contract in its schema metadata (knotwright.bulk_contract_version \"1\", "
        "knotwright.bulk_kind \"node\" or \"edge\", knotwright.row_order "
        "\"logical_input_order\"); add_nodes(label, data, operation_uuid=...) and "
        "add_edges(rel_type, data, operation_uuid=...) take plain data.");
  }
  // Two different texts lead to the same advice: the first is known by its end, the second by a
  // phrase that goes on with the operator's details.
  if (message.ends_with(" requires a write target; lower via new_for_writes") ||
      message.find("operator not yet lowered (deferred to #577+): Merge ") !=
          std::string_view::npos) {
    return std::string(
        "EXPLAIN shows the plan of a read: a write (CREATE, MERGE, SET, REMOVE, DELETE) is "
        "planned clause by clause as it runs. Explain its reading part (the MATCH ... RETURN) "
        "instead.");
  }
  // The type's name has to end the message, so a type text that merely begins with "Map" and
  // continues does not match.
  if (message.ends_with("invalid property type for SET value: Map")) {
    return std::string(kMapPropertyNote);
  }
  // The text gives only the count of the file's findings; validation as data lists them.
  if (error.kind() == KwError::Kind::kOntology &&
      message.find(" validation error(s) in ontology '") != std::string_view::npos) {
    return std::string(
        "validate_ontology(document) lists each finding with its place: pass it the file's "
        "content as a dict (json.load(file), or yaml.safe_load(file) with PyYAML).");
  }
  // The whole text is compared, including the system's reason, so the same step failing for
  // another reason is not told to make a directory. The check stands before the storage test
  // because that test ends the search for its kind, and `system_refusal_note` knows only texts
  // that end in "(os error N)".
  if (message == "create ontology export temporary file: No such file or directory") {
    return std::string(
        "export_ontology writes the file in the destination's own directory, which must exist: "
        "make it first (os.makedirs(os.path.dirname(path), exist_ok=True)).");
  }
  // Returns even when there is no note, so a storage error never reaches the checks on arguments
  // below.
  if (error.kind() == KwError::Kind::kStorage) return system_refusal_note(message);
  // The checks below are about arguments the user passed, so errors of the remaining kinds stop
  // here without a note.
  if (error.kind() != KwError::Kind::kValidation && error.kind() != KwError::Kind::kApi) {
    return std::nullopt;
  }
  // Whatever stands before these words is accepted, so one check serves every argument the engine
  // refuses this way.
  if (message.ends_with("must be UUIDv7")) return std::string(kUuid7Note);
  // A refused name is recognised either by the code in parentheses anywhere in the message or by
  // one of three openings. The openings include the quotation mark that starts the name, so a
  // message such as `invalid node label "first name"` matches.
  if (message.find("(invalid_identifier)") != std::string_view::npos ||
      message.starts_with("invalid node label \"") ||
      message.starts_with("invalid node property \"") ||
      message.starts_with("invalid node relationship type \"")) {
    return std::string(
        "Labels, relationship types and property names given to add_node, add_edge and the "
        "bulk loads start with a letter or _ and go on with letters, digits and _ (Unicode "
        "letters and digits among them): rename it, e.g. first_name for \"first name\" "
        "(pandas: frame.rename(columns={...}), pyarrow: table.rename_columns([...])).");
  }
  // The composite checks name the identity, not the version they want.
  for (const std::string_view what : {"request identity", "node identity", "edge identity"}) {
    // These texts do not end in "must be UUIDv7", so the check above misses them. The general UUID
    // note is appended to tell the user how to make one.
    if (message == "composite request has an invalid " + std::string(what)) {
      return "A composite transaction's operation_uuid, and the node_uuid and edge_uuid of its "
             "creations, are UUIDv7s. " + std::string(kUuid7Note);
    }
  }
  // The note names both the spaces and the label's stored vectors, because a name given for a
  // search can refer to either.
  if (message == "embedding alias is not configured") return std::string(kNoSpaceNote);
  if (message.starts_with("unknown capability \"")) return std::string(kCapabilitiesNote);
  if (message.starts_with("unknown search label ")) return std::string(kSearchLabelNote);
  constexpr std::string_view kUnsupportedType = "unsupported Arrow property type ";
  // Everything after the phrase is taken as the Arrow type, so a message ending in "unsupported
  // Arrow property type Date32" leaves "Date32". The tests below look at the start of that text
  // and therefore ignore a type's parameters.
  if (const auto at = message.find(kUnsupportedType); at != std::string_view::npos) {
    const std::string_view type = message.substr(at + kUnsupportedType.size());
    // "Time" covers timestamps as well as times of day, as "Timestamp" begins with the same
    // letters. "Duration" does not, and has its own test below.
    if (type.starts_with("Date") || type.starts_with("Time")) {
      return std::string(kTemporalColumnNote);
    }
    if (type.starts_with("Duration")) return std::string(kDurationColumnNote);
    if (is_list_holding_struct(type)) return std::string(kListOfMapsNote);
    // A prefix stands for a family: "Decimal" matches "Decimal128(10, 2)" as well as "Decimal256".
    // "LargeBinary" and "FixedSizeBinary" need entries of their own because they do not begin with
    // "Binary". A type found nowhere in the table falls through to the checks after this block.
    for (const auto& [prefix, note] : kColumnTypeNotes) {
      if (type.starts_with(prefix)) return std::string(note);
    }
  }
  // The call gave neither text nor vector fields; the note explains the text index, which can be
  // built without naming any property.
  if (message == "search index requires text fields (properties/rebuild) or vector fields "
                 "(node/vector/space)") {
    return std::string(kTextIndexNote);
  }
  // The last check, so its empty result is also the answer for a message that nothing above
  // recognised.
  return directed_note(message);
}

// Judges by the message alone and ignores the error's kind and code. Its four answers concern the
// path given to `KnotWright(path)`: missing, written with a leading ~, not a real directory, or
// holding other files.
std::optional<std::string> open_note(const KwError& error) {
  const std::string_view message = error.message();
  constexpr std::string_view kMissing = "path does not exist: ";
  // The rest of the message after this lead is the path. "path does not exist: ~/graph" leaves
  // "~/graph" and gets the advice on ~, while "data/~old" does not begin with it and gets the
  // general one.
  if (message.starts_with(kMissing)) {
    // The path is taken as written, as the operating system takes it: no shell expands it.
    if (message.substr(kMissing.size()).starts_with('~')) {
      return std::string(
          "A leading ~ is not expanded to a home directory: pass os.path.expanduser(path).");
    }
    return std::string(
        "KnotWright(path) opens a directory that exists: make it first (os.makedirs(path, "
        "exist_ok=True)); an empty one becomes a new project. KnotWright() alone opens an "
        "engine in memory.");
  }
  // One refusal covers both a file and a link, so the note names both and gives the cure for the
  // link.
  if (message == "project root must be a real local directory, not a link") {
    return std::string(
        "KnotWright(path) takes the project's directory itself: not a file, and not a symbolic "
        "link (os.path.realpath(path) names the directory a link points to).");
  }
  // An empty directory would have become a new project, so this refusal means that the directory
  // holds something else. The note offers another directory and does not suggest emptying this
  // one.
  if (message == "project root does not contain the supported FORMAT marker") {
    return std::string(
        "A new project is made only in an empty directory; this one holds other files and is "
        "no KnotWright project. Give KnotWright(path) a new or empty directory, or the "
        "directory of a project made before.");
  }
  return std::nullopt;
}

}  // namespace kw::bindings
