/*
 * Rewrites a logical plan by a list of rules, each taking a whole plan and returning one with the
 * same output. Optimizer::optimize chains them: a rule's result is checked against the schema it
 * was given, then fed to the next rule. Constant folding and limit push-down walk the plan
 * bottom-up, while filter push-down recurses from the root and asks push_filter for one step at a
 * time. A step with nothing to do returns no plan, which lets the walks stop and keep untouched
 * subtrees shared.
 */
#include "relational/optimizer.h"

#include <arrow/api.h>

#include <set>

#include "relational/expr_typing.h"
#include "relational/functions/function.h"
#include "relational/optimizer_pruning.h"
#include "relational/physical/physical_expr.h"

namespace kw::relational {

namespace {

// A call whose function is not resolved counts as volatile too, since nothing is known about its
// result. push_filter asks this before moving or copying an expression, because a volatile call
// evaluated on other rows, or more often, can give another answer.
bool is_volatile(const Expr& e) {
  bool found = false;
  visit(e, [&](const Expr& x) {
    if (const auto* f = x.as<ScalarFunctionExpr>()) {
      if (!f->func || f->func->signature().volatility == Volatility::kVolatile) found = true;
    }
    return !found;
  });
  return found;
}

// ---- constant folding ----

RelResult<Expr> fold(const Expr& e, const PlanSchema* input) {
  return transform_up(e, [input](const Expr& x) -> RelResult<std::optional<Expr>> {
    if (const auto* f = x.as<ScalarFunctionExpr>(); f && f->func) {
      KW_ASSIGN_OR_RETURN(auto s, f->func->simplify(f->args, input));
      if (s) return s;
    }
    // An alias over a constant is kept, because a bare literal in its place would lose the name;
    // its operand has already been folded by then.
    if (x.is<Literal>() || x.is<AliasExpr>() || !is_constant(x)) return std::nullopt;
    auto v = evaluate_constant(x);
    // A constant that fails to evaluate is left for execution to report.
    if (!v) return std::nullopt;
    return lit(*v);
  });
}

// Whether a folded expression has the type of the original. A value computed ahead can be
// narrower than its expression's type (a map field that may be null holds a value that is not),
// and the plan's columns keep their types whatever the rules do.
bool same_type(const Expr& original, const Expr& folded, const PlanSchema* input) {
  if (input == nullptr) return true;
  auto before = original.get_type(*input);
  auto after = folded.get_type(*input);
  if (!before || !after) return static_cast<bool>(before) == static_cast<bool>(after);
  return (*before)->Equals(**after);
}

// Keeps the output name and qualifier of a rewritten output expression.
Expr keep_name(const Expr& original, Expr rewritten) {
  // An unaliased output `1 + 2` folds to the literal 3, whose own name differs, so it is wrapped
  // in an alias carrying the old name. Otherwise parents that refer to the column by name would no
  // longer find it.
  if (rewritten.schema_name() == original.schema_name() &&
      rewritten.output_qualifier() == original.output_qualifier()) {
    return rewritten;
  }
  return rewritten.alias_qualified(original.output_qualifier(), original.schema_name());
}

class ConstantFolding final : public OptimizerRule {
 public:
  std::string name() const override { return "simplify_expressions"; }
  RelResult<LogicalPlan> rewrite(const LogicalPlan& plan, const ConfigOptions&) const override {
    return transform_plan_up(plan, [](const LogicalPlan& p) -> RelResult<std::optional<LogicalPlan>> {
      if (p.is_extension() || p.as<Values>()) return std::nullopt;
      const bool named = p.as<Projection>() || p.as<Aggregate>();
      // The schema the node's expressions read: its input's, or both sides of a join.
      const auto inputs = p.inputs();
      // Stays null for a node without inputs and for a join whose two schemas cannot be combined;
      // folding then goes on without a type check.
      SchemaPtr input;
      if (inputs.size() == 1) {
        input = inputs[0].schema();
      } else if (inputs.size() == 2) {
        if (auto both = inputs[0].schema()->join(*inputs[1].schema())) input = *both;
      }
      auto exprs = p.expressions();
      bool changed = false;
      for (auto& e : exprs) {
        KW_ASSIGN_OR_RETURN(auto f, fold(e, input.get()));
        if (f == e || !same_type(e, f, input.get())) continue;
        changed = true;
        e = named ? keep_name(e, std::move(f)) : std::move(f);
      }
      if (!changed) return std::nullopt;
      KW_ASSIGN_OR_RETURN(auto out, p.with_new_exprs(std::move(exprs), p.inputs()));
      return out;
    });
  }
};

// ---- filter push-down ----

bool all_columns_in(const Expr& e, const PlanSchema& schema) {
  for (const auto& c : expr_columns(e)) {
    if (!schema.has_column(c)) return false;
  }
  return true;
}

bool touches(const Expr& e, const std::vector<Column>& protected_cols, const PlanSchema& schema) {
  for (const auto& c : expr_columns(e)) {
    // Columns are compared by position as well as by spelling, since `a` and `t.a` may resolve to
    // the same field. Testing `idx` first keeps two columns that both fail to resolve from
    // counting as equal.
    const auto idx = schema.maybe_index_of_column(c);
    for (const auto& p : protected_cols) {
      if (c == p) return true;
      if (idx && schema.maybe_index_of_column(p) == idx) return true;
    }
  }
  return false;
}

bool same_names(const PlanSchema& a, const PlanSchema& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.at(i).qualifier != b.at(i).qualifier || a.field_name(i) != b.field_name(i)) return false;
  }
  return true;
}

