// The option sets of the four node embeddings, the request that carries them and the checks
// every request passes before anything is computed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/error.h"

namespace kw::algorithms {

inline constexpr uint8_t kNode2VecIndex = 29;
inline constexpr uint8_t kGraphSageIndex = 30;
inline constexpr uint8_t kFastRpIndex = 31;
inline constexpr uint8_t kHashGnnIndex = 32;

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
  bool operator==(const Node2VecOptions&) const = default;
};

struct GraphSageOptions {
  std::vector<uint64_t> sample_sizes = {25, 10};
  std::vector<std::string> feature_properties;
  uint64_t dimensions = 256;
  uint64_t hidden_dimensions = 256;
  uint64_t layers = 2;
  uint64_t epochs = 1;
  uint64_t negative_samples = 20;
  double learning_rate = 0.000002;
  uint64_t seed = 0;
  bool operator==(const GraphSageOptions&) const = default;
};

struct FastRpOptions {
  std::vector<double> iteration_weights = {0.0, 1.0, 1.0};
  std::vector<std::string> feature_properties;
  uint64_t dimensions = 128;
  double normalization_strength = 0.0;
  double feature_weight = 0.0;
  uint64_t seed = 0;
  bool operator==(const FastRpOptions&) const = default;
};

struct HashGnnOptions {
  std::optional<std::string> node_type_property;
  std::optional<std::string> relationship_type_property;
  uint64_t dimensions = 256;
  uint64_t iterations = 2;
  double embedding_density = 0.25;
  uint64_t seed = 0;
  bool heterogeneous = false;
  bool operator==(const HashGnnOptions&) const = default;
};

using EmbeddingOptions = std::variant<Node2VecOptions, GraphSageOptions, FastRpOptions,
                                      HashGnnOptions>;

// The caller's request; `algorithm` is the analyze catalogue position.
struct EmbeddingRequest {
  std::optional<std::string> relationship_type;
  std::optional<std::string> weight_property;
  EmbeddingOptions options;
  bool directed = true;
  uint8_t algorithm = kNode2VecIndex;
};

struct ValidatedEmbeddingRequest {
  std::optional<std::string> relationship_type;
  std::optional<std::string> weight_property;
  EmbeddingOptions options;
  std::string algorithm_version;
  bool directed = true;
};

bool is_embedding_algorithm(uint8_t algorithm);
// The catalogue name of an embedding position; empty otherwise.
std::string embedding_algorithm_name(uint8_t algorithm);
// "node2vec-v1", "graphsage-unsupervised-v1", "fastrp-v1", "hashgnn-v1"; empty otherwise.
std::string_view embedding_algorithm_version(uint8_t algorithm);
// The catalogue position of the option set's algorithm.
uint8_t embedding_options_algorithm(const EmbeddingOptions& options);
uint64_t embedding_dimensions(const EmbeddingOptions& options);
uint64_t embedding_seed(const EmbeddingOptions& options);

// The validation failure of a refused embedding option or property value.
std::unexpected<KwError> embedding_invalid(std::string message);
bool is_knowledge_layer_field(std::string_view name);
Status validate_property_name_list(std::string_view list_name,
                                   const std::vector<std::string>& names, bool required);
Result<ValidatedEmbeddingRequest> validate_embedding_options(const EmbeddingRequest& request);
Status run_embedding_algorithm(const EmbeddingRequest& request);

}  // namespace kw::algorithms
