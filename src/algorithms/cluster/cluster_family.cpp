/*
 * Turns a cluster request into a record batch: the request is checked, the graph data the member
 * reads is fetched, the member runs, and property tables are attached to its rows.
 * run_cluster_family drives this and first tries the listed ends of the stored rows, which need no
 * projection; when the request does not qualify or no ends come back, it prepares a projection and
 * runs the member through a registry. Both routes take label, relationship and direction from the
 * same request checks, so a refusal reads alike on either. Fingerprinting uses the same
 * preparation as a projection run.
 */
#include "algorithms/cluster/cluster_family.h"

#include "algorithms/rank/rank_k_core.h"

#include <array>
#include <optional>
#include <utility>

#include "algorithms/cluster/cluster_members.h"
#include "algorithms/projection/node_property_projection.h"
#include "algorithms/projection/vector_projection.h"
#include "algorithms/projection/projection_fingerprint.h"
#include "algorithms/framework/property_materialization.h"
#include "algorithms/framework/selector_text.h"
#include "contract/hashing/fingerprint.h"
#include "runtime/side_task.h"

namespace kw::algorithms {

namespace {

// Pairs the index with its body explicitly, so an entry's place in kMembers does not decide which
// member it answers for: components stands first there though its index is 14.
struct MemberEntry {
  uint8_t index;
  ClusterBody body;
};

// Registration order of the family; members without a body here are answered by the registry
// as an unavailable capability.
constexpr std::array kMembers = {
    MemberEntry{kClusterComponents, run_components},
    MemberEntry{kClusterLouvain, run_louvain},
    MemberEntry{kClusterLeiden, run_leiden},
    MemberEntry{kClusterLabelPropagation, run_label_propagation},
    MemberEntry{kClusterSpeakerListener, run_speaker_listener},
    MemberEntry{kClusterGirvanNewman, run_girvan_newman},
    MemberEntry{kClusterModularityOptimization, run_modularity_optimization},
    MemberEntry{kClusterFastgreedy, run_fastgreedy},
    MemberEntry{kClusterInfomap, run_infomap},
    MemberEntry{kClusterLeadingEigenvector, run_leading_eigenvector},
    MemberEntry{kClusterWalktrap, run_walktrap},
    MemberEntry{kClusterSpinglass, run_spinglass},
    MemberEntry{kClusterHdbscan, run_hdbscan},
    MemberEntry{kClusterKMeans, run_k_means},
    MemberEntry{kClusterApproximateMaxKCut, run_approximate_max_k_cut},
    MemberEntry{kClusterStronglyConnected, run_strongly_connected},
    MemberEntry{kClusterBiconnected, run_biconnected},
};

std::string member_text(uint8_t index) {
  return "cluster." + std::string(algorithm_name(AlgorithmId{AlgorithmFamily::kCluster, index}));
}

// Tested in both directions by cluster_projection_request: these members are refused without
// vector_property, and the others are refused with it.
bool is_vector_member(uint8_t index) {
  return index == kClusterHdbscan || index == kClusterKMeans;
}

}  // namespace

AlgorithmCapability cluster_capability(uint8_t index) {
  return built_in_capability(
      "surrogate-ordered traversals, moves, rows, and community IDs",
      AlgorithmId{AlgorithmFamily::kCluster, index});
}

// A directed request for a member outside this list is not refused; the flag is ignored. With
// `directed` set, infomap gets a kOutgoing projection while Louvain still gets kBoth.
bool cluster_member_honours_direction(uint8_t index) {
  switch (index) {
    case kClusterInfomap:
    case kClusterLeadingEigenvector:
    case kClusterWalktrap:
    case kClusterComponents:
    case kClusterStronglyConnected:
      return true;
    default:
      return false;
  }
}

namespace {

// The projection a member reads, with the request's own refusals.
Result<ProjectionRequest> cluster_projection_request(std::optional<uint32_t> label_id,
                                                     const ClusterRequest& request) {
  const uint8_t index = request.algorithm;
  ProjectionRequest projection_request;
  projection_request.label = label_id;
  projection_request.direction = ProjectionDirection::kBoth;
  if (!request.vector_property) {
    if (is_vector_member(index)) {
      return fail(KwError::validation(member_text(index) + " requires vector_property"));
    }
    // The wildcard stands in only when `via` is absent. An empty string that was given stays as it
    // is and goes through the selector check below.
    const std::string selector = request.via.value_or("*");
    if (is_invalid_selector_text(selector)) {
      return fail(KwError::validation("invalid cluster relationship selector " +
                                      quote_literal(selector)));
    }
    projection_request.relationship = selector;
    if (request.directed && cluster_member_honours_direction(index)) {
      projection_request.direction = ProjectionDirection::kOutgoing;
    }
  } else {
    const std::string& property = *request.vector_property;
    // The text is checked before the member, so a malformed property name given to a graph member
    // is reported as an invalid property, not as an argument the member does not accept.
    if (is_invalid_selector_text(property)) {
      return fail(
          KwError::validation("invalid cluster vector property " + quote_literal(property)));
    }
    if (!is_vector_member(index)) {
      return fail(KwError::validation(member_text(index) + " does not accept vector_property"));
    }
    // Vector members work from features, so a relationship selector is refused outright instead of
    // being silently ignored as `directed` is.
    if (request.via) {
      return fail(KwError::validation(member_text(index) + " does not accept via"));
    }
    // The default selector "*" and direction `Both` stand, whatever `directed` says.
  }
  return projection_request;
}

}  // namespace

Result<std::shared_ptr<const AlgorithmProjection>> prepare_cluster_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, std::optional<uint32_t> label_id,
    const std::vector<std::string>& property_tables, const ClusterRequest& request) {
  // The request is checked before anything is read, so a refused request costs no projection work,
  // and it is refused even when the label is unknown.
  KW_ASSIGN_OR_RETURN(const ProjectionRequest projection_request,
                      cluster_projection_request(label_id, request));
  // Tests whether a label is present, not its value, so label ID 0 counts as a label. A graph
  // member with an unknown label falls through to the empty projection below.
  if (label_id && !request.vector_property) {
    return share_algorithm_projection(adjacency, workspace, typed_edges, projection_request);
  }
  // The vector members attach features, so they work on a copy of their own.
  AlgorithmProjection projection;
  if (label_id) {
    KW_ASSIGN_OR_RETURN(projection, build_algorithm_projection(adjacency, workspace, typed_edges,
                                                               projection_request));
  } else {
    // A label the runtime catalog does not know selects no node.
    projection.offsets.assign(1, 0);
    // No builder ran on this branch, so the flag is derived here from the requested direction:
    // kOutgoing gives true, kBoth gives false.
    projection.directed = projection_request.direction != ProjectionDirection::kBoth;
  }
  // Runs for the empty projection too, so an error from reading the vectors is still returned when
  // the label selects no node.
  if (request.vector_property) {
    KW_TRY(build_vector_projection(projection, workspace, property_tables,
                                   *request.vector_property));
  }
  return std::shared_ptr<const AlgorithmProjection>(
      std::make_shared<AlgorithmProjection>(std::move(projection)));
}

