#include "algorithms/similar/similar_family.h"

#include <cmath>

#include "algorithms/framework/message_format.h"
#include "algorithms/projection/node_property_projection.h"
#include "algorithms/projection/vector_projection.h"
#include "algorithms/projection/projection_fingerprint.h"
#include "algorithms/framework/selector_text.h"
#include "algorithms/similar/similar_implementations.h"
#include "contract/algorithm_catalog.h"
#include "contract/hashing/fingerprint.h"

namespace kw::algorithms {

namespace {

std::string similar_name(uint8_t algorithm) {
  return std::string(algorithm_name(AlgorithmId{AlgorithmFamily::kSimilar, algorithm}));
}

KwError invalid(uint8_t algorithm, std::string_view pattern) {
  return KwError::validation(format_message(pattern, similar_name(algorithm)));
}

bool needs_vectors(uint8_t algorithm) {
  return algorithm == kKnnIndex || algorithm == kFilteredKnnIndex || algorithm == kCosineIndex;
}

bool nodes_only(uint8_t algorithm) { return algorithm == kKnnIndex || algorithm == kCosineIndex; }

AlgorithmProjection empty_projection() {
  AlgorithmProjection empty;
  empty.offsets.assign(1, 0);
  return empty;
}

}  // namespace

Result<AlgorithmProjection> prepare_similar_projection(const SimilarSource& source,
                                                       const SimilarRequest& request) {
  const uint8_t algorithm = request.algorithm;
  if (request.vector_property) {
    const std::string& property = *request.vector_property;
    if (is_invalid_selector_text(property)) {
      return fail(KwError::validation("invalid similar vector property " + quote_literal(property)));
    }
    if (!needs_vectors(algorithm)) {
      return fail(invalid(algorithm, "similar.{} does not accept vector_property"));
    }
    if (nodes_only(algorithm) && request.via) {
      return fail(invalid(algorithm, "similar.{} does not accept via"));
    }
  } else if (needs_vectors(algorithm)) {
    return fail(invalid(algorithm, "similar.{} requires vector_property"));
  }
  const std::string selector = request.via.value_or("*");
  if (is_invalid_selector_text(selector)) {
    return fail(KwError::validation("invalid similar relationship selector " +
                                    quote_literal(selector)));
  }
  if (request.k == 0) return fail(KwError::validation("similar k must be positive"));

  AlgorithmProjection projection;
  if (!source.label_id) {
    // A label the runtime catalog does not know selects no node.
    projection = empty_projection();
  } else if (nodes_only(algorithm)) {
    KW_ASSIGN_OR_RETURN(projection, build_node_projection(source.workspace, source.label_id));
  } else {
    ProjectionRequest projection_request;
    projection_request.label = source.label_id;
    projection_request.relationship = selector;
    projection_request.direction = ProjectionDirection::kOutgoing;
    KW_ASSIGN_OR_RETURN(projection,
                        build_algorithm_projection(source.adjacency, source.workspace,
                                                   source.typed_edges, projection_request));
  }
  if (needs_vectors(algorithm)) {
    KW_TRY(build_vector_projection(projection, source.workspace, source.vector_tables,
                                   *request.vector_property));
    KW_TRY(validate_similar_vectors(projection, *request.vector_property, algorithm));
  }
  return projection;
}

Status validate_similar_vectors(const AlgorithmProjection& projection,
                                std::string_view vector_property, uint8_t algorithm) {
  const uint64_t n = projection.nodes.size();
  if (n == 0) return ok();
  const auto missing = [] { return fail(KwError::execution("validated KNN vector is missing")); };
  if (projection.features.empty()) return missing();
  const std::string name = similar_name(algorithm);
  const std::string quoted = quote_literal(vector_property);
  for (uint64_t p = 0; p < n; ++p) {
    if (p >= projection.features.size()) return missing();
    double sum = 0.0;
    for (double x : projection.features[p]) {
      sum += x * x;
      if (!std::isfinite(sum)) {
        return fail(KwError::validation(
            format_message("similar.{} vector property {} has infinite norm", name, quoted)));
      }
    }
    if (sum == 0.0) {
      return fail(KwError::validation(
          format_message("similar.{} vector property {} has zero norm", name, quoted)));
    }
  }
  return ok();
}

Result<std::shared_ptr<arrow::RecordBatch>> run_similar_family(const SimilarSource& source,
                                                               const SimilarRequest& request) {
  KW_ASSIGN_OR_RETURN(const auto projection, prepare_similar_projection(source, request));
  AlgorithmRegistry registry;
  const AlgorithmImplementationPtr implementations[] = {
      std::make_shared<NodeSimilarity>(request.k),
      std::make_shared<CosineKnn>(request.k, false),
      std::make_shared<CosineKnn>(request.k, true),
      std::make_shared<FilteredKnn>(request.k),
      std::make_shared<FilteredNodeSimilarity>(request.k),
  };
  for (const auto& implementation : implementations) {
    if (auto st = registry.register_implementation(implementation); !st) {
      return fail(map_algorithm_error(std::move(st).error()));
    }
  }
  const AlgorithmExecutionContext context;
  const AlgorithmId id{AlgorithmFamily::kSimilar, request.algorithm};
  auto output = registry.execute(id, projection, context);
  if (!output) return fail(map_algorithm_error(std::move(output).error()));
  auto table = build_algorithm_output(id.family, id.index, std::move(*output));
  if (!table) return fail(map_algorithm_error(std::move(table).error()));
  return std::move(*table);
}

Result<Sha256Digest> prepare_similar_descriptor(const SimilarSource& source,
                                                const SimilarRequest& request) {
  KW_ASSIGN_OR_RETURN(const auto projection, prepare_similar_projection(source, request));
  return algorithm_projection_fingerprint(projection);
}

}  // namespace kw::algorithms
