// Clause items: projection, ORDER BY, SET and REMOVE items, label lists and plain names.

#include "cypher/char_class.h"
#include "cypher/keyword.h"
#include "cypher/parser/grammar.h"

namespace kw::cypher {

namespace {

// Gives the query's own spelling of an item, trimmed of outer whitespace, or an empty string when
// the span is not a valid slice of the text.
std::string display_text(std::string_view text, Span span) {
  // This test has to come before the slicing: `substr` throws when its start lies past the end of
  // the text.
  if (!is_char_boundary_slice(text, span.start, span.end)) return {};
  return std::string(trim_unicode_space(text.substr(span.start, span.end - span.start)));
}

}  // namespace

// Reads one or more items separated by commas. There is no empty list: the first item is parsed
// before any comma is looked for, and a comma commits the loop to another item.
ParseResult<std::vector<ReturnItem>> parse_projection_items(Parser& p) {
  std::vector<ReturnItem> items;
  for (;;) {
    KW_ASSIGN_OR_RETURN(ReturnItem item, parse_projection_item(p));
    items.push_back(std::move(item));
    if (!p.check(TokenKind::kComma)) return items;
    p.advance();
  }
}

ParseResult<ReturnItem> parse_projection_item(Parser& p) {
  const uint64_t start = p.current_offset();
  // The star is handled before the expression parser sees it and becomes a variable reference
  // named `*`, with neither alias nor display text. It returns at once, so an `AS` after it is
  // left unread for the caller. Since this runs per item, a star may stand at any place in the
  // list.
  if (p.check(TokenKind::kStar)) {
    const Token* star = p.advance();
    return ReturnItem{AstExpr(VarRef{"*", star->span}), std::nullopt, std::nullopt, star->span};
  }
  KW_ASSIGN_OR_RETURN(AstExpr expr, parse_expression(p, 0));
  ReturnItem item{std::move(expr), std::nullopt, std::nullopt, Span{}};
  // Taken from the expression's span, so the alias is no part of it: `a + b AS c` displays as `a +
  // b`.
  item.display = display_text(p.text(), item.expr.span());
  if (p.check(TokenKind::kAs)) {
    p.advance();
    // The alias token is only looked at until it is accepted, so an error points at the offending
    // token and not at the one after it.
    const Token* t = p.current();
    if (t == nullptr) {
      return std::unexpected(p.error_here("expected alias name, found end of input"));
    }
    if (t->kind == TokenKind::kIdent) {
      item.alias = t->text;
    } else if (const auto lower = keyword_text(t->kind)) {
      // A keyword is accepted as an alias, but under the keyword table's text and not as the query
      // spelled it.
      item.alias = std::string(*lower);
    } else {
      return std::unexpected(p.error_here("expected alias name after AS"));
    }
    p.advance();
  }
  // `current_offset` is the start of the next unread token, so the span also covers the space
  // before it. With `n.x AS y , z` starting at offset 7, the first item spans 7 to 16, where the
  // comma stands.
  item.span = Span{start, p.current_offset()};
  return item;
}

ParseResult<std::optional<OrderByClause>> parse_order_by(Parser& p) {
  // No ORDER is not an error: the result is an empty optional and the cursor has not moved. Once
  // ORDER is consumed, BY and at least one sort item are required.
  if (!p.check(TokenKind::kOrder)) return std::optional<OrderByClause>();
  const uint64_t start = p.current_offset();
  p.advance();
  KW_TRY(p.expect(TokenKind::kBy));
  OrderByClause order_by;
  for (;;) {
    KW_ASSIGN_OR_RETURN(SortItem item, parse_sort_item(p));
    order_by.items.push_back(std::move(item));
    if (!p.check(TokenKind::kComma)) break;
    p.advance();
  }
  order_by.span = Span{start, p.current_offset()};
  return std::optional<OrderByClause>(std::move(order_by));
}

ParseResult<SortItem> parse_sort_item(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_ASSIGN_OR_RETURN(AstExpr expr, parse_expression(p, 0));
  // A missing direction means ascending, so an explicit ASC or ASCENDING is consumed without
  // changing the order.
  SortOrder order = SortOrder::kAscending;
  if (p.check(TokenKind::kDesc) || p.check(TokenKind::kDescending)) {
    p.advance();
    order = SortOrder::kDescending;
  } else if (p.check(TokenKind::kAsc) || p.check(TokenKind::kAscending)) {
    p.advance();
  }
  return SortItem{std::move(expr), order, Span{start, p.current_offset()}};
}

namespace {

// The key after `var.` in SET and REMOVE. A keyword stays refused there, but the refusal gives
// the quoted form that writes the same key.
ParseResult<std::string> parse_property_key(Parser& p, std::string_view var) {
  const Token* t = p.current();
  if (t != nullptr && is_keyword(t->kind) && keyword_text(t->kind)) {
    const std::string_view text = p.text();
    std::string word(*keyword_text(t->kind));
    // Prefers the spelling in the query over the table's text, provided the token's span lies
    // inside the text. For `SET n.Order = 1` the advice then reads n.`Order`, which keeps the
    // capital letter.
    if (t->span.end > t->span.start && t->span.end <= text.size()) {
      word = std::string(text.substr(t->span.start, t->span.end - t->span.start));
    }
    return std::unexpected(p.error_here("`" + word + "` is a keyword here: write " +
                                        std::string(var) + ".`" + word + "`"));
  }
  return parse_identifier(p);
}

}  // namespace

ParseResult<std::vector<SetItem>> parse_set_items(Parser& p) {
  std::vector<SetItem> items;
  for (;;) {
    KW_ASSIGN_OR_RETURN(SetItem item, parse_set_item(p));
    items.push_back(std::move(item));
    if (!p.check(TokenKind::kComma)) return items;
    p.advance();
  }
}

// Reads the variable first and lets the next token choose the form: `.` sets one property, `:`
// adds labels, `=` replaces the properties and `+=` merges into them.
ParseResult<SetItem> parse_set_item(Parser& p) {
  const uint64_t start = p.current_offset();
  // Only a plain variable may stand in the parentheses, as in `(n).x = 1`. They are closed before
  // the form is chosen, so all the forms accept them; REMOVE has no such step.
  const bool parenthesized = p.check(TokenKind::kLParen);
  if (parenthesized) p.advance();
  KW_ASSIGN_OR_RETURN(auto var, parse_spanned_identifier(p));
  if (parenthesized) KW_TRY(p.expect(TokenKind::kRParen));
  const Token* t = p.current();
  // At the end of input the kind is a mere filler; the null tests below keep it from selecting a
  // form, and control reaches the final error.
  const TokenKind kind = t ? t->kind : TokenKind::kSemi;
  if (t != nullptr && kind == TokenKind::kDot) {
    p.advance();
    KW_ASSIGN_OR_RETURN(std::string key, parse_property_key(p, var.first));
    // Measured before `=` is consumed, so it covers the target alone. For `n.x = 1` starting at
    // offset 4 it is 4 to 8, while the item's span runs on past the value.
    const Span target_span{start, p.current_offset()};
    KW_TRY(p.expect(TokenKind::kEq));
    KW_ASSIGN_OR_RETURN(AstExpr value, parse_expression(p, 0));
    // The name may be moved out only here, since `parse_property_key` still needed it for its
    // message.
    PropertyAccess target{AstExpr(VarRef{std::move(var.first), var.second}), std::move(key),
                          target_span};
    return SetItem(SetPropertyItem{std::move(target), std::move(value),
                                   Span{start, p.current_offset()}});
  }
  if (t != nullptr && kind == TokenKind::kColon) {
    KW_ASSIGN_OR_RETURN(auto labels, parse_label_list(p));
    return SetItem(LabelsItem{std::move(var.first), std::move(labels),
                              Span{start, p.current_offset()}});
  }
  if (t != nullptr && (kind == TokenKind::kEq || kind == TokenKind::kPlusEq)) {
    p.advance();
    KW_ASSIGN_OR_RETURN(AstExpr map, parse_expression(p, 0));
    const Span span{start, p.current_offset()};
    // `kind` was copied before the operator was consumed, so it still tells `=` from `+=` after
    // the expression has moved the cursor.
    if (kind == TokenKind::kEq) {
      return SetItem(SetPropertyReplaceItem{std::move(var.first), std::move(map), span});
    }
    return SetItem(SetPropertyMergeItem{std::move(var.first), std::move(map), span});
  }
  return std::unexpected(p.error_here("expected `.`, `=`, `+=`, or `:` after variable in SET"));
}

ParseResult<RemoveItem> parse_remove_item(Parser& p) {
  const uint64_t start = p.current_offset();
  KW_ASSIGN_OR_RETURN(auto var, parse_spanned_identifier(p));
  if (p.check(TokenKind::kDot)) {
    p.advance();
    KW_ASSIGN_OR_RETURN(std::string key, parse_property_key(p, var.first));
    // Nothing follows the key in REMOVE, so the property access and the whole item share one span.
    const Span span{start, p.current_offset()};
    return RemoveItem(RemovePropertyItem{
        PropertyAccess{AstExpr(VarRef{std::move(var.first), var.second}), std::move(key), span},
        span});
  }
  if (p.check(TokenKind::kColon)) {
    KW_ASSIGN_OR_RETURN(auto labels, parse_label_list(p));
    return RemoveItem(LabelsItem{std::move(var.first), std::move(labels),
                                 Span{start, p.current_offset()}});
  }
  return std::unexpected(p.error_here("expected `.` or `:` after variable in REMOVE"));
}

// Both callers have already seen a colon; without one the result would be an empty list, not an
// error. Every colon must be followed by a name, and the names keep their order and any repeats:
// `:A:B:A` gives three entries.
ParseResult<std::vector<std::string>> parse_label_list(Parser& p) {
  std::vector<std::string> labels;
  while (p.check(TokenKind::kColon)) {
    p.advance();
    const Token* t = p.current();
    if (t == nullptr) {
      return std::unexpected(p.error_here("expected label name, found end of input"));
    }
    if (t->kind == TokenKind::kIdent) {
      labels.push_back(t->text);
    } else if (const auto lower = keyword_text(t->kind)) {
      labels.emplace_back(*lower);
    } else {
      return std::unexpected(p.error_here("expected label name"));
    }
    p.advance();
  }
  return labels;
}

ParseResult<std::string> parse_identifier(Parser& p) {
  KW_ASSIGN_OR_RETURN(auto named, parse_spanned_identifier(p));
  return std::move(named.first);
}

// Stricter than aliases and labels: keywords are refused here, and a refusal leaves the cursor
// where it was.
ParseResult<std::pair<std::string, Span>> parse_spanned_identifier(Parser& p) {
  if (!p.check(TokenKind::kIdent)) return std::unexpected(p.error_here("expected identifier"));
  const Token* t = p.advance();
  return std::pair{t->text, t->span};
}

}  // namespace kw::cypher
