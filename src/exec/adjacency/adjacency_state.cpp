/*
 * Serves adjacency from memory, from the persisted index with its deltas, or from the topology
 * edge tables, and keeps values that others derived from it. A request looks in its cache, takes a
 * snapshot of the index state, and then loads, rebuilds or reads the tables. The index state and
 * its stamp are guarded by state_lock_, the caches and the epoch by cache_lock_; where both are
 * held, state_lock_ is taken first. Each drop raises the epoch, and a result is cached only if the
 * epoch is still the one noted when its request began.
 */
#include "exec/adjacency/adjacency_state.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "exec/adjacency/adjacency_csr.h"
#include "relational/config.h"
#include "storage/adjacency/adjacency_build.h"
#include "storage/topology/generation_counters.h"

namespace kw::exec {
namespace {

namespace fs = std::filesystem;
using storage::AdjacencyDirection;

int64_t now_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A clock set before 1970 gives 0, so the build time is never negative.
  if (micros < 0) return 0;
  return std::min<int64_t>(micros, std::numeric_limits<int64_t>::max());
}

bool has_entry(const std::vector<storage::AdjacencyManifestEntry>& entries, std::string_view key,
               AdjacencyDirection direction) {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
    return e.relation_type == key && e.direction == direction;
  });
}

// Tests that the entry exists, through the status call that does not throw; the file is not
// opened.
bool file_readable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// With `fresh`, a stamp taken just now: an index directory it did not find is not there.
AdjacencyState::IndexState load_index_state(const fs::path& root, const WorkspaceStamp* fresh) {
  if (fresh != nullptr) {
    static const std::string relative = storage::adjacency_index_dir(fs::path()).generic_string();
    // The binary search relies on workspace_stamp having sorted the entries by this same path. A
    // hit spares nothing; a miss spares every look at the disk below.
    if (!std::ranges::binary_search(fresh->files, relative, {}, &FileStamp::relative)) {
      return AdjacencyState::NoIndex{};
    }
  }
  const fs::path dir = storage::adjacency_index_dir(root);
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) return AdjacencyState::NoIndex{};
  auto generation = storage::read_topology_generation(root);
  // An index that is there but cannot be read is kept apart from one that is absent: both send
  // requests to the edge tables, but cache_status reports a miss for the first and building for
  // the second.
  if (!generation) return AdjacencyState::Unreadable{};
  auto entries = storage::read_adjacency_manifest(root);
  if (!entries) return AdjacencyState::Unreadable{};
  AdjacencyState::Loaded loaded;
  loaded.entries = std::move(*entries);
  loaded.generation = *generation;
  // Set before the early returns, so `deltas` is never null and callers may dereference it
  // unchecked.
  loaded.deltas = std::make_shared<const std::vector<storage::AdjacencyDelta>>();
  // The returns that leave `usable` false make the next request rebuild the index.
  if (loaded.entries.empty()) return loaded;
  const uint64_t built = loaded.entries.front().topology_generation;
  const bool same = std::all_of(loaded.entries.begin(), loaded.entries.end(),
                                [&](const auto& e) { return e.topology_generation == built; });
  // One delta range must fit all entries, so they have to share a generation, and it must not lie
  // ahead of the topology's.
  if (!same || built > *generation) return loaded;
  if (built == *generation) {
    loaded.usable = true;
    return loaded;
  }
  // An index built at generation 5 under a topology at 7 is brought up to date with the deltas
  // between the two. If they cannot be loaded the index stays unusable.
  auto deltas = storage::load_deltas(root, built, *generation);
  if (!deltas) return loaded;
  loaded.deltas = std::make_shared<const std::vector<storage::AdjacencyDelta>>(std::move(*deltas));
  loaded.usable = true;
  return loaded;
}

}  // namespace

// Both directions are served from the out and in files together, so both entries are needed. A
// direction byte other than out or in counts as both.
bool manifest_covers(const std::vector<storage::AdjacencyManifestEntry>& entries,
                     std::string_view key, uint8_t direction) {
  const bool out = has_entry(entries, key, AdjacencyDirection::kOut);
  const bool in = has_entry(entries, key, AdjacencyDirection::kIn);
  if (direction == kDirOut) return out;
  if (direction == kDirIn) return in;
  return out && in;
}

