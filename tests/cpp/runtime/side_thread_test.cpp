#include "runtime/side_thread.h"

#include <atomic>
#include <new>
#include <optional>

#include <gtest/gtest.h>

namespace kw {
namespace {

// What a side thread's work lets out (memory refused to it) stays off the pool thread, which it
// would end the process on: `join` throws it on the caller; a thread left to its destructor, or
// assigned over, drops it.
TEST(SideThreadTest, AnExceptionOfTheWorkComesBackOnJoinAndNeverEndsTheProcess) {
  enum class End { kJoined, kDestroyed, kAssignedOver };
  struct Case {
    const char* name;
    End end;
    bool throws;
  };
  const Case cases[] = {{"joined, throwing", End::kJoined, true},
                        {"joined, answering", End::kJoined, false},
                        {"destroyed, throwing", End::kDestroyed, true},
                        {"assigned over, throwing", End::kAssignedOver, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    bool caught = false;
    {
      std::optional<runtime::SideThread> beside(runtime::SideThread([&] {
        ++ran;
        if (c.throws) throw std::bad_alloc();
      }));
      switch (c.end) {
        case End::kJoined:
          try {
            beside->join();
          } catch (const std::bad_alloc&) {
            caught = true;
          }
          break;
        case End::kDestroyed:
          beside.reset();
          break;
        case End::kAssignedOver:
          *beside = runtime::SideThread([&] { ++ran; });
          beside->join();
          --ran;
          break;
      }
    }
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(caught, c.end == End::kJoined && c.throws);
  }
}

}  // namespace
}  // namespace kw
