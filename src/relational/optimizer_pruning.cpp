/*
 * Narrows a plan from the root down by passing each node the set of its output positions that are
 * read above it. A node turns that set into one for each input, adding the columns its own
 * expressions read, and is rebuilt over the narrowed inputs. Expressions name their columns
 * instead of holding positions, so they can be reused over a narrower schema. An empty set and
 * none are opposites: the first asks for rows without any particular column, the second for every
 * column.
 */
#include "relational/optimizer_pruning.h"

#include <optional>
#include <set>

namespace kw::relational {

namespace {

// Output positions a node's parent reads; none means every column.
using Needed = std::optional<std::set<size_t>>;

Needed all_columns() { return std::nullopt; }

// Adds the positions in `schema` of the columns the expressions read. False when a column does
// not resolve there, so the caller keeps everything rather than guess.
bool note_columns(const std::vector<Expr>& exprs, const PlanSchema& schema, std::set<size_t>& out) {
  // On failure `out` may already hold some positions, so callers must drop the set and not use it
  // in part.
  for (const auto& e : exprs) {
    for (const auto& c : expr_columns(e)) {
      const auto i = schema.maybe_index_of_column(c);
      if (!i) return false;
      out.insert(*i);
    }
  }
  return true;
}

// The parent's needs plus the columns the node's own expressions read, over a schema the node
// passes through unchanged.
Needed with_exprs(const Needed& needed, const std::vector<Expr>& exprs, const PlanSchema& schema) {
  if (!needed) return all_columns();
  std::set<size_t> out = *needed;
  if (!note_columns(exprs, schema, out)) return all_columns();
  return out;
}

Needed from_exprs(const std::vector<Expr>& exprs, const PlanSchema& schema) {
  std::set<size_t> out;
  if (!note_columns(exprs, schema, out)) return all_columns();
  return out;
}

// `needed` counts positions in the plan's schema before pruning. The result may hold more columns
// than asked for, such as one that only a filter reads, so parents find their columns by name
// afterwards.
RelResult<LogicalPlan> prune(const LogicalPlan& plan, const Needed& needed);

RelResult<LogicalPlan> prune_scan(const LogicalPlan& plan, const TableScan& scan,
                                  const Needed& needed) {
  std::set<size_t> used;
  if (needed) used = *needed;
  if (!note_columns(scan.filters, *scan.schema, used)) return plan;
  // A scan keeps at least one column so that its batches still count rows.
  if (!needed || used.size() >= scan.schema->size()) return plan;
  // The schema has a column 0 here, since an empty schema has already left through the size check
  // above.
  if (used.empty()) used.insert(0);
  std::vector<size_t> projection;
  std::vector<QualifiedField> fields;
  for (const size_t i : used) {
    // Positions in the scan's schema are mapped through an earlier projection: with [4, 7, 9] and
    // used {0, 2}, the new one is [4, 9]. The set is ordered, so columns keep their relative
    // order.
    projection.push_back(scan.projection ? (*scan.projection)[i] : i);
    fields.push_back(scan.schema->at(i));
  }
  TableScan narrowed = scan;
  narrowed.projection = std::move(projection);
  KW_ASSIGN_OR_RETURN(narrowed.schema, PlanSchema::make(std::move(fields), scan.schema->metadata()));
  return make_plan({std::move(narrowed)});
}

RelResult<LogicalPlan> prune_projection(const Projection& p, const Needed& needed) {
  std::vector<Expr> exprs;
  if (!needed) {
    exprs = p.exprs;
  } else {
    for (size_t i = 0; i < p.exprs.size(); ++i) {
      if (needed->contains(i)) exprs.push_back(p.exprs[i]);
    }
    // An inner projection keeps one output so that its rows are still counted.
    if (exprs.empty() && !p.exprs.empty()) exprs.push_back(p.exprs.front());
  }
  // The input's needs come from the outputs that are left, so columns read only by dropped outputs
  // can go too.
  KW_ASSIGN_OR_RETURN(auto input, prune(p.input, from_exprs(exprs, *p.input.schema())));
  return make_projection(std::move(input), std::move(exprs));
}

RelResult<LogicalPlan> prune_join(const LogicalPlan& plan, const Join& j, const Needed& needed) {
  const auto& left = *j.left.schema();
  const auto& right = *j.right.schema();
  const bool left_only = j.join_type == JoinType::kLeftSemi || j.join_type == JoinType::kLeftAnti;
  Needed l = all_columns();
  Needed r = all_columns();
  if (needed) {
    std::set<size_t> ls;
    std::set<size_t> rs;
    bool ok = true;
    for (const size_t i : *needed) {
      // The join's output is the left columns followed by the right ones: with 4 on the left,
      // needed {1, 5} asks for left 1 and right 1.
      if (i < left.size()) {
        ls.insert(i);
      } else if (!left_only) {
        rs.insert(i - left.size());
      }
    }
    for (const auto& [a, b] : j.on) {
      ok = ok && note_columns({a}, left, ls) && note_columns({b}, right, rs);
    }
    if (j.filter) {
      for (const auto& c : expr_columns(*j.filter)) {
        if (const auto i = left.maybe_index_of_column(c)) {
          ls.insert(*i);
        } else if (const auto k = right.maybe_index_of_column(c)) {
          rs.insert(*k);
        } else {
          ok = false;
        }
      }
    }
    // If a key or filter column did not resolve, the sets are incomplete and both inputs keep all
    // their columns.
    if (ok) {
      l = std::move(ls);
      r = std::move(rs);
    }
  }
  KW_ASSIGN_OR_RETURN(auto new_left, prune(j.left, l));
  KW_ASSIGN_OR_RETURN(auto new_right, prune(j.right, r));
  return plan.with_new_exprs(plan.expressions(), {std::move(new_left), std::move(new_right)});
}

RelResult<LogicalPlan> prune_extension(const LogicalPlan& plan, const Extension& x,
                                       const Needed& needed) {
  const auto inputs = x.node->inputs();
  std::vector<size_t> used;
  if (needed) {
    used.assign(needed->begin(), needed->end());
  } else {
    for (size_t i = 0; i < x.node->schema()->size(); ++i) used.push_back(i);
  }
  // The node is asked even when all its outputs are needed, as it may still not read every input
  // column. An input it gives no answer for is kept whole.
  const auto per_input = x.node->necessary_children_exprs(used);
  std::vector<LogicalPlan> pruned;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Needed n = all_columns();
    if (per_input && i < per_input->size()) {
      n = std::set<size_t>((*per_input)[i].begin(), (*per_input)[i].end());
    }
    KW_ASSIGN_OR_RETURN(auto in, prune(inputs[i], n));
    pruned.push_back(std::move(in));
  }
  const auto* prunable = dynamic_cast<const ColumnPrunableNode*>(x.node.get());
  if (!per_input || prunable == nullptr) {
    return plan.with_new_exprs(plan.expressions(), std::move(pruned));
  }
  KW_ASSIGN_OR_RETURN(auto node, prunable->with_used_outputs(used, std::move(pruned)));
  return make_extension(std::move(node));
}

RelResult<LogicalPlan> prune(const LogicalPlan& plan, const Needed& needed) {
  if (const auto* s = plan.as<TableScan>()) return prune_scan(plan, *s, needed);
  if (const auto* p = plan.as<Projection>()) return prune_projection(*p, needed);
  if (const auto* j = plan.as<Join>()) return prune_join(plan, *j, needed);
  if (const auto* x = plan.as<Extension>()) return prune_extension(plan, *x, needed);
  std::vector<LogicalPlan> inputs = plan.inputs();
  if (inputs.empty()) return plan;
  // This default is what keeps results right for a Distinct: rows (1, a) and (1, b) are two, but
  // would be one without the second column. An aggregate replaces it with the columns its
  // expressions read and ignores `needed`, as it keeps all its outputs.
  Needed below = all_columns();
  if (const auto* f = plan.as<Filter>()) {
    below = with_exprs(needed, {f->predicate}, *f->input.schema());
  } else if (const auto* s = plan.as<Sort>()) {
    below = with_exprs(needed, plan.expressions(), *s->input.schema());
  } else if (plan.as<Limit>()) {
    below = needed;
  } else if (const auto* a = plan.as<Aggregate>()) {
    below = from_exprs(plan.expressions(), *a->input.schema());
  } else if (const auto* c = plan.as<CrossJoin>(); c && needed) {
    const size_t split = c->left.schema()->size();
    std::set<size_t> l;
    std::set<size_t> r;
    for (const size_t i : *needed) (i < split ? l : r).insert(i < split ? i : i - split);
    KW_ASSIGN_OR_RETURN(auto new_left, prune(c->left, l));
    KW_ASSIGN_OR_RETURN(auto new_right, prune(c->right, r));
    return plan.with_new_exprs({}, {std::move(new_left), std::move(new_right)});
  }
  // Distinct, unions, unnesting and aliases read every column of their inputs.
  bool changed = false;
  for (auto& in : inputs) {
    KW_ASSIGN_OR_RETURN(auto n, prune(in, below));
    changed = changed || n.shared() != in.shared();
    in = std::move(n);
  }
  if (!changed) return plan;
  return plan.with_new_exprs(plan.expressions(), std::move(inputs));
}

class PruneColumns final : public OptimizerRule {
 public:
  std::string name() const override { return "optimize_projections"; }
  RelResult<LogicalPlan> rewrite(const LogicalPlan& plan, const ConfigOptions&) const override {
    return prune(plan, all_columns());
  }
};

}  // namespace

std::shared_ptr<const OptimizerRule> make_column_pruning_rule() {
  return std::make_shared<PruneColumns>();
}

}  // namespace kw::relational