// Loads the state on first use, under the lock, so that requests arriving together load it once.
// The caller gets a copy and can work on it unlocked while another thread replaces the state.
AdjacencyState::IndexState AdjacencyState::snapshot() const {
  std::lock_guard lock(state_lock_);
  if (std::holds_alternative<Empty>(state_)) {
    bool fresh = false;
    // The stamp is settled before the index is read, so a file changed in between differs from it
    // at the next refresh. A seed may be older than this moment, so it is not passed on as fresh.
    if (seed_) {
      stamp_ = std::move(seed_);
      // A moved-from optional still counts as holding a value; without the reset the spent seed
      // would be used again after the next invalidation.
      seed_.reset();
    } else {
      stamp_ = workspace_stamp(root_);
      fresh = stamp_.has_value();
    }
    state_ = load_index_state(root_, fresh ? &*stamp_ : nullptr);
  }
  return state_;
}

uint64_t AdjacencyState::default_derived_budget() {
  // A default limit of 8 GiB gives 2 GiB for derived values.
  return relational::default_memory_limit_bytes() / 4;
}

// Lists already handed out live on through their shared pointers. The raised epoch turns away
// results of requests that started before the drop.
void AdjacencyState::drop_cached() const {
  std::lock_guard lock(cache_lock_);
  cache_.clear();
  csr_cache_.clear();
  derived_.clear();
  derived_bytes_ = 0;
  ++epoch_;
}

void AdjacencyState::seed_stamp(WorkspaceStamp stamp) {
  std::lock_guard lock(state_lock_);
  // Ignored once a state is loaded: the stamp has to describe the files as they were before that
  // load.
  if (std::holds_alternative<Empty>(state_)) seed_ = std::move(stamp);
}

void AdjacencyState::invalidate() {
  {
    std::lock_guard lock(state_lock_);
    // The state goes before the caches. The other way round, a request between the two steps could
    // note the new epoch, read the old state and cache lists that nothing would then drop.
    state_ = Empty{};
    seed_.reset();
  }
  drop_cached();
}

// Compares a new stamp with the one the state was loaded under and drops as little as the
// difference allows. A stamp that could not be taken counts as a difference.
void AdjacencyState::refresh_if_stale() {
  std::lock_guard lock(state_lock_);
  if (std::holds_alternative<Empty>(state_)) return;
  auto now = workspace_stamp(root_);
  if (now && stamp_ && *now == *stamp_) return;
  if (const auto* loaded = std::get_if<Loaded>(&state_); loaded != nullptr && loaded->usable) {
    const auto generation = storage::read_topology_generation(root_);
    if (generation && *generation == loaded->generation) {
      // The index still answers for this generation; what was derived may have read other
      // files (edge properties), so it goes.
      {
        // Takes the cache lock inside the state lock. Requests release the cache lock before they
        // call snapshot, and code that held it across that call could deadlock with this.
        std::lock_guard cache(cache_lock_);
        derived_.clear();
        derived_bytes_ = 0;
        ++epoch_;
      }
      // If `now` is empty, the next refresh finds no stamp to compare and comes through here
      // again.
      stamp_ = std::move(now);
      return;
    }
  }
  state_ = Empty{};
  drop_cached();
}

void AdjacencyState::cache_put(const std::string& key, uint8_t direction,
                               const AdjacencyMapPtr& map, uint64_t epoch) const {
  std::lock_guard lock(cache_lock_);
  // A drop since the request began means the map may come from files that have changed. It is not
  // cached, but the caller still gets it.
  if (epoch != epoch_) return;
  cache_[{key, direction}] = map;
}

void AdjacencyState::csr_put(const std::string& key, uint8_t direction,
                             const AdjacencyCsrPtr& csr, uint64_t epoch) const {
  std::lock_guard lock(cache_lock_);
  if (epoch != epoch_) return;
  csr_cache_[{key, direction}] = csr;
}

// Meant to be read before the sources of a derived value are, and then handed to keep_derived,
// which refuses the value if anything was dropped meanwhile.
uint64_t AdjacencyState::epoch() const {
  std::lock_guard lock(cache_lock_);
  return epoch_;
}

// Null when nothing is kept under the key. The type is lost here, so the caller must cast back to
// the type it stored. Asking for a in [a, b, c] leaves [b, c, a], and eviction starts at the
// front.
std::shared_ptr<const void> AdjacencyState::derived(const std::string& key) const {
  std::lock_guard lock(cache_lock_);
  const auto it = std::ranges::find(derived_, key, &Derived::key);
  if (it == derived_.end()) return nullptr;
  // A value asked for again goes last: the projection several members read outlives the
  // values asked for once since it was kept.
  std::rotate(it, it + 1, derived_.end());
  return derived_.back().value;
}

// Needs cache_lock_ held. With a budget of 100, values of 60 and 30 and a request for 40, the 60
// goes, since 90 > 100 - 40, and the 30 stays. Values are moved to `out` so that freeing large
// ones does not happen under the lock.
void AdjacencyState::evict_for(uint64_t bytes,
                               std::vector<std::shared_ptr<const void>>& out) const {
  while (!derived_.empty() &&
         (bytes > derived_budget_ || derived_bytes_ > derived_budget_ - bytes)) {
    derived_bytes_ -= derived_.front().bytes;
    out.push_back(std::move(derived_.front().value));
    derived_.erase(derived_.begin());
  }
}

