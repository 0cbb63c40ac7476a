#include "cypher/parse_query.h"

#include "cypher/lexer.h"
#include "cypher/parser/grammar.h"

namespace kw::cypher {

ParseResult<AstQuery> parse_query(std::string_view text) {
  KW_ASSIGN_OR_RETURN(const std::vector<Token> tokens, tokenize(text));
  Parser parser(tokens, text);
  return parse_clauses(parser, false);
}

}  // namespace kw::cypher