RelResult<LogicalPlan> filter_over(LogicalPlan input, const std::vector<Expr>& preds) {
  auto pred = conjunction(preds);
  if (!pred) return input;
  return make_filter(std::move(input), *pred);
}

// `l = r` with one side over the left input's columns and the other over the right's, both of
// one type: the pair (left key, right key).
std::optional<std::pair<Expr, Expr>> equi_join_key(const Expr& e, const PlanSchema& ls,
                                                   const PlanSchema& rs) {
  const auto* b = e.as<BinaryExpr>();
  if (b == nullptr || b->op != Operator::kEq) return std::nullopt;
  // Gives 1 for the left input, 2 for the right, and 0 for an operand that cannot be a key because
  // it has no columns, mixes the sides or resolves in both.
  const auto side = [&](const Expr& x) -> int {
    if (expr_columns(x).empty()) return 0;
    const bool l = all_columns_in(x, ls);
    const bool r = all_columns_in(x, rs);
    return l == r ? 0 : (l ? 1 : 2);
  };
  const int a = side(b->left);
  const int z = side(b->right);
  if (a == 0 || z == 0 || a == z) return std::nullopt;
  // The operands may be written either way round: for `r.id = l.id`, `a` is 2 and `z` is 1, so the
  // left key is taken from the right operand.
  const Expr& lk = a == 1 ? b->left : b->right;
  const Expr& rk = a == 1 ? b->right : b->left;
  auto lt = infer_type(lk, ls);
  auto rt = infer_type(rk, rs);
  if (!lt || !rt || !(*lt)->Equals(**rt)) return std::nullopt;
  return std::pair<Expr, Expr>(lk, rk);
}

// Whether `e` is never true on a row whose `side` columns are all null: a comparison with a
// column of that side as an operand, or IS NOT NULL of one. A filter holding such a conjunct
// drops every row that a left join pads, so the join may as well be inner.
bool rejects_padded_rows(const Expr& e, const PlanSchema& side) {
  const auto side_column = [&](const Expr& x) {
    const auto* c = x.as<Column>();
    return c != nullptr && side.maybe_index_of_column(*c).has_value();
  };
  // Operands are limited to bare columns and non-null literals because a wrapped column can hide
  // the null: `coalesce(r.x, 0) = 0` is true on a padded row.
  const auto plain_operand = [&](const Expr& x) {
    if (x.is<Column>()) return true;
    const auto* l = x.as<Literal>();
    return l != nullptr && l->value != nullptr && l->value->is_valid;
  };
  if (const auto* n = e.as<IsNotNullExpr>()) return side_column(n->expr);
  const auto* b = e.as<BinaryExpr>();
  if (b == nullptr) return false;
  switch (b->op) {
    case Operator::kEq:
    case Operator::kNotEq:
    case Operator::kLt:
    case Operator::kLtEq:
    case Operator::kGt:
    case Operator::kGtEq:
      break;
    default:
      return false;
  }
  return plain_operand(b->left) && plain_operand(b->right) &&
         (side_column(b->left) || side_column(b->right));
}

