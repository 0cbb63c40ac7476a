#pragma once

#include <optional>
#include <variant>

#include "rel/temporal/temporal_model.h"

// A duration multiplied or divided by a number. Where a double holds every part (up to 2^53
// months, days and nanoseconds) and the factor, every product is taken in double precision: a
// fraction of a month carried into days as 30.436875 of them, a fraction of a day into
// nanoseconds, each part truncated towards zero, the nanoseconds split into seconds by floor
// division. Beyond, the same steps run without rounding on the factor's exact value (a finite
// double is an integer times a power of two), so large parts are not lost to the double.
// An integer multiplies exactly, and divides exactly where it divides every part.
namespace kw::rel {

// An integer factor, or a double one; a double must be finite and a divisor not zero.
using DurationFactor = std::variant<__int128, double>;

// None when months, days or seconds of the result leave the 64-bit range.
std::optional<Duration> scale_duration(const Duration& d, const DurationFactor& factor,
                                       bool divide);

}  // namespace kw::rel
