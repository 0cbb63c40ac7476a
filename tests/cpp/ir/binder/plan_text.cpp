/*
 * Turns query text into a bound plan or a list of diagnostics, and renders plans, expressions and
 * diagnostics as compact text that tests compare with literals. A query is parsed, bound in a
 * context built from the given options, and split into a plan or errors; the plan is then printed
 * one operation per line, with nested plans indented below their parent. Operations refer to
 * expressions by id, so the printers carry the plan that owns those ids along with them. Tests
 * match the output character by character, so a change of spacing or punctuation here changes
 * their expected strings too.
 */
#include "ir/binder/plan_text.h"

#include <gtest/gtest.h>

#include "cypher/parse_query.h"
#include "ir/debug_text.h"

namespace kw::ir::binder::testing {
namespace {

std::string var(VarId v) { return "v" + std::to_string(v.value); }

std::string binary_symbol(BinaryOperator op) {
  // The enumerator's numeric value picks the entry, so value 9 gives `+`. The entries must stay in
  // the order in which `BinaryOperator` declares its operators.
  static constexpr std::string_view kSymbols[] = {
      "=",   "<>", "<", "<=", ">", ">=", "AND",         "OR",        "XOR",      "+",
      "-",   "*",  "/", "%",  "^", "IN", "STARTS WITH", "ENDS WITH", "CONTAINS", "=~"};
  return std::string(kSymbols[static_cast<size_t>(op)]);
}

// The dash keeps an absent part visible in the text instead of leaving a gap.
std::string optional_expr(const GraphPlan& plan, const std::optional<ExprId>& id) {
  return id ? expr_text(plan, *id) : "-";
}

// An item reads `v0 AS n->v3`: expression, alias, then the variable it is bound to. A missing
// alias shows as `?`, and the arrow is left out when the item binds no variable.
std::string items_text(const GraphPlan& plan, const std::vector<ProjectItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += expr_text(plan, item.expr) + " AS " + item.alias.value_or("?");
    if (item.out_var) out += "->" + var(*item.out_var);
  }
  return out;
}

// Declared ahead because the two writers call each other: an operation with a child plan writes
// that plan through this function.
void write_plan(const GraphPlan& plan, const std::string& indent, std::string& out);

// An untyped scan prints as `NodeScan v0` and a typed one as `NodeScan v0:0`, so type id 0 stays
// distinct from no type.
std::string type_text(const std::optional<TypeId>& ty) {
  return ty ? ":" + std::to_string(ty->value) : "";
}

// GCC 12 at -O3 may warn that prefixing a short literal to a string copies an impossible length
// (its bug 105651), depending on how much else the translation unit inlines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
void write_op(const GraphPlan& plan, const GraphOp& op, const std::string& indent,
              std::string& out) {
  out += indent;
  // Set by the branches that end their own lines, so that the shared line break at the end is not
  // added a second time.
  bool nested = false;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        // The tests are `if constexpr` because the operation types have different members: only
        // the branch matching `T` is compiled for it.
        if constexpr (std::is_same_v<T, GraphOp::NodeScan>) {
          out += "NodeScan " + var(o.var) + type_text(o.ty);
        } else if constexpr (std::is_same_v<T, GraphOp::EdgeScan>) {
          out += "EdgeScan " + var(o.var) + type_text(o.ty);
        } else if constexpr (std::is_same_v<T, GraphOp::Expand>) {
          // Prints source, relationship and target in that order whatever the direction, which
          // follows as a word. Hops read `1..1` when bounded, and `1..` when there is no upper
          // limit.
          out += "Expand " + var(o.src) + " " + var(o.edge) + type_text(o.rel_ty) + " " +
                 var(o.dst) + " " + std::string(direction_name(o.dir)) + " " +
                 std::to_string(o.min_hops) + ".." +
                 (o.max_hops ? std::to_string(*o.max_hops) : std::string());
        } else if constexpr (std::is_same_v<T, GraphOp::RelationshipUnique>) {
          out += "RelationshipUnique " + var(o.edge) + " [";
          for (size_t i = 0; i < o.prior_edges.size(); ++i) {
            out += (i ? ", " : "") + var(o.prior_edges[i]);
          }
          out += "]";
        } else if constexpr (std::is_same_v<T, GraphOp::Filter>) {
          out += "Filter " + expr_text(plan, o.predicate);
        } else if constexpr (std::is_same_v<T, GraphOp::Project>) {
          out += std::string("Project") + (o.distinct ? " DISTINCT " : " ") +
                 items_text(plan, o.items);
        } else if constexpr (std::is_same_v<T, GraphOp::With>) {
          out += std::string("With") + (o.distinct ? " DISTINCT " : " ") +
                 items_text(plan, o.items);
        } else if constexpr (std::is_same_v<T, GraphOp::Aggregate>) {
          out += "Aggregate [";
          // The three group vectors run in parallel, so `group_aliases` and `group_vars` must have
          // an entry, possibly empty, for each key. A key with both reads `v0 AS n->v3`.
          for (size_t i = 0; i < o.group_by.size(); ++i) {
            out += (i ? ", " : "") + expr_text(plan, o.group_by[i]) + " AS " +
                   o.group_aliases[i].value_or("-") + "->" +
                   (o.group_vars[i] ? var(*o.group_vars[i]) : "-");
          }
          out += "] [";
          for (size_t i = 0; i < o.aggs.size(); ++i) {
            const auto& a = o.aggs[i];
            // A missing argument prints as `-`, and a percentile follows the argument after a
            // comma.
            out += (i ? ", " : "") + std::string(agg_func_name(a.func)) + "(" +
                   optional_expr(plan, a.arg) + (a.percentile ? ", " + expr_text(plan, *a.percentile) : "") +
                   ") AS " + a.alias + "->" + (a.out_var ? var(*a.out_var) : "-");
          }
          out += "]";
        } else if constexpr (std::is_same_v<T, GraphOp::Sort>) {
          out += "Sort";
          for (const auto& k : o.keys) {
            out += " " + expr_text(plan, k.expr) + (k.order == SortOrder::kDesc ? " DESC" : "");
          }
        } else if constexpr (std::is_same_v<T, GraphOp::Limit>) {
          out += "Limit " + std::to_string(o.count);
        } else if constexpr (std::is_same_v<T, GraphOp::LimitParam>) {
          out += "LimitParam $" + o.name;
        } else if constexpr (std::is_same_v<T, GraphOp::LimitExpr>) {
          out += "LimitExpr " + expr_text(plan, o.expr);
        } else if constexpr (std::is_same_v<T, GraphOp::Skip>) {
          out += "Skip " + std::to_string(o.count);
        } else if constexpr (std::is_same_v<T, GraphOp::SkipParam>) {
          out += "SkipParam $" + o.name;
        } else if constexpr (std::is_same_v<T, GraphOp::SkipExpr>) {
          out += "SkipExpr " + expr_text(plan, o.expr);
        } else if constexpr (std::is_same_v<T, GraphOp::Optional>) {
          out += "Optional\n";
          // The child is passed as the plan, so expression ids inside it are looked up in the
          // child's own expressions and not in the parent's.
          write_plan(*o.child, indent + "  ", out);
          nested = true;
        } else if constexpr (std::is_same_v<T, GraphOp::Exists>) {
          out += std::string("Exists") + (o.negated ? " NOT" : "") + "\n";
          write_plan(*o.child, indent + "  ", out);
          nested = true;
        } else if constexpr (std::is_same_v<T, GraphOp::PatternComprehension>) {
          out += "PatternComprehension ->" + var(o.output) + "\n";
          write_plan(*o.child, indent + "  ", out);
          nested = true;
        } else if constexpr (std::is_same_v<T, GraphOp::ListElementPatternComprehension>) {
          // The list, filter and projection are looked up in the outer plan, while the pattern
          // below them is printed from the child plan. Two variables are shown: `pattern->` is the
          // pattern's output, and the last arrow the output of the whole operation.
          out += "ListElementPatternComprehension " + var(o.loop_var) + " IN " +
                 expr_text(plan, o.list_expr) + " pattern->" + var(o.pattern_output) +
                 " where " + optional_expr(plan, o.filter) + " | " +
                 optional_expr(plan, o.projection) + " ->" + var(o.output) + "\n";
          write_plan(*o.child, indent + "  ", out);
          nested = true;
        } else if constexpr (std::is_same_v<T, GraphOp::Union>) {
          out += std::string("Union") + (o.all ? " ALL" : "") + "\n";
          for (size_t i = 0; i < o.inputs.size(); ++i) {
            // Branch headers sit two spaces in and their operations four, so the operations of one
            // branch cannot be read as belonging to the next.
            out += indent + "  branch " + std::to_string(i) + "\n";
            write_plan(o.inputs[i], indent + "    ", out);
          }
          nested = true;
        } else if constexpr (std::is_same_v<T, GraphOp::Unwind>) {
          out += "Unwind " + expr_text(plan, o.list_expr) + " AS " + var(o.alias);
        } else if constexpr (std::is_same_v<T, GraphOp::Delete>) {
          out += std::string(o.detach ? "DetachDelete" : "Delete");
          // Variables come before expressions, so the text does not show how the two kinds were
          // mixed in the statement.
          for (const auto v : o.vars) out += " " + var(v);
          for (const auto e : o.exprs) out += " " + expr_text(plan, e);
        } else {
          // Operations without a branch above, such as Create and Set, use the general debug text.
          // A new operation type therefore compiles without a change here and prints in that form.
          out += debug_text(op);
        }
      },
      op.value);
  if (!nested) out += "\n";
}
#pragma GCC diagnostic pop

