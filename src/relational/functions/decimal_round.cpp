#include "relational/functions/decimal_round.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace kw::relational {

namespace {

struct NamedMode {
  std::string_view name;
  RoundingMode mode;
};

constexpr std::array<NamedMode, 7> kModes = {{
    {"UP", RoundingMode::kUp},
    {"DOWN", RoundingMode::kDown},
    {"CEILING", RoundingMode::kCeiling},
    {"FLOOR", RoundingMode::kFloor},
    {"HALF_UP", RoundingMode::kHalfUp},
    {"HALF_DOWN", RoundingMode::kHalfDown},
    {"HALF_EVEN", RoundingMode::kHalfEven},
}};

bool same_ascii_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// What the dropped digits amount to, against half a unit of the last digit kept.
enum class Dropped { kNone, kBelowHalf, kHalf, kAboveHalf };

Dropped classify(std::string_view rest) {
  const auto nonzero = [](std::string_view s) {
    return s.find_first_not_of('0') != std::string_view::npos;
  };
  if (rest.empty() || !nonzero(rest)) return Dropped::kNone;
  if (rest[0] < '5') return Dropped::kBelowHalf;
  if (rest[0] > '5' || nonzero(rest.substr(1))) return Dropped::kAboveHalf;
  return Dropped::kHalf;
}

bool carries(RoundingMode mode, Dropped dropped, bool negative, bool last_kept_odd) {
  if (dropped == Dropped::kNone) return false;
  switch (mode) {
    case RoundingMode::kUp: return true;
    case RoundingMode::kDown: return false;
    case RoundingMode::kCeiling: return !negative;
    case RoundingMode::kFloor: return negative;
    case RoundingMode::kHalfUp: return dropped != Dropped::kBelowHalf;
    case RoundingMode::kHalfDown: return dropped == Dropped::kAboveHalf;
    case RoundingMode::kHalfEven:
      return dropped == Dropped::kAboveHalf || (dropped == Dropped::kHalf && last_kept_odd);
  }
  return false;
}

}  // namespace

std::optional<RoundingMode> rounding_mode_named(std::string_view name) {
  for (const auto& m : kModes) {
    if (same_ascii_letters(m.name, name)) return m.mode;
  }
  return std::nullopt;
}

std::string_view rounding_mode_names() {
  return "UP, DOWN, CEILING, FLOOR, HALF_UP, HALF_DOWN, HALF_EVEN";
}

namespace {

// The decimal way: print x in its shortest digits, settle the dropped ones, read the kept ones
// back. T is the width x was given in, since a float prints in fewer digits than its double.
template <typename T>
T round_printed(T x, int64_t digits, RoundingMode mode) {
  const bool negative = std::signbit(x);
  // The shortest digits that read back as x, and the exponent of the first of them.
  std::array<char, 64> text{};
  const auto printed = std::to_chars(text.data(), text.data() + text.size(), std::fabs(x),
                                     std::chars_format::scientific);
  const char* e = std::find(text.data(), printed.ptr, 'e');
  std::array<char, 32> all{};
  size_t count = 0;
  for (const char* c = text.data(); c < e; ++c) {
    if (*c != '.') all[count++] = *c;
  }
  int exponent = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), printed.ptr, exponent);
  // Digits before the point, then how many of all the digits the rounding keeps.
  const int64_t whole = exponent + 1;
  const int64_t keep = whole + digits;
  if (keep >= static_cast<int64_t>(count)) return x;
  // One more than the digits kept, for a carry out of the first.
  std::array<char, 64> kept{};
  size_t kept_size = 0;
  Dropped dropped;
  if (keep < 0) {
    dropped = Dropped::kBelowHalf;
  } else {
    kept_size = static_cast<size_t>(keep);
    std::copy_n(all.data(), kept_size, kept.data());
    dropped = classify(std::string_view(all.data() + kept_size, count - kept_size));
  }
  const bool odd = kept_size > 0 && ((kept[kept_size - 1] - '0') % 2 == 1);
  if (kept_size == 0) kept[kept_size++] = '0';
  if (carries(mode, dropped, negative, odd)) {
    size_t i = kept_size;
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      std::copy_backward(kept.data(), kept.data() + kept_size, kept.data() + kept_size + 1);
      kept[0] = '1';
      ++kept_size;
    } else {
      ++kept[i - 1];
    }
  }
  // The kept digits count units of 10^-digits.
  kept[kept_size++] = 'e';
  const auto end = std::to_chars(kept.data() + kept_size, kept.data() + kept.size(), -digits);
  T magnitude = 0;
  const auto read = std::from_chars(kept.data(), end.ptr, magnitude);
  if (read.ec == std::errc::result_out_of_range) {
    magnitude = kept[0] == '0' ? T(0) : std::numeric_limits<T>::infinity();
  }
  return std::copysign(magnitude, negative ? T(-1) : T(1));
}

constexpr std::array<double, 23> kPowersOfTen = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The binary way, when it is sure to agree with the decimal one: x scaled by an exact power of
// ten lies within a few units of its last place of the decimal x prints as, scaled. Unless the
// dropped fraction is that close to a half (or, where any drop moves the answer, to nothing),
// the integer it rounds to is the decimal way's, and dividing it by the power rounds once.
std::optional<double> round_scaled(double x, int64_t digits, RoundingMode mode) {
  if (digits < -22 || digits > 22 || !std::isnormal(x)) return std::nullopt;
  const bool negative = std::signbit(x);
  const double power = kPowersOfTen[static_cast<size_t>(digits < 0 ? -digits : digits)];
  const double scaled = digits < 0 ? std::fabs(x) / power : std::fabs(x) * power;
  if (!(scaled < 0x1p52)) return std::nullopt;
  const double below = std::floor(scaled);
  const double fraction = scaled - below;  // exact: both lie within one binade's integers
  const double doubt = scaled * 0x1p-48;
  const bool halves = mode == RoundingMode::kHalfUp || mode == RoundingMode::kHalfDown ||
                      mode == RoundingMode::kHalfEven;
  if (std::fabs(fraction - 0.5) <= doubt) return std::nullopt;
  if (!halves && (fraction <= doubt || fraction >= 1 - doubt)) return std::nullopt;
  const Dropped dropped = fraction == 0   ? Dropped::kNone
                          : fraction < 0.5 ? Dropped::kBelowHalf
                                           : Dropped::kAboveHalf;
  const bool odd = mode == RoundingMode::kHalfEven && below - 2 * std::floor(below / 2) == 1;
  const double kept = carries(mode, dropped, negative, odd) ? below + 1 : below;
  const double magnitude = digits < 0 ? kept * power : kept / power;
  return std::copysign(magnitude, negative ? -1.0 : 1.0);
}

}  // namespace

double round_decimal(double x, int64_t digits, RoundingMode mode) {
  if (!std::isfinite(x) || x == 0) return x;
  // Past these the answer no longer moves: a double has at most 17 significant digits and
  // its decimal exponent lies within ±324.
  digits = std::clamp<int64_t>(digits, -400, 400);
  if (const auto quick = round_scaled(x, digits, mode)) return *quick;
  return round_printed(x, digits, mode);
}

float round_decimal(float x, int64_t digits, RoundingMode mode) {
  if (!std::isfinite(x) || x == 0) return x;
  digits = std::clamp<int64_t>(digits, -400, 400);
  return round_printed(x, digits, mode);
}

}  // namespace kw::relational
