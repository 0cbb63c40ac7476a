#pragma once

// The recursive-descent steps of the Cypher parser. Each works on the shared cursor, moves it
// past what it read and returns a syntax-tree record or the first syntax error.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cypher/ast.h"
#include "cypher/parser/parser.h"

namespace kw::cypher {

// Clauses.
ParseResult<AstQuery> parse_clauses(Parser& p, bool nested);
ParseResult<MatchClause> parse_match_clause(Parser& p, bool optional);
ParseResult<DeleteClause> parse_delete_clause(Parser& p, bool detach);

// Expressions. Callers outside the expression parser pass `min_power` 0.
ParseResult<AstExpr> parse_expression(Parser& p, uint8_t min_power);
ParseResult<AstExpr> parse_infix_operator(Parser& p, AstExpr left, TokenKind op,
                                          uint8_t right_power);
ParseResult<std::pair<std::string, Span>> parse_name_or_keyword(Parser& p);
ParseResult<AstExpr> negate_int_literal(Int128 magnitude, Span literal_span, uint64_t minus_start);

// Calls, collections and subqueries; entered from the prefix step.
ParseResult<AstExpr> parse_call_arguments(Parser& p, std::vector<std::string> name,
                                          uint64_t start);
std::optional<std::vector<std::string>> scan_qualified_function_name(const Parser& p,
                                                                     const std::string& first);
ParseResult<AstExpr> parse_quantifier(Parser& p, QuantifierKind kind, uint64_t start);
ParseResult<AstExpr> parse_case_expression(Parser& p, uint64_t start);
ParseResult<AstExpr> parse_list_expression(Parser& p, uint64_t start);
ParseResult<AstExpr> parse_map_literal(Parser& p, uint64_t start);
ParseResult<AstExpr> parse_exists(Parser& p, uint64_t start);
ParseResult<AstExpr> parse_parenthesized_or_pattern(Parser& p);

// Patterns.
ParseResult<PathPattern> parse_pattern(Parser& p);
ParseResult<std::vector<PathPattern>> parse_pattern_list(Parser& p);
ParseResult<NodePattern> parse_node_pattern(Parser& p);
// True when a node pattern followed by a relationship arrow starts at token `index` (a `(`).
bool pattern_starts_at(Parser& p, size_t index);
// Parses a pattern whose start passed `pattern_starts_at`; nothing (cursor restored) when it
// turns out to be a lone node after all.
ParseResult<std::optional<PathPattern>> parse_trial_pattern(Parser& p);

// Clause items and names.
ParseResult<std::vector<ReturnItem>> parse_projection_items(Parser& p);
ParseResult<ReturnItem> parse_projection_item(Parser& p);
ParseResult<std::optional<OrderByClause>> parse_order_by(Parser& p);
ParseResult<SortItem> parse_sort_item(Parser& p);
ParseResult<std::vector<SetItem>> parse_set_items(Parser& p);
ParseResult<SetItem> parse_set_item(Parser& p);
ParseResult<RemoveItem> parse_remove_item(Parser& p);
ParseResult<std::vector<std::string>> parse_label_list(Parser& p);
ParseResult<std::string> parse_identifier(Parser& p);
ParseResult<std::pair<std::string, Span>> parse_spanned_identifier(Parser& p);

}  // namespace kw::cypher
