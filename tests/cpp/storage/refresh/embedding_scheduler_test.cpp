/*
 * Drives the embedding scheduler as a plain value with the time passed into each call, so no test
 * sleeps or starts a thread. A lineage enters the queue through post_refresh_notice, moves to the
 * in-flight set under a numbered lease when take_due_lineage finds its deadline reached, and
 * leaves through complete_scheduler_lease. Notices that bring a newer source during a job are held
 * as a follow-up on the in-flight entry and return to the queue when the lease ends. The tests
 * read the scheduler's fields directly, and set some to reach limits, to show that a refused call
 * leaves the state as it was.
 */
#include "storage/refresh/embedding_scheduler.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kw::storage::embedding_scheduler_test {
namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Filling the digest with one byte makes key order follow the number, so key(2) sorts before
// key(3), and lets a test recover the number from the first byte.
Sha256Digest key(uint8_t byte) {
  Sha256Digest digest{};
  digest.fill(byte);
  return digest;
}

// The fingerprint follows the generation, so source(5) and source(5, 2) differ in the eligible
// count alone, which is what the conflict cases need. It keeps just the low byte, so generations
// 256 apart would share a fingerprint.
EmbeddingCurrentSource source(uint64_t generation, uint64_t eligible = 1) {
  EmbeddingCurrentSource s;
  s.graph_generation = generation;
  s.eligible_uuid_count = eligible;
  s.source_fingerprint.fill(static_cast<uint8_t>(generation));
  return s;
}

SchedulerTime ms(uint64_t millis) { return SchedulerTime::from_millis(millis); }

// The inspection bound is set to the sum of the other two, the smallest value that validation
// accepts. The 10 ms here is the limits' own debounce; each posted notice passes its own.
EmbeddingScheduler scheduler(uint64_t queued = 1024, uint64_t in_flight = 1) {
  auto made = validate_scheduler_limits({queued, in_flight, queued + in_flight, ms(10)});
  EXPECT_TRUE(made) << made.error().to_string();
  return std::move(*made);
}

std::string error_text(const SearchStorageError& e) { return e.to_string(); }

