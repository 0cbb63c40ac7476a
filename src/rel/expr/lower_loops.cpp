#include <arrow/api.h>

#include <algorithm>

#include "rel/expr/expr_lowerers.h"
#include "rel/functions/list_comprehension_functions.h"
#include "rel/functions/loop_list_function.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "relational/physical/physical_expr.h"

namespace kw::rel {

using relational::Column;
using relational::Expr;

namespace {

std::string element_column_name(const LowerContext& ctx) {
  const size_t depth = ctx.element_scopes.size();
  std::string name = depth == 0 ? "__kw_elem" : "__kw_elem_" + std::to_string(depth);
  // A column of the row under the same name (a variable the query named so) would be read as
  // the element, and the variable's own value lost.
  const auto taken = [&](const std::string& candidate) {
    if (!ctx.input_schema) return false;
    for (size_t i = 0; i < ctx.input_schema->size(); ++i) {
      if (ctx.input_schema->field_name(i) == candidate) return true;
    }
    return false;
  };
  while (taken(name)) name += "_";
  return name;
}

const char* kind_name(ir::QuantifierKind kind) {
  switch (kind) {
    case ir::QuantifierKind::kAll:
      return "All";
    case ir::QuantifierKind::kAny:
      return "Any";
    case ir::QuantifierKind::kNone:
      return "None";
    case ir::QuantifierKind::kSingle:
      return "Single";
  }
  return "";
}

// The context of a loop body: the loop variable names the element column. The body belongs
// to the same statement, so it keeps the statement's clock, node shapes and label tables
// (without them labels(n) inside a predicate would read as an empty list).
LowerContext child_context(const LowerContext& parent, const VarNames& vars, ir::VarId loop_var,
                           relational::SchemaPtr schema, const std::string& elem_name,
                           bool elements_all_null) {
  LowerContext child(parent.arena, vars, parent.prop_names);
  child.node_shapes = parent.node_shapes;
  child.node_shapes.erase(loop_var);
  child.entity_values = parent.entity_values;
  child.entity_values.erase(loop_var);
  child.null_values = parent.null_values;
  child.null_values.values.erase(loop_var);
  child.null_values.lists.erase(loop_var);
  if (elements_all_null) child.null_values.values.insert(loop_var);
  child.label_names = parent.label_names;
  child.label_ids = parent.label_ids;
  child.strict_shapes = parent.strict_shapes;
  child.struct_variables = parent.struct_variables;
  child.input_schema = std::move(schema);
  child.topology_dir = parent.topology_dir;
  child.parameter_types = parent.parameter_types;
  child.element_scopes = parent.element_scopes;
  child.element_scopes.push_back(elem_name);
  child.statement_instant = parent.statement_instant;
  return child;
}

// The values a body reads besides its element, sorted: the row's columns by their flat names,
// then the statement's parameters by name. A parameter is bound to its value in the plan only,
// which never looks inside a body: it reaches the body as an argument, as a column does.
std::vector<Expr> outer_values(const std::vector<const Expr*>& bodies,
                               const std::string& elem_name) {
  std::vector<Column> columns;
  std::vector<std::string> parameters;
  for (const Expr* body : bodies) {
    for (const Column& c : relational::expr_columns(*body)) {
      if (c.name == elem_name && !c.relation) continue;
      if (std::ranges::find(columns, c) == columns.end()) columns.push_back(c);
    }
    relational::visit(*body, [&](const Expr& e) {
      if (const auto* p = e.as<relational::Placeholder>()) {
        if (std::ranges::find(parameters, p->id) == parameters.end()) parameters.push_back(p->id);
      }
      return true;
    });
  }
  std::ranges::stable_sort(columns, [](const Column& a, const Column& b) {
    return a.flat_name() < b.flat_name();
  });
  std::ranges::sort(parameters);
  std::vector<Expr> out;
  for (const Column& c : columns) out.push_back(relational::col(c));
  for (const std::string& id : parameters) out.push_back(relational::placeholder(id));
  return out;
}

std::vector<std::string> outer_names_for(size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back("__kw_outer_" + std::to_string(i));
  return names;
}

// The index of the outer value `e` stands for, if it stands for one.
std::optional<size_t> outer_index(const Expr& e, const std::vector<Expr>& outer) {
  const auto* c = e.as<Column>();
  const auto* p = e.as<relational::Placeholder>();
  for (size_t i = 0; i < outer.size(); ++i) {
    if (c != nullptr) {
      if (const auto* o = outer[i].as<Column>(); o != nullptr && *o == *c) return i;
    } else if (p != nullptr) {
      if (const auto* o = outer[i].as<relational::Placeholder>(); o != nullptr && o->id == p->id) {
        return i;
      }
    }
  }
  return std::nullopt;
}

// Outer values become the plain names under which the function presents the row's values.
LowerResult<Expr> rewrite_outer(const Expr& body, const std::vector<Expr>& outer,
                                const std::vector<std::string>& names) {
  auto rewritten = relational::transform_up(
      body, [&](const Expr& e) -> relational::RelResult<std::optional<Expr>> {
        const auto i = outer_index(e, outer);
        if (!i) return std::optional<Expr>();
        return std::optional<Expr>(relational::col(Column(std::nullopt, names[*i])));
      });
  if (!rewritten) return lower_fail(LowerError::unsupported(relational::statement_message(rewritten.error())));
  return std::move(*rewritten);
}

// Whether a body that reads only the element compiles against the list's element type; no
// element type means nothing to check.
bool compiles_on_elements(const LowerContext& ctx, const Expr& list, const Expr& body,
                          const std::string& elem_name) {
  const auto elem_type = list_element_type(ctx, list);
  if (!elem_type) return true;
  auto schema = relational::PlanSchema::make(
      {{std::nullopt, arrow::field(elem_name, elem_type, true)}});
  if (!schema) return true;
  return relational::create_physical_expr(body, **schema).has_value();
}

// The input schema with the element column at its end, so that the body can be typed against
// the element (property reads on heterogeneous elements depend on it); the input schema alone
// when the element has no type or its name is taken.
relational::SchemaPtr body_schema(const LowerContext& ctx, const Expr& list,
                                  const std::string& elem_name) {
  const auto elem_type = list_element_type(ctx, list);
  if (!elem_type) return ctx.input_schema;
  std::vector<relational::QualifiedField> fields;
  if (ctx.input_schema) fields = ctx.input_schema->fields();
  fields.push_back({std::nullopt, arrow::field(elem_name, elem_type, true)});
  auto extended = relational::PlanSchema::make(std::move(fields));
  return extended ? *extended : ctx.input_schema;
}

// The list a loop walks. An operand typed as something other than a list (a value of mixed
// kinds, a null, a scalar) is walked through cypher_loop_list, which gives each row's list or
// null and turns any other value into the construct's type error.
Expr walked_list(const LowerContext& ctx, Expr lowered, std::string construct) {
  const auto t = lowered_expr_type(ctx, lowered);
  if (!t || t->id() == arrow::Type::LIST) return lowered;
  return relational::call(loop_list_function(std::move(construct)), {std::move(lowered)});
}

std::string quantifier_construct(ir::QuantifierKind kind) {
  std::string name = kind_name(kind);
  name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name + "(...)";
}

bool is_empty_list_literal(const Expr& e) {
  const auto* l = e.as<relational::Literal>();
  if (l == nullptr || l->value->type->id() != arrow::Type::LIST || !l->value->is_valid) {
    return false;
  }
  return static_cast<const arrow::ListScalar&>(*l->value).value->length() == 0;
}

}  // namespace

LowerResult<Expr> lower_quantifier(const LowerContext& ctx, ir::QuantifierKind kind,
                                   ir::VarId loop_var, ir::ExprId list, ir::ExprId predicate) {
  const std::string elem_name = element_column_name(ctx);
  KW_ASSIGN_OR_RETURN(Expr lowered_list, lower_expr(ctx, list));
  lowered_list = walked_list(ctx, std::move(lowered_list), quantifier_construct(kind));
  if (const auto* lit = ctx.arena[predicate].get_if<ir::IrExpr::Literal>()) {
    std::optional<std::optional<bool>> constant;
    if (std::holds_alternative<ir::LiteralValue::Null>(lit->value.value)) constant.emplace();
    if (const auto* b = std::get_if<ir::LiteralValue::Bool>(&lit->value.value)) {
      constant.emplace(b->value);
    }
    if (constant) {
      auto f = invariant_quantifier_function(static_cast<QuantifierKind>(kind), *constant);
      return relational::call(std::move(f), {std::move(lowered_list)});
    }
  }
  VarNames vars = ctx.var_names;
  vars[loop_var] = elem_name;
  const LowerContext child =
      child_context(ctx, vars, loop_var, body_schema(ctx, lowered_list, elem_name), elem_name,
                    is_list_of_nulls(ctx, list, lowered_list));
  KW_ASSIGN_OR_RETURN(Expr body, lower_expr(child, predicate));
  // Outer values, qualified ones included, reach the predicate under generated names.
  const std::vector<Expr> outer = outer_values({&body}, elem_name);
  const std::vector<std::string> names = outer_names_for(outer.size());
  if (outer.empty()) {
    if (!is_empty_list_literal(lowered_list) &&
        !compiles_on_elements(ctx, lowered_list, body, elem_name)) {
      return lower_fail(LowerError::invalid_argument_type(
          std::string("quantifier predicate cannot apply to the list's element type (") +
          kind_name(kind) + ")"));
    }
  } else {
    KW_ASSIGN_OR_RETURN(body, rewrite_outer(body, outer, names));
  }
  std::vector<Expr> args{std::move(lowered_list)};
  args.insert(args.end(), outer.begin(), outer.end());
  return relational::call(quantifier_function(static_cast<QuantifierKind>(kind), std::move(body),
                                              elem_name, names),
                          std::move(args));
}

LowerResult<Expr> lower_list_comprehension(const LowerContext& ctx, ir::VarId loop_var,
                                           ir::ExprId list, const std::optional<ir::ExprId>& filter,
                                           const std::optional<ir::ExprId>& projection) {
  const std::string elem_name = element_column_name(ctx);
  KW_ASSIGN_OR_RETURN(Expr lowered_list, lower_expr(ctx, list));
  lowered_list = walked_list(ctx, std::move(lowered_list), "list comprehension");
  const relational::SchemaPtr schema = body_schema(ctx, lowered_list, elem_name);
  VarNames vars = ctx.var_names;
  vars[loop_var] = elem_name;
  const LowerContext child = child_context(ctx, vars, loop_var, schema, elem_name,
                                           is_list_of_nulls(ctx, list, lowered_list));
  std::optional<Expr> lowered_filter;
  std::optional<Expr> lowered_projection;
  if (filter) {
    KW_ASSIGN_OR_RETURN(lowered_filter, lower_expr(child, *filter));
  }
  if (projection) {
    KW_ASSIGN_OR_RETURN(lowered_projection, lower_expr(child, *projection));
  }
  std::vector<const Expr*> bodies;
  if (lowered_filter) bodies.push_back(&*lowered_filter);
  if (lowered_projection) bodies.push_back(&*lowered_projection);
  const std::vector<Expr> outer = outer_values(bodies, elem_name);
  const std::vector<std::string> names = outer_names_for(outer.size());
  if (!outer.empty()) {
    if (lowered_filter) {
      KW_ASSIGN_OR_RETURN(lowered_filter, rewrite_outer(*lowered_filter, outer, names));
    }
    if (lowered_projection) {
      KW_ASSIGN_OR_RETURN(lowered_projection, rewrite_outer(*lowered_projection, outer, names));
    }
  } else if (lowered_filter &&
             !compiles_on_elements(ctx, lowered_list, *lowered_filter, elem_name)) {
    return lower_fail(LowerError::invalid_argument_type(
        "list comprehension filter cannot apply to the list's element type"));
  }
  std::vector<Expr> args{std::move(lowered_list)};
  args.insert(args.end(), outer.begin(), outer.end());
  return relational::call(
      list_comprehension_function(std::move(lowered_filter), std::move(lowered_projection),
                                  elem_name, names),
      std::move(args));
}

}  // namespace kw::rel
