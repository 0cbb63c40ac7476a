/*
 * Checks that steps handed over as a list report their outcome by list position, not by which one
 * finishes first. Delays make a later step fail earlier in time, and a shared counter shows that
 * the succeeding steps ran.
 */
#include "runtime/steps_at_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace kw::steps_at_once_test {
namespace {

using Step = std::function<Status()>;

// The delay lets a step early in the list fail after a later one has already failed.
Step failing(std::string message, int delay_ms = 0) {
  return [message, delay_ms]() -> Status {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return fail(KwError::validation(message));
  };
}

// The answer is the first failing step's, however late it fails, and every step has run.
TEST(StepsAtOnceTest, AnswersTheFirstFailingStepInListOrder) {
  std::atomic<int> ran{0};
  const Step fine = [&ran]() -> Status {
    ++ran;
    return ok();
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string message;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"all succeed", {fine, fine, fine}, ""},
      {"a slow failure before a quick one", {fine, failing("first", 50), failing("second")},
       "first"},
      {"only the last", {fine, fine, failing("last")}, "last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `fine` counts through a reference, so its copies in all cases share this counter.
    ran = 0;
    const auto result = runtime::run_steps_at_once(c.steps);
    if (c.message.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    }
    size_t fine_steps = 0;
    // Copies of `fine` hold the same closure type, which tells them from failing steps; those
    // never touch `ran`.
    for (const auto& step : c.steps) fine_steps += step.target_type() == fine.target_type();
    EXPECT_EQ(static_cast<size_t>(ran.load()), fine_steps);
  }
  // A step that throws counts in its place: after an earlier failure, the failure answers.
  const Step throwing = []() -> Status { throw std::runtime_error("thrown"); };
  // The throw comes about 20 ms before the failure, yet must not escape.
  const auto failed_first = runtime::run_steps_at_once({failing("failed", 20), throwing});
  ASSERT_FALSE(failed_first);
  EXPECT_EQ(failed_first.error().message(), "failed");
  // Here the throwing step precedes the failing one, so its exception reaches the caller.
  EXPECT_THROW((void)runtime::run_steps_at_once({fine, throwing, failing("later")}),
               std::runtime_error);
}

}  // namespace
}  // namespace kw::steps_at_once_test