// Takes the filter one step down and returns the new subtree, or nothing when the filter has to
// stay. PushDownFilter calls again on each result, so returning an unchanged plan here would make
// it recurse without end.
RelResult<std::optional<LogicalPlan>> push_filter(const Filter& f) {
  const auto& input = f.input;
  if (is_volatile(f.predicate)) return std::nullopt;
  const auto conjuncts = split_conjunction(f.predicate);
  if (const auto* s = input.as<Sort>()) {
    // A sort with a fetch picks its rows before the filter sees them. With values 1 to 5, fetch 2
    // and `x > 2`, the filter above leaves nothing, whereas below the sort it would let 3 and 4
    // through.
    if (s->fetch) return std::nullopt;
    KW_ASSIGN_OR_RETURN(auto below, make_filter(s->input, f.predicate));
    return make_plan({Sort{std::move(below), s->exprs, std::nullopt}});
  }
  if (const auto* below = input.as<Filter>()) {
    // Two stacked filters act as one conjunction, which can then move further down as a whole.
    if (is_volatile(below->predicate)) return std::nullopt;
    auto merged = split_conjunction(below->predicate);
    merged.insert(merged.end(), conjuncts.begin(), conjuncts.end());
    return filter_over(below->input, merged);
  }
  if (const auto* p = input.as<Projection>()) {
    // Replace output columns by the expressions that compute them.
    const auto& out = *p->schema;
    bool ok = true;
    // A filter `y > 10` over `x + 1 AS y` becomes `x + 1 > 10` below the projection: `y` is looked
    // up by position, and the expression found there, without its alias, replaces it.
    auto rewritten = transform_up(f.predicate, [&](const Expr& x) -> RelResult<std::optional<Expr>> {
      const auto* c = x.as<Column>();
      if (!c) return std::nullopt;
      const auto idx = out.maybe_index_of_column(*c);
      if (!idx) {
        ok = false;
        return std::nullopt;
      }
      const Expr src = p->exprs[*idx].unalias();
      // A volatile source would be computed once for the filter and again for the output, and the
      // two values could differ. `ok` carries the refusal out of the lambda.
      if (is_volatile(src) || contains_aggregate(src)) ok = false;
      return src;
    });
    if (!rewritten || !ok) return std::nullopt;
    KW_ASSIGN_OR_RETURN(auto below, make_filter(p->input, *rewritten));
    KW_ASSIGN_OR_RETURN(auto proj, make_projection(std::move(below), p->exprs));
    return proj;
  }
  if (const auto* j = input.as<Join>()) {
    if (j->join_type == JoinType::kLeft) {
      const auto& padded = *j->right.schema();
      for (const auto& c : conjuncts) {
        if (!rejects_padded_rows(c, padded)) continue;
        // One such conjunct is enough, as it keeps the whole predicate from being true on a padded
        // row. The filter is then tried on the inner join, where conjuncts over the right input
        // can move too; this branch is not entered again, because the join is no longer a left
        // join.
        KW_ASSIGN_OR_RETURN(auto inner, make_join(j->left, j->right, JoinType::kInner, j->on,
                                                  j->filter, j->null_equals_null));
        KW_ASSIGN_OR_RETURN(auto refiltered, make_filter(std::move(inner), f.predicate));
        const auto* g = refiltered.as<Filter>();
        KW_ASSIGN_OR_RETURN(auto pushed, push_filter(*g));
        if (pushed) return pushed;
        return refiltered;
      }
    }
    std::vector<Expr> left;
    std::vector<Expr> right;
    std::vector<Expr> keep;
    const auto& ls = *j->left.schema();
    const auto& rs = *j->right.schema();
    // Under a left join, a conjunct over the right input stays above. With `r.x IS NULL`,
    // filtering the right input first would remove matches and turn their left rows into padded
    // ones, which the filter above would have dropped. Conjuncts without columns seem to fit both
    // sides and stay as well.
    for (const auto& c : conjuncts) {
      const bool in_left = all_columns_in(c, ls);
      const bool in_right = all_columns_in(c, rs);
      if (in_left && !in_right) {
        left.push_back(c);
      } else if (in_right && !in_left && j->join_type == JoinType::kInner) {
        right.push_back(c);
      } else {
        keep.push_back(c);
      }
    }
    if (left.empty() && right.empty()) return std::nullopt;
    KW_ASSIGN_OR_RETURN(auto nl, filter_over(j->left, left));
    KW_ASSIGN_OR_RETURN(auto nr, filter_over(j->right, right));
    KW_ASSIGN_OR_RETURN(auto nj, make_join(std::move(nl), std::move(nr), j->join_type, j->on, j->filter,
                                           j->null_equals_null));
    KW_ASSIGN_OR_RETURN(auto top, filter_over(std::move(nj), keep));
    return top;
  }
  if (const auto* c = input.as<CrossJoin>()) {
    std::vector<Expr> left;
    std::vector<Expr> right;
    std::vector<std::pair<Expr, Expr>> keys;
    std::vector<Expr> keep;
    const auto& ls = *c->left.schema();
    const auto& rs = *c->right.schema();
    // Conjuncts that belong to one side are taken out first, so equi_join_key is asked about the
    // rest alone.
    for (const auto& e : conjuncts) {
      const bool in_left = all_columns_in(e, ls);
      const bool in_right = all_columns_in(e, rs);
      if (in_left && !in_right) {
        left.push_back(e);
      } else if (in_right && !in_left) {
        right.push_back(e);
      } else if (auto key = equi_join_key(e, ls, rs)) {
        keys.push_back(std::move(*key));
      } else {
        keep.push_back(e);
      }
    }
    if (left.empty() && right.empty() && keys.empty()) return std::nullopt;
    KW_ASSIGN_OR_RETURN(auto nl, filter_over(c->left, left));
    KW_ASSIGN_OR_RETURN(auto nr, filter_over(c->right, right));
    if (!keys.empty()) {
      // Equalities across the two sides become hash-join keys instead of a filter over every
      // pair of rows; a null key matches nothing, as the filter would have it.
      KW_ASSIGN_OR_RETURN(auto joined, make_join(std::move(nl), std::move(nr), JoinType::kInner,
                                                 std::move(keys), std::nullopt, false));
      KW_ASSIGN_OR_RETURN(auto top, filter_over(std::move(joined), keep));
      return top;
    }
    KW_ASSIGN_OR_RETURN(auto schema, nl.schema()->join(*nr.schema()));
    auto nc = make_plan({CrossJoin{std::move(nl), std::move(nr), std::move(schema)}});
    KW_ASSIGN_OR_RETURN(auto top, filter_over(std::move(nc), keep));
    return top;
  }
  if (const auto* u = input.as<Union>()) {
    // Output column i is column i of every branch.
    std::vector<LogicalPlan> branches;
    // The predicate is rewritten for each branch by position: a union column `id` at position 0
    // becomes the branch's own column 0, whatever its name. A column that does not resolve
    // abandons the push for the whole union.
    for (const auto& b : u->inputs) {
      const auto& bs = *b.schema();
      auto mapped = transform_up(f.predicate, [&](const Expr& x) -> RelResult<std::optional<Expr>> {
        const auto* c = x.as<Column>();
        if (!c) return std::nullopt;
        KW_ASSIGN_OR_RETURN(const size_t i, u->schema->index_of_column(*c));
        return col(bs.column(i));
      });
      if (!mapped) return std::nullopt;
      KW_ASSIGN_OR_RETURN(auto fb, make_filter(b, *mapped));
      branches.push_back(std::move(fb));
    }
    KW_ASSIGN_OR_RETURN(auto nu, make_union(std::move(branches)));
    // make_union derives a schema from the filtered branches. If names or qualifiers came out
    // different, references above the union could break, so the filter stays where it was.
    if (!same_names(*nu.schema(), *u->schema)) return std::nullopt;
    return nu;
  }
  if (const auto* a = input.as<Aggregate>()) {
    // Conjuncts over plain group columns hold for whole groups and can filter the input.
    std::vector<Expr> down;
    std::vector<Expr> keep;
    const auto& out = *a->schema;
    for (const auto& c : conjuncts) {
      // A conjunct without columns stays above: an aggregate without group keys returns one row
      // even for empty input, so `1 = 0` placed below would no longer remove that row.
      bool ok = !expr_columns(c).empty();
      auto mapped = transform_up(c, [&](const Expr& x) -> RelResult<std::optional<Expr>> {
        const auto* col_ref = x.as<Column>();
        if (!col_ref) return std::nullopt;
        const auto idx = out.maybe_index_of_column(*col_ref);
        // The group keys come first in the output, so a position at or past their number is an
        // aggregate result, known only once its group is complete. A conjunct over a computed key
        // such as `a + 1` stays above as well.
        if (!idx || *idx >= a->group_exprs.size() || !a->group_exprs[*idx].unalias().is<Column>()) {
          ok = false;
          return std::nullopt;
        }
        return a->group_exprs[*idx].unalias();
      });
      if (ok && mapped) {
        down.push_back(*mapped);
      } else {
        keep.push_back(c);
      }
    }
    if (down.empty()) return std::nullopt;
    KW_ASSIGN_OR_RETURN(auto below, filter_over(a->input, down));
    KW_ASSIGN_OR_RETURN(auto agg, make_aggregate(std::move(below), a->group_exprs, a->aggr_exprs));
    KW_ASSIGN_OR_RETURN(auto top, filter_over(std::move(agg), keep));
    return top;
  }
  if (const auto* x = input.as<Extension>()) {
    const auto inputs = x->node->inputs();
    if (inputs.size() != 1) return std::nullopt;
    const auto protected_cols = x->node->prevent_predicate_push_down_columns();
    const auto& node_schema = *x->node->schema();
    const auto& in_schema = *inputs[0].schema();
    std::vector<Expr> down;
    std::vector<Expr> keep;
    for (const auto& c : conjuncts) {
      if (!touches(c, protected_cols, node_schema) && all_columns_in(c, in_schema)) {
        down.push_back(c);
      } else {
        keep.push_back(c);
      }
    }
    std::shared_ptr<const UserDefinedLogicalNode> current = x->node;
    bool absorbed = false;
    // The node is offered just the conjuncts that cannot go below it. Those it takes leave `keep`,
    // so the filter above does not test them again, and `current` becomes the node that does.
    if (const auto* absorbing = dynamic_cast<const FilterAbsorbingNode*>(x->node.get());
        absorbing != nullptr && !keep.empty()) {
      KW_ASSIGN_OR_RETURN(auto taken, absorbing->absorb_conjuncts(keep));
      if (taken) {
        absorbed = true;
        current = std::move(taken->first);
        keep = std::move(taken->second);
      }
    }
    if (down.empty() && !absorbed) return std::nullopt;
    LogicalPlan below = inputs[0];
    if (!down.empty()) {
      KW_ASSIGN_OR_RETURN(below, filter_over(inputs[0], down));
    }
    // Built from `current` rather than the original node, so that absorbed conjuncts survive the
    // change of input.
    KW_ASSIGN_OR_RETURN(auto node, current->with_exprs_and_inputs(current->expressions(), {std::move(below)}));
    KW_ASSIGN_OR_RETURN(auto ext, make_extension(std::move(node)));
    KW_ASSIGN_OR_RETURN(auto top, filter_over(std::move(ext), keep));
    return top;
  }
  return std::nullopt;
}

