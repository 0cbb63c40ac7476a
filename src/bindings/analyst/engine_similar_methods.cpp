// The `similar` verb of `KnotWright`.
#include "api/analyst/similar_verb.h"
#include "bindings/module/args.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/value_conversion.h"

#include <arrow/api.h>

namespace kw::bindings {

namespace {

// Scores pairs of similar nodes for Python. The arguments are bound by slot number and copied into
// native options under the interpreter lock, the engine runs with the lock released, and the batch
// becomes a table after the lock is back. A failed conversion ends the call with a null result and
// the Python error already set; a C++ exception is caught at the method boundary and turned into a
// Python error there.
constexpr std::string_view kLabelPositional[] = {"label"};
constexpr KeywordParameter kSimilarKeywords[] = {
    {"by", true}, {"k"}, {"vector_property"}, {"via"}};
// Slots run label 0, by 1, k 2, vector_property 3, via 4. Here k takes slot 2, so the numbers
// differ from those of the cluster tables.
constexpr ParameterTable kSimilarTable{"KnotWright", "similar", kLabelPositional, 1,
                                      kSimilarKeywords, false};

// Owns the label and options as native values, so the engine call can use them while the
// interpreter lock is released.
struct SimilarCall {
  EngineCall call;
  std::string label;
  api::SimilarOptions options;
};

// An empty result can mean an absent argument or a failed conversion; failed tells them apart. It
// is only ever set, never cleared, so the caller must start it at false.
std::optional<std::string> optional_text(PyObject* obj, std::string_view name, bool& failed) {
  if (obj == nullptr) return std::nullopt;
  auto text = extract_string_argument(obj, name);
  if (!text) {
    failed = true;
    return std::nullopt;
  }
  return std::string(*text);
}

// Converts the arguments with the interpreter lock held; nullopt with the Python error set.
std::optional<SimilarCall> similar_arguments(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_call_arguments(kSimilarTable, args, nargs, kwnames);
  if (!bound) return std::nullopt;
  auto call = borrow_engine(self);
  if (!call) return std::nullopt;
  auto label = extract_string_argument(bound->get(0), "label");
  if (!label) return std::nullopt;
  auto by = extract_string_argument(bound->get(1), "by");
  if (!by) return std::nullopt;
  api::SimilarOptions options;
  // For similar("Person", by="cosine", k=5) slot 2 holds 5 and options.k becomes 5. If k is left
  // out, the default in api::SimilarOptions stands.
  if (PyObject* k = bound->get(2)) {
    auto value = extract_integer_argument<uint64_t>(k, "k");
    if (!value) return std::nullopt;
    options.k = *value;
  }
  bool failed = false;
  options.vector_property = optional_text(bound->get_optional(3), "vector_property", failed);
  // Tested after each conversion, because going on to via would run more Python calls with an
  // error already pending.
  if (failed) return std::nullopt;
  options.via = optional_text(bound->get_optional(4), "via", failed);
  if (failed) return std::nullopt;
  const auto id = algorithm_argument(AlgorithmFamily::kSimilar, *by);
  if (!id) return std::nullopt;
  options.algorithm = *id;
  // The last check before *call is moved away; argument errors are therefore reported before a
  // closed engine.
  if (!ensure_engine_open(*call)) return std::nullopt;
  return SimilarCall{std::move(*call), std::string(*label), std::move(options)};
}

PyObject* similar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A C++ exception must not unwind into the interpreter's C frames, so the whole body is covered,
  // including the conversions and the building of the table.
  try {
    auto request = similar_arguments(self, args, nargs, kwnames);
    if (!request) return nullptr;
    const api::KnotWright& engine = request->call.engine();
    auto batch = without_interpreter_lock(
        [&] { return api::similar(engine, request->label, request->options); });
    return verb_result_to_table(batch);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Static storage is needed because CPython holds on to the entries. The defaults in the signature
// are text only; the real ones come from api::SimilarOptions.
const PyMethodDef kSimilarMethods[] = {
    {"similar", as_py_cfunction(similar), METH_FASTCALL | METH_KEYWORDS,
     "similar($self, label, *, by, k=10, vector_property=None, via=None)\n--\n\n"
     "Pairs of nodes of `label` scored by the catalogued algorithm `by`; a `pyarrow.Table` of "
     "`node1_uuid`, `node2_uuid` and `similarity`, at most `k` rows per source node."
     "\n"
     "\n"
     "`by` is one of:\n"
     "    node_similarity           Jaccard similarity of out-neighbour sets\n"
     "    knn                       k nearest neighbours by cosine of `vector_property`\n"
     "    filtered_knn              k nearest neighbours among the source's out-neighbours\n"
     "    filtered_node_similarity  node similarity among the source's out-neighbours\n"
     "    cosine                    cosine similarity of `vector_property`\n"
     "\n"
     "Neighbours follow the relationships in their stored direction, from a node to the nodes "
     "its relationships point at; `similar` has no `directed` switch."},
};

}  // namespace

std::span<const PyMethodDef> engine_similar_methods() { return kSimilarMethods; }

}  // namespace kw::bindings
