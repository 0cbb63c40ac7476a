// Path patterns: nodes, relationship arrows with their detail, hop ranges and path variables.

#include <limits>

#include "cypher/keyword.h"
#include "cypher/parser/grammar.h"
#include "cypher/unsupported_forms.h"

namespace kw::cypher {

namespace {

// Looks at one token only, so it serves both the lookahead in `pattern_starts_at` and the loop
// that reads the rest of a path.
bool starts_relationship(const Token* t) {
  return t != nullptr && (t->kind == TokenKind::kMinus || t->kind == TokenKind::kRelOpen ||
                          t->kind == TokenKind::kLeftArrow);
}

// Shared by `parse_label_name` and `pattern_starts_at`, so the lookahead accepts exactly the label
// tokens that the real parse accepts. A null token is not a name.
bool is_name_token(const Token* t) {
  return t != nullptr && (t->kind == TokenKind::kIdent ||
                          (is_keyword(t->kind) && !is_merged_operator(t->kind)));
}

// The property expression of a node or relationship; the pattern frames around it take stack
// worth one more expression level.
ParseResult<AstExpr> parse_property_map(Parser& p) {
  // The guard may be built only after `enter` succeeded: a failed `enter` takes no units, and the
  // guard would give back one that was never taken.
  KW_TRY(p.enter());
  DepthGuard guard(p);
  return parse_expression(p, 0);
}

// A label or relationship type: an identifier, or a keyword under its kind name.
ParseResult<std::string> parse_label_name(Parser& p) {
  const Token* t = p.current();
  if (t == nullptr) {
    return std::unexpected(p.error_here("expected label or type name, found end of input"));
  }
  if (!is_name_token(t)) return std::unexpected(p.error_here("expected label or type name"));
  p.advance();
  return t->kind == TokenKind::kIdent ? t->text : std::string(keyword_name_text(t->kind));
}

// The caller must have checked for an integer literal, because the token is used without a null
// test.
ParseResult<uint32_t> parse_hop_bound(Parser& p) {
  const Token* t = p.advance();
  // Compared before narrowing: 4294967295 is accepted and 4294967296 is refused, where the cast
  // alone would wrap it to 0. The error carries the literal's own span, as the cursor has already
  // passed it.
  if (t->int_value > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        make_syntax_error("hop count " + int128_to_string(t->int_value) + " out of range for u32",
                          SyntaxErrorKind::kInvalidLiteral, t->span));
  }
  return static_cast<uint32_t>(t->int_value);
}

// Reads what follows the `*`. `*3` sets both bounds to 3, `*2..5` sets 2 and 5, and `*2..` sets
// only the lower bound.
ParseResult<void> parse_hops(Parser& p, RelPattern& rel) {
  if (p.check(TokenKind::kIntLit)) {
    KW_ASSIGN_OR_RETURN(const uint32_t low, parse_hop_bound(p));
    rel.min_hops = low;
    if (!p.check(TokenKind::kDotDot)) {
      rel.max_hops = low;
      return {};
    }
    p.advance();
    if (p.check(TokenKind::kIntLit)) {
      KW_ASSIGN_OR_RETURN(const uint32_t high, parse_hop_bound(p));
      rel.max_hops = high;
    }
    return {};
  }
  if (p.check(TokenKind::kDotDot)) {
    p.advance();
    if (p.check(TokenKind::kIntLit)) {
      KW_ASSIGN_OR_RETURN(const uint32_t high, parse_hop_bound(p));
      // For `*..5` only the upper bound is set; the lower one stays as the record had it, unlike
      // the open forms below.
      rel.max_hops = high;
      return {};
    }
  }
  // Reached by a bare `*` and by `*..`: at least one hop, with the upper bound left as it was.
  rel.min_hops = 1;
  return {};
}

// Reads the inside of the brackets, between the opener the caller consumed and the `]` it expects
// next. Every part is optional but the order is fixed: variable, types, hops, properties, as in
// `r:A|B*1..3 {x: 1}`.
ParseResult<void> parse_relationship_detail(Parser& p, RelPattern& rel) {
  if (p.check(TokenKind::kIdent)) rel.var = p.advance()->text;
  if (p.check(TokenKind::kColon)) {
    p.advance();
    KW_ASSIGN_OR_RETURN(std::string type, parse_label_name(p));
    rel.types.push_back(std::move(type));
    while (p.check(TokenKind::kPipe)) {
      p.advance();
      // The colon after a pipe is optional, so `:A|:B` and `:A|B` give the same two types.
      if (p.check(TokenKind::kColon)) p.advance();
      KW_ASSIGN_OR_RETURN(std::string next, parse_label_name(p));
      rel.types.push_back(std::move(next));
    }
  }
  if (p.check(TokenKind::kStar)) {
    p.advance();
    KW_TRY(parse_hops(p, rel));
  }
  if (p.check(TokenKind::kLBrace)) {
    KW_ASSIGN_OR_RETURN(AstExpr props, parse_property_map(p));
    rel.properties = std::move(props);
  }
  return {};
}

// Callers check `starts_relationship` first, so there is a token to consume. The opener and the
// closing token together give the direction: `-->` is outgoing, `<--` is incoming, and `--` and
// `<-->` are undirected, with or without a bracketed detail.
ParseResult<RelPattern> parse_relationship(Parser& p) {
  RelPattern rel;
  const uint64_t start = p.current_offset();
  const TokenKind opener = p.advance()->kind;
  if (opener == TokenKind::kMinus) {
    if (p.check(TokenKind::kRightArrow)) {
      rel.direction = Direction::kOut;
    } else if (p.check(TokenKind::kMinus)) {
      rel.direction = Direction::kUndirected;
    } else {
      return std::unexpected(p.error_here("expected `->` or `-` after `-`"));
    }
    p.advance();
  } else if (opener == TokenKind::kRelOpen) {
    KW_TRY(parse_relationship_detail(p, rel));
    KW_TRY(p.expect(TokenKind::kRBracket));
    if (p.check(TokenKind::kRightArrow)) {
      rel.direction = Direction::kOut;
    } else if (p.check(TokenKind::kMinus)) {
      rel.direction = Direction::kUndirected;
    } else {
      return std::unexpected(p.error_here("expected `->` or `-` after `]`"));
    }
    p.advance();
  } else if (p.check(TokenKind::kLBracket)) {
    p.advance();
    KW_TRY(parse_relationship_detail(p, rel));
    KW_TRY(p.expect(TokenKind::kRBracket));
    if (p.check(TokenKind::kMinus)) {
      rel.direction = Direction::kIn;
    } else if (p.check(TokenKind::kRightArrow)) {
      // Arrowheads at both ends state no single direction, so `<-[r]->` is recorded like `-[r]-`.
      rel.direction = Direction::kUndirected;
    } else {
      return std::unexpected(
          p.error_here("expected `-` after `]` in incoming relationship pattern"));
    }
    p.advance();
  } else if (p.check(TokenKind::kRightArrow)) {
    p.advance();
    rel.direction = Direction::kUndirected;
  } else {
    KW_TRY(p.expect(TokenKind::kMinus));
    rel.direction = Direction::kIn;
  }
  rel.span = Span{start, p.current_offset()};
  return rel;
}

// Elements alternate between nodes and relationships and both start and end with a node, because
// each relationship read must be followed by a node: `(a)-->(b)<--(c)` gives five. The chain is
// read in a loop, so its length adds no recursion.
ParseResult<PathPattern> parse_pattern_tail(Parser& p, uint64_t start,
                                            std::optional<std::string> var, NodePattern first) {
  PathPattern pattern;
  pattern.var = std::move(var);
  pattern.elements.emplace_back(std::move(first));
  while (starts_relationship(p.current())) {
    KW_ASSIGN_OR_RETURN(RelPattern rel, parse_relationship(p));
    pattern.elements.emplace_back(std::move(rel));
    KW_ASSIGN_OR_RETURN(NodePattern node, parse_node_pattern(p));
    pattern.elements.emplace_back(std::move(node));
  }
  pattern.span = Span{start, p.current_offset()};
  return pattern;
}

// The error that reading a parenthesised expression would have given where a node pattern with a
// property map was tried and failed: an expression cannot continue from a variable or label
// predicate into `{`, and cannot start with `:`. For a node without variable and labels that
// reading parses the same map and fails the same way, so `error` stands.
SyntaxError parenthesized_reading_error(Parser& p, size_t node_index, SyntaxError error) {
  // A nesting error must reach the user as it is, so no other reading of the text may replace it.
  if (p.nesting_exceeded()) return error;
  const Token* first = p.token_at(node_index + 1);
  if (first != nullptr && first->kind == TokenKind::kIdent) {
    // Starts behind the variable and steps over each colon with its label. In `(n:A:B {` with the
    // `(` at index 0, `i` goes 2, 4, 6 and stops at the `{`.
    size_t i = node_index + 2;
    while (p.token_at(i) != nullptr && p.token_at(i)->kind == TokenKind::kColon) i += 2;
    p.restore(i);
    // Taking the error unchecked relies on the token at `i` not being `)`. That holds after
    // `pattern_starts_at`: a node without a map would have parsed, so a failed one has `{` here.
    return p.expect(TokenKind::kRParen).error();
  }
  if (first != nullptr && first->kind == TokenKind::kColon) {
    p.restore(node_index + 1);
    return p.error_here("expected expression");
  }
  return error;
}

// A parameter map in place of a pattern's map literal: the way to set the same properties.
std::string parameter_map_remedy(const NodePattern& node, std::string_view param) {
  // A node without a variable needs one for the SET part. For `(:Person $props)` the advice is
  // `CREATE (n:Person) SET n = $props`.
  const std::string var = node.var.value_or("n");
  std::string pattern = "(" + var;
  for (const auto& label : node.labels) pattern += ":" + label;
  pattern += ")";
  return "; a pattern takes its properties as a map literal, not a parameter: write CREATE " +
         pattern + " SET " + var + " = $" + std::string(param);
}

}  // namespace

