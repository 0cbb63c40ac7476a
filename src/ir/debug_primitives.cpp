/*
 * Produces the two leaf forms of the debug text that need care: quoted strings and floating-point
 * numbers. debug_quoted walks the input by UTF-8 sequence, copies printable characters as they are
 * and escapes the rest, with different escapes for code points and for stray bytes. debug_float
 * switches between fixed and scientific notation by magnitude and tidies what std::to_chars
 * returns.
 */
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "ir/debug_text.h"

namespace kw::ir {

namespace {

// Printable in the sense of the form: not a control, format, surrogate, private-use,
// unassigned or separator character, the plain space excepted.
bool is_printable(UChar32 c) {
  if (c == 0x20) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// The prefix must bring the opening brace, as the closing one is added here: `\x{` with 255 gives
// `\x{ff}`. A 32-bit value needs at most 8 hex digits, so the buffer is large enough.
void append_hex_escape(std::string& out, const char* prefix, uint32_t value) {
  char digits[16];
  const auto res = std::to_chars(digits, digits + sizeof(digits), value, 16);
  out += prefix;
  out.append(digits, res.ptr);
  out += '}';
}

// Decodes one UTF-8 sequence at `pos`; returns the code point and advances `pos`, or -1 for a
// byte that does not start a well-formed sequence (then `pos` moves by one).
int32_t decode_utf8_at(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  uint32_t cp = 0;
  // Smallest code point that needs this length. It rejects overlong forms: the bytes C0 80 decode
  // to 0, which is below 0x80.
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return -1;
  }
  // Must come before the loop, which reads the continuation bytes without a bounds check of its
  // own.
  if (pos + static_cast<size_t>(len) > s.size()) {
    ++pos;
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    const uint8_t b = byte(pos + static_cast<size_t>(i));
    if ((b & 0xC0) != 0x80) {
      // Moving by one byte, not by `len`, lets the byte that broke the sequence be read again as a
      // possible start.
      ++pos;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return -1;
  }
  pos += static_cast<size_t>(len);
  return static_cast<int32_t>(cp);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const int32_t cp = decode_utf8_at(text, pos);
    if (cp < 0) {
      // Not UTF-8: the byte itself, so the text stays unambiguous.
      append_hex_escape(out, "\\x{", static_cast<uint8_t>(text[start]));
      continue;
    }
    switch (cp) {
      case '\\':
        out += "\\\\";
        // Inside the switch, `continue` goes on with the while loop and so skips the printable
        // test below.
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) || !is_printable(cp)) {
      append_hex_escape(out, "\\u{", static_cast<uint32_t>(cp));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

std::string debug_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const double magnitude = std::fabs(value);
  // Zero is tested apart because its magnitude lies below the lower bound; negative zero keeps its
  // sign and gives `-0.0`. The upper bound is exclusive, so 1e16 takes the scientific form.
  if (value == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    // Keeps a whole number recognisable as a float: 3 becomes `3.0`.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string out(sci.substr(0, e));
  out += 'e';
  // std::to_chars writes a sign and at least two exponent digits. The plus and the leading zeros
  // are removed here, so `1e+16` becomes `1e16` and `1e-05` becomes `1e-5`.
  std::string_view exponent = sci.substr(e + 1);
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    if (exponent.front() == '-') out += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
  return out;
}

}  // namespace kw::ir
