// The in-memory scheduler of one engine's embedding refreshes: which lineages wait for their
// debounce and until when, which run under which lease, how notices that arrive meanwhile merge,
// and how jobs ended. A plain structure: its owner serialises every call under one lock.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "contract/hashing/sha256.h"
#include "storage/records/search_storage_error.h"
#include "storage/search/embedding_freshness.h"

namespace kw::storage {

// A time since the engine was created on a monotonic clock, or a duration of that form.
struct SchedulerTime {
  uint64_t seconds = 0;
  uint32_t nanos = 0;  // below one second

  static SchedulerTime from_millis(uint64_t millis) {
    return SchedulerTime{millis / 1000, static_cast<uint32_t>((millis % 1000) * 1'000'000)};
  }
  bool is_zero() const { return seconds == 0 && nanos == 0; }
  auto operator<=>(const SchedulerTime&) const = default;
};

struct SchedulerLimits {
  uint64_t queued_lineages = 1024;
  uint64_t in_flight_lineages = 2;
  uint64_t inspected_entries = 2048;
  SchedulerTime debounce = SchedulerTime::from_millis(500);
};

struct QueuedRefresh {
  EmbeddingCurrentSource source;
  SchedulerTime deadline;
};

struct InFlightRefresh {
  uint64_t lease_id = 0;
  EmbeddingCurrentSource source;
  // A notice that came while the job ran; it queues the lineage again at completion.
  std::optional<QueuedRefresh> follow_up;
};

struct EmbeddingLease {
  Sha256Digest lineage_key{};
  EmbeddingCurrentSource source;
  uint64_t lease_id = 0;
  bool operator==(const EmbeddingLease&) const = default;
};

enum class LeaseOutcome : uint8_t { kSucceeded, kFailed, kCancelled };

struct EmbeddingScheduler {
  std::map<Sha256Digest, QueuedRefresh> queued;
  std::map<Sha256Digest, InFlightRefresh> in_flight;
  uint64_t next_lease_id = 1;
  uint64_t coalesced_notices = 0;
  uint64_t succeeded = 0;
  uint64_t failed = 0;
  uint64_t cancelled = 0;
  SchedulerLimits limits;
  bool closed = false;
};

struct ScheduledLineage {
  Sha256Digest lineage_key{};
  EmbeddingCurrentSource source;
  SchedulerTime deadline;
};

struct RunningLineage {
  Sha256Digest lineage_key{};
  uint64_t lease_id = 0;
  EmbeddingCurrentSource source;
};

struct SchedulerSnapshot {
  std::vector<ScheduledLineage> queued;  // follow-ups included; by deadline, then key
  std::vector<RunningLineage> in_flight;  // by key
  uint64_t coalesced_notices = 0;
  uint64_t succeeded = 0;
  uint64_t failed = 0;
  uint64_t cancelled = 0;
  bool closed = false;
};

// An empty, open scheduler with these limits.
SearchResult<EmbeddingScheduler> validate_scheduler_limits(const SchedulerLimits& limits);

SearchResult<void> post_refresh_notice(EmbeddingScheduler& scheduler,
                                       const Sha256Digest& lineage_key,
                                       const EmbeddingCurrentSource& source, SchedulerTime now,
                                       SchedulerTime debounce);

// The lease of the next due lineage, or none when no job may start now.
SearchResult<std::optional<EmbeddingLease>> take_due_lineage(EmbeddingScheduler& scheduler,
                                                             SchedulerTime now);

SearchResult<SchedulerSnapshot> inspect_embedding_scheduler(const EmbeddingScheduler& scheduler);

// Ends the active lease with its outcome; a follow-up queues the lineage again while open.
SearchResult<void> complete_scheduler_lease(EmbeddingScheduler& scheduler,
                                            const EmbeddingLease& lease, LeaseOutcome outcome);

// The earliest deadline a `take_due_lineage` could start, or none when nothing is queued.
std::optional<SchedulerTime> earliest_refresh_deadline(const EmbeddingScheduler& scheduler);

// Refuses further notices and job starts; running leases still complete.
void close_embedding_scheduler(EmbeddingScheduler& scheduler);

}  // namespace kw::storage
