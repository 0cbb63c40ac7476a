/*
 * Serves a paths call in two forms: running it to a record batch, or encoding it as an invocation
 * descriptor without running it. Both open one algorithm read, then resolve_paths_call turns the
 * selectors into UUID bytes and copies the request with its terminals filled in. Source and target
 * are looked up among the graph's nodes, while terminals given as UUIDs or handles pass without a
 * lookup. The run hands the resolved call straight to the family; the descriptor form first
 * normalises the request, then fingerprints the projection and encodes the parameters.
 */
#include "api/analyst/paths_verb.h"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_set>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/paths/paths_family.h"
#include "api/analyst/analyst_verbs.h"
#include "api/analyst/node_selector_batch.h"
#include "api/analyst/node_selector_checks.h"
#include "api/engine/caught_allocation.h"
#include "api/engine/verb_helpers.h"
#include "contract/hashing/fingerprint.h"
#include "exec/adjacency/adjacency_state.h"

namespace kw::api {

namespace {

using algorithms::PathsAlgorithm;
using invocation::DescriptorError;
using invocation::DescriptorParameters;
using invocation::DescriptorResult;
using invocation::InvocationDescriptor;

// These algorithms work from terminals or the whole graph, so resolve_paths_call rejects a source
// or target for them before any node lookup.
bool refuses_positional(PathsAlgorithm a) {
  return a == PathsAlgorithm::kGomoryHuTree || a == PathsAlgorithm::kMinSteinerTree ||
         a == PathsAlgorithm::kPrizeCollectingSteinerTree;
}

// Tokens are compared as shared pointers, so a handle matches only an engine holding the same
// token object, not one whose token has equal contents.
Status check_handle(const KnotWright& engine, const NodeHandleSelector& handle) {
  if (handle.token != engine.instance_token) {
    return fail(KwError::validation("node handle belongs to another graph instance"));
  }
  return ok();
}

// A terminal names its node without the topology lookup unless it is a property selector.
Result<algorithms::UuidBytes> resolve_terminal(const KnotWright& engine,
                                               const NodeSelector& selector) {
  if (const auto* uuid = std::get_if<Uuid>(&selector)) return uuid->bytes();
  if (const auto* handle = std::get_if<NodeHandleSelector>(&selector)) {
    KW_TRY(check_handle(engine, *handle));
    return handle->uuid.bytes();
  }
  KW_ASSIGN_OR_RETURN(const Uuid found,
                      resolve_property_selector(engine, std::get<NodePropertySelector>(selector)));
  return found.bytes();
}

// The endpoints as UUIDs and the request with every terminal in it.
struct ResolvedPaths {
  std::optional<algorithms::UuidBytes> source;
  std::optional<algorithms::UuidBytes> target;
  PathsRequest request;
};

// Whether the stored nodes hold `uuid`. The nodes the projections are built from answer by one
// probe; a topology the full scan would refuse (null identities, a repeated UUID, more rows
// than a scan reads) goes through that scan for its error.
class StoredNodeCheck final {
 public:
  StoredNodeCheck(const KnotWright& engine, const AlgorithmRead& read)
      : engine_(engine), read_(read) {}

  // The first call picks the node set and later calls reuse it, so a source and a target given as
  // UUIDs cost one load and two probes.
  Result<bool> contains(const Uuid& uuid) {
    if (!kept_ && !scanned_) {
      auto kept = algorithms::share_stored_nodes(*read_.adjacency, engine_.graph_workspace_path,
                                                 std::nullopt);
      // A failed load is not reported from here: it falls to the scan below, as do an unclean
      // topology and one over the row limit.
      if (kept && (*kept)->clean && (*kept)->rows <= kNodeSelectorPropertyRowLimit) {
        kept_ = std::move(*kept);
      } else {
        // If the scan fails, its error goes to the caller and neither set is stored.
        KW_ASSIGN_OR_RETURN(auto all, collect_node_uuids(engine_, false, 0));
        scanned_ = std::move(all);
      }
    }
    if (kept_) return kept_->position_of_uuid(uuid.bytes()).has_value();
    return scanned_->contains(uuid);
  }

