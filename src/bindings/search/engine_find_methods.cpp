// The `find` method of `KnotWright`: arguments in signature order, the lifecycle guard, the
// `similar_to` selector, the rerank part settled against the object's session, the engine call
// without the interpreter lock, and the advisories raised as warnings once the call succeeded.
#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/engine/caught_allocation.h"
#include "api/search/find_verb.h"
#include "bindings/analyst/node_selector.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/arrow_bridge.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/search/find_session.h"
#include "bindings/values/sequence_values.h"

namespace kw::bindings {

namespace {

constexpr std::string_view kFindPositional[] = {"query"};
constexpr KeywordParameter kFindKeywords[] = {
    {"label"}, {"vector"}, {"similar_to"}, {"semantic_query"}, {"limit"},
    {"space"}, {"force_stale"}, {"rerank"}, {"suppress_rerank_advisory"}};
constexpr ParameterTable kFindTable{"KnotWright", "find", kFindPositional, 0, kFindKeywords,
                                    false};

enum Slot : size_t {
  kQuery = 0,
  kLabel,
  kVector,
  kSimilarTo,
  kSemanticQuery,
  kLimit,
  kSpace,
  kForceStale,
  kRerank,
  kSuppress,
};

bool flag(const BoundArguments& bound, size_t slot, std::string_view name, bool& out) {
  PyObject* obj = bound.get(slot);
  if (obj == nullptr) return true;
  auto value = extract_bool_argument(obj, name);
  if (!value) return false;
  out = *value;
  return true;
}

// Each advisory as a RuntimeWarning, in order; a filter that turns one into an error ends the
// call with it.
bool raise_advisories(const std::vector<api::FindAdvisory>& advisories) {
  for (const auto& advisory : advisories) {
    if (std::memchr(advisory.text.data(), '\0', advisory.text.size()) != nullptr) {
      PyErr_SetString(PyExc_TypeError, "warning text contained a NUL byte");
      return false;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, advisory.text.c_str(), 1) < 0) return false;
  }
  return true;
}

// pyarrow's importers of a schema and of a batch under a schema it already holds, and the table
// maker, looked up once and kept for the process's lifetime; all null when this pyarrow lacks one.
struct SchemaImporters {
  PyObject* import_schema = nullptr;
  PyObject* import_batch = nullptr;
  PyObject* from_batches = nullptr;
};

const SchemaImporters& schema_importers() {
  static const SchemaImporters importers = [] {
    SchemaImporters found;
    auto import_schema = pyarrow_member("Schema", "_import_from_c");
    auto import_batch = pyarrow_member("RecordBatch", "_import_from_c");
    auto from_batches = pyarrow_member("Table", "from_batches");
    if (!import_schema || !import_batch || !from_batches) return found;
    found.import_schema = import_schema.release();
    found.import_batch = import_batch.release();
    found.from_batches = from_batches.release();
    return found;
  }();
  return importers;
}

// `importer(address of exported[, extra])`: the importer moves the structure out, and anything it
// left is released here. Null with a Python error set on failure.
template <typename CStruct>
PyRef import_exported(CStruct& exported, PyObject* importer, PyObject* extra = nullptr) {
  auto address = PyRef::steal(PyLong_FromVoidPtr(&exported));
  PyRef imported;
  if (address) {
    // A null `extra` ends the argument list there.
    imported = PyRef::steal(PyObject_CallFunctionObjArgs(importer, address.get(), extra, nullptr));
  }
  if (exported.release != nullptr) exported.release(&exported);
  return imported;
}

bool same_metadata(const std::shared_ptr<const arrow::KeyValueMetadata>& a,
                   const std::shared_ptr<const arrow::KeyValueMetadata>& b) {
  return a == b || (a != nullptr && b != nullptr && a->Equals(*b));
}

// Whether the two describe the very same columns, told without the fingerprints Arrow's own
// comparison computes for a schema made anew: a result's fields and types are mostly the same
// objects from one find to the next. A false "different" only costs an import.
bool same_schema(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields() || !same_metadata(a.metadata(), b.metadata())) {
    return false;
  }
  for (int i = 0; i < a.num_fields(); ++i) {
    const auto& fa = a.field(i);
    const auto& fb = b.field(i);
    if (fa == fb) continue;
    if (fa->name() != fb->name() || fa->nullable() != fb->nullable() ||
        !same_metadata(fa->metadata(), fb->metadata())) {
      return false;
    }
    if (fa->type() != fb->type() && !fa->type()->Equals(*fb->type(), /*check_metadata=*/true)) {
      return false;
    }
  }
  return true;
}

