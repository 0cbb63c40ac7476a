/*
 * Turns a rank request into a record batch: it chooses the graph data, runs the requested
 * algorithm, builds the output table and attaches the property tables. PageRank may run straight
 * from stored edge ends; otherwise a shared projection is prepared and the algorithm is looked up
 * in a registry filled for that call. Both routes meet in one result and one flag about distinct
 * UUIDs, so the later steps are the same for both. Algorithm errors are mapped to the caller's
 * error type on the way out.
 */
#include "algorithms/rank/rank_family.h"

#include "algorithms/framework/property_materialization.h"
#include "algorithms/rank/rank_betweenness.h"
#include "algorithms/rank/rank_celf.h"
#include "algorithms/rank/rank_closeness.h"
#include "algorithms/rank/rank_degree.h"
#include "algorithms/rank/rank_eigenvector.h"
#include "algorithms/rank/rank_k_core.h"
#include "algorithms/rank/rank_link_scores.h"
#include "algorithms/rank/rank_pagerank.h"
#include "algorithms/rank/rank_triangles.h"
#include "contract/hashing/fingerprint.h"

namespace kw::algorithms {

// The registry sees only what is listed here, so a new member needs a line of its own. Classes
// that appear more than once differ by their constructor argument, which closeness and HITS use to
// report different indexes.
std::vector<AlgorithmImplementationPtr> rank_implementations() {
  return {
      std::make_shared<DegreeRank>(),
      std::make_shared<PageRankRank>(),
      std::make_shared<BetweennessRank>(),
      std::make_shared<ClosenessRank>(false),
      std::make_shared<ClosenessRank>(true),
      std::make_shared<EigenvectorRank>(),
      std::make_shared<ArticleRankRank>(),
      std::make_shared<HitsRank>(true),
      std::make_shared<HitsRank>(false),
      std::make_shared<CelfRank>(),
      std::make_shared<ClusteringCoefficientRank>(),
      std::make_shared<TrianglesRank>(),
      std::make_shared<KCoreRank>(),
      std::make_shared<LinkScoreRank>(LinkScore::kPreferentialAttachment),
      std::make_shared<LinkScoreRank>(LinkScore::kAdamicAdar),
      std::make_shared<LinkScoreRank>(LinkScore::kCommonNeighbors),
      std::make_shared<LinkScoreRank>(LinkScore::kResourceAllocation),
      std::make_shared<LinkScoreRank>(LinkScore::kTotalNeighbors),
  };
}

namespace {

// Both routes in run_rank_family build their request here, so they ask for the same label,
// relationships and direction. A missing `via` becomes "*", which is checked like any given text.
// An undirected request reads relationships both ways.
Result<ProjectionRequest> rank_projection_request(std::optional<uint32_t> label_id,
                                                  const RankRequest& request) {
  const std::string selector = request.via.value_or("*");
  if (is_invalid_selector_text(selector)) {
    return fail(KwError::validation("invalid rank relationship selector " + quote_literal(selector)));
  }
  ProjectionRequest projection_request;
  projection_request.label = label_id;
  projection_request.relationship = selector;
  projection_request.direction =
      request.directed ? ProjectionDirection::kOutgoing : ProjectionDirection::kBoth;
  return projection_request;
}

}  // namespace

// The selector is checked before the label, so a malformed one is an error even when the label is
// unknown and the result would be empty.
Result<std::shared_ptr<const AlgorithmProjection>> prepare_rank_projection(const exec::AdjacencyProvider& adjacency,
                                                    const std::filesystem::path& workspace,
                                                    bool typed_edges,
                                                    std::optional<uint32_t> label_id,
                                                    const RankRequest& request) {
  KW_ASSIGN_OR_RETURN(const ProjectionRequest projection_request,
                      rank_projection_request(label_id, request));
  if (!label_id) {
    // A label the runtime catalog does not know selects no node.
    auto empty = std::make_shared<AlgorithmProjection>();
    // Offsets hold one entry more than there are nodes, so zero nodes still need the single 0.
    empty->offsets.assign(1, 0);
    empty->directed = request.directed;
    return std::shared_ptr<const AlgorithmProjection>(std::move(empty));
  }
  // The kept projection itself: no member changes it, so no call needs a copy of its own.
  return share_algorithm_projection(adjacency, workspace, typed_edges, projection_request);
}

// Order matters: the algorithm's result is checked before a table is built from it, and the
// property step takes over that finished table. A failure at any step returns at once, with no
// partial batch.
Result<std::shared_ptr<arrow::RecordBatch>> run_rank_family(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, std::optional<uint32_t> label_id,
    const std::vector<std::string>& property_tables, const RankRequest& request) {
  const AlgorithmExecutionContext context;
  const AlgorithmId id{AlgorithmFamily::kRank, request.algorithm};
  std::optional<AlgoResult<AlgorithmOutput>> output;
  // Set by whichever route produces the output, from that route's own UUID index, and used only
  // when properties are attached.
  bool distinct_uuids = false;
  // PageRank reads only which nodes each edge joins: until a projection of the same request is
  // kept, it takes the stored rows' ends (8 bytes a row) and no projection is built for it.
  if (request.algorithm == kRankPageRankIndex && label_id) {
    KW_ASSIGN_OR_RETURN(const ProjectionRequest projection_request,
                        rank_projection_request(label_id, request));
    KW_ASSIGN_OR_RETURN(const auto ends, share_listed_edge_ends(adjacency, workspace, typed_edges,
                                                                projection_request));
    // No ends is not an error: `output` stays unset and the projection route takes over.
    if (ends) {
      output = run_pagerank_over_ends(
          *ends, projection_request.direction == ProjectionDirection::kBoth, context);
      distinct_uuids = ends->stored->by_uuid.holds_distinct();
    }
  }
  // Reached by the other algorithms, by an unknown label and by PageRank without ends. A PageRank
  // run that failed has set `output` and is not tried again here.
  if (!output) {
    KW_ASSIGN_OR_RETURN(const auto projection, prepare_rank_projection(adjacency, workspace,
                                                                       typed_edges, label_id,
                                                                       request));
    AlgorithmRegistry registry;
    for (auto& implementation : rank_implementations()) {
      if (auto st = registry.register_implementation(std::move(implementation)); !st) {
        return fail(map_algorithm_error(std::move(st).error()));
      }
    }
    output = registry.execute(id, *projection, context);
    // Read while `projection` is in scope; only the flag outlives this block.
    distinct_uuids = projection->uuid_index().holds_distinct();
  }
  // The optional is always set by now. The first star opens it, and the test asks whether the
  // algorithm succeeded; the double star below then takes the value itself.
  if (!*output) return fail(map_algorithm_error(std::move(*output).error()));
  auto table = build_algorithm_output(id.family, id.index, std::move(**output));
  if (!table) return fail(map_algorithm_error(std::move(table).error()));
  auto attached = materialize_algorithm_property(workspace, property_tables, std::move(*table),
                                                 distinct_uuids);
  if (!attached) return fail(map_algorithm_error(std::move(attached).error()));
  return std::move(*attached);
}

}  // namespace kw::algorithms
