#pragma once

#include <span>
#include <string_view>

#include "cypher/ast.h"
#include "cypher/parser/parser.h"
#include "cypher/syntax_error.h"

namespace kw::cypher {

// The front end's single entry: the statement text (UTF-8) as a syntax tree, or its first lexical
// or syntax error. Text without tokens gives a query with no clauses; rejecting it is the
// caller's business.
ParseResult<AstQuery> parse_query(std::string_view text);

// As above, text nested past `bounds` refused; `reached`, when given, receives the deepest
// nesting and tallest expression of text that parsed.
ParseResult<AstQuery> parse_query(std::string_view text, const NestingBounds& bounds,
                                  NestingBounds* reached = nullptr);

// As above, from the tokens `text` was read into.
ParseResult<AstQuery> parse_tokens(std::span<const Token> tokens, std::string_view text,
                                   const NestingBounds& bounds, NestingBounds* reached = nullptr);

}  // namespace kw::cypher
