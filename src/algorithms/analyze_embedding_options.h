// The settings of the analyze family's four embedding members, as read from the caller's
// `embedding_options`, and the request that carries them to the embedding road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "contract/algorithm_catalog.h"
#include "contract/error.h"

namespace kw::algorithms {

struct Node2VecOptions {
  uint64_t dimensions = 128;
  uint64_t walk_length = 80;
  uint64_t walks_per_node = 10;
  double p = 1.0;
  double q = 1.0;
  uint64_t window_size = 10;
  uint64_t negative_samples = 5;
  uint64_t epochs = 1;
  double learning_rate = 0.025;
  uint64_t seed = 0;
};

struct HashGnnOptions {
  std::optional<std::string> node_type_property;
  std::optional<std::string> relationship_type_property;
  uint64_t dimensions = 256;
  uint64_t iterations = 2;
  double embedding_density = 0.25;
  uint64_t seed = 0;
  bool heterogeneous = false;
};

// Exactly the record of the requested member.
using EmbeddingOptions = std::variant<Node2VecOptions, GraphSageOptions, FastRpOptions, HashGnnOptions>;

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
