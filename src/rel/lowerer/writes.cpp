/*
 * Lowers the CREATE, SET, REMOVE and DELETE clauses of a graph plan into extension nodes stacked
 * on the incoming logical plan, and offers the same property and expression lowering to the
 * statement driver through wrappers that turn lowering errors into plan errors. For CREATE, each
 * property map is split into literals known while lowering and expressions left for the plan; the
 * resulting specs then decide the schema of the emitted rows. SET, REMOVE and DELETE tell nodes
 * from relationships by the identity columns found under a variable's alias. The bindings map and
 * the node shapes kept by the lowerer carry what CREATE made to the clauses after it, so they are
 * updated only when such clauses exist. Schemas are read before the plan is moved into its new
 * node.
 */
#include <arrow/api.h>

#include "ir/debug_text.h"
#include "plan/edge_property_names.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/set_value.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "relational/physical/physical_expr.h"
#include "rel/lowerer/lowering_steps.h"
#include "rel/lowerer/write_helpers.h"

namespace kw::rel {

using relational::Expr;
using relational::LogicalPlanBuilder;

namespace {

// Shared by the four clause lowerings, which take the directory and mode of their plan node from
// the write target and so cannot build one without it.
LowerError no_write_target(std::string_view word) {
  return LowerError::unsupported(std::string(word) +
                                 " requires a write target; lower via new_for_writes");
}

// Looks through nested lists as well, so `[1, [{a: 1}]]` counts as holding a map: the outer list
// recurses into its second item, and that one into the map. An empty list, or one of plain values,
// gives false.
bool holds_map(const ir::LiteralValue& value) {
  if (std::holds_alternative<ir::LiteralValue::Map>(value.value) ||
      std::holds_alternative<ir::LiteralValue::Rows>(value.value)) {
    // Rows are refused along with maps, although they are a separate alternative of the literal.
    return true;
  }
  if (const auto* list = std::get_if<ir::LiteralValue::List>(&value.value)) {
    for (const auto& item : list->items) {
      if (holds_map(item)) return true;
    }
  }
  return false;
}

LowerError map_value(const std::string& key) {
  return LowerError::unsupported("CREATE property `" + key + "` cannot store map values");
}

// These four names are the identity columns emitted_row_schema adds under the node's alias. A
// property of the same name would put a second field with the same qualifier and name into the
// row, and a lookup such as the `node_uuid` test below could no longer tell them apart.
LowerResult<std::monostate> check_reserved_node_property(const std::string& name) {
  if (name == "node_uuid" || name == "node_id" || name == "type_id" || name == "type_ids") {
    return lower_fail(LowerError::unsupported(
        "CREATE property `" + name + "` collides with a reserved node topology field"));
  }
  return std::monostate{};
}

// Answers true for a relationship and false for a node, judged only by which identity column the
// alias has in the schema. The order of the refusals matters: the mixed-value message is tried
// before the general one, because such a variable is bound and being told to MATCH it first would
// mislead.
LowerResult<bool> resolve_write_target_kind(const Lowerer& lowerer,
                                            const relational::PlanSchema& schema,
                                            const VarNames& bindings, ir::VarId var,
                                            std::string_view word) {
  const std::string alias = var_alias(var);
  if (has_qualified(schema, alias, "node_uuid")) return false;
  if (has_qualified(schema, alias, "edge_uuid")) {
    // The type is read row by row, so one clause may write relationships of several types.
    if (plan::edge_type_column(schema, alias)) return true;
    return lower_fail(LowerError::unsupported(
        std::string(word) +
        " on an edge requires a known relation type (e.g. `-[r:KNOWS]->`); an untyped edge write "
        "is not yet supported (follow-up to #791)"));
  }
  if (auto refused = mixed_value_target(lowerer, schema, bindings, var, word)) {
    return lower_fail(LowerError::unsupported(std::move(*refused)));
  }
  return lower_fail(LowerError::unsupported(
      write_target_text(lowerer, word, var) +
      " has no node_uuid/edge_uuid column in the input — it must be bound by a preceding MATCH"));
}

using PropertyLists = std::pair<plan::LiteralProperties, plan::ComputedProperties>;

// The value of an expression that can be computed once while lowering: immutable and without
// columns. Volatile calls such as rand() are never folded, so every created entity draws its own.
std::shared_ptr<arrow::Scalar> fold_constant(const Expr& e) {
  // An alias around a literal would hide it from the test on the next line, so it is stripped
  // first.
  const Expr bare = e.unalias();
  if (const auto* lit = bare.as<relational::Literal>()) return lit->value;
  if (!relational::is_constant(bare)) return nullptr;
  auto value = relational::evaluate_constant(bare);
  // A failed evaluation gives the same nullptr as an expression that cannot be folded. The caller
  // then keeps the expression in the plan instead of failing here.
  return value ? *value : nullptr;
}

// The value of an expression over parameters once their values are filled in, when it has no
// columns either; the plan keeps the expression itself.
std::shared_ptr<arrow::Scalar> fold_with_parameters(const Lowerer& lowerer, const Expr& e) {
  // Expressions without placeholders are left out, since fold_constant has already had its try at
  // them. A nullptr can also mean that binding failed or that columns remain, so it says nothing
  // about whether the value is a map.
  if (!lowerer.parameter_values || !relational::contains_placeholder(e)) return nullptr;
  auto bound = relational::bind_placeholders(e, *lowerer.parameter_values);
  return bound ? fold_constant(*bound) : nullptr;
}

// Sorts the entries of a property map into literals (first) and expressions for the plan to
// compute (second). With `{a: 1, b: 1 + 2, c: m.x}`, `a` is taken as written, `b` is folded to 3
// and joins it, and `c` needs a column and goes to the second list. Each list keeps the order of
// the map, but the order between the two lists is lost.
LowerResult<PropertyLists> resolve_create_properties(const Lowerer& lowerer,
                                                     std::optional<ir::ExprId> properties,
                                                     const ir::ExprArena& arena,
                                                     const VarNames& bindings,
                                                     const relational::SchemaPtr& input_schema) {
  PropertyLists out;
  // A pattern without properties is valid and gives two empty lists.
  if (!properties) return out;
  const auto& node = arena[*properties];
  const auto* map = node.get_if<ir::IrExpr::MapLiteral>();
  // Property names must be known while lowering because they become column names, so a map that
  // arrives as any other expression is refused.
  if (!map) {
    return lower_fail(LowerError::unsupported("CREATE properties must be a map literal, got: " +
                                              ir::debug_text(node)));
  }
  auto ctx = build_lower_context(lowerer, arena, bindings);
  // A caller may have no input row. The empty schema stands in for it, because the type checks
  // below dereference ctx.input_schema.
  ctx.with_shared(input_schema ? input_schema : relational::PlanSchema::empty());
  for (const auto& [key, value_id] : map->entries) {
    // A literal skips lowering and typing altogether; only the map check applies to it.
    if (const auto* lit = arena[value_id].get_if<ir::IrExpr::Literal>()) {
      if (holds_map(lit->value)) return lower_fail(map_value(key));
      out.first.emplace_back(key, lit->value);
      continue;
    }
    KW_ASSIGN_OR_RETURN(Expr e, lower_expr(ctx, value_id));
    // Typing comes before folding so that a type error is reported at the value's place in the
    // statement. Folding first would turn the failure into a plain nullptr and lose that place.
    if (auto type = e.get_type(*ctx.input_schema); !type) {
      return lower_fail(
          place_plan_error(ctx, *ctx.input_schema, {value_id}, engine_error(type.error())));
    }
    const auto constant = fold_constant(e);
    if (!constant) {
      // A value that holds a map once its parameters are filled in, or by its type alone, is
      // refused here, as the same value written out is.
      if (const auto passed = fold_with_parameters(lowerer, e)) {
        // The value found with the parameters filled in serves only this check. What is stored
        // below is still the expression with its placeholders.
        KW_ASSIGN_OR_RETURN(ir::LiteralValue value, arrow_cell_to_set_value(*passed));
        if (holds_map(value)) return lower_fail(map_value(key));
      } else if (const auto type = e.get_type(*ctx.input_schema);
          type && is_plain_map_struct(**type) && !is_het_value_type(type->get())) {
        // Reached when no value could be computed but the type alone shows a map. The mixed-value
        // type is exempt, because its kind is known only row by row and a row may hold something
        // storable.
        return lower_fail(invalid_set_value_type(**type));
      }
      out.second.emplace_back(key, std::move(e));
      continue;
    }
    KW_ASSIGN_OR_RETURN(ir::LiteralValue value, arrow_cell_to_set_value(*constant));
    // Folding can produce a map from an expression that was not a map literal, so the check made
    // for literals is repeated on the result.
    if (holds_map(value)) return lower_fail(map_value(key));
    out.first.emplace_back(key, std::move(value));
  }
  return out;
}

// Resolves nodes first and relationships second, stopping at the first property map that fails.
// All property expressions are lowered against the same bindings and input schema, so none of them
// sees a variable that this pattern is only about to create.
LowerResult<ResolvedCreateSpecs> resolve_create_specs(const Lowerer& lowerer,
                                                      const ir::CreatePattern& pattern,
                                                      const ir::ExprArena& arena,
                                                      const VarNames& bindings,
                                                      const relational::SchemaPtr& input_schema) {
  ResolvedCreateSpecs out;
  const auto label_names = lowerer.written_label_names();
  for (const auto& spec : pattern.nodes) {
    KW_ASSIGN_OR_RETURN(auto props, resolve_create_properties(lowerer, spec.properties, arena,
                                                              bindings, input_schema));
    plan::ResolvedNodeSpec node;
    node.var = spec.var;
    // Ids are kept for every label, named or not, while names depend on the first label. With ids
    // 7 and 9, if only 9 has a name, label_ids is {7, 9} and label_names stays empty; if only 7
    // has one, label_names holds that single name.
    for (const auto& label : spec.labels) node.label_ids.push_back(label.value);
    // The properties go to the table of the first label, which the node's `type_id` keeps and
    // SET and REMOVE look up later; a first label without a name there sends them to the untyped
    // table, where those look too, even when a later label has one.
    if (!spec.labels.empty()) {
      if (auto it = label_names.find(spec.labels.front().value); it != label_names.end()) {
        node.label_names.push_back(it->second);
        for (size_t i = 1; i < spec.labels.size(); ++i) {
          if (auto named = label_names.find(spec.labels[i].value); named != label_names.end()) {
            node.label_names.push_back(named->second);
          }
        }
      }
    }
    node.properties = std::move(props.first);
    node.computed_properties = std::move(props.second);
    // References stay in the list because relationships name their endpoints by variable; the
    // schema, shape and binding steps each skip them by this flag.
    node.is_reference = spec.is_reference;
    out.first.push_back(std::move(node));
  }
  for (const auto& spec : pattern.edges) {
    KW_ASSIGN_OR_RETURN(auto props, resolve_create_properties(lowerer, spec.properties, arena,
                                                              bindings, input_schema));
    plan::ResolvedEdgeSpec edge;
    edge.var = spec.var;
    edge.src = spec.src;
    edge.dst = spec.dst;
    // The type id is kept even when no name is known for it; only the name is then left at its
    // default. A relationship without a type sets neither.
    if (spec.rel_type) {
      edge.rel_type_id = spec.rel_type->value;
      if (auto it = lowerer.relation_type_names.find(spec.rel_type->value);
          it != lowerer.relation_type_names.end()) {
        edge.rel_type_name = it->second;
      }
    }
    edge.direction = spec.direction;
    edge.properties = std::move(props.first);
    edge.computed_properties = std::move(props.second);
    out.second.push_back(std::move(edge));
  }
  return out;
}

// Appends columns in a fixed order: four identity columns per created node, then its literal and
// its computed properties, then five per relationship followed by its properties. An input of 2
// fields, one node with 2 properties and one relationship with 1 give 2 + 6 + 6 = 14 fields.
// Identity columns are declared non-null and property columns nullable.
LowerResult<relational::SchemaPtr> emitted_row_schema(
    const LogicalPlan& input, const std::vector<plan::ResolvedNodeSpec>& nodes,
    const std::vector<plan::ResolvedEdgeSpec>& edges) {
  auto fields = input.schema()->fields();
  for (const auto& node : nodes) {
    // A referenced node adds nothing; repeating its alias here would give one variable two sets of
    // identity columns.
    if (node.is_reference) continue;
    const std::string alias = var_alias(node.var);
    fields.push_back({alias, arrow::field("node_uuid", arrow::fixed_size_binary(16), false)});
    fields.push_back({alias, arrow::field("node_id", arrow::uint64(), false)});
    fields.push_back({alias, arrow::field("type_id", arrow::uint32(), false)});
    fields.push_back({alias, arrow::field("type_ids",
                                          arrow::list(arrow::field("item", arrow::uint32(), false)),
                                          false)});
    for (const auto& [name, value] : node.properties) {
      KW_TRY(check_reserved_node_property(name));
      fields.push_back({alias, arrow::field(name, ir_literal_to_arrow(value)->type, true)});
    }
    for (const auto& [name, expr] : node.computed_properties) {
      KW_TRY(check_reserved_node_property(name));
      // Computed properties are typed against the input's schema, not the fields gathered so far,
      // because they were lowered against the input row.
      KW_ASSIGN_OR_RETURN(auto type, engine(expr.get_type(*input.schema())));
      fields.push_back({alias, arrow::field(name, type, true)});
    }
  }
  // Created relationships are bound for the clauses after the CREATE as a match binds them.
  for (const auto& edge : edges) {
    const std::string alias = var_alias(edge.var);
    for (const char* name : {"edge_uuid", "src_uuid", "dst_uuid"}) {
      fields.push_back({alias, arrow::field(name, arrow::fixed_size_binary(16), false)});
    }
    fields.push_back({alias, arrow::field("edge_id", arrow::uint64(), false)});
    fields.push_back({alias, arrow::field("rel_type_name", arrow::utf8(), false)});
    for (const auto& [name, value] : edge.properties) {
      // Relationship properties are stored under the name edge_property_column gives them, the
      // naming other readers of the row must use too, rather than under the bare property name.
      fields.push_back({alias, arrow::field(plan::edge_property_column(name),
                                            ir_literal_to_arrow(value)->type, true)});
    }
    for (const auto& [name, expr] : edge.computed_properties) {
      KW_ASSIGN_OR_RETURN(auto type, engine(expr.get_type(*input.schema())));
      fields.push_back({alias, arrow::field(plan::edge_property_column(name), type, true)});
    }
  }
  return engine(relational::PlanSchema::make(std::move(fields)));
}

}  // namespace

Result<relational::SchemaPtr> created_row_schema(const relational::SchemaPtr& input,
                                                 const ResolvedCreateSpecs& specs) {
  // emitted_row_schema takes a plan but reads only its schema, so an empty relation with the
  // input's schema is enough. The driver thus gets its row layout from the same code as
  // lower_create.
  auto start = built(LogicalPlanBuilder::empty(true, input));
  if (!start) return std::unexpected(start.error().to_kw_error());
  auto schema = emitted_row_schema(*start, specs.first, specs.second);
  if (!schema) return std::unexpected(schema.error().to_kw_error());
  return *schema;
}

// A CREATE that ends the statement becomes a node without a row schema and leaves bindings and
// shapes untouched. When clauses follow, the emitted rows are described and the new variables
// bound, so that those clauses can find them under their aliases.
PlanResult lower_create(const Lowerer& lowerer, const ir::GraphOp::Create& op, LogicalPlan plan,
                        const ir::ExprArena& arena, VarNames& bindings, bool more_after_create) {
  if (!lowerer.write_target) return lower_fail(no_write_target("CREATE"));
  const auto& target = *lowerer.write_target;
  KW_ASSIGN_OR_RETURN(auto specs,
                      resolve_create_specs(lowerer, op.pattern, arena, bindings, plan.schema()));
  if (!more_after_create) {
    return built(LogicalPlanBuilder::extension(
        plan::GraphCreateNode::make(std::move(plan), std::move(specs.first),
                                    std::move(specs.second), target.dir, target.mode)));
  }
  // Has to run before the plan is moved into the node below. The shapes and bindings that follow
  // likewise read the specs before those are moved.
  KW_ASSIGN_OR_RETURN(auto schema, emitted_row_schema(plan, specs.first, specs.second));
  record_created_node_shapes(lowerer, specs.first);
  for (const auto& node : specs.first) {
    // A reference keeps the binding it came with, which need not equal the alias built here.
    // Relationships have no such case, so the next loop binds each of them.
    if (!node.is_reference) bindings[node.var] = var_alias(node.var);
  }
  for (const auto& edge : specs.second) bindings[edge.var] = var_alias(edge.var);
  return built(LogicalPlanBuilder::extension(std::make_shared<const plan::GraphCreateNode>(
      std::move(plan), std::move(specs.first), std::move(specs.second), target.dir, target.mode,
      std::move(schema), true)));
}

// Handles only assignments to a single property. Map and label items are refused before anything
// is lowered, so a clause mixing the kinds is never applied in part.
PlanResult lower_set(const Lowerer& lowerer, const ir::GraphOp::Set& op, LogicalPlan plan,
                     const ir::ExprArena& arena, VarNames& bindings) {
  if (!op.map_items.empty() || !op.label_items.empty()) {
    return lower_fail(LowerError::unsupported(
        "SET map and label assignments execute through the statement driver"));
  }
  if (!lowerer.write_target) return lower_fail(no_write_target("SET"));
  auto ctx = build_lower_context(lowerer, arena, bindings);
  ctx.with_shared(plan.schema());
  std::vector<plan::SetTarget> targets;
  for (const auto& item : op.items) {
    // The target is checked before its value is lowered, so an unwritable variable is reported
    // ahead of an error in the expression assigned to it.
    KW_ASSIGN_OR_RETURN(bool is_edge,
                        resolve_write_target_kind(lowerer, *plan.schema(), bindings,
                                                  item.target, "SET"));
    KW_ASSIGN_OR_RETURN(Expr value, lower_expr(ctx, item.value));
    targets.push_back({item.target, is_edge, item.prop_name, std::move(value)});
  }
  const auto& target = *lowerer.write_target;
  // Maps type ids to entity names, the same names CREATE used to choose a table from a node's
  // first label. Both sides must draw on written_label_names for a property to be found again.
  const auto label_names = lowerer.written_label_names();
  plan::TypeIdToEntityName names(label_names.begin(), label_names.end());
  return built(LogicalPlanBuilder::extension(std::make_shared<const plan::GraphSetNode>(
      std::move(plan), std::move(targets), std::move(names), target.dir, target.mode)));
}

// Follows lower_set without the values: there is nothing to compute, so no lowering context is
// built and the bindings stay constant. Each item becomes one target, in the order written.
PlanResult lower_remove(const Lowerer& lowerer, const ir::GraphOp::Remove& op, LogicalPlan plan,
                        const VarNames& bindings) {
  if (!op.label_items.empty()) {
    return lower_fail(
        LowerError::unsupported("REMOVE label assignments execute through the statement driver"));
  }
  if (!lowerer.write_target) return lower_fail(no_write_target("REMOVE"));
  std::vector<plan::RemoveTarget> targets;
  for (const auto& item : op.items) {
    KW_ASSIGN_OR_RETURN(bool is_edge,
                        resolve_write_target_kind(lowerer, *plan.schema(), bindings,
                                                  item.target, "REMOVE"));
    targets.push_back({item.target, is_edge, item.prop_name});
  }
  const auto& target = *lowerer.write_target;
  const auto label_names = lowerer.written_label_names();
  plan::TypeIdToEntityName names(label_names.begin(), label_names.end());
  return built(LogicalPlanBuilder::extension(std::make_shared<const plan::GraphRemoveNode>(
      std::move(plan), std::move(targets), std::move(names), target.dir, target.mode)));
}

// Splits the operands into targets known to be nodes or relationships and values that must be
// evaluated to learn what they name. For `DELETE n, r, xs` with a matched node, a matched
// relationship and a collected list, the targets are n with false and r with true, and `xs`
// becomes a column expression.
PlanResult lower_delete(const Lowerer& lowerer, const ir::GraphOp::Delete& op, LogicalPlan plan,
                        const ir::ExprArena& arena, VarNames& bindings) {
  if (!lowerer.write_target) return lower_fail(no_write_target("DELETE"));
  std::vector<plan::DeleteTarget> targets;
  std::vector<Expr> values;
  for (ir::VarId var : op.vars) {
    const std::string alias = var_alias(var);
    const auto bound = bindings.find(var);
    if (has_qualified(*plan.schema(), alias, "node_uuid")) {
      targets.push_back({var, false});
    } else if (has_qualified(*plan.schema(), alias, "edge_uuid")) {
      // No type column is asked for here, unlike in SET and REMOVE, so a relationship of unknown
      // type can be deleted.
      targets.push_back({var, true});
    } else if (bound != bindings.end() && plan.schema()->index_of(std::nullopt, bound->second)) {
      // A value bound by WITH or UNWIND (a list of nodes, a path): its value names the targets.
      values.push_back(relational::col(relational::Column(std::nullopt, bound->second)));
    } else {
      return lower_fail(LowerError::unsupported(
          write_target_text(lowerer, "DELETE", var) +
          " has no node_uuid/edge_uuid column in the input — it must be bound by a preceding "
          "MATCH"));
    }
  }
  // Operands written as expressions join the values after those taken from variables; the context
  // is built only when there are some.
  if (!op.exprs.empty()) {
    auto ctx = build_lower_context(lowerer, arena, bindings);
    ctx.with_shared(plan.schema());
    for (const auto expr : op.exprs) {
      KW_ASSIGN_OR_RETURN(Expr value, lower_expr(ctx, expr));
      values.push_back(std::move(value));
    }
  }
  const auto& target = *lowerer.write_target;
  return built(LogicalPlanBuilder::extension(std::make_shared<const plan::GraphDeleteNode>(
      std::move(plan), std::move(targets), op.detach, target.dir, target.mode,
      std::move(values))));
}

// Returns the text of the refusal, not an error, so that lowering and the statement driver can
// each wrap it in their own error type.
std::optional<std::string> mixed_value_target(const Lowerer& lowerer,
                                              const relational::PlanSchema& schema,
                                              const VarNames& bindings, ir::VarId var,
                                              std::string_view word) {
  // A value whose kind is known only row by row (a list that mixes entities with other values
  // holds it so) is bound, but not as a node or a relationship.
  const auto bound = bindings.find(var);
  // Values are looked up by column name without a qualifier, whereas entity columns sit under the
  // variable's alias. An unbound variable, or one whose column is absent, gives no column and so
  // no refusal here.
  const auto column =
      bound != bindings.end() ? schema.index_of(std::nullopt, bound->second) : std::nullopt;
  if (!column || !is_het_value_type(schema.field(*column)->type().get())) return std::nullopt;
  return write_target_text(lowerer, word, var) +
         " holds a value not known to be a node or a relationship, so it has no property to "
         "write; a list of nodes or of relationships alone keeps its elements writable";
}

std::string write_target_text(const Lowerer& lowerer, std::string_view word, ir::VarId var) {
  const std::string name = lowerer.quoted_variable(var);
  return std::string(word) + " target" + (name.empty() ? "" : " " + name);
}

// Wraps resolve_create_specs for the driver, changing only the error type. A null input_schema is
// accepted and treated as a row without columns.
Result<ResolvedCreateSpecs> resolve_create_pattern(const Lowerer& lowerer,
                                                   const ir::CreatePattern& pattern,
                                                   const ir::ExprArena& arena,
                                                   const VarNames& bindings,
                                                   relational::SchemaPtr input_schema) {
  auto r = resolve_create_specs(lowerer, pattern, arena, bindings, input_schema);
  if (!r) return std::unexpected(r.error().to_kw_error());
  return std::move(*r);
}

// Lowers without an input schema and so without a type check; a value that cannot be typed is not
// noticed here. Callers that have the row's schema get that check from lower_write_expr.
Result<Expr> lower_expr_for_writes(const Lowerer& lowerer, const ir::ExprArena& arena,
                                   const VarNames& bindings, ir::ExprId expr) {
  auto ctx = build_lower_context(lowerer, arena, bindings);
  auto r = lower_expr(ctx, expr);
  if (!r) return std::unexpected(r.error().to_kw_error());
  return std::move(*r);
}

Result<Expr> lower_write_expr(const Lowerer& lowerer, const ir::ExprArena& arena,
                              const VarNames& bindings, ir::ExprId expr,
                              relational::SchemaPtr input_schema) {
  auto ctx = build_lower_context(lowerer, arena, bindings);
  ctx.with_shared(input_schema);
  auto r = lower_expr(ctx, expr);
  if (!r) return std::unexpected(r.error().to_kw_error());
  // A value the engine cannot type (sqrt of text) is refused here, as it is in RETURN, rather
  // than by the plan that evaluates it, which knows nothing of where it stands in the text.
  if (input_schema) {
    // Only the failure matters; the type itself is dropped. Without a schema there is nothing to
    // type against, and the check is skipped.
    if (auto type = r->get_type(*input_schema); !type) {
      return std::unexpected(
          place_plan_error(ctx, *input_schema, {expr}, engine_error(type.error())).to_kw_error());
    }
  }
  return std::move(*r);
}

// Records property names in the order emitted_row_schema lays them out, literals before computed
// ones. A node created without properties still gets a shape, an empty one.
void record_created_node_shapes(const Lowerer& lowerer,
                                const std::vector<plan::ResolvedNodeSpec>& nodes) {
  for (const auto& node : nodes) {
    if (node.is_reference) continue;
    std::vector<std::string> shape;
    for (const auto& [name, value] : node.properties) shape.push_back(name);
    for (const auto& [name, expr] : node.computed_properties) shape.push_back(name);
    lowerer.set_node_shape(node.var, std::move(shape));
  }
}

void record_node_shape_property(const Lowerer& lowerer, ir::VarId var, const std::string& name) {
  lowerer.add_node_shape_property(var, name);
}

}  // namespace kw::rel