ParseResult<NodePattern> parse_node_pattern(Parser& p) {
  NodePattern node;
  const uint64_t start = p.current_offset();
  if (p.check(TokenKind::kShortestPath) || p.check(TokenKind::kAllShortestPaths)) {
    // The current token is known not to be `(`, so `expect` must fail; it is called only for its
    // error, to which the remedy is added.
    SyntaxError error = p.expect(TokenKind::kLParen).error();
    error.message += shortest_path_remedy();
    return std::unexpected(std::move(error));
  }
  KW_TRY(p.expect(TokenKind::kLParen));
  if (p.check(TokenKind::kIdent)) node.var = p.advance()->text;
  while (p.check(TokenKind::kColon)) {
    p.advance();
    KW_ASSIGN_OR_RETURN(std::string label, parse_label_name(p));
    node.labels.push_back(std::move(label));
  }
  if (p.check(TokenKind::kLBrace)) {
    KW_ASSIGN_OR_RETURN(AstExpr props, parse_property_map(p));
    node.properties = std::move(props);
  }
  // Tested ahead of the normal `)` check, which would refuse the parameter too but without the
  // advice.
  if (const Token* t = p.current(); t != nullptr && t->kind == TokenKind::kParam) {
    SyntaxError error = p.expect(TokenKind::kRParen).error();
    error.message += parameter_map_remedy(node, t->text);
    return std::unexpected(std::move(error));
  }
  KW_ASSIGN_OR_RETURN(const Span close, p.expect(TokenKind::kRParen));
  // Ends exactly behind the `)`, whereas path and relationship spans run up to the start of the
  // next token.
  node.span = Span{start, close.end};
  return node;
}

