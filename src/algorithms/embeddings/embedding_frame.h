// The execution frame of the node embeddings: limits, run budget, the body, the table and the
// run's identity.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <arrow/type_fwd.h>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/embeddings/embedding_budget.h"
#include "algorithms/embeddings/embedding_digest.h"
#include "algorithms/embeddings/embedding_options.h"

namespace kw::algorithms {

// The request as the caller gave it, for the run's description.
struct EmbeddingInvocationTexts {
  std::optional<std::string> label;
  std::optional<std::string> relationship_type;
  std::optional<std::string> weight_property;
  bool directed = true;
};

// What a run with given inputs reports besides its table; a preparation reports it without
// drawing or computing anything.
struct EmbeddingInvocation {
  EmbeddingInvocationTexts invocation;
  EmbeddingOptions options;
  std::string algorithm;
  std::string algorithm_version;
  std::string rng_version;
  std::string rng_derivation;
  uint64_t seed = 0;
  std::string algorithm_schema_version;
  std::array<uint64_t, 5> limits{};
  uint64_t memory_limit = 0;
  uint64_t work_limit = 0;
  Sha256Digest projection_digest{};
};

struct EmbeddingRunResult : EmbeddingInvocation {
  std::shared_ptr<arrow::RecordBatch> table;
};

// The report of a run over `projection`, without running it.
Result<EmbeddingInvocation> describe_embedding_run(const AlgorithmProjection& projection,
                                                  const ValidatedEmbeddingRequest& request,
                                                  const EmbeddingInvocationTexts& invocation,
                                                  const AlgorithmLimits& limits,
                                                  uint64_t memory_limit, uint64_t work_limit,
                                                  const HashGnnTypeLabels* type_labels);

Result<EmbeddingRunResult> execute_embedding(const AlgorithmProjection& projection,
                                             const ValidatedEmbeddingRequest& request,
                                             const EmbeddingInvocationTexts& invocation,
                                             const AlgorithmExecutionContext& context,
                                             uint64_t memory_limit, uint64_t work_limit,
                                             const HashGnnTypeLabels* type_labels);

}  // namespace kw::algorithms
