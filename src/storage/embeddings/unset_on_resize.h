// An allocator for buffers that are written whole right after they are sized.
#pragma once

#include <memory>
#include <utility>

namespace kw::storage {

// Leaves elements of a resized vector unset, for a buffer that is written whole right after:
// a million rows' values are not zeroed on one thread before several threads fill them.
template <typename T>
struct UnsetOnResize : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetOnResize<U>;
  };
  UnsetOnResize() = default;
  template <typename U>
  UnsetOnResize(const UnsetOnResize<U>&) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

}  // namespace kw::storage
