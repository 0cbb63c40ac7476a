#include "rel/temporal/duration_scaling.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace kw::rel {

namespace {

using Wide = __int128;
using UWide = unsigned __int128;

// A signed integer of 384 bits in two's complement, least significant word first. With the
// factor bounded as below, every intermediate value stays under 2^270.
class Int384 {
 public:
  static constexpr int kWords = 6;

  Int384() = default;
  explicit Int384(Wide v) {
    const auto u = static_cast<UWide>(v);
    w_[0] = static_cast<uint64_t>(u);
    w_[1] = static_cast<uint64_t>(u >> 64);
    const uint64_t fill = v < 0 ? ~uint64_t{0} : 0;
    for (int i = 2; i < kWords; ++i) w_[i] = fill;
  }
  static Int384 power_of_two(int k) {
    Int384 out;
    out.w_[k / 64] = uint64_t{1} << (k % 64);
    return out;
  }

  bool negative() const { return (w_[kWords - 1] >> 63) != 0; }
  bool is_zero() const {
    for (const uint64_t x : w_) {
      if (x != 0) return false;
    }
    return true;
  }

  friend Int384 operator+(const Int384& a, const Int384& b) {
    Int384 out;
    UWide carry = 0;
    for (int i = 0; i < kWords; ++i) {
      const UWide s = static_cast<UWide>(a.w_[i]) + b.w_[i] + carry;
      out.w_[i] = static_cast<uint64_t>(s);
      carry = s >> 64;
    }
    return out;
  }
  Int384 operator-() const {
    Int384 out;
    for (int i = 0; i < kWords; ++i) out.w_[i] = ~w_[i];
    return out + Int384(1);
  }
  friend Int384 operator-(const Int384& a, const Int384& b) { return a + -b; }
  // The product modulo 2^384, which is the product itself for the operands met here.
  friend Int384 operator*(const Int384& a, const Int384& b) {
    Int384 out;
    for (int i = 0; i < kWords; ++i) {
      UWide carry = 0;
      for (int j = 0; i + j < kWords; ++j) {
        const UWide p = static_cast<UWide>(a.w_[i]) * b.w_[j] + out.w_[i + j] + carry;
        out.w_[i + j] = static_cast<uint64_t>(p);
        carry = p >> 64;
      }
    }
    return out;
  }

  // The value shifted right by k bits (k >= 0) on a non-negative value.
  Int384 shifted_right(int k) const {
    Int384 out;
    const int words = k / 64;
    const int bits = k % 64;
    for (int i = 0; i + words < kWords; ++i) {
      uint64_t v = w_[i + words] >> bits;
      if (bits != 0 && i + words + 1 < kWords) v |= w_[i + words + 1] << (64 - bits);
      out.w_[i] = v;
    }
    return out;
  }
  // The quotient of a non-negative value by a 64-bit divisor, one word at a time.
  Int384 divided_by_word(uint64_t d) const {
    Int384 out;
    UWide rest = 0;
    for (int i = kWords - 1; i >= 0; --i) {
      const UWide cur = (rest << 64) | w_[i];
      out.w_[i] = static_cast<uint64_t>(cur / d);
      rest = cur % d;
    }
    return out;
  }

  // The value when it lies within 128 bits.
  std::optional<Wide> to_wide() const {
    const uint64_t fill = negative() ? ~uint64_t{0} : 0;
    for (int i = 2; i < kWords; ++i) {
      if (w_[i] != fill) return std::nullopt;
    }
    const Wide v = static_cast<Wide>((static_cast<UWide>(w_[1]) << 64) | w_[0]);
    if ((v < 0) != negative()) return std::nullopt;
    return v;
  }

 private:
  std::array<uint64_t, kWords> w_{};
};

constexpr Wide kNanos = 1'000'000'000;
// A month's fraction is 30.436875 days: 30,436,875 millionths of one.
constexpr Wide kMonthDayMillionths = 30'436'875;
constexpr uint64_t kMillion = 1'000'000;
// A day in nanoseconds per millionth of a day's share: 86,400 × 10^9 / 10^6.
constexpr Wide kDayNanosPerMillion = 86'400'000;
// Every integer up to 2^53 in magnitude is a double exactly.
constexpr Wide kDoubleExact = Wide{1} << 53;

// A positive divisor as up to two 64-bit words times a power of two, so that a division is a
// shift and at most two passes of word-by-word division rather than a long division by bits.
struct Divisor {
  uint64_t a = 1;
  uint64_t b = 1;
  int shift = 0;

