// The hash sets `x IN list` reads a constant list's items into: kept per list, so every batch
// and thread of a statement shares one, and probed row by row.
#pragma once

#include <arrow/api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/fork_safe_mutex.h"

namespace kw::rel {

// The sets of the constant lists met lately, by the list's buffers (a set's `items`). Arrow data
// never changes once built, so while a list is alive its set holds; a set whose list only the
// cache still holds is dropped. Lives as a static.
template <typename Set>
class ConstantListSets final {
 public:
  // The list's set, made by `build` outside the lock when none is kept; none when `build` gives
  // none.
  template <typename Build>
  std::shared_ptr<const Set> of(const std::shared_ptr<arrow::Array>& items, Build&& build) {
    {
      std::lock_guard guard(lock_);
      for (const auto& set : sets_) {
        if (set->items == items->data()) return set;
      }
    }
    std::shared_ptr<const Set> set = build(items);
    if (set == nullptr) return nullptr;
    // The sets dropped are freed after the lock: freeing a list's buffers takes the locks of
    // Arrow's allocator, which a fork takes before this one.
    std::vector<std::shared_ptr<const Set>> dropped;
    dropped.reserve(kKept + 1);
    std::lock_guard guard(lock_);
    for (auto it = sets_.begin(); it != sets_.end();) {
      if ((*it)->items.use_count() <= 1) {
        dropped.push_back(std::move(*it));
        it = sets_.erase(it);
      } else {
        ++it;
      }
    }
    if (sets_.size() >= kKept) {
      dropped.push_back(std::move(sets_.front()));
      sets_.erase(sets_.begin());
    }
    sets_.push_back(set);
    return set;
  }

 private:
  static constexpr size_t kKept = 8;
  runtime::ForkSafeMutex lock_;  // "constant list sets lock"
  std::vector<std::shared_ptr<const Set>> sets_;
};

// Appends `x IN list` for each of the `n` rows of `x` to `b` (reserved for them); `probe` tells
// whether the set holds a row's value. An empty list holds nothing, not even a null row; a value
// it does not hold is unknown when the list holds a null.
template <typename ArrayT, typename Set, typename Probe>
void probe_set_rows(const ArrayT& x, const Set& set, int64_t n, arrow::BooleanBuilder& b,
                    Probe&& probe) {
  for (int64_t i = 0; i < n; ++i) {
    if (set.empty) {
      b.UnsafeAppend(false);
    } else if (x.IsNull(i)) {
      b.UnsafeAppendNull();
    } else if (probe(x.GetView(i))) {
      b.UnsafeAppend(true);
    } else if (set.has_null) {
      b.UnsafeAppendNull();
    } else {
      b.UnsafeAppend(false);
    }
  }
}

}  // namespace kw::rel
