/*
 * Implements the steady-clock time source and a sleep that can be cancelled between short slices.
 */
#include "providers/provider_clock.h"

#include <algorithm>
#include <thread>

namespace kw::providers {

std::chrono::nanoseconds SystemProviderClock::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              origin_);
}

ProviderResult<void> SystemProviderClock::sleep(std::chrono::nanoseconds duration,
                                                const ProviderCancellation& cancellation) {
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(10);
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // Measured from the start each time, so late wake-ups do not add up.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= duration) break;
    if (auto checked = cancellation(); !checked) return checked;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
        kSlice, std::chrono::duration_cast<std::chrono::nanoseconds>(duration - elapsed)));
  }
  // Catches a cancellation during the last slice; a zero duration is checked once too.
  return cancellation();
}

}  // namespace kw::providers
