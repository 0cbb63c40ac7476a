#include "cypher/stack_nesting.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace kw::cypher {

namespace {

struct ThreadStack {
  uintptr_t bottom = 0;
  size_t size = 0;
};

// A thread's stack never moves: it is read once per thread (for the main thread the C library
// reads it from the process's memory map, which is slow).
std::optional<ThreadStack> read_thread_stack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::nullopt;
  void* low = nullptr;
  size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (got != 0 || low == nullptr) return std::nullopt;
  return ThreadStack{reinterpret_cast<uintptr_t>(low), size};
}

}  // namespace

std::optional<size_t> remaining_stack() {
  static thread_local const std::optional<ThreadStack> stack = read_thread_stack();
  if (!stack) return std::nullopt;
  // The stack grows down from bottom + size towards bottom.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here <= stack->bottom || here - stack->bottom > stack->size) return std::nullopt;
  return static_cast<size_t>(here - stack->bottom);
}

NestingBounds nesting_bounds_for_stack(size_t remaining) {
  const size_t levels = remaining > kStackReserve
                            ? (remaining - kStackReserve) / kStackPerNestingLevel
                            : 0;
  NestingBounds bounds;
  bounds.depth = static_cast<uint32_t>(std::min<size_t>(bounds.depth, levels));
  bounds.height = static_cast<uint32_t>(std::min<size_t>(bounds.height, levels));
  return bounds;
}

NestingBounds nesting_bounds_of_this_thread() {
  const auto remaining = remaining_stack();
  return remaining ? nesting_bounds_for_stack(*remaining) : NestingBounds{};
}

}  // namespace kw::cypher
