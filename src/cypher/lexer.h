#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cypher/syntax_error.h"
#include "cypher/token.h"

namespace kw::cypher {

// Turns statement text into tokens in one forward pass. The text is borrowed, not copied.
class Lexer final {
 public:
  explicit Lexer(std::string_view text);

  // Nothing once only white space and comments remain, else one token or the first error.
  // After an error the lexer is not used again.
  ParseResult<std::optional<Token>> next_token();

 private:
  ParseResult<Token> lex_string(size_t start, char quote);
  ParseResult<Token> lex_parameter(size_t start);
  ParseResult<Token> lex_backtick_identifier(size_t start);
  ParseResult<Token> lex_number(size_t start);
  ParseResult<Token> lex_leading_point_float(size_t start);
  Token lex_word(size_t start);
  // Consumes an optional exponent after a mantissa; true when an `e` or `E` was consumed.
  bool consume_exponent();
  size_t skip_identifier_chars(size_t from) const;
  // Matches the word after white space at `from` against `word`, ignoring ASCII case; returns the
  // offset after it or nothing.
  std::optional<size_t> next_word_is(size_t from, std::string_view word) const;

  std::string_view text_;
  size_t pos_ = 0;
  // Text that is not UTF-8 is refused before any token, so decoding never runs past the end.
  std::optional<size_t> invalid_utf8_at_;
};

// All tokens of the text, or the first error. Text without tokens gives an empty vector.
ParseResult<std::vector<Token>> tokenize(std::string_view text);

}  // namespace kw::cypher
