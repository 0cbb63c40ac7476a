/*
 * Builds, inspects, rewrites and compares the nodes of a relational query plan. A plan is a handle
 * on a shared constant node, so a change means a new node, and unchanged subtrees are shared
 * between the old plan and the new. The make functions check their arguments and derive the output
 * schema before the node exists. Rewrites take a node apart into a flat list of expressions and a
 * list of inputs, then put it together again by position, so the code that flattens a node and the
 * code that rebuilds it must agree on order.
 */
#include "relational/logical_plan.h"
#include "relational/value_kind_name.h"

#include <arrow/api.h>

#include "contract/overloaded.h"
#include "relational/expr_typing.h"
#include "relational/functions/function.h"
#include "relational/plan_schemas.h"

namespace kw::relational {

namespace {

std::string join_exprs(const std::vector<Expr>& exprs) {
  std::string out;
  for (size_t i = 0; i < exprs.size(); ++i) {
    if (i) out += ", ";
    out += exprs[i].to_string();
  }
  return out;
}

// Types a list of literal rows column by column, folding each column's types into one common type
// and making it nullable if one of its values is. The optional names schema supplies names and
// qualifiers, and is the whole answer when there are no rows.
RelResult<SchemaPtr> values_schema(const std::vector<std::vector<Expr>>& rows,
                                   const SchemaPtr& names) {
  if (rows.empty()) {
    if (names) return names;
    return rel_fail(EngineError::plan("Values list cannot be empty"));
  }
  const size_t n = rows[0].size();
  std::vector<QualifiedField> fields;
  for (size_t c = 0; c < n; ++c) {
    std::shared_ptr<arrow::DataType> type = arrow::null();
    bool nullable = false;
    for (const auto& row : rows) {
      if (row.size() != n) {
        return rel_fail(EngineError::plan("Inconsistent data length across values list: got " +
                                          std::to_string(row.size()) + " values in a row, expected " +
                                          std::to_string(n)));
      }
      // Values are typed against an empty schema, since a row of literals has no input whose
      // columns it could refer to.
      KW_ASSIGN_OR_RETURN(auto f, row[c].to_field(*PlanSchema::empty()));
      auto ct = common_type(type, f->type());
      if (!ct) {
        return rel_fail(EngineError::plan("Inconsistent data type across values list at column " +
                                          std::to_string(c + 1)));
      }
      type = ct;
      nullable = nullable || f->nullable();
    }
    // Names count from 1, so a list of two columns without given names yields column1 and column2.
    std::string name = "column" + std::to_string(c + 1);
    std::optional<std::string> qualifier;
    if (names && c < names->size()) {
      name = names->field_name(c);
      qualifier = names->at(c).qualifier;
      // A column whose rows settle no type, such as one of nulls alone, takes the type given with
      // the names. A type found in the rows wins over the given one.
      if (type->id() == arrow::Type::NA) type = names->field(c)->type();
      // Nullability only widens: a column that was nullable in the given schema stays so, even if
      // the present rows hold no null.
      nullable = nullable || names->field(c)->nullable();
    }
    fields.push_back({qualifier, arrow::field(name, type, nullable)});
  }
  return PlanSchema::make(std::move(fields));
}

// Qualifies the source's fields with the table name. With a projection, the fields follow the
// order of its indices, not the table's: [2, 0] puts the third field first.
RelResult<SchemaPtr> scan_schema(const std::string& table, const TableProvider& source,
                                 const std::optional<std::vector<size_t>>& projection) {
  const auto s = source.schema();
  std::vector<QualifiedField> fields;
  if (projection) {
    for (size_t i : *projection) {
      // The index is checked as size_t before the cast to int, so a huge value cannot wrap into a
      // valid field number.
      if (i >= static_cast<size_t>(s->num_fields())) {
        return rel_fail(EngineError::plan("projection index " + std::to_string(i) +
                                          " out of range for table " + table));
      }
      fields.push_back({table, s->field(static_cast<int>(i))});
    }
  } else {
    for (const auto& f : s->fields()) fields.push_back({table, f});
  }
  return PlanSchema::make(std::move(fields), s->metadata());
}

// A bare column keeps the qualifier of the field it resolves to, written or not.
std::optional<std::string> qualifier_of(const Expr& e, const PlanSchema& input) {
  if (const auto* c = e.as<Column>()) {
    if (const auto i = input.maybe_index_of_column(*c)) return input.at(*i).qualifier;
  }
  return e.output_qualifier();
}

// Gives one field per expression, in order, and keeps the input's metadata. Aggregates are refused
// because a projection works on single rows; they belong in an Aggregate node.
RelResult<SchemaPtr> projection_schema(const LogicalPlan& input, const std::vector<Expr>& exprs) {
  std::vector<QualifiedField> fields;
  for (const auto& e : exprs) {
    if (contains_aggregate(e)) {
      return rel_fail(EngineError::plan("aggregate " + e.to_string() + " in a projection"));
    }
    KW_ASSIGN_OR_RETURN(auto f, e.to_field(*input.schema()));
    fields.push_back({qualifier_of(e, *input.schema()), std::move(f)});
  }
  return PlanSchema::make(std::move(fields), input.schema()->metadata());
}

// Puts the group columns first and the aggregates after them, the same order in which
// expressions() flattens the node. Two groups and one aggregate give the groups at 0 and 1 and the
// aggregate at 2.
RelResult<SchemaPtr> aggregate_schema(const LogicalPlan& input, const std::vector<Expr>& groups,
                                      const std::vector<Expr>& aggrs) {
  std::vector<QualifiedField> fields;
  for (const auto& g : groups) {
    if (contains_aggregate(g)) {
      return rel_fail(EngineError::plan("aggregate " + g.to_string() + " in GROUP BY"));
    }
    KW_ASSIGN_OR_RETURN(auto f, g.to_field(*input.schema()));
    fields.push_back({qualifier_of(g, *input.schema()), std::move(f)});
  }
  for (const auto& a : aggrs) {
    // The alias is looked through, so a renamed call is accepted, but the call must be the
    // outermost expression: a sum of two aggregates is refused.
    if (!a.unalias().is<AggregateFunctionExpr>()) {
      return rel_fail(EngineError::plan("aggregate expression " + a.to_string() +
                                        " is not an aggregate function call"));
    }
    KW_ASSIGN_OR_RETURN(auto f, a.to_field(*input.schema()));
    fields.push_back({a.output_qualifier(), std::move(f)});
  }
  return PlanSchema::make(std::move(fields));
}

RelResult<SchemaPtr> join_schema(const LogicalPlan& left, const LogicalPlan& right, JoinType type) {
  switch (type) {
    case JoinType::kInner:
      return left.schema()->join(*right.schema());
    case JoinType::kLeft:
      // A left row without a match is filled with nulls on the right side, so each right column
      // must become nullable whatever its own input says.
      return left.schema()->join(*right.schema()->as_nullable());
    case JoinType::kLeftSemi:
    // Semi and anti joins only decide which left rows survive, so no right column reaches the
    // output.
    case JoinType::kLeftAnti:
      return left.schema();
  }
  return left.schema();
}

// Names, qualifiers and metadata come from the first input; types and nullability are folded over
// all of them. Columns are matched by position, and the names of later inputs play no part.
RelResult<SchemaPtr> union_schema(const std::vector<LogicalPlan>& inputs) {
  if (inputs.size() < 2) {
    return rel_fail(EngineError::plan("UNION requires at least two inputs"));
  }
  const auto& first = *inputs[0].schema();
  std::vector<QualifiedField> fields = first.fields();
  for (size_t k = 1; k < inputs.size(); ++k) {
    const auto& s = *inputs[k].schema();
    if (s.size() != first.size()) {
      return rel_fail(EngineError::plan("Union queries must have the same number of columns, (left is " +
                                        std::to_string(first.size()) + ", right is " +
                                        std::to_string(s.size()) + ")"));
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      // The left type is the result so far, not the first input's own: with three inputs, the
      // third is matched against what the first two agreed on.
      auto ct = common_type(fields[i].field->type(), s.field(i)->type());
      if (!ct) {
        if (!fields[i].field->type()->Equals(*s.field(i)->type())) {
          return rel_fail(EngineError::plan("UNION column " + fields[i].field->name() +
                                            " has incompatible types " +
                                            value_kind_name(*fields[i].field->type()) + " and " +
                                            value_kind_name(*s.field(i)->type())));
        }
        // Equal types may still have no common type by the coercion rules; they need no coercion,
        // so the type is kept as it is.
        ct = fields[i].field->type();
      }
      fields[i].field = fields[i].field->WithType(ct)->WithNullable(
          fields[i].field->nullable() || s.field(i)->nullable());
    }
  }
  return PlanSchema::make(std::move(fields), first.metadata());
}

// Replaces the list column by its item type in the same position, under the same name and
// qualifier: a list of int64 becomes an int64 column, and its neighbours do not move.
RelResult<SchemaPtr> unnest_schema(const LogicalPlan& input, const Column& column) {
  const auto& s = *input.schema();
  KW_ASSIGN_OR_RETURN(const size_t i, s.index_of_column(column));
  const auto& type = s.field(i)->type();
  std::shared_ptr<arrow::DataType> item;
  switch (type->id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
      item = type->field(0)->type();
      break;
    default:
      return rel_fail(EngineError::plan("Unnest requires a list column, " + column.flat_name() +
                                        " is " + value_kind_name(*type)));
  }
  std::vector<QualifiedField> fields = s.fields();
  // The item column is marked nullable in every case, even if the list's own item field is not.
  fields[i].field = arrow::field(fields[i].field->name(), item, true);
  return PlanSchema::make(std::move(fields), s.metadata());
}

// Order counts: the same expressions in another sequence are not equal.
bool exprs_eq(const std::vector<Expr>& a, const std::vector<Expr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace

RelResult<SchemaPtr> derive_values_schema(const std::vector<std::vector<Expr>>& rows,
                                          const SchemaPtr& names) {
  return values_schema(rows, names);
}

RelResult<SchemaPtr> derive_scan_schema(const std::string& table, const TableProvider& source,
                                        const std::optional<std::vector<size_t>>& projection) {
  return scan_schema(table, source, projection);
}

RelResult<SchemaPtr> derive_unnest_schema(const LogicalPlan& input, const Column& column) {
  return unnest_schema(input, column);
}

// Wraps the node without checking it, so the caller must supply a schema that fits. The node is
// const from here on, which is what lets plans share it.
LogicalPlan make_plan(PlanNode node) {
  return LogicalPlan(std::make_shared<const PlanNode>(std::move(node)));
}

std::string_view join_type_name(JoinType type) {
  switch (type) {
    case JoinType::kInner:
      return "Inner";
    case JoinType::kLeft:
      return "Left";
    case JoinType::kLeftSemi:
      return "LeftSemi";
    case JoinType::kLeftAnti:
      return "LeftAnti";
  }
  return "?";
}

// Names every output column, the widest answer this list can give.
std::vector<Column> UserDefinedLogicalNode::prevent_predicate_push_down_columns() const {
  std::vector<Column> out;
  const auto s = schema();
  for (size_t i = 0; i < s->size(); ++i) out.push_back(s->column(i));
  return out;
}

// Nodes that pass rows through unchanged in shape store no schema and ask their input, so a chain
// of filters and sorts is walked down to the first node that has one.
SchemaPtr LogicalPlan::schema() const {
  return std::visit(
      Overloaded{
          [](const EmptyRelation& n) -> SchemaPtr { return n.schema; },
          [](const Values& n) -> SchemaPtr { return n.schema; },
          [](const TableScan& n) -> SchemaPtr { return n.schema; },
          [](const Filter& n) -> SchemaPtr { return n.input.schema(); },
          [](const Projection& n) -> SchemaPtr { return n.schema; },
          [](const Sort& n) -> SchemaPtr { return n.input.schema(); },
          [](const Limit& n) -> SchemaPtr { return n.input.schema(); },
          [](const Union& n) -> SchemaPtr { return n.schema; },
          [](const Distinct& n) -> SchemaPtr { return n.input.schema(); },
          [](const Aggregate& n) -> SchemaPtr { return n.schema; },
          [](const Join& n) -> SchemaPtr { return n.schema; },
          [](const CrossJoin& n) -> SchemaPtr { return n.schema; },
          [](const Unnest& n) -> SchemaPtr { return n.schema; },
          [](const SubqueryAlias& n) -> SchemaPtr { return n.schema; },
          [](const Extension& n) -> SchemaPtr { return n.node->schema(); },
      },
      node_->value);
}

// The order is a contract with with_new_exprs(), which takes inputs back by position: a join gives
// left, then right.
std::vector<LogicalPlan> LogicalPlan::inputs() const {
  return std::visit(
      Overloaded{
          [](const EmptyRelation&) { return std::vector<LogicalPlan>{}; },
          [](const Values&) { return std::vector<LogicalPlan>{}; },
          [](const TableScan&) { return std::vector<LogicalPlan>{}; },
          [](const Filter& n) { return std::vector<LogicalPlan>{n.input}; },
          [](const Projection& n) { return std::vector<LogicalPlan>{n.input}; },
          [](const Sort& n) { return std::vector<LogicalPlan>{n.input}; },
          [](const Limit& n) { return std::vector<LogicalPlan>{n.input}; },
          [](const Union& n) { return n.inputs; },
          [](const Distinct& n) { return std::vector<LogicalPlan>{n.input}; },
          [](const Aggregate& n) { return std::vector<LogicalPlan>{n.input}; },
          [](const Join& n) { return std::vector<LogicalPlan>{n.left, n.right}; },
          [](const CrossJoin& n) { return std::vector<LogicalPlan>{n.left, n.right}; },
          [](const Unnest& n) { return std::vector<LogicalPlan>{n.input}; },
          [](const SubqueryAlias& n) { return std::vector<LogicalPlan>{n.input}; },
          [](const Extension& n) { return n.node->inputs(); },
      },
      node_->value);
}

// Flattens the node's expressions in the order with_new_exprs() expects them back. A join on (a,
// b) and (c, d) with filter f gives a, b, c, d, f. Each addition here needs its counterpart there.
std::vector<Expr> LogicalPlan::expressions() const {
  return std::visit(
      Overloaded{
          [](const Values& n) {
            std::vector<Expr> out;
            for (const auto& row : n.rows) out.insert(out.end(), row.begin(), row.end());
            return out;
          },
          [](const TableScan& n) { return n.filters; },
          [](const Filter& n) { return std::vector<Expr>{n.predicate}; },
          [](const Projection& n) { return n.exprs; },
          [](const Sort& n) {
            std::vector<Expr> out;
            // Only the key expressions go out; direction and null placement stay in the node and
            // are picked up again from it on rebuild.
            for (const auto& s : n.exprs) out.push_back(s.expr);
            return out;
          },
          [](const Aggregate& n) {
            std::vector<Expr> out = n.group_exprs;
            out.insert(out.end(), n.aggr_exprs.begin(), n.aggr_exprs.end());
            return out;
          },
          [](const Join& n) {
            std::vector<Expr> out;
            for (const auto& [l, r] : n.on) {
              out.push_back(l);
              out.push_back(r);
            }
            if (n.filter) out.push_back(*n.filter);
            return out;
          },
          [](const Extension& n) { return n.node->expressions(); },
          [](const auto&) { return std::vector<Expr>{}; },
      },
      node_->value);
}

// Rebuilds the same kind of node from the flat lists that expressions() and inputs() give. Most
// kinds derive their schema again, so new inputs with other types or names show in the output, and
// a combination that no longer fits comes back as an error.
RelResult<LogicalPlan> LogicalPlan::with_new_exprs(std::vector<Expr> exprs,
                                                   std::vector<LogicalPlan> inputs) const {
  // An extension node may change how many expressions and inputs it takes, so its counts are left
  // to the node itself.
  if (!is_extension()) {
    const size_t want = expressions().size();
    if (exprs.size() != want) {
      return rel_fail(EngineError::internal(display() + " rebuilt with " + std::to_string(exprs.size()) +
                                            " expressions, expected " + std::to_string(want)));
    }
    const size_t want_inputs = this->inputs().size();
    // A union may be rebuilt with more or fewer branches; make_union() still refuses fewer than
    // two.
    if (inputs.size() != want_inputs && !as<Union>()) {
      return rel_fail(EngineError::internal(display() + " rebuilt with " + std::to_string(inputs.size()) +
                                            " inputs, expected " + std::to_string(want_inputs)));
    }
  }
  auto input = [&](size_t i) -> RelResult<LogicalPlan> {
    if (i >= inputs.size()) {
      return rel_fail(EngineError::internal("plan node rebuilt with too few inputs"));
    }
    return inputs[i];
  };
  return std::visit(
      Overloaded{
          [&](const EmptyRelation&) -> RelResult<LogicalPlan> { return *this; },
          [&](const Values& n) -> RelResult<LogicalPlan> {
            std::vector<std::vector<Expr>> rows;
            size_t k = 0;
            for (const auto& row : n.rows) {
              // Cuts the flat list back into rows by the old row widths. With two rows of two
              // values, k goes from 0 to 2, and the rows take entries 0 to 1 and 2 to 3.
              rows.emplace_back(exprs.begin() + k, exprs.begin() + k + row.size());
              k += row.size();
            }
            // The old schema serves as the names, so column names and qualifiers outlive the
            // rebuild, and columns of nulls alone keep their earlier type.
            KW_ASSIGN_OR_RETURN(auto schema, values_schema(rows, n.schema));
            return make_plan({Values{std::move(schema), std::move(rows)}});
          },
          [&](const TableScan& n) -> RelResult<LogicalPlan> {
            TableScan out = n;
            // Filters do not alter which columns a scan gives, so the copied schema, projection
            // and fetch remain valid.
            out.filters = std::move(exprs);
            return make_plan({std::move(out)});
          },
          [&](const Filter&) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto in, input(0));
            // Going through make_filter() checks again that the new predicate is a boolean over
            // the new input.
            return make_filter(std::move(in), exprs.at(0));
          },
          [&](const Projection&) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto in, input(0));
            return make_projection(std::move(in), std::move(exprs));
          },
          [&](const Sort& n) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto in, input(0));
            std::vector<SortExpr> keys;
            for (size_t i = 0; i < n.exprs.size(); ++i) {
              // Direction and null placement come from the old key at the same position, so a
              // caller must not reorder the sort expressions.
              keys.push_back({exprs.at(i), n.exprs[i].asc, n.exprs[i].nulls_first});
            }
            return make_plan({Sort{std::move(in), std::move(keys), n.fetch}});
          },
          [&](const Limit& n) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto in, input(0));
            return make_plan({Limit{std::move(in), n.skip, n.fetch}});
          },
          [&](const Union&) -> RelResult<LogicalPlan> { return make_union(std::move(inputs)); },
          [&](const Distinct&) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto in, input(0));
            return make_plan({Distinct{std::move(in)}});
          },
          [&](const Aggregate& n) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto in, input(0));
            const size_t g = n.group_exprs.size();
            // The old number of groups marks the split: with two groups, entries 0 and 1 are
            // groups and the rest are aggregates. A rewrite must therefore keep each expression in
            // its own part.
            std::vector<Expr> groups(exprs.begin(), exprs.begin() + g);
            std::vector<Expr> aggrs(exprs.begin() + g, exprs.end());
            return make_aggregate(std::move(in), std::move(groups), std::move(aggrs));
          },
          [&](const Join& n) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto l, input(0));
            KW_ASSIGN_OR_RETURN(auto r, input(1));
            std::vector<std::pair<Expr, Expr>> on;
            size_t k = 0;
            // Takes the keys two at a time and leaves k just past them. With two pairs, k runs 0,
            // 2 and stops at 4, which is where the filter sits if there is one.
            for (; k + 1 < 2 * n.on.size() + 1 && k / 2 < n.on.size(); k += 2) {
              on.emplace_back(exprs.at(k), exprs.at(k + 1));
            }
            std::optional<Expr> filter;
            if (n.filter) filter = exprs.at(k);
            return make_join(std::move(l), std::move(r), n.join_type, std::move(on),
                             std::move(filter), n.null_equals_null);
          },
          [&](const CrossJoin&) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto l, input(0));
            KW_ASSIGN_OR_RETURN(auto r, input(1));
            // Derived anew, because either side may have come back with other columns.
            KW_ASSIGN_OR_RETURN(auto schema, l.schema()->join(*r.schema()));
            return make_plan({CrossJoin{std::move(l), std::move(r), std::move(schema)}});
          },
          [&](const Unnest& n) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto in, input(0));
            // Fails if the column is gone from the new input or is no longer a list there.
            KW_ASSIGN_OR_RETURN(auto schema, unnest_schema(in, n.column));
            return make_plan({Unnest{std::move(in), n.column, std::move(schema)}});
          },
          [&](const SubqueryAlias& n) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto in, input(0));
            // The alias goes over the new input's columns, so each of them carries it as qualifier
            // again.
            KW_ASSIGN_OR_RETURN(auto schema, in.schema()->with_qualifier(n.alias));
            return make_plan({SubqueryAlias{std::move(in), n.alias, std::move(schema)}});
          },
          [&](const Extension& n) -> RelResult<LogicalPlan> {
            KW_ASSIGN_OR_RETURN(auto node, n.node->with_exprs_and_inputs(std::move(exprs), std::move(inputs)));
            return make_extension(std::move(node));
          },
      },
      node_->value);
}

