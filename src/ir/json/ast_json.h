// The parsed statement as pretty JSON: a direct image of the syntax tree, every member written,
// spans last; never read back.
#pragma once

#include <string>

#include "cypher/ast.h"
#include "ir/json/pretty_json_writer.h"

namespace kw::ir::json {

void serialize_ast_query_json(const cypher::AstQuery& query, PrettyJsonWriter& writer);
void serialize_ast_expr_json(const cypher::AstExpr& expr, PrettyJsonWriter& writer);
void serialize_path_pattern_json(const cypher::PathPattern& pattern, PrettyJsonWriter& writer);
void serialize_span_json(const Span& span, PrettyJsonWriter& writer);

std::string ast_query_json(const cypher::AstQuery& query);

}  // namespace kw::ir::json
