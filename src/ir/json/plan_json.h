// The bound plan as pretty JSON, for people and tools that inspect plans; never read back.
#pragma once

#include <string>

#include "ir/graph_plan.h"
#include "ir/json/pretty_json_writer.h"

namespace kw::ir::json {

void serialize_graph_plan_json(const GraphPlan& plan, PrettyJsonWriter& writer);
void serialize_graph_op_json(const GraphOp& op, PrettyJsonWriter& writer);
void serialize_ir_expr_json(const IrExpr& expr, PrettyJsonWriter& writer);
// An object with "type" and "value"; a float that is not finite is {"$float": "NaN"} (or
// "+Infinity", "-Infinity") in place of the whole literal.
void serialize_literal_value_json(const LiteralValue& value, PrettyJsonWriter& writer);

std::string graph_plan_json(const GraphPlan& plan);

}  // namespace kw::ir::json
