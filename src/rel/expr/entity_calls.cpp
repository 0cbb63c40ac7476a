/*
 * Lowers the calls that take nodes, relationships, maps and lists apart, or build entity values,
 * into engine expressions. Most functions first look at the argument as written (null, literal or
 * variable) and then at the type of its lowered expression, refusing at planning what the type
 * rules out and leaving the rest to registered cypher_* functions that decide row by row. An
 * entity variable is spread over columns qualified by its name, while an entity value is one
 * struct, so the two take separate paths. The order of the tests matters, because a type can
 * satisfy more than one of them.
 */
#include "rel/expr/entity_calls.h"

#include <arrow/api.h>

#include "plan/edge_property_names.h"
#include "rel/expr/expr_builders.h"
#include "rel/expr/expr_lowerers.h"
#include "rel/expr/list_index.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/expr/per_call_functions.h"
#include "rel/expr/property_access.h"
#include "rel/expr/value_shapes.h"
#include "rel/functions/loop_list_function.h"
#include "rel/values/dynamic_access.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;

namespace {

// Looks only at how the argument is written; an expression that merely evaluates to null is left
// to the type tests and the rows.
bool is_null_literal(const ir::IrExpr& node) {
  const auto* lit = node.get_if<ir::IrExpr::Literal>();
  return lit != nullptr && std::holds_alternative<ir::LiteralValue::Null>(lit->value.value);
}

// A null whose type is a list of texts.
Expr typed_null_text_list() {
  // The condition is false, so the result is the null; the branch that is not taken is there to
  // give the expression its list type.
  return relational::case_when(std::nullopt, {{relational::lit_bool(false), empty_utf8_list()}},
                               relational::lit(std::make_shared<arrow::NullScalar>()));
}

// Builds the list by concatenating, for each property in order, either a one-name list or an empty
// one. With properties name and age and a row where age is null, that is ['name'] followed by [],
// hence ['name']. The present condition guards the whole, so an absent entity is kept apart from
// one that has no properties.
LowerResult<Expr> key_list(const std::string& var, const std::vector<std::string>& props,
                           Expr present) {
  Expr keys = empty_utf8_list();
  for (const auto& p : props) {
    // The name shown to the user goes through edge_property_name(), while the column below is
    // still looked up under p itself.
    KW_ASSIGN_OR_RETURN(Expr one, call_builtin_fn("make_array",
                                                  {relational::lit_str(plan::edge_property_name(p))}));
    Expr entry = relational::case_when(
        std::nullopt, {{relational::is_not_null(qualified_column(var, p)), std::move(one)}},
        empty_utf8_list());
    KW_ASSIGN_OR_RETURN(keys, call_builtin_fn("array_concat", {std::move(keys), std::move(entry)}));
  }
  return case_when_else(std::move(present), std::move(keys));
}

// A node or relationship held as its structured value (a path's node, a list element, a CASE
// of entities): its properties are its fields but its identity, labels, type and ends, and a
// property the entity lacks (null in its field) is no key of it.
std::optional<LowerResult<Expr>> entity_value_properties(const LowerContext& ctx, const Expr& e) {
  const auto t = lowered_expr_type(ctx, e);
  // An empty optional means the expression is no entity value, so the caller may try other
  // readings. A filled one that holds an error is final. User maps and paths are structs as well
  // and have to be ruled out before the marker fields are looked for.
  if (!t || t->id() != arrow::Type::STRUCT || is_user_map_type(*t) || is_path_type(*t)) {
    return std::nullopt;
  }
  const bool node = has_node_marker_field(t->fields());
  if (!node && !has_relationship_marker_field(t->fields())) return std::nullopt;
  // call_entity_properties() takes a presence test first and then name and value pairs, so the
  // order of these pushes is fixed.
  std::vector<Expr> args{relational::is_not_null(e)};
  for (const auto& f : t->fields()) {
    const std::string& n = f->name();
    // Which fields are left out depends on the kind of entity: a field called rel_type is an
    // ordinary property on a node but part of the identity on a relationship.
    const bool own = node ? n == "node_uuid" || n == "labels"
                          : n == "edge_uuid" || n == "src_uuid" || n == "dst_uuid" ||
                                n == "rel_type";
    if (own) continue;
    auto value = call_builtin_fn("get_field", {e, relational::lit_str(n)});
    if (!value) return lower_fail(value.error());
    args.push_back(relational::lit_str(plan::edge_property_name(n)));
    args.push_back(std::move(*value));
  }
  return call_entity_properties(std::move(args));
}

LowerError keys_type_error() {
  return LowerError::invalid_argument_type("keys() requires a map, node, relationship, or null");
}

// Handles arguments that have no column form to read names from, by lowering them and going by the
// resulting type.
LowerResult<Expr> keys_general(const LowerContext& ctx, ir::ExprId x) {
  KW_ASSIGN_OR_RETURN(Expr e, lower_expr(ctx, x));
  // An entity value has to be turned into its property map first; the identity fields would
  // otherwise still be among the fields of the struct handed on.
  if (auto props = entity_value_properties(ctx, e)) {
    KW_ASSIGN_OR_RETURN(Expr map, std::move(*props));
    return call_registered("cypher_map_keys", {std::move(map)});
  }
  const auto t = lowered_expr_type(ctx, e);
  // Refuses only when the type is known and cannot hold a map. An unknown type goes on to the
  // registered function.
  if (t && !may_hold_map(*t)) return lower_fail(keys_type_error());
  return call_registered("cypher_map_keys", {std::move(e)});
}

std::optional<size_t> unqualified_single(const relational::PlanSchema& schema,
                                         const std::string& name) {
  return schema.maybe_index_of_column(relational::Column(std::nullopt, name));
}

// x[k] with k known only per row. A map whose fields differ in type has no one type for the
// value, so it is looked up in its form as a value of mixed kinds, which holds each of them:
// the answer per row is the one x.k gives.
LowerResult<Expr> dynamic_value_access(const LowerContext& ctx, Expr container, Expr key) {
  const auto t = lowered_expr_type(ctx, container);
  // Only a plain map without a common value type is rebuilt, for instance {a: 1, b: 'x'} with an
  // integer beside a text. Entity structs, maps with one value type and values already of mixed
  // kinds go straight to the lookup.
  if (t && t->id() == arrow::Type::STRUCT && is_plain_map_struct(*t) && !is_entity_struct(*t) &&
      !dynamic_access_result_type(t.get()).has_value()) {
    // The leading presence test keeps a null map distinct from a map whose fields are all null.
    std::vector<Expr> args{relational::is_not_null(container)};
    for (const auto& f : t->fields()) {
      KW_ASSIGN_OR_RETURN(
          Expr value, call_builtin_fn("get_field", {container, relational::lit_str(f->name())}));
      args.push_back(relational::lit_str(f->name()));
      args.push_back(std::move(value));
    }
    KW_ASSIGN_OR_RETURN(container, call_entity_properties(std::move(args)));
  }
  return call_registered("cypher_value_access", {std::move(container), std::move(key)});
}

// A value of mixed kinds whose variants hold lists beside scalars but never a map, as a property
// does: it is indexed as the list its row holds, and a row holding a scalar is a type error.
bool holds_lists_but_no_map(const arrow::DataType& type) {
  if (!has_het_value_fields(type)) return false;
  bool lists = false;
  for (const auto& f : type.fields()) {
    // Fields without this prefix are not variants and have no say in the answer.
    if (!f->name().starts_with("__het_value_")) continue;
    const auto& v = *f->type();
    // One variant that may hold keys settles the matter at once, even when lists were found before
    // it.
    if (is_plain_map_struct(v) || is_het_value_type(&v) || is_entity_struct(v)) return false;
    lists = lists || is_list_like_type(v);
  }
  return lists;
}

}  // namespace