class PushDownFilter final : public OptimizerRule {
 public:
  std::string name() const override { return "push_down_filter"; }
  RelResult<LogicalPlan> rewrite(const LogicalPlan& plan, const ConfigOptions&) const override {
    // Top-down: push a filter as far as it goes, then continue in the inputs.
    if (const auto* f = plan.as<Filter>()) {
      KW_ASSIGN_OR_RETURN(auto pushed, push_filter(*f));
      // Starts over at the top of the new subtree: conjuncts left there are tried again, and those
      // moved down are reached through the inputs. The rule ignores its options, so empty ones
      // will do.
      if (pushed) return rewrite(*pushed, {});
    }
    auto inputs = plan.inputs();
    bool changed = false;
    for (auto& in : inputs) {
      KW_ASSIGN_OR_RETURN(auto n, rewrite(in, {}));
      // A subtree was rewritten if its shared plan is another object, so a plan without changes is
      // returned as it is, not rebuilt.
      changed = changed || n.shared() != in.shared();
      in = std::move(n);
    }
    if (!changed) return plan;
    return plan.with_new_exprs(plan.expressions(), std::move(inputs));
  }
};

// ---- limit push-down ----

class PushDownLimit final : public OptimizerRule {
 public:
  std::string name() const override { return "push_down_limit"; }
  RelResult<LogicalPlan> rewrite(const LogicalPlan& plan, const ConfigOptions&) const override {
    return transform_plan_up(plan, [](const LogicalPlan& p) -> RelResult<std::optional<LogicalPlan>> {
      const auto* l = p.as<Limit>();
      if (!l || !l->fetch) return std::nullopt;
      // Rows the limit skips must still be produced below it: with skip 5 and fetch 10, the input
      // has to give 15. The limit stays on top to drop the first 5.
      const size_t want = l->skip + *l->fetch;
      const auto& in = l->input;
      if (const auto* s = in.as<Sort>()) {
        if (s->fetch && *s->fetch <= want) return std::nullopt;
        auto sorted = make_plan({Sort{s->input, s->exprs, want}});
        return make_plan({Limit{std::move(sorted), l->skip, l->fetch}});
      }
      if (const auto* t = in.as<TableScan>()) {
        if (!t->filters.empty() || (t->fetch && *t->fetch <= want)) return std::nullopt;
        TableScan scan = *t;
        scan.fetch = want;
        return make_plan({Limit{make_plan({std::move(scan)}), l->skip, l->fetch}});
      }
      if (const auto* x = in.as<Extension>()) {
        const auto inputs = x->node->inputs();
        if (!x->node->supports_limit_pushdown() || inputs.size() != 1) return std::nullopt;
        if (const auto* inner = inputs[0].as<Limit>()) {
          // A limit at least as tight is already below the node, so running the rule again does
          // not stack another.
          if (inner->skip == 0 && inner->fetch && *inner->fetch <= want) return std::nullopt;
        }
        // The lower limit skips nothing, because the skip must be applied once, by the limit that
        // stays above the node.
        auto below = make_plan({Limit{inputs[0], 0, want}});
        KW_ASSIGN_OR_RETURN(auto node, x->node->with_exprs_and_inputs(x->node->expressions(), {std::move(below)}));
        KW_ASSIGN_OR_RETURN(auto ext, make_extension(std::move(node)));
        return make_plan({Limit{std::move(ext), l->skip, l->fetch}});
      }
      return std::nullopt;
    });
  }
};

