#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/row/grouper.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "contract/bucket_starts.h"
#include "runtime/fork_safe_mutex.h"
#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"
#include "relational/physical/peeked_stream.h"
#include "relational/parallel.h"
#include "relational/row_encoding.h"

namespace kw::relational {

namespace cp = arrow::compute;

namespace {

// One key of at most 16 bytes: integer-like values widened to 64 bits, or the 16 bytes of a
// FixedSizeBinary(16) value (UUIDs).
struct FlatKey {
  uint64_t lo = 0;
  uint64_t hi = 0;
  friend bool operator==(const FlatKey&, const FlatKey&) = default;
};

// Group ids of one integer-like or 16-byte key column in an open-addressing table that any number
// of probes read at once, without the Grouper.
class FlatKeyTable final {
 public:
  static bool applies(const std::vector<std::shared_ptr<arrow::DataType>>& types) {
    if (types.size() != 1) return false;
    switch (types[0]->id()) {
      case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
      case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
      case arrow::Type::DATE32: case arrow::Type::DATE64: case arrow::Type::TIME32: case arrow::Type::TIME64:
      case arrow::Type::TIMESTAMP: case arrow::Type::DURATION:
        return true;
      case arrow::Type::FIXED_SIZE_BINARY:
        return static_cast<const arrow::FixedSizeBinaryType&>(*types[0]).byte_width() == 16;
      default:
        return false;
    }
  }

  // Numbers the distinct keys in row order (null is one key) and writes each row's group. On
  // more than one thread, keys without nulls are first taken to be unique (each row its own
  // group, as that numbering gives them) and put in on all threads at once; a key met twice
  // sends the build back to one thread, which numbers the groups of any keys.
  FlatKeyTable(const arrow::Array& keys, uint32_t* gid, size_t threads = 1) {
    if (build_consecutive(keys, gid)) return;
    if (threads > 1 && keys.null_count() == 0 && keys.length() >= kParallelMinimum &&
        keys.length() < static_cast<int64_t>(kBusy) && build_unique(keys, gid, threads)) {
      return;
    }
    build(keys, gid, threads);
  }
  uint32_t num_groups() const { return groups_; }

  // Whether a hash comes twice among a bucket's few hundred: put in a small table on the stack,
  // or sorted when there are more.
  static bool repeated_hash(uint64_t* first, uint64_t* last) {
    constexpr size_t kSlots = 2048;
    const auto count = static_cast<size_t>(last - first);
    if (count > kSlots / 2) {
      std::sort(first, last);
      return std::adjacent_find(first, last) != last;
    }
    size_t size = 2;
    while (size < 2 * count) size <<= 1;
    // Zero marks a free slot; a hash of zero is told by a flag of its own.
    uint64_t slots[kSlots];
    std::fill_n(slots, size, uint64_t{0});
    bool zero = false;
    for (const uint64_t* h = first; h != last; ++h) {
      if (*h == 0) {
        if (zero) return true;
        zero = true;
        continue;
      }
      for (size_t s = *h & (size - 1);; s = (s + 1) & (size - 1)) {
        if (slots[s] == 0) {
          slots[s] = *h;
          break;
        }
        if (slots[s] == *h) return true;
      }
    }
    return false;
  }

  // Whether the keys (none of them null) are pairwise distinct, told without a table of them:
  // their hashes are spread over buckets of a few hundred, each checked on its own. Two keys of
  // one hash answer false too, so false means only that the table has to be built to know.
  static bool distinct(const arrow::Array& keys, size_t threads) {
    const int64_t n = keys.length();
    if (n < 2) return true;
    if (keys.null_count() != 0 || n >= static_cast<int64_t>(kBusy)) return false;
    if (counts_up(keys)) return true;
    int bits = 0;
    while (bits < 16 && (int64_t{1} << bits) * 256 < n) ++bits;
    const size_t buckets = size_t{1} << bits;
    const auto bucket_of = [bits](uint64_t h) -> size_t {
      return bits == 0 ? 0 : static_cast<size_t>(h >> (64 - bits));
    };
    constexpr int64_t kRange = int64_t{1} << 15;
    const auto ranges = static_cast<size_t>(std::min<int64_t>(64, (n + kRange - 1) / kRange));
    const int64_t per = (n + static_cast<int64_t>(ranges) - 1) / static_cast<int64_t>(ranges);
    const Reader read(keys);
    // Each range counts, then places, its own rows: cursor[r * buckets + b].
    std::vector<uint32_t> cursor(ranges * buckets, 0);
    const auto each_row = [&](size_t r, auto&& f) {
      const int64_t end = std::min(n, static_cast<int64_t>(r + 1) * per);
      for (int64_t i = static_cast<int64_t>(r) * per; i < end; ++i) f(hash(read(i)));
    };
    const auto counted = parallel_for(ranges, threads, [&](size_t r) -> RelStatus {
      uint32_t* count = cursor.data() + r * buckets;
      each_row(r, [&](uint64_t h) { ++count[bucket_of(h)]; });
      return {};
    });
    if (!counted) return false;
    std::vector<uint32_t> begin(buckets + 1, 0);
    place_bucket_shares(cursor.data(), ranges, buckets, begin.data());
    auto storage = arrow::AllocateBuffer(n * static_cast<int64_t>(sizeof(uint64_t)));
    if (!storage.ok()) return false;
    auto* hashes = reinterpret_cast<uint64_t*>((*storage)->mutable_data());
    const auto placed = parallel_for(ranges, threads, [&](size_t r) -> RelStatus {
      uint32_t* next = cursor.data() + r * buckets;
      each_row(r, [&](uint64_t h) { hashes[next[bucket_of(h)]++] = h; });
      return {};
    });
    if (!placed) return false;
    std::atomic<bool> repeated{false};
    const size_t parts = std::min<size_t>(buckets, 256);
    const auto sorted = parallel_for(parts, threads, [&](size_t p) -> RelStatus {
      for (size_t b = p * buckets / parts; b < (p + 1) * buckets / parts; ++b) {
        if (repeated.load(std::memory_order_relaxed)) return {};
        if (repeated_hash(hashes + begin[b], hashes + begin[b + 1])) repeated.store(true);
      }
      return {};
    });
    return sorted && !repeated.load();
  }

 private:
  static constexpr int64_t kParallelMinimum = int64_t{1} << 17;

