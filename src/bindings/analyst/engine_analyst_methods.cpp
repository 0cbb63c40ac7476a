// The analyst verbs of `KnotWright` and their invocation preparations.
#include "api/analyst/analyst_verbs.h"
#include "bindings/module/args.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/analyst/invocation_descriptor_object.h"
#include "bindings/values/value_conversion.h"

#include <arrow/api.h>

namespace kw::bindings {

namespace {

// Offers node ranking to Python as two methods that take nearly the same arguments: `rank`
// computes the scores and returns a table, while `prepare_rank_invocation` returns a descriptor of
// the call without running it. Both go through `rank_arguments`, which turns the Python arguments
// into a `RankCall` of C++ values while the interpreter lock is held. The engine call then runs
// with the lock released, and its result is converted to a Python object once the lock is held
// again. The tables are constants, so calls share no state here.
constexpr std::string_view kLabelPositional[] = {"label"};
// The order fixes the slot numbers that `rank_arguments` reads: label is 0, then by 1, via 2,
// directed 3 and write_property 4. Reordering the entries without changing those numbers would
// read one argument as another.
constexpr KeywordParameter kRankKeywords[] = {
    {"by", true}, {"via"}, {"directed"}, {"write_property"}};
constexpr ParameterTable kRankTable{"KnotWright", "rank", kLabelPositional, 1, kRankKeywords,
                                   false};
// The first three entries of `kRankKeywords`, so slots 0 to 3 mean the same in both tables. There
// is no slot 4 here, which is why `rank_arguments` has to be told whether to read
// `write_property`.
constexpr KeywordParameter kPrepareRankKeywords[] = {{"by", true}, {"via"}, {"directed"}};
constexpr ParameterTable kPrepareRankTable{
    "KnotWright", "prepare_rank_invocation", kLabelPositional, 1, kPrepareRankKeywords, false};

struct RankCall {
  // Both verbs take their engine reference from this member, so the `RankCall` must outlive the
  // engine call.
  EngineCall call;
  std::string label;
  api::RankOptions options;
};

// Converts the arguments with the interpreter lock held; nullopt with the Python error set.
std::optional<RankCall> rank_arguments(const ParameterTable& table, bool with_write_property,
                                       PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  auto bound = bind_call_arguments(table, args, nargs, kwnames);
  if (!bound) return std::nullopt;
  auto call = borrow_engine(self);
  if (!call) return std::nullopt;
  auto label = extract_string_argument(bound->get(0), "label");
  if (!label) return std::nullopt;
  auto by = extract_string_argument(bound->get(1), "by");
  if (!by) return std::nullopt;
  api::RankOptions options;
  if (PyObject* via = bound->get_optional(2)) {
    auto text = extract_string_argument(via, "via");
    if (!text) return std::nullopt;
    // Copied into an owned string, so the options do not point into a Python object once the
    // interpreter lock is released.
    options.via = std::string(*text);
  }
  // An omitted `directed` keeps the default of `api::RankOptions`. The `directed=True` in the
  // signature text further down is documentation and sets nothing.
  if (PyObject* directed = bound->get(3)) {
    auto flag = extract_bool_argument(directed, "directed");
    if (!flag) return std::nullopt;
    options.directed = *flag;
  }
  if (with_write_property) {
    if (PyObject* write = bound->get_optional(4)) {
      auto text = extract_string_argument(write, "write_property");
      if (!text) return std::nullopt;
      options.write_property = std::string(*text);
    }
  }
  // The name is looked up after the other arguments are converted: a call with a non-string `via`
  // and an unknown `by` reports `via`.
  const auto id = algorithm_argument(AlgorithmFamily::kRank, *by);
  if (!id) return std::nullopt;
  options.algorithm = *id;
  // Comes last, so a bad argument is reported ahead of a closed engine. `analyze_call` differs:
  // there the engine is checked before the algorithm name.
  if (!ensure_engine_open(*call)) return std::nullopt;
  return RankCall{std::move(*call), std::string(*label), std::move(options)};
}

PyObject* rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto request = rank_arguments(kRankTable, true, self, args, nargs, kwnames);
    if (!request) return nullptr;
    const api::KnotWright& engine = request->call.engine();
    // The lambda uses C++ values held by `request` and touches no Python object, as it must while
    // other Python threads may run. The table is built after it returns, with the lock held again.
    auto batch = without_interpreter_lock(
        [&] { return api::rank(engine, request->label, request->options); });
    return verb_result_to_table(batch);
  });
}