// The null type counts as well, because keys() and subscripts accept null; callers use a false
// answer to refuse the argument at planning.
bool may_hold_map(const arrow::DataType& type) {
  return type.id() == arrow::Type::NA || is_plain_map_struct(type) || is_het_value_type(type);
}

// Decided by exclusion: what is not null, a list, a map or a value of mixed kinds is a scalar. The
// null type is left out so that subscripting it does not become a type error.
bool is_plain_scalar_type(const arrow::DataType& type) {
  return type.id() != arrow::Type::NA && !is_list_type(type) && !is_plain_map_struct(type) &&
         !is_het_value_type(type);
}

LowerResult<Expr> lower_keys_call(const LowerContext& ctx, const std::vector<ir::ExprId>& args) {
  if (args.empty()) return lower_fail(LowerError::unsupported("keys() expects one argument"));
  const ir::ExprId x = args[0];
  const ir::IrExpr& node = ctx.arena[x];
  // Literals are settled before any lowering, which lets keys([1]) fail and keys(null) take its
  // list type without a look at the schema.
  if (is_null_literal(node)) return typed_null_text_list();
  if (node.get_if<ir::IrExpr::ListLiteral>() != nullptr) return lower_fail(keys_type_error());
  if (node.get_if<ir::IrExpr::MapLiteral>() != nullptr) {
    KW_ASSIGN_OR_RETURN(Expr map, lower_expr(ctx, x));
    return call_registered("cypher_map_keys", {std::move(map)});
  }
  const auto* ref = node.get_if<ir::IrExpr::VarRef>();
  // From here on the argument is a variable, and the tests run from the most specific source of
  // property names to the least: the recorded node shape, an unwound node, a relationship's
  // columns, then a single column.
  if (ref == nullptr) return keys_general(ctx, x);
  const std::string* name = ctx.var_name(ref->var);
  if (name == nullptr) return keys_general(ctx, x);
  if (const auto shape = ctx.node_shapes.find(ref->var); shape != ctx.node_shapes.end()) {
    // Without an identity column in the input there is nothing to test for null, so the node is
    // taken as present on each row.
    Expr present = ctx.input_schema && has_node_identity_column(*name, *ctx.input_schema)
                       ? relational::is_not_null(qualified_column(*name, "node_uuid"))
                       : relational::lit_bool(true);
    return key_list(*name, carried_shape(ctx, *name, shape->second), std::move(present));
  }
  // The remaining tests all look at input columns, so without a schema the general path takes
  // over.
  if (!ctx.input_schema) return keys_general(ctx, x);
  if (auto unwound = unwound_node_property_names(ctx, ref->var, *name)) {
    return key_list(*name, *unwound,
                    relational::is_not_null(qualified_column(*name, "node_uuid")));
  }
  if (has_edge_identity_column(ctx, *name)) {
    return key_list(*name, relationship_property_names(ctx, *name),
                    relational::is_not_null(qualified_column(*name, "edge_uuid")));
  }
  if (const auto index = unqualified_single(*ctx.input_schema, *name)) {
    // Tried before the map test because only this step leaves out the identity fields of an entity
    // held in one column.
    if (auto props = entity_value_properties(ctx, column_from_name(*name))) {
      KW_ASSIGN_OR_RETURN(Expr map, std::move(*props));
      return call_registered("cypher_map_keys", {std::move(map)});
    }
    if (!may_hold_map(*ctx.input_schema->field(*index)->type())) {
      return lower_fail(keys_type_error());
    }
    return call_registered("cypher_map_keys", {column_from_name(*name)});
  }
  return keys_general(ctx, x);
}

