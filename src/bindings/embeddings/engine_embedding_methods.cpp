// The embedding space methods of `KnotWright`: inspecting, listing, binding, removing, deleting
// and selecting spaces, their freshness, and publishing caller and algorithm vectors.
#include <arrow/api.h>

#include "api/embeddings/embedding_freshness_report.h"
#include "api/embeddings/embedding_publication.h"
#include "api/embeddings/embedding_spaces.h"
#include "bindings/analyst/caller_embedding_rows.h"
#include "bindings/embeddings/embedding_dicts.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/arrow_bridge.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/value_conversion.h"
#include "contract/algorithm_catalog.h"

namespace kw::bindings {

namespace {

// The order of names here is the order of slots in the bound arguments: positional names first,
// then the keywords of the table. The methods below read slots by number, so moving or inserting a
// name means renumbering their `bound->get(...)` calls.
constexpr std::string_view kNamePositional[] = {"name"};
constexpr std::string_view kBindPositional[] = {"name", "compatibility_id"};
constexpr std::string_view kPublishCallerPositional[] = {"name", "rows"};
constexpr std::string_view kPublishM18Positional[] = {"name", "result"};
constexpr KeywordParameter kReplaceKeyword[] = {{"replace"}};
constexpr KeywordParameter kForceStaleKeyword[] = {{"force_stale"}};
// In `kCallerTable` these follow two positional names, so dimensions is slot 2, source_projection
// 3, contract_version 4, normalization 5 and replace 6. `true` marks a keyword that must be
// passed; the method reads those slots without testing for absence.
constexpr KeywordParameter kCallerKeywords[] = {{"dimensions", true},
                                                {"source_projection", true},
                                                {"contract_version"},
                                                {"normalization"},
                                                {"replace"}};
// Slots 2 to 9 of `kM18Table`, read row by row: algorithm 2, algorithm_version 3, dimensions 4,
// input_recipe 5, source_projection 6, hyperparameters 7, normalization 8, replace 9.
constexpr KeywordParameter kM18Keywords[] = {
    {"algorithm", true},       {"algorithm_version", true}, {"dimensions", true},
    {"input_recipe", true},    {"source_projection", true}, {"hyperparameters"},
    {"normalization"},         {"replace"}};

// The number after the positional names is how many of them are required: 0 here, as `name` may be
// left out.
constexpr ParameterTable kSpaceTable{"KnotWright", "embedding_space", kNamePositional, 0, {},
                                     false};
constexpr ParameterTable kBindTable{"KnotWright", "bind_embedding_space_alias", kBindPositional,
                                    2, kReplaceKeyword, false};
// Unlike the delete and inspect tables, this one requires the name, so an alias is not removed by
// a call that forgot to say which.
constexpr ParameterTable kRemoveTable{
    "KnotWright", "remove_embedding_space_alias", kNamePositional, 1, {}, false};
constexpr ParameterTable kDeleteTable{"KnotWright", "delete_embedding_space", kNamePositional, 0,
                                      {}, false};
constexpr ParameterTable kDefaultTable{
    "KnotWright", "set_default_embedding_space", kNamePositional, 0, {}, false};
constexpr ParameterTable kFreshnessTable{"KnotWright", "inspect_embedding_space_freshness",
                                         kNamePositional, 0, kForceStaleKeyword, false};
constexpr ParameterTable kCallerTable{"KnotWright", "publish_caller_embeddings",
                                      kPublishCallerPositional, 2, kCallerKeywords, false};
constexpr ParameterTable kM18Table{"KnotWright", "publish_m18_embeddings", kPublishM18Positional,
                                   2, kM18Keywords, false};

// `None` or an absent slot is no alias; anything else must be a str.
bool optional_alias(PyObject* obj, std::optional<std::string>& out) {
  // `out` is left as the caller made it, and the callers start from an empty optional, so "no
  // alias" reaches the engine as nullopt.
  if (obj == nullptr || obj == Py_None) return true;
  auto text = extract_string_argument(obj, "name");
  if (!text) return false;
  out = std::string(*text);
  return true;
}

// An absent slot leaves `out` at the default the caller gave it. Only absence is skipped: an
// explicit `None` goes on to the bool extraction like any other object.
bool flag(PyObject* obj, std::string_view name, bool& out) {
  if (obj == nullptr) return true;
  auto value = extract_bool_argument(obj, name);
  if (!value) return false;
  out = *value;
  return true;
}

// Gives nullopt only with a Python error set; an absent argument is not an error and means
// `kNone`. The match is exact, so "l2" is accepted and "L2" is refused.
std::optional<storage::EmbeddingNormalization> normalization_of(PyObject* obj,
                                                                std::string_view kind) {
  if (obj == nullptr) return storage::EmbeddingNormalization::kNone;
  auto text = extract_string_argument(obj, "normalization");
  if (!text) return std::nullopt;
  if (*text == "none") return storage::EmbeddingNormalization::kNone;
  if (*text == "l2") return storage::EmbeddingNormalization::kL2;
  // `kind` serves only this message: "l1" from the caller method reads "unknown caller embedding
  // normalization l1". The nullptr that `raise_engine_error` returns is dropped because this
  // function reports failure as nullopt.
  raise_engine_error(KwError::validation("unknown " + std::string(kind) +
                                         " embedding normalization " + std::string(*text)));
  return std::nullopt;
}

// An absent argument gives an empty object. `None` does the same only when `optional` is set, as
// for hyperparameters; for a required dict it goes to the dict extraction instead. nullopt means
// the Python error is set.
std::optional<JsonValue> json_object_argument(PyObject* obj, std::string_view name,
                                              bool optional) {
  if (obj == nullptr || (optional && obj == Py_None)) return JsonValue::object();
  PyObject* dict = extract_dict_argument(obj, name);
  if (!dict) return std::nullopt;
  return convert_json_object(dict);
}

// Runs `operation` with the interpreter lock released, then builds the dictionary once the lock is
// held again. The operation must therefore touch no Python object, and what it captures by
// reference must outlive this call.
template <typename Operation>
PyObject* space_result(Operation&& operation) {
  auto result = without_interpreter_lock(std::forward<Operation>(operation));
  if (!result) return raise_engine_error(result.error());
  return embedding_space_to_py_dict(*result);
}

// The common ending of both publishing methods: they answer with the identity text alone, not the
// whole space dictionary. It creates a Python string, so it is called after the lock has been
// taken back.
PyObject* compatibility_id_result(const Result<api::EmbeddingSpaceDescription>& result) {
  if (!result) return raise_engine_error(result.error());
  return PyUnicode_FromStringAndSize(result->compatibility_id.data(),
                                     static_cast<Py_ssize_t>(result->compatibility_id.size()));
}

// Sets the order the other methods largely follow: bind the arguments, borrow the engine, convert
// the arguments, check that the engine is open, then run the API call without the interpreter
// lock. A badly typed name is thus reported even when the engine is closed.
PyObject* embedding_space(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kSpaceTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    std::optional<std::string> name;
    if (!optional_alias(bound->get(0), name)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    // The reference comes out of `call`, which has to stay in scope until the operation has
    // returned.
    const api::KnotWright& engine = call->engine();
    return space_result([&] { return api::embedding_space(engine, name); });
  } catch (...) {
    // A C++ exception must not unwind through the interpreter's C frames, so whatever was thrown
    // is turned into a Python error here. The other methods end the same way.
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Registered as `METH_NOARGS`, so there is nothing to bind and the second parameter goes unused.
PyObject* embedding_spaces(PyObject* self, PyObject* /*unused*/) {
  try {
    auto call = borrow_engine(self);
    if (!call || !ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto spaces =
        without_interpreter_lock([&] { return api::list_embedding_spaces(engine); });
    if (!spaces) return raise_engine_error(spaces.error());
    // The list starts with its full length and empty slots, filled by index below. If an item
    // fails, dropping the list is still fine, because its deallocation skips slots that are null.
    // It must not reach Python code before the loop ends.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(spaces->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < spaces->size(); ++i) {
      PyObject* item = listed_embedding_space_to_py_dict((*spaces)[i]);
      // PyList_SetItem steals `item`, failing or not.
      if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) != 0) return nullptr;
    }
    return list.release();
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The two strings are both required; `replace` is slot 2 and stays false when left out. The space
// the alias now names comes back as a dictionary.
PyObject* bind_embedding_space_alias(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kBindTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto name = extract_string_argument(bound->get(0), "name");
    if (!name) return nullptr;
    auto id = extract_string_argument(bound->get(1), "compatibility_id");
    if (!id) return nullptr;
    bool replace = false;
    if (!flag(bound->get(2), "replace", replace)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    // Copied into C++ strings while the lock is held, so the operation reads no memory that
    // belongs to a Python object once the lock is released.
    const std::string name_text(*name);
    const std::string id_text(*id);
    return space_result([&] {
      return api::resolve_published_embedding_space(engine, name_text, id_text, replace);
    });
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The name goes through the plain string extraction, not `optional_alias`, so `None` does not
// stand for the default space here.
PyObject* remove_embedding_space_alias(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kRemoveTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto name = extract_string_argument(bound->get(0), "name");
    if (!name) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    const std::string name_text(*name);
    auto removed = without_interpreter_lock(
        [&] { return api::remove_embedding_space_alias(engine, name_text); });
    if (!removed) return raise_engine_error(removed.error());
    // False is an ordinary answer, separate from a failure, which was raised above.
    return PyBool_FromLong(*removed ? 1 : 0);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Calling this with no name, or with `None`, passes nullopt to the engine, and the docstring gives
// that the meaning of the default space. A caller that lets a missing name slip through therefore
// asks for the default lineage to be deleted.
PyObject* delete_embedding_space(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kDeleteTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    std::optional<std::string> name;
    if (!optional_alias(bound->get(0), name)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto deleted =
        without_interpreter_lock([&] { return api::delete_embedding_space(engine, name); });
    if (!deleted) return raise_engine_error(deleted.error());
    return PyBool_FromLong(*deleted ? 1 : 0);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Here nullopt is a request of its own: it clears the default instead of referring to it.
PyObject* set_default_embedding_space(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kDefaultTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    std::optional<std::string> name;
    if (!optional_alias(bound->get(0), name)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto space =
        without_interpreter_lock([&] { return api::set_default_embedding_space(engine, name); });
    if (!space) return raise_engine_error(space.error());
    // The result has two layers: the outer one is success or error, checked above, and the inner
    // one is empty when no default is left, which Python sees as `None`. Only then is the double
    // dereference below allowed.
    if (!*space) Py_RETURN_NONE;
    return embedding_space_to_py_dict(**space);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// `force_stale` is slot 1, right after the single positional name, and is false when left out. The
// report is plain C++ data until the lock is held again and the dictionary is built.
PyObject* inspect_embedding_space_freshness(PyObject* self, PyObject* const* args,
                                            Py_ssize_t nargs, PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kFreshnessTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    std::optional<std::string> name;
    if (!optional_alias(bound->get(0), name)) return nullptr;
    bool force_stale = false;
    if (!flag(bound->get(1), "force_stale", force_stale)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto report = without_interpreter_lock(
        [&] { return api::inspect_embedding_space_freshness(engine, name, force_stale); });
    if (!report) return raise_engine_error(report.error());
    return freshness_report_to_py_dict(*report);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The arguments are checked from the cheapest up: the rows are tested for being a list early but
// converted last. A call with a bad `dimensions` and a bad row reports `dimensions`, without
// walking the rows.
PyObject* publish_caller_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kCallerTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    api::CallerEmbeddingRequest request;
    auto name = extract_string_argument(bound->get(0), "name");
    if (!name) return nullptr;
    request.name = std::string(*name);
    // This is a borrowed pointer into the call's arguments, used again further down for the
    // conversion.
    PyObject* rows = extract_list_argument(bound->get(1), "rows");
    if (!rows) return nullptr;
    auto dimensions = extract_u32_argument(bound->get(2), "dimensions");
    if (!dimensions) return nullptr;
    request.dimensions = *dimensions;
    // str keys, JSON-like values: recorded as they are in the space's compatibility descriptor.
    auto projection = json_object_argument(bound->get(3), "source_projection", false);
    if (!projection) return nullptr;
    request.source_projection = std::move(*projection);
    // When the argument is left out, the request keeps the contract version it was constructed
    // with.
    if (PyObject* contract = bound->get(4)) {
      auto text = extract_string_argument(contract, "contract_version");
      if (!text) return nullptr;
      request.contract_version = std::string(*text);
    }
    auto normalization = normalization_of(bound->get(5), "caller");
    if (!normalization) return nullptr;
    request.normalization = *normalization;
    if (!flag(bound->get(6), "replace", request.replace)) return nullptr;
    // Reads Python objects, so it has to finish before the lock is released; the result is C++
    // data only.
    auto converted = convert_caller_embedding_rows(rows);
    if (!converted) return nullptr;
    request.rows.reserve(converted->size());
    // Nodes and vectors are moved, so a large set of vectors is not held twice. `converted` is not
    // used after the loop.
    for (auto& row : *converted) {
      request.rows.push_back(api::CallerEmbeddingRowInput{std::move(row.node),
                                                          std::move(row.vector)});
    }
    // Comes after the rows are converted, so a malformed row is reported before a closed engine
    // is.
    if (!ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    // `request` is captured by reference and not copied; it lives in this frame until the call
    // returns.
    auto result =
        without_interpreter_lock([&] { return api::publish_caller_embeddings(engine, request); });
    return compatibility_id_result(result);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Works in two passes around the open check. The first looks only at the types of the arguments,
// the second at their contents. With a closed engine, a normalization that is not a str is still
// reported as such, while an unknown one such as "l3" gives way to the error about the engine.
PyObject* publish_m18_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kM18Table, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    api::M18EmbeddingRequest request;
    auto name = extract_string_argument(bound->get(0), "name");
    if (!name) return nullptr;
    request.name = std::string(*name);
    // Taken as it is, with no check yet; `table_from_python` converts it last, once the other
    // arguments have been accepted.
    PyObject* result = bound->get(1);
    auto algorithm = extract_string_argument(bound->get(2), "algorithm");
    if (!algorithm) return nullptr;
    request.algorithm = std::string(*algorithm);
    auto version = extract_string_argument(bound->get(3), "algorithm_version");
    if (!version) return nullptr;
    request.algorithm_version = std::string(*version);
    auto dimensions = extract_u32_argument(bound->get(4), "dimensions");
    if (!dimensions) return nullptr;
    request.dimensions = *dimensions;
    // The returned dictionaries are dropped on purpose: this only tests the type, and the same
    // slots are read again by `json_object_argument` below.
    if (!extract_dict_argument(bound->get(5), "input_recipe")) return nullptr;
    if (!extract_dict_argument(bound->get(6), "source_projection")) return nullptr;
    // Left out or `None` is accepted here, and the later conversion turns either into an empty
    // object.
    if (bound->get_optional(7) && !extract_dict_argument(bound->get(7), "hyperparameters")) {
      return nullptr;
    }
    // Only the type is tested; which names are known is decided by `normalization_of` after the
    // open check.
    if (PyObject* n = bound->get(8); n && !extract_string_argument(n, "normalization")) {
      return nullptr;
    }
    if (!flag(bound->get(9), "replace", request.replace)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    auto normalization = normalization_of(bound->get(8), "M18");
    if (!normalization) return nullptr;
    request.normalization = *normalization;
    // A name outside the catalogue is refused before any value is converted.
    if (auto parsed = parse_algorithm(AlgorithmFamily::kAnalyze, request.algorithm); !parsed) {
      return raise_engine_error(parsed.error());
    }
    // Converted in this order, so the first bad value is that of the first argument.
    auto hyper = json_object_argument(bound->get(7), "hyperparameters", true);
    if (!hyper) return nullptr;
    auto recipe = json_object_argument(bound->get(5), "input_recipe", false);
    if (!recipe) return nullptr;
    auto projection = json_object_argument(bound->get(6), "source_projection", false);
    if (!projection) return nullptr;
    request.hyperparameters = std::move(*hyper);
    request.input_recipe = std::move(*recipe);
    request.source_projection = std::move(*projection);
    auto table = table_from_python(result);
    if (!table) return nullptr;
    // A table column may come in several chunks, while the request takes one record batch, so the
    // chunks are joined into contiguous arrays. This can fail, for instance for lack of memory,
    // and Arrow's message is then raised as an execution error.
    auto batch = table->CombineChunksToBatch();
    if (!batch.ok()) {
      return raise_engine_error(KwError::execution(batch.status().message()));
    }
    // The batch is a shared pointer, so the request keeps the data alive independently of `table`.
    request.result = *batch;
    const api::KnotWright& engine = call->engine();
    auto published =
        without_interpreter_lock([&] { return api::publish_m18_embeddings(engine, request); });
    return compatibility_id_result(published);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The part of a docstring before "--" is what Python shows as the signature, so a default written
// there is only text and must be changed together with the method that applies it. The flags must
// match the C signature: `METH_FASTCALL | METH_KEYWORDS` for the functions taking `kwnames`,
// `METH_NOARGS` for `embedding_spaces`.
const PyMethodDef kEmbeddingMethods[] = {
    {"embedding_space", as_py_cfunction(embedding_space), METH_FASTCALL | METH_KEYWORDS,
     "embedding_space($self, name=None)\n--\n\n"
     "Inspect one embedding-space alias, or the configured default."},
    {"embedding_spaces", as_py_cfunction(embedding_spaces), METH_NOARGS,
     "embedding_spaces($self)\n--\n\n"
     "List the verified embedding-space lineages, ordered by compatibility identity."},
    {"bind_embedding_space_alias", as_py_cfunction(bind_embedding_space_alias),
     METH_FASTCALL | METH_KEYWORDS,
     "bind_embedding_space_alias($self, name, compatibility_id, *, replace=False)\n--\n\n"
     "Bind one alias to an existing verified compatibility lineage."},
    {"remove_embedding_space_alias", as_py_cfunction(remove_embedding_space_alias),
     METH_FASTCALL | METH_KEYWORDS,
     "remove_embedding_space_alias($self, name)\n--\n\n"
     "Remove one alias without deleting primary vector data."},
    {"delete_embedding_space", as_py_cfunction(delete_embedding_space),
     METH_FASTCALL | METH_KEYWORDS,
     "delete_embedding_space($self, name=None)\n--\n\n"
     "Delete one named/default compatibility lineage and every targeting alias."},
    {"set_default_embedding_space", as_py_cfunction(set_default_embedding_space),
     METH_FASTCALL | METH_KEYWORDS,
     "set_default_embedding_space($self, name=None)\n--\n\n"
     "Select one existing alias as default, or clear the default with `None`."},
    {"inspect_embedding_space_freshness", as_py_cfunction(inspect_embedding_space_freshness),
     METH_FASTCALL | METH_KEYWORDS,
     "inspect_embedding_space_freshness($self, name=None, *, force_stale=False)\n--\n\n"
     "Inspect whether one space's active generation may still be served after graph writes."},
    {"publish_caller_embeddings", as_py_cfunction(publish_caller_embeddings),
     METH_FASTCALL | METH_KEYWORDS,
     "publish_caller_embeddings($self, name, rows, *, dimensions, source_projection, "
     "contract_version=\"knotwright_binding_caller_v1\", normalization=\"none\", "
     "replace=False)\n--\n\n"
     "Atomically publish one complete caller-supplied UUID/vector generation.\n"
     "rows: a list of {\"node\": UUID text | NodeHandle | {label, property, value}, "
     "\"vector\": [floats]}.\n"
     "source_projection: a non-empty dict that says how the vectors were derived from the\n"
     "graph, such as {\"label\": \"Doc\", \"properties\": [\"body\"]}. "
     "Keys are str; values are JSON\n"
     "values (str, int, float, bool, None, list, dict), with no empty str anywhere and no key\n"
     "reserved for run records or secrets "
     "(\"timestamp\", \"alias\", \"api_key\", \"token\", ...).\n"
     "It is recorded as given in the space's compatibility descriptor, beside `dimensions`,\n"
     "`normalization` and `contract_version`: the same values publish into the same space\n"
     "(its compatibility lineage), another value makes a new space, and an alias `name` that\n"
     "names another space moves to it only with replace=True.\n"
     "Returns the space's compatibility_id. Ctrl-C stops the call with nothing published\n"
     "until the new generation is made active; from then on the call completes and answers."},
    {"publish_m18_embeddings", as_py_cfunction(publish_m18_embeddings),
     METH_FASTCALL | METH_KEYWORDS,
     "publish_m18_embeddings($self, name, result, *, algorithm, algorithm_version, dimensions, "
     "input_recipe, source_projection, hyperparameters=None, normalization=\"none\", "
     "replace=False)\n--\n\n"
     "Publish the result table of an embedding analysis as one generation of the space "
     "`name`; returns its compatibility identity."},
};

}  // namespace

// The array has no null entry at its end, so a reader must go by the length of the span. It has
// static storage, as method definitions must outlive the Python objects made from them.
std::span<const PyMethodDef> engine_embedding_methods() { return kEmbeddingMethods; }

}  // namespace kw::bindings
