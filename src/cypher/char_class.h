#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kw::cypher {

// Decodes the UTF-8 character at `pos` of text already known to be valid; returns the code point
// and advances `pos` past it.
char32_t decode_utf8(std::string_view text, size_t& pos);

// Offset of the first byte that does not begin a well-formed UTF-8 sequence, or nothing.
std::optional<size_t> find_invalid_utf8(std::string_view text);

// Query white space: tab, line feed, form feed, carriage return and space only.
inline bool is_query_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_identifier_start(char32_t c);
bool is_identifier_char(char32_t c);

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_unicode_space(std::string_view text);

// The columns a character takes in a terminal: 2 for East Asian Wide and Fullwidth
// characters, 1 for any other.
size_t display_columns(char32_t c);

// True when [start, end) is a valid slice of the text on character boundaries.
bool is_char_boundary_slice(std::string_view text, size_t start, size_t end);

}  // namespace kw::cypher
