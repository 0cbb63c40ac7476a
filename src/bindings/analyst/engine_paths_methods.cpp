// The `paths` verb of `KnotWright`.
#include <tuple>
#include "algorithms/paths/paths_options.h"
#include "api/analyst/paths_verb.h"
#include "bindings/module/args.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "contract/hashing/fingerprint.h"
#include "bindings/module/gil.h"
#include "bindings/write/handles.h"
#include "bindings/analyst/invocation_descriptor_object.h"
#include "bindings/analyst/node_selector.h"
#include "bindings/values/sequence_values.h"
#include "bindings/values/value_conversion.h"

#include <arrow/api.h>

namespace kw::bindings {

namespace {

// Answers path, flow, cut, Steiner and walk requests from Python, or captures them as descriptors.
// Both methods pass through paths_arguments, which fills one native request with the algorithm,
// its options, the two endpoints and any terminals, and stops at the first bad argument with the
// Python error set. The engine then works on that request without the interpreter lock, and the
// result is converted once the lock is back. Keyword table, slot enum and signature macro describe
// the same argument list and must be edited as one.
constexpr std::string_view kPathsPositional[] = {"source", "target"};
constexpr KeywordParameter kPathsKeywords[] = {
    {"by", true},      {"via"},       {"directed"},           {"k"},
    {"weight"},        {"capacity_property"},                 {"cost_property"},
    {"heuristic"},     {"walk_length"}, {"seed"},              {"terminal_uuids"},
    {"prize_property"}};
// The 0 means that neither source nor target is required at binding. Nothing in the argument
// reader checks whether the chosen algorithm needs them.
constexpr ParameterTable kPathsTable{"KnotWright", "paths", kPathsPositional, 0, kPathsKeywords,
                                     false};
constexpr ParameterTable kPrepareTable{"KnotWright", "prepare_paths_invocation", kPathsPositional,
                                       0, kPathsKeywords, false};

// Indexes into the bound arguments: the two positional names, then kPathsKeywords in its own
// order, so by is 2, directed 4, k 5, terminal_uuids 12 and prize_property 13. Inserting or moving
// a keyword without the same change here would silently read one argument as another.
enum Slot : size_t {
  kSource = 0,
  kTarget,
  kBy,
  kVia,
  kDirected,
  kK,
  kWeight,
  kCapacity,
  kCost,
  kHeuristic,
  kWalkLength,
  kSeed,
  kTerminals,
  kPrize,
};

// One terminal text: only the canonical 36-character form names a node.
Result<Uuid> parse_steiner_terminal_uuid(std::string_view text) {
  const auto refuse = [&] {
    return fail(KwError::validation("invalid Steiner terminal UUID " + quote_literal(text)));
  };
  // Other lengths are refused before parsing, so a shorter or longer spelling does not get through
  // even if parse_node_uuid would accept it.
  if (text.size() != 36) return refuse();
  KW_ASSIGN_OR_RETURN(const Uuid uuid, parse_node_uuid(text));
  // The round trip catches a 36-character text that parses but is not spelled the way to_string
  // prints it, so each node has one accepted spelling.
  if (uuid.to_string() != text) return refuse();
  return uuid;
}

// Terminal texts to node UUIDs in the same order, duplicates kept.
Result<std::vector<Uuid>> parse_steiner_terminal_uuids(const std::vector<std::string>& texts) {
  std::vector<Uuid> out;
  try {
    // The length comes from the caller, so the one large allocation is made up front, where
    // running out of memory becomes an engine error. The push_back calls below then stay within
    // the reserved capacity.
    out.reserve(texts.size());
  } catch (const std::bad_alloc&) {
    return fail(KwError::execution("Steiner terminal allocation exceeds available memory"));
  }
  for (const auto& text : texts) {
    KW_ASSIGN_OR_RETURN(const Uuid uuid, parse_steiner_terminal_uuid(text));
    out.push_back(uuid);
  }
  return out;
}

// Terminals: any sequence of canonical UUID texts; a list may also hold node handles and
// label/property/value selectors, which resolve as endpoints do.
bool read_terminals(PyObject* terminals, std::vector<api::NodeSelector>& out) {
  // The container type decides what the items may be. A tuple or other non-list sequence must hold
  // only texts, so a node handle is accepted in a list but not in a tuple.
  if (!PyList_Check(terminals)) {
    auto texts = extract_optional_string_list(terminals);  // refuses a bare text
    if (!texts) return false;
    // The result has two levels: an empty outer optional is a failure with the Python error set,
    // while an empty inner one means no list was given and is treated as zero terminals.
    auto uuids = parse_steiner_terminal_uuids(texts->value_or(std::vector<std::string>{}));
    if (!uuids) {
      raise_engine_error(uuids.error());
      return false;
    }
    // out is written only after every text has parsed, so a failure leaves it as it was.
    out.assign(uuids->begin(), uuids->end());
    return true;
  }
  auto selectors = convert_list_elements(
      terminals, [](PyObject* item) -> std::optional<api::NodeSelector> {
        // Only non-text items go to py_to_node_selector. Texts take the strict canonical check
        // below, so a UUID text is judged alike in a list and in any other sequence.
        if (!PyUnicode_Check(item)) return py_to_node_selector(item, "terminal_uuids");
        auto text = extract_string_argument(item, "terminal_uuids");
        if (!text) return std::nullopt;
        auto uuid = parse_steiner_terminal_uuid(*text);
        if (!uuid) {
          raise_engine_error(uuid.error());
          return std::nullopt;
        }
        return api::NodeSelector(*uuid);
      });
  if (!selectors) return false;
  out = std::move(*selectors);
  return true;
}

bool optional_u64(const BoundArguments& bound, size_t slot, std::string_view name,
                  std::optional<uint64_t>& out) {
  PyObject* obj = bound.get_optional(slot);
  // Absent and zero stay distinct: without the argument out is left alone, while seed=0 stores 0.
  if (obj == nullptr) return true;
  auto value = extract_integer_argument<uint64_t>(obj, name);
  if (!value) return false;
  out = *value;
  return true;
}

// The native form of one call, kept alive by the calling method until the engine returns.
// Endpoints are separate from the other options because the api functions take them as their own
// parameter.
struct PathsCall {
  EngineCall call;
  api::PathsEndpoints endpoints;
  api::PathsRequest request;
};

std::optional<PathsCall> paths_arguments(const ParameterTable& table, PyObject* self,
                                         PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  auto bound = bind_call_arguments(table, args, nargs, kwnames);
  if (!bound) return std::nullopt;
  auto call = borrow_engine(self);
  if (!call) return std::nullopt;
  // The borrowed engine is moved into the result at once, so from here on out.call must be used
  // and not *call.
  PathsCall out{std::move(*call), {}, {}};
  auto by = extract_string_argument(bound->get(kBy), "by");
  if (!by) return std::nullopt;
  api::PathsRequest& r = out.request;
  if (!optional_text_argument(*bound, kVia, "via", r.via)) return std::nullopt;
  if (PyObject* directed = bound->get(kDirected)) {
    auto flag = extract_bool_argument(directed, "directed");
    if (!flag) return std::nullopt;
    r.directed = *flag;
  }
  // Arguments with a default other than None, directed and k, are read with get; those that
  // default to None go through get_optional. When k is absent, the default in api::PathsRequest
  // stands and has to agree with the k=1 of the signature.
  if (PyObject* k = bound->get(kK)) {
    auto value = extract_integer_argument<uint64_t>(k, "k");
    if (!value) return std::nullopt;
    r.k = *value;
  }
  if (!optional_text_argument(*bound, kWeight, "weight", r.weight) ||
      !optional_text_argument(*bound, kCapacity, "capacity_property", r.capacity_property) ||
      !optional_text_argument(*bound, kCost, "cost_property", r.cost_property) ||
      !optional_text_argument(*bound, kHeuristic, "heuristic", r.heuristic) ||
      !optional_u64(*bound, kWalkLength, "walk_length", r.walk_length) ||
      !optional_u64(*bound, kSeed, "seed", r.seed) ||
      !optional_text_argument(*bound, kPrize, "prize_property", r.prize_property)) {
    return std::nullopt;
  }
  if (PyObject* terminals = bound->get_optional(kTerminals)) {
    if (!read_terminals(terminals, out.endpoints.terminals)) return std::nullopt;
  }
  // Resolved before the endpoints are read, so an unknown algorithm is reported ahead of a bad
  // source or target. The terminals have already been converted by then.
  const auto id = algorithm_argument(AlgorithmFamily::kPaths, *by);
  if (!id) return std::nullopt;
  r.algorithm = static_cast<algorithms::PathsAlgorithm>(*id);
  // Each tuple ties a slot to the field it fills and to the name used in error messages. Source is
  // converted before target, and an endpoint that was not given leaves its field empty.
  for (const auto& [slot, target, name] :
       {std::tuple{kSource, &out.endpoints.source, "source"},
        {kTarget, &out.endpoints.target, "target"}}) {
    if (PyObject* obj = bound->get_optional(slot)) {
      auto selector = py_to_node_selector(obj, name);
      if (!selector) return std::nullopt;
      *target = std::move(*selector);
    }
  }
  // Comes after all conversions, so argument errors take precedence over the closed-engine error.
  if (!ensure_engine_open(out.call)) return std::nullopt;
  return out;
}

PyObject* paths(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto request = paths_arguments(kPathsTable, self, args, nargs, kwnames);
    if (!request) return nullptr;
    const api::KnotWright& engine = request->call.engine();
    // request is captured by reference and owns the endpoints, the options and the engine borrow,
    // so it must outlive this call.
    auto batch = without_interpreter_lock(
        [&] { return api::paths(engine, request->endpoints, request->request); });
    return verb_result_to_table(batch);
  });
}