  Int384 value() const {
    return Int384(static_cast<Wide>(a)) * Int384(static_cast<Wide>(b)) *
           Int384::power_of_two(shift);
  }
};

// The quotient truncated towards zero and the remainder of the dividend's sign.
std::pair<Int384, Int384> divide_truncated(const Int384& n, const Divisor& d) {
  const bool neg = n.negative();
  const Int384 magnitude = neg ? -n : n;
  // floor(floor(x / u) / v) is floor(x / (u v)) for non-negative x.
  Int384 q = d.shift == 0 ? magnitude : magnitude.shifted_right(d.shift);
  if (d.a != 1) q = q.divided_by_word(d.a);
  if (d.b != 1) q = q.divided_by_word(d.b);
  const Int384 r = magnitude - q * d.value();
  if (neg) return {-q, -r};
  return {q, r};
}

// The factor as the exact ratio p / q.
struct Ratio {
  Int384 p;
  Divisor q;
};

// What a factor beyond the bounds below makes of every duration.
enum class Extreme { kNone, kVanishes, kExplodes };

// A factor of magnitude at least 2^100 takes any part that is not zero beyond 64 bits (seconds
// hold below 2^93 nanoseconds); one below 2^-120 leaves every part below one. Within these the
// exponent of a double's ratio stays under 2^174, and every product under 2^270.
constexpr int kHugeExponent = 100;
constexpr int kTinyExponent = -120;

Extreme double_ratio(double f, bool divide, Ratio& out) {
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(f), &exponent);  // |f| = fraction × 2^exponent
  // The 53 bits of the significand, and the power of two that scales them.
  auto mantissa = static_cast<int64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  while ((mantissa & 1) == 0 && shift < 0) {
    mantissa >>= 1;
    ++shift;
  }
  // The exponent of the effective factor: |f| lies in [2^(e-1), 2^e), its inverse in
  // (2^-e, 2^(1-e)].
  const int low = divide ? -exponent : exponent - 1;
  if (low >= kHugeExponent) return Extreme::kExplodes;
  if (low + 1 < kTinyExponent) return Extreme::kVanishes;
  const int up = shift > 0 ? shift : 0;
  const int down = shift < 0 ? -shift : 0;
  if (divide) {
    out = Ratio{Int384::power_of_two(down), Divisor{static_cast<uint64_t>(mantissa), 1, up}};
  } else {
    out = Ratio{Int384(mantissa) * Int384::power_of_two(up), Divisor{1, 1, down}};
  }
  if (f < 0) out.p = -out.p;
  return Extreme::kNone;
}

std::optional<Duration> with_nanos(Wide months, Wide days, Wide nanos) {
  Wide seconds = nanos / kNanos;
  Wide rest = nanos % kNanos;
  if (rest < 0) {
    rest += kNanos;
    seconds -= 1;
  }
  constexpr Wide kMin = std::numeric_limits<int64_t>::min();
  constexpr Wide kMax = std::numeric_limits<int64_t>::max();
  for (const Wide v : {months, days, seconds}) {
    if (v < kMin || v > kMax) return std::nullopt;
  }
  return Duration{static_cast<int64_t>(months), static_cast<int64_t>(days),
                  static_cast<int64_t>(seconds), static_cast<int64_t>(rest)};
}

std::optional<Duration> with_nanos(const Int384& months, const Int384& days,
                                   const Int384& nanos) {
  const auto m = months.to_wide();
  const auto d = days.to_wide();
  const auto n = nanos.to_wide();
  if (!m || !d || !n) return std::nullopt;
  return with_nanos(*m, *d, *n);
}

// A whole double as a 128-bit integer; none beyond `limit`.
std::optional<Wide> whole(double v, double limit) {
  if (v >= limit || v < -limit) return std::nullopt;
  return static_cast<Wide>(v);
}

