#pragma once

#include <string>

#include "cypher/ast.h"

namespace kw::cypher {

// Compact one-line renderings of syntax trees for diagnostics and tests: expressions as
// S-expressions ("(+ a (* b c))"), patterns in Cypher form, clauses by their keywords. Spans are
// not shown.
std::string debug_string(const AstExpr& expr);
std::string debug_string(const PathPattern& pattern);
std::string debug_string(const Clause& clause);
// Clauses joined by " ; ".
std::string debug_string(const AstQuery& query);

}  // namespace kw::cypher
