// The variables the clauses of a plan name, for what a write clause's runs must keep up to date.

#include "exec/driver/clause_reads.h"

#include <arrow/api.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "exec/driver/held_entities.h"
#include "exec/driver/pending_reads.h"
#include "exec/driver/write_rows.h"

namespace kw::exec::driver {

namespace {

using Vars = std::set<uint32_t>;

// The expressions a node of the arena refers to.
std::vector<ir::ExprId> children_of(const ir::IrExpr& expr) {
  std::vector<ir::ExprId> out;
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, ir::IrExpr::PropertyAccess>) {
          out.push_back(node.base);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::BinaryOp>) {
          out = {node.left, node.right};
        } else if constexpr (std::is_same_v<T, ir::IrExpr::UnaryOp>) {
          out.push_back(node.expr);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::FunctionCall>) {
          out = node.args;
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Case>) {
          if (node.operand) out.push_back(*node.operand);
          for (const auto& arm : node.arms) {
            out.push_back(arm.when);
            out.push_back(arm.then);
          }
          if (node.else_expr) out.push_back(*node.else_expr);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::ListLiteral>) {
          out = node.items;
        } else if constexpr (std::is_same_v<T, ir::IrExpr::MapLiteral>) {
          for (const auto& [key, value] : node.entries) out.push_back(value);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Quantifier>) {
          out = {node.list, node.predicate};
        } else if constexpr (std::is_same_v<T, ir::IrExpr::ListComprehension>) {
          out.push_back(node.list);
          if (node.filter) out.push_back(*node.filter);
          if (node.projection) out.push_back(*node.projection);
        }
      },
      expr.value);
  return out;
}

void plan_variables(const ir::GraphPlan& plan, Vars& vars);

bool is_size_call(const ir::IrExpr::FunctionCall& call) {
  if (call.args.size() != 1 || call.name.size() != 4) return false;
  std::string name = call.name;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "size";
}

// The variables an expression reads the values of; with `counted_only` a list only counted
// (`size(ns)`) is not read for what it holds.
void value_variables(const ir::ExprArena& arena, ir::ExprId id, Vars& vars, bool counted_only) {
  const auto& expr = arena.at(id);
  if (counted_only) {
    const auto* call = expr.get_if<ir::IrExpr::FunctionCall>();
    if (call != nullptr && is_size_call(*call) &&
        arena.at(call->args.front()).get_if<ir::IrExpr::VarRef>()) {
      return;
    }
  }
  if (const auto* ref = expr.get_if<ir::IrExpr::VarRef>()) {
    vars.insert(ref->var.value);
    return;
  }
  for (const auto child : children_of(expr)) value_variables(arena, child, vars, counted_only);
}