LowerResult<Expr> lower_labels_call(const LowerContext& ctx, const std::vector<ir::ExprId>& args) {
  if (args.empty()) return lower_fail(LowerError::unsupported("labels() expects one argument"));
  const ir::ExprId x = args[0];
  const ir::IrExpr& node = ctx.arena[x];
  if (is_null_literal(node)) return typed_null_text_list();
  if (const auto* ref = node.get_if<ir::IrExpr::VarRef>()) {
    const std::string* name = ctx.var_name(ref->var);
    // Unlike keys() and properties(), which fall back to other paths, an unknown variable is an
    // error here.
    if (name == nullptr) return lower_fail(LowerError::unbound_variable(ref->var));
    // Either a recorded shape or an identity column is enough to treat the variable as a node
    // spread over columns.
    if (ctx.node_shapes.contains(ref->var) ||
        (ctx.input_schema && has_node_identity_column(*name, *ctx.input_schema))) {
      Expr labels;
      // A node taken from a list brings its labels as text; a scanned one as label ids.
      if (ctx.input_schema && ctx.input_schema->index_of(*name, "labels")) {
        labels = qualified_column(*name, "labels");
      } else {
        KW_ASSIGN_OR_RETURN(labels, labels_list_expr(*name, std::nullopt, ctx.label_names));
      }
      // Ties the labels to the node's identity, so a row without the node does not report labels.
      return case_when_else(relational::is_not_null(qualified_column(*name, "node_uuid")),
                            std::move(labels));
    }
  }
  KW_ASSIGN_OR_RETURN(Expr e, lower_expr(ctx, x));
  // Has to precede the call below, so that an argument whose type is known to be wrong fails at
  // planning with its kind named in the message.
  KW_TRY(refuse_non_entity(ctx, e, "labels", true));
  return call_registered("cypher_labels", {std::move(e)});
}

