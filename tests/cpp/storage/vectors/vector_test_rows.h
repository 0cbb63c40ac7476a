// Small vector fixtures the vector tests share: UUIDs by their last byte, flat snapshot rows, and
// a node table of chosen labels under a workspace.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "storage/catalog/parquet_file_write.h"
#include "storage/embeddings/vector_snapshot.h"
#include "storage/search/label_scan.h"
#include "storage/topology/table_schemas.h"
#include "storage/topology/topology_test_nodes.h"

namespace kw::storage::vector_testing {

inline NodeUuidBytes node(uint16_t id) {
  NodeUuidBytes u{};
  u[14] = static_cast<uint8_t>(id >> 8);
  u[15] = static_cast<uint8_t>(id);
  return u;
}

// Rows for ids 1..n (ascending), each with its vector.
inline VectorSnapshotRows rows_of(const std::vector<std::vector<float>>& vectors,
                                  uint16_t first_id = 1) {
  VectorSnapshotRows rows;
  for (size_t i = 0; i < vectors.size(); ++i) {
    rows.uuids.push_back(Uuid(node(static_cast<uint16_t>(first_id + i))));
    rows.values.insert(rows.values.end(), vectors[i].begin(), vectors[i].end());
    rows.updated_at.push_back(static_cast<int64_t>(i));
  }
  return rows;
}

inline std::vector<std::vector<float>> random_vectors(size_t n, size_t d, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (auto& v : out) {
    for (auto& x : v) x = value(gen);
  }
  return out;
}

inline EligibleNodes all_of(size_t n, uint16_t first_id = 1) {
  EligibleNodes out;
  for (size_t i = 0; i < n; ++i) out.push_back(node(static_cast<uint16_t>(first_id + i)));
  return out;
}

// topology/nodes.parquet with one row per (id, labels).
inline void write_nodes(const std::filesystem::path& root,
                        const std::vector<std::pair<uint16_t, std::vector<uint32_t>>>& nodes) {
  std::vector<topology_testing::TestNodeRow> rows;
  for (const auto& [id, labels] : nodes) rows.push_back({node(id), id, labels});
  // Written beside and renamed over, as graph writes replace it.
  const auto target = root / "topology" / "nodes.parquet";
  const auto temp = root / "topology" / "nodes.parquet.tmp";
  topology_testing::write_node_table(temp, rows);
  std::filesystem::rename(temp, target);
}

}  // namespace kw::storage::vector_testing
