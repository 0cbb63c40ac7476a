/*
 * Validates, orders, merges, encodes and decodes sets of provenance events and lineage records.
 * Decoded rows pass through the same validation as records built in memory; it checks single
 * records, then the rules between them, and returns both lists in canonical order. A merge first
 * tries to put one set after the other, and otherwise compares shared operations and identities
 * before validating the union. Large inputs are split over the CPU pool, but the failure reported
 * is still the one that a single pass in order would meet first.
 */
#include "provenance/provenance_set.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <cstring>
#include <optional>
#include <span>
#include <tuple>

#include "contract/bucket_starts.h"
#include "contract/hashing/fingerprint.h"
#include "provenance/provenance_validation.h"
#include "relational/parallel.h"

namespace kw::provenance {
namespace {

constexpr std::string_view kNil = "nil UUID is forbidden";

// Wraps an error for whatever result type the caller returns, so a failure from a check that
// yields void can be passed on as a failed ProvenanceSet.
template <typename T>
ProvenanceResult<T> err(ProvenanceError e) {
  return std::unexpected(std::move(e));
}

// Holds the rules an event can break on its own. Their order decides the report: an event with a
// wrong version and a nil identity fails on the version. An absent actor passes, a nil one does
// not.
ProvenanceResult<void> check_event(const ProvenanceEvent& e) {
  if (e.contract_version != 1) {
    return err<void>(ProvenanceError::invalid_field("event.contract_version", "unsupported version"));
  }
  if (e.provenance_uuid.is_nil()) return err<void>(ProvenanceError::invalid_field("provenance_uuid", kNil));
  if (e.operation_uuid.is_nil()) return err<void>(ProvenanceError::invalid_field("operation_uuid", kNil));
  if (e.actor_uuid && e.actor_uuid->is_nil()) {
    return err<void>(ProvenanceError::invalid_field("actor_uuid", kNil));
  }
  return {};
}

struct Arrow {
  static ProvenanceError of(const arrow::Status& s) { return ProvenanceError::arrow(s.ToString()); }
};

// Returns from the enclosing function on a failed status, so it fits only functions whose result
// is a record batch. The expression is evaluated once, and the do/while makes the macro a single
// statement.
#define KW_PROV_ARROW(expr)                                        \
  do {                                                             \
    if (auto _st = (expr); !_st.ok()) return err<std::shared_ptr<arrow::RecordBatch>>(Arrow::of(_st)); \
  } while (false)

}  // namespace

namespace {

// A UUID as two machine words: sorting these only groups equal UUIDs, in no particular order.
std::pair<uint64_t, uint64_t> words(const Uuid& u) {
  // The two copies cover all 16 bytes, so two UUIDs give equal words exactly when they are equal.
  // The numeric order depends on the machine's byte order and must not decide the order of any
  // output.
  uint64_t hi = 0;
  uint64_t lo = 0;
  std::memcpy(&hi, u.bytes().data(), 8);
  std::memcpy(&lo, u.bytes().data() + 8, 8);
  return {hi, lo};
}

// The failure of the first index whose check fails, as checking them in turn finds it; the
// checks run in ranges on the CPU pool when there are many (each check reads only).
ProvenanceResult<void> first_broken(size_t count,
                                    const std::function<ProvenanceResult<void>(size_t)>& check) {
  constexpr size_t kRange = 8192;
  // Small inputs stay on the calling thread and stop at the first failure. A count of zero
  // succeeds.
  if (count <= kRange) {
    for (size_t i = 0; i < count; ++i) {
      if (auto r = check(i); !r) return r;
    }
    return {};
  }
  // Rounded up so that the tail gets a range of its own: 20000 checks give 3 ranges, the last one
  // holding the 3616 indices from 16384 on.
  const size_t ranges = (count + kRange - 1) / kRange;
  // One slot for each range, written only by the thread that runs that range, so the slots need no
  // lock.
  std::vector<std::optional<ProvenanceError>> failed(ranges);
  // Starts one past the last range, which stands for no failure, and is only ever lowered.
  std::atomic<size_t> first_failed_range{ranges};
  relational::parallel_ranges(ranges, 1, [&](size_t begin, size_t end) {
    for (size_t range = begin; range < end; ++range) {
      // A range after one that failed already is never the answer.
      if (range > first_failed_range.load(std::memory_order_relaxed)) return;
      for (size_t i = range * kRange; i < std::min(count, (range + 1) * kRange); ++i) {
        auto r = check(i);
        if (r) continue;
        failed[range] = std::move(r.error());
        // Lowers the shared value to this range unless a smaller one is there already. A failed
        // exchange reloads `seen`, so the loop ends once the stored range is not greater: if range
        // 2 has failed, a failure in range 5 leaves it at 2.
        size_t seen = first_failed_range.load(std::memory_order_relaxed);
        while (range < seen &&
               !first_failed_range.compare_exchange_weak(seen, range, std::memory_order_relaxed)) {
        }
        // Later indices of this range cannot be the first failure, so the slot keeps the lowest
        // failing index of its range.
        break;
      }
    }
  });
  // The first filled slot is the answer. Only ranges above a failed one are skipped, so every
  // range before the first failure ran to its end without finding one. The shared atomic merely
  // saves work, which is why relaxed ordering is enough.
  for (auto& failure : failed) {
    if (failure) return err<void>(std::move(*failure));
  }
  return {};
}

// A key of up to three machine words, and the index it was read at.
struct KeyAt {
  uint64_t a;
  uint64_t b;
  uint64_t c;
  // Not part of the key. It breaks ties in the sort, so that equal keys stand in index order.
  size_t at;
};

// The least index whose key an earlier index holds, or `count` when all keys differ. Many keys
// are spread over buckets by a hash, so equal keys share a bucket, and the buckets are sorted
// side by side on the CPU pool; the answer does not depend on the threads.
size_t first_repeated(size_t count, const std::function<KeyAt(size_t)>& key_of) {
  // Sorts one run of keys and returns the least index that has an equal key before it. For a key
  // at indices 2, 5 and 9 the neighbours 5 and 9 qualify and 5 is returned; the first holder, 2,
  // never qualifies.
  const auto search = [](KeyAt* begin, KeyAt* end) {
    std::sort(begin, end, [](const KeyAt& x, const KeyAt& y) {
      return std::tie(x.a, x.b, x.c, x.at) < std::tie(y.a, y.b, y.c, y.at);
    });
    // The largest value stands for no repeat. The callers take the minimum with `count`, which
    // turns it into `count`.
    size_t found = std::numeric_limits<size_t>::max();
    // Starts at the second key, as each key is compared with the one before it. An empty run
    // starts at its own end, so no pointer past it is formed.
    for (KeyAt* k = begin + (begin == end ? 0 : 1); k < end; ++k) {
      const KeyAt& p = *(k - 1);
      if (k->a == p.a && k->b == p.b && k->c == p.c) found = std::min(found, k->at);
    }
    return found;
  };
  // Default-initialised: every slot is written before it is read, by the thread that fills it.
  std::unique_ptr<KeyAt[]> keys(new KeyAt[count]);
  // Below 65536 keys a single sort on the calling thread does the work. This also covers an empty
  // input, where the result is 0, equal to `count`.
  if (count < (size_t{1} << 16)) {
    for (size_t i = 0; i < count; ++i) keys[i] = key_of(i);
    return std::min(count, search(keys.get(), keys.get() + count));
  }
  constexpr size_t kBuckets = 1024;
  constexpr size_t kChunk = size_t{1} << 15;
  // Hashes the three key words and leaves out the index. If the index took part, equal keys could
  // land in different buckets and a repeat would go unseen.
  const auto bucket_of = [](const KeyAt& k) {
    const uint64_t h = (k.a ^ (k.b * 0x9E3779B97F4A7C15ull) ^ (k.c * 0xC2B2AE3D27D4EB4Full)) *
                       0xD6E8FEB86659FD93ull;
    return static_cast<size_t>(h >> 54);  // the top 10 bits: one of kBuckets
  };
  // Rounded up: 100000 keys give 4 chunks of at most 32768 keys.
  const size_t chunks = (count + kChunk - 1) / kChunk;
  // A table with one row of 1024 counters for each chunk, so threads counting different chunks
  // never write to the same counter.
  std::vector<size_t> slots(chunks * kBuckets, 0);
  relational::parallel_ranges(count, kChunk, [&](size_t begin, size_t end) {
    // The start of the range selects the row. The counting pass here and the filling pass below
    // must therefore split the keys in the same way, or the counts would not fit the keys written.
    size_t* mine = slots.data() + (begin / kChunk) * kBuckets;
    for (size_t i = begin; i < end; ++i) ++mine[bucket_of(key_of(i))];
  });
  // Bucket by bucket, each chunk's share in chunk order.
  std::vector<size_t> starts(kBuckets + 1, 0);
  // Turns the counts into write positions and bucket bounds. With two chunks holding 3 and 2 keys
  // of bucket 0, the first writes from position 0, the second from 3, and bucket 1 starts at 5.
  place_bucket_shares(slots.data(), chunks, kBuckets, starts.data());
  relational::parallel_ranges(count, kChunk, [&](size_t begin, size_t end) {
    size_t* mine = slots.data() + (begin / kChunk) * kBuckets;
    for (size_t i = begin; i < end; ++i) {
      // The key is read a second time here, so key_of must return the same key for an index on
      // both calls and must bear being called from several threads.
      const KeyAt k = key_of(i);
      // Takes the next free position of this chunk's share in the bucket. The shares do not
      // overlap, so the threads fill one array without locks.
      keys[mine[bucket_of(k)]++] = k;
    }
  });
  // One result for each bucket. Equal keys are always in the same bucket, so the smallest of these
  // results is the least repeated index overall.
  std::vector<size_t> found(kBuckets, std::numeric_limits<size_t>::max());
  relational::parallel_ranges(kBuckets, 16, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      found[b] = search(keys.get() + starts[b], keys.get() + starts[b + 1]);
    }
  });
  return std::min(count, *std::min_element(found.begin(), found.end()));
}

