/*
 * Turns one front-end failure into text or into a Parse error; both conversions keep the span and
 * differ only in the wording, and neither passes on the expected list.
 */
#include "cypher/syntax_error.h"

namespace kw::cypher {

std::string SyntaxError::display() const {
  std::string label;
  // There is no default case: a kind added to the enum without one here would leave the label
  // empty, and the text would begin with " at ".
  switch (kind) {
    case SyntaxErrorKind::kUnexpectedCharacter: label = "unexpected character"; break;
    case SyntaxErrorKind::kUnexpectedToken: label = "unexpected token '" + found + "'"; break;
    case SyntaxErrorKind::kUnterminatedString: label = "unterminated string"; break;
    case SyntaxErrorKind::kUnterminatedBlockComment: label = "unterminated block comment"; break;
    case SyntaxErrorKind::kInvalidLiteral: label = "invalid numeric literal"; break;
    case SyntaxErrorKind::kInvalidParameter: label = "invalid parameter"; break;
    case SyntaxErrorKind::kUnexpectedEndOfInput: label = "unexpected end of input"; break;
  }
  return label + " at " + span.to_string();
}

SyntaxError make_syntax_error(std::string message, SyntaxErrorKind kind, kw::Span span,
                              std::string found, std::string_view expected) {
  SyntaxError error;
  error.message = std::move(message);
  error.kind = kind;
  error.span = span;
  error.found = std::move(found);
  // An empty view adds no entry, so the list holds none or one. The characters are copied, so the
  // caller's buffer need not outlive the call.
  if (!expected.empty()) error.expected.emplace_back(expected);
  return error;
}

KwError to_parse_error(const SyntaxError& error) {
  return KwError::parse(error.message, error.span);
}

KwError to_explain_parse_error(const SyntaxError& error) {
  return KwError::parse(error.display(), error.span);
}

}  // namespace kw::cypher
