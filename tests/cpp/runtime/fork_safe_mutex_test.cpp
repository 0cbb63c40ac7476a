#include "runtime/fork_safe_mutex.h"

#include <cstdlib>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

namespace kw::runtime {
namespace {

// With the checks on (the test runs turn them on), a fork-safe lock made once the library is in
// use, or a leaf lock taken while another is held, ends the process with what went wrong; an
// inner lock under a leaf one is the order forks take them in and passes.
TEST(ForkSafeMutexTest, TheChecksEndTheProcessOnALockMadeInUseOrNestedLeaves) {
  if (std::getenv("KNOTWRIGHT_CHECK_FORK_LOCKS") == nullptr) {
    GTEST_SKIP() << "the checks are off";
  }
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;  // null: the process goes on
  };
  const Case cases[] = {
      {"made in use",
       [] {
         note_library_in_use();
         const ForkSafeMutex late;
       },
       "made after the library was in use"},
      {"two leaves",
       [] {
         ForkSafeMutex first;
         ForkSafeMutex second;
         const std::lock_guard a(first);
         const std::lock_guard b(second);
       },
       "two fork-safe leaf locks were held at once"},
      {"a leaf, then another",
       [] {
         ForkSafeMutex first;
         ForkSafeMutex second;
         { const std::lock_guard a(first); }
         const std::lock_guard b(second);
       },
       nullptr},
      {"an inner lock under a leaf",
       [] {
         ForkSafeMutex leaf;
         ForkSafeMutex inner(ForkSafeMutex::Order::kInner);
         const std::lock_guard a(leaf);
         const std::lock_guard b(inner);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message != nullptr) {
      EXPECT_DEATH(c.run(), c.message);
    } else {
      EXPECT_EXIT(
          {
            c.run();
            std::exit(0);
          },
          ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace kw::runtime
