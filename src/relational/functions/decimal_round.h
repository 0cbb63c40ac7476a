#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kw::relational {

// How round() settles the digits it drops.
enum class RoundingMode : uint8_t { kUp, kDown, kCeiling, kFloor, kHalfUp, kHalfDown, kHalfEven };

// The mode a query names ("HALF_EVEN", any letter case), or none for a name that is no mode.
std::optional<RoundingMode> rounding_mode_named(std::string_view name);

// The names round() takes, for the message that refuses another.
std::string_view rounding_mode_names();

// x rounded to `digits` places after the point (before it when negative), as the decimal x
// prints as: 2.675 is two six seven five to whoever wrote it, so two places make 2.68 in the
// half-up mode, although the nearest binary value lies just below. Not-a-number, the infinities
// and zero come back as they are.
double round_decimal(double x, int64_t digits, RoundingMode mode);

// The same for a float, as the fewer digits it prints in.
float round_decimal(float x, int64_t digits, RoundingMode mode);

}  // namespace kw::relational