// Success means only that planning cannot rule the argument out; the registered function still
// meets rows of unknown kind. The node flag selects which entity is wanted, and function appears
// only in the message.
LowerResult<std::monostate> refuse_non_entity(const LowerContext& ctx, const Expr& e,
                                              const std::string& function, bool node) {
  const auto t = lowered_expr_type(ctx, e);
  // Null, a column of mixed kinds and a bare identity are known only per row.
  if (!t || t->id() == arrow::Type::NA || t->id() == arrow::Type::FIXED_SIZE_BINARY ||
      is_het_value_type(t.get())) {
    return std::monostate{};
  }
  if (node ? is_node_value_type(*t) : is_relationship_value_type(*t)) return std::monostate{};
  return lower_fail(LowerError::invalid_argument_type(function + "() cannot be called with (" +
                                                      value_kind_text(*t) + ")"));
}

LowerResult<Expr> lower_properties_call(const LowerContext& ctx,
                                        const std::vector<ir::ExprId>& args) {
  const auto type_error = [] {
    return LowerError::invalid_argument_type(
        "properties() requires a map, node, relationship, or null");
  };
  if (args.empty()) return lower_fail(LowerError::unsupported("properties() expects one argument"));
  const ir::ExprId a = args[0];
  const ir::IrExpr& node = ctx.arena[a];
  // One null serves all the exits below that give null; it has no type of its own, unlike the null
  // of keys() and labels().
  const Expr untyped_null = relational::lit(std::make_shared<arrow::NullScalar>());
  if (is_null_literal(node)) return untyped_null;
  if (node.get_if<ir::IrExpr::ListLiteral>() != nullptr) return lower_fail(type_error());
  if (node.get_if<ir::IrExpr::MapLiteral>() != nullptr) return lower_expr(ctx, a);
  if (const auto* ref = node.get_if<ir::IrExpr::VarRef>()) {
    if (const std::string* name = ctx.var_name(ref->var)) {
      // A filled optional means the variable was recognised as an entity, and its expression or
      // error is returned as it is.
      if (auto props = lower_entity_properties(ctx, ref->var, *name, true)) {
        return std::move(*props);
      }
      if (ctx.input_schema) {
        // A variable held in one column is settled completely inside this block, by the column's
        // type in the schema, so the general path below does not see it.
        if (const auto index = unqualified_single(*ctx.input_schema, *name)) {
          const auto& type = *ctx.input_schema->field(*index)->type();
          if (type.id() == arrow::Type::NA) return untyped_null;
          // A map is its own properties, so the column is passed on unchanged.
          if (is_plain_map_struct(type)) return column_from_name(*name);
          if (auto props = entity_value_properties(ctx, column_from_name(*name))) {
            return std::move(*props);
          }
          if (is_het_value_type(&type)) {
            return call_registered("cypher_properties_of_value", {column_from_name(*name)});
          }
          return lower_fail(type_error());
        }
      }
    }
  }
  KW_ASSIGN_OR_RETURN(Expr e, lower_expr(ctx, a));
  if (auto props = entity_value_properties(ctx, e)) return std::move(*props);
  const auto t = lowered_expr_type(ctx, e);
  // An unknown type is passed through like a map, since nothing at planning speaks against it.
  if (!t || is_plain_map_struct(*t)) return e;
  if (t->id() == arrow::Type::NA) return untyped_null;
  // A value of mixed kinds may hold a map on every row: its rows decide.
  if (is_het_value_type(t.get())) return call_registered("cypher_properties_of_value", {e});
  return lower_fail(type_error());
}