// Reduces results of different value types to one type, so that a single loop can check the errors
// of several calls.
template <typename T>
std::optional<SearchStorageError> error_of(const SearchResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Separates the two ways of getting no lease: an error, and a successful call that found nothing
// due. Either one is recorded as a failure, and the caller then goes on with a default lease.
EmbeddingLease take(EmbeddingScheduler& s, SchedulerTime now) {
  auto lease = take_due_lineage(s, now);
  EXPECT_TRUE(lease) << lease.error().to_string();
  EXPECT_TRUE(lease && *lease);
  return lease && *lease ? **lease : EmbeddingLease{};
}

// Cases with several faults pin the order: queue size, in-flight size, debounce, then the
// inspection bound. For example {1, 1, 0, {}} is told about its debounce although 0 entries cannot
// cover 1 + 1.
TEST(EmbeddingSchedulerTest, LimitsAreCheckedInOrder) {
  struct Case {
    SchedulerLimits limits;
    std::string subject;  // empty: accepted
    std::string detail;
  };
  const Case cases[] = {
      {{1024, 1, 1025, ms(1)}, "", ""},
      {{1024, 1, 1024, ms(1)}, "embedding scheduler inspected_entries",
       "must cover the bounded queue and in-flight sets"},
      {{0, 0, 0, {}}, "embedding scheduler queued_lineages", "must be non-zero"},
      {{1, 0, 0, {}}, "embedding scheduler in_flight_lineages", "must be non-zero"},
      {{1, 1, 0, {}}, "embedding scheduler debounce", "must be non-zero"},
      {{1, 1, 2, {0, 1}}, "", ""},
      {{kMax64, 1, kMax64, ms(1)}, "embedding_scheduler_inspected_entries", ""},
  };
  for (const auto& c : cases) {
    auto made = validate_scheduler_limits(c.limits);
    if (c.subject.empty()) {
      EXPECT_TRUE(made) << made.error().to_string();
      continue;
    }
    ASSERT_FALSE(made) << c.subject;
    EXPECT_EQ(made.error().subject(), c.subject);
    if (!c.detail.empty()) {
      EXPECT_EQ(made.error().detail(), c.detail);
    }
    // Applies to the case where the queue and in-flight sizes add up to more than 64 bits hold;
    // the reported limit is then the largest value itself.
    if (made.error().kind() == SearchStorageError::Kind::kResourceExhausted) {
      EXPECT_EQ(made.error().limit(), kMax64);
    }
  }
}

TEST(EmbeddingSchedulerTest, EveryNoticeRestartsTheDebounce) {
  EmbeddingScheduler s = scheduler();
  ASSERT_TRUE(post_refresh_notice(s, key(1), source(1), ms(0), ms(10)));
  ASSERT_TRUE(post_refresh_notice(s, key(1), source(2), ms(5), ms(10)));
  EXPECT_EQ(s.coalesced_notices, 1u);
  // The second notice at 5 ms moves the deadline from 10 to 15 ms. At 14 ms the call succeeds but
  // carries no lease, since nothing being due is not an error.
  auto early = take_due_lineage(s, ms(14));
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "due 10 ms after the second notice, not the first";
  const EmbeddingLease lease = take(s, ms(15));
  EXPECT_EQ(lease.source, source(2));
  EXPECT_EQ(lease.lease_id, 1u);
  EXPECT_EQ(s.next_lease_id, 2u);
}

// A source may repeat or advance but not go back, whether the earlier one is still queued or
// already running. An equal generation with different content is a conflict.
TEST(EmbeddingSchedulerTest, SourceOrderAgainstQueuedAndRunningSources) {
  struct Case {
    const char* name;
    bool running;  // the earlier source is the running one's, else the queued one's
    EmbeddingCurrentSource next;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {"newer queued", false, source(6), ""},
      {"identical queued", false, source(5), ""},
      {"older queued", false, source(4), "graph generation regressed"},
      {"conflicting queued", false, source(5, 2), "conflicts at the same graph generation"},
      {"older running", true, source(4), "graph generation regressed"},
      {"conflicting running", true, source(5, 2), "conflicts at the same graph generation"},
  };
  for (const auto& c : cases) {
    EmbeddingScheduler s = scheduler();
    ASSERT_TRUE(post_refresh_notice(s, key(1), source(5), ms(0), ms(10)));
    if (c.running) take(s, ms(10));
    // A full copy taken before the call, against which the counter and queue size are compared
    // after a refusal.
    const EmbeddingScheduler before = s;
    auto posted = post_refresh_notice(s, key(1), c.next, ms(20), ms(10));
    if (c.reason.empty()) {
      EXPECT_TRUE(posted) << c.name;
      // An identical notice counts as coalesced too, and restarts the wait: 20 + 10 gives 30 ms in
      // place of 10.
      EXPECT_EQ(s.coalesced_notices, 1u) << c.name;
      EXPECT_EQ(s.queued.at(key(1)).source, c.next) << c.name;
      EXPECT_EQ(s.queued.at(key(1)).deadline, ms(30)) << c.name;
      continue;
    }
    ASSERT_FALSE(posted) << c.name;
    EXPECT_EQ(posted.error().subject(), "embedding scheduler source") << c.name;
    EXPECT_EQ(posted.error().detail(), c.reason) << c.name;
    EXPECT_EQ(s.coalesced_notices, before.coalesced_notices) << c.name;
    EXPECT_EQ(s.queued.size(), before.queued.size()) << c.name;
    if (c.running) {
      EXPECT_FALSE(s.in_flight.at(key(1)).follow_up) << c.name;
    } else {
      EXPECT_EQ(s.queued.at(key(1)).source, source(5)) << c.name;
    }
  }
}

// Keys 3 and 2 are both due at 10 ms and key 1 at 11 ms. The tie goes to key 2, and key 3 still
// precedes key 1 because the deadline is compared before the key.
TEST(EmbeddingSchedulerTest, EarliestDeadlineThenSmallerKeyAndTheInFlightCap) {
  EmbeddingScheduler s = scheduler(1024, 1);
  ASSERT_TRUE(post_refresh_notice(s, key(3), source(1), ms(0), ms(10)));
  ASSERT_TRUE(post_refresh_notice(s, key(2), source(1), ms(0), ms(10)));
  ASSERT_TRUE(post_refresh_notice(s, key(1), source(1), ms(1), ms(10)));
  const EmbeddingLease first = take(s, ms(20));
  EXPECT_EQ(first.lineage_key, key(2));
  // At the in-flight cap the call succeeds without a lease, so a caller has to test the result and
  // then its content.
  auto capped = take_due_lineage(s, ms(20));
  ASSERT_TRUE(capped);
  EXPECT_FALSE(*capped) << "one job at a time, whatever else is due";
  ASSERT_TRUE(complete_scheduler_lease(s, first, LeaseOutcome::kSucceeded));
  EXPECT_EQ(take(s, ms(20)).lineage_key, key(3));
}

TEST(EmbeddingSchedulerTest, NoticesDuringAJobBecomeItsFollowUp) {
  EmbeddingScheduler s = scheduler();
  ASSERT_TRUE(post_refresh_notice(s, key(1), source(1), ms(0), ms(10)));
  const EmbeddingLease lease = take(s, ms(10));

  ASSERT_TRUE(post_refresh_notice(s, key(1), source(1), ms(11), ms(10)));
  EXPECT_FALSE(s.in_flight.at(key(1)).follow_up) << "the running source itself is no change";
  EXPECT_EQ(s.coalesced_notices, 1u);

  ASSERT_TRUE(post_refresh_notice(s, key(1), source(2), ms(12), ms(10)));
  ASSERT_TRUE(post_refresh_notice(s, key(1), source(3), ms(13), ms(10)));
  // The repeat of the running source, the first change and its replacement by source 3 count one
  // each.
  EXPECT_EQ(s.coalesced_notices, 3u);
  auto snapshot = inspect_embedding_scheduler(s);
  ASSERT_TRUE(snapshot);
  // The snapshot lists the follow-up among the queued entries, although it is stored with the
  // running job.
  ASSERT_EQ(snapshot->queued.size(), 1u);
  EXPECT_EQ(snapshot->queued[0].source, source(3));
  EXPECT_EQ(snapshot->in_flight.size(), 1u);
  EXPECT_FALSE(*take_due_lineage(s, ms(100))) << "a follow-up waits for its lease to end";

  // A failed job releases its follow-up as well. The deadline stays the one set by the last
  // notice, 13 + 10 = 23 ms, and is not counted from the completion.
  ASSERT_TRUE(complete_scheduler_lease(s, lease, LeaseOutcome::kFailed));
  ASSERT_EQ(s.queued.count(key(1)), 1u);
  EXPECT_EQ(s.queued.at(key(1)).source, source(3));
  EXPECT_EQ(s.queued.at(key(1)).deadline, ms(23));
  EXPECT_EQ(take(s, ms(23)).lease_id, 2u);
}

// Capacity is taken by queued lineages and follow-ups together: key 1's follow-up and key 2 fill
// the 2 places, so key 3 is refused. Updates to entries that already hold a place are still
// accepted.
TEST(EmbeddingSchedulerTest, AFullQueueRefusesOnlyNewLineages) {
  EmbeddingScheduler s = scheduler(2, 1);
  ASSERT_TRUE(post_refresh_notice(s, key(1), source(1), ms(0), ms(10)));
  take(s, ms(10));
  ASSERT_TRUE(post_refresh_notice(s, key(1), source(2), ms(11), ms(10)));  // a follow-up counts
  ASSERT_TRUE(post_refresh_notice(s, key(2), source(1), ms(11), ms(10)));
  auto refused = post_refresh_notice(s, key(3), source(1), ms(11), ms(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().subject(), "embedding_scheduler_queued_lineages");
  EXPECT_EQ(refused.error().limit(), 2u);
  EXPECT_TRUE(post_refresh_notice(s, key(2), source(2), ms(12), ms(10)));
  EXPECT_TRUE(post_refresh_notice(s, key(1), source(3), ms(12), ms(10)));
  // One entry although two places are taken, because the follow-up lives on the in-flight entry.
  // The three coalesced notices are the follow-up's creation and the two updates; the refused one
  // is not counted.
  EXPECT_EQ(s.queued.size(), 1u);
  EXPECT_EQ(s.coalesced_notices, 3u);

  // Without room, a running lineage's first change is refused and not counted.
  EmbeddingScheduler full = scheduler(1, 1);
  ASSERT_TRUE(post_refresh_notice(full, key(1), source(1), ms(0), ms(10)));
  take(full, ms(10));
  ASSERT_TRUE(post_refresh_notice(full, key(2), source(1), ms(11), ms(10)));
  auto no_follow_up = post_refresh_notice(full, key(1), source(2), ms(11), ms(10));
  ASSERT_FALSE(no_follow_up);
  EXPECT_EQ(no_follow_up.error().subject(), "embedding_scheduler_queued_lineages");
  EXPECT_EQ(full.coalesced_notices, 0u);
}

// Each case brings one number to its end and expects the call to fail before it changes anything:
// the queued source, the in-flight set and the counter must all be as before.
TEST(EmbeddingSchedulerTest, BoundsAtTheirLargestValues) {
  struct Case {
    const char* name;
    // Runs after the first notice has been posted, so that the extreme value meets the second call
    // only.
    void (*arrange)(EmbeddingScheduler&);
    bool take;  // take a lineage, else post a second notice
    std::string failure;
  };
  const Case cases[] = {
      {"deadline", [](EmbeddingScheduler&) {}, false, "embedding_scheduler_deadline"},
      {"coalesced", [](EmbeddingScheduler& s) { s.coalesced_notices = kMax64; }, false,
       "embedding_scheduler_coalesced_notices"},
      {"lease ids", [](EmbeddingScheduler& s) { s.next_lease_id = kMax64; }, true,
       "embedding_scheduler_lease_ids"},
  };
  for (const auto& c : cases) {
    EmbeddingScheduler s = scheduler();
    ASSERT_TRUE(post_refresh_notice(s, key(1), source(1), ms(0), ms(10)));
    c.arrange(s);
    const uint64_t coalesced = s.coalesced_notices;
    // A starting value that both branches overwrite; the subject check below would not accept it.
    SearchStorageError error = SearchStorageError::cancelled();
    if (c.take) {
      auto lease = take_due_lineage(s, ms(10));
      ASSERT_FALSE(lease) << c.name;
      error = lease.error();
    } else {
      const bool at_the_end = std::string(c.name) == "deadline";
      // The largest time there is, so adding even a 1 ms debounce cannot be represented.
      const SchedulerTime now = at_the_end ? SchedulerTime{kMax64, 999'999'999} : ms(1);
      auto posted = post_refresh_notice(s, key(1), source(2), now, ms(1));
      ASSERT_FALSE(posted) << c.name;
      error = posted.error();
    }
    EXPECT_EQ(error.subject(), c.failure) << c.name;
    EXPECT_EQ(error.limit(), kMax64) << c.name;
    EXPECT_EQ(s.queued.at(key(1)).source, source(1)) << c.name;
    EXPECT_TRUE(s.in_flight.empty()) << c.name;
    EXPECT_EQ(s.coalesced_notices, coalesced) << c.name;
  }
}

TEST(EmbeddingSchedulerTest, ZeroDebounceAndAClosedScheduler) {
  EmbeddingScheduler s = scheduler();
  // The debounce of a notice is checked on its own, apart from the one in the limits. The refusal
  // leaves nothing behind that hinders the same key from being posted next.
  auto zero = post_refresh_notice(s, key(1), source(1), ms(0), SchedulerTime{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(error_text(zero.error()),
            SearchStorageError::invalid_selector("embedding scheduler lineage debounce",
                                                 "must be non-zero")
                .to_string());

  ASSERT_TRUE(post_refresh_notice(s, key(1), source(1), ms(0), ms(10)));
  const EmbeddingLease lease = take(s, ms(10));
  ASSERT_TRUE(post_refresh_notice(s, key(1), source(2), ms(11), ms(10)));
  close_embedding_scheduler(s);
  for (const auto& error : {error_of(post_refresh_notice(s, key(2), source(1), ms(20), ms(10))),
                             error_of(take_due_lineage(s, ms(20)))}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), SearchStorageError::Kind::kCancelled);
  }
  // Closing stops new notices and new leases, but a lease already given out can still be completed
  // and counted, and inspection keeps working.
  ASSERT_TRUE(complete_scheduler_lease(s, lease, LeaseOutcome::kCancelled));
  EXPECT_TRUE(s.queued.empty()) << "a closed scheduler drops the follow-up";
  EXPECT_EQ(s.cancelled, 1u);
  auto snapshot = inspect_embedding_scheduler(s);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->closed);
}

TEST(EmbeddingSchedulerTest, InspectionOrdersByDeadlineThenKeyAndIsBounded) {
  EmbeddingScheduler s = scheduler(4, 2);
  ASSERT_TRUE(post_refresh_notice(s, key(9), source(1), ms(0), ms(10)));
  take(s, ms(10));
  ASSERT_TRUE(post_refresh_notice(s, key(9), source(2), ms(10), ms(5)));   // follow-up at 15
  ASSERT_TRUE(post_refresh_notice(s, key(4), source(1), ms(10), ms(10)));  // 20
  ASSERT_TRUE(post_refresh_notice(s, key(3), source(1), ms(10), ms(10)));  // 20
  ASSERT_TRUE(post_refresh_notice(s, key(5), source(1), ms(10), ms(1)));   // 11
  auto snapshot = inspect_embedding_scheduler(s);
  ASSERT_TRUE(snapshot);
  std::vector<uint8_t> order;
  for (const auto& q : snapshot->queued) order.push_back(q.lineage_key[0]);
  // By deadline: key 5 at 11 ms, the follow-up of key 9 at 15, then keys 3 and 4, both at 20 and
  // ordered by key.
  EXPECT_EQ(order, (std::vector<uint8_t>{5, 9, 3, 4}));
  ASSERT_EQ(snapshot->in_flight.size(), 1u);
  EXPECT_EQ(snapshot->in_flight[0].lease_id, 1u);
  EXPECT_EQ(earliest_refresh_deadline(s), ms(11));

  // Set directly, past validation, which would demand 4 + 2. Three queued lineages, one follow-up
  // and one running job make 5 entries, so 4 is exceeded only because the follow-up counts as
  // well.
  s.limits.inspected_entries = 4;
  for (const auto& error :
       {error_of(inspect_embedding_scheduler(s)), error_of(take_due_lineage(s, ms(100)))}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->subject(), "embedding_scheduler_inspected_entries");
    EXPECT_EQ(error->limit(), 4u);
  }
}

