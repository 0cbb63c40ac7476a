// Expressions that open with a name, a keyword or a bracket: calls, quantifiers, CASE, lists and
// comprehensions, maps, EXISTS, and the parenthesised forms that may be patterns.

#include <optional>

#include "cypher/parser/grammar.h"

namespace kw::cypher {

namespace {

// Lets parse_exists choose between a nested query and a bare pattern. Each kind listed must also
// have a case in parse_clause, which reads the body next. UNION is handled there but left out
// here, because it joins queries and does not open one. At end of input the answer is false, so
// the pattern parser reports the problem.
bool starts_clause(const Token* t) {
  if (t == nullptr) return false;
  switch (t->kind) {
    case TokenKind::kMatch:
    case TokenKind::kOptional:
    case TokenKind::kReturn:
    case TokenKind::kWith:
    case TokenKind::kCreate:
    case TokenKind::kMerge:
    case TokenKind::kSet:
    case TokenKind::kRemove:
    case TokenKind::kDelete:
    case TokenKind::kDetach:
    case TokenKind::kCall:
    case TokenKind::kUnwind: return true;
    default: return false;
  }
}

// Similar to the WHERE of a clause, but returns just the boxed filter, without a span of its own.
ParseResult<std::optional<ExprBox>> parse_optional_where(Parser& p) {
  if (!p.check(TokenKind::kWhere)) return std::optional<ExprBox>();
  p.advance();
  KW_ASSIGN_OR_RETURN(AstExpr filter, parse_expression(p, 0));
  return std::optional<ExprBox>(std::move(filter));
}

}  // namespace

// The name and the opening parenthesis must already be consumed. `start` is the offset of the
// name, so the span covers the whole call.
ParseResult<AstExpr> parse_call_arguments(Parser& p, std::vector<std::string> name,
                                          uint64_t start) {
  FunctionCall call;
  call.name = std::move(name);
  // A star is accepted only as the sole argument, as in `count(*)`, so the closing parenthesis
  // must follow at once. The star is recorded as a flag and args stays empty.
  if (p.check(TokenKind::kStar)) {
    p.advance();
    KW_TRY(p.expect(TokenKind::kRParen));
    call.star = true;
    call.span = Span{start, p.current_offset()};
    return AstExpr(std::move(call));
  }
  if (p.check(TokenKind::kDistinct)) {
    p.advance();
    call.distinct = true;
  }
  if (!p.check(TokenKind::kRParen)) {
    for (;;) {
      KW_ASSIGN_OR_RETURN(AstExpr arg, parse_expression(p, 0));
      call.args.emplace_back(std::move(arg));
      if (!p.check(TokenKind::kComma)) break;
      p.advance();
    }
  }
  KW_TRY(p.expect(TokenKind::kRParen));
  call.span = Span{start, p.current_offset()};
  return AstExpr(std::move(call));
}

// Looks ahead without consuming anything, with the parser standing on the first dot. For `a.b.c(`
// the index steps over `.b` and `.c`, two tokens each, and lands on `(`, giving three parts. For
// `a.b.c` without a parenthesis the result is empty, and the caller reads property accesses
// instead.
std::optional<std::vector<std::string>> scan_qualified_function_name(const Parser& p,
                                                                     const std::string& first) {
  std::vector<std::string> parts{first};
  size_t i = p.position();
  for (;;) {
    const Token* dot = p.token_at(i);
    const Token* name = p.token_at(i + 1);
    // Only plain identifiers extend the name. A keyword after a dot stops the scan on that dot, so
    // the test for `(` below fails.
    if (dot == nullptr || name == nullptr || dot->kind != TokenKind::kDot ||
        name->kind != TokenKind::kIdent) {
      break;
    }
    parts.push_back(name->text);
    i += 2;
  }
  const Token* open = p.token_at(i);
  if (parts.size() < 2 || open == nullptr || open->kind != TokenKind::kLParen) return std::nullopt;
  return parts;
}

// The caller has consumed `(` and checked that an identifier followed by IN comes next, so the
// first advance yields the variable. WHERE is mandatory in this form.
ParseResult<AstExpr> parse_quantifier(Parser& p, QuantifierKind kind, uint64_t start) {
  std::string var = p.advance()->text;
  KW_TRY(p.expect(TokenKind::kIn));
  KW_ASSIGN_OR_RETURN(AstExpr list, parse_expression(p, 0));
  KW_TRY(p.expect(TokenKind::kWhere));
  KW_ASSIGN_OR_RETURN(AstExpr predicate, parse_expression(p, 0));
  KW_TRY(p.expect(TokenKind::kRParen));
  return AstExpr(Quantifier{kind, std::move(var), std::move(list), std::move(predicate),
                            Span{start, p.current_offset()}});
}

ParseResult<AstExpr> parse_case_expression(Parser& p, uint64_t start) {
  CaseExpr expr;
  // An expression before the first WHEN is the subject, as in `CASE x WHEN 1 THEN ...`. Without
  // one, `subject` stays unset and the WHEN parts hold their own conditions.
  if (!p.check(TokenKind::kWhen)) {
    KW_ASSIGN_OR_RETURN(AstExpr subject, parse_expression(p, 0));
    expr.subject = std::move(subject);
  }
  while (p.check(TokenKind::kWhen)) {
    p.advance();
    // Taken after WHEN is consumed, so the span runs from the condition to the end of the result
    // and leaves the keyword out.
    const uint64_t when_start = p.current_offset();
    KW_ASSIGN_OR_RETURN(AstExpr condition, parse_expression(p, 0));
    KW_TRY(p.expect(TokenKind::kThen));
    KW_ASSIGN_OR_RETURN(AstExpr result, parse_expression(p, 0));
    expr.when_clauses.push_back(
        WhenClause{std::move(condition), std::move(result), Span{when_start, p.current_offset()}});
  }
  if (p.check(TokenKind::kElse)) {
    p.advance();
    KW_ASSIGN_OR_RETURN(AstExpr otherwise, parse_expression(p, 0));
    expr.else_expr = std::move(otherwise);
  }
  KW_TRY(p.expect(TokenKind::kEnd));
  expr.span = Span{start, p.current_offset()};
  return AstExpr(std::move(expr));
}

// The opening bracket is already consumed. The forms are tried in order: empty list, pattern
// comprehension, list comprehension, plain list. The order matters because the later forms could
// also start on the same tokens.
ParseResult<AstExpr> parse_list_expression(Parser& p, uint64_t start) {
  if (p.check(TokenKind::kRBracket)) {
    p.advance();
    return AstExpr(ListLiteral{{}, Span{start, p.current_offset()}});
  }

  size_t node_index = p.position();
  // In `[p = (a)-->(b) | p]` the node comes after `p =`, so the pattern test has to look two
  // tokens further on.
  if (p.check(TokenKind::kIdent) && p.check_next(TokenKind::kEq)) node_index += 2;
  if (pattern_starts_at(p, node_index)) {
    KW_ASSIGN_OR_RETURN(auto pattern, parse_trial_pattern(p));
    // An empty result means the tokens were not a pattern after all, as can happen with `[(a),
    // b]`. The code below then reads them again, so it relies on the trial leaving the position
    // where it was.
    if (pattern) {
      // Braced initialisers run left to right, so the path variable is moved out before the
      // pattern that holds it. The null literal only fills the projection until it is parsed.
      PatternComprehension comp{std::move(pattern->var), std::move(*pattern), std::nullopt,
                                AstExpr(AstLiteral{std::monostate{}, Span{}}), Span{}};
      // A moved-from optional still counts as holding a value, so it is cleared explicitly. The
      // variable then belongs to the comprehension alone.
      comp.pattern.var.reset();
      KW_ASSIGN_OR_RETURN(comp.filter, parse_optional_where(p));
      // The projection is mandatory here, whereas a list comprehension may omit it.
      KW_TRY(p.expect(TokenKind::kPipe));
      KW_ASSIGN_OR_RETURN(AstExpr projection, parse_expression(p, 0));
      comp.projection = std::move(projection);
      KW_TRY(p.expect(TokenKind::kRBracket));
      comp.span = Span{start, p.current_offset()};
      return AstExpr(std::move(comp));
    }
  }

  // `[x IN xs]` is therefore a comprehension over xs, not a one-element list holding an IN test.
  // Filter and projection are each optional, as in `[x IN xs WHERE x > 1 | x * 2]`.
  if (p.check(TokenKind::kIdent) && p.check_next(TokenKind::kIn)) {
    std::string var = p.advance()->text;
    p.advance();
    KW_ASSIGN_OR_RETURN(AstExpr list, parse_expression(p, 0));
    ListComprehension comp{std::move(var), std::move(list), std::nullopt, std::nullopt, Span{}};
    KW_ASSIGN_OR_RETURN(comp.filter, parse_optional_where(p));
    if (p.check(TokenKind::kPipe)) {
      p.advance();
      KW_ASSIGN_OR_RETURN(AstExpr projection, parse_expression(p, 0));
      comp.projection = std::move(projection);
    }
    KW_TRY(p.expect(TokenKind::kRBracket));
    comp.span = Span{start, p.current_offset()};
    return AstExpr(std::move(comp));
  }

  ListLiteral list;
  for (;;) {
    KW_ASSIGN_OR_RETURN(AstExpr element, parse_expression(p, 0));
    list.elements.emplace_back(std::move(element));
    if (!p.check(TokenKind::kComma)) break;
    p.advance();
  }
  KW_TRY(p.expect(TokenKind::kRBracket));
  list.span = Span{start, p.current_offset()};
  return AstExpr(std::move(list));
}

ParseResult<AstExpr> parse_map_literal(Parser& p, uint64_t start) {
  MapLiteral map;
  if (!p.check(TokenKind::kRBrace)) {
    for (;;) {
      // Keywords are accepted as keys, so `{match: 1}` is a valid map.
      KW_ASSIGN_OR_RETURN(auto key, parse_name_or_keyword(p));
      KW_TRY(p.expect(TokenKind::kColon));
      KW_ASSIGN_OR_RETURN(AstExpr value, parse_expression(p, 0));
      // The check comes after the value is parsed, so the error is placed at the token following
      // the value, not at the repeated key.
      if (map.entries.contains(key.first)) {
        return std::unexpected(
            p.error_here("duplicate key '" + key.first + "' in map literal"));
      }
      // The key is copied here and moved on the next line. Swapping the two lines would store the
      // span under a moved-from key.
      map.key_spans.emplace(key.first, key.second);
      map.entries.emplace(std::move(key.first), std::move(value));
      if (!p.check(TokenKind::kComma)) break;
      p.advance();
    }
  }
  KW_TRY(p.expect(TokenKind::kRBrace));
  map.span = Span{start, p.current_offset()};
  return AstExpr(std::move(map));
}

ParseResult<AstExpr> parse_exists(Parser& p, uint64_t start) {
  // Without a brace this is an ordinary call to a function named `exists`, and
  // parse_call_arguments needs the parenthesis consumed first.
  if (!p.check(TokenKind::kLBrace)) {
    KW_TRY(p.expect(TokenKind::kLParen));
    return parse_call_arguments(p, {"exists"}, start);
  }
  p.advance();
  ExistentialSubquery subquery{SimpleSubqueryBody{}, Span{}};
  if (starts_clause(p.current())) {
    // Passing true makes the clause loop stop at `}`, which is consumed below for both kinds of
    // body.
    KW_ASSIGN_OR_RETURN(AstQuery body, parse_clauses(p, true));
    subquery.body = Box<AstQuery>(std::move(body));
  } else {
    KW_ASSIGN_OR_RETURN(PathPattern pattern, parse_pattern(p));
    KW_ASSIGN_OR_RETURN(auto filter, parse_optional_where(p));
    subquery.body = SimpleSubqueryBody{std::move(pattern), std::move(filter)};
  }
  KW_TRY(p.expect(TokenKind::kRBrace));
  subquery.span = Span{start, p.current_offset()};
  return AstExpr(std::move(subquery));
}

// Unlike the other compound forms, this one is entered with its opening bracket still unread,
// because in `(a)-->(b)` that parenthesis belongs to the pattern. Only when the trial yields no
// pattern is it consumed as grouping.
ParseResult<AstExpr> parse_parenthesized_or_pattern(Parser& p) {
  const uint64_t start = p.current_offset();
  if (pattern_starts_at(p, p.position())) {
    KW_ASSIGN_OR_RETURN(auto pattern, parse_trial_pattern(p));
    if (pattern) {
      return AstExpr(PatternPredicate{std::move(*pattern), Span{start, p.current_offset()}});
    }
  }
  p.advance();
  // Pairs the open and close calls on the parser. The macro below can return early on an error,
  // and the destructor still closes the parenthesis then.
  struct Parenthesis {
    Parser& p;
    explicit Parenthesis(Parser& parser) : p(parser) { p.open_parenthesis(); }
    ~Parenthesis() { p.close_parenthesis(); }
    Parenthesis(const Parenthesis&) = delete;
    Parenthesis& operator=(const Parenthesis&) = delete;
  };
  // Held in an optional so that it can be closed before the function ends. It is built in place
  // because the type cannot be copied or moved.
  std::optional<Parenthesis> open(std::in_place, p);
  // For `(1)` this leaves p.height at 1 and the decrement below takes it to 0. The enclosing
  // parse_expression adds 1 and gets the same height as for a bare `1`.
  KW_ASSIGN_OR_RETURN(AstExpr inner, parse_expression(p, 0));
  open.reset();
  // The binder drops the parentheses: the tree's height is that of the inner expression.
  if (p.height > 0) --p.height;
  KW_TRY(p.expect(TokenKind::kRParen));
  return AstExpr(ParenthesizedExpr{std::move(inner), Span{start, p.current_offset()}});
}

}  // namespace kw::cypher
