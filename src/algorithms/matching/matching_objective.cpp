/*
 * Does exact arithmetic and ordering on three-part matching values. An edge's value starts in
 * for_edge; sums and differences both go through combine, which settles weight and count first and
 * then updates the coefficients in place, or merges the two lists when that cannot work. The
 * arithmetic keeps the coefficients ascending by index and free of zeros, and both the merge and
 * cmp depend on that.
 */
#include "algorithms/matching/matching_objective.h"

#include <cmath>

namespace kw::algorithms {

AlgoResult<MatchingObjective> MatchingObjective::for_edge(uint64_t k, double w) {
  // NaN and the infinities have no dyadic value, so they are refused before the conversion.
  if (!std::isfinite(w)) {
    return std::unexpected(
        AlgorithmError::execution_failed("matching objective weights must be finite"));
  }
  return MatchingObjective(DyadicNumber::from_f64(w), DyadicNumber::from_i64(1),
                           {{k, DyadicNumber::from_i64(1)}});
}

void MatchingObjective::combine(const MatchingObjective& other_in, bool subtract) {
  // x += x reads the operand while writing it: work from a copy then.
  const MatchingObjective copy = &other_in == this ? other_in : MatchingObjective();
  const MatchingObjective& other = &other_in == this ? copy : other_in;
  if (subtract) {
    weight_.subtract_assign(other.weight_);
    count_.subtract_assign(other.count_);
  } else {
    weight_.add_assign(other.weight_);
    count_.add_assign(other.count_);
  }
  if (other.coefficients_.empty()) return;
  // A false return means no coefficient was touched, so the merge below starts from the old list;
  // weight and count are already done by then.
  if (combine_in_place(other, subtract)) return;
  std::vector<Coefficient> merged;
  merged.reserve(coefficients_.size() + other.coefficients_.size());
  size_t i = 0;
  size_t j = 0;
  while (i < coefficients_.size() || j < other.coefficients_.size()) {
    if (j == other.coefficients_.size() ||
        (i < coefficients_.size() && coefficients_[i].first < other.coefficients_[j].first)) {
      merged.push_back(std::move(coefficients_[i++]));
      continue;
    }
    const auto& [index, value] = other.coefficients_[j++];
    if (i < coefficients_.size() && coefficients_[i].first == index) {
      DyadicNumber sum = std::move(coefficients_[i++].second);
      if (subtract) {
        sum.subtract_assign(value);
      } else {
        sum.add_assign(value);
      }
      // Cancelled entries are dropped to keep the list free of zeros. For example, {2: 1, 5: 1}
      // minus {5: 1, 7: 1} gives {2: 1, 7: -1}.
      if (!sum.is_zero()) merged.emplace_back(index, std::move(sum));
    } else {
      DyadicNumber copy = value;
      if (subtract) copy.negate();
      merged.emplace_back(index, std::move(copy));
    }
  }
  coefficients_ = std::move(merged);
}

bool MatchingObjective::combine_in_place(const MatchingObjective& other, bool subtract) {
  // Every index of `other` already held here: update the entries where they are.
  size_t i = 0;
  // This pass only looks, so a missing index can return false with nothing half updated.
  for (const auto& entry : other.coefficients_) {
    while (i < coefficients_.size() && coefficients_[i].first < entry.first) ++i;
    if (i == coefficients_.size() || coefficients_[i].first != entry.first) return false;
  }
  bool zeroed = false;
  i = 0;
  // The first pass proved that each index is present, so the scan needs no bounds check.
  for (const auto& [index, value] : other.coefficients_) {
    while (coefficients_[i].first < index) ++i;
    if (subtract) {
      coefficients_[i].second.subtract_assign(value);
    } else {
      coefficients_[i].second.add_assign(value);
    }
    zeroed = zeroed || coefficients_[i].second.is_zero();
  }
  // Erasing waits until the loop is over because it would shift the entries that i points into.
  if (zeroed) {
    std::erase_if(coefficients_, [](const Coefficient& c) { return c.second.is_zero(); });
  }
  return true;
}

void MatchingObjective::add_assign(const MatchingObjective& other) { combine(other, false); }

void MatchingObjective::subtract_assign(const MatchingObjective& other) { combine(other, true); }

void MatchingObjective::halve() {
  weight_.halve();
  count_.halve();
  for (auto& entry : coefficients_) entry.second.halve();
}

std::strong_ordering MatchingObjective::cmp(const MatchingObjective& other) const {
  if (const auto c = weight_ <=> other.weight_; c != 0) return c;
  if (const auto c = count_ <=> other.count_; c != 0) return c;
  // Absent entries read as zero; entries are never zero, so the first index held by one side
  // only decides by that entry's sign.
  size_t i = 0;
  size_t j = 0;
  const auto& a = coefficients_;
  const auto& b = other.coefficients_;
  while (i < a.size() || j < b.size()) {
    // With {3: 1} against {5: 1}, index 3 is held by the left side alone and is positive, so the
    // left side is greater: the lower edge index wins the tie.
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      return a[i].second.sign() <=> int8_t{0};
    }
    if (i == a.size() || b[j].first < a[i].first) {
      return int8_t{0} <=> b[j].second.sign();
    }
    if (const auto c = a[i].second <=> b[j].second; c != 0) return c;
    ++i;
    ++j;
  }
  return std::strong_ordering::equal;
}

}  // namespace kw::algorithms