PyObject* prepare_rank_invocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // False because this table ends at slot 3; `write_property` is then neither read nor set, and
    // keeps its default in the options.
    auto request = rank_arguments(kPrepareRankTable, false, self, args, nargs, kwnames);
    if (!request) return nullptr;
    const api::KnotWright& engine = request->call.engine();
    auto descriptor = without_interpreter_lock(
        [&] { return api::prepare_rank_invocation(engine, request->label, request->options); });
    return prepared_descriptor_to_py(std::move(descriptor));
  });
}

// Python keeps pointers to these entries, so the array needs static lifetime. METH_FASTCALL with
// METH_KEYWORDS must match the four-parameter signature of the functions. The text before `--` in
// a docstring is what Python shows as the signature, so it has to be kept in step with the keyword
// tables by hand.
const PyMethodDef kAnalystMethods[] = {
    {"rank", as_py_cfunction(rank), METH_FASTCALL | METH_KEYWORDS,
     "rank($self, label, *, by, via=None, directed=True, write_property=None)\n--\n\n"
     "Score every node of `label` with the catalogued algorithm `by`; a `pyarrow.Table` of "
     "`node_uuid`, `score` and the label's properties."
     " Without an ontology, a label's properties are those its nodes hold."
     "\n"
     "\n"
     "`by` is one of:\n"
     "    pagerank                 PageRank: the stationary visit share of a damped random walk\n"
     "    betweenness              share of shortest paths through the node (exact, Brandes)\n"
     "    closeness                inverse mean distance to the nodes the node reaches\n"
     "    harmonic_closeness       sum of inverse distances to the nodes it reaches, over n - 1\n"
     "    degree                   number of the node's relationships, over n - 1\n"
     "    eigenvector              eigenvector centrality: high when the neighbours score high\n"
     "    article_rank             PageRank damped by the source's degree\n"
     "    hits_hub                 HITS hub score: points to good authorities (unit length)\n"
     "    hits_authority           HITS authority score: pointed to by good hubs (unit length)\n"
     "    celf                     influence spread of the CELF seed set (independent cascade)\n"
     "    clustering_coefficient   local clustering coefficient: closed share of neighbour pairs\n"
     "    triangles                number of triangles through the node\n"
     "    k_core                   core number: the largest k whose k-core holds the node\n"
     "    preferential_attachment  summed link score over unlinked nodes: product of degrees\n"
     "    adamic_adar              summed link score: Adamic-Adar over common neighbours\n"
     "    common_neighbors         summed link score: number of common neighbours\n"
     "    resource_allocation      summed link score: resource allocation\n"
     "    total_neighbors          summed link score: size of the neighbour union\n"
     "\n"
     "n is the number of nodes of `label`. With `directed=True` a node's relationships are its "
     "outgoing ones, with `directed=False` those in both directions. `eigenvector`, "
     "`article_rank` and the HITS scores iterate until they are within 1e-7 of their limit; one "
     "that does not get there within its rounds raises instead of answering. The HITS scores "
     "of a call form a vector of unit (Euclidean) length, where networkx's sum to 1: divide "
     "each by their sum to compare.\n"
     "\n"
     "With `write_property`, each score is also stored as that node property and published as "
     "one write, so a later `MATCH (n:Label) RETURN n.<write_property>` reads it; a property "
     "the label already holds as another kind is refused."},
    {"prepare_rank_invocation", as_py_cfunction(prepare_rank_invocation),
     METH_FASTCALL | METH_KEYWORDS,
     "prepare_rank_invocation($self, label, *, by, via=None, directed=True)\n--\n\n"
     "The `InvocationDescriptor` of a rank call over the current graph; runs nothing."},
};

}  // namespace

// The array has no null entry at its end; the span carries its length instead.
std::span<const PyMethodDef> engine_analyst_methods() { return kAnalystMethods; }

}  // namespace kw::bindings
