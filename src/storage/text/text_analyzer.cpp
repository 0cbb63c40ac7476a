/*
 * Cuts UTF-8 text into lower-cased alphanumeric tokens and builds the sorted term list of a query
 * from them. `TextAnalyzer` walks the text once: `next` skips separators, measures a run, then
 * lowers it, and both `analyze_text` and `analyze_text_query` are loops over it. `reset` has to
 * come before the first `next` on a new text. The last functions wrap full-text engine messages as
 * index corruption errors.
 */
#include "storage/text/text_analyzer.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <limits>
#include <set>

#include "contract/unicode_text.h"

namespace kw::storage {
namespace {

// One code point at `offset`; malformed bytes come back as U+FFFD, one byte long, and so only
// separate tokens.
char32_t decode_at(std::string_view text, size_t offset, size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[offset]);
  const size_t rest = text.size() - offset;
  auto cont = [&](size_t i) {
    return i < rest && (static_cast<unsigned char>(text[offset + i]) & 0xC0) == 0x80;
  };
  auto byte = [&](size_t i) { return static_cast<char32_t>(text[offset + i] & 0x3F); };
  length = 1;
  if (b0 < 0x80) return b0;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    length = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC. The range test below rejects
    // overlong forms and surrogates, which then fall through to U+FFFD with `length` still 1.
    const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      length = 3;
      return c;
    }
  } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) |
                       (byte(2) << 6) | byte(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      length = 4;
      return c;
    }
  }
  return 0xFFFD;
}

bool alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return is_alphanumeric(c);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The full lower-case mapping of one code point on its own: with nothing around it no context
// rule (final sigma) applies, and the root locale keeps language rules out.
void append_lower(std::string& out, char32_t c) {
  UChar source[2];
  int32_t source_length = 0;
  // The unsafe macro checks nothing; it relies on `decode_at` never returning a surrogate or a
  // value above U+10FFFF, so one or two units are written.
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lowered, 8, source, source_length, "", &status);
  // A mapping that fails or does not fit leaves the character as it was rather than dropping it
  // from the term.
  if (U_FAILURE(status) || n > 8) {
    append_utf8(out, c);
    return;
  }
  // One character may become several: U+0130 lowers to "i" and U+0307, appended as 69 CC 87.
  for (int32_t i = 0; i < n;) {
    UChar32 unit;
    U16_NEXT_UNSAFE(lowered, i, unit);
    append_utf8(out, static_cast<char32_t>(unit));
  }
}

}  // namespace

void TextAnalyzer::reset(std::string_view text) {
  // Only a view is held, so the caller's text must stay alive and unchanged until the last `next`.
  text_ = text;
  offset_ = 0;
  next_position_ = 0;
  token_ = {};
}

bool TextAnalyzer::next() {
  size_t length = 0;
  while (offset_ < text_.size() && !alphanumeric(decode_at(text_, offset_, length))) {
    offset_ += length;
  }
  // `token_` is not touched on this path, so `token()` still shows the last token found after the
  // end is reached.
  if (offset_ >= text_.size()) return false;
  const size_t start = offset_;
  bool ascii = true;
  while (offset_ < text_.size()) {
    const char32_t c = decode_at(text_, offset_, length);
    if (!alphanumeric(c)) break;
    ascii = ascii && c < 0x80;
    offset_ += length;
  }
  const std::string_view run = text_.substr(start, offset_ - start);
  if (ascii) {
    token_.text.assign(run);
    for (char& ch : token_.text) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  } else {
    buffer_.clear();
    // `decode_at` sets `length` in the loop body before the step adds it. The run ends on a
    // character boundary, so decoding it again gives the same characters.
    for (size_t i = 0; i < run.size(); i += length) append_lower(buffer_, decode_at(run, i, length));
    // The swap passes the previous token's storage to `buffer_`, to be reused by a later run.
    token_.text.swap(buffer_);
  }
  token_.start = start;
  token_.end = offset_;
  // "Foo-Bar 2" yields foo at bytes 0 to 3, bar at 4 to 7 and 2 at 8 to 9, with positions 0, 1 and
  // 2; separators use up no position.
  token_.position = next_position_++;
  return true;
}

std::vector<TextToken> analyze_text(std::string_view text) {
  TextAnalyzer analyzer;
  analyzer.reset(text);
  std::vector<TextToken> tokens;
  while (analyzer.next()) tokens.push_back(analyzer.token());
  return tokens;
}

SearchResult<std::vector<std::string>> analyze_text_query(std::string_view query,
                                                          const TextLimits& limits) {
  if (query.size() > limits.text_query_bytes) {
    return search_fail(
        SearchStorageError::resource_exhausted("text_query_bytes", limits.text_query_bytes));
  }
  TextAnalyzer analyzer;
  analyzer.reset(query);
  std::set<std::string> terms;
  uint64_t count = 0;
  while (analyzer.next()) {
    // Stopping at the maximum keeps the count from wrapping to 0 and slipping under the limit.
    if (count != std::numeric_limits<uint64_t>::max()) ++count;
    // Repeats count towards the limit although the set drops them: with a limit of 3, "a a a a"
    // fails at the fourth token.
    if (count > limits.text_query_tokens) {
      return search_fail(
          SearchStorageError::resource_exhausted("text_query_tokens", limits.text_query_tokens));
    }
    terms.insert(analyzer.token().text);
  }
  if (terms.empty()) {
    return search_fail(SearchStorageError::invalid_selector(
        "query", "analysis produced no alphanumeric tokens"));
  }
  return std::vector<std::string>(terms.begin(), terms.end());
}

// This and the next two functions differ only in the phrase put before the engine's message, which
// tells which stage failed.
SearchStorageError text_index_reader_error(const std::filesystem::path& dir,
                                           std::string_view engine_error) {
  return SearchStorageError::corrupt_derived_index(
      dir, "open text index reader: " + std::string(engine_error));
}

SearchStorageError text_index_validation_error(const std::filesystem::path& dir,
                                               std::string_view engine_error) {
  return SearchStorageError::corrupt_derived_index(
      dir, "validate text index documents: " + std::string(engine_error));
}

SearchStorageError text_index_document_error(const std::filesystem::path& dir,
                                             std::string_view engine_error) {
  return SearchStorageError::corrupt_derived_index(
      dir, "read stored document: " + std::string(engine_error));
}

}  // namespace kw::storage
