#include "runtime/side_task.h"

#include <gtest/gtest.h>

#include <arrow/util/thread_pool.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kw::storage::side_task_test {
namespace {

// A throwing task must surface at `get` on the caller's thread, whoever ran it, and a task
// whose result is never asked for must neither hang nor throw from its destructor (which may
// run while another exception unwinds).
TEST(SideTaskTest, FailuresReachTheCallerAndNeverHangTheDestructor) {
  struct Case {
    std::string name;
    bool own_thread;     // a thread of its own instead of the pool
    bool wait_for_pool;  // let that thread take the work before asking
    bool ask;            // call `get` at all
  };
  const Case cases[] = {
      {"caller runs it", false, false, true},
      {"pool runs it", false, true, true},
      {"never asked, caller's destructor runs it", false, false, false},
      {"never asked, pool ran it", false, true, false},
      {"own thread, caller runs it", true, false, true},
      {"own thread runs it", true, true, true},
      {"own thread, never asked, caller's destructor runs it", true, false, false},
      {"own thread, never asked, it ran there", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> started = false;
    bool caught = false;
    try {
      const auto work = [&]() -> int {
        started = true;
        throw std::runtime_error("side work failed");
      };
      std::optional<runtime::SideTask<int>> task;
      if (c.own_thread) {
        task.emplace(runtime::SideTask<int>::OwnThread(), work);
      } else {
        task.emplace(work);
      }
      if (c.wait_for_pool) {
        for (int spins = 0; !started && spins < 2000000; ++spins) std::this_thread::yield();
      }
      if (c.ask) (void)task->get();
    } catch (const std::runtime_error& e) {
      caught = true;
      EXPECT_STREQ(e.what(), "side work failed");
    }
    EXPECT_EQ(caught, c.ask);
    EXPECT_TRUE(started);
  }
}

TEST(SideTaskTest, ResultIsTheWorksWhoeverRunsIt) {
  runtime::SideTask<std::string> task([] { return std::string("made"); });
  EXPECT_EQ(task.get(), "made");
  EXPECT_EQ(task.get(), "made");
}

// Work that waits on the pool's own tasks must not hold a pool thread while it waits: with every
// pool thread taken by such waiters, the work they wait for could never start.
TEST(SideTaskTest, OwnThreadWorkWaitsWithoutHoldingThePool) {
  const int capacity = arrow::internal::GetCpuThreadPool()->GetCapacity();
  std::atomic<bool> release = false;
  std::vector<std::unique_ptr<runtime::SideTask<int>>> waiters;
  for (int i = 0; i < capacity; ++i) {
    waiters.push_back(
        std::make_unique<runtime::SideTask<int>>(runtime::SideTask<int>::OwnThread(), [&] {
      while (!release) std::this_thread::yield();
      return 1;
    }));
  }
  // As many waiters as the pool has threads, yet a pool task still gets one.
  auto future = arrow::internal::GetCpuThreadPool()->Submit([] { return 0; });
  ASSERT_TRUE(future.ok());
  const bool ran = future->Wait(60.0);
  release = true;
  EXPECT_TRUE(ran);
  for (auto& waiter : waiters) EXPECT_EQ(waiter->get(), 1);
}

}  // namespace
}  // namespace kw::storage::side_task_test