// The type with every nested field nullable, for comparisons that ignore nullability.
std::shared_ptr<arrow::DataType> all_nullable(const std::shared_ptr<arrow::DataType>& type) {
  if (type->num_fields() == 0) return type;
  arrow::FieldVector fields;
  for (const auto& f : type->fields()) {
    fields.push_back(f->WithType(all_nullable(f->type()))->WithNullable(true));
  }
  switch (type->id()) {
    case arrow::Type::STRUCT: return arrow::struct_(std::move(fields));
    case arrow::Type::LIST: return arrow::list(fields[0]);
    case arrow::Type::LARGE_LIST: return arrow::large_list(fields[0]);
    // Other nested types, such as maps, come back unchanged, so a nullability change inside them
    // still counts as a change of type.
    default: return type;
  }
}

bool same_output(const PlanSchema& a, const PlanSchema& b, bool nullability = true) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.at(i).qualifier != b.at(i).qualifier) return false;
    if (a.field_name(i) != b.field_name(i)) return false;
    // Arrow's type equality takes in the nullability of nested fields. The column's own nullable
    // flag is not part of its type, so a change there passes the check.
    const auto& x = a.field(i)->type();
    const auto& y = b.field(i)->type();
    if (nullability ? !x->Equals(*y) : !all_nullable(x)->Equals(*all_nullable(y))) return false;
  }
  return true;
}

}  // namespace