ParseResult<PathPattern> parse_pattern(Parser& p) {
  const uint64_t start = p.current_offset();
  std::optional<std::string> var;
  // Two tokens are needed to recognise a path variable, as in `p = (a)-->(b)`. An identifier
  // without `=` is left in place and refused by `parse_node_pattern`, which wants a `(`.
  if (p.check(TokenKind::kIdent) && p.check_next(TokenKind::kEq)) {
    var = p.advance()->text;
    p.advance();
  }
  KW_ASSIGN_OR_RETURN(NodePattern first, parse_node_pattern(p));
  // A path of one node is valid here; only `parse_trial_pattern` turns it down.
  return parse_pattern_tail(p, start, std::move(var), std::move(first));
}

ParseResult<std::vector<PathPattern>> parse_pattern_list(Parser& p) {
  std::vector<PathPattern> patterns;
  for (;;) {
    KW_ASSIGN_OR_RETURN(PathPattern pattern, parse_pattern(p));
    patterns.push_back(std::move(pattern));
    if (!p.check(TokenKind::kComma)) return patterns;
    p.advance();
  }
}

// Decides from the tokens alone, without parsing the property map, whether a node pattern
// followed by an arrow starts here. Parsing the map on trial would parse nested brackets once
// per enclosing level and make deeply nested text take exponential time.
bool pattern_starts_at(Parser& p, size_t index) {
  // Past the last token this gives an empty optional, which equals no token kind, so the
  // comparisons below need no separate end test.
  const auto kind_at = [&](size_t i) -> std::optional<TokenKind> {
    const Token* t = p.token_at(i);
    return t ? std::optional(t->kind) : std::nullopt;
  };
  if (kind_at(index) != TokenKind::kLParen) return false;
  size_t i = index + 1;
  if (kind_at(i) == TokenKind::kIdent) ++i;
  while (kind_at(i) == TokenKind::kColon) {
    if (!is_name_token(p.token_at(i + 1))) return false;
    i += 2;
  }
  if (kind_at(i) == TokenKind::kLBrace) {
    // Asks for the partner of the node's own `(`, not of the `{`, and so jumps over the whole map.
    // For `(n {a: [1]})-->(m)` the brace is at 2 and the `)` at 9, and token 10 decides.
    const auto close = p.closing_bracket(index);
    if (!close || *close < i) return false;
    i = *close;
  } else if (kind_at(i) != TokenKind::kRParen) {
    return false;
  }
  return starts_relationship(p.token_at(i + 1));
}

ParseResult<std::optional<PathPattern>> parse_trial_pattern(Parser& p) {
  // Saved ahead of the path variable, so giving up also returns `p =` to the caller unread.
  const size_t saved = p.position();
  const uint64_t start = p.current_offset();
  std::optional<std::string> var;
  if (p.check(TokenKind::kIdent) && p.check_next(TokenKind::kEq)) {
    var = p.advance()->text;
    p.advance();
  }
  const size_t node_index = p.position();
  auto first = parse_node_pattern(p);
  if (!first) {
    // The trial does not fall back on failure: the error is final, but worded as the reading in
    // parentheses would have put it.
    return std::unexpected(parenthesized_reading_error(p, node_index, std::move(first).error()));
  }
  if (!starts_relationship(p.current())) {
    p.restore(saved);
    return std::optional<PathPattern>();
  }
  // Once an arrow has been seen the text is taken as a pattern, and an error in the rest is
  // returned as it is, without restoring the cursor.
  KW_ASSIGN_OR_RETURN(PathPattern pattern,
                      parse_pattern_tail(p, start, std::move(var), std::move(*first)));
  return std::optional<PathPattern>(std::move(pattern));
}

}  // namespace kw::cypher
