// Operator expressions: the prefix step with its simple operands, the binding-power loop, infix
// and postfix operators, chained comparisons, and names that may be keywords.

#include <limits>

#include "cypher/ast_debug.h"
#include "cypher/keyword.h"
#include "cypher/parser/grammar.h"

namespace kw::cypher {

namespace {

// `left` is compared with the minimum power of the running loop, and `right` becomes the minimum
// for the right operand. A `right` one above `left` makes an operator group to the left.
struct Power {
  uint8_t left;
  uint8_t right;
};

// Higher numbers bind tighter. In `1 + 2 * 3` the right operand of + is parsed with minimum 51,
// and * at 60 joins it. In `1 - 2 - 3` the second minus has 50, below 51, so the result is `(1 -
// 2) - 3`. The same holds for ^, so `2 ^ 3 ^ 2` is `(2 ^ 3) ^ 2`.
std::optional<Power> infix_power(TokenKind kind) {
  switch (kind) {
    case TokenKind::kOr: return Power{10, 11};
    case TokenKind::kXor: return Power{20, 21};
    case TokenKind::kAnd: return Power{30, 31};
    case TokenKind::kEq:
    case TokenKind::kNeq:
    case TokenKind::kLt:
    case TokenKind::kLte:
    case TokenKind::kGt:
    case TokenKind::kGte:
    case TokenKind::kRegexMatch: return Power{40, 41};
    case TokenKind::kIn:
    case TokenKind::kNotIn:
    case TokenKind::kStartsWith:
    case TokenKind::kEndsWith:
    case TokenKind::kContains:
    case TokenKind::kIsNull:
    case TokenKind::kIsNotNull: return Power{45, 46};
    case TokenKind::kPlus:
    case TokenKind::kMinus: return Power{50, 51};
    case TokenKind::kStar:
    case TokenKind::kSlash:
    case TokenKind::kPercent: return Power{60, 61};
    case TokenKind::kCaret: return Power{70, 71};
    case TokenKind::kDot:
    case TokenKind::kLBracket:
    // The right power of these postfix forms is never used, because parse_infix_operator returns
    // from their cases before it parses a right operand.
    case TokenKind::kColon: return Power{80, 0};
    default: return std::nullopt;
  }
}

// Covers the operators that become a BinaryOp. parse_infix_operator dereferences the result
// unchecked, so a new token in infix_power needs either an entry here or a case of its own there.
std::optional<BinaryOperator> binary_operator(TokenKind kind) {
  switch (kind) {
    case TokenKind::kOr: return BinaryOperator::kOr;
    case TokenKind::kXor: return BinaryOperator::kXor;
    case TokenKind::kAnd: return BinaryOperator::kAnd;
    case TokenKind::kEq: return BinaryOperator::kEq;
    case TokenKind::kNeq: return BinaryOperator::kNeq;
    case TokenKind::kLt: return BinaryOperator::kLt;
    case TokenKind::kLte: return BinaryOperator::kLte;
    case TokenKind::kGt: return BinaryOperator::kGt;
    case TokenKind::kGte: return BinaryOperator::kGte;
    case TokenKind::kPlus: return BinaryOperator::kAdd;
    case TokenKind::kMinus: return BinaryOperator::kSub;
    case TokenKind::kStar: return BinaryOperator::kMul;
    case TokenKind::kSlash: return BinaryOperator::kDiv;
    case TokenKind::kPercent: return BinaryOperator::kMod;
    case TokenKind::kCaret: return BinaryOperator::kPow;
    default: return std::nullopt;
  }
}

// These are the operators that chain. The regex match shares their binding power but has its own
// node type and takes no part in chains.
bool is_comparison(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::kEq:
    case BinaryOperator::kNeq:
    case BinaryOperator::kLt:
    case BinaryOperator::kLte:
    case BinaryOperator::kGt:
    case BinaryOperator::kGte: return true;
    default: return false;
  }
}

// Held in 128 bits so that adding 1, as negate_int_literal does, cannot overflow.
constexpr Int128 kInt64Max = std::numeric_limits<int64_t>::max();

SyntaxError out_of_range(Int128 magnitude, Span span) {
  return make_syntax_error("integer literal out of range for i64: " + int128_to_string(magnitude),
                           SyntaxErrorKind::kInvalidLiteral, span);
}

// The middle operand when `left` ends in a comparison along its chain of ANDs.
const AstExpr* chain_middle(const AstExpr& left) {
  // For `a < b < c` the left side is `a < b` and the result is `b`. With a further `< d`, the left
  // side is `a < b AND b < c`, and stepping to the right of the AND gives `c`. The pointer refers
  // into `left`, so it must be used before `left` is moved.
  const AstExpr* node = &left;
  for (;;) {
    const BinaryOp* bin = node->as<BinaryOp>();
    if (bin == nullptr) return nullptr;
    // An AND written in the query binds looser than comparisons and cannot become their left side
    // without parentheses, which make a different node. An AND found here therefore comes from an
    // earlier link of the chain.
    if (bin->op == BinaryOperator::kAnd) {
      node = bin->right.get();
      continue;
    }
    return is_comparison(bin->op) ? bin->right.get() : nullptr;
  }
}

// Subscripts and slices become function calls with the subject as first argument. `xs[1]` gives
// `_subscript`, `xs[1..2]` gives `_slice`, `xs[1..]` gives `_slice_to_end` and `xs[..2]` gives
// `_slice_from_start`. `xs[..]` is an error, because a leading `..` requires an upper bound.
ParseResult<AstExpr> parse_subscript(Parser& p, AstExpr subject) {
  // Must be read before the subject is moved into args.
  const uint64_t start = subject.span().start;
  std::vector<ExprBox> args;
  args.emplace_back(std::move(subject));
  std::string name;
  if (p.check(TokenKind::kDotDot)) {
    p.advance();
    KW_ASSIGN_OR_RETURN(AstExpr upper, parse_expression(p, 0));
    args.emplace_back(std::move(upper));
    name = "_slice_from_start";
  } else {
    KW_ASSIGN_OR_RETURN(AstExpr first, parse_expression(p, 0));
    args.emplace_back(std::move(first));
    if (p.check(TokenKind::kDotDot)) {
      p.advance();
      if (p.check(TokenKind::kRBracket)) {
        name = "_slice_to_end";
      } else {
        KW_ASSIGN_OR_RETURN(AstExpr upper, parse_expression(p, 0));
        args.emplace_back(std::move(upper));
        name = "_slice";
      }
    } else {
      name = "_subscript";
    }
  }
  KW_TRY(p.expect(TokenKind::kRBracket));
  FunctionCall call;
  call.name.push_back(std::move(name));
  call.args = std::move(args);
  call.span = Span{start, p.current_offset()};
  return AstExpr(std::move(call));
}

// For `n:A:B` the first colon turns the variable into a LabelPredicate, and the second adds B to
// that same node. Anything else on the left, such as `n.x:A`, is rejected.
ParseResult<AstExpr> parse_label_postfix(Parser& p, AstExpr left) {
  KW_ASSIGN_OR_RETURN(auto label, parse_name_or_keyword(p));
  const Span span{left.span().start, p.current_offset()};
  if (VarRef* var = left.as<VarRef>()) {
    LabelPredicate pred;
    pred.var = std::move(var->name);
    pred.labels.push_back(std::move(label.first));
    pred.span = span;
    return AstExpr(std::move(pred));
  }
  if (LabelPredicate* pred = left.as<LabelPredicate>()) {
    pred->labels.push_back(std::move(label.first));
    pred->span = span;
    return left;
  }
  return std::unexpected(make_syntax_error("`:Label` predicates require a variable",
                                           SyntaxErrorKind::kUnexpectedToken, span,
                                           debug_string(left),
                                           "variable before `:Label` predicate"));
}

ParseResult<AstExpr> parse_prefix(Parser& p) {
  const Token* t = p.current();
  if (t == nullptr) {
    return std::unexpected(make_syntax_error("expected expression, found end of input",
                                             SyntaxErrorKind::kUnexpectedEndOfInput, p.end_span(),
                                             {}, "expression"));
  }
  // Several cases below read `t` after advancing, so they rely on the token staying in place when
  // the parser moves on.
  const uint64_t start = t->span.start;
  switch (t->kind) {
    case TokenKind::kIntLit:
      p.advance();
      // 9223372036854775807 is the largest value accepted here. One more is valid only directly
      // after a minus sign, which the kMinus case handles before this one can see the literal.
      if (t->int_value > kInt64Max) return std::unexpected(out_of_range(t->int_value, t->span));
      return AstExpr(AstLiteral{static_cast<int64_t>(t->int_value), t->span});
    case TokenKind::kFloatLit:
      p.advance();
      return AstExpr(AstLiteral{t->float_value, t->span});
    case TokenKind::kStrLit:
      p.advance();
      return AstExpr(AstLiteral{t->text, t->span});
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      p.advance();
      return AstExpr(AstLiteral{t->kind == TokenKind::kTrue, t->span});
    case TokenKind::kNull:
      p.advance();
      return AstExpr(AstLiteral{std::monostate{}, t->span});
    case TokenKind::kParam:
      p.advance();
      return AstExpr(ParamRef{t->text, t->span});
    case TokenKind::kIdent: {
      p.advance();
      if (p.check(TokenKind::kLParen)) {
        p.advance();
        return parse_call_arguments(p, {t->text}, start);
      }
      if (p.check(TokenKind::kDot)) {
        // A dotted name counts as a function only if `(` follows it. Otherwise only the first name
        // is taken as a variable, and the loop in parse_expression reads the dots as property
        // accesses.
        if (auto parts = scan_qualified_function_name(p, t->text)) {
          // Each part after the first took up a dot and a name, so `a.b.c(` needs four advances to
          // reach the parenthesis.
          for (size_t i = 1; i < parts->size(); ++i) {
            p.advance();
            p.advance();
          }
          KW_TRY(p.expect(TokenKind::kLParen));
          return parse_call_arguments(p, std::move(*parts), start);
        }
      }
      return AstExpr(VarRef{t->text, Span{start, p.current_offset()}});
    }
    case TokenKind::kNot: {
      p.advance();
      // 35 lies between AND at 30 and the comparisons at 40, so `NOT a = b AND c` is read as `(NOT
      // (a = b)) AND c`.
      KW_ASSIGN_OR_RETURN(AstExpr operand, parse_expression(p, 35));
      return AstExpr(
          UnaryOp{UnaryOperator::kNot, std::move(operand), Span{start, p.current_offset()}});
    }
    case TokenKind::kMinus: {
      p.advance();
      // The sign is folded into an integer literal so that the smallest 64-bit value can be
      // written, whose magnitude alone would be out of range.
      if (p.check(TokenKind::kIntLit)) {
        const Token* number = p.advance();
        return negate_int_literal(number->int_value, number->span, start);
      }
      // 75 lies between ^ at 70 and the postfix forms at 80, so `-a.b` negates the property while
      // `-x ^ 2` is `(-x) ^ 2`.
      KW_ASSIGN_OR_RETURN(AstExpr operand, parse_expression(p, 75));
      return AstExpr(
          UnaryOp{UnaryOperator::kNeg, std::move(operand), Span{start, p.current_offset()}});
    }
    case TokenKind::kCount:
    case TokenKind::kReduce:
    case TokenKind::kFilter:
    case TokenKind::kExtract:
    case TokenKind::kShortestPath:
    case TokenKind::kAllShortestPaths: {
      p.advance();
      // These keywords also serve as plain names: a call when `(` follows, a variable otherwise.
      // The dereference needs keyword_function_name to know each kind listed in these cases.
      std::string name(*keyword_function_name(t->kind));
      if (p.check(TokenKind::kLParen)) {
        p.advance();
        return parse_call_arguments(p, {std::move(name)}, start);
      }
      return AstExpr(VarRef{std::move(name), Span{start, p.current_offset()}});
    }
    case TokenKind::kAll:
    case TokenKind::kAny:
    case TokenKind::kNone:
    case TokenKind::kSingle: {
      p.advance();
      KW_TRY(p.expect(TokenKind::kLParen));
      // `all(x IN xs WHERE ...)` is a quantifier. With other contents in the parentheses it is an
      // ordinary call under the keyword's function name.
      if (p.check(TokenKind::kIdent) && p.check_next(TokenKind::kIn)) {
        const auto kind = t->kind == TokenKind::kAll   ? QuantifierKind::kAll
                          : t->kind == TokenKind::kAny ? QuantifierKind::kAny
                          : t->kind == TokenKind::kNone ? QuantifierKind::kNone
                                                        : QuantifierKind::kSingle;
        return parse_quantifier(p, kind, start);
      }
      return parse_call_arguments(p, {std::string(*keyword_function_name(t->kind))}, start);
    }
    case TokenKind::kExists:
      p.advance();
      return parse_exists(p, start);
    case TokenKind::kCase:
      p.advance();
      return parse_case_expression(p, start);
    case TokenKind::kLParen:
      return parse_parenthesized_or_pattern(p);
    case TokenKind::kLBracket:
      p.advance();
      return parse_list_expression(p, start);
    case TokenKind::kLBrace:
      p.advance();
      return parse_map_literal(p, start);
    default:
      return std::unexpected(p.error_here("expected expression"));
  }
}

}  // namespace

