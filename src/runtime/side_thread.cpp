#include "runtime/side_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace kw::runtime {

struct SideThread::State {
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;
  bool running = false;
  pthread_t runner{};
  std::exception_ptr thrown;
};

SideThread::SideThread(std::move_only_function<void()> body, size_t stack_bytes) {
  // Memory refused to the hand-over is a thread that cannot be had, as for a thread's start.
  int rc = EAGAIN;
  try {
    state_ = std::make_shared<State>();
    rc = run_on_pool(
        [state = state_, body = std::move(body)]() mutable {
          {
            const std::lock_guard lock(state->mu);
            state->runner = ::pthread_self();
            state->running = true;
          }
          try {
            body();
          } catch (...) {
            const std::lock_guard lock(state->mu);
            state->thrown = std::current_exception();
          }
        },
        stack_bytes,
        // Told once the thread is back in the pool, with what the work captured gone: a joiner
        // that hands the pool more work finds this thread idle.
        [state = state_] {
          {
            const std::lock_guard lock(state->mu);
            state->done = true;
          }
          state->finished.notify_all();
        });
  } catch (const std::bad_alloc&) {
  }
  if (rc != 0) {
    state_.reset();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

SideThread& SideThread::operator=(SideThread&& other) noexcept {
  if (this != &other) {
    static_cast<void>(wait());
    state_ = std::move(other.state_);
  }
  return *this;
}

SideThread::~SideThread() { static_cast<void>(wait()); }

void SideThread::join() {
  if (std::exception_ptr thrown = wait()) std::rethrow_exception(std::move(thrown));
}

std::exception_ptr SideThread::wait() {
  if (!state_) return nullptr;
  std::exception_ptr thrown;
  {
    std::unique_lock lock(state_->mu);
    state_->finished.wait(lock, [&] { return state_->done; });
    thrown = std::move(state_->thrown);
  }
  state_.reset();
  return thrown;
}

bool SideThread::runs_here() const {
  if (!state_) return false;
  const std::lock_guard lock(state_->mu);
  return state_->running && !state_->done && ::pthread_equal(state_->runner, ::pthread_self());
}

}  // namespace kw::runtime
