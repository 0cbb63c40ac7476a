// The clause loop and the clauses it reads.

#include "cypher/parser/grammar.h"
#include "cypher/unsupported_forms.h"

namespace kw::cypher {

namespace {

// A missing WHERE is a success with an empty optional, so callers can call this unconditionally
// where WHERE may stand. The predicate is parsed at power 0, which lets it take in even the
// loosest operator, OR. The span covers the WHERE keyword as well as the predicate.
ParseResult<std::optional<WhereClause>> parse_where(Parser& p) {
  if (!p.check(TokenKind::kWhere)) return std::optional<WhereClause>();
  const uint64_t start = p.current_offset();
  p.advance();
  KW_ASSIGN_OR_RETURN(AstExpr predicate, parse_expression(p, 0));
  return std::optional<WhereClause>(
      WhereClause{std::move(predicate), Span{start, p.current_offset()}});
}

// Reads the operand of SKIP or LIMIT. Only the expression is kept, not the keyword's position, and
// a missing keyword gives an empty optional rather than an error.
ParseResult<std::optional<AstExpr>> parse_optional_expression_after(Parser& p, TokenKind keyword) {
  if (!p.check(keyword)) return std::optional<AstExpr>();
  p.advance();
  KW_ASSIGN_OR_RETURN(AstExpr expr, parse_expression(p, 0));
  return std::optional<AstExpr>(std::move(expr));
}

// The tail parts are optional, but their order is fixed: ORDER BY, SKIP, LIMIT, WHERE. A part out
// of order is left unread and the clause ends there. In `WITH n LIMIT 5 SKIP 2` the clause ends
// after 5, and parse_clause then rejects SKIP because it opens no clause.
ParseResult<WithClause> parse_with(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_TRY(p.expect(TokenKind::kWith));
  WithClause with;
  if (p.check(TokenKind::kDistinct)) {
    p.advance();
    with.distinct = true;
  }
  KW_ASSIGN_OR_RETURN(with.items, parse_projection_items(p));
  KW_ASSIGN_OR_RETURN(with.order_by, parse_order_by(p));
  KW_ASSIGN_OR_RETURN(with.skip, parse_optional_expression_after(p, TokenKind::kSkip));
  KW_ASSIGN_OR_RETURN(with.limit, parse_optional_expression_after(p, TokenKind::kLimit));
  KW_ASSIGN_OR_RETURN(with.where_clause, parse_where(p));
  with.span = Span{start, p.current_offset()};
  return with;
}

// Follows the same fixed order as parse_with but has no WHERE. In `RETURN n WHERE n.x` the clause
// ends at WHERE, which parse_clause then rejects.
ParseResult<ReturnClause> parse_return(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_TRY(p.expect(TokenKind::kReturn));
  ReturnClause ret;
  if (p.check(TokenKind::kDistinct)) {
    p.advance();
    ret.distinct = true;
  }
  KW_ASSIGN_OR_RETURN(ret.items, parse_projection_items(p));
  KW_ASSIGN_OR_RETURN(ret.order_by, parse_order_by(p));
  KW_ASSIGN_OR_RETURN(ret.skip, parse_optional_expression_after(p, TokenKind::kSkip));
  KW_ASSIGN_OR_RETURN(ret.limit, parse_optional_expression_after(p, TokenKind::kLimit));
  ret.span = Span{start, p.current_offset()};
  return ret;
}

ParseResult<CreateClause> parse_create(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_TRY(p.expect(TokenKind::kCreate));
  // An identifier after CREATE is looked up before the pattern parser sees it, so that a
  // recognised word gets a more helpful message. An identifier without a remedy goes on to
  // parse_pattern_list.
  if (const Token* t = p.current(); t != nullptr && t->kind == TokenKind::kIdent) {
    if (const auto remedy = create_word_remedy(t->text)) {
      // The current token is an identifier, so this expect must fail. It is called to obtain the
      // usual "expected" error, to which the remedy text is added. Reading error() is valid only
      // because of the identifier test above.
      SyntaxError error = p.expect(TokenKind::kLParen).error();
      error.message += *remedy;
      return std::unexpected(std::move(error));
    }
  }
  KW_ASSIGN_OR_RETURN(auto patterns, parse_pattern_list(p));
  // The pattern grammar is shared with MATCH and accepts type disjunctions, so CREATE checks the
  // parsed result. `[:A|B]` has two types and is rejected, with the error placed on that
  // relationship. Node elements make get_if return null and are skipped.
  for (const PathPattern& pattern : patterns) {
    for (const PatternElement& element : pattern.elements) {
      const auto* rel = std::get_if<RelPattern>(&element);
      if (rel == nullptr || rel->types.size() < 2) continue;
      return std::unexpected(make_syntax_error(
          "a CREATE relationship must have exactly one type; a type disjunction `:A|B` is only "
          "valid in MATCH",
          SyntaxErrorKind::kUnexpectedToken, rel->span, "|", "a single relationship type"));
    }
  }
  return CreateClause{std::move(patterns), Span{start, p.current_offset()}};
}

// Takes a single pattern, not a comma-separated list, followed by zero or more ON MATCH SET and ON
// CREATE SET parts in whichever order they are written.
ParseResult<MergeClause> parse_merge(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_TRY(p.expect(TokenKind::kMerge));
  KW_ASSIGN_OR_RETURN(PathPattern pattern, parse_pattern(p));
  MergeClause merge{std::move(pattern), {}, {}, Span{}};
  while (p.check(TokenKind::kOn)) {
    p.advance();
    // Points at the list inside the local `merge` that this ON part feeds. It is chosen before SET
    // is read, because both kinds share the code below.
    std::vector<SetItem>* target = nullptr;
    if (p.check(TokenKind::kMatch)) {
      target = &merge.on_match;
    } else if (p.check(TokenKind::kCreate)) {
      target = &merge.on_create;
    } else {
      return std::unexpected(p.error_here("expected CREATE or MATCH after ON"));
    }
    p.advance();
    KW_TRY(p.expect(TokenKind::kSet));
    KW_ASSIGN_OR_RETURN(auto items, parse_set_items(p));
    // Items are appended, so repeated parts add up in source order. `ON MATCH SET a.x = 1 ON MATCH
    // SET a.y = 2` leaves two items in on_match.
    for (SetItem& item : items) target->push_back(std::move(item));
  }
  merge.span = Span{start, p.current_offset()};
  return merge;
}

ParseResult<SetClause> parse_set(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_TRY(p.expect(TokenKind::kSet));
  KW_ASSIGN_OR_RETURN(auto items, parse_set_items(p));
  return SetClause{std::move(items), Span{start, p.current_offset()}};
}

ParseResult<RemoveClause> parse_remove(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_TRY(p.expect(TokenKind::kRemove));
  RemoveClause remove;
  // An item is parsed before a comma is looked for, so REMOVE needs at least one item and each
  // comma must be followed by another.
  for (;;) {
    KW_ASSIGN_OR_RETURN(RemoveItem item, parse_remove_item(p));
    remove.items.push_back(std::move(item));
    if (!p.check(TokenKind::kComma)) break;
    p.advance();
  }
  remove.span = Span{start, p.current_offset()};
  return remove;
}

// AS and the alias are mandatory. The expression ends at AS by itself, because AS is not an infix
// operator in infix_power.
ParseResult<UnwindClause> parse_unwind(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_TRY(p.expect(TokenKind::kUnwind));
  KW_ASSIGN_OR_RETURN(AstExpr expr, parse_expression(p, 0));
  KW_TRY(p.expect(TokenKind::kAs));
  KW_ASSIGN_OR_RETURN(std::string alias, parse_identifier(p));
  return UnwindClause{std::move(expr), std::move(alias), Span{start, p.current_offset()}};
}

// Reads either a `{ ... }` subquery or a dotted procedure name with optional arguments. For a
// subquery, `procedure` and `args` stay empty. YIELD is looked for after both forms.
ParseResult<CallClause> parse_call(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_TRY(p.expect(TokenKind::kCall));
  CallClause call;
  if (p.check(TokenKind::kLBrace)) {
    // The subquery body is not kept: skip to the matching brace.
    p.advance();
    // Starts at 1 for the brace just consumed. With `{ RETURN {a: 1} }` the depth goes 1, 2, 1, 0,
    // so the inner map's brace does not end the skip. Tokens are only counted here, not parsed as
    // clauses.
    size_t depth = 1;
    while (depth > 0) {
      const Token* t = p.advance();
      // Running out of tokens with depth still above 0 means the closing brace never came. Without
      // this exit the loop would dereference null.
      if (t == nullptr) {
        return std::unexpected(p.error_here("unterminated CALL subquery: expected `}`"));
      }
      if (t->kind == TokenKind::kLBrace) ++depth;
      if (t->kind == TokenKind::kRBrace) --depth;
    }
  } else {
    // Each part of the dotted name is stored separately, so `a.b` becomes the two entries `a` and
    // `b`.
    KW_ASSIGN_OR_RETURN(std::string first, parse_identifier(p));
    call.procedure.push_back(std::move(first));
    while (p.check(TokenKind::kDot)) {
      p.advance();
      KW_ASSIGN_OR_RETURN(std::string part, parse_identifier(p));
      call.procedure.push_back(std::move(part));
    }
    // `CALL a.b` and `CALL a.b()` both end with empty args, and this flag is what tells them
    // apart.
    call.args_explicit = p.check(TokenKind::kLParen);
    if (call.args_explicit) {
      p.advance();
      // Empty parentheses are handled first because the loop below starts by demanding an
      // expression.
      if (p.check(TokenKind::kRParen)) {
        p.advance();
      } else {
        for (;;) {
          KW_ASSIGN_OR_RETURN(AstExpr arg, parse_expression(p, 0));
          call.args.push_back(std::move(arg));
          if (!p.check(TokenKind::kComma)) break;
          p.advance();
        }
        KW_TRY(p.expect(TokenKind::kRParen));
      }
    }
  }
  if (p.check(TokenKind::kYield)) {
    p.advance();
    KW_ASSIGN_OR_RETURN(call.yield_items, parse_projection_items(p));
  }
  call.span = Span{start, p.current_offset()};
  return call;
}

// UNION becomes an entry of its own in the flat clause list, standing between the clauses of the
// two queries it joins. Neither side is nested under it.
ParseResult<UnionClause> parse_union(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_TRY(p.expect(TokenKind::kUnion));
  const bool all = p.check(TokenKind::kAll);
  if (all) p.advance();
  return UnionClause{all, Span{start, p.current_offset()}};
}

// Turns the result of a clause parser into the common Clause type, tagging it with its kind. An
// error is passed on unchanged.
template <typename T>
ParseResult<Clause> wrap(Clause::Kind kind, ParseResult<T> record) {
  if (!record) return std::unexpected(std::move(record).error());
  return Clause{kind, std::move(*record)};
}

// Dispatches on the current token without consuming it. Each parser called here starts by
// expecting its own keyword, so advancing first would make them all fail.
ParseResult<Clause> parse_clause(Parser& p, TokenKind kind) {
  using K = Clause::Kind;
  switch (kind) {
    case TokenKind::kMatch: return wrap(K::kMatch, parse_match_clause(p, false));
    case TokenKind::kOptional: return wrap(K::kOptionalMatch, parse_match_clause(p, true));
    case TokenKind::kWith: return wrap(K::kWith, parse_with(p));
    case TokenKind::kReturn: return wrap(K::kReturn, parse_return(p));
    case TokenKind::kCreate: return wrap(K::kCreate, parse_create(p));
    case TokenKind::kMerge: return wrap(K::kMerge, parse_merge(p));
    case TokenKind::kSet: return wrap(K::kSet, parse_set(p));
    case TokenKind::kRemove: return wrap(K::kRemove, parse_remove(p));
    case TokenKind::kDelete: return wrap(K::kDelete, parse_delete_clause(p, false));
    // DETACH DELETE and DELETE share one clause kind, and the `detach` field separates them.
    // OPTIONAL MATCH, in contrast, has a kind of its own.
    case TokenKind::kDetach: return wrap(K::kDelete, parse_delete_clause(p, true));
    case TokenKind::kUnwind: return wrap(K::kUnwind, parse_unwind(p));
    case TokenKind::kCall: return wrap(K::kCall, parse_call(p));
    case TokenKind::kUnion: return wrap(K::kUnion, parse_union(p));
    default: {
      SyntaxError error = p.error_here("expected a Cypher clause (MATCH, RETURN, WITH, \u2026)");
      // An identifier in clause position may be a word with a known remedy, whose text is then
      // added to the general message.
      if (const Token* t = p.current(); t != nullptr && t->kind == TokenKind::kIdent) {
        if (const auto remedy = clause_word_remedy(t->text)) error.message += *remedy;
      }
      return std::unexpected(std::move(error));
    }
  }
}

}  // namespace

ParseResult<AstQuery> parse_clauses(Parser& p, bool nested) {
  // A nested clause list (EXISTS body) costs the stack of several expression levels.
  const uint32_t weight = nested ? 2 : 0;
  // The guard is built only once enter has succeeded, and it is given the same weight. Keep the
  // two values equal.
  KW_TRY(p.enter(weight));
  DepthGuard guard(p, weight);
  AstQuery query;
  const uint64_t start = p.current_offset();
  while (const Token* t = p.current()) {
    // The closing brace is left for parse_exists to consume. At top level a `}` is not special and
    // goes to parse_clause, which reports it as an error.
    if (nested && t->kind == TokenKind::kRBrace) break;
    // A clause parser either consumes its keyword or fails, so each round makes progress. Input
    // without tokens skips the loop and gives a query with no clauses.
    KW_ASSIGN_OR_RETURN(Clause clause, parse_clause(p, t->kind));
    query.clauses.push_back(std::move(clause));
  }
  query.span = Span{start, p.text().size()};
  return query;
}

// `optional` only decides whether OPTIONAL is expected before MATCH. It is not stored in the
// MatchClause, since the Clause kind set by parse_clause carries it.
ParseResult<MatchClause> parse_match_clause(Parser& p, bool optional) {
  const uint64_t start = p.current_offset();
  if (optional) KW_TRY(p.expect(TokenKind::kOptional));
  KW_TRY(p.expect(TokenKind::kMatch));
  MatchClause match;
  KW_ASSIGN_OR_RETURN(match.patterns, parse_pattern_list(p));
  KW_ASSIGN_OR_RETURN(match.where_clause, parse_where(p));
  match.span = Span{start, p.current_offset()};
  return match;
}

// Unlike `optional` in parse_match_clause, `detach` is stored in the result. The targets are full
// expressions separated by commas, and at least one is required.
ParseResult<DeleteClause> parse_delete_clause(Parser& p, bool detach) {
  const uint64_t start = p.current_offset();
  if (detach) KW_TRY(p.expect(TokenKind::kDetach));
  KW_TRY(p.expect(TokenKind::kDelete));
  DeleteClause del;
  del.detach = detach;
  for (;;) {
    KW_ASSIGN_OR_RETURN(AstExpr expr, parse_expression(p, 0));
    del.exprs.push_back(std::move(expr));
    if (!p.check(TokenKind::kComma)) break;
    p.advance();
  }
  del.span = Span{start, p.current_offset()};
  return del;
}

}  // namespace kw::cypher
