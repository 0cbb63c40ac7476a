/*
 * These tests pin down the permit counting of a demand cell. Cancelling stops new permits but
 * leaves those already handed out counted until they are destroyed, and wait_idle returns once
 * that count is zero.
 */
#include "exec/demand/demand_cell.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace kw::exec::demand_cell_test {
namespace {

TEST(DemandCellTest, CancelIsStickyAndRefusesPermits) {
  auto cell = DemandCell::make();
  // The result tells whether the cell was already cancelled, so the first call gives false and the
  // second true.
  EXPECT_FALSE(cell->cancel());
  EXPECT_TRUE(cell->cancel());
  EXPECT_FALSE(cell->try_acquire().has_value());
  EXPECT_EQ(cell->active_permits(), 0u);
}

TEST(DemandCellTest, PermitsAreCountedUntilDropped) {
  auto cell = DemandCell::make();
  {
    auto a = cell->try_acquire();
    auto b = cell->try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(cell->active_permits(), 2u);
    cell->cancel();
    EXPECT_FALSE(cell->try_acquire().has_value());
    EXPECT_EQ(cell->active_permits(), 2u);
  }
  EXPECT_EQ(cell->active_permits(), 0u);
}

TEST(DemandCellTest, DeliveredRowsSaturate) {
  auto cell = DemandCell::make();
  EXPECT_EQ(cell->add_delivered(3), 3u);
  // With 3 already counted, a plain 64-bit addition would wrap round to 2.
  EXPECT_EQ(cell->add_delivered(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<uint64_t>::max());
}

TEST(DemandCellTest, ReleasingTheLastPermitWakesAWaiter) {
  auto cell = DemandCell::make();
  auto permit = cell->try_acquire();
  ASSERT_TRUE(permit);
  std::thread releaser([p = std::move(*permit)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    { auto dropped = std::move(p); }
  });
  // Moving out of the optional leaves it engaged, so this destroys a moved-from permit while the
  // thread owns the live one.
  permit.reset();
  cell->wait_idle();
  EXPECT_EQ(cell->active_permits(), 0u);
  releaser.join();
}

}  // namespace
}  // namespace kw::exec::demand_cell_test
