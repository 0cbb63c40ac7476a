// The ontology methods of `KnotWright`: loading, adopting, clearing and exporting ontologies,
// validating a caller's document, the adopted record, the runtime catalog and the draft made
// from it. Load, adopt and clear hold the engine exclusively: they replace its live ontology.
#include <filesystem>
#include <string>

#include "api/engine/engine_reset.h"
#include "api/ontology/catalog_suggestion.h"
#include "api/ontology/ontology_verbs.h"
#include "api/ontology/streamed_export.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/ontology/document_objects.h"
#include "bindings/values/record_lists.h"
#include "bindings/values/value_conversion.h"
#include "ontology/doc_reader.h"

namespace kw::bindings {

namespace {

// A caller's document: read straight from its dicts and lists when it is plain; otherwise JSON
// first (its Python errors propagate), then the document reader, whose own words become a
// ValidationError.
std::optional<ontology::OntologyDoc> document_argument(PyObject* obj) {
  // A refusal by the plain reader leaves no Python error set, so the JSON road below starts clean
  // and any error seen afterwards is its own.
  if (auto plain = read_plain_ontology_document(obj)) return plain;
  auto json = py_to_json_value(obj);
  if (!json) return std::nullopt;
  auto document = ontology::ontology_doc_from_json_value(std::move(*json));
  if (!document) {
    // Raised before the notes because they attach to the current error. At most one note fits: a
    // str takes the first, a dict with a "document" key the second, any other dict the third, and
    // a list takes none.
    raise_engine_error(KwError::validation(document.error().message));
    // The two near misses: a file's path, and suggest_ontology's whole answer.
    note_current_error_if([&] { return PyUnicode_Check(obj) != 0; },
                          "This argument is the ontology document itself, a dict such as "
                          "json.load(file) gives; load_ontology(path) and adopt_ontology(path, "
                          "mode, ...) read a file.");
    note_current_error_if(
        [&] { return PyDict_Check(obj) && PyDict_GetItemString(obj, "document") != nullptr; },
        "This dict holds a \"document\" entry, as suggest_ontology answers: pass that entry "
        "(answer[\"document\"]).");
    note_current_error_if(
        [&] { return PyDict_Check(obj) && PyDict_GetItemString(obj, "document") == nullptr; },
        "An ontology document is a dict of ontology_id, version, entity_types, relation_types, "
        "properties, constraints and migrations; suggest_ontology(ontology_id, "
        "version)[\"document\"] is one to start from.");
    // An empty result means a Python error is already set, here as on the JSON conversion's
    // failure, so callers return nullptr without raising anything more.
    return std::nullopt;
  }
  return std::move(*document);
}

// A refused ontology file that is not there says which path was read: the reader's I/O text
// names only the system's error.
PyObject* noted_file_result(PyObject* result, const std::string& path) {
  // A null result is the sign that an error has been raised; a success passes through and the file
  // system is not touched again.
  if (result == nullptr) {
    note_current_error_if(
        [&] {
          // The error_code overload reports failure by returning false instead of throwing, so a
          // path that cannot be examined counts as no file. A directory gets the note too, while a
          // regular file with bad contents does not.
          std::error_code ec;
          return !std::filesystem::is_regular_file(path, ec);
        },
        "No ontology file at " + path + " (a relative path is read from os.getcwd()).");
  }
  return result;
}

// The operation UUID, then the actor when given; a malformed one is raised.
bool parse_identity(std::string_view operation_text, std::optional<std::string_view> actor_text,
                    Uuid& operation, std::optional<Uuid>& actor) {
  // The operation is parsed first, so when both texts are malformed the error is about the
  // operation. On false a Python error is set and the outputs may be half filled, so the caller
  // must drop its request.
  auto parsed = parse_uuid_argument(operation_text);
  if (!parsed) {
    raise_engine_error(parsed.error());
    return false;
  }
  operation = *parsed;
  // Without an actor the output is left as the caller passed it. Both callers pass a freshly made
  // request.
  if (actor_text) {
    auto parsed_actor = parse_uuid_argument(*actor_text);
    if (!parsed_actor) {
      raise_engine_error(parsed_actor.error());
      return false;
    }
    actor = *parsed_actor;
  }
  return true;
}

// Makes or raises Python objects, so it must run with the interpreter lock held. Callers wrap only
// the engine call in without_interpreter_lock and pass its finished status here.
PyObject* none_or_error(const Status& status) {
  if (!status) return raise_engine_error(status.error());
  Py_RETURN_NONE;
}

// An absent text becomes a JSON null, so the key stays in the answer with the value None instead
// of vanishing.
nlohmann::json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

constexpr std::string_view kLoadPositional[] = {"path"};
constexpr ParameterTable kLoadTable{"KnotWright", "load_ontology", kLoadPositional, 1, {}, false};

// The argument's type is checked before the engine's state: load_ontology(5) on a closed engine
// complains about the path, and only a proper str gets as far as the closed-engine refusal.
PyObject* load_ontology(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kLoadTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    // `call` lives until the function returns, so the exclusive hold also covers the stretch where
    // the interpreter lock is released and other Python threads may run.
    auto call = borrow_engine(self, Borrow::Mode::kExclusive);
    if (!call) return nullptr;
    auto path = extract_string_argument(bound->get(0), "path");
    if (!path) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    // The extracted text is a view into the Python str. The copy lets the engine use it with the
    // interpreter lock released, and it is used once more for the note on a missing file.
    const std::string owned(*path);
    api::KnotWright& engine = call->state().engine;
    return noted_file_result(
        none_or_error(without_interpreter_lock([&] { return api::load_ontology(engine, owned); })),
        owned);
  } catch (...) {
    // A C++ exception must not unwind into the interpreter's C code, so it is turned into a Python
    // error here. The other methods in this table end the same way.
    set_panic_from_current_exception();
    return nullptr;
  }
}

constexpr std::string_view kAdoptPositional[] = {"path", "mode"};
// The flag marks a required keyword: operation_uuid is fetched with get, actor_uuid with
// get_optional. Adopt and clear share this list, so a change here alters both signatures.
constexpr KeywordParameter kIdentityKeywords[] = {{"operation_uuid", true}, {"actor_uuid"}};
// Slots are numbered with the positional names first and the keywords after them: path 0, mode 1,
// operation_uuid 2, actor_uuid 3. The get calls below rely on these numbers.
constexpr ParameterTable kAdoptTable{"KnotWright", "adopt_ontology", kAdoptPositional, 2,
                                     kIdentityKeywords, false};

// Refusals come in a fixed order: argument types, closed engine, malformed UUIDs, unknown mode,
// then whatever the engine finds in the file. With operation_uuid="x" and mode="loose" the caller
// hears about the UUID first.
PyObject* adopt_ontology(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kAdoptTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self, Borrow::Mode::kExclusive);
    if (!call) return nullptr;
    auto path = extract_string_argument(bound->get(0), "path");
    if (!path) return nullptr;
    auto mode = extract_string_argument(bound->get(1), "mode");
    if (!mode) return nullptr;
    auto operation_text = extract_string_argument(bound->get(2), "operation_uuid");
    if (!operation_text) return nullptr;
    std::optional<std::string_view> actor_text;
    if (PyObject* actor = bound->get_optional(3)) {
      // A failed extraction also leaves actor_text empty, which would look the same as no actor at
      // all. The check inside this branch keeps a wrongly typed actor from being dropped silently.
      actor_text = extract_string_argument(actor, "actor_uuid");
      if (!actor_text) return nullptr;
    }
    if (!ensure_engine_open(*call)) return nullptr;
    api::AdoptOntologyRequest request;
    if (!parse_identity(*operation_text, actor_text, request.operation_uuid, request.actor_uuid)) {
      return nullptr;
    }
    // The spelling must match exactly: "Strict" or an empty text is refused, and no mode is
    // assumed in its place.
    if (*mode == "advisory") {
      request.mode = ir::OntologyMode::kAdvisory;
    } else if (*mode == "strict") {
      request.mode = ir::OntologyMode::kStrict;
    } else {
      return raise_engine_error(KwError::validation("ontology mode must be advisory or strict"));
    }
    // The request owns its path, since the view it came from belongs to a Python str and the
    // request is read with the interpreter lock released.
    request.path = std::string(*path);
    api::KnotWright& engine = call->state().engine;
    return noted_file_result(
        none_or_error(
            without_interpreter_lock([&] { return api::adopt_ontology(engine, request); })),
        request.path);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// With no positional names the shared keywords start at slot 0, so operation_uuid is 0 and
// actor_uuid is 1 here, against 2 and 3 in adopt_ontology.
constexpr ParameterTable kClearTable{"KnotWright", "clear_ontology", {}, 0, kIdentityKeywords,
                                     false};

PyObject* clear_ontology(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kClearTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self, Borrow::Mode::kExclusive);
    if (!call) return nullptr;
    auto operation_text = extract_string_argument(bound->get(0), "operation_uuid");
    if (!operation_text) return nullptr;
    std::optional<std::string_view> actor_text;
    if (PyObject* actor = bound->get_optional(1)) {
      actor_text = extract_string_argument(actor, "actor_uuid");
      if (!actor_text) return nullptr;
    }
    if (!ensure_engine_open(*call)) return nullptr;
    api::ClearOntologyRequest request;
    if (!parse_identity(*operation_text, actor_text, request.operation_uuid, request.actor_uuid)) {
      return nullptr;
    }
    api::KnotWright& engine = call->state().engine;
    // There is no file behind this verb, so the status goes straight to None or an error, without
    // the missing-file note.
    return none_or_error(
        without_interpreter_lock([&] { return api::clear_ontology(engine, request); }));
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// A str's UTF-8 text; none for anything else.
std::optional<std::string> exact_text(PyObject* obj) {
  // Null is accepted so that a dict lookup that found nothing can be passed straight in. A str
  // subclass is turned away as well, which merely sends the document down the unstreamed road.
  if (obj == nullptr || !PyUnicode_CheckExact(obj)) return std::nullopt;
  const auto text = str_text(obj);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A large plain document exported as JSON has its text written while it is read; any other
// is read first.
constexpr Py_ssize_t kStreamedRecords = 4096;

// A null result means "do not stream" and is no error: the caller goes on with the ordinary
// export, which reads the same document and words its faults.
std::unique_ptr<api::StreamedOntologyExport> streamed_export(PyObject* document,
                                                             const std::filesystem::path& path) {
  if (!PyDict_CheckExact(document)) return nullptr;
  // The export is started before the document is read, so these two texts have to be fetched ahead
  // of the reader.
  auto ontology_id = exact_text(PyDict_GetItemString(document, "ontology_id"));
  auto version = exact_text(PyDict_GetItemString(document, "version"));
  if (!ontology_id || !version) return nullptr;
  // The threshold is on the sum of the four lists: 4000 entity types and 96 properties make 4096
  // and are streamed, one record fewer is not. Migrations are not counted.
  Py_ssize_t records = 0;
  for (const char* list : {"entity_types", "relation_types", "properties", "constraints"}) {
    PyObject* items = PyDict_GetItemString(document, list);
    // A missing entry or one that is not a list adds nothing here; judging it is left to the
    // document reader.
    if (items != nullptr && PyList_Check(items)) records += PyList_Size(items);
  }
  if (records < kStreamedRecords) return nullptr;
  return api::StreamedOntologyExport::start(path, std::move(*ontology_id), std::move(*version));
}

constexpr std::string_view kExportPositional[] = {"source", "destination", "format"};
// Not marked required, because only the source "suggested" needs it. For "loaded" and "adopted"
// slot 3 is never looked at, so a document passed with them has no effect.
constexpr KeywordParameter kExportKeywords[] = {{"document"}};
constexpr ParameterTable kExportTable{"KnotWright", "export_ontology", kExportPositional, 3,
                                      kExportKeywords, false};

PyObject* export_ontology(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kExportTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    // Export works through a const engine and leaves the live ontology alone, so it does not ask
    // for the exclusive mode that load, adopt and clear take.
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto source_text = extract_string_argument(bound->get(0), "source");
    if (!source_text) return nullptr;
    auto destination = extract_string_argument(bound->get(1), "destination");
    if (!destination) return nullptr;
    auto format_text = extract_string_argument(bound->get(2), "format");
    if (!format_text) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    api::OntologyExportSource source;
    // The source is settled before the format is checked. With source "suggested", format "xml"
    // and an unreadable document, the error is therefore the document's and not the format's.
    if (*source_text == "loaded") {
      source.kind = api::OntologyExportKind::kLoaded;
    } else if (*source_text == "adopted") {
      source.kind = api::OntologyExportKind::kAdopted;
    } else if (*source_text == "suggested") {
      PyObject* document = bound->get_optional(3);
      if (document == nullptr) {
        // The error is raised first because the note is added to the error that is current.
        raise_engine_error(
            KwError::validation("document is required for suggested ontology export"));
        note_current_error(
            "Pass the draft as document=: kw.suggest_ontology(ontology_id, "
            "version)[\"document\"], edited as need be.");
        return nullptr;
      }
      source.kind = api::OntologyExportKind::kExplicit;
      // Only JSON has the streamed road. This branch may return before the format check further
      // down, since it has already matched the one format it handles.
      if (*format_text == "json") {
        const std::filesystem::path path{std::string(*destination)};
        if (auto streamed = streamed_export(document, path)) {
          // This read walks Python objects and so keeps the interpreter lock. The writer is given
          // only the C++ records built from them, list by list through the feed.
          auto read = read_plain_ontology_document(document, &streamed->feed());
          if (read) {
            const api::KnotWright& engine = call->engine();
            // The document is moved into finish, which keeps each list's elements at the addresses
            // the feed was given during the read.
            return none_or_error(without_interpreter_lock(
                [&] { return streamed->finish(engine, std::move(*read)); }));
          }
          // The plain reader refused, which has already abandoned its feed and set no Python
          // error. The streamed export is cancelled before the ordinary one below takes up the
          // same destination.
          without_interpreter_lock([&] { streamed->cancel(); });
        }
      }
      source.document = document_argument(document);
      if (!source.document) return nullptr;
    } else {
      return raise_engine_error(
          KwError::validation("ontology export source must be suggested, loaded, or adopted"));
    }
    storage::OntologySourceFormat format;
    // "yml" is accepted as a second spelling of "yaml"; case matters, so "JSON" is refused. The
    // destination's extension is not consulted here: "a.json" with format "yaml" asks for YAML.
    if (*format_text == "yaml" || *format_text == "yml") {
      format = storage::OntologySourceFormat::kYaml;
    } else if (*format_text == "json") {
      format = storage::OntologySourceFormat::kJson;
    } else {
      return raise_engine_error(KwError::validation("ontology export format must be yaml or json"));
    }
    const std::filesystem::path path{std::string(*destination)};
    const api::KnotWright& engine = call->engine();
    // Moving out of the captured source is sound because the callable runs once and nothing reads
    // the source afterwards.
    return none_or_error(without_interpreter_lock(
        [&] { return api::export_ontology(engine, std::move(source), path, format); }));
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

constexpr std::string_view kValidatePositional[] = {"document"};
constexpr ParameterTable kValidateTable{"KnotWright", "validate_ontology", kValidatePositional, 1,
                                        {}, false};

// An ontology that breaks the rules is an answer, not an exception: it comes back with its
// diagnostics and `valid`. An exception about the document means it could not be read as one at
// all.
PyObject* validate_ontology(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kValidateTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    // The engine takes no part in the validation itself; it is borrowed so that a closed instance
    // refuses. Here that check comes before the document is read, so a large document is not
    // converted in vain.
    if (!call || !ensure_engine_open(*call)) return nullptr;
    auto document = document_argument(bound->get(0));
    if (!document) return nullptr;
    // The document is a C++ value by now, so it can be walked without the interpreter lock.
    const auto report = without_interpreter_lock([&] { return api::validate_ontology(*document); });
    // Started as an explicit array so that a report without diagnostics gives an empty list; a
    // default JSON value would come out as None.
    nlohmann::json diagnostics = nlohmann::json::array();
    for (const auto& d : report.diagnostics) diagnostics.push_back(*ontology_diagnostic_to_json(d));
    const nlohmann::json result = {{"valid", report.valid}, {"diagnostics", std::move(diagnostics)}};
    return json_value_to_py(result);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// All five keys are present whatever the record holds. An absent format, hash or ontology shows as
// None, so a Python caller can index the dict without testing for keys.
nlohmann::json workspace_ontology_to_json_value(const storage::WorkspaceOntology& record) {
  nlohmann::json out = nlohmann::json::object();
  out["contract_version"] = record.contract_version;
  out["mode"] = std::string(storage::workspace_ontology_mode_name(record.mode));
  out["source_format"] =
      record.source_format
          ? nlohmann::json(std::string(storage::ontology_source_format_name(*record.source_format)))
          : nlohmann::json(nullptr);
  out["canonical_ontology_sha256"] = optional_json(record.canonical_ontology_sha256);
  out["canonical_ontology"] =
      record.canonical_ontology ? *record.canonical_ontology : nlohmann::json(nullptr);
  return out;
}

PyObject* workspace_ontology(PyObject* self, PyObject* /*unused*/) {
  try {
    auto call = borrow_engine(self);
    if (!call || !ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    // The record is fetched without the interpreter lock and turned into Python objects only after
    // the lock is back; the two steps must not be merged into one callable.
    auto record = without_interpreter_lock([&] { return api::workspace_ontology(engine); });
    if (!record) return raise_engine_error(record.error());
    return json_value_to_py(workspace_ontology_to_json_value(*record));
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

nlohmann::json runtime_catalog_inspection_to_json_value(const api::RuntimeCatalogContract& c) {
  nlohmann::json entries = nlohmann::json::array();
  // Entries keep the order the contract lists them in, which is what the method's docstring
  // promises to callers. Any regrouping here would break that.
  for (const auto& e : c.entries) {
    entries.push_back({{"kind", std::string(api::runtime_catalog_entry_kind_name(e.kind))},
                       {"name", e.name},
                       {"owner", optional_json(e.owner)},
                       {"observation_count", e.observation_count}});
  }
  return {{"contract_version", c.contract_version}, {"entries", std::move(entries)}};
}

PyObject* inspect_runtime_catalog(PyObject* self, PyObject* /*unused*/) {
  try {
    auto call = borrow_engine(self);
    if (!call || !ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto contract = without_interpreter_lock([&] { return api::inspect_runtime_catalog(engine); });
    if (!contract) return raise_engine_error(contract.error());
    return json_value_to_py(runtime_catalog_inspection_to_json_value(*contract));
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

constexpr std::string_view kSuggestPositional[] = {"ontology_id", "version"};
constexpr ParameterTable kSuggestTable{"KnotWright", "suggest_ontology", kSuggestPositional, 2,
                                       {}, false};

PyObject* suggest_ontology(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kSuggestTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto id = extract_string_argument(bound->get(0), "ontology_id");
    if (!id) return nullptr;
    auto version = extract_string_argument(bound->get(1), "version");
    if (!version) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    // Both texts are copied out of their Python strs before the interpreter lock is released for
    // the engine call.
    const std::string id_text(*id);
    const std::string version_text(*version);
    const api::KnotWright& engine = call->engine();
    auto suggestion = without_interpreter_lock(
        [&] { return api::suggest_ontology(engine, id_text, version_text); });
    if (!suggestion) return raise_engine_error(suggestion.error());
    // The "document" entry alone is what validate_ontology and export_ontology's `document`
    // accept. Passing this whole dict is the mistake that document_argument answers with a note of
    // its own.
    const nlohmann::json result = {
        {"draft", suggestion->draft},
        {"document", ontology::ontology_doc_to_json_value(suggestion->document)},
        {"fingerprint_sha256", suggestion->fingerprint_sha256},
        {"omitted_relation_types", suggestion->omitted_relation_types}};
    return json_value_to_py(result);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The flags must match each function's C signature: FASTCALL with KEYWORDS for the four-parameter
// form, NOARGS for the two-parameter one. Python takes the signature shown by help() from the
// docstring's first line up to the "--" mark, so it has to be kept in step with the parameter
// tables by hand.
const PyMethodDef kOntologyMethods[] = {
    {"load_ontology", as_py_cfunction(load_ontology), METH_FASTCALL | METH_KEYWORDS,
     "load_ontology($self, path)\n--\n\n"
     "Load and apply an ontology from `path` (YAML or JSON by extension) to this instance."},
    {"adopt_ontology", as_py_cfunction(adopt_ontology), METH_FASTCALL | METH_KEYWORDS,
     "adopt_ontology($self, path, mode, *, operation_uuid, actor_uuid=None)\n--\n\n"
     "Adopt an ontology as durable project authority in the mode \"advisory\" or \"strict\"."},
    {"clear_ontology", as_py_cfunction(clear_ontology), METH_FASTCALL | METH_KEYWORDS,
     "clear_ontology($self, *, operation_uuid, actor_uuid=None)\n--\n\n"
     "Publish explicit durable ontology absence."},
    {"export_ontology", as_py_cfunction(export_ontology), METH_FASTCALL | METH_KEYWORDS,
     "export_ontology($self, source, destination, format, *, document=None)\n--\n\n"
     "Atomically export an explicit ontology source (\"suggested\", \"loaded\" or "
     "\"adopted\") as YAML or JSON.\n\n"
     "`format` is \"yaml\" or \"json\"; `destination` is the file written (one there is "
     "replaced whole). "
     "\"suggested\" writes the document given as `document`: the \"document\" entry of "
     "`suggest_ontology`'s answer, edited as need be."},
    {"validate_ontology", as_py_cfunction(validate_ontology), METH_FASTCALL | METH_KEYWORDS,
     "validate_ontology($self, document)\n--\n\n"
     "Validate an ontology document without changing live or durable state.\n\n"
     "`document` is the document itself as a dict (what `json.load` of an ontology file gives, "
     "or the \"document\" entry of `suggest_ontology`'s answer); the answer is a dict of "
     "`valid` and `diagnostics`."},
    {"workspace_ontology", as_py_cfunction(workspace_ontology), METH_NOARGS,
     "workspace_ontology($self)\n--\n\n"
     "Inspect the generation-managed authoritative ontology record."},
    {"inspect_runtime_catalog", as_py_cfunction(inspect_runtime_catalog), METH_NOARGS,
     "inspect_runtime_catalog($self)\n--\n\n"
     "Return the stable, deterministically ordered runtime-catalog contract."},
    {"suggest_ontology", as_py_cfunction(suggest_ontology), METH_FASTCALL | METH_KEYWORDS,
     "suggest_ontology($self, ontology_id, version)\n--\n\n"
     "Suggest a conservative, explicitly non-authoritative ontology draft: the labels of the "
     "runtime catalog as entity types, each of their properties typed utf8 (nullable, single "
     "values), and no relation types, which it lists as omitted."},
};

}  // namespace

// The table has static storage, so the span stays valid after the call. It has no closing null
// entry, so a reader must go by the span's length.
std::span<const PyMethodDef> engine_ontology_methods() { return kOntologyMethods; }

}  // namespace kw::bindings
