// A read statement's lowered plan, kept between executions of one prepared statement: its
// parameters are still placeholders, so each execution binds its own values into it.
#pragma once

#include <mutex>
#include <optional>

#include "relational/logical_plan.h"

namespace kw::exec::driver {

class LoweredReadSlot final {
 public:
  std::optional<relational::LogicalPlan> get() const {
    std::lock_guard lock(mutex_);
    return plan_;
  }
  void put(const relational::LogicalPlan& plan) {
    std::lock_guard lock(mutex_);
    if (!plan_) plan_ = plan;
  }

 private:
  mutable std::mutex mutex_;  // "lowered read lock"
  std::optional<relational::LogicalPlan> plan_;
};

}  // namespace kw::exec::driver
