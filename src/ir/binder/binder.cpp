/*
 * Keeps the scope tables that the rest of binding relies on and answers questions over them. A
 * name maps to a numeric id in `names`, and what is known about that id (kind, labels,
 * relationship type) sits in separate tables keyed by the id, so pattern code first obtains an id
 * and then records facts against it. Problems are appended to `diagnostics` and the methods still
 * return a usable id, while an internal fault goes to `internal`. Nested scopes work on copies of
 * the tables, and a projection boundary empties most of them. The two free functions at the end
 * walk a finished plan to see which variables it touches.
 */
#include "ir/binder/binder.h"

#include <algorithm>
#include <limits>

namespace kw::ir::binder {

std::string_view binding_kind_text(BindingKind kind) {
  switch (kind) {
    case BindingKind::kValue:
      return "a runtime value";
    case BindingKind::kNode:
      return "a node";
    case BindingKind::kRelationship:
      return "a relationship";
  }
  // Reached only for a value outside the enumerators; with no `default` in the switch, a compiler
  // can still warn when a new kind is left out.
  return "a runtime value";
}

GraphPlan new_plan(OntologyMode mode) {
  GraphPlan plan{std::string(kOpenCypherDialect)};
  plan.ontology_mode = mode;
  return plan;
}

Binder::Binder(const BindContext& context) : ctx(&context), plan(new_plan(context.ontology_mode)) {}

// Ids count up from 0 and the maximum uint32_t value is kept as the exhaustion mark, so 4294967294
// is the last one handed out normally. Past that, the fault is recorded and every call returns the
// same id, so ids are unique only while `internal` is unset.
VarId Binder::fresh_var() {
  if (next_variable_id == std::numeric_limits<uint32_t>::max()) {
    internal_failure(KwError::plan("variable ids exhausted"));
    return VarId{next_variable_id};
  }
  return VarId{next_variable_id++};
}

// Looks up or creates: the same name gives the same id until `clear_scope` empties `names`. Use
// `name_id` to ask without introducing the name.
VarId Binder::variable_id(std::string_view name) {
  if (const auto it = names.find(name); it != names.end()) return it->second;
  const VarId id = fresh_var();
  names.emplace(std::string(name), id);
  return id;
}

std::optional<VarId> Binder::name_id(std::string_view name) const {
  if (const auto it = names.find(name); it != names.end()) return it->second;
  return std::nullopt;
}

// An entry without a label still counts, since an unlabelled node is stored as a key with an empty
// optional.
bool Binder::is_node_var(std::string_view name) const {
  const auto id = name_id(name);
  return id && node_labels.contains(*id);
}

bool Binder::is_single_rel_var(std::string_view name) const {
  const auto id = name_id(name);
  return id && is_relationship_id(*id);
}

bool Binder::is_relationship_id(VarId id) const {
  return relationship_types.contains(id) && !held_relationship_lists.contains(id);
}

// The tests run from most to least specific: path by name, held relationship list by id, then the
// recorded kind. Each conflict is reported once and leaves `kinds` unchanged, so later uses are
// still judged against the first binding.
void Binder::check_binding_kind(VarId id, BindingKind kind, std::string_view name, Span span) {
  if (path_variables.contains(name)) {
    error("variable `" + std::string(name) + "` is bound as a path but used here as " +
              std::string(binding_kind_text(kind)),
          span, DiagnosticKind::kVariableKindConflict);
    return;
  }
  if (held_relationship_lists.contains(id)) {
    // A pattern may follow the list as a bound variable-length relationship; whether the
    // relationship has hop bounds is the pattern's to check.
    if (kind == BindingKind::kRelationship) return;
    error("variable `" + std::string(name) +
              "` is bound as a list of relationships but used here as " +
              std::string(binding_kind_text(kind)),
          span, DiagnosticKind::kVariableKindConflict);
    return;
  }
  const auto it = kinds.find(id);
  if (it == kinds.end()) {
    // A node or relationship passed on by WITH keeps its kind through its label or type entry.
    const std::optional<BindingKind> forwarded =
        node_labels.contains(id)    ? std::optional(BindingKind::kNode)
        : is_relationship_id(id) ? std::optional(BindingKind::kRelationship)
                                 : std::nullopt;
    if (forwarded && *forwarded != kind) {
      error("variable `" + std::string(name) + "` is bound as " +
                std::string(binding_kind_text(*forwarded)) + " but used here as " +
                std::string(binding_kind_text(kind)),
            span, DiagnosticKind::kVariableKindConflict);
      return;
    }
    // With no kind and no label or type entry to contradict it, the first use decides the kind.
    kinds.emplace(id, kind);
    return;
  }
  // A runtime value may hold a node a later pattern starts from, but a relationship in a pattern
  // is read from its stored columns, which a value does not carry.
  if ((it->second == BindingKind::kValue && kind != BindingKind::kRelationship) ||
      it->second == kind) {
    // Narrows a value to a node: after kValue then kNode the entry is kNode, and a later use as
    // kValue or kRelationship is a conflict.
    it->second = kind;
    return;
  }
  error("variable `" + std::string(name) + "` is bound as " +
            std::string(binding_kind_text(it->second)) + " but used here as " +
            std::string(binding_kind_text(kind)),
        span, DiagnosticKind::kVariableKindConflict);
}

VarId Binder::bind_entity_variable(const std::optional<std::string>& name, BindingKind kind,
                                   Span span) {
  // An unnamed entity never enters `names`, so no later clause can refer to it, but its kind is
  // recorded for `entity_type_of`.
  if (!name) {
    const VarId id = fresh_var();
    kinds[id] = kind;
    return id;
  }
  if (const auto existing = name_id(*name)) {
    const VarId x = *existing;
    // A known name with no entry in any of the entity tables was introduced as something other
    // than an entity. This must be tested before `check_binding_kind`, which would accept such an
    // id as a first use.
    if (constant_values.contains(x) ||
        (!kinds.contains(x) && !node_labels.contains(x) && !relationship_types.contains(x))) {
      error("variable `" + *name + "` is bound as a value but used here as " +
                std::string(binding_kind_text(kind)),
            span, DiagnosticKind::kVariableKindConflict);
      return x;
    }
  }
  const VarId id = variable_id(*name);
  check_binding_kind(id, kind, *name, span);
  return id;
}

// A recorded kind outranks the label and type tables: an id marked kValue gives the empty type
// even if it has a label entry. The tables decide only when `kinds` has no entry.
EntityType Binder::entity_type_of(VarId id) const {
  const auto label_of = [&]() -> std::optional<std::string> {
    const auto it = node_labels.find(id);
    return it == node_labels.end() ? std::nullopt : it->second;
  };
  const auto type_of = [&]() -> std::optional<std::string> {
    const auto it = relationship_types.find(id);
    return it == relationship_types.end() ? std::nullopt : it->second;
  };
  const auto node = [&] {
    EntityType owner{EntityType::Kind::kNode, label_of(), {}};
    // Further labels are copied only beside a first one, so `more_labels` is never filled while
    // `name` is empty.
    if (const auto it = node_more_labels.find(id); owner.name && it != node_more_labels.end()) {
      owner.more_labels = it->second;
    }
    return owner;
  };
  if (const auto it = kinds.find(id); it != kinds.end()) {
    switch (it->second) {
      case BindingKind::kValue:
        return {};
      case BindingKind::kNode:
        return node();
      case BindingKind::kRelationship:
        return {EntityType::Kind::kRelationship, type_of(), {}};
    }
  }
  if (node_labels.contains(id)) return node();
  if (is_relationship_id(id)) return {EntityType::Kind::kRelationship, type_of(), {}};
  return {};
}

// Replaces what was known instead of adding to it: [A, B, C] stores A as the label and [B, C] as
// the rest, and a following call with [D] also erases [B, C].
void Binder::note_node_labels(VarId id, const std::vector<std::string>& labels) {
  node_labels[id] = labels.empty() ? std::nullopt : std::optional<std::string>(labels[0]);
  if (labels.size() > 1) {
    node_more_labels[id].assign(labels.begin() + 1, labels.end());
  } else {
    node_more_labels.erase(id);
  }
}

void Binder::forget_node_labels(VarId id, const std::vector<std::string>& labels) {
  const auto removed = [&](const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  const auto more = node_more_labels.find(id);
  std::vector<std::string> rest;
  if (more != node_more_labels.end()) {
    // The list is taken out of the table and put back at the end only if something remains, so no
    // empty list is stored. Example: label A with [B, C], removing A and B, leaves [C]; C then
    // moves up to be the label and the list entry is gone.
    rest = std::move(more->second);
    node_more_labels.erase(more);
    std::erase_if(rest, removed);
  }
  // The first label gone, the next one the node still holds stands first; none left, the node
  // is written to as one without a label.
  const auto first = node_labels.find(id);
  if (first != node_labels.end() && first->second && removed(*first->second)) {
    if (rest.empty()) {
      first->second = std::nullopt;
    } else {
      first->second = rest.front();
      rest.erase(rest.begin());
    }
  }
  if (!rest.empty()) node_more_labels[id] = std::move(rest);
}

// Diagnostics, advisories and any internal fault start empty in the child, so the caller has to
// collect them. The parent's counter does not move here: if it stands at 7, both binders would
// hand out 7 next unless the child's counter is taken back.
Binder Binder::make_child(uint64_t child_depth) const {
  Binder child(*ctx);
  child.names = names;
  child.path_variables = path_variables;
  child.node_labels = node_labels;
  child.node_more_labels = node_more_labels;
  child.relationship_types = relationship_types;
  child.kinds = kinds;
  child.endpoints = endpoints;
  child.list_rels = list_rels;
  child.held_relationship_lists = held_relationship_lists;
  child.dropped_names = dropped_names;
  child.constant_values = constant_values;
  child.next_variable_id = next_variable_id;
  child.depth = child_depth;
  return child;
}

void Binder::clear_scope() {
  // The names must be saved before the tables are cleared, as `unbound_variable_error` builds its
  // hint from them. `kinds`, `constant_values` and the list tables stay, but they are keyed by id
  // and the counter is not reset, so a name introduced later does not pick up their entries.
  for (const auto& [name, id] : names) dropped_names.insert(name);
  for (const auto& [name, path] : path_variables) dropped_names.insert(name);
  names.clear();
  node_labels.clear();
  node_more_labels.clear();
  endpoints.clear();
  relationship_types.clear();
  path_variables.clear();
}

void Binder::unbound_variable_error(const std::string& name, Span span) {
  std::string message = "variable `" + name + "` used before it was introduced";
  if (dropped_names.contains(name)) {
    message += "; `" + name +
               "` is not carried past the WITH or RETURN before this point: list it there "
               "(WITH " + name + ", \u2026) or project the value needed under an alias (" + name +
               ".x AS x) and use the alias";
  }
  error(std::move(message), span, DiagnosticKind::kUnboundVariable);
}

void Binder::error(std::string message, Span span, DiagnosticKind kind) {
  diagnostics.push_back(BindDiagnostic{std::move(message), span, static_cast<uint8_t>(kind)});
}

void Binder::advisory(std::string message, Span span, DiagnosticKind kind) {
  advisories.push_back(BindDiagnostic{std::move(message), span, static_cast<uint8_t>(kind)});
}

void Binder::internal_failure(KwError err) {
  // The first fault wins; later ones may only follow from it.
  if (!internal) internal = std::move(err);
}

ExprId Binder::push(IrExpr expr) { return plan.push_expr(std::move(expr)); }

ExprId Binder::null_literal() { return push(IrExpr::Literal{LiteralValue::Null{}}); }

void Binder::push_op(GraphOp op) { plan.push_op(std::move(op)); }

// Looks at this one operation only and gives nothing for those that wrap a child plan;
// `plan_references_variables` descends into these itself. For an Expand the source node is listed
// too.
std::vector<VarId> op_introduced_variables(const GraphOp& op) {
  if (const auto* s = op.get_if<GraphOp::NodeScan>()) return {s->var};
  if (const auto* s = op.get_if<GraphOp::EdgeScan>()) return {s->var};
  if (const auto* s = op.get_if<GraphOp::TypedEdgeScan>()) return {s->var};
  if (const auto* e = op.get_if<GraphOp::Expand>()) return {e->src, e->edge, e->dst};
  return {};
}

// True at the first hit. The whole expression pool is scanned, so a reference counts even if no
// operation uses that expression, and an empty `vars` gives false.
bool plan_references_variables(const GraphPlan& plan, const std::set<VarId>& vars) {
  for (const auto& node : plan.exprs.nodes()) {
    if (const auto* v = node.get_if<IrExpr::VarRef>(); v && vars.contains(v->var)) return true;
  }
  for (const auto& op : plan.ops) {
    for (const VarId v : op_introduced_variables(op)) {
      if (vars.contains(v)) return true;
    }
    // Child plans have their own expression pools and operations, so each is searched by
    // recursion, and a Union branch by branch.
    if (const auto* o = op.get_if<GraphOp::Optional>()) {
      if (plan_references_variables(*o->child, vars)) return true;
    } else if (const auto* e = op.get_if<GraphOp::Exists>()) {
      if (plan_references_variables(*e->child, vars)) return true;
    } else if (const auto* p = op.get_if<GraphOp::PatternComprehension>()) {
      if (plan_references_variables(*p->child, vars)) return true;
    } else if (const auto* l = op.get_if<GraphOp::ListElementPatternComprehension>()) {
      if (plan_references_variables(*l->child, vars)) return true;
    } else if (const auto* u = op.get_if<GraphOp::Union>()) {
      for (const auto& input : u->inputs) {
        if (plan_references_variables(input, vars)) return true;
      }
    }
  }
  return false;
}

}  // namespace kw::ir::binder
