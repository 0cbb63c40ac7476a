// Work that runs beside the caller's own, on a helper thread when one can be had.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "runtime/memory_cap.h"
#include "runtime/side_thread.h"

namespace kw::runtime {

// Runs `work` on a helper thread while the caller goes on; `join` waits for it. Without a
// thread to be had, or under a memory cap, `work` runs on the caller's thread at `join`. An
// exception of the work (a refused allocation, say) never leaves the helper: `join` throws it on
// the caller, as if the work had run there; the destructor, which may not throw, drops it, so
// work whose results are read must be joined first.
class Overlapped final {
 public:
  explicit Overlapped(std::function<void()> work)
      : state_(std::make_shared<State>(std::move(work))), thread_(start_helper(state_)) {}
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  void join() {
    finish();
    if (state_->thrown) std::rethrow_exception(std::exchange(state_->thrown, nullptr));
  }
  ~Overlapped() { finish(); }

 private:
  struct State {
    explicit State(std::function<void()> w) : work(std::move(w)) {}
    std::function<void()> work;
    std::exception_ptr thrown;
    void run() {
      try {
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
    }
  };

  static SideThread start_helper(const std::shared_ptr<State>& state) noexcept {
    // Under a memory cap the work stays on the caller (see `memory_capped`).
    if (memory_capped()) return SideThread();
    try {
      return SideThread([state] { state->run(); });
    } catch (...) {
      // No thread to be had (nor memory for one): the work runs at `join`.
      return SideThread();
    }
  }
  void finish() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (state_->work) {
      state_->run();
    }
    state_->work = nullptr;
  }

  std::shared_ptr<State> state_;
  SideThread thread_;  // last: started once the state it uses is in place
};

}  // namespace kw::runtime
