// Work that runs beside the caller's own, on a helper thread when one can be had.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace kw {

// Runs `work` on a helper thread while the caller goes on; `join` waits for it. Without a
// thread to be had, `work` runs on the caller's thread at `join`.
class Overlapped final {
 public:
  explicit Overlapped(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_ = std::jthread(work_);
    } catch (const std::system_error&) {
    }
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (work_) {
      work_();
    }
    work_ = nullptr;
  }
  ~Overlapped() { join(); }

 private:
  std::function<void()> work_;
  std::jthread thread_;
};

}  // namespace kw
