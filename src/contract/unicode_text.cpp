/*
 * Decodes and normalizes UTF-8 and answers property questions about single code points, with ICU
 * supplying the Unicode data. Decoding and normalizing both refuse malformed bytes first, and the
 * yes-or-no checks built on them turn that refusal into false. A static initializer makes a round
 * of ICU calls at load and drops their results.
 */
#include "contract/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <climits>

#include "contract/canonical_bytes.h"

namespace kw {

namespace {

// ICU builds its tables on first use, each under a once-only state of its own that a forked
// child would wait on for good had another parent thread been building it at the fork. Every
// table the engine reads is built as the library loads, before any thread can fork beside it.
bool unicode_tables_built() {
  UErrorCode status = U_ZERO_ERROR;
  static_cast<void>(icu::Normalizer2::getNFCInstance(status));
  const icu::Locale& root = icu::Locale::getRoot();
  icu::UnicodeString text = icu::UnicodeString::fromUTF8("Stra\xc3\x9f\xc3\xa9 \xc4\xb0");
  text.toUpper(root);
  text.toLower(root);
  UChar lowered[8];
  const UChar upper[] = {u'A', u'\u0130'};
  // ICU calls return at once when handed a failed status, so an earlier failure would otherwise
  // skip the lowercasing below.
  status = U_ZERO_ERROR;
  static_cast<void>(u_strToLower(lowered, 8, upper, 2, "", &status));
  for (const UProperty property : {UCHAR_WHITE_SPACE, UCHAR_ALPHABETIC, UCHAR_GRAPHEME_EXTEND}) {
    static_cast<void>(u_hasBinaryProperty(0x0301, property));
  }
  static_cast<void>(u_charType(0x0661));
  static_cast<void>(u_isUWhiteSpace(0x3000));
  // Says nothing of success: failures above are ignored here, and to_nfc checks a status of its
  // own.
  return true;
}

[[maybe_unused]] const bool g_unicode_tables_built = unicode_tables_built();

}  // namespace

std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::vector<char32_t> out;
  // Each code point takes at least one byte, so the vector never grows in the loop.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = s[i];
    // The lead byte alone gives the length, and the continuation bytes are known to be there,
    // because the text was validated above. For C3 A9 the length is 2, the lead leaves 0x03, and
    // 0x03 << 6 | 0x29 is U+00E9.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::optional<std::string> to_nfc(std::string_view text) {
  // ICU lengths are int32_t, so the size is bounded before the cast below narrows it.
  if (text.size() > INT32_MAX || !is_valid_utf8(text)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString normalized = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool is_nfc(std::string_view text) {
  const auto nfc = to_nfc(text);
  // "e" followed by U+0301 composes to U+00E9, differs from the input and gives false; empty text
  // gives true.
  return nfc && *nfc == text;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Letters end here; a digit such as "7" is not Alphabetic and gets in by its category.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_surrounding_white_space(std::string_view text) {
  const auto cps = decode_utf8(text);
  // Emptiness is ruled out before front() and back(). Malformed text also gives false.
  if (!cps || cps->empty()) return false;
  return is_white_space(cps->front()) || is_white_space(cps->back());
}

}  // namespace kw