// Gives one line for this node alone, without its inputs; the indented forms below add the tree.
// The text also opens the error messages of with_new_exprs().
std::string LogicalPlan::display() const {
  return std::visit(
      Overloaded{
          [](const EmptyRelation& n) {
            return std::string("EmptyRelation: rows=") + (n.produce_one_row ? "1" : "0");
          },
          [](const Values& n) {
            std::string out = "Values: ";
            for (size_t i = 0; i < n.rows.size(); ++i) {
              if (i) out += ", ";
              out += '(';
              out += join_exprs(n.rows[i]);
              out += ')';
            }
            return out;
          },
          [](const TableScan& n) {
            std::string out = "TableScan: " + n.table_name;
            if (n.projection) {
              out += " projection=[";
              // Prints the projected names from the scan's schema, which already follows the
              // projection, rather than the raw indices.
              for (size_t i = 0; i < n.schema->size(); ++i) {
                if (i) out += ", ";
                out += n.schema->field_name(i);
              }
              out += "]";
            }
            if (!n.filters.empty()) out += ", partial_filters=[" + join_exprs(n.filters) + "]";
            if (n.fetch) out += ", fetch=" + std::to_string(*n.fetch);
            return out;
          },
          [](const Filter& n) { return "Filter: " + n.predicate.to_string(); },
          [](const Projection& n) { return "Projection: " + join_exprs(n.exprs); },
          [](const Sort& n) {
            std::string out = "Sort: ";
            for (size_t i = 0; i < n.exprs.size(); ++i) {
              if (i) out += ", ";
              out += sort_text(n.exprs[i]);
            }
            if (n.fetch) out += ", fetch=" + std::to_string(*n.fetch);
            return out;
          },
          [](const Limit& n) {
            return "Limit: skip=" + std::to_string(n.skip) +
                   ", fetch=" + (n.fetch ? std::to_string(*n.fetch) : std::string("None"));
          },
          [](const Union&) { return std::string("Union"); },
          [](const Distinct&) { return std::string("Distinct:"); },
          [](const Aggregate& n) {
            return "Aggregate: groupBy=[[" + join_exprs(n.group_exprs) + "]], aggr=[[" +
                   join_exprs(n.aggr_exprs) + "]]";
          },
          [](const Join& n) {
            std::string out = std::string(join_type_name(n.join_type)) + " Join: ";
            for (size_t i = 0; i < n.on.size(); ++i) {
              if (i) out += ", ";
              // Shows how null keys compare: under IS NOT DISTINCT FROM two nulls match, under =
              // they do not.
              out += n.on[i].first.to_string() +
                     (n.null_equals_null ? " IS NOT DISTINCT FROM " : " = ") +
                     n.on[i].second.to_string();
            }
            if (n.filter) {
              // The space is needed only after keys; a join with a filter alone already has one
              // from its heading.
              if (!n.on.empty()) out += ' ';
              out += "Filter: ";
              out += n.filter->to_string();
            }
            return out;
          },
          [](const CrossJoin&) { return std::string("CrossJoin:"); },
          [](const Unnest& n) { return "Unnest: " + n.column.flat_name(); },
          [](const SubqueryAlias& n) { return "SubqueryAlias: " + n.alias; },
          [](const Extension& n) { return n.node->explain_line(); },
      },
      node_->value);
}