void AdjacencyState::keep_derived(const std::string& key, std::shared_ptr<const void> value,
                                  uint64_t epoch, uint64_t bytes) const {
  std::vector<std::shared_ptr<const void>> evicted;  // released after the lock
  std::lock_guard lock(cache_lock_);
  if (epoch != epoch_) return;
  // The old value of the key goes first, so its bytes are not counted twice. It goes even when the
  // new value then proves too large to keep.
  if (const auto it = std::ranges::find(derived_, key, &Derived::key); it != derived_.end()) {
    derived_bytes_ -= it->bytes;
    evicted.push_back(std::move(it->value));
    derived_.erase(it);
  }
  // Too large to keep at all: the caller holds it for as long as it needs it.
  if (bytes > derived_budget_) return;
  // A limit on the number of values beside the one on bytes. Each call adds at most one, so
  // dropping one is enough.
  if (derived_.size() >= kMaxDerived) {
    derived_bytes_ -= derived_.front().bytes;
    evicted.push_back(std::move(derived_.front().value));
    derived_.erase(derived_.begin());
  }
  evict_for(bytes, evicted);
  derived_.push_back(Derived{key, std::move(value), bytes});
  derived_bytes_ += bytes;
}

void AdjacencyState::set_derived_budget(uint64_t bytes) const {
  // Declared before the lock guard: locals are destroyed in reverse order, so the values are freed
  // after the unlock.
  std::vector<std::shared_ptr<const void>> evicted;
  std::lock_guard lock(cache_lock_);
  derived_budget_ = bytes;
  // With 0 bytes asked for, this drops the oldest values until the rest fit the new budget.
  evict_for(0, evicted);
}

uint64_t AdjacencyState::derived_budget() const {
  std::lock_guard lock(cache_lock_);
  return derived_budget_;
}

uint64_t AdjacencyState::derived_bytes() const {
  std::lock_guard lock(cache_lock_);
  return derived_bytes_;
}

uint64_t AdjacencyState::largest_derived() const {
  std::lock_guard lock(cache_lock_);
  uint64_t largest = 0;
  for (const auto& entry : derived_) largest = std::max(largest, entry.bytes);
  return largest;
}

// Reserves nothing: it evicts until `bytes` would fit, and a later keep_derived checks again.
void AdjacencyState::make_room_for_derived(uint64_t bytes) const {
  std::vector<std::shared_ptr<const void>> evicted;
  std::lock_guard lock(cache_lock_);
  evict_for(bytes, evicted);
}

Result<AdjacencyMapPtr> AdjacencyState::adjacency_for(std::string_view rel_type_name,
                                                      uint8_t direction) const {
  const std::string key = relation_type_key(rel_type_name);
  uint64_t epoch = 0;
  {
    std::lock_guard lock(cache_lock_);
    const auto it = cache_.find({key, direction});
    if (it != cache_.end()) return it->second;
    // Noted under the same lock as the miss and before the snapshot, so an invalidation at any
    // later point makes cache_put refuse the map.
    epoch = epoch_;
  }
  const IndexState state = snapshot();
  const auto* loaded = std::get_if<Loaded>(&state);
  // No index, or one that cannot be read: the edge tables answer and no index is built. The result
  // is cached until the next drop.
  if (loaded == nullptr) {
    KW_ASSIGN_OR_RETURN(auto map, build_adjacency_from_topology(topology_, rel_type_name,
        direction));
    cache_put(key, direction, map, epoch);
    return map;
  }
  if (!loaded->usable) return rebuild(rel_type_name, key, direction, epoch);
  // A sound index without this key is not rebuilt; the edge tables answer, and the map is not
  // cached.
  if (!manifest_covers(loaded->entries, key, direction)) {
    return build_adjacency_from_topology(topology_, rel_type_name, direction);
  }
  auto map = load_adjacency_from_index(root_, key, direction, loaded->entries, *loaded->deltas);
  // The manifest listed the key but its files did not load, so the index is written anew.
  if (!map) return rebuild(rel_type_name, key, direction, epoch);
  cache_put(key, direction, *map, epoch);
  return map;
}