TEST(EmbeddingSchedulerTest, LeaseCompletion) {
  struct Case {
    const char* name;
    LeaseOutcome outcome;
    // A pointer to the counter that the outcome must raise, so that one loop body can read it and
    // set it for each outcome.
    uint64_t EmbeddingScheduler::*counter;
    const char* resource;
  };
  const Case cases[] = {
      {"succeeded", LeaseOutcome::kSucceeded, &EmbeddingScheduler::succeeded,
       "embedding_scheduler_succeeded"},
      {"failed", LeaseOutcome::kFailed, &EmbeddingScheduler::failed, "embedding_scheduler_failed"},
      {"cancelled", LeaseOutcome::kCancelled, &EmbeddingScheduler::cancelled,
       "embedding_scheduler_cancelled"},
  };
  for (const auto& c : cases) {
    EmbeddingScheduler s = scheduler();
    ASSERT_TRUE(post_refresh_notice(s, key(1), source(1), ms(0), ms(10)));
    const EmbeddingLease stale = take(s, ms(10));
    ASSERT_TRUE(complete_scheduler_lease(s, stale, c.outcome)) << c.name;
    EXPECT_EQ(s.succeeded + s.failed + s.cancelled, 1u) << c.name;
    EXPECT_EQ(s.*c.counter, 1u) << c.name;

    // With nothing in flight for the lineage the lease is not active; once a newer lease runs, the
    // same stale lease is a mismatch instead.
    auto twice = complete_scheduler_lease(s, stale, c.outcome);
    ASSERT_FALSE(twice) << c.name;
    EXPECT_EQ(twice.error().detail(), "is not active") << c.name;
    EXPECT_EQ(s.*c.counter, 1u) << c.name;

    ASSERT_TRUE(post_refresh_notice(s, key(1), source(2), ms(20), ms(10)));
    const EmbeddingLease current = take(s, ms(30));
    // The whole lease is compared: the stale one carries an older id and source, and the altered
    // copy of the current one differs just in its eligible count.
    for (EmbeddingLease other : {stale, current}) {
      if (other == current) other.source.eligible_uuid_count += 1;
      auto mismatch = complete_scheduler_lease(s, other, c.outcome);
      ASSERT_FALSE(mismatch) << c.name;
      EXPECT_EQ(mismatch.error().subject(), "embedding scheduler lease") << c.name;
      EXPECT_EQ(mismatch.error().detail(), "does not match the active lease") << c.name;
    }
    EXPECT_EQ(s.in_flight.at(key(1)).lease_id, current.lease_id) << c.name;

    // A counter that cannot be raised makes the completion fail, and the lineage stays in flight
    // instead of being released uncounted.
    s.*c.counter = kMax64;
    auto exhausted = complete_scheduler_lease(s, current, c.outcome);
    ASSERT_FALSE(exhausted) << c.name;
    EXPECT_EQ(exhausted.error().subject(), c.resource) << c.name;
    EXPECT_EQ(exhausted.error().limit(), kMax64) << c.name;
    EXPECT_EQ(s.in_flight.count(key(1)), 1u) << c.name;
  }
}

}  // namespace
}  // namespace kw::storage::embedding_scheduler_test
