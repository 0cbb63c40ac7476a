// The `cluster` verb of `KnotWright` and its invocation preparation.
#include <arrow/api.h>

#include "api/analyst/cluster_verb.h"
#include "bindings/module/args.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/analyst/invocation_descriptor_object.h"
#include "bindings/values/value_conversion.h"

namespace kw::bindings {

namespace {

// Gives Python two methods for community detection that share one argument reader. A call is bound
// against a parameter table and turned into native options while the interpreter lock is held,
// then the lock is released for the engine work and taken back to build the Python result. One
// method runs the algorithm and returns a table, the other returns a descriptor of the same
// request. The reader addresses arguments by slot number, so the tables and those numbers have to
// change together.
constexpr std::string_view kLabelPositional[] = {"label"};
constexpr KeywordParameter kClusterKeywords[] = {
    {"by", true}, {"vector_property"}, {"via"}, {"directed"}, {"write_property"}};
// Slots count the positional names first, then the keywords in table order: label 0, by 1,
// vector_property 2, via 3, directed 4, write_property 5. The literal 1 makes label required.
constexpr ParameterTable kClusterTable{"KnotWright", "cluster", kLabelPositional, 1,
                                      kClusterKeywords, false};
// Has to match kClusterKeywords up to directed, because cluster_arguments reads slots 1 to 4 by
// the same numbers for both tables. Slot 5 does not exist here, so this method takes no
// write_property.
constexpr KeywordParameter kPrepareClusterKeywords[] = {
    {"by", true}, {"vector_property"}, {"via"}, {"directed"}};
constexpr ParameterTable kPrepareClusterTable{"KnotWright", "prepare_cluster_invocation",
                                             kLabelPositional, 1, kPrepareClusterKeywords, false};

// Holds what the engine call needs once the interpreter lock is released: label and options are
// native copies, and call carries the borrowed engine for as long as the request lives.
struct ClusterCall {
  EngineCall call;
  std::string label;
  api::ClusterOptions options;
};

// An optional text argument; false with the Python error set.
bool optional_text(PyObject* value, std::string_view name, std::optional<std::string>& out) {
  // An absent argument counts as success and leaves out untouched, so the option keeps its
  // default.
  if (value == nullptr) return true;
  auto text = extract_string_argument(value, name);
  if (!text) return false;
  out = std::string(*text);
  return true;
}

// Converts the arguments with the interpreter lock held; nullopt with the Python error set.
std::optional<ClusterCall> cluster_arguments(const ParameterTable& table, bool with_write_property,
                                             PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_call_arguments(table, args, nargs, kwnames);
  if (!bound) return std::nullopt;
  auto call = borrow_engine(self);
  if (!call) return std::nullopt;
  auto label = extract_string_argument(bound->get(0), "label");
  if (!label) return std::nullopt;
  auto by = extract_string_argument(bound->get(1), "by");
  if (!by) return std::nullopt;
  api::ClusterOptions options;
  if (!optional_text(bound->get_optional(2), "vector_property", options.vector_property) ||
      !optional_text(bound->get_optional(3), "via", options.via)) {
    return std::nullopt;
  }
  // Without the argument, options.directed keeps the default set by api::ClusterOptions, which the
  // False in the docstring signature has to agree with.
  if (PyObject* directed = bound->get(4)) {
    auto flag = extract_bool_argument(directed, "directed");
    if (!flag) return std::nullopt;
    options.directed = *flag;
  }
  // The flag is tested first, so slot 5 is not asked for when the table ends at slot 4.
  if (with_write_property &&
      !optional_text(bound->get_optional(5), "write_property", options.write_property)) {
    return std::nullopt;
  }
  // The name is looked up after the other conversions, so a wrongly typed option is reported
  // before an unknown algorithm.
  const auto id = algorithm_argument(AlgorithmFamily::kCluster, *by);
  if (!id) return std::nullopt;
  options.algorithm = *id;
  // Checked last, so bad arguments are reported ahead of a closed engine, but before *call is
  // moved into the result.
  if (!ensure_engine_open(*call)) return std::nullopt;
  return ClusterCall{std::move(*call), std::string(*label), std::move(options)};
}

PyObject* cluster(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto request = cluster_arguments(kClusterTable, true, self, args, nargs, kwnames);
    if (!request) return nullptr;
    const api::KnotWright& engine = request->call.engine();
    // No Python object may be used while the lock is released, so the lambda works on native data
    // only. request owns that data and outlives the call.
    auto batch = without_interpreter_lock(
        [&] { return api::cluster(engine, request->label, request->options); });
    return verb_result_to_table(batch);
  });
}

