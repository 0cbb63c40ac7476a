/*
 * Gives tokens their text for error messages, sorts kinds into groups and compares tokens. The
 * text starts with a name looked up by the enum's numeric value, and kinds with a payload add it
 * in parentheses, formatted by a helper for its type. The name table and the group tests both rest
 * on the order in which the enum is declared, so a kind moved or inserted there must be followed
 * here.
 */
#include "cypher/token.h"

#include <array>
#include <charconv>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kw::cypher {

namespace {

// Entry i names the kind whose value is i, e.g. entry 33 is NotIn. A surplus name fails to
// compile, but a missing one does not: the names after the gap would shift by one and the last
// entry would be empty.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Match",     "Optional",  "Where",      "Return",       "With",       "As",
    "Distinct",  "Union",     "All",        "Create",       "Merge",      "On",
    "Set",       "Remove",    "Delete",     "Detach",       "Call",       "Yield",
    "Unwind",    "Order",     "By",         "Skip",         "Limit",      "Not",
    "And",       "Or",        "Xor",        "In",           "Is",         "Null",
    "Starts",    "Ends",      "Contains",   "NotIn",        "IsNull",     "IsNotNull",
    "StartsWith", "EndsWith", "Case",       "When",         "Then",       "Else",
    "End",       "True",      "False",      "ShortestPath", "AllShortestPaths", "Count",
    "Exists",    "Reduce",    "Filter",     "Extract",      "Any",        "None",
    "Single",    "Asc",       "Desc",       "Ascending",    "Descending", "IntLit",
    "FloatLit",  "StrLit",    "Ident",      "Param",        "LParen",     "RParen",
    "LBracket",  "RBracket",  "LBrace",     "RBrace",       "Dot",        "Comma",
    "Colon",     "Semi",      "Pipe",       "DotDot",       "Eq",         "RelOpen",
    "Neq",       "Lt",        "Lte",        "Gt",           "Gte",        "Plus",
    "Minus",     "Star",      "Slash",      "Percent",      "Caret",      "RegexMatch",
    "PlusEq",    "LeftArrow", "RightArrow",
};

bool is_printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return false;
    case U_SPACE_SEPARATOR:
      return c == ' ';
    default:
      return true;
  }
}

void append_hex(std::string& out, uint32_t value) {
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  out.append(buf, res.ptr);
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    const int32_t begin = i;
    UChar32 c = 0;
    // Moves i past the character and sets c negative for malformed input; begin still marks the
    // start, for the raw byte or the copied slice below.
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (c < 0) {
      // Not valid UTF-8: show the raw byte.
      out += "\\x";
      append_hex(out, bytes[begin]);
    } else if (!is_printable(c)) {
      out += "\\u{";
      append_hex(out, static_cast<uint32_t>(c));
      out += "}";
    } else {
      out.append(text.substr(begin, i - begin));
    }
  }
  out += "\"";
  return out;
}

// Keeps the exponent free of a plus sign and of leading zeros: "1.5e-05" becomes "1.5e-5".
std::string tidy_exponent(std::string_view sci) {
  const auto e = sci.find('e');
  std::string out(sci.substr(0, e + 1));
  size_t i = e + 1;
  if (i < sci.size() && (sci[i] == '+' || sci[i] == '-')) {
    if (sci[i] == '-') out += '-';
    ++i;
  }
  while (i + 1 < sci.size() && sci[i] == '0') ++i;
  // The loop above stops at the last digit, so a zero exponent keeps one: "1e+00" becomes "1e0",
  // and "1e+16" becomes "1e16".
  out.append(sci.substr(i));
  return out;
}

}  // namespace

std::string_view kind_name(TokenKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

// The first run starts at value 0 and needs no lower test. The second begins after the merged
// operators, so kNotIn (33) fails both tests.
bool is_keyword(TokenKind kind) {
  const auto k = static_cast<int>(kind);
  return k <= static_cast<int>(TokenKind::kContains) ||
         (k >= static_cast<int>(TokenKind::kCase) && k <= static_cast<int>(TokenKind::kDescending));
}

bool is_merged_operator(TokenKind kind) {
  return kind >= TokenKind::kNotIn && kind <= TokenKind::kEndsWith;
}

std::string int128_to_string(Int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Work on the unsigned magnitude so the smallest value does not overflow.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value)
                                         : static_cast<unsigned __int128>(value);
  // Digits come out lowest first and the sign goes last, so the reversed copy is in reading order:
  // -305 collects 5, 0, 3, - and returns "-305".
  std::string digits;
  while (magnitude > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

std::string float_debug_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const double magnitude = std::fabs(value);
  // Zero is excluded because its magnitude below 1e-4 would otherwise select the exponent form; it
  // prints as 0.0, or -0.0 with the sign set. The bounds differ: 1e16 itself becomes "1e16", while
  // 1e-4 itself stays "0.0001".
  if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return tidy_exponent(std::string_view(buf, res.ptr));
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string debug_text(const Token& token) {
  std::string out(kind_name(token.kind));
  switch (token.kind) {
    case TokenKind::kIntLit:
      return out + "(" + int128_to_string(token.int_value) + ")";
    case TokenKind::kFloatLit:
      return out + "(" + float_debug_text(token.float_value) + ")";
    case TokenKind::kStrLit:
    case TokenKind::kIdent:
    case TokenKind::kParam:
      return out + "(" + quoted_debug(token.text) + ")";
    default:
      return out;
  }
}

// Spans take no part, so the same token at two places is equal. IntLit 1 and FloatLit 1.0 already
// differ in kind; a NaN payload does not even equal itself, while 0.0 equals -0.0.
bool same_kind(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::kIntLit: return a.int_value == b.int_value;
    case TokenKind::kFloatLit: return a.float_value == b.float_value;
    case TokenKind::kStrLit:
    case TokenKind::kIdent:
    case TokenKind::kParam: return a.text == b.text;
    default: return true;
  }
}

}  // namespace kw::cypher
