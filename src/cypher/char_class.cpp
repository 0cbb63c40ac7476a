/*
 * Checks and decodes UTF-8 and sorts code points into identifier characters, white space and
 * display widths, asking ICU for properties beyond ASCII. A text must pass find_invalid_utf8
 * first: decode_utf8, and the trimming built on it, read continuation bytes without a length
 * check. No state is kept, and positions are byte offsets throughout.
 */
#include "cypher/char_class.h"

#include <unicode/uchar.h>

namespace kw::cypher {

namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at `pos`, or 0.
size_t sequence_length(std::string_view text, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = at(pos);
  if (b0 < 0x80) return 1;
  const size_t left = text.size() - pos;
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && is_continuation(at(pos + 1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const uint8_t b1 = at(pos + 1);
    // After E0 a second byte below A0 would spell a value under U+0800 in too many bytes; after ED
    // one above 9F would give a surrogate. So E0 80 80 and ED A0 80 both yield 0.
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && is_continuation(at(pos + 2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const uint8_t b1 = at(pos + 1);
    // F0 needs 90 or more to reach U+10000, and F4 stops at 8F so that nothing exceeds U+10FFFF.
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && is_continuation(at(pos + 2)) && is_continuation(at(pos + 3))
               ? 4
               : 0;
  }
  return 0;
}

}  // namespace

// Takes the length from the lead byte alone, so pos must lie inside the text on a lead byte. C3 A9
// gives (3 << 6) | 0x29 = 0xE9 and moves pos by 2.
char32_t decode_utf8(std::string_view text, size_t& pos) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const auto cont = [&](size_t i) {
    return static_cast<char32_t>(static_cast<uint8_t>(text[i]) & 0x3F);
  };
  char32_t c;
  if (b0 < 0xE0) {
    c = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(pos + 1);
    pos += 2;
  } else if (b0 < 0xF0) {
    c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(pos + 1) << 6) | cont(pos + 2);
    pos += 3;
  } else {
    c = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(pos + 1) << 12) | (cont(pos + 2) << 6) |
        cont(pos + 3);
    pos += 4;
  }
  return c;
}

std::optional<size_t> find_invalid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t len = sequence_length(text, pos);
    if (len == 0) return pos;
    pos += len;
  }
  return std::nullopt;
}

bool is_identifier_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_identifier_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  // Numbers of all three general categories may continue a name, so a superscript two is accepted
  // here while is_identifier_start refuses it.
  return (U_GET_GC_MASK(uc) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    const char32_t c = decode_utf8(text, next);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    start = next;
  }
  size_t end = text.size();
  while (end > start) {
    // Steps back to the lead byte, because a character can only be decoded forwards: for a
    // trailing U+3000 (E3 80 80) begin moves back two bytes from the last one.
    size_t begin = end - 1;
    while (begin > start && (static_cast<uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
    size_t probe = begin;
    const char32_t c = decode_utf8(text, probe);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

bool is_char_boundary_slice(std::string_view text, size_t start, size_t end) {
  if (start > end || end > text.size()) return false;
  const auto boundary = [&](size_t i) {
    // The end of the text counts as a boundary, which also keeps text[i] in range.
    return i == text.size() || (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80;
  };
  return boundary(start) && boundary(end);
}

size_t display_columns(char32_t c) {
  const auto width = static_cast<UEastAsianWidth>(
      u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH));
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace kw::cypher