PyObject* prepare_cluster_invocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto request = cluster_arguments(kPrepareClusterTable, false, self, args, nargs, kwnames);
    if (!request) return nullptr;
    const api::KnotWright& engine = request->call.engine();
    auto descriptor = without_interpreter_lock([&] {
      return api::prepare_cluster_invocation(engine, request->label, request->options);
    });
    return prepared_descriptor_to_py(std::move(descriptor));
  });
}

// CPython keeps pointers to PyMethodDef entries, so the array needs static storage. It has no null
// sentinel; its length travels with the span returned below. CPython takes __text_signature__ from
// the docstring text before the -- line, so that part must keep its form and agree with the
// keyword table.
const PyMethodDef kClusterMethods[] = {
    {"cluster", as_py_cfunction(cluster), METH_FASTCALL | METH_KEYWORDS,
     "cluster($self, label, *, by, vector_property=None, via=None, directed=False, "
     "write_property=None)\n--\n\n"
     "Assign every node of `label` a community with the catalogued algorithm `by`; a "
     "`pyarrow.Table` of `node_uuid`, `community_id` and the label's properties."
     " Without an ontology, a label's properties are those its nodes hold."
     "\n"
     "\n"
     "`by` is one of:\n"
     "    louvain                  Louvain modularity optimisation\n"
     "    leiden                   Leiden: Louvain with refined, well-connected communities\n"
     "    label_propagation        each node takes its neighbours' most common label\n"
     "    speaker_listener         speaker-listener label propagation\n"
     "    girvan_newman            Girvan-Newman edge removal, best modularity kept\n"
     "    modularity_optimization  one local-moving phase: Louvain's first level alone\n"
     "    fastgreedy               fast greedy agglomerative modularity (Clauset-Newman-Moore)\n"
     "    infomap                  Infomap: minimum description length of a random walk\n"
     "    leading_eigenvector      Newman's leading-eigenvector division\n"
     "    walktrap                 Walktrap: agglomeration by 4-step random-walk distances, "
     "the walk without self-loops (its communities differ from igraph's)\n"
     "    spinglass                spin-glass model of community structure\n"
     "    hdbscan                  HDBSCAN density clustering of `vector_property`\n"
     "    k_means                  k-means clustering of `vector_property`\n"
     "    approximate_max_k_cut    approximate maximum k-cut\n"
     "    components               weakly connected components\n"
     "    strongly_connected       strongly connected components; with the default "
     "directed=False, the weakly connected ones: pass directed=True\n"
     "    biconnected              biconnected components\n"
     "    k_core_decomposition     k-core shells\n"
     "\n"
     "With `write_property`, each `community_id` is also stored as that node property and "
     "published as one write, so a later `MATCH (n:Label) RETURN n.<write_property>` reads it; "
     "a property the label already holds as another kind is refused."},
    {"prepare_cluster_invocation", as_py_cfunction(prepare_cluster_invocation),
     METH_FASTCALL | METH_KEYWORDS,
     "prepare_cluster_invocation($self, label, *, by, vector_property=None, via=None, "
     "directed=False)\n--\n\n"
     "The `InvocationDescriptor` of a cluster call over the current graph; runs nothing."},
};

}  // namespace

std::span<const PyMethodDef> engine_cluster_methods() { return kClusterMethods; }

}  // namespace kw::bindings
