/*
 * Checks the limits on write options and how a coordinator hands out read and write slots in its
 * three modes. A slot is held for as long as its object lives, so the tests release one by
 * resetting a pointer or leaving a block. In queued mode a writer draws a ticket and waits its
 * turn; the tests block writers on other threads and poll the coordinator's counters to know when
 * they have got there. The last tests cover poisoning, after which slots are refused, and the
 * count of writes.
 */
#include "api/write/write_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kw::api::write_coordinator_test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<WriteCoordinator> coordinator(uint64_t capacity, WriteMode mode) {
  return std::make_shared<WriteCoordinator>(capacity, mode);
}

// Polls about once a millisecond, up to 2000 times. A failed ASSERT here returns from this helper
// only, and the calling test runs on.
void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

TEST(WriteOptionsTest, Validation) {
  struct Case {
    uint64_t capacity;
    uint32_t rebase;
    std::string message;
  };
  // Both ends of the capacity range are allowed, and so are 0 and 32 rebase attempts. Where
  // capacity 0 meets 33 attempts, the capacity message wins, so that check comes first.
  const Case cases[] = {
      {0, 3, "write_queue_capacity must be between 1 and 65536"},
      {65537, 3, "write_queue_capacity must be between 1 and 65536"},
      {0, 33, "write_queue_capacity must be between 1 and 65536"},
      {1, 33, "max_rebase_attempts must not exceed 32"},
      {1, 32, ""},
      {65536, 0, ""},
  };
  for (const auto& c : cases) {
    auto checked = validate_write_options({c.capacity, c.rebase, WriteMode::kSingleWriter});
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.capacity << " " << c.rebase;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code(), "KW_VALIDATION");
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
  for (const WriteMode mode :
       {WriteMode::kSingleWriter, WriteMode::kQueuedWriter, WriteMode::kOptimisticMultiWriter}) {
    EXPECT_EQ(parse_write_mode(write_mode_name(mode)), mode);
  }
  EXPECT_FALSE(parse_write_mode("Single_Writer"));
}

TEST(WriteCoordinatorTest, QueueCapacityCountsWaitingWritersOnly) {
  auto c = coordinator(1, WriteMode::kQueuedWriter);
  EXPECT_EQ(c->next_ticket(), 0u);
  auto first = std::make_unique<Result<WriteSlot>>(acquire_write_slot(c));
  ASSERT_TRUE(*first);
  auto second = std::async(std::launch::async, [&] { return acquire_write_slot(c).has_value(); });
  // The second writer must be in the queue before the third tries, or the third would take the
  // only place and block this thread.
  wait_until([&] { return c->queued() == 1; });
  auto third = acquire_write_slot(c);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code(), "KW_RESOURCE_LIMIT");
  EXPECT_EQ(third.error().message(), "write queue capacity exceeded");

  CancellationToken cancelled;
  cancelled.cancel();
  // The queue is still full here, yet the answer is cancellation: the token is checked before the
  // capacity.
  auto refused = acquire_write_slot(c, &cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "KW_CANCELLED");
  EXPECT_EQ(refused.error().message(), "queued write was cancelled before execution");

  first.reset();
  EXPECT_TRUE(second.get());
  // The full queue refused the third writer before it drew a ticket.
  EXPECT_EQ(c->next_ticket(), 2u);
}

TEST(WriteCoordinatorTest, CancelledWaiterLeavesTheQueue) {
  auto c = coordinator(4, WriteMode::kQueuedWriter);
  auto holder = std::make_unique<Result<WriteSlot>>(acquire_write_slot(c));
  ASSERT_TRUE(*holder);
  CancellationToken token;
  auto cancelled = std::async(std::launch::async, [&] { return acquire_write_slot(c, &token); });
  wait_until([&] { return c->queued() == 1; });
  std::atomic<bool> admitted{false};
  auto next = std::async(std::launch::async, [&] {
    auto slot = acquire_write_slot(c);
    admitted = slot.has_value();
  });
  wait_until([&] { return c->queued() == 2; });
  // The holder still has the slot, so the cancelled writer must wake without being given it; the
  // other writer stays as the one left in the queue.
  token.cancel();
  auto result = cancelled.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "KW_CANCELLED");
  EXPECT_EQ(c->queued(), 1u);
  holder.reset();
  next.get();
  EXPECT_TRUE(admitted);
}