namespace {

// Writes a node before its inputs, two spaces deeper per level, so a scan under a filter under a
// projection starts after four spaces. Every line ends in a newline, the last one included.
void indent(const LogicalPlan& p, size_t depth, bool with_schema, std::string& out) {
  out.append(depth * 2, ' ');
  out += p.display();
  if (with_schema) out += " " + p.schema()->to_string();
  out += "\n";
  for (const auto& in : p.inputs()) indent(in, depth + 1, with_schema, out);
}

}  // namespace

std::string LogicalPlan::display_indent_schema() const {
  std::string out;
  indent(*this, 0, true, out);
  // Drops the newline after the last line, so the caller gets text without a trailing break.
  if (!out.empty()) out.pop_back();
  return out;
}

std::string LogicalPlan::display_indent() const {
  std::string out;
  indent(*this, 0, false, out);
  if (!out.empty()) out.pop_back();
  return out;
}

// Works from the leaves up, so when a node is rebuilt its inputs already hold bound values and its
// schema is derived from their final types. The original plan is left as it was.
RelResult<LogicalPlan> LogicalPlan::with_param_values(
    const std::map<std::string, std::shared_ptr<arrow::Scalar>>& values) const {
  return transform_plan_up(*this, [&](const LogicalPlan& p) -> RelResult<std::optional<LogicalPlan>> {
    auto exprs = p.expressions();
    bool any = false;
    for (const auto& e : exprs) any = any || contains_placeholder(e);
    // Returning nothing keeps the node as it is, so subtrees without placeholders stay shared with
    // the original plan.
    if (!any) return std::nullopt;
    for (auto& e : exprs) {
      KW_ASSIGN_OR_RETURN(e, bind_placeholders(e, values));
    }
    KW_ASSIGN_OR_RETURN(auto out, p.with_new_exprs(std::move(exprs), p.inputs()));
    return out;
  });
}

