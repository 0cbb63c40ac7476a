#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "exec/adjacency_construction.h"
#include "exec/adjacency_map.h"

namespace kw::exec {

// The engine's one adjacency holder: prefers the persisted index (with its deltas), falls back
// to the topology edge tables, rebuilds a stale index, and caches maps until invalidated.
class AdjacencyState final : public AdjacencyProvider {
 public:
  struct Empty {};
  struct NoIndex {};
  struct Unreadable {};
  struct Loaded {
    std::vector<storage::AdjacencyManifestEntry> entries;
    std::shared_ptr<const std::vector<storage::AdjacencyDelta>> deltas;
    uint64_t generation = 0;
    bool usable = false;
  };
  using IndexState = std::variant<Empty, NoIndex, Unreadable, Loaded>;

  // `typed`: the engine's ontology-loaded flag (one edge table per relation type).
  AdjacencyState(std::filesystem::path root, bool typed)
      : root_(root), topology_(std::move(root), typed) {}

  const std::filesystem::path& root() const { return root_; }

  void invalidate();
  void refresh_if_stale();

  Result<AdjacencyMapPtr> adjacency_for(std::string_view rel_type_name,
                                        uint8_t direction) const override;
  uint8_t cache_status(std::string_view rel_type_name, uint8_t direction) const override;

  // The index state as the next request would see it (loads it when unknown).
  IndexState snapshot() const;

 private:
  using CacheKey = std::pair<std::string, uint8_t>;
  void cache_put(const std::string& key, uint8_t direction, const AdjacencyMapPtr& map) const;
  Result<AdjacencyMapPtr> rebuild(std::string_view name, const std::string& key,
                                  uint8_t direction) const;

  std::filesystem::path root_;
  TopologyAdjacencySource topology_;
  mutable std::mutex state_lock_;  // "adjacency state lock"
  mutable IndexState state_ = Empty{};
  mutable std::mutex cache_lock_;  // "adjacency cache lock"
  mutable std::map<CacheKey, AdjacencyMapPtr> cache_;
};

// Whether manifest entries cover a key in a direction (both needs out and in).
bool manifest_covers(const std::vector<storage::AdjacencyManifestEntry>& entries,
                     std::string_view key, uint8_t direction);

}  // namespace kw::exec
