// Borrow counters of the module's instances. A call holds its borrow of the receiver (and of
// class-typed arguments it reads) for its whole duration, including the section that runs
// without the interpreter lock, so conflicting calls fail at once instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace kw::bindings {

// 0 free, a positive count of shared borrows, or kExclusive for one exclusive borrow.
class BorrowFlag final {
 public:
  bool try_share() {
    int64_t current = state_.load(std::memory_order_relaxed);
    do {
      if (current == kExclusive) return false;
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void release_share() { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  static constexpr int64_t kExclusive = -1;
  std::atomic<int64_t> state_{0};
};

// A held borrow, released when it goes out of scope.
class Borrow final {
 public:
  enum class Mode : uint8_t { kShared, kExclusive };

  // Takes the borrow, or sets RuntimeError "Already mutably borrowed" (shared while exclusively
  // held) / "Already borrowed" (exclusive while any borrow is held) and answers nullopt.
  static std::optional<Borrow> take(BorrowFlag& flag, Mode mode);

  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow(Borrow&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)), mode_(other.mode_) {}
  Borrow& operator=(Borrow&& other) noexcept {
    if (this != &other) {
      release();
      flag_ = std::exchange(other.flag_, nullptr);
      mode_ = other.mode_;
    }
    return *this;
  }
  ~Borrow() { release(); }

  bool held() const { return flag_ != nullptr; }
  // Gives the borrow up before the end of its scope; a second release does nothing.
  void release() {
    if (flag_ == nullptr) return;
    if (mode_ == Mode::kShared) {
      flag_->release_share();
    } else {
      flag_->release_exclusive();
    }
    flag_ = nullptr;
  }

 private:
  Borrow(BorrowFlag* flag, Mode mode) : flag_(flag), mode_(mode) {}

  BorrowFlag* flag_;
  Mode mode_;
};

}  // namespace kw::bindings
