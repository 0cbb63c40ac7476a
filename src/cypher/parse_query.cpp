/*
 * Turns statement text into a syntax tree by tokenizing it and running the grammar over the
 * tokens. The entry points chain into parse_tokens, and a lexical error returns before any parsing
 * starts.
 */
#include "cypher/parse_query.h"

#include "cypher/lexer.h"
#include "cypher/parser/grammar.h"

namespace kw::cypher {

ParseResult<AstQuery> parse_query(std::string_view text) {
  return parse_query(text, NestingBounds{});
}

ParseResult<AstQuery> parse_query(std::string_view text, const NestingBounds& bounds,
                                  NestingBounds* reached) {
  KW_ASSIGN_OR_RETURN(const std::vector<Token> tokens, tokenize(text));
  return parse_tokens(tokens, text, bounds, reached);
}

ParseResult<AstQuery> parse_tokens(std::span<const Token> tokens, std::string_view text,
                                   const NestingBounds& bounds, NestingBounds* reached) {
  Parser parser(tokens, text, bounds);
  auto query = parse_clauses(parser, false);
  // Written only on success, so after an error the caller's value is left alone.
  if (query && reached != nullptr) *reached = parser.reached();
  return query;
}

}  // namespace kw::cypher
