// When a normalised power iteration may stop: not when one round changes little, but when the
// vector it produced is within the tolerance of the limit the rounds are heading for.
#pragma once

#include <cstdint>
#include <vector>

namespace kw::algorithms {

// The recent changes, extrapolated over the geometric tail the rounds show, bound the distance
// to the limit. A change that stops shrinking geometrically (a defective
// matrix, whose rounds creep towards their limit, or one whose rate is 1) never settles.
class PowerIterationSettling final {
 public:
  // `n` is the vector length, which sets the level at which rounding alone moves a component.
  PowerIterationSettling(double tolerance, uint64_t n);

  // Takes the largest componentwise change of one round (NaN never settles); true when the
  // vector that round produced is within the tolerance of the limit.
  bool settled(double change);

 private:
  double tolerance_;
  double rounding_floor_;
  std::vector<double> changes_;
  double envelope_ = 0.0;  // the largest recent change, decayed at the observed rate
};

}  // namespace kw::algorithms