// Compares by structure, cheapest tests first. The kind-specific blocks cover members that neither
// the schema nor the flat expressions show; a new member of that sort needs a test here, or plans
// that differ in it would count as equal.
bool LogicalPlan::operator==(const LogicalPlan& other) const {
  if (node_ == other.node_) return true;
  // Past this test both plans hold the same kind of node, so the as calls on the other plan below
  // cannot give null.
  if (node_->value.index() != other.node_->value.index()) return false;
  // An extension answers for itself entirely; its schema and inputs are not compared here.
  if (const auto* e = as<Extension>()) return e->node->equals(*other.as<Extension>()->node);
  if (const auto* t = as<TableScan>()) {
    const auto* o = other.as<TableScan>();
    if (t->table_name != o->table_name || t->source != o->source || t->projection != o->projection ||
        t->fetch != o->fetch) {
      return false;
    }
  }
  if (const auto* l = as<Limit>()) {
    const auto* o = other.as<Limit>();
    if (l->skip != o->skip || l->fetch != o->fetch) return false;
  }
  // The keys are compared whole, because expressions() leaves out direction and null placement:
  // ascending and descending order on one column would look the same.
  if (const auto* s = as<Sort>()) {
    const auto* o = other.as<Sort>();
    if (!(s->exprs == o->exprs) || s->fetch != o->fetch) return false;
  }
  if (const auto* j = as<Join>()) {
    const auto* o = other.as<Join>();
    if (j->join_type != o->join_type || j->null_equals_null != o->null_equals_null) return false;
  }
  if (const auto* a = as<SubqueryAlias>()) {
    if (a->alias != other.as<SubqueryAlias>()->alias) return false;
  }
  if (const auto* e = as<EmptyRelation>()) {
    if (e->produce_one_row != other.as<EmptyRelation>()->produce_one_row) return false;
  }
  if (!schema()->equals(*other.schema())) return false;
  // The flat list is enough for a join: keys add two entries each and a filter one, so an odd
  // count means a filter is present.
  if (!exprs_eq(expressions(), other.expressions())) return false;
  const auto a = inputs();
  const auto b = other.inputs();
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Agrees with equality by using only parts that equality also compares. Some are left out, such as
// a limit's skip and fetch, so two limits of 5 and 10 over the same input collide and are told
// apart by the comparison. For extensions the node's own hash must agree with its own equality.
size_t LogicalPlan::hash() const {
  size_t h = node_->value.index();
  if (const auto* e = as<Extension>()) return h * 31 + e->node->hash_value();
  h = h * 31 + schema()->hash();
  for (const auto& e : expressions()) h = h * 31 + e.hash();
  for (const auto& in : inputs()) h = h * 31 + in.hash();
  return h;
}

// The null type is let through beside the boolean, so a predicate that is just a null literal
// makes a valid filter.
RelResult<LogicalPlan> make_filter(LogicalPlan input, Expr predicate) {
  KW_ASSIGN_OR_RETURN(auto type, predicate.get_type(*input.schema()));
  if (type->id() != arrow::Type::BOOL && type->id() != arrow::Type::NA) {
    // The predicate's text names the plan's own columns; its kind is what the query got wrong.
    return rel_fail(EngineError::plan("a predicate must be a boolean, got " + value_kind_name(*type)));
  }
  if (contains_aggregate(predicate)) {
    return rel_fail(EngineError::plan("aggregate in filter predicate " + predicate.to_string()));
  }
  return make_plan({Filter{std::move(input), std::move(predicate)}});
}

RelResult<LogicalPlan> make_projection(LogicalPlan input, std::vector<Expr> exprs) {
  // The schema must be derived before the next statement, which moves the input and the
  // expressions it reads. The other make functions keep the same order.
  KW_ASSIGN_OR_RETURN(auto schema, projection_schema(input, exprs));
  return make_plan({Projection{std::move(input), std::move(exprs), std::move(schema)}});
}

RelResult<LogicalPlan> make_aggregate(LogicalPlan input, std::vector<Expr> group_exprs,
                                      std::vector<Expr> aggr_exprs) {
  KW_ASSIGN_OR_RETURN(auto schema, aggregate_schema(input, group_exprs, aggr_exprs));
  return make_plan(
      {Aggregate{std::move(input), std::move(group_exprs), std::move(aggr_exprs), std::move(schema)}});
}

// Each pair is directional: its first expression is resolved against the left input and its second
// against the right. A pair written the other way round has to be swapped by the caller.
RelResult<LogicalPlan> make_join(LogicalPlan left, LogicalPlan right, JoinType type,
                                 std::vector<std::pair<Expr, Expr>> on, std::optional<Expr> filter,
                                 bool null_equals_null) {
  for (const auto& [l, r] : on) {
    KW_ASSIGN_OR_RETURN(auto lt, l.get_type(*left.schema()));
    KW_ASSIGN_OR_RETURN(auto rt, r.get_type(*right.schema()));
    // The keys need a common type, not the same one; the expressions are stored as given, without
    // a cast.
    if (!common_type(lt, rt)) {
      return rel_fail(EngineError::plan("join keys " + l.to_string() + " and " + r.to_string() +
                                        " have incompatible types " + value_kind_name(*lt) +
                                        " and " + value_kind_name(*rt)));
    }
  }
  // The filter sees the columns of both sides, even in a semi or anti join whose output has only
  // the left ones, so it cannot be typed against the join's own schema.
  KW_ASSIGN_OR_RETURN(auto both, left.schema()->join(*right.schema()));
  if (filter) {
    KW_ASSIGN_OR_RETURN(auto ft, filter->get_type(*both));
    if (ft->id() != arrow::Type::BOOL && ft->id() != arrow::Type::NA) {
      return rel_fail(EngineError::plan("join filter " + filter->to_string() + " is not Boolean"));
    }
  }
  KW_ASSIGN_OR_RETURN(auto schema, join_schema(left, right, type));
  return make_plan({Join{std::move(left), std::move(right), std::move(on), std::move(filter), type,
                         null_equals_null, std::move(schema)}});
}

RelResult<LogicalPlan> make_union(std::vector<LogicalPlan> inputs) {
  KW_ASSIGN_OR_RETURN(auto schema, union_schema(inputs));
  return make_plan({Union{std::move(inputs), std::move(schema)}});
}

RelResult<LogicalPlan> make_extension(std::shared_ptr<const UserDefinedLogicalNode> node) {
  // The node's own check comes first, so one that breaks its rules never becomes part of a plan.
  KW_TRY(node->check_invariants());
  return make_plan({Extension{std::move(node)}});
}

// Rewrites the inputs first, then offers the node to f on top of its new inputs. Where f gives
// nothing, the node stays; a node that f returns is taken as it is and not visited again. The
// first error ends the walk.
RelResult<LogicalPlan> transform_plan_up(const LogicalPlan& plan, const PlanRewriter& f) {
  auto inputs = plan.inputs();
  bool changed = false;
  for (auto& in : inputs) {
    KW_ASSIGN_OR_RETURN(auto n, transform_plan_up(in, f));
    // Compares node pointers, not structure, which is cheap and must happen before the move below.
    // A new node counts as a change even if it equals the old one.
    if (n.shared() != in.shared()) changed = true;
    in = std::move(n);
  }
  LogicalPlan rebuilt = plan;
  if (changed) {
    // Parents of a changed input are rebuilt even when f leaves them alone, so that their schemas
    // follow the new input. If nothing below changed, the original node is reused.
    KW_ASSIGN_OR_RETURN(rebuilt, plan.with_new_exprs(plan.expressions(), std::move(inputs)));
  }
  KW_ASSIGN_OR_RETURN(auto replaced, f(rebuilt));
  if (replaced) return *replaced;
  return rebuilt;
}

}  // namespace kw::relational