  size_t reset(int64_t rows, size_t threads) {
    size_t cap = 16;
    while (cap < static_cast<size_t>(rows) * 2) cap <<= 1;
    mask_ = cap - 1;
    // The slots of a million keys span tens of megabytes of fresh pages, which the kernel clears
    // as each is first touched: on several threads they are touched side by side. They come
    // from Arrow's pool, whose large regions the kernel backs with huge pages, so a fresh
    // process faults them in a few hundred steps instead of one per 4 KiB.
    auto storage = arrow::AllocateBuffer(static_cast<int64_t>(cap * sizeof(Slot)));
    if (!storage.ok()) throw std::bad_alloc();
    storage_ = std::move(*storage);
    slots_ = reinterpret_cast<Slot*>(storage_->mutable_data());
    constexpr size_t kFillRange = size_t{1} << 16;
    const size_t parts = (cap + kFillRange - 1) / kFillRange;
    const auto fill = [&](size_t p) -> RelStatus {
      const size_t begin = p * kFillRange;
      std::uninitialized_fill_n(slots_ + begin, std::min(kFillRange, cap - begin), Slot{});
      return {};
    };
    if (threads > 1 && parts > 1) {
      if (!parallel_for(parts, threads, fill)) std::uninitialized_fill_n(slots_, cap, Slot{});
    } else {
      std::uninitialized_fill_n(slots_, cap, Slot{});
    }
    null_gid_ = kEmpty;
    groups_ = 0;
    return cap;
  }

  // Integer keys that count up by one from the first row (ids given in order, as `range` gives
  // them) need no slots: a key's row is its distance from the first key, checked against the
  // row count. Wrapping arithmetic keeps this exact for any first key.
  static bool counts_up(const arrow::Array& keys) {
    const int64_t n = keys.length();
    if (n == 0 || keys.null_count() != 0 || keys.type_id() == arrow::Type::FIXED_SIZE_BINARY ||
        keys.data()->buffers[1] == nullptr || n > static_cast<int64_t>(kBusy)) {
      return false;
    }
    const Reader read(keys);
    const uint64_t first = read(0).lo;
    for (int64_t i = 1; i < n; ++i) {
      if (read(i).lo != first + static_cast<uint64_t>(i)) return false;
    }
    return true;
  }

  bool build_consecutive(const arrow::Array& keys, uint32_t* gid) {
    if (!counts_up(keys)) return false;
    const int64_t n = keys.length();
    const uint64_t first = Reader(keys)(0).lo;
    for (int64_t i = 0; i < n; ++i) gid[i] = static_cast<uint32_t>(i);
    consecutive_ = true;
    first_ = first;
    groups_ = static_cast<uint32_t>(n);
    null_gid_ = kEmpty;
    return true;
  }

  void build(const arrow::Array& keys, uint32_t* gid, size_t threads) {
    reset(keys.length(), threads);
    const Reader read(keys);
    const int64_t n = keys.length();
    // Blocks of rows, as in `lookup`: the slots of a block are fetched from memory together.
    constexpr int64_t kBlock = 16;
    FlatKey key[kBlock];
    size_t slot[kBlock];
    for (int64_t base = 0; base < n; base += kBlock) {
      const int64_t m = std::min(kBlock, n - base);
      for (int64_t j = 0; j < m; ++j) {
        key[j] = read(base + j);
        slot[j] = hash(key[j]) & mask_;
        __builtin_prefetch(&slots_[slot[j]], 1);
      }
      for (int64_t j = 0; j < m; ++j) {
        const int64_t i = base + j;
        if (keys.IsNull(i)) {
          if (null_gid_ == kEmpty) null_gid_ = groups_++;
          gid[i] = null_gid_;
          continue;
        }
        for (size_t s = slot[j];; s = (s + 1) & mask_) {
          if (slots_[s].gid == kEmpty) {
            slots_[s] = {key[j], groups_++};
            gid[i] = slots_[s].gid;
            break;
          }
          if (slots_[s].key == key[j]) {
            gid[i] = slots_[s].gid;
            break;
          }
        }
      }
    }
  }

  // Puts every row's key in at once, row i as group i; false when a key comes twice.
  bool build_unique(const arrow::Array& keys, uint32_t* gid, size_t threads) {
    const int64_t n = keys.length();
    reset(n, threads);
    const Reader read(keys);
    std::atomic<bool> repeated{false};
    constexpr int64_t kRange = int64_t{1} << 15;
    constexpr int64_t kBlock = 16;
    const size_t ranges = static_cast<size_t>((n + kRange - 1) / kRange);
    const auto inserted = parallel_for(ranges, threads, [&](size_t r) -> RelStatus {
      const int64_t begin = static_cast<int64_t>(r) * kRange;
      const int64_t end = std::min(n, begin + kRange);
      FlatKey key[kBlock];
      size_t slot[kBlock];
      for (int64_t base = begin; base < end; base += kBlock) {
        if (repeated.load(std::memory_order_relaxed)) return {};
        const int64_t m = std::min(kBlock, end - base);
        for (int64_t j = 0; j < m; ++j) {
          key[j] = read(base + j);
          slot[j] = hash(key[j]) & mask_;
          __builtin_prefetch(&slots_[slot[j]], 1);
        }
        for (int64_t j = 0; j < m; ++j) {
          const auto row = static_cast<uint32_t>(base + j);
          if (!insert_unique(key[j], slot[j], row)) {
            repeated.store(true, std::memory_order_relaxed);
            return {};
          }
          gid[row] = row;
        }
      }
      return {};
    });
    if (!inserted || repeated.load()) return false;
    groups_ = static_cast<uint32_t>(n);
    return true;
  }

  // A slot is claimed by marking it busy, then its key is written and its group published; a
  // thread meeting a busy slot waits for its key, so the same key put in twice at once is seen.
  bool insert_unique(const FlatKey& key, size_t home, uint32_t row) {
    for (size_t s = home;; s = (s + 1) & mask_) {
      std::atomic_ref<uint32_t> group(slots_[s].gid);
      uint32_t seen = group.load(std::memory_order_acquire);
      if (seen == kEmpty &&
          group.compare_exchange_strong(seen, kBusy, std::memory_order_acquire)) {
        slots_[s].key = key;
        group.store(row, std::memory_order_release);
        return true;
      }
      while (seen == kBusy) {
        __builtin_ia32_pause();
        seen = group.load(std::memory_order_acquire);
      }
      if (slots_[s].key == key) return false;
    }
  }

 public:

