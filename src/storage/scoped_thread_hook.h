// The storage layer's test seams: a hook of one kind per thread, installed for a scope. Nesting
// restores the hook a scope replaced, so a test may narrow a seam inside another.
#pragma once

#include <utility>

namespace kw::storage {

// `Tag` tells seams of the same callable type apart.
template <typename Hook, typename Tag>
class ScopedThreadHook final {
 public:
  explicit ScopedThreadHook(Hook hook) : previous_(std::exchange(current(), std::move(hook))) {}
  ~ScopedThreadHook() { current() = std::move(previous_); }
  ScopedThreadHook(const ScopedThreadHook&) = delete;
  ScopedThreadHook& operator=(const ScopedThreadHook&) = delete;

  // This thread's hook; empty when no scope installed one.
  static Hook& current() {
    thread_local Hook hook;
    return hook;
  }

 private:
  Hook previous_;
};

}  // namespace kw::storage
