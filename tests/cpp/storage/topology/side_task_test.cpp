#include "storage/topology/side_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace kw::storage {
namespace {

// A throwing task must surface at `get` on the caller's thread, whoever ran it, and a task
// whose result is never asked for must neither hang nor throw from its destructor (which may
// run while another exception unwinds).
TEST(SideTaskTest, FailuresReachTheCallerAndNeverHangTheDestructor) {
  struct Case {
    std::string name;
    bool wait_for_pool;  // let a pool thread take the work before asking
    bool ask;            // call `get` at all
  };
  const Case cases[] = {
      {"caller runs it", false, true},
      {"pool runs it", true, true},
      {"never asked, caller's destructor runs it", false, false},
      {"never asked, pool ran it", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> started = false;
    bool caught = false;
    try {
      SideTask<int> task([&]() -> int {
        started = true;
        throw std::runtime_error("side work failed");
      });
      if (c.wait_for_pool) {
        for (int spins = 0; !started && spins < 2000000; ++spins) std::this_thread::yield();
      }
      if (c.ask) (void)task.get();
    } catch (const std::runtime_error& e) {
      caught = true;
      EXPECT_STREQ(e.what(), "side work failed");
    }
    EXPECT_EQ(caught, c.ask);
    EXPECT_TRUE(started);
  }
}

TEST(SideTaskTest, ResultIsTheWorksWhoeverRunsIt) {
  SideTask<std::string> task([] { return std::string("made"); });
  EXPECT_EQ(task.get(), "made");
  EXPECT_EQ(task.get(), "made");
}

}  // namespace
}  // namespace kw::storage
