/*
 * Turns one paths request into a finished record batch, and computes a digest of the graph data
 * such a request reads. Both entry points validate the options, derive the projection request from
 * them through one helper, and build the projection from it. The run then gathers the selected
 * algorithm's inputs in a shared field object, registers implementations around that object,
 * executes one of them by id and converts its output to a table. The fingerprint hashes the
 * projection's own digest, then the cost projection's for the min-cost kinds, then the numeric
 * node properties in use.
 */
#include "algorithms/paths/paths_family.h"

#include <bit>
#include <cmath>

#include "algorithms/projection/node_property_projection.h"
#include "algorithms/paths/paths_objects.h"
#include "algorithms/projection/projection_fingerprint.h"

namespace kw::algorithms {

namespace {

using A = PathsAlgorithm;

// Fills the buffer from its last byte backwards, so the most significant byte comes first whatever
// the byte order of the host. The value 258 (0x0102) becomes six zero bytes, then 01 and 02.
void append_be64(Sha256Hasher& hasher, uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  hasher.update(std::span<const uint8_t>(bytes));
}

// The kept projection itself: a paths call reads it and never changes it.
Result<std::shared_ptr<const AlgorithmProjection>> build_paths_projection(
    const PathsSources& sources, const ProjectionRequest& request) {
  return share_algorithm_projection(sources.adjacency, sources.workspace, sources.typed_edges,
                                    request);
}

// Positions rather than surrogates key the values the bodies read.
Result<HeuristicValues> numeric_by_position(const AlgorithmProjection& projection,
                                            const std::filesystem::path& workspace,
                                            std::string_view property) {
  KW_ASSIGN_OR_RETURN(const auto by_surrogate,
                      read_numeric_node_property(projection, workspace, property));
  HeuristicValues out;
  // A surrogate with no position in this projection is dropped, and a node without a value gets no
  // entry; no default is filled in here.
  for (const auto& [surrogate, value] : by_surrogate) {
    if (const auto p = projection.position_of(surrogate)) out.emplace(*p, value);
  }
  return out;
}

KwError as_kw(AlgorithmError error) { return map_algorithm_error(std::move(error)); }

}  // namespace

// The run and the fingerprint both take their request from here, so a change to this mapping
// reaches both and the digest keeps describing the projection that the run reads.
ProjectionRequest paths_projection_request(const PathsOptions& options) {
  ProjectionRequest request;
  request.relationship = options.via.value_or("*");
  // For the min-cost kinds the weight slot carries capacities. Costs come from a second projection
  // whose request differs in this one field.
  request.weight_property =
      is_min_cost_kind(options.algorithm) ? options.capacity_property : options.weight;
  request.direction = options.directed ? ProjectionDirection::kOutgoing : ProjectionDirection::kBoth;
  request.searched = options.algorithm == PathsAlgorithm::kDijkstra ||
                     options.algorithm == PathsAlgorithm::kDijkstraAllPairs;
  return request;
}

AlgorithmLimits paths_limits() { return AlgorithmLimits{}; }

Result<std::shared_ptr<arrow::RecordBatch>> run_paths_family(const PathsSources& sources,
                                                             std::optional<UuidBytes> source,
                                                             std::optional<UuidBytes> target,
                                                             const PathsOptions& options) {
  // Has to come first: the branches below dereference `source` and the prize property with no
  // check of their own.
  KW_TRY(validate_paths_options(source.has_value(), target.has_value(), options));
  const ProjectionRequest request = paths_projection_request(options);
  KW_ASSIGN_OR_RETURN(const auto kept, build_paths_projection(sources, request));
  // A reference into what `kept` owns, so `kept` must stay in scope until the output has been
  // built.
  const AlgorithmProjection& projection = *kept;
  const AlgorithmExecutionContext context(paths_limits());
  const A a = options.algorithm;
  AlgorithmRegistry registry;
  const auto add = [&](A algorithm, std::shared_ptr<const PathsObjectFields> fields) -> Status {
    auto st = registry.register_implementation(
        std::make_shared<PathsImplementation>(algorithm, std::move(fields)));
    if (!st) return fail(as_kw(std::move(st).error()));
    return {};
  };
  if (a == A::kMinSteinerTree || a == A::kPrizeCollectingSteinerTree) {
    const SteinerKind kind =
        a == A::kMinSteinerTree ? SteinerKind::kMinimum : SteinerKind::kPrizeCollecting;
    std::vector<UuidBytes> node_uuids;
    node_uuids.reserve(projection.nodes.size());
    for (const auto& uuid : projection.node_uuids) {
      if (context.is_cancelled()) return fail(as_kw(AlgorithmError::cancelled()));
      node_uuids.push_back(uuid);
    }
    // Needs the node UUIDs of the projection, which is why it runs here and not with the general
    // option checks. Of the source and target it is told just whether they were given.
    auto terminals = validate_steiner_options(kind, source.has_value(), target.has_value(),
                                              options, node_uuids, context);
    if (!terminals) return fail(as_kw(std::move(terminals).error()));
    auto fields = std::make_shared<PathsObjectFields>();
    fields->terminals =
        std::make_shared<const std::vector<UuidBytes>>(std::move(terminals->terminals));
    if (kind == SteinerKind::kPrizeCollecting) {
      KW_ASSIGN_OR_RETURN(const auto values, read_numeric_node_property(projection, sources.workspace,
                                                                        *options.prize_property));
      std::vector<PrizeEntry> table;
      table.reserve(projection.nodes.size());
      // Builds one entry per node in position order. A node without a value gets an explicit null
      // instead of 0 or a gap: with values for the first and third of three nodes, the table reads
      // value, null, value.
      for (size_t p = 0; p < projection.nodes.size(); ++p) {
        const auto it = values.find(projection.nodes[p]);
        table.push_back({it == values.end() ? NumericValue(NumericNull{}) : NumericValue(it->second),
                         projection.node_uuids[p]});
      }
      fields->prizes = std::make_shared<const std::vector<PrizeEntry>>(std::move(table));
      KW_TRY(add(A::kPrizeCollectingSteinerTree, std::move(fields)));
    } else {
      KW_TRY(add(A::kMinSteinerTree, std::move(fields)));
    }
  } else if (a == A::kGomoryHuTree) {
    // Empty fields are enough, because the Gomory-Hu body reads nothing but the projection and the
    // context.
    KW_TRY(add(A::kGomoryHuTree, std::make_shared<PathsObjectFields>()));
  } else {
    auto fields = std::make_shared<PathsObjectFields>();
    fields->source = *source;
    fields->target = target;
    fields->k = options.k;
    fields->weighted = options.weight.has_value();
    if (is_min_cost_kind(a)) {
      // Copies the capacity request and swaps the weight property, so relationship and direction
      // are the same in both projections before the table builder combines them.
      ProjectionRequest cost_request = request;
      cost_request.weight_property = options.cost_property;
      KW_ASSIGN_OR_RETURN(const auto kept_costs, build_paths_projection(sources, cost_request));
      const AlgorithmProjection& costs = *kept_costs;
      auto table = build_min_cost_flow_table(projection, costs);
      if (!table) return fail(as_kw(std::move(table).error()));
      fields->cost_edges = std::make_shared<const std::vector<CostFlowEdge>>(std::move(*table));
    }
    if (options.heuristic) {
      KW_ASSIGN_OR_RETURN(fields->heuristic,
                          numeric_by_position(projection, sources.workspace, *options.heuristic));
    }
    // The walk takes its count, length and seed from these resolved options, while Yen's search
    // reads the plain `k` field set above.
    if (a == A::kRandomWalk) {
      KW_ASSIGN_OR_RETURN(fields->walk, resolve_random_walk_options(target.has_value(), options.k,
                                                                    options.walk_length,
                                                                    options.seed));
    }
    // The implementations registered here share one field object, and the id chosen below decides
    // which of them runs. Fill the fields before this loop, since each implementation sees them
    // through a pointer to const.
    for (const A registered :
         {A::kBfs, A::kDfs, A::kDijkstra, A::kDijkstraAllPairs, A::kBellmanFord, A::kDeltaStepping,
          A::kFloydWarshall, A::kYens, A::kTransitiveClosure, A::kMaxFlow, A::kMaxFlowEdges,
          A::kMinCut, A::kMinCutEdges, A::kAstar}) {
      KW_TRY(add(registered, fields));
    }
    // Registered just when the cost table was built, which happens for the min-cost kinds alone.
    if (fields->cost_edges) {
      KW_TRY(add(A::kMinCostMaxFlow, fields));
      KW_TRY(add(A::kMinCostMaxFlowEdges, fields));
    }
    if (a == A::kRandomWalk) KW_TRY(add(A::kRandomWalk, fields));
  }
  const AlgorithmId id{AlgorithmFamily::kPaths, static_cast<uint8_t>(a)};
  auto output = registry.execute(id, projection, context);
  if (!output) return fail(as_kw(std::move(output).error()));
  auto table = build_algorithm_output(id.family, id.index, std::move(*output));
  if (!table) return fail(as_kw(std::move(table).error()));
  return std::move(*table);
}

// Strings go in behind their length, so a label and a property cannot run together: "ab" with "c"
// and "a" with "bc" give different bytes. A failure can come after part of the block has been
// hashed, so the caller must then drop the hasher, as the fingerprint does by returning.
Status hash_numeric_node_values(Sha256Hasher& hasher, std::string_view label,
                                std::string_view property, const AlgorithmProjection& projection,
                                const std::unordered_map<uint64_t, double>& values) {
  append_be64(hasher, label.size());
  hasher.update(label);
  append_be64(hasher, property.size());
  hasher.update(property);
  append_be64(hasher, projection.nodes.size());
  // Walking by position instead of iterating the map keeps the digest independent of the map's
  // unspecified order.
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    if (p >= projection.node_uuids.size()) {
      return fail(KwError::execution("numeric projection node has no UUID identity"));
    }
    const auto it = values.find(projection.nodes[p]);
    // A missing value ends the hash with an error; skipping the node would leave fewer entries
    // than the count written above.
    if (it == values.end()) {
      return fail(KwError::execution("numeric projection node has no property value"));
    }
    if (!std::isfinite(it->second)) {
      return fail(KwError::execution("numeric projection contains a non-finite value"));
    }
    hasher.update(std::span<const uint8_t>(projection.node_uuids[p]));
    // Hashes the exact bit pattern, so 0.0 and -0.0 produce different digests. NaN and the
    // infinities were turned away just above.
    append_be64(hasher, std::bit_cast<uint64_t>(it->second));
  }
  return {};
}