  // Like Grouper::Lookup: the group of each row, null where the key is unknown.
  RelResult<std::shared_ptr<arrow::Array>> lookup(const arrow::Array& keys) const {
    const int64_t n = keys.length();
    // The groups go straight into the answer's buffers; the validity bitmap is dropped when
    // every key is found.
    REL_ARROW_ASSIGN_OR_RETURN(auto id_buffer,
                               arrow::AllocateBuffer(n * static_cast<int64_t>(sizeof(uint32_t))));
    REL_ARROW_ASSIGN_OR_RETURN(auto valid_buffer, arrow::AllocateBitmap(n));
    auto* ids = reinterpret_cast<uint32_t*>(id_buffer->mutable_data());
    uint8_t* valid = valid_buffer->mutable_data();
    int64_t missing = 0;
    const auto put = [&](int64_t i, uint32_t g) {
      const bool found = g != kEmpty;
      ids[i] = found ? g : 0;
      arrow::bit_util::SetBitTo(valid, i, found);
      missing += found ? 0 : 1;
    };
    const bool nulls = keys.null_count() > 0;
    const Reader read(keys);
    if (consecutive_) {
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t row = read(i).lo - first_;
        const bool known = !(nulls && keys.IsNull(i)) && row < groups_;
        put(i, known ? static_cast<uint32_t>(row) : kEmpty);
      }
      return finish_lookup(n, std::move(id_buffer), std::move(valid_buffer), missing);
    }
    // Blocks of rows: the slots of a block are fetched from memory together.
    constexpr int64_t kBlock = 16;
    FlatKey key[kBlock];
    size_t slot[kBlock];
    for (int64_t base = 0; base < n; base += kBlock) {
      const int64_t m = std::min(kBlock, n - base);
      for (int64_t j = 0; j < m; ++j) {
        key[j] = read(base + j);
        slot[j] = hash(key[j]) & mask_;
        __builtin_prefetch(&slots_[slot[j]]);
      }
      for (int64_t j = 0; j < m; ++j) {
        const int64_t i = base + j;
        uint32_t g = kEmpty;
        if (nulls && keys.IsNull(i)) {
          g = null_gid_;
        } else {
          for (size_t s = slot[j];; s = (s + 1) & mask_) {
            if (slots_[s].gid == kEmpty) break;
            if (slots_[s].key == key[j]) {
              g = slots_[s].gid;
              break;
            }
          }
        }
        put(i, g);
      }
    }
    return finish_lookup(n, std::move(id_buffer), std::move(valid_buffer), missing);
  }

 private:
  static std::shared_ptr<arrow::Array> finish_lookup(int64_t n,
                                                     std::shared_ptr<arrow::Buffer> ids,
                                                     std::shared_ptr<arrow::Buffer> valid,
                                                     int64_t missing) {
    std::shared_ptr<arrow::Buffer> bitmap;
    if (missing > 0) bitmap = std::move(valid);
    return std::make_shared<arrow::UInt32Array>(n, std::move(ids), std::move(bitmap), missing);
  }

  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint32_t kBusy = UINT32_MAX - 1;  // claimed, its key not yet written

  struct Slot {
    FlatKey key;
    uint32_t gid = kEmpty;
  };

  // Reads row i of a key column (null rows read as garbage and are never asked for).
  class Reader {
   public:
    explicit Reader(const arrow::Array& a)
        : width_(a.type_id() == arrow::Type::FIXED_SIZE_BINARY
                     ? 16
                     : static_cast<const arrow::FixedWidthType&>(*a.type()).bit_width() / 8),
          base_(a.data()->buffers[1] ? a.data()->buffers[1]->data() + a.offset() * width_
                                     : nullptr) {}
    FlatKey operator()(int64_t i) const {
      const uint8_t* p = base_ + i * width_;
      FlatKey k;
      switch (width_) {
        case 1: k.lo = static_cast<uint64_t>(*reinterpret_cast<const int8_t*>(p)); break;
        case 2: { int16_t v; std::memcpy(&v, p, 2); k.lo = static_cast<uint64_t>(v); break; }
        case 4: { int32_t v; std::memcpy(&v, p, 4); k.lo = static_cast<uint64_t>(v); break; }
        case 8: std::memcpy(&k.lo, p, 8); break;
        default:
          std::memcpy(&k.lo, p, 8);
          std::memcpy(&k.hi, p + 8, 8);
      }
      return k;
    }

   private:
    int64_t width_;
    const uint8_t* base_;
  };

  // Both halves are mixed: time-ordered UUIDs share their leading bytes.
  static uint64_t hash(const FlatKey& k) { return mix_hash(k.lo ^ mix_hash(k.hi)); }

  std::unique_ptr<arrow::Buffer> storage_;  // holds `slots_`
  Slot* slots_ = nullptr;
  // Keys counting up from `first_`, one a row, with no slots (`build_consecutive`).
  bool consecutive_ = false;
  uint64_t first_ = 0;
  size_t mask_ = 0;
  uint32_t null_gid_ = kEmpty;
  uint32_t groups_ = 0;
};

// The build side: every right row, its keys grouped, and the rows of each group in input order.
// The buffers and slice of one key column. Arrow buffers never change once built, so while
// they are alive the same buffers at the same slice hold the same keys.
struct KeyColumnIdentity {
  std::weak_ptr<arrow::Buffer> values;
  std::weak_ptr<arrow::Buffer> validity;
  bool has_validity = false;
  int64_t offset = 0;
  int64_t length = 0;
  std::shared_ptr<arrow::DataType> type;

  // None when the keys are not held in one value buffer.
  static std::optional<KeyColumnIdentity> of(const arrow::Array& array) {
    const auto& data = *array.data();
    if (data.buffers.size() != 2 || data.buffers[1] == nullptr || !data.child_data.empty()) {
      return std::nullopt;
    }
    return KeyColumnIdentity{data.buffers[1], data.buffers[0], data.buffers[0] != nullptr,
                             data.offset, data.length, data.type};
  }

  bool names(const arrow::Array& array) const {
    const auto& data = *array.data();
    if (data.buffers.size() != 2 || data.offset != offset || data.length != length ||
        has_validity != (data.buffers[0] != nullptr) || !type->Equals(*data.type)) {
      return false;
    }
    const auto v = values.lock();
    return v != nullptr && v == data.buffers[1] && validity.lock() == data.buffers[0];
  }

  bool expired() const { return values.expired() || (has_validity && validity.expired()); }
};

// A build key column whose keys are known to be distinct and present. Probes in the column's own
// order are matched by position; the table of its keys is built only when a probe is not, once,
// by the first probe that needs it.
class DistinctKeys {
 public:
  DistinctKeys() = default;
  explicit DistinctKeys(std::shared_ptr<const FlatKeyTable> table) : table_(std::move(table)) {
    std::call_once(once_, [] {});
  }

  // `keys` is the column these were found in (the same buffers and slice).
  const FlatKeyTable& table(const arrow::Array& keys, size_t threads) const {
    std::call_once(once_, [&] {
      std::vector<uint32_t> gid(static_cast<size_t>(keys.length()));
      table_ = std::make_shared<const FlatKeyTable>(keys, gid.data(), threads);
    });
    return *table_;
  }

 private:
  mutable std::once_flag once_;
  mutable std::shared_ptr<const FlatKeyTable> table_;
};

// Unique keys of stored key columns that each query joins again (a node table's property
// table), kept while the column's buffers live, so a repeated join neither checks them again
// nor rebuilds the table a probe built before.
class KeptKeyTables {
 public:
  static KeptKeyTables& shared() {
    static KeptKeyTables tables;
    return tables;
  }

  std::shared_ptr<const DistinctKeys> find(const arrow::Array& keys) {
    std::lock_guard guard(lock_);
    for (const auto& t : tables_) {
      if (t.keys.names(keys)) return t.table;
    }
    return nullptr;
  }