// The leading `trusted_*` records are known to be in canonical form (a validated set), so only
// the records after them are rebuilt to check it; every other rule covers all records.
ProvenanceResult<ProvenanceSet> validate_records(std::vector<ProvenanceEvent> events,
                                                 std::vector<LineageRecord> lineage,
                                                 size_t trusted_events, size_t trusted_lineage) {
  // The limits come first, before any index is built or sorted, so an oversized input is refused
  // at little cost.
  if (events.size() > kProvenanceRowLimit) {
    return err<ProvenanceSet>(
        ProvenanceError::row_limit_exceeded("events", events.size(), kProvenanceRowLimit));
  }
  if (lineage.size() > kProvenanceRowLimit) {
    return err<ProvenanceSet>(
        ProvenanceError::row_limit_exceeded("lineage", lineage.size(), kProvenanceRowLimit));
  }
  // Event identities and their times as one sorted vector, and the first event whose identity
  // or (operation, kind) an earlier event holds, found by sorting flat keys.
  std::vector<std::pair<Uuid, int64_t>> recorded_at;
  recorded_at.reserve(events.size());
  for (const auto& e : events) recorded_at.emplace_back(e.provenance_uuid, e.recorded_at);
  // Sorted by identity alone, so the order among equal identities is not fixed. That does no harm,
  // because the event loop below refuses repeated identities before time_of is first used.
  std::sort(recorded_at.begin(), recorded_at.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto time_of = [&](const Uuid& id) -> const int64_t* {
    const auto it = std::lower_bound(recorded_at.begin(), recorded_at.end(), id,
                                     [](const auto& a, const Uuid& b) { return a.first < b; });
    // Returns null for an unknown event. Otherwise the pointer leads into `recorded_at`, which
    // must not change while lookups are in use.
    return it != recorded_at.end() && it->first == id ? &it->second : nullptr;
  };
  // The repeat is found up front but reported inside the loop below, so a broken event at a lower
  // index is still reported first. The identity fills two words, and the third stays 0.
  const size_t repeated_event = first_repeated(events.size(), [&](size_t i) {
    const auto [hi, lo] = words(events[i].provenance_uuid);
    return KeyAt{hi, lo, 0, i};
  });
  // An operation may own a kSetProperty event and a kAddLabel event, but a second kSetProperty
  // event under the same operation is a repeat.
  const size_t repeated_kind = first_repeated(events.size(), [&](size_t i) {
    const auto [hi, lo] = words(events[i].operation_uuid);
    return KeyAt{hi, lo, static_cast<uint8_t>(events[i].event_kind), i};
  });
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (auto r = check_event(e); !r) return err<ProvenanceSet>(r.error());
    // With no repeat the index equals the number of events, so this never matches.
    if (i == repeated_event) {
      return err<ProvenanceSet>(ProvenanceError::duplicate_identity("provenance_uuid"));
    }
    if (i == repeated_kind) {
      return err<ProvenanceSet>(ProvenanceError::duplicate_identity("operation_uuid/event_kind"));
    }
    // Trusted events skip only the rebuild below; the checks above have already run for them.
    if (i < trusted_events) continue;
    auto rebuilt = ProvenanceEvent::make(e.operation_uuid, e.event_kind, e.actor_uuid, e.recorded_at);
    if (!rebuilt) return err<ProvenanceSet>(rebuilt.error());
    // The identity must be the one that make derives from the event's other fields, so an event
    // edited without a new identity is refused here.
    if (rebuilt->provenance_uuid != e.provenance_uuid) {
      return err<ProvenanceSet>(
          ProvenanceError::invalid_field("provenance_uuid", "does not match canonical event"));
    }
  }
  // The first record whose identity an earlier record holds, and the first whose (event, role,
  // ordinal) slot an earlier record holds.
  const size_t repeated_id = first_repeated(lineage.size(), [&](size_t i) {
    const auto [hi, lo] = words(lineage[i].lineage_uuid);
    return KeyAt{hi, lo, 0, i};
  });
  const size_t repeated_slot = first_repeated(lineage.size(), [&](size_t i) {
    const auto& l = lineage[i];
    const auto [hi, lo] = words(l.provenance_uuid);
    // The role sits above the 32 bits of the ordinal, so the two cannot run into each other:
    // kOutput with ordinal 7 gives 4294967296 + 7 = 4294967303.
    return KeyAt{hi, lo, (uint64_t{static_cast<uint8_t>(l.role)} << 32) | l.ordinal, i};
  });
  // The identities the records after the trusted ones must have, derived side by side.
  const size_t untrusted = lineage.size() - std::min(trusted_lineage, lineage.size());
  // Entry 0 belongs to the first record after the trusted ones, so record i is found at i -
  // trusted_lineage. The list is empty when all records are trusted.
  std::vector<Uuid> canonical(untrusted);
  relational::parallel_ranges(untrusted, 8192, [&](size_t begin, size_t end) {
    canonical_lineage_uuids(
        std::span<const LineageRecord>(lineage.data() + trusted_lineage + begin, end - begin),
        canonical.data() + begin);
  });
  // The first rule record `i` breaks, in the order the rules are listed.
  const auto check_lineage = [&](size_t i) -> ProvenanceResult<void> {
    const auto& l = lineage[i];
    if (l.contract_version != 1) {
      return err<void>(
          ProvenanceError::invalid_field("lineage.contract_version", "unsupported version"));
    }
    if (l.lineage_uuid.is_nil()) return err<void>(ProvenanceError::invalid_field("lineage_uuid", kNil));
    if (l.subject_uuid.is_nil()) return err<void>(ProvenanceError::invalid_field("subject_uuid", kNil));
    // This lookup also refuses a nil event identity: the events have passed their own checks by
    // now, so no nil identity is in the index.
    if (time_of(l.provenance_uuid) == nullptr) {
      return err<void>(ProvenanceError::dangling_reference("provenance_uuid"));
    }
    if (i == repeated_id) return err<void>(ProvenanceError::duplicate_identity("lineage_uuid"));
    if (i == repeated_slot) return err<void>(ProvenanceError::duplicate_identity("role/ordinal"));
    // Trusted records have no entry in `canonical`, so this return also keeps the subtraction
    // below from wrapping around.
    if (i < trusted_lineage) return {};
    // The event and subject are not nil here, so the record can be made: only its identity can
    // differ.
    if (canonical[i - trusted_lineage] != l.lineage_uuid) {
      return err<void>(
          ProvenanceError::invalid_field("lineage_uuid", "does not match canonical lineage"));
    }
    return {};
  };
  // The check only reads shared data, as first_broken requires, and the lowest broken record is
  // the one reported.
  if (auto first = first_broken(lineage.size(), check_lineage); !first) {
    return err<ProvenanceSet>(first.error());
  }
  // The identity settles equal times. Identities are unique by now, so no two events tie and the
  // result does not depend on the input order.
  const auto event_order = [](const auto& a, const auto& b) {
    return std::tie(a.recorded_at, a.provenance_uuid) < std::tie(b.recorded_at, b.provenance_uuid);
  };
  // Stored tables come back in canonical order already; they are only checked.
  if (!std::is_sorted(events.begin(), events.end(), event_order)) {
    std::stable_sort(events.begin(), events.end(), event_order);
  }
  // Each record's event time is looked up once, not at every comparison of the sort.
  constexpr size_t kOrderRange = size_t{1} << 15;
  // times[i] belongs to lineage[i], so the records must stay where they are until the sort is
  // finished.
  std::vector<int64_t> times(lineage.size());
  relational::parallel_ranges(lineage.size(), kOrderRange, [&](size_t begin, size_t end) {
    // Dereferenced without a test, because check_lineage has found the event of every record. This
    // step must stay after that check.
    for (size_t i = begin; i < end; ++i) times[i] = *time_of(lineage[i].provenance_uuid);
  });
  // Compares indices rather than records, so that it can reach the times kept beside them. No two
  // records of one event share a role and ordinal, so the subject never has to decide.
  const auto lineage_order = [&](size_t x, size_t y) {
    const auto& a = lineage[x];
    const auto& b = lineage[y];
    return std::tie(times[x], a.provenance_uuid, a.role, a.ordinal, a.subject_uuid) <
           std::tie(times[y], b.provenance_uuid, b.role, b.ordinal, b.subject_uuid);
  };
  // Whether each record is in order after the one before it, checked in ranges side by side.
  std::atomic<bool> out_of_order{false};
  relational::parallel_ranges(lineage.size(), kOrderRange, [&](size_t begin, size_t end) {
    // Only record 0 has no predecessor. Every later range compares its first record with the last
    // one of the range before, so the borders between ranges are covered too.
    for (size_t i = std::max<size_t>(begin, 1); i < end; ++i) {
      // Another thread has already found a record out of order, so the rest of this range cannot
      // change the outcome.
      if (out_of_order.load(std::memory_order_relaxed)) return;
      if (lineage_order(i, i - 1)) {
        out_of_order.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  // The lists are handed over as they are, without building and applying a permutation.
  if (!out_of_order.load()) {
    return ProvenanceSet{std::move(events), std::move(lineage)};
  }
  std::vector<size_t> order(lineage.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), lineage_order);
  std::vector<LineageRecord> sorted;
  sorted.reserve(lineage.size());
  // Records are moved out only after the sort has ended, since its comparison reads them. Each
  // index occurs once in `order`, so no record is moved twice.
  for (const size_t i : order) sorted.push_back(std::move(lineage[i]));
  return ProvenanceSet{std::move(events), std::move(sorted)};
}

// The merge of a write that adds records of its own: every incoming operation, event and
// lineage identity is new, every incoming lineage record belongs to an incoming event, and the
// first incoming event follows the last existing one. Then the merge is the two lists one
// after the other, already canonical, and the rules between records hold without indexing the
// existing records; none when the general merge must run.
std::optional<ProvenanceResult<ProvenanceSet>> merge_following(const ProvenanceSet& existing,
                                                               const ProvenanceSet& incoming) {
  using Key = std::pair<uint64_t, uint64_t>;
  // Both lists of events must have entries before back() and front() can be read below.
  if (existing.events.empty() || incoming.events.empty()) return std::nullopt;
  const auto& last = existing.events.back();
  const auto& first = incoming.events.front();
  // Relies on both sets being in canonical order, so that these two events are the last and the
  // first. Equal times are accepted when the incoming identity is greater; an equal or smaller
  // pair goes to the general merge.
  if (std::tie(first.recorded_at, first.provenance_uuid) <=
      std::tie(last.recorded_at, last.provenance_uuid)) {
    return std::nullopt;
  }
  // Collects one UUID of each record as a pair of words and sorts the pairs. The order serves only
  // the binary searches in `holds`, which compare the same kind of pair.
  const auto sorted_keys = [](const auto& records, auto key) {
    std::vector<Key> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(words(key(r)));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto holds = [](const std::vector<Key>& keys, const Uuid& u) {
    return std::binary_search(keys.begin(), keys.end(), words(u));
  };
  const auto event_ids = sorted_keys(incoming.events, [](const auto& e) -> const Uuid& {
    return e.provenance_uuid;
  });
  const auto operations = sorted_keys(incoming.events, [](const auto& e) -> const Uuid& {
    return e.operation_uuid;
  });
  const auto lineage_ids = sorted_keys(incoming.lineage, [](const auto& l) -> const Uuid& {
    return l.lineage_uuid;
  });
  // An incoming record for an existing event would belong among that event's records and could
  // take a slot already in use there, so it needs the general merge.
  for (const auto& l : incoming.lineage) {
    if (!holds(event_ids, l.provenance_uuid)) return std::nullopt;
  }
  // The existing events are scanned once and looked up in the sorted incoming keys, so no index of
  // the larger side is built. A known operation or event may be a legal repeat, which only the
  // general merge can decide.
  for (const auto& e : existing.events) {
    if (holds(operations, e.operation_uuid) || holds(event_ids, e.provenance_uuid)) {
      return std::nullopt;
    }
  }
  for (const auto& l : existing.lineage) {
    if (holds(lineage_ids, l.lineage_uuid)) return std::nullopt;
  }
  const size_t event_rows = existing.events.size() + incoming.events.size();
  const size_t lineage_rows = existing.lineage.size() + incoming.lineage.size();
  // This path does not go through validate_records, so the limits are checked here. The error is a
  // final answer held in the optional, while an empty optional sends the caller on to the general
  // merge.
  if (event_rows > kProvenanceRowLimit) {
    return err<ProvenanceSet>(
        ProvenanceError::row_limit_exceeded("events", event_rows, kProvenanceRowLimit));
  }
  if (lineage_rows > kProvenanceRowLimit) {
    return err<ProvenanceSet>(
        ProvenanceError::row_limit_exceeded("lineage", lineage_rows, kProvenanceRowLimit));
  }
  ProvenanceSet out;
  out.events.reserve(event_rows);
  out.events.assign(existing.events.begin(), existing.events.end());
  out.events.insert(out.events.end(), incoming.events.begin(), incoming.events.end());
  // Lineage sorts first by the time and identity of its event. All incoming events come after the
  // existing ones, so their lineage does as well, and appending keeps the order.
  out.lineage.reserve(lineage_rows);
  out.lineage.assign(existing.lineage.begin(), existing.lineage.end());
  out.lineage.insert(out.lineage.end(), incoming.lineage.begin(), incoming.lineage.end());
  return out;
}

}  // namespace

// Trusts no record: each identity is derived again and compared. Use this for records that come
// from storage or from any source that may not have used make.
ProvenanceResult<ProvenanceSet> validate_provenance_records(std::vector<ProvenanceEvent> events,
                                                            std::vector<LineageRecord> lineage) {
  return validate_records(std::move(events), std::move(lineage), 0, 0);
}

// Skips only the comparison with rebuilt identities, so a wrong identity would pass unnoticed and
// the records must come from make. Versions, nil values, limits, repeats and dangling references
// are still checked.
ProvenanceResult<ProvenanceSet> validate_constructed_provenance_records(
    std::vector<ProvenanceEvent> events, std::vector<LineageRecord> lineage) {
  // The sizes are read before the moves. Inside the call below the order of evaluation is not
  // fixed, and a list could already have been emptied.
  const size_t trusted_events = events.size();
  const size_t trusted_lineage = lineage.size();
  return validate_records(std::move(events), std::move(lineage), trusted_events, trusted_lineage);
}

// Both sets must already be validated. Merging the same content again adds nothing, while an
// operation that comes back with different events or lineage is a conflict. The inputs are only
// read, so a failure leaves them as they were.
ProvenanceResult<ProvenanceSet> merge_provenance_records(const ProvenanceSet& existing,
                                                         const ProvenanceSet& incoming) {
  // Either side empty: the other is the merge, already valid; a first load into a provenance
  // project does not index a million records to learn that.
  if (existing.events.empty() && existing.lineage.empty()) return incoming;
  if (incoming.events.empty() && incoming.lineage.empty()) return existing;
  // Whatever the fast path holds is returned, be it the merged set or a row limit error.
  if (auto appended = merge_following(existing, incoming)) return std::move(*appended);
  // An operation already recorded can neither gain, lose nor change a record. Operations are
  // matched through sorted vectors of event indices; only an operation on both sides gathers
  // its lineage.
  const auto by_operation = [](const ProvenanceSet& s) {
    std::vector<size_t> order(s.events.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting by operation puts the events of one operation side by side. The event identity as
    // second key gives equal runs the same order, so the two sides can be compared position by
    // position.
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return std::tie(s.events[x].operation_uuid, s.events[x].provenance_uuid) <
             std::tie(s.events[y].operation_uuid, s.events[y].provenance_uuid);
    });
    return order;
  };
  // Collects pointers to the lineage of the given events, so the set must outlive the result. Each
  // call scans the whole lineage list of the set once.
  const auto lineage_of = [](const ProvenanceSet& s, std::span<const size_t> events) {
    std::vector<Uuid> ids;
    ids.reserve(events.size());
    for (const size_t e : events) ids.push_back(s.events[e].provenance_uuid);
    std::sort(ids.begin(), ids.end());
    std::vector<const LineageRecord*> out;
    for (const auto& l : s.lineage) {
      if (std::binary_search(ids.begin(), ids.end(), l.provenance_uuid)) out.push_back(&l);
    }
    // Puts both sides in the same order, so that equal groups of records match one by one.
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) {
      return std::tie(a->lineage_uuid, a->ordinal, a->subject_uuid) <
             std::tie(b->lineage_uuid, b->ordinal, b->subject_uuid);
    });
    return out;
  };
  // The run of events of one operation starting at `from` in an order from `by_operation`.
  const auto run_of = [](const ProvenanceSet& s, const std::vector<size_t>& order, size_t from) {
    // `from` must be a valid position. The result is a view into `order`, so that vector has to
    // stay alive and unchanged while the view is used.
    size_t to = from;
    while (to < order.size() &&
           s.events[order[to]].operation_uuid == s.events[order[from]].operation_uuid) {
      ++to;
    }
    return std::span<const size_t>(order).subspan(from, to - from);
  };
  const auto old_ops = by_operation(existing);
  const auto new_ops = by_operation(incoming);
  const auto conflict = err<ProvenanceSet>(ProvenanceError::idempotency_conflict("operation_uuid"));
  // Walks both orders together. Both ascend by operation, so `o` never moves back. With incoming
  // operations B and D and existing A, B and C, it stops at B for a comparison, then runs past C,
  // and D is new.
  for (size_t n = 0, o = 0; n < new_ops.size();) {
    const auto theirs = run_of(incoming, new_ops, n);
    n += theirs.size();
    const Uuid& op = incoming.events[theirs.front()].operation_uuid;
    while (o < old_ops.size() && existing.events[old_ops[o]].operation_uuid < op) ++o;
    // The operation is not recorded yet, so there is nothing to compare and its records are added
    // below.
    if (o == old_ops.size() || existing.events[old_ops[o]].operation_uuid != op) continue;
    const auto ours = run_of(existing, old_ops, o);
    // A recorded operation must come back complete: one that was stored with 2 events and arrives
    // with 3 conflicts, even if the first 2 are equal.
    if (ours.size() != theirs.size()) return conflict;
    for (size_t i = 0; i < theirs.size(); ++i) {
      if (!(existing.events[ours[i]] == incoming.events[theirs[i]])) return conflict;
    }
    // Lineage is gathered only once the events have proved equal, which spares two full scans when
    // they differ.
    const auto a = lineage_of(existing, ours);
    const auto b = lineage_of(incoming, theirs);
    if (a.size() != b.size()) return conflict;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!(*a[i] == *b[i])) return conflict;
    }
  }
  // The incoming records no existing record holds, in incoming order; one held with other
  // content is a conflict, and a repeat inside the incoming side keeps its first occurrence.
  const auto fresh_records = [](const auto& old_records, const auto& new_records, auto key)
      -> std::optional<std::vector<size_t>> {
    std::vector<size_t> order(new_records.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A stable sort keeps equal keys in incoming order, so the first of each run is also the first
    // occurrence.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return key(new_records[x]) < key(new_records[y]);
    });
    std::vector<std::optional<size_t>> held(new_records.size());  // index of the equal-key record
    std::vector<uint8_t> keep(new_records.size(), 0);
    for (size_t i = 0; i < order.size(); ++i) {
      if (i > 0 && key(new_records[order[i]]) == key(new_records[order[i - 1]])) {
        // Follows the previous copy to the first one, so all copies point to the same record. For
        // a key at incoming indices 1, 4 and 6, held[4] is 1 and held[6] takes that 1 from
        // held[4].
        const size_t first = held[order[i - 1]] ? *held[order[i - 1]] : order[i - 1];
        held[order[i]] = first;
        if (!(new_records[first] == new_records[order[i]])) return std::nullopt;
      }
    }
    // The lower bound lands on the first copy of a key, which is the only one still marked to
    // keep. Clearing that one mark is enough to drop the key altogether.
    const auto find_new = [&](const auto& k) {
      const auto it = std::lower_bound(order.begin(), order.end(), k, [&](size_t x, const auto& v) {
        return key(new_records[x]) < v;
      });
      return it != order.end() && key(new_records[*it]) == k ? std::optional<size_t>(*it)
                                                             : std::nullopt;
    };
    // Keeps the first occurrence of each key and drops its later copies, which have been found
    // equal above.
    for (size_t i = 0; i < new_records.size(); ++i) keep[i] = !held[i];
    for (const auto& record : old_records) {
      const auto found = find_new(key(record));
      if (!found) continue;
      // The same identity with other content is a conflict, and the empty result tells the caller
      // so.
      if (!(record == new_records[*found])) return std::nullopt;
      keep[*found] = 0;
    }
    std::vector<size_t> out;
    // Goes through the incoming indices and not through `order`, so the result is in incoming
    // order again.
    for (size_t i = 0; i < keep.size(); ++i) {
      if (keep[i]) out.push_back(i);
    }
    return out;
  };
  const auto fresh_events = fresh_records(existing.events, incoming.events,
                                          [](const ProvenanceEvent& e) -> const Uuid& {
                                            return e.provenance_uuid;
                                          });
  // Catches what the comparison by operation cannot see: an event identity that is already held
  // under a different operation, or one that appears twice with different content inside the
  // incoming set.
  if (!fresh_events) {
    return err<ProvenanceSet>(ProvenanceError::idempotency_conflict("provenance_uuid"));
  }
  const auto fresh_lineage = fresh_records(existing.lineage, incoming.lineage,
                                           [](const LineageRecord& l) -> const Uuid& {
                                             return l.lineage_uuid;
                                           });
  if (!fresh_lineage) {
    return err<ProvenanceSet>(ProvenanceError::idempotency_conflict("lineage_uuid"));
  }
  std::vector<ProvenanceEvent> events;
  events.reserve(existing.events.size() + fresh_events->size());
  events.assign(existing.events.begin(), existing.events.end());
  // New events are simply appended. validate_records puts the combined list in order.
  for (const size_t i : *fresh_events) events.push_back(incoming.events[i]);
  std::vector<LineageRecord> lineage;
  lineage.reserve(existing.lineage.size() + fresh_lineage->size());
  lineage.assign(existing.lineage.begin(), existing.lineage.end());
  for (const size_t i : *fresh_lineage) lineage.push_back(incoming.lineage[i]);
  // Both sets were validated, so every record is already in canonical form; the combined lists
  // are checked for the rules between records only.
  const size_t trusted_events = events.size();
  const size_t trusted_lineage = lineage.size();
  return validate_records(std::move(events), std::move(lineage), trusted_events, trusted_lineage);
}