TEST(WriteCoordinatorTest, DirectModesIgnoreTokens) {
  for (const WriteMode mode : {WriteMode::kSingleWriter, WriteMode::kOptimisticMultiWriter}) {
    auto c = coordinator(1, mode);
    CancellationToken token;
    token.cancel();
    EXPECT_TRUE(acquire_write_slot(c, &token));
  }
}

TEST(WriteCoordinatorTest, QueuedReadersDoNotOvertakeWaitingWriters) {
  auto c = coordinator(4, WriteMode::kQueuedWriter);
  auto reader = std::make_unique<Result<ReadSlot>>(acquire_read_slot(c));
  ASSERT_TRUE(*reader);
  std::atomic<int> order{0};
  std::atomic<int> writer_done_at{0};
  std::atomic<int> reader_done_at{0};
  auto writer = std::async(std::launch::async, [&] {
    auto slot = acquire_write_slot(c);
    ASSERT_TRUE(slot);
    // Counted while the slot is held, so the late reader cannot add its number first.
    writer_done_at = ++order;
  });
  // Ticket 1 with an empty queue means the writer has been to the front and now waits only for the
  // reader to leave. The queue test alone would pass before the writer had started.
  wait_until([&] { return c->queued() == 0 && c->next_ticket() == 1; });
  auto late_reader = std::async(std::launch::async, [&] {
    auto slot = acquire_read_slot(c);
    ASSERT_TRUE(slot);
    reader_done_at = ++order;
  });
  // Gives the late reader time to slip in if it could; order still at 0 shows that neither thread
  // has got through.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(order.load(), 0);
  reader.reset();
  writer.get();
  late_reader.get();
  EXPECT_EQ(writer_done_at.load(), 1);
  EXPECT_EQ(reader_done_at.load(), 2);
}

TEST(WriteCoordinatorTest, PoisonedLocksAreReported) {
  struct Case {
    WriteMode mode;
    bool queue;
    bool access;
    std::string write_message;
  };
  const Case cases[] = {
      {WriteMode::kSingleWriter, false, true, "write coordinator lock poisoned"},
      {WriteMode::kQueuedWriter, true, false, "write queue lock poisoned"},
      {WriteMode::kQueuedWriter, false, true, "write coordinator lock poisoned"},
  };
  for (const auto& c : cases) {
    auto coord = coordinator(2, c.mode);
    poison_write_coordinator_for_testing(*coord, c.queue, c.access);
    auto slot = acquire_write_slot(coord);
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().code(), "KW_VALIDATION");
    EXPECT_EQ(slot.error().message(), c.write_message);
    // Reads are refused in all three cases, a poisoned queue included.
    EXPECT_FALSE(acquire_read_slot(coord));
  }
}

TEST(WriteCoordinatorTest, AFaultUnwindingThroughAWriterPoisonsAccess) {
  auto c = coordinator(2, WriteMode::kSingleWriter);
  try {
    auto slot = acquire_write_slot(c);
    ASSERT_TRUE(slot);
    // The slot is destroyed while the exception passes through, and that is what marks the lock as
    // poisoned.
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  auto after = acquire_write_slot(c);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "write coordinator lock poisoned");
}

// Readers skip looking at the workspace while this count says no writer came since their last
// look; a refused or cancelled writer never held the slot, a moved slot is one writer.
TEST(WriteCoordinatorTest, WriteCountIsOddExactlyWhileAWriterHoldsTheSlot) {
  for (const WriteMode mode : {WriteMode::kSingleWriter, WriteMode::kQueuedWriter}) {
    auto c = coordinator(2, mode);
    EXPECT_EQ(c->writes(), 0u);
    {
      auto slot = acquire_write_slot(c);
      ASSERT_TRUE(slot);
      EXPECT_EQ(c->writes(), 1u);
      // Two slot objects now end with the block, but the moved-from one does not count: writes
      // goes 0, 1, 2 and not to 3.
      WriteSlot moved(std::move(*slot));
      EXPECT_EQ(c->writes(), 1u);
    }
    EXPECT_EQ(c->writes(), 2u);
    { ASSERT_TRUE(acquire_read_slot(c)); }
    EXPECT_EQ(c->writes(), 2u);
    if (mode == WriteMode::kQueuedWriter) {
      CancellationToken token;
      token.cancel();
      EXPECT_FALSE(acquire_write_slot(c, &token));
      EXPECT_EQ(c->writes(), 2u);
    }
    poison_write_coordinator_for_testing(*c, false, true);
    EXPECT_FALSE(acquire_write_slot(c));
    EXPECT_EQ(c->writes(), 2u);
  }
}

}  // namespace
}  // namespace kw::api::write_coordinator_test
