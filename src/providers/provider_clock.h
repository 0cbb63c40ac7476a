// The clock provider invocations read and sleep on: the system's monotonic clock in the engine,
// a scripted one in tests.
#pragma once

#include <chrono>

#include "providers/provider_cancellation.h"

namespace kw::providers {

class ProviderClock {
 public:
  virtual ~ProviderClock() = default;
  // Time since the clock's origin; never decreases on a sound clock.
  virtual std::chrono::nanoseconds now() const = 0;
  // Success, or the error of the cancellation check that ended the sleep.
  virtual ProviderResult<void> sleep(std::chrono::nanoseconds duration,
                                     const ProviderCancellation& cancellation) = 0;
};

// Monotonic time since it was made; sleeps in slices of at most 10 ms, checking the
// cancellation before each and once after the last.
class SystemProviderClock final : public ProviderClock {
 public:
  SystemProviderClock() : origin_(std::chrono::steady_clock::now()) {}
  std::chrono::nanoseconds now() const override;
  ProviderResult<void> sleep(std::chrono::nanoseconds duration,
                             const ProviderCancellation& cancellation) override;

 private:
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace kw::providers
