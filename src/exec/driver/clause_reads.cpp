// The variables the clauses of a plan name, for what a write clause's runs must keep up to date.

#include "exec/driver/clause_reads.h"

#include <arrow/api.h>

#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "exec/driver/pending_reads.h"
#include "exec/driver/write_rows.h"

namespace kw::exec::driver {

namespace {

using Vars = std::set<uint32_t>;

void plan_variables(const ir::GraphPlan& plan, Vars& vars);

void op_variables(const ir::GraphOp& op, const ir::ExprArena& arena, Vars& vars) {
  using ir::GraphOp;
  const auto expr = [&](ir::ExprId id) { collect_expression_variables(arena, id, vars); };
  const auto maybe = [&](const std::optional<ir::ExprId>& id) {
    if (id) expr(*id);
  };
  const auto var = [&](ir::VarId id) { vars.insert(id.value); };
  const auto pattern = [&](const ir::CreatePattern& p) {
    for (const auto& node : p.nodes) {
      var(node.var);
      maybe(node.properties);
    }
    for (const auto& edge : p.edges) {
      var(edge.var);
      var(edge.src);
      var(edge.dst);
      maybe(edge.properties);
    }
  };
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GraphOp::NodeScan> || std::is_same_v<T, GraphOp::EdgeScan> ||
                      std::is_same_v<T, GraphOp::TypedEdgeScan>) {
          var(node.var);
        } else if constexpr (std::is_same_v<T, GraphOp::Expand>) {
          var(node.src);
          var(node.edge);
          var(node.dst);
        } else if constexpr (std::is_same_v<T, GraphOp::RelationshipUnique>) {
          var(node.edge);
          for (const auto prior : node.prior_edges) var(prior);
        } else if constexpr (std::is_same_v<T, GraphOp::Filter>) {
          expr(node.predicate);
        } else if constexpr (std::is_same_v<T, GraphOp::Project>) {
          for (const auto& item : node.items) expr(item.expr);
        } else if constexpr (std::is_same_v<T, GraphOp::With>) {
          for (const auto& item : node.items) expr(item.expr);
          maybe(node.where_predicate);
        } else if constexpr (std::is_same_v<T, GraphOp::Aggregate>) {
          for (const auto id : node.group_by) expr(id);
          for (const auto& agg : node.aggs) {
            maybe(agg.arg);
            maybe(agg.percentile);
          }
        } else if constexpr (std::is_same_v<T, GraphOp::Sort>) {
          for (const auto& key : node.keys) expr(key.expr);
        } else if constexpr (std::is_same_v<T, GraphOp::LimitExpr> ||
                             std::is_same_v<T, GraphOp::SkipExpr>) {
          expr(node.expr);
        } else if constexpr (std::is_same_v<T, GraphOp::Optional> ||
                             std::is_same_v<T, GraphOp::Exists> ||
                             std::is_same_v<T, GraphOp::PatternComprehension>) {
          plan_variables(*node.child, vars);
        } else if constexpr (std::is_same_v<T, GraphOp::ListElementPatternComprehension>) {
          expr(node.list_expr);
          maybe(node.filter);
          maybe(node.projection);
          plan_variables(*node.child, vars);
        } else if constexpr (std::is_same_v<T, GraphOp::Union>) {
          for (const auto& input : node.inputs) plan_variables(input, vars);
        } else if constexpr (std::is_same_v<T, GraphOp::Unwind>) {
          expr(node.list_expr);
        } else if constexpr (std::is_same_v<T, GraphOp::Call>) {
          for (const auto id : node.args) expr(id);
        } else if constexpr (std::is_same_v<T, GraphOp::Create>) {
          pattern(node.pattern);
        } else if constexpr (std::is_same_v<T, GraphOp::Merge>) {
          pattern(node.pattern);
          for (const auto* actions : {&node.on_create, &node.on_match}) {
            for (const auto& action : *actions) {
              std::visit(
                  [&](const auto& item) {
                    using A = std::decay_t<decltype(item)>;
                    var(item.target);
                    if constexpr (std::is_same_v<A, ir::SetPropItem>) expr(item.value);
                    if constexpr (std::is_same_v<A, ir::SetMapItem>) expr(item.map);
                  },
                  action.value);
            }
          }
        } else if constexpr (std::is_same_v<T, GraphOp::Delete>) {
          for (const auto id : node.vars) var(id);
          for (const auto id : node.exprs) expr(id);
        } else if constexpr (std::is_same_v<T, GraphOp::Set>) {
          for (const auto& item : node.items) {
            var(item.target);
            expr(item.value);
          }
          for (const auto& item : node.map_items) {
            var(item.target);
            expr(item.map);
          }
          for (const auto& item : node.label_items) var(item.target);
        } else if constexpr (std::is_same_v<T, GraphOp::Remove>) {
          for (const auto& item : node.items) var(item.target);
          for (const auto& item : node.label_items) var(item.target);
        } else {
          // Limit, Skip and their parameter forms name no variable.
          static_assert(std::is_same_v<T, GraphOp::Limit> || std::is_same_v<T, GraphOp::Skip> ||
                        std::is_same_v<T, GraphOp::LimitParam> ||
                        std::is_same_v<T, GraphOp::SkipParam>);
        }
      },
      op.value);
}

