/*
 * Adds, subtracts and compares binary fractions without rounding, using limb arithmetic. Operands
 * are first shifted to the smaller of their two exponents, so their mantissas can be handled as
 * plain integers. Sums of one-limb mantissas go through a 128-bit register when they fit, and
 * others through the limb helpers. Both paths end by stripping trailing zero bits, which keeps the
 * canonical form that equality and the top-bit comparison depend on.
 */
#include "algorithms/matching/dyadic_number.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kw::algorithms {

namespace {

using Limbs = LimbList;

void trim_top(Limbs& limbs) {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

// Splits the shift into whole limbs and a remainder: 70 bits move each limb up by one place and 6
// bits.
Limbs shift_left(const Limbs& limbs, uint64_t bits) {
  const size_t whole = static_cast<size_t>(bits / 64);
  const unsigned part = static_cast<unsigned>(bits % 64);
  Limbs out(whole + limbs.size() + 1, 0);
  for (size_t i = 0; i < limbs.size(); ++i) {
    out[whole + i] |= limbs[i] << part;
    // A remainder of zero is left out because shifting a 64-bit value by 64 is undefined.
    if (part != 0) out[whole + i + 1] |= limbs[i] >> (64 - part);
  }
  trim_top(out);
  return out;
}

// Comparing sizes first is valid because both lists come without zero limbs at the top.
std::strong_ordering compare_limbs(const Limbs& a, const Limbs& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] <=> b[i];
  }
  return std::strong_ordering::equal;
}

Limbs add_limbs(const Limbs& a, const Limbs& b) {
  const Limbs& longer = a.size() >= b.size() ? a : b;
  const Limbs& shorter = a.size() >= b.size() ? b : a;
  Limbs out(longer.size() + 1, 0);
  unsigned __int128 carry = 0;
  for (size_t i = 0; i < longer.size(); ++i) {
    carry += longer[i];
    if (i < shorter.size()) carry += shorter[i];
    out[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  out[longer.size()] = static_cast<uint64_t>(carry);
  trim_top(out);
  return out;
}

// a − b for a ≥ b.
Limbs subtract_limbs(const Limbs& a, const Limbs& b) {
  Limbs out(a.size(), 0);
  uint64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const uint64_t sub = i < b.size() ? b[i] : 0;
    // Formed in 128 bits, since a full limb plus the borrow reaches 2^64 and would wrap to zero in
    // 64.
    const unsigned __int128 need = static_cast<unsigned __int128>(sub) + borrow;
    if (static_cast<unsigned __int128>(a[i]) >= need) {
      out[i] = static_cast<uint64_t>(a[i] - need);
      borrow = 0;
    } else {
      out[i] = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) + a[i] - need);
      borrow = 1;
    }
  }
  trim_top(out);
  return out;
}

}  // namespace

DyadicNumber DyadicNumber::from_f64(double value) {
  DyadicNumber out;
  // Infinities and NaN also come out as zero here, with no error.
  if (value == 0.0 || !std::isfinite(value)) return out;
  const auto bits = std::bit_cast<uint64_t>(value);
  const auto biased = static_cast<int64_t>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  out.sign_ = (bits >> 63) != 0 ? -1 : 1;
  if (biased != 0) {
    out.limbs_ = {(uint64_t{1} << 52) | fraction};
    // The exponent bias 1023 plus the 52 fraction bits give 1075. For 1.5 the mantissa is 3 * 2^51
    // with exponent -52, which normalize reduces to 3 * 2^-1.
    out.exponent_ = biased - 1075;
  } else {
    out.limbs_ = {fraction};
    // Subnormals have no implicit leading one and share this fixed exponent.
    out.exponent_ = -1074;
  }
  out.normalize();
  return out;
}

DyadicNumber DyadicNumber::from_i64(int64_t value) {
  DyadicNumber out;
  if (value == 0) return out;
  out.sign_ = value < 0 ? -1 : 1;
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude 2^63 does
  // not fit the signed type.
  const uint64_t magnitude =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  out.limbs_ = {magnitude};
  out.normalize();
  return out;
}

// Restores the canonical form: whole zero limbs go first, then the remaining low zero bits, and
// the exponent grows to match. A mantissa of 12 with exponent 0 becomes 3 with exponent 2.
void DyadicNumber::normalize() {
  trim_top(limbs_);
  if (limbs_.empty()) {
    *this = DyadicNumber();
    return;
  }
  size_t zero_low = 0;
  while (limbs_[zero_low] == 0) ++zero_low;
  if (zero_low > 0) {
    limbs_.erase_front(zero_low);
    exponent_ += static_cast<int64_t>(64 * zero_low);
  }
  const int shift = std::countr_zero(limbs_[0]);
  if (shift > 0) {
    for (size_t i = 0; i < limbs_.size(); ++i) {
      limbs_[i] >>= shift;
      if (i + 1 < limbs_.size()) limbs_[i] |= limbs_[i + 1] << (64 - shift);
    }
    exponent_ += shift;
  }
  // The bit shift can empty the top limb, so it is trimmed again.
  trim_top(limbs_);
}