PyObject* prepare_paths_invocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto request = paths_arguments(kPrepareTable, self, args, nargs, kwnames);
    if (!request) return nullptr;
    const api::KnotWright& engine = request->call.engine();
    // Same conversion as in paths, so a request that is refused there for its arguments is refused
    // here too. The result may carry an error, which prepared_descriptor_to_py raises once the
    // lock is held again.
    auto descriptor = without_interpreter_lock([&] {
      return api::prepare_paths_invocation(engine, request->endpoints, request->request);
    });
    return prepared_descriptor_to_py(std::move(descriptor));
  });
}

// Joined to each method name by string literal concatenation, which puts the name directly before
// the parenthesis as CPython's signature parsing requires. One macro serves both methods because
// both tables use kPathsKeywords.
#define KW_PATHS_SIGNATURE                                                                    \
  "($self, source=None, target=None, *, by, via=None, directed=True, k=1, weight=None, "     \
  "capacity_property=None, cost_property=None, heuristic=None, walk_length=None, seed=None, " \
  "terminal_uuids=None, prize_property=None)\n--\n\n"

const PyMethodDef kPathsMethods[] = {
    {"paths", as_py_cfunction(paths), METH_FASTCALL | METH_KEYWORDS,
     "paths" KW_PATHS_SIGNATURE
     "Answer the catalogued path, flow, cut, Steiner or walk algorithm `by` between the nodes "
     "`source` and `target` (each a node handle, a UUID text or a label/property/value dict); "
     "a `pyarrow.Table` whose columns depend on the algorithm."
     "\n"
     "\n"
     "`by` is one of:\n"
     "    bfs                            breadth-first search order from `source`\n"
     "    dijkstra                       weighted shortest path (non-negative `weight`)\n"
     "    dijkstra_all_pairs             weighted shortest paths between every pair\n"
     "    astar                          A* shortest path guided by `heuristic`\n"
     "    bellman_ford                   shortest paths; negative weights allowed\n"
     "    floyd_warshall                 all-pairs shortest distances\n"
     "    delta_stepping                 parallel single-source shortest paths\n"
     "    yens                           the `k` shortest loopless paths\n"
     "    max_flow                       maximum flow value, capacities from `weight`\n"
     "    max_flow_edges                 the edges of a maximum flow and their flow\n"
     "    min_cut                        minimum cut value between `source` and `target`\n"
     "    min_cut_edges                  the edges of a minimum cut\n"
     "    min_cost_max_flow              maximum flow of least cost over `cost_property`\n"
     "    min_cost_max_flow_edges        the edges of a minimum-cost maximum flow\n"
     "    gomory_hu_tree                 Gomory-Hu tree of all-pairs minimum cuts\n"
     "    min_steiner_tree               approximate minimum Steiner tree\n"
     "    prize_collecting_steiner_tree  prize-collecting Steiner tree\n"
     "    dfs                            depth-first search order from `source`\n"
     "    random_walk                    seeded random walks of `walk_length` steps\n"
     "    transitive_closure             every node pair joined by a path\n"
     "\n"
     "The maximum-flow, minimum-cut and Gomory-Hu kinds take capacities from `weight` (1 on "
     "every relationship when it is absent) and refuse `capacity_property` and `cost_property`; "
     "the min-cost kinds take `capacity_property` (1 when absent) and `cost_property` and refuse "
     "`weight`."},
    {"prepare_paths_invocation", as_py_cfunction(prepare_paths_invocation),
     METH_FASTCALL | METH_KEYWORDS,
     "prepare_paths_invocation" KW_PATHS_SIGNATURE
     "Capture the same request as `paths` as an invocation descriptor bound to the current "
     "projection, without running it."},
};

#undef KW_PATHS_SIGNATURE

}  // namespace

std::span<const PyMethodDef> engine_paths_methods() { return kPathsMethods; }

}  // namespace kw::bindings