// Every product in double precision, a fraction of a month carried into days as 30.436875 of
// them and a fraction of a day into nanoseconds: a factor written as a decimal (0.3, 1/3)
// scales as its decimal does, which the double's exact binary value would not.
std::optional<Duration> scaled_in_doubles(const Duration& d, double f, bool divide) {
  const auto apply = [f, divide](double v) { return divide ? v / f : v * f; };
  const double months = apply(static_cast<double>(d.months));
  double days = apply(static_cast<double>(d.days));
  const double whole_months = std::trunc(months);
  days = days + (months - whole_months) * 30.436875;
  const double whole_days = std::trunc(days);
  const double time = apply(static_cast<double>(d.seconds) * 1e9 + static_cast<double>(d.nanos));
  const double total = std::trunc(time + (days - whole_days) * 86'400.0 * 1e9);
  constexpr double k64 = 9223372036854775808.0;  // 2^63
  // Far past any 64-bit count of seconds in nanoseconds, well within 128 bits.
  constexpr double kNanosLimit = k64 * k64 / 2;
  const auto m = whole(whole_months, k64);
  const auto dd = whole(whole_days, k64);
  const auto t = whole(total, kNanosLimit);
  if (!m || !dd || !t) return std::nullopt;
  return with_nanos(*m, *dd, *t);
}

bool held_by_a_double(Wide v) { return v <= kDoubleExact && v >= -kDoubleExact; }

}  // namespace

std::optional<Duration> scale_duration(const Duration& d, const DurationFactor& factor,
                                       bool divide) {
  const Wide nanos = static_cast<Wide>(d.seconds) * kNanos + d.nanos;
  const auto* k = std::get_if<Wide>(&factor);
  // An integer multiplies exactly, and divides exactly where it divides every part.
  if (k != nullptr && !divide) {
    Wide m = 0, dd = 0, t = 0;
    if (__builtin_mul_overflow(static_cast<Wide>(d.months), *k, &m) ||
        __builtin_mul_overflow(static_cast<Wide>(d.days), *k, &dd) ||
        __builtin_mul_overflow(nanos, *k, &t)) {
      return std::nullopt;
    }
    return with_nanos(m, dd, t);
  }
  if (k != nullptr && d.months % *k == 0 && d.days % *k == 0 && nanos % *k == 0) {
    return with_nanos(d.months / *k, d.days / *k, nanos / *k);
  }
  const double f = k != nullptr ? static_cast<double>(*k) : std::get<double>(factor);
  if (f == 0.0) return Duration{};
  // Where a double holds every part and the factor, the double computation answers; beyond,
  // its rounding would lose the parts themselves (the largest seconds times 1.0 would not come
  // back), so exact arithmetic on the factor's value answers there.
  if (held_by_a_double(d.months) && held_by_a_double(d.days) && held_by_a_double(nanos) &&
      (k == nullptr || held_by_a_double(*k))) {
    return scaled_in_doubles(d, f, divide);
  }
  Ratio r;
  if (k != nullptr) {
    // An integer divisor from a 64-bit column: its magnitude fits one word.
    const auto magnitude = static_cast<unsigned __int128>(*k < 0 ? -*k : *k);
    if (magnitude > std::numeric_limits<uint64_t>::max()) return std::nullopt;
    r = {Int384(*k < 0 ? -1 : 1), Divisor{static_cast<uint64_t>(magnitude), 1, 0}};
  } else {
    switch (double_ratio(f, divide, r)) {
      case Extreme::kVanishes:
        return Duration{};
      case Extreme::kExplodes:
        if (d.months == 0 && d.days == 0 && nanos == 0) return Duration{};
        return std::nullopt;
      case Extreme::kNone:
        break;
    }
  }
  // months × factor, its fraction carried into the days, the days' fraction into the time.
  const auto [months, months_rest] = divide_truncated(Int384(d.months) * r.p, r.q);
  const Divisor day_scale{r.q.a, kMillion, r.q.shift};
  const auto [days, days_rest] = divide_truncated(
      Int384(d.days) * r.p * Int384(kMillion) + months_rest * Int384(kMonthDayMillionths),
      day_scale);
  const auto [time, time_rest] =
      divide_truncated(Int384(nanos) * r.p + days_rest * Int384(kDayNanosPerMillion), r.q);
  (void)time_rest;
  return with_nanos(months, days, time);
}

}  // namespace kw::rel
