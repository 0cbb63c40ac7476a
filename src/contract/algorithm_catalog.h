// The analyst verbs' algorithm vocabulary: families, names, output columns and the defaults of
// the configurable embedding algorithms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"

namespace kw {

enum class AlgorithmFamily : uint8_t { kRank, kCluster, kSimilar, kPaths, kAnalyze };

// "rank", "cluster", "similar", "paths", "analyze".
std::string_view family_verb(AlgorithmFamily family);

struct AlgorithmId {
  AlgorithmFamily family;
  uint8_t index;

  bool operator==(const AlgorithmId&) const = default;
};

// The names of a family in index order.
std::span<const std::string_view> family_algorithm_names(AlgorithmFamily family);

Result<AlgorithmId> parse_algorithm(AlgorithmFamily family, std::string_view name);

// For the message of an unknown `by=` name, the verb's catalogued names as one line (an
// exception note), so a misspelt name can be found without the docs; nullopt for any other text.
std::optional<std::string> catalogued_names_note(std::string_view message);
std::string_view algorithm_name(AlgorithmId id);

enum class OutputColumnKind : uint8_t {
  kUuid,
  kUuidList,
  kVector,
  kText,
  kBool,
  kUnsignedCount,
  kSignedId,
  kReal,
};

// "fixed_size_binary_16", "list_fixed_size_binary_16", "list_float32", "utf8", "bool", "u64",
// "i64", "f64".
std::string_view canonical_kind_name(OutputColumnKind kind);

struct OutputColumn {
  std::string_view name;
  OutputColumnKind kind;
  bool nullable;

  bool operator==(const OutputColumn&) const = default;
};

struct OutputShape {
  std::span<const OutputColumn> columns;
  bool family_flag;  // true for the rank and cluster families
};

OutputShape algorithm_output_columns(AlgorithmId id);

struct FastRpOptions {
  uint64_t dimensions = 128;
  std::vector<double> iteration_weights = {0.0, 1.0, 1.0};
  std::vector<std::string> feature_properties;
  double feature_weight = 0.0;
  double normalization_strength = 0.0;
  uint64_t seed = 0;

  static FastRpOptions defaults() { return {}; }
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
  std::string aggregator = "mean";

  static GraphSageOptions defaults() { return {}; }
};

}  // namespace kw
