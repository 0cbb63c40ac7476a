#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "contract/error.h"

namespace kw::cypher {

enum class SyntaxErrorKind : uint8_t {
  kUnexpectedCharacter,
  kUnexpectedToken,
  kUnterminatedString,
  kUnterminatedBlockComment,
  kInvalidLiteral,
  kInvalidParameter,
  kUnexpectedEndOfInput,
};

// The one error of the Cypher front end: the first lexical or syntax error of a statement.
struct SyntaxError {
  std::string message;
  SyntaxErrorKind kind = SyntaxErrorKind::kUnexpectedToken;
  kw::Span span;
  // UnexpectedToken only: the debug text of the offending token (or construct).
  std::string found;
  // UnexpectedToken and UnexpectedEndOfInput: what would have been accepted.
  std::vector<std::string> expected;

  // The kind's label, " at " and the span ("unexpected token 'Comma' at 9..10"); the message and
  // the expected list take no part in it.
  std::string display() const;
};

// Builds an error; `expected`, when not empty, is its single expected entry.
SyntaxError make_syntax_error(std::string message, SyntaxErrorKind kind, kw::Span span,
                              std::string found = {}, std::string_view expected = {});

// The lexer's errors are syntax errors of the lexical kinds.
using LexError = SyntaxError;

template <typename T>
using ParseResult = std::expected<T, SyntaxError>;

// The Parse error that execute, streaming and internal queries report: message and span kept.
KwError to_parse_error(const SyntaxError& error);

// The Parse error that explain reports: the display text as message, the same span.
KwError to_explain_parse_error(const SyntaxError& error);

}  // namespace kw::cypher
