#pragma once

#include <string>
#include <string_view>

#include "ir/graph_plan.h"

namespace kw::ir {

// One-line debug text of IR values: type, variant and field names spelled out, as error
// messages of the lowering and the write driver show them. Not a serialisation.
std::string debug_text(const GraphPlan& plan);
std::string debug_text(const GraphOp& op);
std::string debug_text(const IrExpr& expr);
std::string debug_text(const ExprArena& arena);
std::string debug_text(const LiteralValue& value);
std::string debug_text(const MergeAction& action);

// "Out", "In", "Undirected": also used by the expand operator's description.
std::string_view direction_name(Direction dir);
std::string_view binary_operator_name(BinaryOperator op);
std::string_view unary_operator_name(UnaryOperator op);
std::string_view quantifier_kind_name(QuantifierKind kind);
std::string_view agg_func_name(AggFunc func);
std::string_view sort_order_name(SortOrder order);
std::string_view ontology_mode_name(OntologyMode mode);

// Primitives of the form: a text in double quotes with its escapes, and a float.
std::string debug_quoted(std::string_view text);
std::string debug_float(double value);

}  // namespace kw::ir
