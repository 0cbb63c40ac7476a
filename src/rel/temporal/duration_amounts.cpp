#include "rel/temporal/duration_amounts.h"

#include <array>
#include <cmath>
#include <limits>

namespace kw::rel {

namespace {

using AmountWide = __int128;

constexpr AmountWide kAmountNanos = 1'000'000'000;

// Per key: the part it adds to (0 months, 1 days, 2 nanoseconds) and its factor there.
struct Unit {
  int part;
  int64_t factor;
};
constexpr std::array<Unit, 10> kAmountUnits = {{{0, 12},
                                          {0, 1},
                                          {1, 7},
                                          {1, 1},
                                          {2, 3'600'000'000'000},
                                          {2, 60'000'000'000},
                                          {2, 1'000'000'000},
                                          {2, 1'000'000},
                                          {2, 1'000},
                                          {2, 1}}};

// Beyond this no amount can come back into the 64-bit range of a part.
constexpr double kWholeBound = 1267650600228229401496703205376.0;  // 2^100

bool part_fits(AmountWide v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// Truncates `whole + fraction` toward zero: the whole part goes to `whole`, what is left (of
// the sign of the sum, below one) stays in `fraction`.
void truncate_amount_sum(AmountWide& whole, double& fraction) {
  const double carried = std::trunc(fraction);
  whole += static_cast<AmountWide>(carried);
  fraction -= carried;
  if (whole > 0 && fraction < 0) {
    whole -= 1;
    fraction += 1;
  } else if (whole < 0 && fraction > 0) {
    whole += 1;
    fraction -= 1;
  }
}

}  // namespace

relational::EngineError duration_overflow_error() {
  return relational::EngineError::execution("duration arithmetic overflowed i64");
}

relational::RelStatus DurationSum::add(size_t unit_index, DurationAmount amount) {
  const Unit unit = kAmountUnits[unit_index];
  if (const auto* n = std::get_if<int64_t>(&amount)) {
    return add_whole(unit.part, static_cast<AmountWide>(*n) * unit.factor);
  }
  const double x = std::get<double>(amount);
  if (!std::isfinite(x) || std::fabs(x) * static_cast<double>(unit.factor) >= kWholeBound) {
    return relational::rel_fail(duration_overflow_error());
  }
  const double integral = std::trunc(x);
  fraction_[unit.part] += (x - integral) * static_cast<double>(unit.factor);
  return add_whole(unit.part, static_cast<AmountWide>(integral) * unit.factor);
}

relational::RelStatus DurationSum::add_nanoseconds(__int128 nanos) { return add_whole(2, nanos); }

relational::RelStatus DurationSum::add_whole(int part, __int128 amount) {
  // Each part stays within 2^102, far inside 128 bits, whatever is added after.
  constexpr AmountWide kPartBound = static_cast<AmountWide>(1) << 102;
  if (amount >= kPartBound || amount <= -kPartBound) {
    return relational::rel_fail(duration_overflow_error());
  }
  whole_[part] += amount;
  if (whole_[part] >= kPartBound || whole_[part] <= -kPartBound) {
    return relational::rel_fail(duration_overflow_error());
  }
  return {};
}

relational::RelResult<Duration> DurationSum::finish() const {
  AmountWide whole[3] = {whole_[0], whole_[1], whole_[2]};
  double fraction[3] = {fraction_[0], fraction_[1], fraction_[2]};
  truncate_amount_sum(whole[0], fraction[0]);
  fraction[1] += fraction[0] * 30.436875;
  truncate_amount_sum(whole[1], fraction[1]);
  fraction[2] += fraction[1] * 86'400.0 * 1e9;
  // Nanoseconds: the whole ones, then what is left of one rounded half up.
  const double carried = std::floor(fraction[2]);
  AmountWide nanos = whole[2] + static_cast<AmountWide>(carried);
  if (fraction[2] - carried >= 0.5) nanos += 1;
  AmountWide seconds = nanos / kAmountNanos;
  AmountWide rest = nanos % kAmountNanos;
  if (rest < 0) {
    rest += kAmountNanos;
    seconds -= 1;
  }
  if (!part_fits(whole[0]) || !part_fits(whole[1]) || !part_fits(seconds)) {
    return relational::rel_fail(duration_overflow_error());
  }
  return Duration{static_cast<int64_t>(whole[0]), static_cast<int64_t>(whole[1]),
                  static_cast<int64_t>(seconds), static_cast<int64_t>(rest)};
}

relational::RelResult<Duration> duration_from_amounts(
    std::span<const std::optional<DurationAmount>, 10> amounts) {
  DurationSum sum;
  for (size_t i = 0; i < amounts.size(); ++i) {
    if (amounts[i]) KW_TRY(sum.add(i, *amounts[i]));
  }
  return sum.finish();
}

}  // namespace kw::rel
