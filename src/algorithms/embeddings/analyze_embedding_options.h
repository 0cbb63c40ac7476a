// The request that carries the analyze family's four embedding members' settings, as read
// from the caller's `embedding_options`, to the embedding road (the option records themselves
// are the embedding code's own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "contract/algorithm_catalog.h"
#include "algorithms/embeddings/embedding_options.h"
#include "contract/error.h"

namespace kw::algorithms {

struct EmbeddingAnalyzeRequest {
  uint8_t algorithm = 29;  // node2vec 29, graphsage 30, fast_random_projection 31, hashgnn 32
  std::optional<std::string> via;
  std::optional<std::string> weight;
  bool directed = true;
  EmbeddingOptions options;
};

// The defaults of the member at `algorithm` (29 to 32).
EmbeddingOptions default_embedding_options(uint8_t algorithm);

// The member's own range checks of its settings, the selector and weight rules and `directed`.
Status validate_embedding_request(const EmbeddingAnalyzeRequest& request);

}  // namespace kw::algorithms
