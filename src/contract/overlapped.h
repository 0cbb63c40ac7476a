// Work that runs beside the caller's own, on a helper thread when one can be had.
#pragma once

#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "contract/thread_storage.h"

namespace kw {

// Runs `work` on a helper thread while the caller goes on; `join` waits for it. Without a
// thread to be had, `work` runs on the caller's thread at `join`. An exception of the work (a
// refused allocation, say) never leaves the helper: `join` throws it on the caller, as if the
// work had run there; the destructor, which may not throw, drops it, so work whose results are
// read must be joined first.
class Overlapped final {
 public:
  explicit Overlapped(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_ = start_thread_with_storage<std::jthread>([this]() mutable {
        run();
      });
    } catch (const std::system_error&) {
    }
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  void join() {
    finish();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }
  ~Overlapped() { finish(); }

 private:
  void run() {
    try {
      work_();
    } catch (...) {
      thrown_ = std::current_exception();
    }
  }
  void finish() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (work_) {
      run();
    }
    work_ = nullptr;
  }

  std::function<void()> work_;
  std::exception_ptr thrown_;
  std::jthread thread_;  // last: started once the members it uses are in place
};

}  // namespace kw