LowerResult<Expr> lower_subscript(const LowerContext& ctx,
                                       const std::vector<ir::ExprId>& args) {
  if (args.size() != 2) {
    return lower_fail(LowerError::unsupported("_subscript expects two arguments"));
  }
  const ir::ExprId c = args[0];
  // The key is lowered before the container is looked at, because a constant key can decide the
  // whole result.
  KW_ASSIGN_OR_RETURN(Expr key, lower_expr(ctx, args[1]));
  const ConstantString folded = fold_constant_string(key);
  // A constant null key gives null before the container is examined, whatever the container's
  // type.
  if (folded.kind == ConstantString::Kind::kNull) {
    return relational::lit(std::make_shared<arrow::NullScalar>());
  }
  if (folded.kind == ConstantString::Kind::kText) {
    // A constant text key is handled like a property access by name. An empty result means that
    // reading does not apply, and the general paths below take over.
    if (auto access = lower_static_key_access(ctx, c, folded.text, /*subscript=*/true)) {
      return std::move(*access);
    }
  }
  const ir::IrExpr& node = ctx.arena[c];
  if (is_null_literal(node)) {
    return call_registered("cypher_value_access",
                           {relational::lit(std::make_shared<arrow::NullScalar>()), key});
  }
  if (const auto* ref = node.get_if<ir::IrExpr::VarRef>()) {
    if (const std::string* name = ctx.var_name(ref->var)) {
      // With a key known only per row no single column can be chosen, so the entity's properties
      // are gathered into one map and the key is looked up in that.
      if (auto props = lower_entity_properties(ctx, ref->var, *name, false)) {
        KW_ASSIGN_OR_RETURN(Expr p, std::move(*props));
        return dynamic_value_access(ctx, std::move(p), key);
      }
      Expr column = column_from_name(*name);
      const auto t = lowered_expr_type(ctx, column);
      // A value of mixed kinds that holds lists but no map is indexed below, as the list its
      // row holds.
      if (t && may_hold_map(*t) && !holds_lists_but_no_map(*t)) {
        return dynamic_value_access(ctx, std::move(column), key);
      }
    }
  }
  // A map written out can skip the type tests below, as its form already shows that it is looked
  // up by key.
  if (node.get_if<ir::IrExpr::MapLiteral>() != nullptr) {
    KW_ASSIGN_OR_RETURN(Expr map, lower_expr(ctx, c));
    return dynamic_value_access(ctx, std::move(map), key);
  }
  KW_ASSIGN_OR_RETURN(Expr e, lower_expr(ctx, c));
  auto t = lowered_expr_type(ctx, e);
  if (t && holds_lists_but_no_map(*t)) {
    // A key that is no index is refused by the rows, as over the same values written out: a
    // null row is null, a list row refuses the key, a scalar row the subscript.
    const auto kt = lowered_expr_type(ctx, key);
    // Integer, null, mixed and unknown key types pass on to the list reading. A key of another
    // known type, such as a text column, goes to the row by row lookup instead.
    if (kt && kt->id() != arrow::Type::NA && !is_integer_type(*kt) && !is_het_value_type(kt.get())) {
      return call_registered("cypher_value_access", {std::move(e), std::move(key)});
    }
    // Turns the mixed value into the list its row holds: a row with [1, 2] yields that list, while
    // a row with the scalar 5 is refused. The type has to be read again afterwards, because the
    // tests below must see a list.
    e = relational::call(loop_list_function("subscript"), {std::move(e)});
    t = lowered_expr_type(ctx, e);
  }
  if (t && may_hold_map(*t)) return dynamic_value_access(ctx, e, key);
  // Comes after the map test and before the list test, so only a container known to be neither is
  // refused; an unknown type passes on to the last line.
  if (t && is_plain_scalar_type(*t)) {
    return lower_fail(LowerError::invalid_argument_type(
        "subscript requires a list, map, node, relationship, or null"));
  }
  if (is_list_typed(ctx, e)) {
    const auto kt = lowered_expr_type(ctx, key);
    // An index read from a column of mixed kinds is known only per row.
    if (!kt || kt->id() == arrow::Type::NA || is_het_value_type(kt.get())) {
      return call_registered("cypher_value_access", {std::move(e), std::move(key)});
    }
    if (!is_integer_type(*kt)) {
      return lower_fail(
          LowerError::invalid_argument_type("list subscript index must be an integer or null"));
    }
    // array_element counts from 1, as head() shows by asking for position 1, while a Cypher index
    // counts from 0, so the key goes through lower_list_index() first.
    return call_builtin_fn("array_element", {std::move(e), lower_list_index(std::move(key))});
  }
  // The container's type could not be settled at planning, so each row decides whether it is
  // indexed or looked up by key.
  return call_registered("cypher_value_access", {std::move(e), std::move(key)});
}