void write_plan(const GraphPlan& plan, const std::string& indent, std::string& out) {
  for (const auto& op : plan.ops) write_op(plan, op, indent, out);
}

}  // namespace

// Problems in the text's meaning come back in `errors` for the test to compare; a parse failure or
// an error outcome from `bind_query` instead fails the running test through a non-fatal check and
// gives a result with neither plan nor errors. Callers should therefore assert on `plan` before
// using it.
Bound bind_text(std::string_view text, const BindOptions& options) {
  auto parsed = cypher::parse_query(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": "
                                  << (parsed ? "" : parsed.error().display());
  if (!parsed) return {};
  // Without a catalog from the caller each bind starts with an empty one, so runtime ids do not
  // depend on earlier binds. A test that passes its own can inspect afterwards what the bind wrote
  // to it.
  auto catalog = options.catalog ? options.catalog : std::make_shared<SharedRuntimeCatalog>();
  BindContext ctx(options.ontology, catalog, options.mode);
  if (options.procedures) ctx = std::move(ctx).with_procedures(options.procedures);
  ctx = std::move(ctx).with_typed_uuid_parameters(options.params);
  // Advisories never leave `bind_query`; a direct statement bind shows them.
  Bound bound;
  auto outcome = bind_query(ctx, *parsed);
  EXPECT_TRUE(outcome.has_value()) << text;
  if (!outcome) return bound;
  // A completed bind holds either a plan or diagnostics, so only one member of `bound` is filled.
  if (auto* plan = std::get_if<GraphPlan>(&*outcome)) {
    bound.plan = std::move(*plan);
  } else {
    bound.errors = std::get<std::vector<BindDiagnostic>>(*outcome);
  }
  return bound;
}

// Recurses through child ids, all looked up in the same `plan`; an id from a nested plan must be
// printed with that nested plan.
std::string expr_text(const GraphPlan& plan, ExprId id) {
  const IrExpr& e = plan.exprs.at(id);
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, IrExpr::Literal>) {
          if (const auto* s = std::get_if<LiteralValue::Str>(&x.value.value)) {
            return "'" + s->value.str() + "'";
          }
          if (const auto* i = std::get_if<LiteralValue::Int>(&x.value.value)) {
            return std::to_string(i->value);
          }
          if (const auto* b = std::get_if<LiteralValue::Bool>(&x.value.value)) {
            return b->value ? "true" : "false";
          }
          if (std::holds_alternative<LiteralValue::Null>(x.value.value)) return "null";
          // Literal kinds not handled above fall back to the general debug text.
          return debug_text(x.value);
        } else if constexpr (std::is_same_v<T, IrExpr::VarRef>) {
          return var(x.var);
        } else if constexpr (std::is_same_v<T, IrExpr::PropertyAccess>) {
          // The property appears as its id, not its name: `a.x` reads `v0.#0` when a is v0 and x
          // has id 0.
          return expr_text(plan, x.base) + ".#" + std::to_string(x.prop.value);
        } else if constexpr (std::is_same_v<T, IrExpr::BinaryOp>) {
          // The parentheses show how operators were grouped, so a sum whose right side is a
          // product reads `(v0 + (v1 * v2))` and needs no precedence rules.
          return "(" + expr_text(plan, x.left) + " " + binary_symbol(x.op) + " " +
                 expr_text(plan, x.right) + ")";
        } else if constexpr (std::is_same_v<T, IrExpr::UnaryOp>) {
          switch (x.op) {
            case UnaryOperator::kNot:
              return "NOT " + expr_text(plan, x.expr);
            case UnaryOperator::kNeg:
              return "-" + expr_text(plan, x.expr);
            case UnaryOperator::kIsNull:
              return expr_text(plan, x.expr) + " IS NULL";
            case UnaryOperator::kIsNotNull:
              return expr_text(plan, x.expr) + " IS NOT NULL";
          }
          // Reached only for a value outside the listed operators; the switch has no default,
          // which leaves the compiler free to warn when an operator is added.
          return "?";
        } else if constexpr (std::is_same_v<T, IrExpr::FunctionCall>) {
          std::string out = x.name + "(";
          for (size_t i = 0; i < x.args.size(); ++i) {
            out += (i ? ", " : "") + expr_text(plan, x.args[i]);
          }
          return out + ")";
        } else if constexpr (std::is_same_v<T, IrExpr::Parameter>) {
          return "$" + x.name;
        } else if constexpr (std::is_same_v<T, IrExpr::Case>) {
          std::string out = "CASE";
          for (const auto& arm : x.arms) {
            out += " WHEN " + expr_text(plan, arm.when) + " THEN " + expr_text(plan, arm.then);
          }
          // Without an ELSE nothing is printed for it, so an explicit `ELSE null` stays distinct
          // from a missing one.
          if (x.else_expr) out += " ELSE " + expr_text(plan, *x.else_expr);
          return out + " END";
        } else if constexpr (std::is_same_v<T, IrExpr::ListLiteral>) {
          std::string out = "[";
          for (size_t i = 0; i < x.items.size(); ++i) {
            out += (i ? ", " : "") + expr_text(plan, x.items[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, IrExpr::MapLiteral>) {
          std::string out = "{";
          for (size_t i = 0; i < x.entries.size(); ++i) {
            out += (i ? ", " : "") + x.entries[i].first + ": " +
                   expr_text(plan, x.entries[i].second);
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, IrExpr::Quantifier>) {
          return std::string(quantifier_kind_name(x.kind)) + "(" + var(x.loop_var) + " IN " +
                 expr_text(plan, x.list) + " WHERE " + expr_text(plan, x.predicate) + ")";
        } else {
          // The remaining kind is handled without a type test, so an added expression type that
          // lacks these members fails to compile here instead of printing wrongly. An absent
          // filter or projection shows as `-`, as in `[v1 IN v0 WHERE - | -]`.
          return "[" + var(x.loop_var) + " IN " + expr_text(plan, x.list) + " WHERE " +
                 optional_expr(plan, x.filter) + " | " + optional_expr(plan, x.projection) + "]";
        }
      },
      e.value);
}

std::string plan_text(const GraphPlan& plan) {
  std::string out;
  write_plan(plan, "", out);
  return out;
}

// Entries are separated by line breaks with none at the end, and an empty list gives an empty
// string, which tests use to mean that nothing was reported.
std::string diagnostics_text(const std::vector<BindDiagnostic>& diags) {
  std::string out;
  for (const auto& d : diags) {
    if (!out.empty()) out += "\n";
    // The kind is printed as its number and the span as start and end offsets, for example
    // `3:undefined variable` followed by the name and `@32..38` for a six-character item at offset
    // 32.
    out += std::to_string(d.kind) + ":" + d.message + "@" + std::to_string(d.span.start) + ".." +
           std::to_string(d.span.end);
  }
  return out;
}

}  // namespace kw::ir::binder::testing
