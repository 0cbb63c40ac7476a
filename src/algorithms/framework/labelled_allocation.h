// Working buffers whose size comes from the input: a refused allocation becomes the member's
// labelled failure, "{label} allocation failed", instead of an exception out of the member.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

inline AlgorithmError allocation_failed(std::string_view label) {
  return AlgorithmError::execution_failed(std::string(label) + " allocation failed");
}

// An empty buffer with room for `count` elements.
template <typename T>
AlgoResult<std::vector<T>> reserved_buffer(uint64_t count, std::string_view label) {
  std::vector<T> buffer;
  if (count > buffer.max_size()) return std::unexpected(allocation_failed(label));
  try {
    buffer.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return std::unexpected(allocation_failed(label));
  } catch (const std::length_error&) {
    return std::unexpected(allocation_failed(label));
  }
  return buffer;
}

// `count` copies of `value`.
template <typename T>
AlgoResult<std::vector<T>> filled_buffer(uint64_t count, const T& value, std::string_view label) {
  auto buffer = reserved_buffer<T>(count, label);
  if (buffer) buffer->assign(static_cast<size_t>(count), value);
  return buffer;
}

}  // namespace kw::algorithms
