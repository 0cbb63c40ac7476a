// A value kept between runs that the first run to finish fills: later puts keep the first one,
// so every run after it sees the same value. `T` is empty by default (an optional, a pointer).
#pragma once

#include <mutex>
#include <utility>

namespace kw::contract {

template <class T>
class FillOnce final {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void put(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;  // "fill-once lock"
  T value_{};
};

}  // namespace kw::contract
