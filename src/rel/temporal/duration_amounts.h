#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "rel/temporal/temporal_model.h"
#include "relational/error.h"

// A duration built from amounts per unit (years … nanoseconds), exactly: whole amounts add up
// in integers, so no component is rounded, wrapped or held at the 64-bit limit; a result with a
// part beyond 64 bits is refused.
namespace kw::rel {

// The amount given for one unit: an integer or a float.
using DurationAmount = std::variant<int64_t, double>;

// The refusal of every duration whose months, days or seconds leave the 64-bit range.
relational::EngineError duration_overflow_error();

// Amounts added up unit by unit (units numbered as kDurationUnitKeys). Fractions move down the
// units as a duration text's do (a month's fraction × 30.436875 days, a day's fraction × 86,400
// seconds); seconds are floored and the nanoseconds left rounded half up.
class DurationSum {
 public:
  // Fails with `duration_overflow_error` for an amount that is not finite or that no duration
  // could hold.
  relational::RelStatus add(size_t unit, DurationAmount amount);
  // Whole nanoseconds, as an exact time of a duration text gives them.
  relational::RelStatus add_nanoseconds(__int128 nanos);
  // Fails with `duration_overflow_error` when months, days or seconds leave the 64-bit range.
  relational::RelResult<Duration> finish() const;

 private:
  relational::RelStatus add_whole(int part, __int128 amount);

  __int128 whole_[3] = {0, 0, 0};  // months, days, nanoseconds
  double fraction_[3] = {0, 0, 0};
};

// One optional amount per key of kDurationUnitKeys; an absent amount adds nothing.
relational::RelResult<Duration> duration_from_amounts(
    std::span<const std::optional<DurationAmount>, 10> amounts);

}  // namespace kw::rel
