/*
 * Moves each lineage key from waiting, to running under a lease, to finished, with all state held
 * in the EmbeddingScheduler the caller passes in. A notice joins the queue, replaces the waiting
 * entry, or is kept as a follow-up on a running job; take_due_lineage leases a due entry, and
 * complete_scheduler_lease ends the lease and requeues its follow-up. A key is therefore never in
 * both maps at once. Checks that can return an error come before the first change, so a refused
 * call leaves the scheduler as it was.
 */
#include "storage/refresh/embedding_scheduler.h"

#include <algorithm>
#include <limits>
#include <string>

namespace kw::storage {

namespace {

using E = SearchStorageError;

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// Adds the two times and carries whole seconds out of the nanoseconds. For example, 5 s
// 700'000'000 ns plus 500'000'000 ns sums to 1'200'000'000 ns, so carry is 1 and the deadline is 6
// s 200'000'000 ns.
SearchResult<SchedulerTime> deadline_after(SchedulerTime now, SchedulerTime debounce) {
  uint64_t nanos = uint64_t{now.nanos} + debounce.nanos;
  uint64_t carry = nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // Both tests subtract from the maximum because an unsigned sum would wrap silently; the second
  // one adds the seconds only after the first has shown that they fit.
  if (now.seconds > kMax64 - debounce.seconds ||
      now.seconds + debounce.seconds > kMax64 - carry) {
    return search_fail(E::resource_exhausted("embedding_scheduler_deadline", kMax64));
  }
  return SchedulerTime{now.seconds + debounce.seconds + carry, static_cast<uint32_t>(nanos)};
}

// A source may only move forward for a lineage. A higher generation replaces the earlier one
// whatever else differs, while an equal generation passes only if the whole source is equal, which
// makes a repeated notice harmless.
SearchResult<void> check_source_order(const EmbeddingCurrentSource& earlier,
                                      const EmbeddingCurrentSource& next) {
  if (next.graph_generation > earlier.graph_generation) return {};
  if (next.graph_generation < earlier.graph_generation) {
    return search_fail(
        E::invalid_selector("embedding scheduler source", "graph generation regressed"));
  }
  if (!(next == earlier)) {
    return search_fail(E::invalid_selector("embedding scheduler source",
                                           "conflicts at the same graph generation"));
  }
  return {};
}

// Returns the new value without storing it, so callers can fail on a full counter before they
// change anything else.
SearchResult<uint64_t> incremented(uint64_t counter, const char* resource) {
  if (counter == kMax64) return search_fail(E::resource_exhausted(resource, kMax64));
  return counter + 1;
}

uint64_t follow_up_count(const EmbeddingScheduler& s) {
  return static_cast<uint64_t>(std::count_if(s.in_flight.begin(), s.in_flight.end(),
                                             [](const auto& e) { return e.second.follow_up; }));
}

// Follow-ups count against the queue limit while their job still runs. Their slot is thus already
// reserved when completion moves them into the queue, which needs no capacity check there.
uint64_t queued_count(const EmbeddingScheduler& s) { return s.queued.size() + follow_up_count(s); }

// A running lineage with a follow-up counts twice here, matching the two rows it takes in a
// snapshot.
SearchResult<void> check_inspected_bound(const EmbeddingScheduler& s) {
  const uint64_t queued = queued_count(s);
  const uint64_t running = s.in_flight.size();
  if (queued > kMax64 - running) {
    return search_fail(E::resource_exhausted("embedding_scheduler_inspected_entries", kMax64));
  }
  if (queued + running > s.limits.inspected_entries) {
    return search_fail(E::resource_exhausted("embedding_scheduler_inspected_entries",
                                             s.limits.inspected_entries));
  }
  return {};
}

SearchStorageError queue_full(const EmbeddingScheduler& s) {
  return E::resource_exhausted("embedding_scheduler_queued_lineages", s.limits.queued_lineages);
}

}  // namespace

SearchResult<EmbeddingScheduler> validate_scheduler_limits(const SchedulerLimits& limits) {
  if (limits.queued_lineages == 0) {
    return search_fail(
        E::invalid_selector("embedding scheduler queued_lineages", "must be non-zero"));
  }
  if (limits.in_flight_lineages == 0) {
    return search_fail(
        E::invalid_selector("embedding scheduler in_flight_lineages", "must be non-zero"));
  }
  if (limits.debounce.is_zero()) {
    return search_fail(E::invalid_selector("embedding scheduler debounce", "must be non-zero"));
  }
  // Keeps the sum in the next check from wrapping. With the default limits that sum is 1024 + 2 =
  // 1026, which 2048 inspected entries cover.
  if (limits.queued_lineages > kMax64 - limits.in_flight_lineages) {
    return search_fail(E::resource_exhausted("embedding_scheduler_inspected_entries", kMax64));
  }
  if (limits.inspected_entries < limits.queued_lineages + limits.in_flight_lineages) {
    return search_fail(E::invalid_selector("embedding scheduler inspected_entries",
                                           "must cover the bounded queue and in-flight sets"));
  }
  EmbeddingScheduler scheduler;
  scheduler.limits = limits;
  return scheduler;
}

// Each accepted notice that waits restarts the debounce from its own arrival: with 500 ms, notices
// at 0 ms and 300 ms leave one entry due at 800 ms. The debounce comes from the argument, not from
// the scheduler's limits.
SearchResult<void> post_refresh_notice(EmbeddingScheduler& s, const Sha256Digest& lineage_key,
                                       const EmbeddingCurrentSource& source, SchedulerTime now,
                                       SchedulerTime debounce) {
  if (s.closed) return search_fail(E::cancelled());
  if (debounce.is_zero()) {
    return search_fail(
        E::invalid_selector("embedding scheduler lineage debounce", "must be non-zero"));
  }
  auto deadline = deadline_after(now, debounce);
  if (!deadline) return std::unexpected(deadline.error());

  if (auto running = s.in_flight.find(lineage_key); running != s.in_flight.end()) {
    InFlightRefresh& entry = running->second;
    // The newest source known for the lineage is the follow-up if there is one, so a notice older
    // than the follow-up is refused even when it is newer than the running job.
    const EmbeddingCurrentSource& base = entry.follow_up ? entry.follow_up->source : entry.source;
    if (auto order = check_source_order(base, source); !order) return order;
    auto coalesced = incremented(s.coalesced_notices, "embedding_scheduler_coalesced_notices");
    if (!coalesced) return std::unexpected(coalesced.error());
    if (!entry.follow_up) {
      // The running job already covers this source, so the notice is counted as coalesced and no
      // second run is planned.
      if (source == entry.source) {
        s.coalesced_notices = *coalesced;
        return {};
      }
      // Only the first follow-up needs a free slot; a later one replaces it and leaves the queued
      // count unchanged.
      if (queued_count(s) >= s.limits.queued_lineages) return search_fail(queue_full(s));
    }
    entry.follow_up = QueuedRefresh{source, *deadline};
    s.coalesced_notices = *coalesced;
    return {};
  }

  if (auto waiting = s.queued.find(lineage_key); waiting != s.queued.end()) {
    // A waiting lineage is updated in place, so this path works even when the queue is full.
    if (auto order = check_source_order(waiting->second.source, source); !order) return order;
    auto coalesced = incremented(s.coalesced_notices, "embedding_scheduler_coalesced_notices");
    if (!coalesced) return std::unexpected(coalesced.error());
    waiting->second = QueuedRefresh{source, *deadline};
    s.coalesced_notices = *coalesced;
    return {};
  }

  if (queued_count(s) >= s.limits.queued_lineages) return search_fail(queue_full(s));
  s.queued.emplace(lineage_key, QueuedRefresh{source, *deadline});
  return {};
}

SearchResult<std::optional<EmbeddingLease>> take_due_lineage(EmbeddingScheduler& s,
                                                             SchedulerTime now) {
  if (s.closed) return search_fail(E::cancelled());
  // A full set of running jobs is a normal state, not an error; the caller gets no lease and can
  // ask again after a completion.
  if (s.in_flight.size() >= s.limits.in_flight_lineages) return std::optional<EmbeddingLease>();
  if (auto bound = check_inspected_bound(s); !bound) return std::unexpected(bound.error());
  // The map is in key order, so the first of equal deadlines is the smaller key.
  auto chosen = s.queued.end();
  for (auto it = s.queued.begin(); it != s.queued.end(); ++it) {
    // An entry is due from the exact moment of its deadline. With now at 900 ms and deadlines of
    // 800, 700 and 950 ms, the scan skips the last and picks 700.
    if (it->second.deadline > now) continue;
    if (chosen == s.queued.end() || it->second.deadline < chosen->second.deadline) chosen = it;
  }
  if (chosen == s.queued.end()) return std::optional<EmbeddingLease>();
  // The maximum id is never handed out, so the increment below cannot wrap and bring back an id
  // already used.
  if (s.next_lease_id == kMax64) {
    return search_fail(E::resource_exhausted("embedding_scheduler_lease_ids", kMax64));
  }
  // The key and source are copied into the lease first, because erasing the entry invalidates the
  // iterator.
  EmbeddingLease lease{chosen->first, chosen->second.source, s.next_lease_id};
  ++s.next_lease_id;
  s.queued.erase(chosen);
  s.in_flight.emplace(lease.lineage_key, InFlightRefresh{lease.lease_id, lease.source, {}});
  return std::optional<EmbeddingLease>(std::move(lease));
}

SearchResult<SchedulerSnapshot> inspect_embedding_scheduler(const EmbeddingScheduler& s) {
  if (auto bound = check_inspected_bound(s); !bound) return std::unexpected(bound.error());
  SchedulerSnapshot snapshot;
  for (const auto& [key, entry] : s.queued) {
    snapshot.queued.push_back({key, entry.source, entry.deadline});
  }
  for (const auto& [key, entry] : s.in_flight) {
    // The same key can appear in both lists of the snapshot: once running, once waiting for its
    // next run.
    if (entry.follow_up) {
      snapshot.queued.push_back({key, entry.follow_up->source, entry.follow_up->deadline});
    }
    snapshot.in_flight.push_back({key, entry.lease_id, entry.source});
  }
  // The rows arrive in key order with follow-ups appended behind them, so the deadline order has
  // to be made here.
  std::sort(snapshot.queued.begin(), snapshot.queued.end(),
            [](const ScheduledLineage& a, const ScheduledLineage& b) {
              if (a.deadline != b.deadline) return a.deadline < b.deadline;
              return a.lineage_key < b.lineage_key;
            });
  snapshot.coalesced_notices = s.coalesced_notices;
  snapshot.succeeded = s.succeeded;
  snapshot.failed = s.failed;
  snapshot.cancelled = s.cancelled;
  snapshot.closed = s.closed;
  return snapshot;
}

// There is no check for a closed scheduler, so jobs that were running at the close can still
// report their outcome.
SearchResult<void> complete_scheduler_lease(EmbeddingScheduler& s, const EmbeddingLease& lease,
                                            LeaseOutcome outcome) {
  auto active = s.in_flight.find(lease.lineage_key);
  if (active == s.in_flight.end()) {
    return search_fail(E::invalid_selector("embedding scheduler lease", "is not active"));
  }
  // The whole lease must match, id included. A lease left from an earlier run of the same key is
  // refused and cannot end the current job.
  const EmbeddingLease held{active->first, active->second.source, active->second.lease_id};
  if (!(held == lease)) {
    return search_fail(
        E::invalid_selector("embedding scheduler lease", "does not match the active lease"));
  }
  uint64_t* counter = &s.succeeded;
  const char* resource = "embedding_scheduler_succeeded";
  if (outcome == LeaseOutcome::kFailed) {
    counter = &s.failed;
    resource = "embedding_scheduler_failed";
  } else if (outcome == LeaseOutcome::kCancelled) {
    counter = &s.cancelled;
    resource = "embedding_scheduler_cancelled";
  }
  auto next = incremented(*counter, resource);
  if (!next) return std::unexpected(next.error());
  // Taken out before the erase, which destroys the entry that holds it.
  std::optional<QueuedRefresh> follow_up = std::move(active->second.follow_up);
  s.in_flight.erase(active);
  *counter = *next;
  // The follow-up keeps the deadline set by its notice, so it may be due at once after a long job.
  // Once the scheduler is closed it is dropped.
  if (follow_up && !s.closed) s.queued.insert_or_assign(lease.lineage_key, std::move(*follow_up));
  return {};
}

// Follow-ups are left out because they cannot start before their job completes. Free job slots are
// not considered, so the result may already lie in the past while all slots are taken.
std::optional<SchedulerTime> earliest_refresh_deadline(const EmbeddingScheduler& s) {
  std::optional<SchedulerTime> earliest;
  for (const auto& [key, entry] : s.queued) {
    if (!earliest || entry.deadline < *earliest) earliest = entry.deadline;
  }
  return earliest;
}

// Waiting entries stay in the map and still show in snapshots.
void close_embedding_scheduler(EmbeddingScheduler& s) { s.closed = true; }

}  // namespace kw::storage
