// Working buffers whose size comes from the input: a refused allocation becomes the member's
// labelled failure instead of an exception out of the member. Every member reserves through
// these helpers; only the wording of the failure differs between members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

enum class AllocationWording : uint8_t {
  kFailed,          // "{label} allocation failed"
  kExceedsMemory,   // "{label} allocation exceeds available memory"
};

inline constexpr AllocationWording kExceedsMemory = AllocationWording::kExceedsMemory;

inline AlgorithmError allocation_failed(std::string_view label,
                                        AllocationWording wording = AllocationWording::kFailed) {
  return AlgorithmError::execution_failed(
      std::string(label) + (wording == AllocationWording::kFailed
                                ? " allocation failed"
                                : " allocation exceeds available memory"));
}

// Room for at least `count` elements in `buffer`; false when the size overflows, passes the
// largest single allocation or the allocator refuses it.
template <typename T>
bool try_reserve(std::vector<T>& buffer, uint64_t count) {
  if (count > buffer.max_size() ||
      count > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) {
    return false;
  }
  try {
    buffer.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

template <typename T>
AlgoStatus reserve_labelled(std::vector<T>& buffer, uint64_t count, std::string_view label,
                            AllocationWording wording = AllocationWording::kFailed) {
  if (!try_reserve(buffer, count)) return std::unexpected(allocation_failed(label, wording));
  return {};
}

// An empty buffer with room for `count` elements.
template <typename T>
AlgoResult<std::vector<T>> reserved_buffer(uint64_t count, std::string_view label,
                                           AllocationWording wording = AllocationWording::kFailed) {
  std::vector<T> buffer;
  if (count == 0) return buffer;
  if (!try_reserve(buffer, count)) return std::unexpected(allocation_failed(label, wording));
  return buffer;
}

// `count` copies of `value`.
template <typename T>
AlgoResult<std::vector<T>> filled_buffer(uint64_t count, const T& value, std::string_view label,
                                         AllocationWording wording = AllocationWording::kFailed) {
  auto buffer = reserved_buffer<T>(count, label, wording);
  if (buffer) buffer->assign(static_cast<size_t>(count), value);
  return buffer;
}

// A copy of `source`, reserved first.
template <typename T>
AlgoResult<std::vector<T>> copied_buffer(const std::vector<T>& source, std::string_view label,
                                         AllocationWording wording = AllocationWording::kFailed) {
  auto buffer = reserved_buffer<T>(source.size(), label, wording);
  if (buffer) buffer->assign(source.begin(), source.end());
  return buffer;
}

// One more element, growing with a labelled failure instead of an exception.
template <typename T>
AlgoStatus push_labelled(std::vector<T>& buffer, T value, std::string_view label,
                         AllocationWording wording = AllocationWording::kFailed) {
  if (buffer.size() == buffer.capacity()) {
    const uint64_t grown = buffer.empty() ? 4 : static_cast<uint64_t>(buffer.size()) * 2;
    if (!try_reserve(buffer, grown)) return std::unexpected(allocation_failed(label, wording));
  }
  buffer.push_back(std::move(value));
  return {};
}

}  // namespace kw::algorithms
