// Compensated summation; its result depends on the order of the terms, never on contraction.
#pragma once

namespace kw::algorithms {

class KahanSum final {
 public:
  void add(double term) {
    const double t = term - compensation_;
    const double s = sum_ + t;
    compensation_ = (s - sum_) - t;
    sum_ = s;
  }
  double value() const { return sum_; }

 private:
  double sum_ = 0.0;
  double compensation_ = 0.0;
};

}  // namespace kw::algorithms