  void keep(const arrow::Array& keys, std::shared_ptr<const DistinctKeys> table) {
    auto identity = KeyColumnIdentity::of(keys);
    if (!identity) return;
    std::lock_guard guard(lock_);
    std::erase_if(tables_, [](const Kept& old) { return old.keys.expired(); });
    if (tables_.size() >= kKept) tables_.erase(tables_.begin());
    tables_.push_back(Kept{std::move(*identity), std::move(table)});
  }

 private:
  static constexpr size_t kKept = 4;
  struct Kept {
    KeyColumnIdentity keys;
    std::shared_ptr<const DistinctKeys> table;
  };
  runtime::ForkSafeMutex lock_;  // "kept key tables lock"
  std::vector<Kept> tables_;
};

[[maybe_unused]] KeptKeyTables& g_kept_key_tables_at_load = KeptKeyTables::shared();

struct JoinTable {
  std::shared_ptr<arrow::RecordBatch> rows;
  MemoryReservation held;  // the build side's rows
  std::unique_ptr<cp::Grouper> grouper;
  std::vector<int64_t> offsets;  // per group, into `members`
  std::vector<int64_t> members;  // right row indices ordered by group
  // Every right row has its own key: group g is the row members[g], and `offsets` is not built.
  bool unique = false;
  // The unique groups are numbered by row, and `members` is not built.
  bool members_are_rows = false;

  // A Grouper answers lookups on one thread at a time. Concurrent probes use copies made by
  // consuming the very same key batch: a Grouper numbers the groups of one input sequence the
  // same way every time (but not in row order, so the distinct keys alone would not do).
  std::vector<arrow::TypeHolder> key_types;
  std::optional<cp::ExecBatch> keys;
  std::mutex mu;
  std::vector<std::unique_ptr<cp::Grouper>> spare;

  RelResult<std::unique_ptr<cp::Grouper>> checkout() {
    {
      std::lock_guard lock(mu);
      if (grouper) return std::move(grouper);
      if (!spare.empty()) {
        auto g = std::move(spare.back());
        spare.pop_back();
        return g;
      }
    }
    REL_ARROW_ASSIGN_OR_RETURN(auto g, cp::Grouper::Make(key_types));
    REL_ARROW_TRY(g->Populate(cp::ExecSpan(*keys)));
    if (g->num_groups() != num_groups) {
      return rel_fail(EngineError::internal("hash join: a copy of the build table has " +
                                            std::to_string(g->num_groups()) + " groups, not " +
                                            std::to_string(num_groups)));
    }
    return g;
  }
  void checkin(std::unique_ptr<cp::Grouper> g) {
    std::lock_guard lock(mu);
    spare.push_back(std::move(g));
  }
  uint32_t num_groups = 0;
  // The table of a build key column with repeated or null keys.
  std::shared_ptr<const FlatKeyTable> int_keys;
  // The keys of `row_keys`, when each row is its own group and no key is null.
  std::shared_ptr<const DistinctKeys> distinct;
  std::shared_ptr<arrow::Array> row_keys;
  size_t threads = 1;

  const FlatKeyTable& key_table() const {
    return int_keys ? *int_keys : distinct->table(*row_keys, threads);
  }

  // Whether the build rows [start, start + probe length) hold the probe's keys in order.
  bool rows_at(const arrow::Array& probe, int64_t start) const {
    const int64_t n = probe.length();
    // Bytes compared in place mean the same keys only in the build side's own type.
    if (!row_keys || n < 1 || start < 0 || probe.null_count() != 0 ||
        start + n > row_keys->length() || !probe.type()->Equals(*row_keys->type()) ||
        probe.data()->buffers[1] == nullptr || row_keys->data()->buffers[1] == nullptr) {
      return false;
    }
    const int64_t width = static_cast<const arrow::FixedWidthType&>(*probe.type()).bit_width() / 8;
    const uint8_t* probed = probe.data()->buffers[1]->data() + probe.offset() * width;
    const uint8_t* stored =
        row_keys->data()->buffers[1]->data() + (row_keys->offset() + start) * width;
    return std::memcmp(probed, stored, static_cast<size_t>(n * width)) == 0;
  }

  // The build row where a run of the probe's keys in the build side's own order starts (a node
  // table against its property table, both stored by node position), or -1. `at` is tried
  // first: where the probe's rows would start if both sides were read in one order from the
  // start (-1 when unknown); otherwise the first key finds the row where the run would start,
  // and the keys that follow are compared in place, so the rest is not looked up. The build
  // keys are distinct, so each probe row matches that one build row and no other.
  int64_t run_of(const arrow::Array& probe, int64_t at) const {
    if (!row_keys || probe.null_count() != 0) return -1;
    if (rows_at(probe, at)) return at;
    if (probe.length() < 2) return -1;
    const auto first = key_table().lookup(*probe.Slice(0, 1));
    if (!first.has_value() || (*first)->IsNull(0)) return -1;
    const int64_t start = static_cast<const arrow::UInt32Array&>(**first).Value(0);
    return start != at && rows_at(probe, start) ? start : -1;
  }

  // The group of each probe row; `run_tried`: `run_of` found no run for these keys.
  RelResult<std::shared_ptr<arrow::Array>> lookup(const std::vector<arrow::Datum>& probe, int64_t n,
                                                  int64_t at, bool run_tried) {
    if (int_keys || distinct) {
      const auto keys = probe[0].make_array();
      if (const int64_t start = run_tried ? -1 : run_of(*keys, at); start >= 0) {
        std::vector<uint32_t> rows(static_cast<size_t>(n));
        std::iota(rows.begin(), rows.end(), static_cast<uint32_t>(start));
        return std::shared_ptr<arrow::Array>(
            std::make_shared<arrow::UInt32Array>(n, arrow::Buffer::FromVector(std::move(rows))));
      }
      return key_table().lookup(*keys);
    }
    cp::ExecBatch eb(probe, n);
    KW_ASSIGN_OR_RETURN(auto g, checkout());
    auto ids = g->Lookup(cp::ExecSpan(eb));
    checkin(std::move(g));
    if (!ids.ok()) return rel_fail(from_arrow_status(ids.status()));
    return ids->make_array();
  }
};

// The left rows before each left batch, from the stream that numbers them to the probes that
// map them on other threads. A batch handed on twice may take either count: a probe compares
// the keys at that count before it uses it.
class BatchStarts {
 public:
  void put(const arrow::RecordBatch* batch, int64_t rows) {
    std::lock_guard guard(lock_);
    starts_.emplace(batch, rows);
  }
  int64_t take(const arrow::RecordBatch* batch) {
    std::lock_guard guard(lock_);
    const auto found = starts_.find(batch);
    if (found == starts_.end()) return -1;
    const int64_t rows = found->second;
    starts_.erase(found);
    return rows;
  }