// Folding goes first, so the filters to be moved are already simplified. Pruning goes last, so it
// sees which columns each node reads once the filters have settled.
std::vector<std::shared_ptr<const OptimizerRule>> default_optimizer_rules() {
  return {std::make_shared<ConstantFolding>(), std::make_shared<PushDownFilter>(),
          std::make_shared<PushDownLimit>(), make_column_pruning_rule()};
}

RelResult<LogicalPlan> Optimizer::optimize(const LogicalPlan& plan, const ConfigOptions& config) const {
  LogicalPlan current = plan;
  for (const auto& rule : rules_) {
    auto next = rule->rewrite(current, config);
    // A folded constant can turn a nested field non-null: the rewrite is sound but no longer
    // the same output, so the plan goes on without it. Any other change is the rule's fault.
    if (next && !same_output(*next->schema(), *current.schema())) {
      // Reached only when the strict comparison has failed. `current` is left as it was, so the
      // next rule starts from the plan before this one, whether or not failed rules are skipped.
      if (same_output(*next->schema(), *current.schema(), /*nullability=*/false)) continue;
      next = rel_fail(EngineError::internal("Optimizer rule '" + rule->name() +
                                            "' failed: the schema changed from " +
                                            current.schema()->to_string() + " to " +
                                            next->schema()->to_string()));
    }
    if (!next) {
      // An error from the rule and a schema change found above end up here alike; when skipped,
      // `current` still holds the last accepted plan.
      if (config.skip_failed_rules) continue;
      return rel_fail(EngineError(next.error()));
    }
    current = std::move(*next);
  }
  return current;
}

}  // namespace kw::relational