// Adds the magnitude of other_in under the given sign, which lets addition and subtraction share
// one routine.
void DyadicNumber::add_signed(const DyadicNumber& other_in, int8_t other_sign) {
  // Adding a number to itself would read limbs while they are being overwritten, so that case
  // works from a copy.
  const DyadicNumber copy = &other_in == this ? other_in : DyadicNumber();
  const DyadicNumber& other = &other_in == this ? copy : other_in;
  if (other.sign_ == 0) return;
  if (sign_ == 0) {
    *this = other;
    sign_ = other_sign;
    return;
  }
  if (limbs_.size() == 1 && other.limbs_.size() == 1 && add_small(other, other_sign)) return;
  // Using the smaller exponent keeps both shifts nonnegative. For 3 * 2^-1 plus 5 * 2^2, g is -1,
  // the mantissas become 3 and 40, and the sum is 43 * 2^-1.
  const int64_t g = std::min(exponent_, other.exponent_);
  const Limbs a = shift_left(limbs_, static_cast<uint64_t>(exponent_ - g));
  const Limbs b = shift_left(other.limbs_, static_cast<uint64_t>(other.exponent_ - g));
  if (sign_ == other_sign) {
    limbs_ = add_limbs(a, b);
  } else {
    const auto order = compare_limbs(a, b);
    if (order == 0) {
      *this = DyadicNumber();
      return;
    }
    if (order > 0) {
      limbs_ = subtract_limbs(a, b);
    } else {
      limbs_ = subtract_limbs(b, a);
      sign_ = other_sign;
    }
  }
  exponent_ = g;
  normalize();
}

bool DyadicNumber::add_small(const DyadicNumber& other, int8_t other_sign) {
  // Both mantissas are one limb: when the aligned values fit in 126 bits the sum is formed in
  // one 128-bit register, without touching the heap.
  const int64_t g = std::min(exponent_, other.exponent_);
  const auto width = [](uint64_t limb) { return 64 - std::countl_zero(limb); };
  const int64_t sa = exponent_ - g;
  const int64_t sb = other.exponent_ - g;
  // Two values below 2^126 cannot overflow the register when added. Returning false here has
  // changed nothing, so the general path can start from the same operands.
  if (sa + width(limbs_[0]) > 126 || sb + width(other.limbs_[0]) > 126) return false;
  const unsigned __int128 a = static_cast<unsigned __int128>(limbs_[0]) << sa;
  const unsigned __int128 b = static_cast<unsigned __int128>(other.limbs_[0]) << sb;
  unsigned __int128 r = 0;
  int8_t sign = sign_;
  if (sign_ == other_sign) {
    r = a + b;
  } else if (a == b) {
    *this = DyadicNumber();
    return true;
  } else if (a > b) {
    r = a - b;
  } else {
    r = b - a;
    sign = other_sign;
  }
  int64_t exponent = g;
  const auto low = static_cast<uint64_t>(r);
  // Equal magnitudes have already returned, so r is not zero and has a lowest set bit. Shifting it
  // down makes the mantissa odd: 3 + 5 = 8 becomes 1 * 2^3.
  const int shift = low != 0 ? std::countr_zero(low)
                             : 64 + std::countr_zero(static_cast<uint64_t>(r >> 64));
  r >>= shift;
  exponent += shift;
  sign_ = sign;
  exponent_ = exponent;
  const auto high = static_cast<uint64_t>(r >> 64);
  limbs_.resize(high != 0 ? 2 : 1);
  limbs_[0] = static_cast<uint64_t>(r);
  if (high != 0) limbs_[1] = high;
  return true;
}

void DyadicNumber::add_assign(const DyadicNumber& other) { add_signed(other, other.sign_); }

void DyadicNumber::subtract_assign(const DyadicNumber& other) {
  add_signed(other, static_cast<int8_t>(-other.sign_));
}

std::strong_ordering DyadicNumber::cmp_magnitude(const DyadicNumber& other) const {
  if (sign_ == 0 || other.sign_ == 0) {
    return (sign_ != 0) <=> (other.sign_ != 0);
  }
  const int64_t g = std::min(exponent_, other.exponent_);
  // Canonical mantissas are odd, so a quick bound on the top bit settles most comparisons.
  const auto top_bit = [](const DyadicNumber& d) {
    // Gives the number of bits up to the leading one: 5 * 2^3 yields 3 + 64 - 61 = 6, and 40 lies
    // below 2^6. Different results settle the order without any shifting.
    return d.exponent_ + static_cast<int64_t>(64 * d.limbs_.size()) -
           std::countl_zero(d.limbs_.back());
  };
  const int64_t ta = top_bit(*this);
  const int64_t tb = top_bit(other);
  if (ta != tb) return ta <=> tb;
  return compare_limbs(shift_left(limbs_, static_cast<uint64_t>(exponent_ - g)),
                       shift_left(other.limbs_, static_cast<uint64_t>(other.exponent_ - g)));
}

std::strong_ordering DyadicNumber::operator<=>(const DyadicNumber& other) const {
  if (sign_ != other.sign_) return sign_ <=> other.sign_;
  if (sign_ == 0) return std::strong_ordering::equal;
  const auto magnitude = cmp_magnitude(other);
  // For two negative numbers the larger magnitude is the smaller value, so the order is reversed.
  return sign_ > 0 ? magnitude : 0 <=> magnitude;
}

double DyadicNumber::to_f64() const {
  double value = 0.0;
  for (size_t i = limbs_.size(); i-- > 0;) value = value * 18446744073709551616.0 + limbs_[i];
  // The clamp keeps the exponent within int range before the cast.
  return sign_ * std::ldexp(value, static_cast<int>(std::clamp<int64_t>(exponent_, -100000, 100000)));
}

}  // namespace kw::algorithms