void plan_variables(const ir::GraphPlan& plan, Vars& vars) {
  for (const auto& op : plan.ops) op_variables(op, plan.exprs, vars);
}

std::optional<ir::VarId> graph_read_output(const ir::GraphOp& op) {
  if (const auto* p = op.get_if<ir::GraphOp::PatternComprehension>()) return p->output;
  if (const auto* l = op.get_if<ir::GraphOp::ListElementPatternComprehension>()) return l->output;
  return std::nullopt;
}

}  // namespace

std::span<const ir::GraphOp> graph_reads_of_clause(const WriteContext& context, size_t position) {
  const auto& ops = context.plan->ops;
  if (position >= ops.size()) return {};
  Vars own;
  op_variables(ops[position], context.plan->exprs, own);
  size_t first = position;
  bool read = false;
  while (first > 0) {
    const auto output = graph_read_output(ops[first - 1]);
    if (!output) break;
    read = read || own.contains(output->value);
    --first;
  }
  if (!read) return {};
  return std::span(ops).subspan(first, position - first);
}

RunReads reads_from_clause(const WriteContext& context, size_t position) {
  RunReads reads;
  const auto& ops = context.plan->ops;
  if (position >= ops.size()) return reads;
  Vars vars;
  for (size_t i = position; i < ops.size(); ++i) op_variables(ops[i], context.plan->exprs, vars);
  const auto columns_of = [&](const Vars& named) {
    std::set<std::string> columns;
    for (const auto var : named) {
      const auto bound = context.bindings->find(ir::VarId{var});
      if (bound != context.bindings->end()) columns.insert(bound->second);
    }
    return columns;
  };
  Vars own;
  op_variables(ops[position], context.plan->exprs, own);
  reads.columns = columns_of(vars);
  reads.clause_columns = columns_of(own);
  reads.unknown_entities = !graph_reads_of_clause(context, position).empty();
  return reads;
}

Status reread_graph_values(const WriteContext& context, WriteState& state,
                           std::span<const ir::GraphOp> reads, WorkingRows& rows) {
  if (reads.empty()) return ok();
  // The values the reads made for these rows before go: the reads bind them anew.
  std::set<std::string> made;
  for (const auto& op : reads) {
    const auto bound = context.bindings->find(*graph_read_output(op));
    if (bound != context.bindings->end()) made.insert(bound->second);
  }
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  std::vector<relational::QualifiedField> fields;
  arrow::ArrayVector columns;
  for (size_t i = 0; i < rows.schema->size(); ++i) {
    const auto& field = rows.schema->at(i);
    if (!field.qualifier && made.contains(field.field->name())) continue;
    fields.push_back(field);
    columns.push_back(batch->column(static_cast<int>(i)));
  }
  auto schema = relational::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  WorkingRows kept{*schema, {arrow::RecordBatch::Make((*schema)->to_arrow(), batch->num_rows(),
                                                      std::move(columns))}};
  KW_ASSIGN_OR_RETURN(const auto pending, PendingReads::open(context, state));
  KW_ASSIGN_OR_RETURN(rows, run_ops_over_rows(pending->context(), reads, kept));
  return ok();
}

RunReads clause_run_reads(const WriteContext& context, WriteState& state, size_t position) {
  auto reads = reads_from_clause(context, position);
  const auto graph_reads = graph_reads_of_clause(context, position);
  if (!graph_reads.empty()) {
    reads.reread = [&context, &state, graph_reads](WorkingRows& rows) {
      return reread_graph_values(context, state, graph_reads, rows);
    };
  }
  return reads;
}

size_t position_of_merge(const WriteContext& context, const ir::GraphOp::Merge& merge) {
  const auto& ops = context.plan->ops;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].get_if<ir::GraphOp::Merge>() == &merge) return i;
  }
  return ops.size();
}

}  // namespace kw::exec::driver
