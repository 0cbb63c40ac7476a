#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "exec/adjacency/adjacency_map.h"
#include "storage/adjacency/adjacency_delta.h"
#include "storage/adjacency/adjacency_files.h"

namespace kw::exec {

// Builds adjacency from the topology edge tables on every request; caches nothing. Also the
// provider of a context that carries no adjacency state.
class TopologyAdjacencySource final : public AdjacencyProvider {
 public:
  // `typed`: one edge table per relation type; otherwise the single untyped table.
  TopologyAdjacencySource(std::filesystem::path root, bool typed)
      : root_(std::move(root)), typed_(typed) {}

  const std::filesystem::path& root() const { return root_; }
  bool typed() const { return typed_; }

  Result<AdjacencyMapPtr> adjacency_for(std::string_view rel_type_name,
                                        uint8_t direction) const override;
  uint8_t cache_status(std::string_view, uint8_t) const override { return kCacheBuilding; }

 private:
  std::filesystem::path root_;
  bool typed_;
};

// The named columns of the topology edge rows, as `storage::read_edge_columns` gives them, with
// every column read on its own at once on the CPU pool: each decodes on its own thread, and a
// column another reader decoded already is found decoded. Reads that disagree in their rows are
// made again as one.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_edge_columns_apart(
    const std::filesystem::path& root, std::string_view rel, bool typed,
    const std::vector<std::string>& names);

Result<AdjacencyMapPtr> build_adjacency_from_topology(const TopologyAdjacencySource& source,
                                                      std::string_view rel_type_name,
                                                      uint8_t direction);

// The map of one key and direction from the persisted CSR files, with the deltas laid over them
// (none when `deltas` is empty).
Result<AdjacencyMapPtr> load_adjacency_from_index(
    const std::filesystem::path& root, std::string_view key, uint8_t direction,
    const std::vector<storage::AdjacencyManifestEntry>& entries,
    const std::vector<storage::AdjacencyDelta>& deltas);

}  // namespace kw::exec