// Identifies the data and not the whole request: the source and target count just for validation,
// and neither `k` nor the walk seed is hashed.
Result<Sha256Digest> paths_projection_fingerprint(const PathsSources& sources, bool has_source,
                                                  bool has_target, const PathsOptions& options) {
  KW_TRY(validate_paths_options(has_source, has_target, options));
  const ProjectionRequest request = paths_projection_request(options);
  KW_ASSIGN_OR_RETURN(const auto kept, build_paths_projection(sources, request));
  const AlgorithmProjection& projection = *kept;
  Sha256Hasher hasher;
  // A leading tag separates these digests from other hashes over the same bytes. Changing the tag,
  // or the order of the blocks after it, changes each digest.
  hasher.update(std::string_view("knotwright_paths_projection_v1"));
  KW_ASSIGN_OR_RETURN(const auto base, algorithm_projection_fingerprint(projection));
  hasher.update(std::span<const uint8_t>(base));
  if (is_min_cost_kind(options.algorithm)) {
    ProjectionRequest cost_request = request;
    cost_request.weight_property = options.cost_property;
    KW_ASSIGN_OR_RETURN(const auto kept_costs, build_paths_projection(sources, cost_request));
    const AlgorithmProjection& costs = *kept_costs;
    KW_ASSIGN_OR_RETURN(const auto cost_digest, algorithm_projection_fingerprint(costs));
    hasher.update(std::string_view("cost"));
    hasher.update(std::span<const uint8_t>(cost_digest));
  }
  // The fixed order and the labels matter: one property used as the heuristic and the same one
  // used as the prize hash differently. An unset property adds no bytes.
  const std::pair<std::string_view, const std::optional<std::string>*> blocks[] = {
      {"heuristic", &options.heuristic}, {"prize", &options.prize_property}};
  for (const auto& [label, property] : blocks) {
    if (!*property) continue;
    KW_ASSIGN_OR_RETURN(const auto values,
                        read_numeric_node_property(projection, sources.workspace, **property));
    KW_TRY(hash_numeric_node_values(hasher, label, **property, projection, values));
  }
  return hasher.finish();
}

}  // namespace kw::algorithms