LowerResult<Expr> lower_node_struct(const LowerContext& ctx,
                                         const std::vector<ir::ExprId>& args) {
  if (args.empty()) {
    return lower_fail(LowerError::unsupported("_node_struct expects at least one argument"));
  }
  const auto* ref = ctx.arena[args[0]].get_if<ir::IrExpr::VarRef>();
  if (ref == nullptr) {
    return lower_fail(LowerError::unsupported("_node_struct argument must be a node variable"));
  }
  const std::string* name = ctx.var_name(ref->var);
  if (name == nullptr) return lower_fail(LowerError::unbound_variable(ref->var));
  // Taken from the second argument only when that is a literal text; any other form leaves it
  // empty without an error.
  std::optional<std::string> fixed_label;
  if (args.size() > 1) {
    if (const auto* lit = ctx.arena[args[1]].get_if<ir::IrExpr::Literal>()) {
      if (const auto* s = std::get_if<ir::LiteralValue::Str>(&lit->value.value)) {
        fixed_label = s->value;
      }
    }
  }
  const auto shape = ctx.node_shapes.find(ref->var);
  // A variable with no recorded shape yields a struct built with an empty property list rather
  // than a failure.
  const std::vector<std::string> props = shape != ctx.node_shapes.end()
                                             ? carried_shape(ctx, *name, shape->second)
                                             : std::vector<std::string>{};
  Expr labels;
  // A labels column in the input takes precedence, and fixed_label then plays no part.
  if (ctx.input_schema && ctx.input_schema->index_of(*name, "labels")) {
    labels = qualified_column(*name, "labels");
  } else {
    KW_ASSIGN_OR_RETURN(labels, labels_list_expr(*name, fixed_label, ctx.label_names));
  }
  return build_node_value_struct(*name, std::move(labels), props);
}

namespace {

struct RelStructArgs {
  std::string name;
  Expr rel_type;
};

// Shared by the single and the list form, so both accept the same arguments: a relationship
// variable and, optionally, an expression for its type.
LowerResult<RelStructArgs> resolve_rel_struct_args(const LowerContext& ctx,
                                                   const std::vector<ir::ExprId>& args) {
  if (args.empty()) {
    return lower_fail(LowerError::unsupported("_rel_struct expects an edge variable"));
  }
  const auto* ref = ctx.arena[args[0]].get_if<ir::IrExpr::VarRef>();
  if (ref == nullptr) {
    return lower_fail(
        LowerError::unsupported("_rel_struct argument must be a relationship variable"));
  }
  const std::string* name = ctx.var_name(ref->var);
  if (name == nullptr) return lower_fail(LowerError::unbound_variable(ref->var));
  // A written null as the second argument counts as none given, and the type is then read from the
  // column named after the variable, such as r.rel_type_name.
  if (args.size() > 1 && !is_null_literal(ctx.arena[args[1]])) {
    KW_ASSIGN_OR_RETURN(Expr t, lower_expr(ctx, args[1]));
    return RelStructArgs{*name, std::move(t)};
  }
  return RelStructArgs{*name, column_from_name(*name + ".rel_type_name")};
}

}  // namespace

