// The analyze verb's node embeddings: node2vec, graphsage, fast_random_projection, hashgnn, and
// their prepared invocations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

#include "algorithms/embeddings/embedding_options.h"
#include "api/engine/engine.h"
#include "invocation/invocation_descriptor.h"

namespace kw::api {

struct AnalyzeEmbeddingOptions {
  std::optional<std::string> via;
  std::optional<std::string> weight;
  // Absent: true, except for graphsage, which defaults to false.
  std::optional<bool> directed;
  algorithms::EmbeddingOptions options;
};

// The request the checks and the run take; `analyze_index` is the analyze catalogue position.
algorithms::EmbeddingRequest embedding_request(uint8_t analyze_index,
                                               const AnalyzeEmbeddingOptions& options);

// An absent label selects every node.
Result<std::shared_ptr<arrow::RecordBatch>> analyze_embedding(
    const KnotWright& engine, std::optional<std::string_view> label, uint8_t analyze_index,
    const AnalyzeEmbeddingOptions& options);

// The embedding descriptor over the current projection and its node features, with every
// resolved option as a parameter; runs nothing.
invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_embedding_invocation(
    const KnotWright& engine, std::optional<std::string_view> label, uint8_t analyze_index,
    const AnalyzeEmbeddingOptions& options);

}  // namespace kw::api
