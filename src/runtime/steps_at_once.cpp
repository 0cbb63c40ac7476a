/*
 * Each step writes only its own status or exception slot, and the slots are then read in list
 * order.
 */
#include "runtime/steps_at_once.h"

#include "runtime/side_thread.h"

#include <exception>
#include <system_error>

namespace kw::runtime {

Status run_steps_at_once(const std::vector<std::function<Status()>>& steps) {
  std::vector<Status> results(steps.size(), ok());
  std::vector<std::exception_ptr> thrown(steps.size());
  const auto run = [&](size_t i) {
    try {
      results[i] = steps[i]();
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  {
    // Leaving this block waits for the helpers, so every slot is final before the loop below reads
    // it.
    std::vector<SideThread> helpers;
    size_t started = 0;
    // The caller keeps the last step: four steps start at most three helpers, an empty list none.
    for (; started + 1 < steps.size(); ++started) {
      try {
        // A thread of the process pool, started while memory was there.
        helpers.push_back(SideThread([&run, i = started]() { run(i); }));
      } catch (const std::system_error&) {
        break;  // the rest run on this thread
      }
    }
    for (size_t i = started; i < steps.size(); ++i) run(i);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    KW_TRY(std::move(results[i]));
  }
  return ok();
}

}  // namespace kw::runtime
