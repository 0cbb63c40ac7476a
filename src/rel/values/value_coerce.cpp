/*
 * Converts single Arrow scalars for toInteger, toFloat and toBoolean, and reads integer arguments.
 * The three conversions share one scheme: null gives an absent value, text that does not parse
 * gives an absent value, and a type the function does not accept gives an execution error. Text
 * for toInteger is first tried as an exact integer and only then as a float that is truncated;
 * toFloat uses the same float parser. integer_argument is stricter: it reads no text, and null is
 * a planning error there.
 */
#include "rel/values/value_coerce.h"

#include <arrow/api.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::rel_fail;

// Named by the value's type written out: a list taken from a column of mixed kinds by the kind
// of its items, as the same list written in the query is.
EngineError cannot_convert(std::string_view fn, const arrow::Scalar& value) {
  return EngineError::execution(std::string(fn) + "() cannot convert value of type " +
                                value_type_text(*relational::written_value_type(value)));
}

// The view points into the scalar's own buffer, so it must not outlive `v`.
std::optional<std::string_view> text_of(const arrow::Scalar& v) {
  if (v.type->id() == arrow::Type::STRING) return static_cast<const arrow::StringScalar&>(v).view();
  if (v.type->id() == arrow::Type::LARGE_STRING) {
    return static_cast<const arrow::LargeStringScalar&>(v).view();
  }
  return std::nullopt;
}

// Only `a` is folded, and only its ASCII letters, so `b` must be given in lower case: "INF"
// matches "inf", but "inf" does not match "INF".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Truncates toward zero, so -2.9 gives -2. NaN and infinities are turned away first because
// casting them to an integer is undefined.
std::optional<int64_t> float_to_integer(double x) {
  if (std::isnan(x) || std::isinf(x)) return std::nullopt;
  const double t = std::trunc(x);
  // 2^63 is exact as a double while the largest int64 is not, so the range is tested against 2^63.
  // Exactly 2^63 is clamped to the int64 maximum, since casting it would overflow; -2^63 fits and
  // goes through the cast.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::fabs(t) > kTwo63) return std::nullopt;
  if (t == kTwo63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(t);
}

// An optional sign and decimal digits only: the integer itself, never through a double.
std::optional<int64_t> parse_integer_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no '+' and no sign at all for an
  // unsigned result.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read unsigned so that the magnitude of the smallest int64, 2^63, can be held before the sign
  // is applied.
  uint64_t magnitude = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (r.ec != std::errc()) return std::nullopt;
  if (negative) {
    if (magnitude > (uint64_t{1} << 63)) return std::nullopt;
    // Unsigned subtraction wraps instead of overflowing: a magnitude of 2^63 becomes the bit
    // pattern of the int64 minimum, which negating a signed value could not reach.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

// Walks the text against the grammar first and converts afterwards, so blanks or trailing
// characters make the whole text absent rather than yielding a parsed prefix. The sign is set
// aside at the start and put back on the result.
std::optional<double> parse_float_text(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (body.empty()) return std::nullopt;
  // from_chars takes no sign of its own beyond '-' and no inf/nan here: check the grammar.
  size_t i = 0;
  // Digits on both sides of the point count together, so "5." and ".5" are numbers while "." is
  // not.
  size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs at least one digit after its optional sign: "1e" and "1e+" are
    // refused.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as a decimal reader rounds them.
    bool has_neg_exp = false;
    const size_t e = body.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') has_neg_exp = true;
    value = has_neg_exp ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A float out of range gives an absent value, but an unsigned integer above the int64 maximum is
// an error.
relational::RelResult<std::optional<int64_t>> cypher_to_integer_value(const arrow::Scalar& v) {
  if (scalar_is_null(v)) return std::optional<int64_t>();
  const auto id = v.type->id();
  if (id == arrow::Type::FLOAT || id == arrow::Type::DOUBLE) return float_to_integer(*scalar_to_f64(v));
  // Tested before the general integer branch, whose cast to int64 would turn 2^63 into a negative
  // number.
  if (id == arrow::Type::UINT64) {
    const uint64_t u = static_cast<const arrow::UInt64Scalar&>(v).value;
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return rel_fail(cannot_convert("toInteger", v));
    }
    return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  if (auto i = scalar_integer_value(v)) return std::optional<int64_t>(static_cast<int64_t>(*i));
  if (auto text = text_of(v)) {
    // The exact reading comes first because a double would turn "9007199254740993" into
    // 9007199254740992. Text such as "42.9" fails it and is truncated to 42 through the float
    // parser. "9223372036854775808" fails it too, reads as 2^63 and is clamped to the int64
    // maximum.
    if (auto exact = parse_integer_text(*text)) return std::optional<int64_t>(*exact);
    const auto x = parse_float_text(*text);
    if (!x) return std::optional<int64_t>();
    return float_to_integer(*x);
  }
  return rel_fail(cannot_convert("toInteger", v));
}

relational::RelResult<std::optional<double>> scalar_to_float(const arrow::Scalar& v) {
  if (scalar_is_null(v)) return std::optional<double>();
  // A numeric scalar keeps NaN and infinity; only text that spells them gives an absent value
  // below.
  if (is_numeric_type_id(v.type->id())) return scalar_to_f64(v);
  if (auto text = text_of(v)) {
    const auto x = parse_float_text(*text);
    if (!x || std::isnan(*x) || std::isinf(*x)) return std::optional<double>();
    return x;
  }
  return rel_fail(cannot_convert("toFloat", v));
}

// Text must match exactly: "TRUE" or " true" gives an absent value, not an error. Numbers are
// refused with an error.
relational::RelResult<std::optional<bool>> cypher_to_boolean_value(const arrow::Scalar& v) {
  if (scalar_is_null(v)) return std::optional<bool>();
  if (v.type->id() == arrow::Type::BOOL) {
    return std::optional<bool>(static_cast<const arrow::BooleanScalar&>(v).value);
  }
  if (auto text = text_of(v)) {
    if (*text == "true") return std::optional<bool>(true);
    if (*text == "false") return std::optional<bool>(false);
    return std::optional<bool>();
  }
  return rel_fail(cannot_convert("toBoolean", v));
}

relational::RelResult<int64_t> integer_argument(const arrow::Scalar& v, std::string_view name) {
  // Null skips both integer branches and ends in the "must be an integer" error with every other
  // unsuitable value.
  if (!scalar_is_null(v)) {
    if (v.type->id() == arrow::Type::UINT64) {
      const uint64_t u = static_cast<const arrow::UInt64Scalar&>(v).value;
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return rel_fail(EngineError::plan(std::string(name) + " exceeds i64::MAX"));
      }
      return static_cast<int64_t>(u);
    }
    if (auto i = scalar_integer_value(v)) return static_cast<int64_t>(*i);
  }
  return rel_fail(EngineError::plan(std::string(name) + " must be an integer, got " +
                                    scalar_debug_text(v)));
}

}  // namespace kw::rel