// Heights: on return, `p.height` is the larger of its value on entry and the height of the tree
// built here, so a step that parses several children reads their tallest from it.
ParseResult<AstExpr> parse_expression(Parser& p, uint8_t min_power) {
  KW_TRY(p.enter());
  DepthGuard guard(p);
  // The caller's height is set aside and the counter zeroed, so that the prefix step reports only
  // its own children. The two are combined again at the end.
  const uint32_t outer = p.height;
  p.height = 0;
  KW_ASSIGN_OR_RETURN(AstExpr left, parse_prefix(p));
  uint32_t height = p.height + 1;
  if (height > p.bounds().height) return std::unexpected(p.too_deep());
  for (;;) {
    const Token* t = p.current();
    if (t == nullptr) break;
    const auto power = infix_power(t->kind);
    // An operator weaker than the minimum is left unread for an enclosing loop. A token that is no
    // infix operator, such as `)` or a comma, also ends the expression.
    if (!power || power->left < min_power) break;
    // Each operator adds at least one level, so at the limit the parse can stop before reading the
    // right operand.
    if (height >= p.bounds().height) return std::unexpected(p.too_deep());
    p.height = 0;
    KW_ASSIGN_OR_RETURN(left, parse_infix_operator(p, std::move(left), t->kind, power->right));
    // The new node stands above both sides. For `a + b * c` the left height is 1 and the right
    // operand's is 2, giving 3. For `a.b` nothing was parsed beside the left side, so p.height is
    // 0 and the result is 2.
    height = 1 + std::max(height, p.height);
    if (height > p.bounds().height) return std::unexpected(p.too_deep());
  }
  p.reach_height(height);
  // Keeps the larger value, so a caller that parses several children in turn ends up with the
  // height of the tallest.
  p.height = std::max(outer, height);
  return left;
}