 private:
  // Both are borrowed and must outlive this object; resolve_paths_call keeps it as a local beside
  // them.
  const KnotWright& engine_;
  const AlgorithmRead& read_;
  // At most one of the two sets is filled, and contains() answers from whichever it is.
  std::shared_ptr<const algorithms::StoredNodes> kept_;
  std::optional<std::unordered_set<Uuid>> scanned_;
};

// Source is resolved first, then target, then the terminals in order, and the first failure ends
// the call.
Result<ResolvedPaths> resolve_paths_call(const KnotWright& engine, const AlgorithmRead& read,
                                         const PathsEndpoints& endpoints,
                                         const PathsRequest& request) {
  if (refuses_positional(request.algorithm) && (endpoints.source || endpoints.target)) {
    return fail(KwError::validation(
        std::string(algorithms::paths_algorithm_name(request.algorithm)) +
        " does not accept positional source or target selectors"));
  }
  ResolvedPaths out;
  StoredNodeCheck stored(engine, read);
  // Each pair ties a selector to its output slot by pointer, so one body serves both endpoints; an
  // absent selector leaves its slot empty.
  for (const auto& [selector, slot] : {std::pair{&endpoints.source, &out.source},
                                       std::pair{&endpoints.target, &out.target}}) {
    if (!*selector) continue;
    const NodeSelector& chosen = **selector;
    // A property selector takes its UUID from the lookup and skips the stored-node check, so a
    // call with only property endpoints never loads the node set.
    if (std::holds_alternative<NodePropertySelector>(chosen)) {
      KW_ASSIGN_OR_RETURN(const Uuid found, resolve_node_selector(engine, chosen));
      *slot = found.bytes();
      continue;
    }
    // Null when the selector is a handle, until the branch below sets it. Property selectors have
    // already left the loop, so the pointer is set by the time it is dereferenced.
    const Uuid* uuid = std::get_if<Uuid>(&chosen);
    if (const auto* handle = std::get_if<NodeHandleSelector>(&chosen)) {
      KW_TRY(check_handle(engine, *handle));
      uuid = &handle->uuid;
    }
    KW_ASSIGN_OR_RETURN(const bool found, stored.contains(*uuid));
    if (!found) {
      return fail(KwError::validation("node selector matched no nodes"));
    }
    *slot = uuid->bytes();
  }
  out.request = request;
  for (const auto& terminal : endpoints.terminals) {
    KW_ASSIGN_OR_RETURN(const auto uuid, resolve_terminal(engine, terminal));
    // Resolved terminals follow those the request already holds. Duplicates are kept at this
    // point; the descriptor path removes them later.
    out.request.terminal_uuids.push_back(uuid);
  }
  return out;
}

// The run and the fingerprint both build their sources here, so a descriptor describes the same
// adjacency, workspace and edge typing that a run would use.
algorithms::PathsSources sources_of(const KnotWright& engine, const AlgorithmRead& read) {
  return algorithms::PathsSources{*read.adjacency, engine.graph_workspace_path,
                                  algorithm_typed_edges(engine)};
}

// Equal requests give equal descriptors: terminals once each in byte order, and a random walk's
// defaults written out.
void normalise_for_descriptor(PathsRequest& request) {
  auto& terminals = request.terminal_uuids;
  // Sorting must come first because std::unique drops only neighbouring repeats: {B, A, B} becomes
  // {A, B, B} and then {A, B}.
  std::sort(terminals.begin(), terminals.end(), std::less<>());
  terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
  if (request.algorithm == PathsAlgorithm::kRandomWalk) {
    // A walk with neither value set therefore encodes the same as one asking for length 10 and
    // seed 0.
    request.walk_length = request.walk_length.value_or(10);
    request.seed = request.seed.value_or(0);
  }
}

// Expects a normalised request. Unset options are left out of the map, except `via`, which is
// written as "*", so an unset `via` and an explicit "*" encode alike.
DescriptorParameters paths_parameters(const ResolvedPaths& call) {
  const PathsRequest& r = call.request;
  DescriptorParameters p;
  p.emplace("directed", r.directed);
  p.emplace("k", r.k);
  p.emplace("via", r.via.value_or("*"));
  if (call.source) p.emplace("source_uuid", Uuid(*call.source));
  if (call.target) p.emplace("target_uuid", Uuid(*call.target));
  // Pointers avoid copying the strings. Only presence is tested, so an option set to an empty
  // string still gets an entry, unlike an unset one.
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"weight", &r.weight},
      {"capacity_property", &r.capacity_property},
      {"cost_property", &r.cost_property},
      {"heuristic", &r.heuristic},
      {"prize_property", &r.prize_property}};
  for (const auto& [name, value] : texts) {
    if (*value) p.emplace(name, **value);
  }
  if (r.walk_length) p.emplace("walk_length", *r.walk_length);
  if (r.seed) p.emplace("seed", *r.seed);
  if (!r.terminal_uuids.empty()) {
    invocation::UuidList list;
    list.items.reserve(r.terminal_uuids.size());
    for (const auto& t : r.terminal_uuids) list.items.emplace_back(Uuid(t));
    p.emplace("terminal_uuids", std::move(list));
  }
  return p;
}

}  // namespace

