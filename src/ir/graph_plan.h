#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ir/expr_arena.h"
#include "ir/graph_op.h"
#include "ir/ids.h"

namespace kw::ir {

inline constexpr std::string_view kOpenCypherDialect = "openCypher";

// A bound statement: header, pipeline of operations and the arena their expressions live in.
// Owns everything in it, nested plans included; copies are deep.
struct GraphPlan {
  GraphPlan() = default;
  explicit GraphPlan(std::string dialect_name) : dialect(std::move(dialect_name)) {}

  IrVersion ir_version = kCurrentIrVersion;
  std::string dialect = std::string(kOpenCypherDialect);
  std::optional<OntologyVersion> ontology_version;
  OntologyMode ontology_mode = OntologyMode::kExploratory;
  std::vector<std::string> feature_flags;  // reserved
  std::vector<GraphOp> ops;
  ExprArena exprs;
  // The name the statement gave each variable, for messages only: two plans that differ in
  // nothing else are the same plan, and the plan's JSON forms do not carry it.
  std::map<VarId, std::string> variable_names;

  void push_op(GraphOp op) { ops.push_back(std::move(op)); }
  ExprId push_expr(IrExpr expr) { return exprs.push(std::move(expr)); }

  bool operator==(const GraphPlan& other) const;
};

// Whether the operations, or any plan nested in them, hold an `Aggregate` operation.
bool ops_have_aggregate(std::span<const GraphOp> ops);
inline bool plan_has_aggregate(const GraphPlan& plan) { return ops_have_aggregate(plan.ops); }

}  // namespace kw::ir
