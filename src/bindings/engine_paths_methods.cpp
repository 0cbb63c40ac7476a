// The `paths` verb of `KnotWright`.
#include "algorithms/paths_options.h"
#include "api/paths_verb.h"
#include "bindings/args.h"
#include "bindings/engine_object.h"
#include "bindings/errors.h"
#include "bindings/gil.h"
#include "bindings/handles.h"
#include "bindings/value_conversion.h"

#include <arrow/api.h>

namespace kw::bindings {

namespace {

constexpr std::string_view kPathsPositional[] = {"source", "target"};
// The mark on "by" makes it the one required argument, which is why paths_arguments reads its slot
// without testing for null.
constexpr KeywordParameter kPathsKeywords[] = {
    {"by", true},      {"via"},       {"directed"},           {"k"},
    {"weight"},        {"capacity_property"},                 {"cost_property"},
    {"heuristic"},     {"walk_length"}, {"seed"},              {"terminal_uuids"},
    {"prize_property"}};
constexpr ParameterTable kPathsTable{"KnotWright", "paths", kPathsPositional, 0, kPathsKeywords,
                                     false};

// Must follow the two tables above, positional names first and then keywords: source is 0, by is 2
// and prize_property is 13. A keyword inserted in the middle needs its enumerator at the same
// place, or later slots read the wrong argument.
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

// A node handle of this engine, or a UUID in its canonical text form (`uuid.UUID` or `str`).
std::optional<Uuid> node_selector(const api::KnotWright& engine, PyObject* obj) {
  if (PyObject_TypeCheck(obj, node_handle_type())) {
    const api::NodeRef& ref = native_of<api::NodeRef>(obj)->value;
    // A handle is tied to the engine instance that issued it, so one from another instance is
    // refused even if its UUID also exists here. A bare UUID carries no such mark and is not
    // checked this way.
    if (ref.token != engine.instance_token) {
      raise_engine_error(KwError::validation("node handle belongs to another graph instance"));
      return std::nullopt;
    }
    return ref.uuid;
  }
  auto uuid = py_to_canonical_uuid(obj);
  if (!uuid) {
    raise_engine_error(uuid.error());
    return std::nullopt;
  }
  return *uuid;
}

// True means "go on": an absent argument leaves out untouched, a given one fills it. False means
// the Python error is set. The text is copied, as the request is used later without the
// interpreter lock.
bool optional_text(const BoundArguments& bound, size_t slot, std::string_view name,
                   std::optional<std::string>& out) {
  PyObject* obj = bound.get_optional(slot);
  if (obj == nullptr) return true;
  auto text = extract_string_argument(obj, name);
  if (!text) return false;
  out = std::string(*text);
  return true;
}

// Keeps an explicit 0 apart from an absent value: seed=0 fills the optional, no seed leaves it
// empty.
bool optional_u64(const BoundArguments& bound, size_t slot, std::string_view name,
                  std::optional<uint64_t>& out) {
  PyObject* obj = bound.get_optional(slot);
  if (obj == nullptr) return true;
  auto value = extract_integer_argument<uint64_t>(obj, name);
  if (!value) return false;
  out = *value;
  return true;
}

// Carries the borrow together with the converted arguments, so the engine stays held from parsing
// until the result has been built.
struct PathsCall {
  EngineCall call;
  std::optional<Uuid> source;
  std::optional<Uuid> target;
  api::PathsRequest request;
};

std::optional<PathsCall> paths_arguments(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  auto bound = bind_call_arguments(kPathsTable, args, nargs, kwnames);
  if (!bound) return std::nullopt;
  auto call = borrow_engine(self);
  if (!call) return std::nullopt;
  // Refers to the engine inside the Python object, not to anything inside the EngineCall, so it
  // stays valid when the call is moved on the next line. From there on only out.call holds the
  // borrow.
  const api::KnotWright& engine = call->engine();
  PathsCall out{std::move(*call), std::nullopt, std::nullopt, {}};
  auto by = extract_string_argument(bound->get(kBy), "by");
  if (!by) return std::nullopt;
  api::PathsRequest& r = out.request;
  if (!optional_text(*bound, kVia, "via", r.via)) return std::nullopt;
  // When left out, directed and k keep the values that PathsRequest starts with.
  if (PyObject* directed = bound->get(kDirected)) {
    auto flag = extract_bool_argument(directed, "directed");
    if (!flag) return std::nullopt;
    r.directed = *flag;
  }
  if (PyObject* k = bound->get(kK)) {
    auto value = extract_integer_argument<uint64_t>(k, "k");
    if (!value) return std::nullopt;
    r.k = *value;
  }
  // The chain stops at the first failure, so no further extraction runs with a Python error
  // already pending.
  if (!optional_text(*bound, kWeight, "weight", r.weight) ||
      !optional_text(*bound, kCapacity, "capacity_property", r.capacity_property) ||
      !optional_text(*bound, kCost, "cost_property", r.cost_property) ||
      !optional_text(*bound, kHeuristic, "heuristic", r.heuristic) ||
      !optional_u64(*bound, kWalkLength, "walk_length", r.walk_length) ||
      !optional_u64(*bound, kSeed, "seed", r.seed) ||
      !optional_text(*bound, kPrize, "prize_property", r.prize_property)) {
    return std::nullopt;
  }
  if (PyObject* terminals = bound->get_optional(kTerminals)) {
    PyObject* list = extract_list_argument(terminals, "terminal_uuids");
    if (list == nullptr) return std::nullopt;
    const Py_ssize_t n = PyList_Size(list);
    // Order and duplicates are kept as given. An empty list leaves the request as if the argument
    // had been omitted.
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto uuid = node_selector(engine, PyList_GetItem(list, i));
      if (!uuid) return std::nullopt;
      r.terminal_uuids.push_back(uuid->bytes());
    }
  }
  // An absent endpoint stays empty and is passed on so; whether the algorithm needs it is not
  // decided here.
  for (const auto& [slot, target] : {std::pair{kSource, &out.source}, {kTarget, &out.target}}) {
    if (PyObject* obj = bound->get_optional(slot)) {
      auto uuid = node_selector(engine, obj);
      if (!uuid) return std::nullopt;
      *target = *uuid;
    }
  }
  auto id = parse_algorithm(AlgorithmFamily::kPaths, *by);
  if (!id) {
    raise_engine_error(id.error());
    return std::nullopt;
  }
  // The cast relies on PathsAlgorithm numbering its values exactly as the catalogue indexes this
  // family. Reordering one without the other would run the wrong algorithm.
  r.algorithm = static_cast<algorithms::PathsAlgorithm>(id->index);
  // Comes last, so bad arguments are reported even on a closed engine. Once it passes, the engine
  // cannot become closed during the call, since closing needs the exclusive borrow.
  if (!ensure_engine_open(out.call)) return std::nullopt;
  return out;
}

PyObject* paths(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    auto request = paths_arguments(self, args, nargs, kwnames);
    if (!request) return nullptr;
    const api::KnotWright& engine = request->call.engine();
    // Only C++ data is used while the lock is released. The request lives until after the table is
    // built, so its borrow ends with the lock held again, and a close() deferred meanwhile happens
    // then.
    auto batch = without_interpreter_lock([&] {
      return api::paths(engine, request->source, request->target, request->request);
    });
    return verb_result_to_table(batch);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The flags must match the signature of paths: an argument array, its count and a tuple of keyword
// names. The cast hides a mismatch from the compiler.
const PyMethodDef kPathsMethods[] = {
    {"paths", as_py_cfunction(paths), METH_FASTCALL | METH_KEYWORDS,
     "paths($self, source=None, target=None, *, by, via=None, directed=True, k=1, weight=None, "
     "capacity_property=None, cost_property=None, heuristic=None, walk_length=None, seed=None, "
     "terminal_uuids=None, prize_property=None)\n--\n\n"
     "Answer the catalogued path, flow, cut, Steiner or walk algorithm `by` between the nodes "
     "`source` and `target`; a `pyarrow.Table` whose columns depend on the algorithm."},
};

}  // namespace

std::span<const PyMethodDef> engine_paths_methods() { return kPathsMethods; }

}  // namespace kw::bindings