// Built on the first call and shared from then on. The encoder fills its columns by position, so
// the field order here and the column numbers there must agree. Only actor_uuid may be null.
const std::shared_ptr<arrow::Schema>& provenance_event_schema() {
  static const auto schema = arrow::schema({
      arrow::field("provenance_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("operation_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("event_kind", arrow::utf8(), false),
      arrow::field("actor_uuid", arrow::fixed_size_binary(16), true),
      arrow::field("recorded_at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  return schema;
}

// Has no time field, so the canonical order of lineage can be worked out only together with the
// events.
const std::shared_ptr<arrow::Schema>& lineage_schema() {
  static const auto schema = arrow::schema({
      arrow::field("lineage_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("provenance_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("subject_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("subject_kind", arrow::utf8(), false),
      arrow::field("role", arrow::utf8(), false),
      arrow::field("ordinal", arrow::uint32(), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  return schema;
}

namespace {
// Hashes exactly the characters of the view, with no terminating zero, under the schema domain and
// the canonical contract version.
Sha256Digest descriptor_fingerprint(std::string_view descriptor) {
  auto digest = canonical_fingerprint(
      FingerprintDomain::kSchema, kCanonicalContractVersion,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(descriptor.data()),
                               descriptor.size()));
  // The descriptors are fixed texts far below the canonical limits.
  return digest ? *digest : Sha256Digest{};
}
}  // namespace

// Computed once from the descriptor text and not from the Arrow schema. A change to a column shows
// in the fingerprint only if the descriptor is changed too.
const Sha256Digest& provenance_event_schema_fingerprint() {
  static const Sha256Digest digest = descriptor_fingerprint(kProvenanceEventDescriptor);
  return digest;
}

const Sha256Digest& lineage_schema_fingerprint() {
  static const Sha256Digest digest = descriptor_fingerprint(kLineageDescriptor);
  return digest;
}

// Describes the two tables, events at index 0 and lineage at index 1.
std::vector<knowledge::KnowledgeTableSpec> provenance_table_specs() {
  constexpr uint64_t kTableNumber = 773;
  std::vector<knowledge::KnowledgeTableSpec> specs(2);
  auto& events = specs[0];
  events.namespace_name = "provenance";
  events.table = "events";
  events.schema = provenance_event_schema();
  events.closed_value_registries = {{"event_kind", 5}};
  // The same keys in the same order as the event_order comparison in validate_records; the two
  // have to change together.
  events.sort_keys = {"recorded_at", "provenance_uuid"};
  events.unique_key_columns = {"provenance_uuid"};
  events.owner = "knotwright-provenance";
  events.schema_fingerprint = provenance_event_schema_fingerprint();
  events.identity_column = "provenance_uuid";
  events.per_table_number = kTableNumber;
  events.row_limit = kProvenanceRowLimit;
  events.fingerprint_domain = FingerprintDomain::kProvenanceEvent;
  auto& lineage = specs[1];
  lineage.namespace_name = "provenance";
  lineage.table = "lineage";
  lineage.schema = lineage_schema();
  lineage.closed_value_registries = {{"subject_kind", 1}, {"role", 1}};
  // The lineage table has no time column: its first key is the time of the event it names.
  lineage.sort_keys = {"recorded_at", "provenance_uuid", "role", "ordinal", "subject_uuid"};
  lineage.unique_key_columns = {"lineage_uuid"};
  lineage.owner = "knotwright-provenance";
  lineage.schema_fingerprint = lineage_schema_fingerprint();
  lineage.identity_column = "lineage_uuid";
  lineage.per_table_number = kTableNumber;
  lineage.row_limit = kProvenanceRowLimit;
  lineage.fingerprint_domain = FingerprintDomain::kLineage;
  return specs;
}

// Writes one row for each event in the order of the set, so a validated set gives a table in
// canonical order. Nothing is validated here, and the first failing Arrow call ends the encoding
// with its message.
ProvenanceResult<std::shared_ptr<arrow::RecordBatch>> encode_provenance_event_batch(
    const ProvenanceSet& set) {
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  arrow::FixedSizeBinaryBuilder ops(arrow::fixed_size_binary(16));
  arrow::StringBuilder kinds;
  arrow::FixedSizeBinaryBuilder actors(arrow::fixed_size_binary(16));
  arrow::TimestampBuilder times(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                arrow::default_memory_pool());
  arrow::UInt32Builder versions;
  for (const auto& e : set.events) {
    KW_PROV_ARROW(ids.Append(e.provenance_uuid.bytes().data()));
    KW_PROV_ARROW(ops.Append(e.operation_uuid.bytes().data()));
    KW_PROV_ARROW(kinds.Append(to_text(e.event_kind)));
    // An absent actor becomes a null cell, which the decoder turns back into an empty optional.
    KW_PROV_ARROW(e.actor_uuid ? actors.Append(e.actor_uuid->bytes().data()) : actors.AppendNull());
    KW_PROV_ARROW(times.Append(e.recorded_at));
    KW_PROV_ARROW(versions.Append(e.contract_version));
  }
  // The positions must follow the fields of provenance_event_schema, because RecordBatch::Make
  // does not compare the columns with the schema.
  arrow::ArrayVector columns(6);
  KW_PROV_ARROW(ids.Finish(&columns[0]));
  KW_PROV_ARROW(ops.Finish(&columns[1]));
  KW_PROV_ARROW(kinds.Finish(&columns[2]));
  KW_PROV_ARROW(actors.Finish(&columns[3]));
  KW_PROV_ARROW(times.Finish(&columns[4]));
  KW_PROV_ARROW(versions.Finish(&columns[5]));
  return arrow::RecordBatch::Make(provenance_event_schema(),
                                  static_cast<int64_t>(set.events.size()), columns);
}

// Works like the event encoder, with the columns in the order of lineage_schema. The time of the
// event is not written, so these rows need the event table beside them to be validated again.
ProvenanceResult<std::shared_ptr<arrow::RecordBatch>> encode_lineage_batch(
    const ProvenanceSet& set) {
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  arrow::FixedSizeBinaryBuilder events(arrow::fixed_size_binary(16));
  arrow::FixedSizeBinaryBuilder subjects(arrow::fixed_size_binary(16));
  arrow::StringBuilder kinds;
  arrow::StringBuilder roles;
  arrow::UInt32Builder ordinals;
  arrow::UInt32Builder versions;
  for (const auto& l : set.lineage) {
    KW_PROV_ARROW(ids.Append(l.lineage_uuid.bytes().data()));
    KW_PROV_ARROW(events.Append(l.provenance_uuid.bytes().data()));
    KW_PROV_ARROW(subjects.Append(l.subject_uuid.bytes().data()));
    KW_PROV_ARROW(kinds.Append(to_text(l.subject_kind)));
    KW_PROV_ARROW(roles.Append(to_text(l.role)));
    KW_PROV_ARROW(ordinals.Append(l.ordinal));
    KW_PROV_ARROW(versions.Append(l.contract_version));
  }
  arrow::ArrayVector columns(7);
  KW_PROV_ARROW(ids.Finish(&columns[0]));
  KW_PROV_ARROW(events.Finish(&columns[1]));
  KW_PROV_ARROW(subjects.Finish(&columns[2]));
  KW_PROV_ARROW(kinds.Finish(&columns[3]));
  KW_PROV_ARROW(roles.Finish(&columns[4]));
  KW_PROV_ARROW(ordinals.Finish(&columns[5]));
  KW_PROV_ARROW(versions.Finish(&columns[6]));
  return arrow::RecordBatch::Make(lineage_schema(), static_cast<int64_t>(set.lineage.size()),
                                  columns);
}

// The comparison is strict: a different column order, type, nullability or schema metadata is
// refused, even when the needed columns are all there.
ProvenanceResult<void> check_batch_schema(const arrow::Schema& schema,
                                          const arrow::Schema& canonical, std::string_view name) {
  if (!schema.Equals(canonical, /*check_metadata=*/true)) {
    return err<void>(ProvenanceError::invalid_field(name, "schema mismatch"));
  }
  return {};
}

namespace {

// The type check is what makes the static_cast valid, so `A` must be the array class that belongs
// to `id`. The returned pointer does not own the column, and the batch has to outlive it.
template <typename A>
ProvenanceResult<const A*> column_of(const arrow::RecordBatch& batch, std::string_view name,
                                     arrow::Type::type id) {
  const auto column = batch.GetColumnByName(std::string(name));
  if (!column || column->type_id() != id) {
    return err<const A*>(ProvenanceError::invalid_field(name, "column type mismatch"));
  }
  return static_cast<const A*>(column.get());
}

ProvenanceResult<Uuid> uuid_at(const arrow::FixedSizeBinaryArray& a, int64_t row,
                               std::string_view name) {
  // Null comes first, since a null cell has no meaningful bytes. The width check then makes sure
  // that reading 16 bytes stays inside the value of this row.
  if (a.IsNull(row)) return err<Uuid>(ProvenanceError::invalid_field(name, "null is forbidden"));
  if (a.byte_width() != 16) return err<Uuid>(ProvenanceError::invalid_field(name, "invalid UUID bytes"));
  return *Uuid::from_bytes({a.GetValue(row), 16});
}

// Returns from the enclosing function on failure and otherwise assigns the value. The temporary is
// named after the line, so two uses cannot share one. It expands to several statements and cannot
// be the body of an if without braces.
#define KW_PROV_ASSIGN(lhs, expr)                                \
  auto KW_CONCAT(_p_, __LINE__) = (expr);                        \
  if (!KW_CONCAT(_p_, __LINE__)) return err<ProvenanceSet>(KW_CONCAT(_p_, __LINE__).error()); \
  lhs = *KW_CONCAT(_p_, __LINE__)

}  // namespace

// Decodes all events, then all lineage, and validates the two lists together, because a lineage
// record may refer to an event from any batch. The first failure ends the decoding and no partial
// set is returned.
ProvenanceResult<ProvenanceSet> decode_provenance_records(
    std::span<const std::shared_ptr<arrow::RecordBatch>> event_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> lineage_batches) {
  using FSB = arrow::FixedSizeBinaryArray;
  const auto total_rows = [](auto batches) {
    size_t rows = 0;
    for (const auto& batch : batches) rows += static_cast<size_t>(batch->num_rows());
    return rows;
  };
  // Each row decodes on its own into its slot, so a batch's rows decode in ranges side by side;
  // a failure is the first failing row's, as in one pass in order.
  const auto failed = [](std::string_view name, std::string_view why) {
    return std::unexpected(ProvenanceError::invalid_field(name, why));
  };
  const auto uuid_into = [&](Uuid& out, const FSB& a, int64_t row,
                             std::string_view name) -> ProvenanceResult<void> {
    auto u = uuid_at(a, row, name);
    if (!u) return std::unexpected(std::move(u.error()));
    out = *u;
    return {};
  };
  std::vector<ProvenanceEvent> events;
  // Within the row limit: more rows are refused by the validation.
  events.resize(total_rows(event_batches));
  // The slot of the current batch's first row: batches of 3 and 2 rows fill slots 0 to 2 and 3 to
  // 4.
  size_t base = 0;
  for (const auto& batch : event_batches) {
    // The whole schema is compared before any column is fetched, so a batch with a different
    // layout fails under one name, whichever column differs.
    if (auto r = check_batch_schema(*batch->schema(), *provenance_event_schema(), "event.schema"); !r) {
      return err<ProvenanceSet>(r.error());
    }
    KW_PROV_ASSIGN(const auto* ids, column_of<FSB>(*batch, "provenance_uuid", arrow::Type::FIXED_SIZE_BINARY));
    KW_PROV_ASSIGN(const auto* ops, column_of<FSB>(*batch, "operation_uuid", arrow::Type::FIXED_SIZE_BINARY));
    KW_PROV_ASSIGN(const auto* kinds, column_of<arrow::StringArray>(*batch, "event_kind", arrow::Type::STRING));
    KW_PROV_ASSIGN(const auto* actors, column_of<FSB>(*batch, "actor_uuid", arrow::Type::FIXED_SIZE_BINARY));
    KW_PROV_ASSIGN(const auto* times, column_of<arrow::TimestampArray>(*batch, "recorded_at", arrow::Type::TIMESTAMP));
    KW_PROV_ASSIGN(const auto* versions, column_of<arrow::UInt32Array>(*batch, "contract_version", arrow::Type::UINT32));
    // Writes only to the slot of its own row. The vector has its full size already, so it is not
    // reallocated while several threads fill it. The order of the checks decides which bad field
    // of a row is reported.
    const auto decode_event = [&](size_t i) -> ProvenanceResult<void> {
      const auto r = static_cast<int64_t>(i);
      ProvenanceEvent& e = events[base + i];
      // A null actor is legal and leaves the optional empty. A null in any other column is an
      // error.
      if (!actors->IsNull(r)) {
        Uuid actor;
        if (auto ok = uuid_into(actor, *actors, r, "actor_uuid"); !ok) return ok;
        e.actor_uuid = actor;
      }
      if (auto ok = uuid_into(e.provenance_uuid, *ids, r, "provenance_uuid"); !ok) return ok;
      if (auto ok = uuid_into(e.operation_uuid, *ops, r, "operation_uuid"); !ok) return ok;
      if (kinds->IsNull(r)) return failed("event_kind", "null is forbidden");
      // The text must match a known kind exactly, including its case; any other text makes the row
      // fail.
      const auto kind = parse_event_kind(kinds->GetView(r));
      if (!kind) return failed("event_kind", "unknown closed value");
      e.event_kind = *kind;
      if (times->IsNull(r)) return failed("recorded_at", "null is forbidden");
      e.recorded_at = times->Value(r);
      if (versions->IsNull(r)) return failed("contract_version", "null is forbidden");
      e.contract_version = versions->Value(r);
      return {};
    };
    // Here the check also writes, but each index touches only its own slot, so the ranges can
    // still run side by side.
    if (auto r = first_broken(static_cast<size_t>(batch->num_rows()), decode_event); !r) {
      return err<ProvenanceSet>(r.error());
    }
    // Moved on only after the whole batch is decoded, since decode_event reads `base` by
    // reference.
    base += static_cast<size_t>(batch->num_rows());
  }
  std::vector<LineageRecord> lineage;
  lineage.resize(total_rows(lineage_batches));
  // The lineage vector is filled from its own first slot, so the offset left by the events is
  // cleared.
  base = 0;
  for (const auto& batch : lineage_batches) {
    if (auto r = check_batch_schema(*batch->schema(), *lineage_schema(), "lineage.schema"); !r) {
      return err<ProvenanceSet>(r.error());
    }
    KW_PROV_ASSIGN(const auto* ids, column_of<FSB>(*batch, "lineage_uuid", arrow::Type::FIXED_SIZE_BINARY));
    KW_PROV_ASSIGN(const auto* events_col, column_of<FSB>(*batch, "provenance_uuid", arrow::Type::FIXED_SIZE_BINARY));
    KW_PROV_ASSIGN(const auto* subjects, column_of<FSB>(*batch, "subject_uuid", arrow::Type::FIXED_SIZE_BINARY));
    KW_PROV_ASSIGN(const auto* kinds, column_of<arrow::StringArray>(*batch, "subject_kind", arrow::Type::STRING));
    KW_PROV_ASSIGN(const auto* roles, column_of<arrow::StringArray>(*batch, "role", arrow::Type::STRING));
    KW_PROV_ASSIGN(const auto* ordinals, column_of<arrow::UInt32Array>(*batch, "ordinal", arrow::Type::UINT32));
    KW_PROV_ASSIGN(const auto* versions, column_of<arrow::UInt32Array>(*batch, "contract_version", arrow::Type::UINT32));
    // Covers what one row can show by itself. Whether its event exists, its slot is free and its
    // identity is right is left to the validation at the end.
    const auto decode_record = [&](size_t i) -> ProvenanceResult<void> {
      const auto r = static_cast<int64_t>(i);
      LineageRecord& l = lineage[base + i];
      if (auto ok = uuid_into(l.lineage_uuid, *ids, r, "lineage_uuid"); !ok) return ok;
      if (auto ok = uuid_into(l.provenance_uuid, *events_col, r, "provenance_uuid"); !ok) return ok;
      if (auto ok = uuid_into(l.subject_uuid, *subjects, r, "subject_uuid"); !ok) return ok;
      if (kinds->IsNull(r)) return failed("subject_kind", "null is forbidden");
      const auto kind = parse_subject_kind(kinds->GetView(r));
      if (!kind) return failed("subject_kind", "unknown closed value");
      l.subject_kind = *kind;
      if (roles->IsNull(r)) return failed("role", "null is forbidden");
      const auto role = parse_lineage_role(roles->GetView(r));
      if (!role) return failed("role", "unknown closed value");
      l.role = *role;
      if (ordinals->IsNull(r)) return failed("ordinal", "null is forbidden");
      l.ordinal = ordinals->Value(r);
      if (versions->IsNull(r)) return failed("contract_version", "null is forbidden");
      l.contract_version = versions->Value(r);
      return {};
    };
    if (auto r = first_broken(static_cast<size_t>(batch->num_rows()), decode_record); !r) {
      return err<ProvenanceSet>(r.error());
    }
    base += static_cast<size_t>(batch->num_rows());
  }
  // Decoded rows are not trusted, so every identity is derived again and a row whose content no
  // longer fits its identity is refused. Rows may come in any order, since the validation sorts
  // them.
  return validate_provenance_records(std::move(events), std::move(lineage));
}

}  // namespace kw::provenance
