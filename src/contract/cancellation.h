// Cooperative cancellation of engine operations, shared by every layer that checks for it.
#pragma once

#include <atomic>
#include <memory>

namespace kw {

// Set once, read without a lock.
class CancellationToken final {
 public:
  void cancel() { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kw
