/*
 * Builds the expressions that turn stored identities and columns into node values: the nodes along
 * a path, the node at one end of a relationship, and a list of the two nodes around an edge. The
 * first two reduce their argument to a 16-byte identity expression, fetch the hydration settings
 * of the context, and hand both to a function that finds the nodes at run time. The list is built
 * from columns the input row holds, without such a lookup. Arguments of the wrong form are refused
 * while lowering, before a row is read.
 */
#include "rel/expr/path_nodes.h"

#include "rel/expr/lower_expr.h"
#include "rel/expr/path_hydration.h"
#include "rel/expr/entity_calls.h"
#include "rel/expr/expr_builders.h"
#include "rel/expr/value_shapes.h"

#include <algorithm>
#include <array>

#include "rel/functions/mixed_value_function.h"
#include "rel/functions/node_of_identity.h"
#include "rel/expr/operand_probes.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "rel/values/mixed_values.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;

LowerResult<Expr> lower_path_nodes(const LowerContext& ctx, Expr start, Expr relationships) {
  Expr identity;
  // A bare column stands for a node spread over flat columns, so a start whose flat name is `n` is
  // read through the column `n.node_uuid`. Another expression is a struct value and needs a field
  // read.
  if (const auto* column = start.as<relational::Column>()) {
    identity = column_from_name(column->flat_name() + ".node_uuid");
  } else {
    auto field = relational::call_builtin("get_field", {start, relational::lit_str("node_uuid")});
    if (!field) return lower_fail(LowerError::from_engine(field.error()));
    identity = std::move(*field);
  }
  KW_ASSIGN_OR_RETURN(auto settings, path_node_hydration_settings(ctx));
  // The hydrating function belongs to this one call, since it carries the settings and the
  // hydrator that keeps the node tables. Without settings the registered function takes the same
  // two arguments.
  if (settings) {
    return relational::call(path_nodes_function(std::move(*settings), kept_path_node_hydrator()),
                            {std::move(identity), std::move(relationships)});
  }
  return call_registered("cypher_path_nodes", {std::move(identity), std::move(relationships)});
}

LowerResult<Expr> lower_relationship_end(const LowerContext& ctx, bool start,
                                         const std::vector<ir::ExprId>& args) {
  const std::string function = start ? "startNode()" : "endNode()";
  if (args.size() != 1) {
    return lower_fail(LowerError::invalid_argument_type(function + " expects one relationship"));
  }
  const char* end = start ? "src_uuid" : "dst_uuid";
  // Filled from the row's own column if there is one, else from the lowered value. After the block
  // below it is set in every case, because the one branch that does not set it returns an error.
  std::optional<Expr> identity;
  // A relationship variable the row holds by its columns names its ends there.
  if (const auto* ref = ctx.arena[args[0]].get_if<ir::IrExpr::VarRef>()) {
    const std::string* name = ctx.var_name(ref->var);
    // Both `edge_uuid` and the wanted end must be columns of the input under this name. Variables
    // listed in `entity_values` skip the shortcut and are lowered as values below.
    if (ctx.input_schema && name != nullptr && !ctx.entity_values.contains(ref->var) &&
        ctx.input_schema->index_of(*name, "edge_uuid") && ctx.input_schema->index_of(*name, end)) {
      identity = qualified_column(*name, end);
    }
  }
  if (!identity) {
    KW_ASSIGN_OR_RETURN(Expr value, lower_expr(ctx, args[0]));
    const auto type = lowered_expr_type(ctx, value);
    // A null relationship has a null end. The null is typed as 16 bytes, so the lookup function
    // gets the same argument type as for a real identity.
    if (type && type->id() == arrow::Type::NA) {
      identity = relational::lit(arrow::MakeNullScalar(arrow::fixed_size_binary(16)));
    } else if (type && is_relationship_value_type(*type) && has_field(*type, end)) {
      KW_ASSIGN_OR_RETURN(
          identity, call_builtin_fn("get_field", {std::move(value), relational::lit_str(end)}));
    } else if (!type || is_het_value_type(type.get())) {
      // Values of mixed kinds, or of a kind not known yet: each row's kind decides.
      identity = relational::call(relationship_end_identity_function(start), {std::move(value)});
    } else {
      // A node variable lowers to its identity: it is named by what the query wrote.
      const auto entity = identity_entity_kind(ctx, args[0], value);
      // An unknown type was taken by the branch above, so `type` can be dereferenced here.
      const std::string kind = !entity                        ? value_kind_text(*type)
                               : *entity == EntityKind::kNode ? "Node"
                                                              : "Relationship";
      return lower_fail(
          LowerError::invalid_argument_type(function + " cannot be called with (" + kind + ")"));
    }
  }
  KW_ASSIGN_OR_RETURN(auto settings, path_node_hydration_settings(ctx));
  return relational::call(node_of_identity_function(std::move(settings), kept_path_node_hydrator()),
                          {std::move(*identity)});
}

}  // namespace kw::rel

