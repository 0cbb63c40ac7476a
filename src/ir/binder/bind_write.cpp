// The updating clauses: CREATE and MERGE patterns, SET, REMOVE and DELETE.

#include <algorithm>

#include "ir/binder/ast_analysis.h"
#include "ir/binder/binder.h"
#include "ir/binder/ast_equivalence.h"
#include "ir/binder/function_names.h"

namespace kw::ir::binder {
namespace {

// Lowers each updating clause to one Create, Merge, Set, Remove or Delete operation. CREATE and
// MERGE share bind_write_pattern, which turns paths into node and edge specs, while SET and the
// two action lists of MERGE share bind_set_items. Written values pass through bind_property_value,
// and the keys of literal maps are checked separately against the labels or type of their owner.
// The binder's tables of labels, types and endpoints are updated along the way, so the order of
// items and clauses matters. A faulty item leaves a diagnostic, and binding goes on with the rest.
std::string undefined_variable(const std::string& name) {
  return "undefined variable `" + name + "`";
}

}  // namespace

// Nodes may be named repeatedly, relationships may not. In `CREATE (a:X)-[:R]->(b), (a)-[:S]->(c)`
// the second `(a)` finds its spec in place and adds only an edge. The merge flag changes one thing
// here: it admits undirected relationships.
CreatePattern Binder::bind_write_pattern(const std::vector<PathPattern>& patterns, bool merge) {
  // Taken before any pattern is bound, so that names this clause introduces are not mistaken for
  // earlier ones.
  std::set<VarId> pre_bound;
  for (const auto& [name, id] : names) pre_bound.insert(id);
  CreatePattern out;
  // Holds the property map of each named node created so far, as if it were a projected column
  // with the node's name. In `CREATE (a {x: 1}), (b {y: a.x})` the `a` in the second map is
  // thereby replaced by `{x: 1}`.
  std::vector<ReturnItem> created_items;
  std::set<VarId> created_edges;
  std::set<VarId> specified;
  const auto has_spec = [&](VarId v) { return specified.contains(v); };

  for (const auto& pattern : patterns) {
    // A lone node that is already bound would leave nothing to create. In a longer path a bound
    // node is a legitimate end, so this test covers patterns of one element only.
    if (pattern.elements.size() == 1) {
      if (const auto* node = std::get_if<cypher::NodePattern>(&pattern.elements[0]);
          node && node->var) {
        if (const auto id = name_id(*node->var); id && pre_bound.contains(*id)) {
          error("variable `" + *node->var + "` is already bound and cannot be re-created",
                node->span, DiagnosticKind::kVariableRedeclared);
        }
      }
    }
    std::vector<VarId> path_nodes;
    std::vector<PathSegment> segments;
    bool has_handed_over = false;
    VarId handed_over{};
    bool has_previous = false;
    VarId previous{};
    for (size_t i = 0; i < pattern.elements.size(); ++i) {
      const auto& element = pattern.elements[i];
      if (const auto* node = std::get_if<cypher::NodePattern>(&element)) {
        VarId v;
        // The relationship before this node has already used the id as its destination, so taking
        // another here would leave the edge pointing at a node without a spec.
        if (has_handed_over) {
          v = handed_over;
        } else if (!node->var) {
          v = fresh_var();
        } else {
          v = variable_id(*node->var);
        }
        has_handed_over = false;
        if (node->var) check_binding_kind(v, BindingKind::kNode, *node->var, node->span);
        // A bare `(a)` may point back to a node, but labels or properties on it are refused,
        // whether the node comes from an earlier clause or from this one.
        if ((!node->labels.empty() || node->properties) && (has_spec(v) || pre_bound.contains(v))) {
          error("variable `" + node->var.value_or("") +
                    "` is already bound and cannot be re-declared with new labels or properties",
                node->span, DiagnosticKind::kVariableRedeclared);
        }
        if (path_nodes.empty()) path_nodes.push_back(v);
        previous = v;
        has_previous = true;
        // One spec per node; a second one would list the same node twice in the operation. The
        // path and previous node are updated above this line because the next relationship needs
        // them even then.
        if (has_spec(v)) continue;
        CreateNodeSpec spec;
        spec.var = v;
        for (const auto& label : node->labels) {
          spec.labels.push_back(resolve_written_label(label, node->span));
        }
        std::optional<AstExpr> substituted;
        if (node->properties) {
          substituted = inline_projection_aliases(**node->properties, created_items, {});
          spec.properties = bind_property_value(*substituted);
        }
        // A node from an earlier clause gets a spec as well, marked as a reference, so its id
        // appears among the nodes that the edges name. Its keys and labels are not recorded again.
        spec.is_reference = pre_bound.contains(v);
        if (node->properties && !spec.is_reference) {
          check_written_keys(**node->properties, EntityType::Kind::kNode, node->labels,
                             node->span);
        }
        if (!spec.is_reference) {
          if (!node_labels.contains(v)) note_node_labels(v, node->labels);
          // A node without properties is entered with an empty map, so later references to it in
          // this clause are replaced too.
          if (node->var) {
            AstExpr value = substituted ? *substituted
                                        : AstExpr(cypher::MapLiteral{{}, {}, node->span});
            created_items.push_back(ReturnItem{std::move(value), node->var, node->var, node->span});
          }
        }
        specified.insert(v);
        out.nodes.push_back(std::move(spec));
        continue;
      }
      const auto& rel = std::get<cypher::RelPattern>(element);
      const Span s = rel.span;
      // Binding continues after this error, so rel.types can be empty or hold several names
      // further down; the code below tests for empty and uses the first name.
      if (rel.types.size() != 1) {
        error("a created relationship must have exactly one type", s,
              DiagnosticKind::kSemanticError);
      }
      if (rel.min_hops || rel.max_hops) {
        error("cannot create a variable-length relationship", s, DiagnosticKind::kSemanticError);
      }
      if (!merge && rel.direction == cypher::Direction::kUndirected) {
        error("a created relationship must be directed", s, DiagnosticKind::kSemanticError);
      }
      VarId e;
      if (rel.var) {
        const auto existing = name_id(*rel.var);
        // A relationship is created once: neither one bound before the clause nor one the
        // clause already creates may be named again.
        if ((existing && pre_bound.contains(*existing)) ||
            (existing && created_edges.contains(*existing))) {
          error("relationship variable `" + *rel.var + "` is already bound", s,
                DiagnosticKind::kVariableRedeclared);
        }
        e = variable_id(*rel.var);
        check_binding_kind(e, BindingKind::kRelationship, *rel.var, s);
      } else {
        e = fresh_var();
      }
      // Entered only after the test above, which would otherwise find the relationship itself.
      created_edges.insert(e);
      VarId dst;
      const auto* next_node = i + 1 < pattern.elements.size()
                                  ? std::get_if<cypher::NodePattern>(&pattern.elements[i + 1])
                                  : nullptr;
      // Only the id is settled here. The next turn visits the node itself, checks its kind and
      // builds its spec under the handed-over id.
      if (next_node != nullptr && next_node->var) {
        dst = variable_id(*next_node->var);
      } else {
        dst = fresh_var();
      }
      if (next_node != nullptr) {
        handed_over = dst;
        has_handed_over = true;
      }
      const VarId src = has_previous ? previous : fresh_var();
      CreateEdgeSpec spec;
      spec.var = e;
      // Source and destination follow the reading order, and the direction is stored beside them;
      // only the endpoints table below is turned round for an incoming relationship.
      spec.src = src;
      spec.dst = dst;
      if (!rel.types.empty()) spec.rel_type = resolve_written_relation_type(rel.types[0], s);
      spec.direction = ir_direction(rel.direction);
      if (rel.properties) {
        spec.properties = bind_property_value(**rel.properties);
        // Passes at most the first type. The minimum is needed because taking one element from an
        // empty span is undefined.
        check_written_keys(**rel.properties, EntityType::Kind::kRelationship,
                           std::span(rel.types).first(std::min<size_t>(rel.types.size(), 1)), s);
      }
      out.edges.push_back(spec);
      relationship_types[e] =
          rel.types.empty() ? std::nullopt : std::optional<std::string>(rel.types[0]);
      // An undirected MERGE may match a relationship stored either way round.
      if (rel.direction == cypher::Direction::kIn) {
        // For `(a)<-[r]-(b)` src is a and dst is b, so the pair is swapped to record b as the
        // start.
        endpoints[e] = {dst, src};
      } else {
        endpoints[e] = {src, dst, rel.direction == cypher::Direction::kUndirected};
      }
      if (path_nodes.empty()) path_nodes.push_back(src);
      path_nodes.push_back(dst);
      segments.push_back(PathSegment{
          rel.types.empty() ? std::nullopt : std::optional<std::string>(rel.types[0]), e, false});
    }
    if (pattern.var) {
      declare_path_variable(*pattern.var, pattern.span, std::move(path_nodes),
                            std::move(segments));
    }
  }
  return out;
}

void Binder::bind_create(const cypher::CreateClause& clause) {
  push_op(GraphOp::Create{bind_write_pattern(clause.patterns, false)});
}

// The pattern comes first because the ON CREATE and ON MATCH items look variables up by name and
// may name those that the pattern introduces.
void Binder::bind_merge(const cypher::MergeClause& clause) {
  CreatePattern pattern = bind_write_pattern({clause.pattern}, true);
  std::vector<MergeAction> on_create = bind_set_items(clause.on_create);
  std::vector<MergeAction> on_match = bind_set_items(clause.on_match);
  push_op(GraphOp::Merge{std::move(pattern), std::move(on_create), std::move(on_match)});
}

// Accepts `variable.key` with a bound variable; in `a.b.c` the object is itself a property, so it
// is refused. The identity fields are tested first, whatever the object is. An empty result means
// a diagnostic has been recorded, and callers just skip the item.
std::optional<WriteTarget> Binder::bind_property_write_target(
    const cypher::PropertyAccess& target) {
  if (target.key == "node_uuid" || target.key == "edge_uuid") {
    error("structural identity field `" + target.key + "` is read-only", target.span,
          DiagnosticKind::kSemanticError);
    return std::nullopt;
  }
  const auto* var = target.object->as<cypher::VarRef>();
  if (var == nullptr) {
    error("write target must be a bound variable's property (e.g. `SET n.prop = \u2026`)",
          target.span, DiagnosticKind::kInvalidWriteTarget);
    return std::nullopt;
  }
  const auto id = name_id(var->name);
  if (!id) {
    error("write target `" + var->name + "` is not a bound variable", var->span,
          DiagnosticKind::kUnboundVariable);
    return std::nullopt;
  }
  const EntityType owner = entity_type_of(*id);
  const PropId prop = resolve_property(target.key, target.span, owner);
  return WriteTarget{*id, prop, target.key, owner};
}

// In `SET a = b` with b a node or relationship, the source is its properties, so the reference is
// wrapped in a properties call. A variable with no entry in either table is bound like any other
// value.
ExprId Binder::bind_set_map_source(const AstExpr& expr, Span /*span*/) {
  if (const auto* var = expr.as<cypher::VarRef>()) {
    if (const auto id = name_id(var->name);
        id && (node_labels.contains(*id) || relationship_types.contains(*id))) {
      const ExprId ref = push(IrExpr::VarRef{*id});
      return push(IrExpr::FunctionCall{"properties", {ref}});
    }
  }
  return bind_property_value(expr);
}

// Builds the owner from the names as written: labels A and B give the name A with B among the
// further labels. The overload that takes an owner does the checking.
void Binder::check_written_keys(const AstExpr& map, EntityType::Kind kind,
                                std::span<const std::string> names, Span span) {
  if (kind == EntityType::Kind::kNone) return;
  // A node created with several labels may hold what any of them declares; a refusal names the
  // first label.
  EntityType owner{kind, std::nullopt, {}};
  if (!names.empty()) {
    owner.name = names[0];
    owner.more_labels.assign(names.begin() + 1, names.end());
  }
  check_written_keys(map, owner, span);
}

// For a target that already exists: the owner comes from what the binder knows of the variable,
// and with no known kind there is nothing to check against.
void Binder::check_written_keys(const AstExpr& map, VarId target, Span span) {
  const EntityType owner = entity_type_of(target);
  if (owner.kind == EntityType::Kind::kNone) return;
  check_written_keys(map, owner, span);
}

void Binder::check_written_keys(const AstExpr& map, const EntityType& owner, Span span) {
  // A map known only as the statement runs ($props, a row) has no keys to check or record here.
  const auto* literal = unparen(map).as<cypher::MapLiteral>();
  if (literal == nullptr) return;
  for (const auto& [key, value] : literal->entries) {
    // Outside strict mode a new key is acceptable and is merely recorded for its owner; in strict
    // mode it has to be resolved against the owner.
    if (ctx->ontology_mode != OntologyMode::kStrict) {
      observe_written_property(key, owner);
      continue;
    }
    const auto at = literal->key_spans.find(key);
    resolve_property(key, at == literal->key_spans.end() ? span : at->second, owner);
  }
}

// Complements check_written_keys, which passes over maps that are not literals. In strict mode the
// owner returned here travels with the SetMapItem, because the keys become known only at run time.
// Empty when the mode is not strict, the map is a literal or the target has no known kind.
std::optional<MapKeyOwner> Binder::run_time_key_owner(const AstExpr& map, VarId target) const {
  if (ctx->ontology_mode != OntologyMode::kStrict) return std::nullopt;
  if (unparen(map).as<cypher::MapLiteral>() != nullptr) return std::nullopt;
  const EntityType owner = entity_type_of(target);
  if (owner.kind == EntityType::Kind::kNone) return std::nullopt;
  return MapKeyOwner{owner.kind == EntityType::Kind::kRelationship, owner.name,
                     owner.more_labels};
}

// A node or relationship given as a property value, or as one value of a map of them, keeps
// its kind rather than its bare identity, so that its refusal names what it is.
ExprId Binder::bind_property_value(const AstExpr& expr) {
  const AstExpr& e = unparen(expr);
  if (const auto* map = e.as<cypher::MapLiteral>()) {
    std::vector<std::pair<std::string, ExprId>> entries;
    for (const auto& [key, value] : map->entries) {
      // Recursion reaches entities at any depth, such as n in `{a: {b: n}}`.
      entries.emplace_back(key, bind_property_value(*value));
    }
    return push(IrExpr::MapLiteral{std::move(entries)});
  }
  const auto* var = e.as<cypher::VarRef>();
  const auto* call = e.as<cypher::FunctionCall>();
  const bool entity_var =
      var != nullptr && (is_node_var(var->name) || is_single_rel_var(var->name));
  const bool end_of_call =
      call != nullptr && (endpoint_of_call(*call) || either_way_ends(*call));
  const bool entity = entity_var || end_of_call || built_entity(e);
  if (entity) {
    // The structured form can come back empty, in which case the value is bound as an ordinary
    // expression.
    if (const auto value = bind_structured_value(e, e.span(), true)) return *value;
  }
  return bind_expr(expr);
}

// Items are bound in the order written, and label items change what is known of a node, so in `SET
// n:A, n.x = 1` the property is bound with A already noted. An item with an unbound target is
// dropped with a diagnostic. The result mixes all kinds of action, still in order.
std::vector<MergeAction> Binder::bind_set_items(const std::vector<cypher::SetItem>& items) {
  std::vector<MergeAction> out;
  for (const auto& item : items) {
    if (const auto* p = std::get_if<cypher::SetPropertyItem>(&item)) {
      const auto target = bind_property_write_target(p->target);
      if (!target) continue;
      observe_written_property(target->name, target->owner);
      out.emplace_back(
          SetPropItem{target->var, target->prop, target->name, bind_property_value(p->value)});
    } else if (const auto* m = std::get_if<cypher::SetPropertyMergeItem>(&item)) {
      const auto id = name_id(m->var);
      if (!id) {
        error(undefined_variable(m->var), m->span, DiagnosticKind::kUnboundVariable);
        continue;
      }
      // The flag tells the two map forms apart: false keeps the properties the map does not name,
      // true in the branch below replaces them all.
      SetMapItem bound{*id, bind_set_map_source(m->map, m->span), false, std::nullopt};
      check_written_keys(m->map, *id, m->span);
      // Stays empty for a literal map, whose keys were dealt with on the line before.
      bound.strict_keys = run_time_key_owner(m->map, *id);
      out.emplace_back(std::move(bound));
    } else if (const auto* r = std::get_if<cypher::SetPropertyReplaceItem>(&item)) {
      const auto id = name_id(r->var);
      if (!id) {
        error(undefined_variable(r->var), r->span, DiagnosticKind::kUnboundVariable);
        continue;
      }
      SetMapItem bound{*id, bind_set_map_source(r->map, r->span), true, std::nullopt};
      check_written_keys(r->map, *id, r->span);
      bound.strict_keys = run_time_key_owner(r->map, *id);
      out.emplace_back(std::move(bound));
    } else {
      const auto& l = std::get<cypher::LabelsItem>(item);
      const auto id = name_id(l.var);
      if (!id) {
        error(undefined_variable(l.var), l.span, DiagnosticKind::kUnboundVariable);
        continue;
      }
      std::vector<TypeId> labels;
      for (const auto& label : l.labels) labels.push_back(resolve_written_label(label, l.span));
      // Later items write to a node that holds these labels too, as a created one would.
      const auto it = node_labels.find(*id);
      // With n known as A, `SET n:A:B` adds only B to the further labels. A variable without an
      // entry leaves both tables alone, though its AddLabels action is still produced.
      if (it != node_labels.end() && !it->second) {
        // A node bound without a label holds these from here on.
        note_node_labels(*id, l.labels);
      } else if (it != node_labels.end()) {
        auto& more = node_more_labels[*id];
        for (const auto& label : l.labels) {
          if (label != *it->second && std::find(more.begin(), more.end(), label) == more.end()) {
            more.push_back(label);
          }
        }
      }
      out.emplace_back(MergeAction::AddLabels{*id, std::move(labels)});
    }
  }
  return out;
}

// Sorts the mixed actions into three lists. Order is kept within each list but not between them,
// so `SET n.x = 1, n:A, n.y = 2` puts x and y side by side and A in the label list.
void Binder::bind_set(const cypher::SetClause& clause) {
  GraphOp::Set op;
  for (auto& action : bind_set_items(clause.items)) {
    if (auto* p = std::get_if<SetPropItem>(&action.value)) {
      op.items.push_back(std::move(*p));
    } else if (auto* m = std::get_if<SetMapItem>(&action.value)) {
      op.map_items.push_back(*m);
    } else {
      auto& l = std::get<MergeAction::AddLabels>(action.value);
      op.label_items.push_back(LabelItem{l.target, std::move(l.labels)});
    }
  }
  push_op(std::move(op));
}

void Binder::bind_remove(const cypher::RemoveClause& clause) {
  GraphOp::Remove op;
  for (const auto& item : clause.items) {
    if (const auto* p = std::get_if<cypher::RemovePropertyItem>(&item)) {
      // An empty target has already been reported, so the item is left out and the remaining ones
      // are still bound.
      if (const auto target = bind_property_write_target(p->target)) {
        op.items.push_back(RemovePropItem{target->var, target->prop, target->name});
      }
      continue;
    }
    const auto& l = std::get<cypher::LabelsItem>(item);
    const auto id = name_id(l.var);
    if (!id) {
      error(undefined_variable(l.var), l.span, DiagnosticKind::kUnboundVariable);
      continue;
    }
    std::vector<TypeId> labels;
    for (const auto& label : l.labels) labels.push_back(resolve_label(label, l.span));
    // Later items and clauses must not bind against labels the node has lost, so they leave the
    // binder's tables here.
    forget_node_labels(*id, l.labels);
    op.label_items.push_back(LabelItem{*id, std::move(labels)});
  }
  push_op(std::move(op));
}

// A node or relationship variable lowers to its bare UUID, which a plain value (`n.node_uuid`)
// may hold as well; where the target's value is such a variable, it is tagged as an entity.
ExprId Binder::bind_delete_value(const AstExpr& expr) {
  const auto tagged = [&](VarId var) {
    const ExprId ref = push(IrExpr::VarRef{var});
    return push(IrExpr::FunctionCall{std::string(ir::kEntityIdentityCall), {ref}});
  };
  // The entity can sit under parentheses, in an argument of coalesce or in a CASE result, so each
  // of these recurses. `coalesce(a, b)` over two nodes becomes a coalesce of two tagged values.
  if (const auto* p = expr.as<cypher::ParenthesizedExpr>()) return bind_delete_value(*p->inner);
  if (const auto* var = expr.as<cypher::VarRef>()) {
    if (is_node_var(var->name) || is_single_rel_var(var->name)) return tagged(*name_id(var->name));
    return bind_expr(expr);
  }
  if (const auto* call = expr.as<cypher::FunctionCall>()) {
    // This first form yields a variable known at bind time, which is tagged like a written one.
    // The second yields an expression instead, so the identity call is put round it directly.
    if (const auto endpoint = endpoint_of_call(*call)) return tagged(*endpoint);
    if (const auto endpoint = row_wise_endpoint(*call, false)) {
      return push(IrExpr::FunctionCall{std::string(ir::kEntityIdentityCall), {*endpoint}});
    }
    if (call->name.size() == 1 && ascii_lower(call->name[0]) == "coalesce") {
      std::vector<ExprId> args;
      for (const auto& a : call->args) args.push_back(bind_delete_value(*a));
      return push(IrExpr::FunctionCall{"coalesce", std::move(args)});
    }
    return bind_expr(expr);
  }
  if (const auto* c = expr.as<cypher::CaseExpr>()) {
    return bind_case(*c, [&](const AstExpr& result) { return bind_delete_value(result); });
  }
  return bind_expr(expr);
}

// Targets go two ways: variables and path members are known by id now and land in vars, while
// forms whose value is known only at run time land in exprs.
void Binder::bind_delete(const cypher::DeleteClause& clause) {
  GraphOp::Delete op;
  op.detach = clause.detach;
  for (const auto& expr : clause.exprs) {
    if (const auto* var = expr.as<cypher::VarRef>()) {
      if (const auto id = name_id(var->name)) {
        // A plain name wins over a path of the same name, since paths are looked up only when this
        // fails.
        op.vars.push_back(*id);
      } else if (const auto it = path_variables.find(var->name); it != path_variables.end()) {
        // A path is deleted by way of its members, so it adds several ids.
        for (const VarId v : it->second.component_ids()) op.vars.push_back(v);
      } else {
        error("DELETE target `" + var->name + "` is not a bound variable", var->span,
              DiagnosticKind::kUnboundVariable);
      }
      continue;
    }
    const AstExpr* target = &expr;
    Span error_span = expr.span();
    if (const auto* p = expr.as<cypher::ParenthesizedExpr>()) target = p->inner.get();
    // Forms whose value may be a node, a relationship, a path or a list of them (nodes(p),
    // ns[0], m.k, CASE ...); what the value is, is known only when the clause runs.
    switch (target->kind()) {
      case AstExpr::Kind::kProperty:
      case AstExpr::Kind::kFunctionCall:
      case AstExpr::Kind::kList:
      case AstExpr::Kind::kCase:
      case AstExpr::Kind::kListComprehension:
      case AstExpr::Kind::kPatternComprehension:
        op.exprs.push_back(bind_delete_value(*target));
        // Continues the loop over targets, not the switch; the code after the switch therefore
        // sees only the kinds not listed.
        continue;
      default:
        break;
    }
    // Such a parameter is bound even though its form is no valid target, and the general error
    // below is not added.
    if (find_typed_uuid_param(*target)) {
      op.exprs.push_back(bind_expr(*target));
      continue;
    }
    error("DELETE target must be a node, relationship, or path value", error_span,
          DiagnosticKind::kInvalidWriteTarget);
  }
  // A node may be named twice or also belong to a deleted path: `DELETE a, a` leaves one id. The
  // sort is needed because unique drops only neighbouring duplicates. Entries in exprs are not
  // compared.
  std::sort(op.vars.begin(), op.vars.end());
  op.vars.erase(std::unique(op.vars.begin(), op.vars.end()), op.vars.end());
  push_op(std::move(op));
}

}  // namespace kw::ir::binder