LowerResult<Expr> lower_rel_struct(const LowerContext& ctx,
                                        const std::vector<ir::ExprId>& args) {
  KW_ASSIGN_OR_RETURN(RelStructArgs r, resolve_rel_struct_args(ctx, args));
  // Only rel_type is moved out of r; the name is still needed for the property names and the
  // presence test.
  KW_ASSIGN_OR_RETURN(Expr s, build_relationship_value_struct(
                                  r.name, std::move(r.rel_type),
                                  relationship_property_names(ctx, r.name)));
  // Guards on the identity because a struct built from null columns would not itself be null on a
  // row without the relationship.
  return case_when_else(edge_uuid_present(r.name),
                        std::move(s));
}

// Wraps the same struct as lower_rel_struct() in a list of one element.
LowerResult<Expr> lower_rel_struct_list(const LowerContext& ctx,
                                             const std::vector<ir::ExprId>& args) {
  KW_ASSIGN_OR_RETURN(RelStructArgs r, resolve_rel_struct_args(ctx, args));
  KW_ASSIGN_OR_RETURN(Expr s, build_relationship_value_struct(
                                  r.name, std::move(r.rel_type),
                                  relationship_property_names(ctx, r.name)));
  KW_ASSIGN_OR_RETURN(Expr list, call_builtin_fn("make_array", {std::move(s)}));
  // The guard stands around the list and not around its element, so a missing relationship does
  // not turn into a list holding one entry.
  return case_when_else(edge_uuid_present(r.name),
                        std::move(list));
}

LowerResult<Expr> lower_rel_end_test(const LowerContext& ctx, bool start,
                                     const std::vector<ir::ExprId>& args) {
  const auto name_of = [&](size_t i) -> const std::string* {
    // The count is checked inside the helper, so args is not read out of range, and a wrong count
    // ends in the same error as an argument that is no variable.
    if (args.size() != 2) return nullptr;
    const auto* ref = ctx.arena[args[i]].get_if<ir::IrExpr::VarRef>();
    return ref == nullptr ? nullptr : ctx.var_name(ref->var);
  };
  const std::string* rel = name_of(0);
  const std::string* node = name_of(1);
  if (rel == nullptr || node == nullptr) {
    return lower_fail(LowerError::unsupported("a relationship's end is asked of bound variables"));
  }
  // For start and the variables r and n this compares r.src_uuid with n.node_uuid; for the end it
  // takes r.dst_uuid. Under SQL equality a null on either side gives null, not false.
  return relational::eq(column_from_name(*rel + (start ? ".src_uuid" : ".dst_uuid")),
                        column_from_name(*node + ".node_uuid"));
}

LowerResult<Expr> lower_entity_identity(const LowerContext& ctx,
                                        const std::vector<ir::ExprId>& args) {
  if (args.size() != 1) {
    return lower_fail(LowerError::unsupported(std::string(ir::kEntityIdentityCall) +
                                              " expects one argument"));
  }
  KW_ASSIGN_OR_RETURN(Expr value, lower_expr(ctx, args[0]));
  // An entity already held as its structured value (an unwound list element) needs no tag.
  const auto type = lowered_expr_type(ctx, value);
  // Only a bare fixed-size binary identity gets the tag; other types, and an unknown one, are
  // returned as they were lowered.
  if (!type || type->id() != arrow::Type::FIXED_SIZE_BINARY) return value;
  KW_ASSIGN_OR_RETURN(Expr tagged,
                      call_builtin_fn("named_struct",
                                      {relational::lit_str(std::string(kEntityIdentityField)),
                                       value}));
  // Without this guard a null identity would become a struct that is present but holds a null
  // field, and would no longer read as null.
  return case_when_else(relational::is_not_null(value), std::move(tagged));
}

}  // namespace kw::rel