// The schemas of recent results as pyarrow holds them. A label's results keep one schema while
// its properties stay as they are, and pyarrow's reading of a schema (types, names, metadata)
// costs more than the few rows a find returns, so each is imported once and the rows cross under
// it. Used with the interpreter lock held, which orders every use.
class ImportedSchemas final {
 public:
  // The pyarrow schema equal to `schema`, imported when none is kept; nullptr with a Python error
  // set on failure.
  PyObject* find_or_import(const std::shared_ptr<arrow::Schema>& schema,
                           const SchemaImporters& importers) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!same_schema(*it->schema, *schema)) continue;
      if (it != kept_.begin()) std::rotate(kept_.begin(), it, it + 1);
      return kept_.front().imported.get();
    }
    if (!pyarrow_can_import(*schema)) return nullptr;
    ArrowSchema exported{};
    if (auto st = arrow::ExportSchema(*schema, &exported); !st.ok()) {
      PyErr_SetString(PyExc_RuntimeError, st.message().c_str());
      return nullptr;
    }
    PyRef imported = import_exported(exported, importers.import_schema);
    if (!imported) return nullptr;
    if (kept_.size() == kKept) kept_.pop_back();
    kept_.insert(kept_.begin(), Kept{schema, std::move(imported)});
    return kept_.front().imported.get();
  }

 private:
  static constexpr size_t kKept = 8;
  struct Kept {
    std::shared_ptr<arrow::Schema> schema;
    PyRef imported;
  };
  std::vector<Kept> kept_;
};

ImportedSchemas& imported_schemas() {
  // Never destroyed: its references would be dropped after the interpreter is gone.
  static ImportedSchemas* const kept = std::make_unique<ImportedSchemas>().release();
  return *kept;
}

// The result as a pyarrow.Table: its rows through the C data interface under the schema pyarrow
// already holds for it.
PyObject* find_result_to_pyarrow(const std::shared_ptr<arrow::RecordBatch>& batch) {
  const auto& importers = schema_importers();
  if (importers.import_schema == nullptr) return batch_to_pyarrow_table(batch);
  const auto schema = PyRef::borrow(imported_schemas().find_or_import(batch->schema(), importers));
  if (!schema) return nullptr;
  ArrowArray exported{};
  if (auto st = arrow::ExportRecordBatch(*batch, &exported); !st.ok()) {
    PyErr_SetString(PyExc_RuntimeError, st.message().c_str());
    return nullptr;
  }
  PyRef imported = import_exported(exported, importers.import_batch, schema.get());
  if (!imported) return nullptr;
  auto list = PyRef::steal(PyList_New(1));
  if (!list) return nullptr;
  PyList_SetItem(list.get(), 0, imported.release());
  return PyObject_CallFunctionObjArgs(importers.from_batches, list.get(), nullptr);
}

