#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/adjacency/adjacency_csr.h"
#include "exec/adjacency/adjacency_map.h"
#include "exec/adjacency/adjacency_stamp.h"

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
      : root_(root), topology_(std::move(root), typed), derived_budget_(default_derived_budget()) {}

  // A quarter of the default statement memory limit.
  static uint64_t default_derived_budget();

  const std::filesystem::path& root() const { return root_; }
  bool typed() const { return topology_.typed(); }

  void invalidate();
  // A stamp of the workspace taken before anything of this state was loaded, used by its first
  // load instead of listing the workspace again.
  void seed_stamp(WorkspaceStamp stamp);
  // Keeps everything while the files it was read from are unchanged.
  void refresh_if_stale();

  Result<AdjacencyMapPtr> adjacency_for(std::string_view rel_type_name,
                                        uint8_t direction) const override;
  uint8_t cache_status(std::string_view rel_type_name, uint8_t direction) const override;
  // Read and kept as `adjacency_for` keeps maps, apart from them.
  Result<AdjacencyCsrPtr> csr_for(std::string_view rel_type_name, uint8_t direction) const;

  // The index state as the next request would see it (loads it when unknown).
  IndexState snapshot() const;

  // Values derived from this adjacency and the same files (the algorithm projections), dropped
  // with the cached maps. A value is kept only when nothing was dropped since `epoch()` was
  // read before the reads it was made of. `bytes` is what the value holds: the kept values
  // together stay within `derived_budget()`, the least recently used going first, and a value
  // larger than the whole budget is not kept.
  uint64_t epoch() const;
  std::shared_ptr<const void> derived(const std::string& key) const;
  void keep_derived(const std::string& key, std::shared_ptr<const void> value, uint64_t epoch,
                    uint64_t bytes = 0) const;
  void set_derived_budget(uint64_t bytes) const;
  uint64_t derived_budget() const;
  uint64_t derived_bytes() const;
  // The largest value kept now, by its bytes; 0 when none is.
  uint64_t largest_derived() const;
  // Lets the least recently used values go until `bytes` more fit in the budget: called before
  // a value is built, so that what is kept from earlier never adds to the peak of the build.
  void make_room_for_derived(uint64_t bytes) const;

 private:
  using CacheKey = std::pair<std::string, uint8_t>;
  void cache_put(const std::string& key, uint8_t direction, const AdjacencyMapPtr& map,
                 uint64_t epoch) const;
  void csr_put(const std::string& key, uint8_t direction, const AdjacencyCsrPtr& csr,
               uint64_t epoch) const;
  void drop_cached() const;
  Result<AdjacencyMapPtr> rebuild(std::string_view name, const std::string& key,
                                  uint8_t direction, uint64_t epoch) const;
  // Builds the index again and takes it as the state; none when the build failed.
  std::optional<std::vector<storage::AdjacencyManifestEntry>> rebuild_index() const;
  Result<AdjacencyCsrPtr> rebuild_csr(std::string_view name, const std::string& key,
                                      uint8_t direction, uint64_t epoch) const;

  std::filesystem::path root_;
  TopologyAdjacencySource topology_;
  mutable std::mutex state_lock_;  // "adjacency state lock"
  mutable IndexState state_ = Empty{};
  // Taken before the state was loaded; none when the workspace could not be inspected.
  mutable std::optional<WorkspaceStamp> stamp_;
  mutable std::optional<WorkspaceStamp> seed_;  // for the first load only
  mutable std::mutex cache_lock_;  // "adjacency cache lock"
  mutable std::map<CacheKey, AdjacencyMapPtr> cache_;
  mutable std::map<CacheKey, AdjacencyCsrPtr> csr_cache_;
  // At most kMaxDerived values, the oldest kept first: an engine asked for many different
  // projections holds only the latest few.
  static constexpr size_t kMaxDerived = 4;
  struct Derived {
    std::string key;
    std::shared_ptr<const void> value;
    uint64_t bytes = 0;
  };
  // Lets the oldest values go into `out` until `bytes` more fit (all of them when `bytes` alone
  // is past the budget). Under `cache_lock_`.
  void evict_for(uint64_t bytes, std::vector<std::shared_ptr<const void>>& out) const;
  mutable std::vector<Derived> derived_;
  mutable uint64_t derived_bytes_ = 0;
  mutable uint64_t derived_budget_;
  mutable uint64_t epoch_ = 0;
};

// Whether manifest entries cover a key in a direction (both needs out and in).
bool manifest_covers(const std::vector<storage::AdjacencyManifestEntry>& entries,
                     std::string_view key, uint8_t direction);

}  // namespace kw::exec
