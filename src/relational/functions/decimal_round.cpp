#include "relational/functions/decimal_round.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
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

double round_decimal(double x, int64_t digits, RoundingMode mode) {
  if (!std::isfinite(x) || x == 0) return x;
  // Past these the answer no longer moves: a double has at most 17 significant digits and
  // its decimal exponent lies within ±324.
  digits = std::clamp<int64_t>(digits, -400, 400);
  const bool negative = std::signbit(x);
  // The shortest digits that read back as x, and the exponent of the first of them.
  std::array<char, 64> buf{};
  const auto printed = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x),
                                     std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<size_t>(printed.ptr - buf.data()));
  const size_t e = text.find('e');
  std::string all;
  for (char c : text.substr(0, e)) {
    if (c != '.') all.push_back(c);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  // Digits before the point, then how many of all the digits the rounding keeps.
  const int64_t whole = exponent + 1;
  const int64_t keep = whole + digits;
  if (keep >= static_cast<int64_t>(all.size())) return x;
  std::string kept;
  Dropped dropped;
  if (keep < 0) {
    dropped = Dropped::kBelowHalf;
  } else {
    kept = all.substr(0, static_cast<size_t>(keep));
    dropped = classify(std::string_view(all).substr(static_cast<size_t>(keep)));
  }
  const bool odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
  if (kept.empty()) kept = "0";
  if (carries(mode, dropped, negative, odd)) {
    size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }
  // The kept digits count units of 10^-digits.
  kept += "e" + std::to_string(-digits);
  double magnitude = 0;
  const auto read = std::from_chars(kept.data(), kept.data() + kept.size(), magnitude);
  if (read.ec == std::errc::result_out_of_range) {
    magnitude = kept[0] == '0' ? 0.0 : HUGE_VAL;
  }
  return std::copysign(magnitude, negative ? -1.0 : 1.0);
}

}  // namespace kw::relational