// Unlike resolve_terminal, this looks up UUIDs and handles too, so a selector naming an absent
// node is not simply echoed back.
Result<Uuid> resolve_node_selector(const KnotWright& engine, const NodeSelector& selector) {
  if (const auto* uuid = std::get_if<Uuid>(&selector)) return find_node_uuid(engine, *uuid);
  if (const auto* handle = std::get_if<NodeHandleSelector>(&selector)) {
    KW_TRY(check_handle(engine, *handle));
    return find_node_uuid(engine, handle->uuid);
  }
  return resolve_property_selector(engine, std::get<NodePropertySelector>(selector));
}

namespace {

Result<std::shared_ptr<arrow::RecordBatch>> paths_unguarded(const KnotWright& engine,
                                                            const PathsEndpoints& endpoints,
                                                            const PathsRequest& request) {
  // `read` stays in scope until the family returns, because the sources are built from its
  // adjacency.
  KW_ASSIGN_OR_RETURN(const auto read, open_algorithm_read(engine));
  KW_ASSIGN_OR_RETURN(const auto call, resolve_paths_call(engine, read, endpoints, request));
  return algorithms::run_paths_family(sources_of(engine, read), call.source, call.target,
                                      call.request);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> paths(const KnotWright& engine,
                                                  const PathsEndpoints& endpoints,
                                                  const PathsRequest& request) {
  return catching_allocation([&] { return paths_unguarded(engine, endpoints, request); });
}

namespace {

DescriptorResult<InvocationDescriptor> prepare_paths_invocation_unguarded(
    const KnotWright& engine, const PathsEndpoints& endpoints, const PathsRequest& request) {
  // The steps below fail with KwError while this function returns DescriptorError, so each failure
  // is wrapped by hand instead of through the KW_ macros.
  const auto engine_error = [](KwError e) {
    return std::unexpected(DescriptorError::engine(std::move(e)));
  };
  auto read = open_algorithm_read(engine);
  if (!read) return engine_error(std::move(read).error());
  auto call = resolve_paths_call(engine, *read, endpoints, request);
  if (!call) return engine_error(std::move(call).error());
  // Must precede both the fingerprint and the parameters, so that the two are taken from the same
  // canonical request.
  normalise_for_descriptor(call->request);
  // The fingerprint is told only whether a source and a target exist; which nodes they are enters
  // the descriptor through the parameters.
  auto fingerprint = algorithms::paths_projection_fingerprint(
      sources_of(engine, *read), call->source.has_value(), call->target.has_value(),
      call->request);
  if (!fingerprint) return engine_error(std::move(fingerprint).error());
  // The algorithm's numeric enum value goes into the descriptor, so renumbering PathsAlgorithm
  // would change the descriptors of existing requests.
  return invocation::encode_invocation_descriptor(
      AlgorithmFamily::kPaths, static_cast<uint8_t>(call->request.algorithm), *fingerprint,
      paths_parameters(*call));
}

}  // namespace

DescriptorResult<InvocationDescriptor> prepare_paths_invocation(const KnotWright& engine,
                                                                const PathsEndpoints& endpoints,
                                                                const PathsRequest& request) {
  return catching_allocation([&] {
    return prepare_paths_invocation_unguarded(engine, endpoints, request);
  });
}

}  // namespace kw::api