// On return `p.height` holds the height of the part of the new node beside `left`.
ParseResult<AstExpr> parse_infix_operator(Parser& p, AstExpr left, TokenKind op,
                                          uint8_t right_power) {
  p.advance();
  // Read first, since the cases below move `left` into the new node.
  const uint64_t start = left.span().start;
  switch (op) {
    case TokenKind::kDot: {
      KW_ASSIGN_OR_RETURN(auto key, parse_name_or_keyword(p));
      return AstExpr(PropertyAccess{std::move(left), std::move(key.first),
                                    Span{start, p.current_offset()}});
    }
    case TokenKind::kLBracket:
      return parse_subscript(p, std::move(left));
    case TokenKind::kColon:
      return parse_label_postfix(p, std::move(left));
    case TokenKind::kIsNull:
    case TokenKind::kIsNotNull:
      return AstExpr(IsNullExpr{std::move(left), op == TokenKind::kIsNotNull,
                                Span{start, p.current_offset()}});
    default:
      break;
  }
  // Only operators with a right operand get here. Passing the operator's right power keeps an
  // equally strong operator out of that operand.
  KW_ASSIGN_OR_RETURN(AstExpr right, parse_expression(p, right_power));
  const Span span{start, right.span().end};
  switch (op) {
    case TokenKind::kRegexMatch:
      return AstExpr(RegexMatchExpr{std::move(left), std::move(right), span});
    case TokenKind::kIn:
    case TokenKind::kNotIn:
      return AstExpr(InListExpr{std::move(left), std::move(right), op == TokenKind::kNotIn, span});
    case TokenKind::kStartsWith:
    case TokenKind::kEndsWith:
    case TokenKind::kContains: {
      const StringOperator string_op = op == TokenKind::kStartsWith ? StringOperator::kStartsWith
                                       : op == TokenKind::kEndsWith ? StringOperator::kEndsWith
                                                                    : StringOperator::kContains;
      return AstExpr(StringOpExpr{std::move(left), string_op, std::move(right), span});
    }
    default:
      break;
  }
  const BinaryOperator bin = *binary_operator(op);
  if (is_comparison(bin)) {
    // `a < b < c` becomes `a < b AND b < c`, so the middle operand appears twice in the tree.
    if (const AstExpr* middle = chain_middle(left)) {
      // The middle is copied, because it still belongs to `left`. This node must be built before
      // `left` is moved in the return below.
      AstExpr next(BinaryOp{bin, AstExpr(*middle), std::move(right), span});
      // The right operand now sits one level deeper, under `next`. In `a < b < c` its height goes
      // from 1 to 2, and the caller gets 1 + max(2, 2) = 3. The copied middle needs no count of
      // its own: it lies at least one level below the top of `left`, so `next` above it is no
      // taller than `left` on that side.
      p.height += 1;
      return AstExpr(BinaryOp{BinaryOperator::kAnd, std::move(left), std::move(next), span});
    }
  }
  return AstExpr(BinaryOp{bin, std::move(left), std::move(right), span});
}

