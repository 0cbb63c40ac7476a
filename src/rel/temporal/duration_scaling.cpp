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

  // The quotient truncated towards zero and the remainder of the dividend's sign; the divisor
  // is positive.
  static std::pair<Int384, Int384> divide_truncated(const Int384& n, const Int384& d) {
    const bool neg = n.negative();
    const Int384 magnitude = neg ? -n : n;
    auto [q, r] = divide_magnitudes(magnitude, d);
    if (neg) return {-q, -r};
    return {q, r};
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
  int bit_length() const {
    for (int i = kWords - 1; i >= 0; --i) {
      if (w_[i] != 0) return i * 64 + 64 - std::countl_zero(w_[i]);
    }
    return 0;
  }
  bool bit(int k) const { return ((w_[k / 64] >> (k % 64)) & 1) != 0; }
  void shift_left_one() {
    for (int i = kWords - 1; i > 0; --i) w_[i] = (w_[i] << 1) | (w_[i - 1] >> 63);
    w_[0] <<= 1;
  }
  bool unsigned_less(const Int384& o) const {
    for (int i = kWords - 1; i >= 0; --i) {
      if (w_[i] != o.w_[i]) return w_[i] < o.w_[i];
    }
    return false;
  }

  // Schoolbook binary long division of non-negative values, from the dividend's top bit.
  static std::pair<Int384, Int384> divide_magnitudes(const Int384& n, const Int384& d) {
    Int384 q;
    Int384 r;
    for (int k = n.bit_length() - 1; k >= 0; --k) {
      r.shift_left_one();
      if (n.bit(k)) r.w_[0] |= 1;
      if (!r.unsigned_less(d)) {
        r = r - d;
        q.w_[k / 64] |= uint64_t{1} << (k % 64);
      }
    }
    return {q, r};
  }

  std::array<uint64_t, kWords> w_{};
};

constexpr Wide kNanos = 1'000'000'000;
// A month's fraction is 30.436875 days: 30,436,875 millionths of one.
constexpr Wide kMonthDayMillionths = 30'436'875;
constexpr Wide kMillion = 1'000'000;
// A day in nanoseconds per millionth of a day's share: 86,400 × 10^9 / 10^6.
constexpr Wide kDayNanosPerMillion = 86'400'000;

// The factor as the exact ratio p / q (q > 0).
struct Ratio {
  Int384 p;
  Int384 q;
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
  const Int384 m = Int384(mantissa) * Int384::power_of_two(shift > 0 ? shift : 0);
  const Int384 two = Int384::power_of_two(shift < 0 ? -shift : 0);
  out = divide ? Ratio{two, m} : Ratio{m, two};
  if (f < 0) out.p = -out.p;
  return Extreme::kNone;
}

std::optional<Duration> with_nanos(const Int384& months, const Int384& days,
                                   const Int384& nanos) {
  const auto m = months.to_wide();
  const auto d = days.to_wide();
  const auto n = nanos.to_wide();
  if (!m || !d || !n) return std::nullopt;
  Wide seconds = *n / kNanos;
  Wide rest = *n % kNanos;
  if (rest < 0) {
    rest += kNanos;
    seconds -= 1;
  }
  constexpr Wide kMin = std::numeric_limits<int64_t>::min();
  constexpr Wide kMax = std::numeric_limits<int64_t>::max();
  for (const Wide v : {*m, *d, seconds}) {
    if (v < kMin || v > kMax) return std::nullopt;
  }
  return Duration{static_cast<int64_t>(*m), static_cast<int64_t>(*d),
                  static_cast<int64_t>(seconds), static_cast<int64_t>(rest)};
}

}  // namespace

std::optional<Duration> scale_duration(const Duration& d, const DurationFactor& factor,
                                       bool divide) {
  Ratio r;
  if (const auto* k = std::get_if<Wide>(&factor)) {
    if (divide) {
      r = {Int384(*k < 0 ? -1 : 1), Int384(*k < 0 ? -*k : *k)};
    } else {
      r = {Int384(*k), Int384(1)};
    }
  } else {
    const double f = std::get<double>(factor);
    if (f == 0.0) return Duration{};
    switch (double_ratio(f, divide, r)) {
      case Extreme::kVanishes:
        return Duration{};
      case Extreme::kExplodes:
        if (d.months == 0 && d.days == 0 &&
            static_cast<Wide>(d.seconds) * kNanos + d.nanos == 0) {
          return Duration{};
        }
        return std::nullopt;
      case Extreme::kNone:
        break;
    }
  }
  const Int384 nanos = Int384(static_cast<Wide>(d.seconds) * kNanos + d.nanos);
  // months × factor, its fraction carried into the days, the days' fraction into the time.
  const auto [months, months_rest] = Int384::divide_truncated(Int384(d.months) * r.p, r.q);
  const Int384 day_scale = r.q * Int384(kMillion);
  const auto [days, days_rest] = Int384::divide_truncated(
      Int384(d.days) * r.p * Int384(kMillion) + months_rest * Int384(kMonthDayMillionths),
      day_scale);
  const auto [time, time_rest] = Int384::divide_truncated(
      nanos * r.p + days_rest * Int384(kDayNanosPerMillion), r.q);
  (void)time_rest;
  return with_nanos(months, days, time);
}

}  // namespace kw::rel
