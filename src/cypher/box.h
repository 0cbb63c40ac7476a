#pragma once

#include <memory>
#include <utility>

namespace kw::cypher {

// An owned heap value with value semantics: copying a Box copies what it holds. Lets the syntax
// tree hold recursive children while every record stays copyable (deep copy) and movable.
// A Box is never empty except after being moved from.
template <typename T>
class Box final {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Takes the held value out, leaving the box empty (used to free deep trees without recursion).
  std::unique_ptr<T> release_owned() { return std::move(ptr_); }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace kw::cypher
