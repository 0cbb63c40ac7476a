/*
 * Checks the retry backoff curve and the validation of execution limits, including values near the
 * integer range.
 */
#include "providers/provider_execution_limits.h"

#include <gtest/gtest.h>

namespace kw::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ProviderExecutionLimitsTest, BackoffDoublesUpToTheCap) {
  const ProviderExecutionLimits defaults;
  // The index is the attempt number. Attempt 0 waits nothing, attempt 1 waits 100 ms and each
  // later one doubles; attempt 6 would reach 3200 ms and is held at 2000.
  const milliseconds expected[] = {milliseconds(0),   milliseconds(100),  milliseconds(200),
                                   milliseconds(400), milliseconds(800),  milliseconds(1600),
                                   milliseconds(2000), milliseconds(2000)};
  for (uint64_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(retry_backoff_for_attempt(defaults, n), expected[n]) << n;
  }
  // A huge attempt number must neither overflow nor lose the cap.
  EXPECT_EQ(retry_backoff_for_attempt(defaults, UINT64_MAX), seconds(2));
  ProviderExecutionLimits off;
  off.retry_backoff = nanoseconds(0);
  EXPECT_EQ(retry_backoff_for_attempt(off, 3), nanoseconds(0));
  ProviderExecutionLimits huge;
  // This is 2^62, so doubling it gives 2^63, one more than the type can hold; the result has to
  // settle at the cap.
  huge.retry_backoff = nanoseconds(INT64_MAX / 2 + 1);
  huge.maximum_retry_backoff = nanoseconds(INT64_MAX);
  EXPECT_EQ(retry_backoff_for_attempt(huge, 2), nanoseconds(INT64_MAX));
}

TEST(ProviderExecutionLimitsTest, LimitsAreChecked) {
  const auto with = [](auto change) {
    ProviderExecutionLimits limits;
    change(limits);
    return valid_execution_limits(limits);
  };
  EXPECT_TRUE(with([](auto&) {}));
  EXPECT_TRUE(with([](auto& l) { l.retries = 0; }));
  EXPECT_TRUE(with([](auto& l) { l.retry_backoff = nanoseconds(0); }));
  EXPECT_FALSE(with([](auto& l) { l.provider_calls = 0; }));
  EXPECT_FALSE(with([](auto& l) { l.input_token_exposure = 0; }));
  EXPECT_FALSE(with([](auto& l) { l.estimated_cost_microunits = 0; }));
  EXPECT_FALSE(with([](auto& l) { l.timeout = nanoseconds(0); }));
  // A cap of 99 ms lies below the default first backoff of 100 ms.
  EXPECT_FALSE(with([](auto& l) { l.maximum_retry_backoff = milliseconds(99); }));
}

}  // namespace
}  // namespace kw::providers
