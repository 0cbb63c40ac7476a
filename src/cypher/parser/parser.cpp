/*
 * Makes the parser's syntax errors, matches brackets and enforces the nesting budget on top of the
 * shared token cursor. Errors are placed at the current token, or at the end of the text when the
 * tokens have run out. Bracket pairs are worked out in one pass on the first query and then looked
 * up, while the nesting counters rise in `enter` and fall in `leave`, which must be given the same
 * weight.
 */
#include "cypher/parser/parser.h"

#include <algorithm>
#include <limits>

namespace kw::cypher {

namespace {

constexpr uint32_t kNoCloser = std::numeric_limits<uint32_t>::max();

bool opens(TokenKind k) {
  return k == TokenKind::kLParen || k == TokenKind::kLBracket || k == TokenKind::kRelOpen ||
         k == TokenKind::kLBrace;
}

bool closes(TokenKind open, TokenKind close) {
  switch (open) {
    case TokenKind::kLParen: return close == TokenKind::kRParen;
    case TokenKind::kLBracket:
    // `-[` is a single token, yet it ends with the same `]` as a plain list bracket.
    case TokenKind::kRelOpen: return close == TokenKind::kRBracket;
    case TokenKind::kLBrace: return close == TokenKind::kRBrace;
    default: return false;
  }
}

bool is_closer(TokenKind k) {
  return k == TokenKind::kRParen || k == TokenKind::kRBracket || k == TokenKind::kRBrace;
}

}  // namespace

ParseResult<Span> Parser::expect(TokenKind kind) {
  if (check(kind)) return tokens_[pos_++].span;
  SyntaxError error;
  const std::string wanted(kind_name(kind));
  error.expected.push_back(wanted);
  if (at_end()) {
    error.message = "expected " + wanted + ", found end of input";
    error.kind = SyntaxErrorKind::kUnexpectedEndOfInput;
    error.span = end_span();
  } else {
    const Token& t = tokens_[pos_];
    error.found = debug_text(t);
    error.message = "expected " + wanted + ", found " + error.found;
    error.kind = SyntaxErrorKind::kUnexpectedToken;
    error.span = t.span;
  }
  return std::unexpected(std::move(error));
}

SyntaxError Parser::error_here(std::string message) const {
  SyntaxError error;
  error.message = std::move(message);
  if (at_end()) {
    error.kind = SyntaxErrorKind::kUnexpectedEndOfInput;
    error.span = end_span();
  } else {
    const Token& t = tokens_[pos_];
    error.kind = SyntaxErrorKind::kUnexpectedToken;
    error.found = debug_text(t);
    error.span = t.span;
  }
  return error;
}

std::optional<size_t> Parser::closing_bracket(size_t index) {
  // An empty table means it is not built yet; afterwards it has one entry per token. For the
  // tokens `( [ )` the closer drops the `[` and pairs 0 with 2, so index 1 yields nothing.
  if (closers_.empty() && !tokens_.empty()) {
    closers_.assign(tokens_.size(), kNoCloser);
    std::vector<uint32_t> open;
    for (size_t i = 0; i < tokens_.size(); ++i) {
      const TokenKind k = tokens_[i].kind;
      if (opens(k)) {
        open.push_back(static_cast<uint32_t>(i));
      } else if (is_closer(k)) {
        // A stray closer abandons the openers it does not match; they stay unclosed.
        while (!open.empty() && !closes(tokens_[open.back()].kind, k)) open.pop_back();
        if (!open.empty()) {
          closers_[open.back()] = static_cast<uint32_t>(i);
          open.pop_back();
        }
      }
    }
  }
  if (index >= closers_.size() || closers_[index] == kNoCloser) return std::nullopt;
  return closers_[index];
}

ParseResult<void> Parser::enter(uint32_t weight) {
  // Levels of parentheses cost the parser's stack only: the tree keeps none of them.
  if (depth_ + weight > kMaxNestingDepth || depth_ + weight - parentheses_ > bounds_.depth) {
    return std::unexpected(too_deep());
  }
  depth_ += weight;
  reached_.depth = std::max(reached_.depth, depth_ - parentheses_);
  return {};
}

SyntaxError Parser::too_deep() {
  // Never cleared, not even when a trial parse restores the cursor.
  nesting_exceeded_ = true;
  return error_here("query nesting is too deep");
}

}  // namespace kw::cypher