// The variables the operation names; with `counted_only`, not those only counted.
void op_variables(const ir::GraphOp& op, const ir::ExprArena& arena, Vars& vars,
                  bool counted_only = false) {
  using ir::GraphOp;
  const auto expr = [&](ir::ExprId id) { value_variables(arena, id, vars, counted_only); };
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
        if constexpr (std::is_same_v<T, GraphOp::NodeScan> ||
                      std::is_same_v<T, GraphOp::EdgeScan> ||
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

// What a graph read may see of the entities it meets.
struct SeenProperties {
  std::set<std::string> names;
  bool every = false;  // a whole entity, or a property named only at run time
  bool labels = false;
};

// What the expressions of an arena read of entities: the properties they access by name, and
// everything where a variable's value is used whole (an entity or path shown or passed on).
void arena_reads(const ir::ExprArena& arena, const std::map<uint32_t, std::string>& prop_names,
                 SeenProperties& out) {
  std::vector<bool> whole(arena.size(), false);
  std::vector<bool> referred(arena.size(), false);
  for (size_t i = 0; i < arena.size(); ++i) {
    const auto& expr = arena.at(ir::ExprId{static_cast<uint32_t>(i)});
    if (const auto* access = expr.get_if<ir::IrExpr::PropertyAccess>()) {
      const auto name = prop_names.find(access->prop.value);
      if (name == prop_names.end()) {
        out.every = true;
      } else {
        out.names.insert(name->second);
      }
      referred[access->base.value] = true;
      continue;
    }
    for (const auto child : children_of(expr)) {
      referred[child.value] = true;
      whole[child.value] = true;
    }
  }
  for (size_t i = 0; i < arena.size(); ++i) {
    const auto& expr = arena.at(ir::ExprId{static_cast<uint32_t>(i)});
    if (!expr.get_if<ir::IrExpr::VarRef>()) continue;
    // A variable an operation takes itself, or an expression passes on whole.
    if (whole[i] || !referred[i]) {
      out.every = true;
      out.labels = true;
    }
  }
}

// What the graph read's plan reads of its entities: every expression of its operations, and
// the labels its scans require.
void plan_reads(const ir::GraphPlan& plan, const std::map<uint32_t, std::string>& prop_names,
                SeenProperties& out) {
  for (const auto& op : plan.ops) {
    if (const auto* scan = op.get_if<ir::GraphOp::NodeScan>(); scan && scan->ty) out.labels = true;
    if (const auto* p = op.get_if<ir::GraphOp::PatternComprehension>()) {
      plan_reads(*p->child, prop_names, out);
    } else if (const auto* l = op.get_if<ir::GraphOp::ListElementPatternComprehension>()) {
      plan_reads(*l->child, prop_names, out);
    } else if (const auto* o = op.get_if<ir::GraphOp::Optional>()) {
      plan_reads(*o->child, prop_names, out);
    } else if (const auto* e = op.get_if<ir::GraphOp::Exists>()) {
      plan_reads(*e->child, prop_names, out);
    }
  }
  arena_reads(plan.exprs, prop_names, out);
}

// Whether what the clause writes may change what the read sees.
bool clause_changes_reads(const ir::GraphOp& clause, const SeenProperties& seen) {
  // Any other clause may, a MERGE too: what its pattern creates is there for its actions to meet.
  const auto* set = clause.get_if<ir::GraphOp::Set>();
  if (set == nullptr) return true;
  std::set<std::string> names;
  for (const auto& item : set->items) names.insert(item.prop_name);
  const bool every = !set->map_items.empty();
  const bool labels = !set->label_items.empty();
  if (labels && seen.labels) return true;
  if (every) return seen.every || !seen.names.empty();
  if (seen.every) return !names.empty();
  return std::any_of(names.begin(), names.end(),
                     [&](const auto& name) { return seen.names.contains(name); });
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
  // Reads that nothing the clause writes can change keep the values made once before it.
  static const std::map<uint32_t, std::string> kNoNames;
  const auto* lowerer = context.lowerer;
  const auto& prop_names = lowerer != nullptr && lowerer->graph_catalog
                               ? lowerer->graph_catalog->property_names
                               : kNoNames;
  SeenProperties seen;
  for (size_t i = first; i < position; ++i) {
    if (const auto* p = ops[i].get_if<ir::GraphOp::PatternComprehension>()) {
      plan_reads(*p->child, prop_names, seen);
    } else if (const auto* l = ops[i].get_if<ir::GraphOp::ListElementPatternComprehension>()) {
      plan_reads(*l->child, prop_names, seen);
      seen.every = true;
    }
  }
  if (!clause_changes_reads(ops[position], seen)) return {};
  return std::span(ops).subspan(first, position - first);
}

RunReads reads_from_clause(const WriteContext& context, size_t position) {
  RunReads reads;
  const auto& ops = context.plan->ops;
  if (position >= ops.size()) return reads;
  Vars vars;
  for (size_t i = position; i < ops.size(); ++i) {
    op_variables(ops[i], context.plan->exprs, vars, true);
  }
  const auto columns_of = [&](const Vars& named) {
    std::set<std::string> columns;
    for (const auto var : named) {
      const auto bound = context.bindings->find(ir::VarId{var});
      if (bound != context.bindings->end()) columns.insert(bound->second);
    }
    return columns;
  };
  Vars own;
  op_variables(ops[position], context.plan->exprs, own, true);
  reads.columns = columns_of(vars);
  reads.clause_columns = columns_of(own);
  reads.unknown_entities = !graph_reads_of_clause(context, position).empty();
  if (const auto* lowerer = context.lowerer) {
    reads.label_name = [lowerer](uint32_t id) { return lowerer->label_name(ir::TypeId{id}); };
  }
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
  WorkingRows kept = rows;
  KW_TRY(drop_columns(kept, made));
  KW_ASSIGN_OR_RETURN(const auto pending, PendingReads::open(context, state));
  KW_ASSIGN_OR_RETURN(rows, run_ops_over_rows(pending->context(), reads, kept));
  return ok();
}

bool made_for_merge_actions(const WriteContext& context, size_t position, size_t read) {
  const auto& ops = context.plan->ops;
  if (position >= ops.size() || read >= position) return false;
  const auto* merge = ops[position].get_if<ir::GraphOp::Merge>();
  const auto output = graph_read_output(ops[read]);
  if (merge == nullptr || !output) return false;
  const auto reads = graph_reads_of_clause(context, position);
  if (reads.empty() || &ops[read] < reads.data()) return false;
  // The pattern's own values are made before it is looked up.
  ir::GraphOp::Merge pattern_only = *merge;
  pattern_only.on_create.clear();
  pattern_only.on_match.clear();
  Vars pattern;
  op_variables(ir::GraphOp(pattern_only), context.plan->exprs, pattern);
  return !pattern.contains(output->value);
}

std::set<std::string> merge_action_read_columns(const WriteContext& context, size_t position) {
  std::set<std::string> columns;
  const auto reads = graph_reads_of_clause(context, position);
  if (reads.empty()) return columns;
  const size_t first = static_cast<size_t>(reads.data() - context.plan->ops.data());
  for (size_t i = 0; i < reads.size(); ++i) {
    if (!made_for_merge_actions(context, position, first + i)) continue;
    const auto bound = context.bindings->find(*graph_read_output(reads[i]));
    if (bound != context.bindings->end()) columns.insert(bound->second);
  }
  return columns;
}

Status ItemGraphReads::reread_all(WorkingRows& rows) const {
  if (!reread) return ok();
  std::vector<size_t> every(reads.size());
  for (size_t i = 0; i < every.size(); ++i) every[i] = i;
  return reread(rows, every);
}

ItemGraphReads item_graph_reads(const WriteContext& context, WriteState& state,
                                size_t position) {
  ItemGraphReads out;
  const auto reads = graph_reads_of_clause(context, position);
  if (reads.empty()) return out;
  static const std::map<uint32_t, std::string> kNoNames;
  const auto* lowerer = context.lowerer;
  const auto& prop_names = lowerer != nullptr && lowerer->graph_catalog
                               ? lowerer->graph_catalog->property_names
                               : kNoNames;
  for (size_t j = 0; j < reads.size(); ++j) {
    const auto& op = reads[j];
    SeenProperties seen;
    if (const auto* p = op.get_if<ir::GraphOp::PatternComprehension>()) {
      plan_reads(*p->child, prop_names, seen);
    } else if (const auto* l = op.get_if<ir::GraphOp::ListElementPatternComprehension>()) {
      plan_reads(*l->child, prop_names, seen);
      seen.every = true;
    }
    ItemGraphReads::Read read{graph_read_output(op)->value, std::move(seen.names), seen.every,
                              seen.labels, {}};
    // A read taking an earlier one's values sees what that one sees.
    Vars named;
    op_variables(op, context.plan->exprs, named);
    for (size_t i = 0; i < j; ++i) {
      if (!named.contains(out.reads[i].output)) continue;
      read.needs.push_back(i);
      read.properties.insert(out.reads[i].properties.begin(), out.reads[i].properties.end());
      read.every_property = read.every_property || out.reads[i].every_property;
      read.labels = read.labels || out.reads[i].labels;
    }
    out.reads.push_back(std::move(read));
  }
  Vars after;
  for (size_t i = position + 1; i < context.plan->ops.size(); ++i) {
    op_variables(context.plan->ops[i], context.plan->exprs, after);
  }
  out.all_together = std::any_of(out.reads.begin(), out.reads.end(),
                                 [&](const auto& read) { return after.contains(read.output); });
  out.reread = [&context, &state, reads](WorkingRows& rows, const std::vector<size_t>& which) {
    if (which.size() == reads.size()) return reread_graph_values(context, state, reads, rows);
    std::vector<ir::GraphOp> some;
    some.reserve(which.size());
    for (const size_t i : which) some.push_back(reads[i]);
    return reread_graph_values(context, state, some, rows);
  };
  return out;
}

namespace {

// A variable no operation of the plan names, for values the runs make for themselves.
uint32_t unused_variable(const ir::GraphPlan& plan) {
  Vars vars;
  plan_variables(plan, vars);
  for (const auto& [var, name] : plan.variable_names) vars.insert(var.value);
  return vars.empty() ? 0 : *vars.rbegin() + 1;
}

// The ops of a read's plan that meet entities, with the entities they bind, filters dropped:
// scans and expansions, and the footprints of the reads inside (a comprehension's, or an
// existential subquery's or pattern predicate's). None for a plan of another shape.
bool footprint_ops(const ir::GraphPlan& plan, size_t end, const ir::ProjectItem& item,
                   uint32_t& spare, std::vector<ir::GraphOp>& ops, Vars& entities);

// A comprehension over `child`'s ops up to `end` whose value is every entity they may meet,
// whatever the values the clause writes, as a map: its filters dropped.
std::optional<ir::GraphOp> footprint_plan(const ir::GraphPlan& child, size_t end,
                                          ir::ProjectItem item, ir::VarId output,
                                          uint32_t& spare) {
  ir::GraphPlan plan = child;
  std::vector<ir::GraphOp> ops;
  Vars entities;
  if (!footprint_ops(child, end, item, spare, ops, entities)) return std::nullopt;
  // A map, not a list: nodes and relationships of different shapes keep their own types.
  std::vector<std::pair<std::string, ir::ExprId>> entries;
  for (const auto var : entities) {
    std::string key(1, 'v');
    key.append(std::to_string(var));
    entries.emplace_back(std::move(key), plan.exprs.push(ir::IrExpr::VarRef{{var}}));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  item.expr = plan.exprs.push(ir::IrExpr::MapLiteral{std::move(entries)});
  ops.push_back(ir::GraphOp::Project{{item}, false});
  plan.ops = std::move(ops);
  return ir::GraphOp(ir::GraphOp::PatternComprehension{ir::Box<ir::GraphPlan>(std::move(plan)),
                                                       output});
}

bool footprint_ops(const ir::GraphPlan& plan, size_t end, const ir::ProjectItem& item,
                   uint32_t& spare, std::vector<ir::GraphOp>& ops, Vars& entities) {
  for (size_t i = 0; i < end; ++i) {
    const auto& op = plan.ops[i];
    if (op.get_if<ir::GraphOp::Filter>()) continue;
    if (const auto* scan = op.get_if<ir::GraphOp::NodeScan>()) {
      entities.insert(scan->var.value);
    } else if (const auto* expand = op.get_if<ir::GraphOp::Expand>()) {
      entities.insert({expand->src.value, expand->edge.value, expand->dst.value});
    } else if (const auto* nested = op.get_if<ir::GraphOp::PatternComprehension>()) {
      // A comprehension inside meets entities of its own, which its values (a filter's or the
      // projection's) depend on: its footprint is part of this one.
      const auto& inner = *nested->child;
      if (inner.ops.empty() || !inner.ops.back().get_if<ir::GraphOp::Project>()) return false;
      const auto& inner_item = inner.ops.back().get_if<ir::GraphOp::Project>()->items.front();
      auto footprint =
          footprint_plan(inner, inner.ops.size() - 1, inner_item, nested->output, spare);
      if (!footprint) return false;
      entities.insert(nested->output.value);
      ops.push_back(std::move(*footprint));
      continue;
    } else if (const auto* exists = op.get_if<ir::GraphOp::Exists>()) {
      // So does an existential subquery or pattern predicate, whose answer the filter after it
      // reads: in place of the test, the entities it may meet, under a variable of its own.
      const ir::VarId output{spare++};
      const auto& inner = *exists->child;
      auto footprint = footprint_plan(inner, inner.ops.size(), item, output, spare);
      if (!footprint) return false;
      entities.insert(output.value);
      ops.push_back(std::move(*footprint));
      continue;
    } else if (!op.get_if<ir::GraphOp::RelationshipUnique>()) {
      return false;
    }
    ops.push_back(op);
  }
  return true;
}

// The pattern comprehension's plan with every entity it may meet as its value; none for a plan
// of another shape.
std::optional<ir::GraphOp> footprint_of(const ir::GraphOp& read, ir::VarId output,
                                        uint32_t& spare) {
  const auto* comprehension = read.get_if<ir::GraphOp::PatternComprehension>();
  if (comprehension == nullptr) return std::nullopt;
  const auto& child = *comprehension->child;
  if (child.ops.empty() || !child.ops.back().get_if<ir::GraphOp::Project>()) return std::nullopt;
  const auto& item = child.ops.back().get_if<ir::GraphOp::Project>()->items.front();
  return footprint_plan(child, child.ops.size() - 1, item, output, spare);
}

}  // namespace

Status apply_clause_in_runs(const WriteContext& context, WriteState& state, size_t position,
                            WorkingRows& rows, const std::vector<ir::VarId>& targets,
                            const std::function<Status(WorkingRows&, int64_t)>& step,
                            bool step_reads_graph, const ReadWaits* waits,
                            bool row_by_row) {
  auto reads = reads_from_clause(context, position);
  reads.step_reads_graph = step_reads_graph;
  std::vector<ir::GraphOp> graph_reads;
  // Per read kept here, the variables whose writes by an earlier row it waits for; every one
  // when none.
  std::vector<std::optional<std::set<uint32_t>>> graph_waits;
  const auto all_reads = graph_reads_of_clause(context, position);
  const size_t first =
      all_reads.empty() ? 0 : static_cast<size_t>(all_reads.data() - context.plan->ops.data());
  for (size_t i = 0; i < all_reads.size(); ++i) {
    // The whole MERGE makes its actions' graph reads itself, over the rows its pattern binds.
    if (step_reads_graph && made_for_merge_actions(context, position, first + i)) continue;
    graph_reads.push_back(all_reads[i]);
    graph_waits.push_back(waits != nullptr && i < waits->size() ? (*waits)[i] : std::nullopt);
  }
  // Only the reads left here meet entities the rows do not hold; the actions' own reads are
  // made again by the actions' runs. Of those, only a read an earlier row's write may reach
  // before the read is made again has a row wait for that write.
  std::vector<size_t> watched;
  std::optional<std::set<uint32_t>> watched_targets = std::set<uint32_t>{};
  for (size_t i = 0; i < graph_reads.size(); ++i) {
    if (graph_waits[i] && graph_waits[i]->empty()) continue;
    watched.push_back(i);
    if (!graph_waits[i]) {
      watched_targets.reset();
    } else if (watched_targets) {
      watched_targets->insert(graph_waits[i]->begin(), graph_waits[i]->end());
    }
  }
  reads.unknown_entities = !watched.empty();
  reads.unknown_targets = watched_targets;
  if (graph_reads.empty()) return apply_in_runs(context, rows, targets, state, step, reads);
  reads.reread = [&context, &state, graph_reads](WorkingRows& part) {
    return reread_graph_values(context, state, graph_reads, part);
  };
  for (size_t i = 0; i < graph_reads.size(); ++i) {
    const auto bound = context.bindings->find(*graph_read_output(graph_reads[i]));
    if (bound == context.bindings->end()) continue;
    reads.transient.insert(bound->second);
    // The entities a read's values hold wait as the read does: it is made again for them.
    if (graph_waits[i]) reads.holder_targets[bound->second] = *graph_waits[i];
  }
  if (row_by_row) {
    reads.unknown_entities = true;
    reads.unknown_targets.reset();
  }
  if (watched.empty() || row_by_row) {
    return apply_in_runs(context, rows, targets, state, step, reads);
  }
  // The entities each row's reads may meet, as a value the runs look into like any other; a
  // read whose entities cannot be told makes every row after a write start a run.
  std::vector<ir::GraphOp> footprints;
  // A clause in runs inside another's (a MERGE's actions) keeps the footprints of the outer.
  uint32_t next = std::max(unused_variable(*context.plan), state.spare_variable);
  std::vector<ir::VarId> outputs;
  for (const size_t i : watched) {
    const ir::VarId output{next++};
    auto footprint = footprint_of(graph_reads[i], output, next);
    if (!footprint) break;
    footprints.push_back(std::move(*footprint));
    outputs.push_back(output);
  }
  state.spare_variable = next;
  if (footprints.size() != watched.size() || !reads.clause_columns || !reads.columns) {
    return apply_in_runs(context, rows, targets, state, step, reads);
  }
  reads.unknown_entities = false;
  reads.unknown_targets.reset();
  {
    KW_ASSIGN_OR_RETURN(const auto pending, PendingReads::open(context, state));
    KW_ASSIGN_OR_RETURN(rows, run_ops_over_rows(pending->context(), footprints, rows));
  }
  std::set<std::string> made;
  for (size_t k = 0; k < outputs.size(); ++k) {
    const auto bound = context.bindings->find(outputs[k]);
    if (bound == context.bindings->end()) continue;
    made.insert(bound->second);
    if (const auto& only = graph_waits[watched[k]]) reads.holder_targets[bound->second] = *only;
    context.bindings->erase(bound);
  }
  reads.clause_columns->insert(made.begin(), made.end());
  reads.columns->insert(made.begin(), made.end());
  reads.transient.insert(made.begin(), made.end());
  KW_TRY(apply_in_runs(context, rows, targets, state, step, reads));
  // The footprints served the runs alone.
  return drop_columns(rows, made);
}

Result<std::optional<ReadFootprints>> graph_read_footprints(const WriteContext& context,
                                                            WriteState& state, size_t position,
                                                            const WorkingRows& rows) {
  using Out = std::optional<ReadFootprints>;
  const auto reads = graph_reads_of_clause(context, position);
  uint32_t next = std::max(unused_variable(*context.plan), state.spare_variable);
  std::vector<ir::GraphOp> footprints;
  std::vector<ir::VarId> outputs;
  for (const auto& read : reads) {
    const ir::VarId output{next++};
    auto footprint = footprint_of(read, output, next);
    if (!footprint) return Out{};
    footprints.push_back(std::move(*footprint));
    outputs.push_back(output);
  }
  state.spare_variable = next;
  WorkingRows made;
  {
    KW_ASSIGN_OR_RETURN(const auto pending, PendingReads::open(context, state));
    KW_ASSIGN_OR_RETURN(made, run_ops_over_rows(pending->context(), footprints, rows));
  }
  ReadFootprints out(static_cast<size_t>(rows.row_count()));
  bool walked = true;
  KW_ASSIGN_OR_RETURN(const auto batch, single_batch(made));
  for (size_t k = 0; k < outputs.size(); ++k) {
    const auto bound = context.bindings->find(outputs[k]);
    if (bound == context.bindings->end()) {
      walked = false;
      continue;
    }
    const auto index = made.schema->index_of(std::nullopt, bound->second);
    context.bindings->erase(bound);
    if (!index || batch->num_rows() != static_cast<int64_t>(rows.row_count())) {
      walked = false;
      continue;
    }
    walked = walked && for_each_held_entity(*batch->column(static_cast<int>(*index)),
                                            [&](int64_t row, const storage::EntityUuid& uuid) {
                                              out[static_cast<size_t>(row)].emplace_back(uuid, k);
                                            });
  }
  if (!walked) return Out{};
  return Out{std::move(out)};
}

size_t position_of_merge(const WriteContext& context, const ir::GraphOp::Merge& merge) {
  const auto& ops = context.plan->ops;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].get_if<ir::GraphOp::Merge>() == &merge) return i;
  }
  return ops.size();
}

}  // namespace kw::exec::driver