// Builds the index on disk and publishes it as the loaded state; on failure the state stays as it
// was. stamp_ is not renewed, so the next refresh sees the new files, finds the generation
// unchanged and keeps the index.
std::optional<std::vector<storage::AdjacencyManifestEntry>> AdjacencyState::rebuild_index() const {
  auto entries = storage::build_adjacency_index(root_, now_micros());
  if (!entries) return std::nullopt;
  Loaded fresh;
  // Without entries there is none to take the generation from, so the topology's own is read, or 0
  // if that fails.
  if (entries->empty()) {
    fresh.generation = storage::read_topology_generation(root_).value_or(0);
  } else {
    fresh.generation = entries->front().topology_generation;
  }
  fresh.entries = *entries;
  fresh.deltas = std::make_shared<const std::vector<storage::AdjacencyDelta>>();
  fresh.usable = true;
  std::lock_guard lock(state_lock_);
  state_ = std::move(fresh);
  return std::optional(std::move(*entries));
}

// Tries the index once more after building it, with no deltas because it is new. A second failure
// ends at the edge tables instead of another rebuild.
Result<AdjacencyMapPtr> AdjacencyState::rebuild(std::string_view name, const std::string& key,
                                                uint8_t direction, uint64_t epoch) const {
  const auto entries = rebuild_index();
  if (entries && manifest_covers(*entries, key, direction)) {
    auto loaded = load_adjacency_from_index(root_, key, direction, *entries, {});
    if (loaded) {
      cache_put(key, direction, *loaded, epoch);
      return *loaded;
    }
  }
  return build_adjacency_from_topology(topology_, name, direction);
}

// As `rebuild`, but for compressed rows; the edge tables at the end may still give null.
Result<AdjacencyCsrPtr> AdjacencyState::rebuild_csr(std::string_view name, const std::string& key,
                                                    uint8_t direction, uint64_t epoch) const {
  const auto entries = rebuild_index();
  if (entries && manifest_covers(*entries, key, direction)) {
    auto loaded = load_csr_from_index(root_, key, direction, *entries, {});
    if (loaded) {
      csr_put(key, direction, *loaded, epoch);
      return *loaded;
    }
  }
  return build_csr_from_topology(topology_, name, direction);
}

// Takes the same steps as adjacency_for with a cache of its own, so one key can be held both as
// rows and as a map.
Result<AdjacencyCsrPtr> AdjacencyState::csr_for(std::string_view rel_type_name,
                                                uint8_t direction) const {
  const std::string key = relation_type_key(rel_type_name);
  uint64_t epoch = 0;
  {
    std::lock_guard lock(cache_lock_);
    const auto it = csr_cache_.find({key, direction});
    // A null found here is an answer, not a miss: the caller should read the map.
    if (it != csr_cache_.end()) return it->second;
    epoch = epoch_;
  }
  const IndexState state = snapshot();
  const auto* loaded = std::get_if<Loaded>(&state);
  if (loaded == nullptr) {
    KW_ASSIGN_OR_RETURN(auto csr, build_csr_from_topology(topology_, rel_type_name, direction));
    // Kept even when null (node ids too far apart): the caller then reads the map, and asking
    // again would read every edge table again only to find the same.
    csr_put(key, direction, csr, epoch);
    return csr;
  }
  if (!loaded->usable) return rebuild_csr(rel_type_name, key, direction, epoch);
  if (!manifest_covers(loaded->entries, key, direction)) {
    return build_csr_from_topology(topology_, rel_type_name, direction);
  }
  auto csr = load_csr_from_index(root_, key, direction, loaded->entries, *loaded->deltas);
  if (!csr) return rebuild_csr(rel_type_name, key, direction, epoch);
  csr_put(key, direction, *csr, epoch);
  return csr;
}

// Describes the persisted index, not the lists in memory: a key already cached without an index
// still reports building. It may load the index state but never rebuilds.
uint8_t AdjacencyState::cache_status(std::string_view rel_type_name, uint8_t direction) const {
  const std::string key = relation_type_key(rel_type_name);
  const IndexState state = snapshot();
  if (std::holds_alternative<NoIndex>(state)) return kCacheBuilding;
  const auto* loaded = std::get_if<Loaded>(&state);
  if (loaded == nullptr || !loaded->usable || !manifest_covers(loaded->entries, key, direction)) {
    return kCacheMiss;
  }
  const auto exists = [&](AdjacencyDirection d) {
    return file_readable(storage::adjacency_file_path(root_, key, d));
  };
  if (direction == kDirOut) return exists(AdjacencyDirection::kOut) ? kCacheHit : kCacheMiss;
  if (direction == kDirIn) return exists(AdjacencyDirection::kIn) ? kCacheHit : kCacheMiss;
  // Both files must exist for a hit, as this direction is merged from the two.
  return exists(AdjacencyDirection::kOut) && exists(AdjacencyDirection::kIn) ? kCacheHit
                                                                             : kCacheMiss;
}

}  // namespace kw::exec