// Prepares the whole projection, so it costs what preparing a run costs. Only the projection
// enters the digest, not the member index: two graph members given the same label, selector and
// direction share one fingerprint.
Result<Sha256Digest> fingerprint_cluster_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, std::optional<uint32_t> label_id,
    const std::vector<std::string>& property_tables, const ClusterRequest& request) {
  KW_ASSIGN_OR_RETURN(const auto projection,
                      prepare_cluster_projection(adjacency, workspace, typed_edges, label_id,
                                                 property_tables, request));
  return algorithm_projection_fingerprint(*projection);
}

AlgoResult<AlgorithmOutput> execute_cluster_member(uint8_t index,
                                                   const AlgorithmProjection& projection,
                                                   const AlgorithmExecutionContext& context) {
  // Built afresh on each call, so no registration state is carried between runs. A registration
  // that fails ends the call before the member starts.
  AlgorithmRegistry registry;
  for (const MemberEntry& member : kMembers) {
    KW_TRY(registry.register_implementation(
        std::make_shared<ClusterImplementation>(member.index, member.body)));
  }
  // Core numbers are shared with the rank family, which owns their body.
  KW_TRY(registry.register_implementation(std::make_shared<KCoreDecompositionCluster>()));
  return registry.execute(AlgorithmId{AlgorithmFamily::kCluster, index}, projection, context);
}

namespace {

using OverEnds = AlgoResult<AlgorithmOutput> (*)(const ListedEdgeEnds&,
                                                 const AlgorithmExecutionContext&);

// The one list of members that can run over ends. answers_over_ends and execute_over_ends both
// consult it, so they cannot disagree; a null result means the member needs a projection.
OverEnds body_over_ends(uint8_t index) {
  switch (index) {
    case kClusterComponents:
      return run_components_over_ends;
    case kClusterFastgreedy:
      return run_fastgreedy_over_ends;
    case kClusterLouvain:
      return run_louvain_over_ends;
    default:
      return nullptr;
  }
}

}  // namespace

