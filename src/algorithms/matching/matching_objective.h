// The exact value of matching objectives, duals and slacks: a weight part, a cardinality part
// and tie-break coefficients by edge index, ordered lexicographically.
#pragma once

#include <compare>
#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/framework/algorithm_registry.h"
#include "algorithms/matching/dyadic_number.h"

namespace kw::algorithms {

// The coefficients are kept sparse: (edge index, non-zero value) ascending by index. A value
// then costs its non-zeros rather than the heaviest edge's index.
class MatchingObjective final {
 public:
  using Coefficient = std::pair<uint64_t, DyadicNumber>;

  MatchingObjective() = default;
  MatchingObjective(DyadicNumber weight, DyadicNumber count, std::vector<Coefficient> coefficients)
      : weight_(std::move(weight)), count_(std::move(count)), coefficients_(std::move(coefficients)) {}

  // (w, 1, unit at k): one unit of cardinality, then a term that prefers smaller edge indices.
  static AlgoResult<MatchingObjective> for_edge(uint64_t k, double w);

  const DyadicNumber& weight() const { return weight_; }
  const DyadicNumber& count() const { return count_; }
  const std::vector<Coefficient>& coefficients() const { return coefficients_; }
  bool is_zero() const { return weight_.is_zero() && count_.is_zero() && coefficients_.empty(); }

  void add_assign(const MatchingObjective& other);
  void subtract_assign(const MatchingObjective& other);
  void halve();

  std::strong_ordering cmp(const MatchingObjective& other) const;
  std::strong_ordering operator<=>(const MatchingObjective& other) const { return cmp(other); }
  bool operator==(const MatchingObjective& other) const = default;

 private:
  void combine(const MatchingObjective& other, bool subtract);
  bool combine_in_place(const MatchingObjective& other, bool subtract);

  DyadicNumber weight_;
  DyadicNumber count_;
  std::vector<Coefficient> coefficients_;
};

}  // namespace kw::algorithms
