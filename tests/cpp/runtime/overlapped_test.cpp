#include "runtime/overlapped.h"

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kw {
namespace {

// Work beside the caller that throws (memory refused to it, or any other failure) hands its
// exception to the caller at `join`, as work run on the caller would; left unjoined, it ends
// with the destructor and takes nothing with it, the process least of all.
TEST(OverlappedTest, AnExceptionOfTheWorkComesBackOnJoinAndNeverEndsTheProcess) {
  struct Case {
    const char* name;
    bool joined;
    bool throws;
  };
  const Case cases[] = {{"joined, throwing", true, true},
                        {"joined, answering", true, false},
                        {"dropped, throwing", false, true},
                        {"dropped, answering", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    bool caught = false;
    {
      auto beside = std::make_unique<runtime::Overlapped>([&] {
        ++ran;
        if (c.throws) throw std::bad_alloc();
      });
      if (c.joined) {
        try {
          beside->join();
        } catch (const std::bad_alloc&) {
          caught = true;
        }
        EXPECT_NO_THROW(beside->join());  // handed back once
      }
      beside.reset();
    }
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(caught, c.joined && c.throws);
  }
}

}  // namespace
}  // namespace kw