bool answers_over_ends(uint8_t index) { return body_over_ends(index) != nullptr; }

AlgoResult<AlgorithmOutput> execute_over_ends(uint8_t index, const ListedEdgeEnds& ends,
                                              const AlgorithmExecutionContext& context) {
  const OverEnds body = body_over_ends(index);
  if (body == nullptr) return std::unexpected(failed("member does not read listed ends"));
  // This route bypasses the registry, so the limits are applied here, with the shape of the listed
  // ends standing where a projection's would.
  return run_within_limits({AlgorithmFamily::kCluster, index}, ListedEndsShape(ends), context,
                           [&] { return body(ends, context); });
}

Result<std::shared_ptr<arrow::RecordBatch>> run_cluster_family(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, std::optional<uint32_t> label_id,
    const std::vector<std::string>& property_tables, const ClusterRequest& request) {
  // Small property tables are read beside the run, where their fixed cost (opening and
  // checking the file) would otherwise add to a call on a small graph; started once the
  // projection's own reads have the pool's threads. A table decoded before is taken from the
  // decoded-file cache in place, without a hand-off.
  using Prefetched = std::expected<AttachedPropertyTables, AlgorithmError>;
  // Stays empty when the tables are not to be read aside; the tables are then read after the run.
  std::optional<runtime::SideTask<Prefetched>> prefetch;
  const auto start_prefetch = [&] {
    if (!property_tables_read_aside(workspace, property_tables)) return;
    // The task holds references to this function's parameters, so it must not outlive the call.
    prefetch.emplace([&workspace, &property_tables] {
      return read_attached_property_tables(workspace, property_tables);
    });
  };
  const AlgorithmExecutionContext context;
  // Two layers: an empty optional means no member has run yet, while a held error means one ran
  // and failed. A failure over the listed ends therefore fills the optional and is returned, not
  // tried again on a projection.
  std::optional<AlgoResult<AlgorithmOutput>> output;
  bool distinct_uuids = false;
  // Components, fastgreedy and Louvain read only which nodes each edge joins: until a projection
  // of the same request is kept, they take the stored rows' ends and no projection is built for
  // them.
  if (answers_over_ends(request.algorithm) && label_id && !request.vector_property) {
    KW_ASSIGN_OR_RETURN(const ProjectionRequest projection_request,
                        cluster_projection_request(label_id, request));
    KW_ASSIGN_OR_RETURN(const auto ends, share_listed_edge_ends(adjacency, workspace, typed_edges,
                                                                projection_request));
    // Null ends are not an error: output stays empty and the projection route below takes over,
    // where the request is checked once more.
    if (ends) {
      start_prefetch();
      output = execute_over_ends(request.algorithm, *ends, context);
      // Taken from the same source as the output rows, since it is handed on with them when the
      // property tables are attached.
      distinct_uuids = ends->stored->by_uuid.holds_distinct();
    }
  }
  if (!output) {
    KW_ASSIGN_OR_RETURN(const auto projection,
                        prepare_cluster_projection(adjacency, workspace, typed_edges, label_id,
                                                   property_tables, request));
    start_prefetch();
    output = execute_cluster_member(request.algorithm, *projection, context);
    distinct_uuids = projection->uuid_index().holds_distinct();
  }
  // The first star opens the optional, and the test is on the result inside. The member's error is
  // looked at before the prefetch, so if both failed the caller gets the member's.
  if (!*output) return fail(map_algorithm_error(std::move(*output).error()));
  auto table = build_algorithm_output(AlgorithmFamily::kCluster, request.algorithm,
                                      std::move(**output));
  if (!table) return fail(map_algorithm_error(std::move(table).error()));
  // A failed read is made again in order, so its error is the one a read after the run gives.
  auto attached = prefetch && prefetch->get()
                      ? attach_property_tables(*prefetch->get(), std::move(*table), distinct_uuids)
                      : materialize_algorithm_property(workspace, property_tables,
                                                       std::move(*table), distinct_uuids);
  if (!attached) return fail(map_algorithm_error(std::move(attached).error()));
  return std::move(*attached);
}

}  // namespace kw::algorithms