 private:
  std::mutex lock_;  // "batch starts lock"
  std::unordered_multimap<const arrow::RecordBatch*, int64_t> starts_;
};

RelResult<std::vector<arrow::Datum>> eval_keys(const std::vector<PhysicalExprPtr>& exprs,
                                               const std::vector<std::shared_ptr<arrow::DataType>>& types,
                                               const arrow::RecordBatch& batch) {
  std::vector<arrow::Datum> out;
  for (size_t i = 0; i < exprs.size(); ++i) {
    KW_ASSIGN_OR_RETURN(auto a, evaluate_to_array(*exprs[i], batch));
    KW_ASSIGN_OR_RETURN(auto c, cast_datum(arrow::Datum(a), types[i], false));
    if (!groupable_directly(*types[i])) {
      // Nested keys are compared by their row encoding; a null key stays null.
      KW_ASSIGN_OR_RETURN(auto enc, encode_rows(*c.make_array()));
      KW_ASSIGN_OR_RETURN(auto valid, call_arrow("is_valid", {c}));
      KW_ASSIGN_OR_RETURN(c, call_arrow("if_else", {valid, arrow::Datum(enc),
                                                   arrow::Datum(arrow::MakeNullScalar(arrow::large_binary()))}));
    } else {
      KW_ASSIGN_OR_RETURN(auto canonical, canonical_group_keys(c.make_array()));
      c = arrow::Datum(std::move(canonical));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Rows whose keys are all present; null when every row qualifies.
std::vector<uint8_t> key_validity(const std::vector<arrow::Datum>& keys, int64_t n, bool* all_valid) {
  std::vector<uint8_t> valid;
  *all_valid = true;
  for (const auto& k : keys) {
    if (k.null_count() > 0) *all_valid = false;
  }
  if (*all_valid) return valid;
  valid.assign(static_cast<size_t>(n), 1);
  for (const auto& k : keys) {
    const auto arr = k.make_array();
    if (arr->null_count() == 0) continue;
    for (int64_t i = 0; i < n; ++i) {
      if (arr->IsNull(i)) valid[static_cast<size_t>(i)] = 0;
    }
  }
  return valid;
}

// Whether the first probe keys are the build keys' own first ones, in the build side's type.
bool probe_starts_in_step(const arrow::Array& build, const arrow::Array* probe) {
  if (probe == nullptr || probe->length() == 0 || probe->length() > build.length() ||
      probe->null_count() != 0 || build.null_count() != 0 ||
      !probe->type()->Equals(*build.type()) || probe->data()->buffers[1] == nullptr ||
      build.data()->buffers[1] == nullptr) {
    return false;
  }
  const int64_t width = static_cast<const arrow::FixedWidthType&>(*build.type()).bit_width() / 8;
  return std::memcmp(probe->data()->buffers[1]->data() + probe->offset() * width,
                     build.data()->buffers[1]->data() + build.offset() * width,
                     static_cast<size_t>(probe->length() * width)) == 0;
}

// `first_probe`: the keys of the first probe rows, when known before the build.
RelResult<std::shared_ptr<JoinTable>> build_table(const ExecPlanPtr& right,
                                                  const std::vector<PhysicalExprPtr>& keys,
                                                  const std::vector<std::shared_ptr<arrow::DataType>>& types,
                                                  bool null_equals_null, TaskContextPtr ctx,
                                                  const arrow::Array* first_probe = nullptr) {
  auto table = std::make_shared<JoinTable>();
  table->held = ctx->reserve_memory();
  table->threads = ctx->threads();
  KW_ASSIGN_OR_RETURN(auto stream, execute_stream(right, ctx));
  KW_ASSIGN_OR_RETURN(auto batches, drain(*stream, table->held));
  KW_ASSIGN_OR_RETURN(table->rows, concat_batches(right->schema(), batches));
  const int64_t n = table->rows->num_rows();
  KW_ASSIGN_OR_RETURN(auto key_values, eval_keys(keys, types, *table->rows));
  std::vector<arrow::TypeHolder> holders;
  for (const auto& t : types) holders.emplace_back(groupable_directly(*t) ? t : arrow::large_binary());
  table->key_types = holders;
  std::vector<uint32_t> int_gids;
  std::shared_ptr<arrow::Array> ids;
  const uint32_t* gid = nullptr;
  size_t groups = 0;
  if (FlatKeyTable::applies(types)) {
    const auto keys = key_values[0].make_array();
    const auto distinct_rows = [&](std::shared_ptr<const DistinctKeys> distinct) {
      table->distinct = std::move(distinct);
      table->unique = true;
      table->members_are_rows = true;
      table->row_keys = keys;
      return table;
    };
    // Only keys without nulls, each row its own group, are kept.
    if (auto kept = KeptKeyTables::shared().find(*keys)) return distinct_rows(std::move(kept));
    // A probe that starts in the build side's own order is matched by position as long as it
    // stays in step, once the keys are known to be distinct: no table is built for it.
    if (probe_starts_in_step(*keys, first_probe) &&
        FlatKeyTable::distinct(*keys, ctx->threads())) {
      auto distinct = std::make_shared<const DistinctKeys>();
      KeptKeyTables::shared().keep(*keys, distinct);
      return distinct_rows(std::move(distinct));
    }
    int_gids.resize(static_cast<size_t>(n));
    table->int_keys = std::make_shared<const FlatKeyTable>(*keys, int_gids.data(), ctx->threads());
    gid = int_gids.data();
    groups = table->int_keys->num_groups();
  } else {
    auto g = cp::Grouper::Make(holders);
    if (!g.ok()) return rel_fail(from_arrow_status(g.status()));
    table->grouper = std::move(*g);
    cp::ExecBatch eb(key_values, n);
    auto ids_r = table->grouper->Consume(cp::ExecSpan(eb));
    if (!ids_r.ok()) return rel_fail(from_arrow_status(ids_r.status()));
    ids = ids_r->make_array();
    gid = static_cast<const arrow::UInt32Array&>(*ids).raw_values();
    groups = table->grouper->num_groups();
    table->num_groups = table->grouper->num_groups();
    if (ctx->threads() > 1) table->keys = std::move(eb);
  }
  bool all_valid = true;
  const auto valid = null_equals_null ? std::vector<uint8_t>{} : key_validity(key_values, n, &all_valid);
  const bool check = !null_equals_null && !all_valid;
  const bool unique = static_cast<int64_t>(groups) == n && !check;
  if (unique && table->int_keys) {
    // The integer table numbers its groups in row order: group g is row g.
    table->unique = true;
    table->members_are_rows = true;
    const auto keys = key_values[0].make_array();
    if (keys->null_count() == 0) {
      table->distinct = std::make_shared<const DistinctKeys>(table->int_keys);
      KeptKeyTables::shared().keep(*keys, table->distinct);
      table->row_keys = keys;
    }
    return table;
  }
  if (unique) {
    // Every row is a group of its own. The Grouper does not number new groups in row order, so
    // `members` maps each group to its row.
    table->unique = true;
    table->members.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) table->members[gid[i]] = i;
    return table;
  }
  table->offsets.assign(groups + 1, 0);
  for (int64_t i = 0; i < n; ++i) {
    if (check && !valid[static_cast<size_t>(i)]) continue;
    ++table->offsets[gid[i] + 1];
  }
  for (size_t k = 0; k < groups; ++k) table->offsets[k + 1] += table->offsets[k];
  table->members.resize(static_cast<size_t>(table->offsets[groups]));
  std::vector<int64_t> cursor(table->offsets.begin(), table->offsets.end() - 1);
  for (int64_t i = 0; i < n; ++i) {
    if (check && !valid[static_cast<size_t>(i)]) continue;
    table->members[static_cast<size_t>(cursor[gid[i]]++)] = i;
  }
  return table;
}

RelResult<std::shared_ptr<arrow::Array>> index_array(std::vector<int64_t>&& v) {
  const auto n = static_cast<int64_t>(v.size());
  return std::shared_ptr<arrow::Array>(
      std::make_shared<arrow::Int64Array>(n, arrow::Buffer::FromVector(std::move(v))));
}

RelResult<std::shared_ptr<arrow::Array>> index_array(const std::vector<int64_t>& v,
                                                     const std::vector<uint8_t>* valid = nullptr) {
  arrow::Int64Builder b;
  REL_ARROW_TRY(b.Reserve(static_cast<int64_t>(v.size())));
  if (valid) {
    REL_ARROW_TRY(b.AppendValues(v.data(), static_cast<int64_t>(v.size()), valid->data()));
  } else {
    REL_ARROW_TRY(b.AppendValues(v.data(), static_cast<int64_t>(v.size())));
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// `left_identity`: the left indices are 0, 1, 2, … over the whole left batch, so its columns
// are used as they are.
RelResult<std::shared_ptr<arrow::RecordBatch>> joined(const std::shared_ptr<arrow::Schema>& schema,
                                                      const arrow::RecordBatch& left,
                                                      const std::shared_ptr<arrow::Array>& li,
                                                      const arrow::RecordBatch& right,
                                                      const std::shared_ptr<arrow::Array>& ri,
                                                      bool left_identity = false) {
  arrow::ArrayVector cols;
  for (int c = 0; c < left.num_columns(); ++c) {
    if (left_identity) {
      cols.push_back(left.column(c));
      continue;
    }
    KW_ASSIGN_OR_RETURN(auto a, take(left.column(c), li));
    cols.push_back(std::move(a));
  }
  // Right rows that follow each other (a side stored in the other's order) are sliced, not taken.
  bool right_run = ri->null_count() == 0 && ri->length() > 0;
  const int64_t* rv = static_cast<const arrow::Int64Array&>(*ri).raw_values();
  for (int64_t k = 1; right_run && k < ri->length(); ++k) right_run = rv[k] == rv[0] + k;
  for (int c = 0; c < right.num_columns(); ++c) {
    if (right_run) {
      cols.push_back(right.column(c)->Slice(rv[0], ri->length()));
      continue;
    }
    KW_ASSIGN_OR_RETURN(auto a, take(right.column(c), ri));
    cols.push_back(std::move(a));
  }
  return arrow::RecordBatch::Make(schema, li->length(), std::move(cols));
}

using KeyMatch = std::optional<std::vector<int64_t>>;

// Matches of stored key columns read again by each query (a node table against its property
// table) are kept, so a repeated read does not rebuild the table of keys.
class KeyMatches {
 public:
  static KeyMatches& shared() {
    static KeyMatches matches;
    return matches;
  }

  std::shared_ptr<const KeyMatch> find(const arrow::Array& build, const arrow::Array& probe) {
    std::lock_guard guard(lock_);
    for (const auto& m : matches_) {
      if (m.build.names(build) && m.probe.names(probe)) return m.result;
    }
    return nullptr;
  }

  void keep(const arrow::Array& build, const arrow::Array& probe,
            std::shared_ptr<const KeyMatch> result) {
    auto b = KeyColumnIdentity::of(build);
    auto p = KeyColumnIdentity::of(probe);
    if (!b || !p) return;
    std::lock_guard guard(lock_);
    std::erase_if(matches_, [](const Match& old) { return old.build.expired() || old.probe.expired(); });
    if (matches_.size() >= kKept) matches_.erase(matches_.begin());
    matches_.push_back(Match{std::move(*b), std::move(*p), std::move(result)});
  }

 private:
  static constexpr size_t kKept = 8;
  struct Match {
    KeyColumnIdentity build;
    KeyColumnIdentity probe;
    std::shared_ptr<const KeyMatch> result;
  };
  runtime::ForkSafeMutex lock_;  // "key matches lock"
  std::vector<Match> matches_;
};

[[maybe_unused]] KeyMatches& g_key_matches_at_load = KeyMatches::shared();

RelResult<KeyMatch> compute_unique_key_match(const arrow::Array& build, const arrow::Array& probe) {
  std::vector<uint32_t> gid(static_cast<size_t>(build.length()));
  const FlatKeyTable table(build, gid.data());
  if (static_cast<int64_t>(table.num_groups()) != build.length()) return KeyMatch();
  KW_ASSIGN_OR_RETURN(const auto ids, table.lookup(probe));
  const auto& groups = static_cast<const arrow::UInt32Array&>(*ids);
  std::vector<int64_t> out(static_cast<size_t>(probe.length()), -1);
  for (int64_t i = 0; i < probe.length(); ++i) {
    // Unique keys are numbered in row order: group g is build row g. A null probe key finds
    // nothing, as a join without null_equals_null has it.
    if (groups.IsValid(i) && probe.IsValid(i)) out[static_cast<size_t>(i)] = groups.Value(i);
  }
  return KeyMatch(std::move(out));
}

}  // namespace

RelResult<std::optional<std::vector<int64_t>>> match_unique_keys(const arrow::Array& build,
                                                                 const arrow::Array& probe) {
  KW_ASSIGN_OR_RETURN(const auto shared, shared_unique_key_match(build, probe));
  return *shared;
}

RelResult<std::shared_ptr<const KeyMatch>> shared_unique_key_match(const arrow::Array& build,
                                                                   const arrow::Array& probe) {
  if (!build.type()->Equals(*probe.type()) || !FlatKeyTable::applies({build.type()})) {
    return rel_fail(EngineError::internal("match_unique_keys: keys of types " +
                                          type_display(*build.type()) + " and " +
                                          type_display(*probe.type()) + " are not matched by value"));
  }
  auto& kept = KeyMatches::shared();
  if (auto found = kept.find(build, probe)) return found;
  KW_ASSIGN_OR_RETURN(auto match, compute_unique_key_match(build, probe));
  auto shared = std::make_shared<const KeyMatch>(std::move(match));
  kept.keep(build, probe, shared);
  return shared;
}

HashJoinExec::HashJoinExec(ExecPlanPtr left, ExecPlanPtr right,
                           std::vector<std::pair<PhysicalExprPtr, PhysicalExprPtr>> on,
                           std::optional<PhysicalExprPtr> filter, JoinType type,
                           bool null_equals_null, std::shared_ptr<arrow::Schema> schema)
    : BaseExec(std::move(schema), {std::move(left), std::move(right)}),
      on_(std::move(on)),
      filter_(std::move(filter)),
      type_(type),
      null_equals_null_(null_equals_null) {}

RelResult<ExecPlanPtr> HashJoinExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 2));
  return std::make_shared<HashJoinExec>(children[0], children[1], on_, filter_, type_,
                                        null_equals_null_, schema());
}

std::string HashJoinExec::explain_line(DisplayFormat) const {
  std::string out = "HashJoinExec: mode=CollectLeft, join_type=" + std::string(join_type_name(type_)) +
                    ", on=[";
  for (size_t i = 0; i < on_.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    out += on_[i].first->to_string();
    out += ", ";
    out += on_[i].second->to_string();
    out += ')';
  }
  out += "]";
  if (filter_) out += ", filter=" + (*filter_)->to_string();
  if (null_equals_null_) out += ", null_equals_null=true";
  return out;
}

RelResult<StreamPtr> HashJoinExec::execute(size_t partition, TaskContextPtr context) const {
  KW_TRY(check_single_partition(*this, partition));
  std::vector<PhysicalExprPtr> lkeys;
  std::vector<PhysicalExprPtr> rkeys;
  std::vector<std::shared_ptr<arrow::DataType>> types;
  for (const auto& [l, r] : on_) {
    lkeys.push_back(l);
    rkeys.push_back(r);
    auto t = common_type(l->data_type(), r->data_type());
    if (!t) {
      return rel_fail(EngineError::plan("join keys of types " + type_display(*l->data_type()) +
                                        " and " + type_display(*r->data_type()) + " cannot be compared"));
    }
    if (t->id() == arrow::Type::NA) t = arrow::int64();
    types.push_back(t);
  }
  auto left = children_[0];
  auto right = children_[1];
  const bool nen = null_equals_null_;
  const JoinType type = type_;
  auto filter = filter_;
  auto out_schema = schema();
  // The joined schema the filter sees: all left then all right columns.
  arrow::FieldVector both = left->schema()->fields();
  for (const auto& f : right->schema()->fields()) both.push_back(f->WithNullable(true));
  auto both_schema = arrow::schema(both);
  std::shared_ptr<JoinTable> table;
  std::shared_ptr<RecordBatchStream> probe;
  const int64_t batch_size = std::max<int64_t>(1, static_cast<int64_t>(context->batch_size()));
  std::shared_ptr<arrow::RecordBatch> pending;
  int64_t pending_pos = 0;

  // One left batch against the built table; null when no row comes out.
  // `at`: the rows of the left side before this batch, or -1.
  auto probe_batch = [=](const std::shared_ptr<JoinTable>& table,
                         const std::shared_ptr<arrow::RecordBatch>& lb,
                         int64_t at) -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
          const int64_t n = lb->num_rows();
          if (n == 0) return nullptr;
          KW_ASSIGN_OR_RETURN(auto kv, eval_keys(lkeys, types, *lb));
          // Left rows that read a run of the build rows in order, each matching its one row:
          // the left columns as they are beside slices of the right ones, nothing looked up.
          const bool run_tried = !filter && table->row_keys != nullptr;
          if (run_tried) {
            if (const int64_t run = table->run_of(*kv[0].make_array(), at); run >= 0) {
              arrow::ArrayVector cols = lb->columns();
              switch (type) {
                case JoinType::kInner:
                case JoinType::kLeft:
                  for (const auto& c : table->rows->columns()) cols.push_back(c->Slice(run, n));
                  return arrow::RecordBatch::Make(out_schema, n, std::move(cols));
                case JoinType::kLeftSemi:
                  return arrow::RecordBatch::Make(out_schema, n, std::move(cols));
                case JoinType::kLeftAnti:
                  return nullptr;
              }
            }
          }
          KW_ASSIGN_OR_RETURN(const auto ids, table->lookup(kv, n, at, run_tried));
          const auto& gids = static_cast<const arrow::UInt32Array&>(*ids);
          bool all_valid = true;
          const auto valid = nen ? std::vector<uint8_t>{} : key_validity(kv, n, &all_valid);
          const bool check = !nen && !all_valid;
          // Matches of left row i are members[s, e); for a unique build side the range is the
          // group id itself.
          const bool unique = table->unique;
          auto matches_of = [&](int64_t i, int64_t* s, int64_t* e) {
            *s = *e = 0;
            if (gids.IsNull(i) || (check && !valid[static_cast<size_t>(i)])) return;
            const uint32_t g = gids.Value(i);
            if (unique) {
              *s = g;
              *e = static_cast<int64_t>(g) + 1;
              return;
            }
            *s = table->offsets[g];
            *e = table->offsets[g + 1];
          };
          const bool by_row = table->members_are_rows;
          auto member = [&](int64_t k) { return by_row ? k : table->members[static_cast<size_t>(k)]; };
          std::vector<int64_t> li;
          std::vector<int64_t> ri;
          const bool need_pairs = filter.has_value() || type == JoinType::kInner || type == JoinType::kLeft;
          std::vector<uint8_t> matched(static_cast<size_t>(n), 0);
          bool left_identity = false;
          if (need_pairs) {
            li.reserve(static_cast<size_t>(n));
            ri.reserve(static_cast<size_t>(n));
            left_identity = true;
            for (int64_t i = 0; i < n; ++i) {
              int64_t s;
              int64_t e;
              matches_of(i, &s, &e);
              left_identity = left_identity && e - s == 1;
              if (!filter) matched[static_cast<size_t>(i)] = e > s;
              for (int64_t k = s; k < e; ++k) {
                li.push_back(i);
                ri.push_back(member(k));
              }
            }
          } else {
            for (int64_t i = 0; i < n; ++i) {
              int64_t s;
              int64_t e;
              matches_of(i, &s, &e);
              matched[static_cast<size_t>(i)] = e > s;
            }
          }
          std::shared_ptr<arrow::RecordBatch> pairs;
          // A left join without a filter reads the pair lists itself; the pairs are not taken.
          const bool take_pairs = need_pairs && (filter.has_value() || type != JoinType::kLeft);
          if (take_pairs) {
            // The pair lists are still read afterwards by a filter or a left join.
            const bool reused = filter.has_value() || type == JoinType::kLeft;
            std::shared_ptr<arrow::Array> la;
            std::shared_ptr<arrow::Array> ra;
            if (reused) {
              KW_ASSIGN_OR_RETURN(la, index_array(li));
              KW_ASSIGN_OR_RETURN(ra, index_array(ri));
            } else {
              KW_ASSIGN_OR_RETURN(la, index_array(std::move(li)));
              KW_ASSIGN_OR_RETURN(ra, index_array(std::move(ri)));
            }
            KW_ASSIGN_OR_RETURN(pairs, joined(both_schema, *lb, la, *table->rows, ra, left_identity));
            if (filter) {
              KW_ASSIGN_OR_RETURN(auto mask_d, (*filter)->evaluate(*pairs));
              KW_ASSIGN_OR_RETURN(auto mask_a, to_array(mask_d, pairs->num_rows()));
              if (mask_a->type_id() == arrow::Type::NA) {
                KW_ASSIGN_OR_RETURN(auto z, to_array(arrow::Datum(std::make_shared<arrow::BooleanScalar>(false)), pairs->num_rows()));
                mask_a = z;
              }
              KW_ASSIGN_OR_RETURN(auto filled, call_arrow("coalesce", {arrow::Datum(mask_a), arrow::Datum(std::make_shared<arrow::BooleanScalar>(false))}));
              const auto mask = filled.make_array();
              const auto& m = static_cast<const arrow::BooleanArray&>(*mask);
              std::vector<int64_t> kept_l;
              std::vector<int64_t> kept_r;
              for (int64_t k = 0; k < m.length(); ++k) {
                if (!m.Value(k)) continue;
                kept_l.push_back(li[static_cast<size_t>(k)]);
                kept_r.push_back(ri[static_cast<size_t>(k)]);
                matched[static_cast<size_t>(li[static_cast<size_t>(k)])] = 1;
              }
              li = std::move(kept_l);
              ri = std::move(kept_r);
              if (type == JoinType::kInner || type == JoinType::kLeft) {
                KW_ASSIGN_OR_RETURN(pairs, filter_batch(pairs, filled));
              }
            }
          }
          std::shared_ptr<arrow::RecordBatch> out;
          switch (type) {
            case JoinType::kInner:
              out = pairs;
              break;
            case JoinType::kLeft: {
              if (!filter && left_identity) {
                // Every left row has exactly one match: the left columns stay as they are.
                KW_ASSIGN_OR_RETURN(auto la, index_array(std::move(li)));
                KW_ASSIGN_OR_RETURN(auto ra, index_array(std::move(ri)));
                KW_ASSIGN_OR_RETURN(out, joined(out_schema, *lb, la, *table->rows, ra, true));
                break;
              }
              // Matched pairs in left order with unmatched left rows interleaved.
              std::vector<int64_t> ol;
              std::vector<int64_t> orr;
              std::vector<uint8_t> rvalid;
              size_t k = 0;
              for (int64_t i = 0; i < n; ++i) {
                bool any = false;
                while (k < li.size() && li[k] == i) {
                  ol.push_back(i);
                  orr.push_back(ri[k]);
                  rvalid.push_back(1);
                  ++k;
                  any = true;
                }
                if (!any) {
                  ol.push_back(i);
                  orr.push_back(0);
                  rvalid.push_back(0);
                }
              }
              KW_ASSIGN_OR_RETURN(auto la, index_array(ol));
              KW_ASSIGN_OR_RETURN(auto ra, index_array(orr, &rvalid));
              KW_ASSIGN_OR_RETURN(out, joined(out_schema, *lb, la, *table->rows, ra));
              break;
            }
            case JoinType::kLeftSemi:
            case JoinType::kLeftAnti: {
              const bool want = type == JoinType::kLeftSemi;
              std::vector<int64_t> keep;
              for (int64_t i = 0; i < n; ++i) {
                if ((matched[static_cast<size_t>(i)] != 0) == want) keep.push_back(i);
              }
              KW_ASSIGN_OR_RETURN(auto ka, index_array(keep));
              KW_ASSIGN_OR_RETURN(out, take_batch(*lb, ka));
              break;
            }
          }
          if (!out || out->num_rows() == 0) return nullptr;
          if (!out->schema()->Equals(*out_schema, false)) {
            out = arrow::RecordBatch::Make(out_schema, out->num_rows(), out->columns());
          }
          return out;
  };