// Used where a keyword may serve as a name: property keys, labels and map keys.
ParseResult<std::pair<std::string, Span>> parse_name_or_keyword(Parser& p) {
  const Token* t = p.current();
  if (t == nullptr) {
    return std::unexpected(p.error_here("expected identifier, found end of input"));
  }
  if (t->kind == TokenKind::kIdent) {
    p.advance();
    return std::pair{t->text, t->span};
  }
  if (is_keyword(t->kind)) {
    p.advance();
    const std::string_view text = p.text();
    // The name is cut from the source text, so a keyword keeps the spelling it had in the query:
    // `n.Match` yields `Match`. If the span is empty or runs past the text, the keyword's standard
    // text is used instead.
    if (t->span.end > t->span.start && t->span.end <= text.size()) {
      return std::pair{std::string(text.substr(t->span.start, t->span.end - t->span.start)),
                       t->span};
    }
    return std::pair{std::string(*keyword_text(t->kind)), t->span};
  }
  return std::unexpected(make_syntax_error("expected identifier", SyntaxErrorKind::kUnexpectedToken,
                                           t->span, debug_text(*t), "identifier"));
}

ParseResult<AstExpr> negate_int_literal(Int128 magnitude, Span literal_span, uint64_t minus_start) {
  const Span span{minus_start, literal_span.end};
  // 9223372036854775808 does not fit in int64_t, so it cannot be cast and then negated like
  // smaller values. It maps directly to the minimum.
  if (magnitude == kInt64Max + 1) {
    return AstExpr(AstLiteral{std::numeric_limits<int64_t>::min(), span});
  }
  // The error covers and prints the literal without its sign, whereas successful results span from
  // the minus sign onwards.
  if (magnitude > kInt64Max) return std::unexpected(out_of_range(magnitude, literal_span));
  return AstExpr(AstLiteral{-static_cast<int64_t>(magnitude), span});
}

}  // namespace kw::cypher