PyObject* find(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kFindTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    api::FindCall find_call;
    api::FindRequest& request = find_call.request;
    if (!optional_text_argument(*bound, kQuery, "query", request.query) ||
        !optional_text_argument(*bound, kLabel, "label", request.label)) {
      return nullptr;
    }
    if (PyObject* vector = bound->get_optional(kVector)) {
      auto values = extract_optional_float32_list(vector);
      if (!values) {
        prefix_argument_error("vector");
        return nullptr;
      }
      request.vector = std::move(*values);
    }
    PyObject* similar_to = bound->get_optional(kSimilarTo);
    if (!optional_text_argument(*bound, kSemanticQuery, "semantic_query", request.semantic_query)) {
      return nullptr;
    }
    if (PyObject* limit = bound->get(kLimit)) {
      auto value = extract_integer_argument<uint64_t>(limit, "limit", kFindLimitBoundsText);
      if (!value) return nullptr;
      request.limit = *value;
    }
    if (!optional_text_argument(*bound, kSpace, "space", request.space) ||
        !flag(*bound, kForceStale, "force_stale", request.force_stale)) {
      return nullptr;
    }
    PyObject* rerank = bound->get_optional(kRerank);
    if (rerank != nullptr && !extract_dict_argument(rerank, "rerank")) return nullptr;
    if (!flag(*bound, kSuppress, "suppress_rerank_advisory",
              find_call.suppress_rerank_advisory)) {
      return nullptr;
    }

    if (!ensure_engine_open(*call)) return nullptr;
    if (similar_to != nullptr) {
      auto selector = py_to_node_selector(similar_to, "similar_to");
      if (!selector) return nullptr;
      request.similar_to = std::move(*selector);
    }
    const auto session = configured_find_session(*call);
    if (!session) {
      // A rerank dict is never read further without a session to send it to.
      if (rerank != nullptr) {
        return raise_engine_error(
            KwError::validation("rerank requires a configured OpenRouter session"));
      }
    } else if (rerank == nullptr) {
      if (session->candidate_reranking) {
        find_call.omitted_reranker = api::OmittedReranker{session->provider, session->model, true,
                                                          session->session->contract()};
      }
    } else {
      auto options = parse_rerank_options(rerank);
      if (!options) return nullptr;
      options->contract = session->session->contract();
      options->request_limits = session->session->request_limits();
      options->execution_limits = session->session->execution_limits();
      find_call.rerank = std::move(*options);
    }

    const api::KnotWright& engine = call->engine();
    // Memory refused to the search ends the call with the statement's resource error.
    auto outcome = without_interpreter_lock([&] {
      return api::catching_allocation([&] {
        return session ? api::find_with_session(*session->session, engine, find_call)
                       : api::execute_find(engine, find_call);
      });
    });
    if (!outcome) return raise_engine_error(outcome.error());
    if (!raise_advisories(outcome->advisories)) return nullptr;
    return find_result_to_pyarrow(outcome->batch);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

const PyMethodDef kFindMethods[] = {
    {"find", as_py_cfunction(find), METH_FASTCALL | METH_KEYWORDS,
     "find($self, query=None, *, label=None, vector=None, similar_to=None, semantic_query=None, "
     "limit=10, space=None, force_stale=False, rerank=None, suppress_rerank_advisory=False)\n"
     "--\n\n"
     "Text + vector hybrid search. Returns a `pyarrow.Table`.\n\n"
     "Ranks the nodes of `label` by full text (`query`), by exact cosine over the embedding\n"
     "space `space` (`vector`, `similar_to`, or `semantic_query` under a provider session), or\n"
     "by both fused by reciprocal rank. The table holds `node_uuid`, the members' properties,\n"
     "`score` and `matched_on`.\n\n"
     "The text query is the OR of its distinct terms: quotes and operators are not syntax.\n"
     "A term matches a whole word, case aside, with no stemming (\"graph\" does not find\n"
     "\"graphs\").\n"
     "It reads the text index over all of the label's string properties, which\n"
     "`index(label, rebuild=False)` builds and publishes; an index over a subset of them is\n"
     "not the one `find` reads. The first call of a process checks that index and the space's\n"
     "vectors whole, once. A space from `publish_caller_embeddings` turns\n"
     "\"substantially_stale\" at any graph write (to its label or any other: the engine cannot\n"
     "prove that a write elsewhere left the vectors' source alone) and is refused until it is published\n"
     "again, unless `force_stale=True` serves it with a `RuntimeWarning`."},
};

}  // namespace

std::span<const PyMethodDef> engine_find_methods() { return kFindMethods; }

}  // namespace kw::bindings