  return StreamPtr(std::make_unique<FnStream>(
      out_schema, [=]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        while (true) {
          if (pending && pending_pos < pending->num_rows()) {
            const int64_t n = std::min(batch_size, pending->num_rows() - pending_pos);
            auto out = pending->Slice(pending_pos, n);
            pending_pos += n;
            return out;
          }
          pending.reset();
          if (!table) {
            // Every join here keeps only left rows: no left row, no output, and the right side
            // (often the rest of the statement) is never built.
            KW_ASSIGN_OR_RETURN(auto s, execute_stream(left, context));
            KW_ASSIGN_OR_RETURN(std::shared_ptr<PeekedStream> peeked,
                                PeekedStream::open(std::move(s)));
            if (peeked->empty()) return nullptr;
            // A failure of the left keys is reported where the probe meets it, after the build.
            std::shared_ptr<arrow::Array> first_keys;
            if (const auto first = peeked->first_rows(); first && FlatKeyTable::applies(types)) {
              if (auto kv = eval_keys(lkeys, types, *first)) {
                first_keys = (*kv)[0].make_array();
              }
            }
            KW_ASSIGN_OR_RETURN(table, build_table(right, rkeys, types, nen, context,
                                                   first_keys.get()));
            if (table->rows->num_rows() == 0 &&
                (type == JoinType::kInner || type == JoinType::kLeftSemi)) {
              return nullptr;
            }
            auto built = table;
            if (!table->row_keys) {
              probe = make_parallel_map_stream(
                  out_schema, std::move(peeked), context->threads(),
                  [built, probe_batch](const std::shared_ptr<arrow::RecordBatch>& lb) {
                    return probe_batch(built, lb, -1);
                  });
            } else {
              // Each left batch is told, in the order it is read, how many left rows came
              // before it: where its keys lie in the build rows when both sides are in one order.
              auto starts = std::make_shared<BatchStarts>();
              auto numbered = std::make_shared<FnStream>(
                  peeked->schema(),
                  [peeked, starts, rows = int64_t{0}]() mutable
                  -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
                    KW_ASSIGN_OR_RETURN(auto batch, peeked->next());
                    if (batch) {
                      starts->put(batch.get(), rows);
                      rows += batch->num_rows();
                    }
                    return batch;
                  });
              probe = make_parallel_map_stream(
                  out_schema, std::move(numbered), context->threads(),
                  [built, probe_batch, starts](const std::shared_ptr<arrow::RecordBatch>& lb) {
                    return probe_batch(built, lb, starts->take(lb.get()));
                  });
            }
          }
          KW_ASSIGN_OR_RETURN(pending, probe->next());
          if (!pending) return nullptr;
          pending_pos = 0;
        }
      }));
}

}  // namespace kw::relational
