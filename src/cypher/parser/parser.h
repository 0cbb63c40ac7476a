#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/syntax_error.h"
#include "cypher/token.h"

namespace kw::cypher {

// Bounds that keep deeply nested text from exhausting the stack, here and in every later
// recursive walk of the tree; text past them is refused with a syntax error.
// The parser's own recursion, in units of up to about 3.5 KiB of stack: a level of parentheses,
// lists or maps takes one unit, a level of EXISTS subqueries or pattern property maps three. The
// deepest text accepted fits in 3 MiB, well inside an ordinary 8 MiB thread stack.
inline constexpr uint32_t kMaxNestingDepth = 800;
// The height of one expression tree, which also grows along flat operator chains (a + b + …).
inline constexpr uint32_t kMaxExpressionHeight = 2500;

// The two bounds one statement is parsed under; the later walks of the tree run on the caller's
// thread, whose stack may hold less than the limits above.
struct NestingBounds {
  uint32_t depth = kMaxNestingDepth;
  uint32_t height = kMaxExpressionHeight;
};

// The token cursor shared by all parsing steps of one statement.
class Parser final {
 public:
  Parser(std::span<const Token> tokens, std::string_view text, NestingBounds bounds = {})
      : tokens_(tokens), text_(text), bounds_(bounds) {}

  std::string_view text() const { return text_; }
  size_t position() const { return pos_; }
  // Trial parses save the position and restore it when the trial is abandoned.
  void restore(size_t position) { pos_ = position; }

  bool at_end() const { return pos_ >= tokens_.size(); }
  // The current token, or nullptr at the end of input.
  const Token* current() const { return peek(0); }
  // The token `ahead` places after the current one, or nullptr.
  const Token* peek(size_t ahead) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  const Token* token_at(size_t index) const {
    return index < tokens_.size() ? &tokens_[index] : nullptr;
  }
  bool check(TokenKind kind) const { return !at_end() && tokens_[pos_].kind == kind; }
  bool check_next(TokenKind kind) const {
    const Token* t = peek(1);
    return t != nullptr && t->kind == kind;
  }
  // Consumes a token of `kind` and returns its span, or fails with the expectation error.
  ParseResult<Span> expect(TokenKind kind);
  // Consumes and returns the current token; nullptr (and no move) at the end of input.
  const Token* advance() { return at_end() ? nullptr : &tokens_[pos_++]; }
  // The error placing `message` at the current token, consuming nothing.
  SyntaxError error_here(std::string message) const;

  // Start offset of the current token, or the text length at the end of input.
  uint64_t current_offset() const { return at_end() ? text_.size() : tokens_[pos_].span.start; }
  Span end_span() const { return Span{text_.size(), text_.size()}; }

  // Index of the token that closes the bracket opened at `index` ((, [, -[ or {), or nothing
  // when it is not closed. Computed once for the whole statement on first use.
  std::optional<size_t> closing_bracket(size_t index);

  // Recursion guard: `enter` takes `weight` units and fails once the nesting limit would be
  // passed; `leave` gives them back.
  ParseResult<void> enter(uint32_t weight = 1);
  void leave(uint32_t weight = 1) { depth_ -= weight; }
  // Inside a parenthesized expression: its level counts against the parser's own limit only.
  void open_parenthesis() { ++parentheses_; }
  void close_parenthesis() { --parentheses_; }
  // The error for text nested past the limits, at the current token; remembered, so no later
  // step replaces it with a different reading of the text.
  SyntaxError too_deep();
  bool nesting_exceeded() const { return nesting_exceeded_; }
  const NestingBounds& bounds() const { return bounds_; }
  // The deepest nesting and the tallest expression met so far.
  const NestingBounds& reached() const { return reached_; }
  void reach_height(uint32_t h) { reached_.height = std::max(reached_.height, h); }

  // Height of the expression most recently finished; a parsing step that builds a node from
  // children reads the heights they left here (see parse_expression).
  uint32_t height = 0;

 private:
  std::span<const Token> tokens_;
  std::string_view text_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  uint32_t parentheses_ = 0;
  NestingBounds bounds_;
  NestingBounds reached_{0, 0};
  bool nesting_exceeded_ = false;
  std::vector<uint32_t> closers_;
};

// Leaves the recursion level taken by `Parser::enter` when it goes out of scope.
class DepthGuard final {
 public:
  explicit DepthGuard(Parser& p, uint32_t weight = 1) : p_(p), weight_(weight) {}
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  ~DepthGuard() { p_.leave(weight_); }

 private:
  Parser& p_;
  uint32_t weight_;
};

}  // namespace kw::cypher
