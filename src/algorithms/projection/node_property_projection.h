// Per-node values read from stored node properties for the projection's nodes: feature rows,
// numbers and partition labels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"

namespace kw::storage {
struct PropertyValue;
}

namespace kw::algorithms {

inline constexpr uint64_t kMaxVectorNodes = 4096;
inline constexpr uint64_t kMaxFeatureCells = 16'777'216;
// Integers beyond it do not convert to a double exactly.
inline constexpr int64_t kExactFeatureInteger = int64_t{1} << 53;

// The node UUID as the property messages spell it, and the validation failure they raise.
std::string node_uuid_text(const UuidBytes& uuid);
KwError projection_invalid(std::string message);

// Replaces the projection's feature rows; the map must cover exactly the projection's nodes.
Status attach_features(AlgorithmProjection& projection,
                       const std::unordered_map<uint64_t, std::vector<double>>& rows);

// Node surrogate to number, one entry per node, from every node property table.
Result<std::unordered_map<uint64_t, double>> read_numeric_node_property(
    const AlgorithmProjection& projection, const std::filesystem::path& workspace,
    std::string_view property);

// Partition labels of the selected nodes, one per distinct node UUID in ascending UUID order
// (position i of both lists is the i-th distinct UUID).
struct PartitionColumn {
  std::vector<UuidBytes> uuids;
  std::vector<std::string> labels;
};

// The labels read column by column from every node property table: no per-node map, one
// search per stored row. The same values and failures as `read_partition_node_property`.
Result<PartitionColumn> read_partition_column(const AlgorithmProjection& projection,
                                              const std::filesystem::path& workspace,
                                              std::string_view property);

// Node UUID to partition label, one entry per node, from every node property table.
Result<std::map<UuidBytes, std::string>> read_partition_node_property(
    const AlgorithmProjection& projection, const std::filesystem::path& workspace,
    std::string_view property);

KwError feature_value_error(const UuidBytes& node, std::string_view property);

// A finite float, or an integer of magnitude at most 2^53.
std::optional<double> exact_feature_number(const storage::PropertyValue& value);

}  // namespace kw::algorithms
