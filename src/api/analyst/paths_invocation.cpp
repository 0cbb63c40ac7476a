/*
 * Replays path requests from a descriptor: a reader rebuilds the endpoints and the request, and
 * one runner serves both the full run and the fingerprint check. The runner is private to this
 * unit, so the general dispatch reaches it through the two functions at the end.
 */
#include "api/analyst/descriptor_runner.h"
#include "api/analyst/paths_verb.h"

namespace kw::api {

namespace {

using namespace descriptor_runner;

// A replay names its endpoints and terminals by UUID only.
struct PathsCall {
  // Kept apart from the request because the verb takes the two as separate arguments.
  PathsEndpoints endpoints;
  PathsRequest request;
};

DescriptorResult<std::optional<Uuid>> optional_uuid(const DescriptorParameters& p,
                                                    std::string_view name) {
  return named(invocation::descriptor_optional_uuid(p, name), name, "uuid");
}

DescriptorResult<PathsCall> read_paths(const InvocationDescriptor& d) {
  PathsCall call;
  const auto& p = d.parameters;
  KW_ASSIGN_OR_RETURN(const auto source, optional_uuid(p, "source_uuid"));
  KW_ASSIGN_OR_RETURN(const auto target, optional_uuid(p, "target_uuid"));
  // An absent endpoint is no error here; the field keeps its default and the paths verb receives
  // it so.
  if (source) call.endpoints.source = *source;
  if (target) call.endpoints.target = *target;
  PathsRequest& r = call.request;
  KW_ASSIGN_OR_RETURN(r.via, required_utf8(p, "via"));
  drop_wildcard(r.via);
  KW_ASSIGN_OR_RETURN(r.directed, required_bool(p, "directed"));
  KW_ASSIGN_OR_RETURN(r.k, required_u64(p, "k"));
  KW_ASSIGN_OR_RETURN(r.weight, optional_utf8(p, "weight"));
  KW_ASSIGN_OR_RETURN(r.capacity_property, optional_utf8(p, "capacity_property"));
  KW_ASSIGN_OR_RETURN(r.cost_property, optional_utf8(p, "cost_property"));
  KW_ASSIGN_OR_RETURN(r.heuristic, optional_utf8(p, "heuristic"));
  KW_ASSIGN_OR_RETURN(r.walk_length, optional_u64(p, "walk_length"));
  KW_ASSIGN_OR_RETURN(r.seed, optional_u64(p, "seed"));
  KW_ASSIGN_OR_RETURN(const auto terminals,
                      named(invocation::descriptor_optional_uuid_list(p, "terminal_uuids"),
                            "terminal_uuids", "uuid_list"));
  if (terminals) {
    // The request holds raw bytes instead of `Uuid` objects. Order and duplicates are kept as the
    // descriptor lists them.
    for (const Uuid& t : *terminals) r.terminal_uuids.push_back(t.bytes());
  }
  KW_ASSIGN_OR_RETURN(r.prize_property, optional_utf8(p, "prize_property"));
  // The number is carried over unchanged, so renumbering `PathsAlgorithm` would change the meaning
  // of descriptors already encoded.
  r.algorithm = static_cast<algorithms::PathsAlgorithm>(d.algorithm);
  return call;
}

// Prepare and run receive the same endpoints and request, which is what lets the fingerprint of
// one vouch for the other.
constexpr FamilyRunner<PathsCall> kPathsRunner{
    AlgorithmFamily::kPaths,
    "paths dispatch requires a paths descriptor",
    read_paths,
    [](const KnotWright& engine, const PathsCall& call) {
      return prepare_paths_invocation(engine, call.endpoints, call.request);
    },
    [](const KnotWright& engine, const PathsCall& call) {
      return paths(engine, call.endpoints, call.request);
    },
};

}  // namespace

DescriptorBatch run_paths_descriptor(const KnotWright& engine,
                                     const invocation::InvocationDescriptor& descriptor) {
  return run_family(engine, descriptor, kPathsRunner);
}

// Goes through the prepare step only, so no path is computed by the runner's run step.
invocation::DescriptorResult<invocation::Digest32> reprepare_paths_descriptor(
    const KnotWright& engine, const invocation::InvocationDescriptor& descriptor) {
  return reprepare_family(engine, descriptor, kPathsRunner);
}

}  // namespace kw::api