namespace kw::rel {

// Lowers two node variables and an edge to the list of both nodes. Their structs are first brought
// to the same fields and field types, because `make_array` needs one element type. The entries of
// `values` run parallel to `props`, so none may be removed before the types are settled.
LowerResult<relational::Expr> lower_node_struct_list(const LowerContext& ctx,
                                                          const std::vector<ir::ExprId>& args) {
  using relational::Expr;
  if (args.size() != 3) {
    return lower_fail(
        LowerError::unsupported("_node_struct_list expects two nodes and one relationship"));
  }
  const auto* a = ctx.arena[args[0]].get_if<ir::IrExpr::VarRef>();
  const auto* b = a ? ctx.arena[args[1]].get_if<ir::IrExpr::VarRef>() : nullptr;
  if (a == nullptr || b == nullptr) {
    return lower_fail(
        LowerError::unsupported("_node_struct_list node arguments must be variables"));
  }
  // Both nodes over one property list, so that they share one struct type in the list.
  std::vector<std::string> props;
  for (const auto* v : {a, b}) {
    if (const auto it = ctx.node_shapes.find(v->var); it != ctx.node_shapes.end()) {
      props.insert(props.end(), it->second.begin(), it->second.end());
    }
  }
  // `unique` drops only neighbours, hence the sort: shapes {name, age} and {name, city} give age,
  // city, name.
  std::ranges::sort(props);
  props.erase(std::unique(props.begin(), props.end()), props.end());
  const std::array<const ir::IrExpr::VarRef*, 2> ends{a, b};
  std::array<std::vector<std::pair<std::string, Expr>>, 2> values;
  // Names are checked once here, which lets the later loops dereference `var_name` without a test.
  // Each node gets an entry for each name in `props`, even where its table has no such column.
  for (size_t i = 0; i < ends.size(); ++i) {
    const std::string* name = ctx.var_name(ends[i]->var);
    if (name == nullptr) return lower_fail(LowerError::unbound_variable(ends[i]->var));
    for (const auto& p : props) values[i].emplace_back(p, qualified_column(*name, p));
  }
  // The two scans may read different tables: a property one has no column for is null there,
  // and one the two hold in different kinds meets in one column of mixed kinds, as in a scan.
  if (ctx.input_schema) {
    for (size_t k = 0; k < props.size(); ++k) {
      // An empty `kinds[i]` marks a node without the column, while `held` keeps only the types
      // found. With an int64 `age` on the first node and none on the second, `held` has one entry
      // and the second node gets a null of `shape.type`.
      std::array<std::shared_ptr<arrow::DataType>, 2> kinds;
      std::vector<std::shared_ptr<arrow::DataType>> held;
      for (size_t i = 0; i < ends.size(); ++i) {
        if (const auto at = ctx.input_schema->index_of(*ctx.var_name(ends[i]->var), props[k])) {
          kinds[i] = ctx.input_schema->at(*at).field->type();
          held.push_back(kinds[i]);
        }
      }
      // Neither read gave a column for it (the statement's own write dropped it): the two
      // nodes lack it.
      if (held.empty()) {
        // The emptied name marks the entry for removal after the loop. Erasing it now would shift
        // the positions that `k` counts on.
        for (auto& node_values : values) node_values[k].first.clear();
        continue;
      }
      const auto shape = mixed_shape(held);
      for (size_t i = 0; i < ends.size(); ++i) {
        auto& value = values[i][k].second;
        if (!kinds[i]) {
          value = relational::lit(arrow::MakeNullScalar(shape.type));
        } else if (!kinds[i]->Equals(*shape.type)) {
          // The function is given all of `held`, not just this node's type, so both nodes end up
          // with the same field type.
          value = relational::call(mixed_value_function(held), {std::move(value)});
        }
      }
    }
  }
  for (auto& node_values : values) {
    std::erase_if(node_values, [](const auto& value) { return value.first.empty(); });
  }
  std::vector<Expr> nodes;
  for (size_t i = 0; i < ends.size(); ++i) {
    const auto* v = ends[i];
    const std::string* name = ctx.var_name(v->var);
    // A node passed on as a value (a CASE of nodes after WITH) brings its labels as text.
    Expr labels;
    if (ctx.input_schema && ctx.input_schema->index_of(*name, "labels")) {
      labels = qualified_column(*name, "labels");
    } else {
      KW_ASSIGN_OR_RETURN(labels, labels_list_expr(*name, std::nullopt, ctx.label_names));
    }
    KW_ASSIGN_OR_RETURN(Expr node,
                        build_node_value_struct(*name, std::move(labels), std::move(values[i])));
    nodes.push_back(std::move(node));
  }
  Expr rel;
  // The presence test at the end needs a column name, so an edge variable is turned into its
  // column directly. Another argument is accepted only if it lowers to a column.
  if (const auto* ref = ctx.arena[args[2]].get_if<ir::IrExpr::VarRef>()) {
    const std::string* name = ctx.var_name(ref->var);
    if (name == nullptr) return lower_fail(LowerError::unbound_variable(ref->var));
    rel = column_from_name(*name);
  } else {
    KW_ASSIGN_OR_RETURN(rel, lower_expr(ctx, args[2]));
  }
  const auto* column = rel.as<relational::Column>();
  if (column == nullptr) {
    return lower_fail(
        LowerError::unsupported("_node_struct_list relationship argument must be a bound edge"));
  }
  KW_ASSIGN_OR_RETURN(Expr list, call_builtin_fn("make_array", std::move(nodes)));
  // The list depends on the presence of the edge, tested by its column name, and not on either
  // node.
  return case_when_else(edge_uuid_present(column->name),
                        std::move(list));
}

}  // namespace kw::rel
