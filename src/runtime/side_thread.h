// Work of the engine's own on a thread of the process pool, joined like a thread of its own.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "runtime/thread_pool.h"

namespace kw::runtime {

class SideThread final {
 public:
  SideThread() = default;
  // Runs `body` on a pool thread. Throws std::system_error (resource unavailable), with `body`
  // never run, when the pool has no idle thread and cannot start one, as a thread that cannot
  // start does.
  explicit SideThread(std::move_only_function<void()> body, size_t stack_bytes = kPoolThreadStack);
  SideThread(SideThread&& other) noexcept = default;
  // Waits for the work held before, as a destructor does.
  SideThread& operator=(SideThread&& other) noexcept;
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;
  ~SideThread();

  bool joinable() const { return state_ != nullptr; }
  // Waits until the work has run, then throws what the work let out (a refused allocation, say):
  // an exception never leaves the pool thread, which it would end the process on. The destructor
  // and the assignment, which may not throw, wait and drop it.
  void join();
  // Lets the work run on without anyone waiting for it.
  void detach() { state_.reset(); }
  // Whether the calling thread is the one running the work: it cannot wait for itself.
  bool runs_here() const;

  struct State;

 private:
  // Waits until the work has run; what it threw, if anything.
  std::exception_ptr wait();
  std::shared_ptr<State> state_;
};

}  // namespace kw::runtime
