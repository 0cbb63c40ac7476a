// Function calls, the bind-time questions asked of calls on graph variables, and the
// structured values that carry nodes and relationships as data.

#include "cypher/unsupported_forms.h"
#include "ir/binder/ast_analysis.h"
#include "ir/binder/binder.h"
#include "ir/binder/function_names.h"

namespace kw::ir::binder {
namespace {

// The single variable argument of a one-part call with exactly one argument.
const cypher::VarRef* single_var_argument(const cypher::FunctionCall& call) {
  // A non-null result proves that the name has exactly one part, so callers read call.name[0]
  // after their null check without testing again. The argument is tested as written, with no
  // unparen.
  if (call.name.size() != 1 || call.args.size() != 1) return nullptr;
  return call.args[0]->as<cypher::VarRef>();
}

// An absent text becomes a null literal rather than a missing argument, so calls built with it
// keep the same number of arguments.
ExprId str_or_null(Binder& binder, const std::optional<std::string>& text) {
  if (text) return binder.push(IrExpr::Literal{LiteralValue::Str{*text}});
  return binder.null_literal();
}

}  // namespace

// Shared lookup behind endpoint_of_call and either_way_ends. Those two split its result on
// either_way, so for one call at most one of them has an answer. Nothing is pushed to the plan
// here.
std::optional<std::pair<VarId, Binder::RelEnds>> Binder::ends_of_call(
    const cypher::FunctionCall& call) const {
  const auto* var = single_var_argument(call);
  if (var == nullptr) return std::nullopt;
  const std::string name = ascii_lower(call.name[0]);
  if (name != "startnode" && name != "endnode") return std::nullopt;
  const auto id = name_id(var->name);
  if (!id) return std::nullopt;
  // A bound relationship can still have no entry: bind_match leaves some relationships of an
  // OPTIONAL MATCH out of endpoints. startNode(r) then gets no shortcut and is bound as an
  // ordinary function call.
  const auto it = endpoints.find(*id);
  if (it == endpoints.end()) return std::nullopt;
  return std::pair{*id, it->second};
}

// Answers when the end is known at bind time. With ends {a, b} and either_way false, startNode(r)
// gives a and endNode(r) gives b. For an either-way match no single variable is right on every
// row, so the answer is empty.
std::optional<VarId> Binder::endpoint_of_call(const cypher::FunctionCall& call) const {
  const auto found = ends_of_call(call);
  if (!found || found->second.either_way) return std::nullopt;
  return ascii_lower(call.name[0]) == "startnode" ? found->second.first : found->second.second;
}

// startNode or endNode of a relationship matched either way round: per row, the one of its two
// nodes it is stored as starting (or ending) at.
std::optional<std::pair<VarId, Binder::RelEnds>> Binder::either_way_ends(
    const cypher::FunctionCall& call) const {
  auto found = ends_of_call(call);
  if (!found || !found->second.either_way) return std::nullopt;
  return found;
}

// Handles the case endpoint_of_call turns down. as_struct chooses what the CASE arms hold: node
// structs when true, bare variable references when false.
std::optional<ExprId> Binder::row_wise_endpoint(const cypher::FunctionCall& call,
                                                bool as_struct) {
  const auto found = either_way_ends(call);
  if (!found) return std::nullopt;
  const bool start = ascii_lower(call.name[0]) == "startnode";
  return stored_end_expr(found->first, found->second, start, as_struct);
}

ExprId Binder::stored_end_expr(VarId rel, const RelEnds& ends, bool start, bool as_struct) {
  return stored_end_expr(rel, ends, start, [&](VarId node) {
    return as_struct ? node_struct_expr(node) : push(IrExpr::VarRef{node});
  });
}

// Builds a searched CASE. For startNode(r) with ends a and b it is CASE WHEN _rel_starts_at(r, a)
// THEN of_node(a) ELSE of_node(b) END; endNode uses _rel_ends_at. One test is enough because the
// relationship has just these two ends, but the ELSE arm is also what a null test gives.
ExprId Binder::stored_end_expr(VarId rel, const RelEnds& ends, bool start,
                               const std::function<ExprId(VarId)>& of_node) {
  const ExprId rel_ref = push(IrExpr::VarRef{rel});
  const ExprId first_ref = push(IrExpr::VarRef{ends.first});
  const ExprId first_is_end = push(IrExpr::FunctionCall{
      start ? "_rel_starts_at" : "_rel_ends_at", {rel_ref, first_ref}});
  // of_node runs once for each end, whichever one a row later picks, so it must be able to build
  // its expression for both nodes.
  const ExprId first = of_node(ends.first);
  const ExprId second = of_node(ends.second);
  return push(IrExpr::Case{std::nullopt, {CaseArm{first_is_end, first}}, second});
}

// Person and Person give Person; Person and City give nothing. An end without an entry also gives
// nothing, and so do two entries that both hold no label, since the equal empty values are
// returned as they are.
std::optional<std::string> Binder::common_label(const RelEnds& ends) const {
  const auto first = node_labels.find(ends.first);
  const auto second = node_labels.find(ends.second);
  if (first == node_labels.end() || second == node_labels.end()) return std::nullopt;
  return first->second == second->second ? first->second : std::nullopt;
}

bool Binder::is_size_of_path(const cypher::FunctionCall& call) const {
  const auto* var = single_var_argument(call);
  return var != nullptr && ascii_lower(call.name[0]) == "size" &&
         path_variables.contains(var->name);
}

// Tells whether a graph variable of the wrong kind was passed: type() of a node, labels() of a
// relationship, length() of either, and type() or labels() of a path. A name that is not bound
// gives false, so it is not reported as a wrong kind of value.
bool Binder::is_misapplied_graph_function(const cypher::FunctionCall& call) const {
  const auto* var = single_var_argument(call);
  if (var == nullptr) return false;
  const std::string name = ascii_lower(call.name[0]);
  // For a path variable the decision ends here. length(p) passes, and size(p) is left to
  // is_size_of_path, which has its own message.
  if (path_variables.contains(var->name)) return name == "type" || name == "labels";
  const auto id = name_id(var->name);
  if (!id) return false;
  const bool node = node_labels.contains(*id);
  const bool rel = is_relationship_id(*id);
  if (name == "type") return node;
  if (name == "labels") return rel;
  if (name == "length") return node || rel;
  return false;
}

// The label is an optional second argument: _node_struct(n, 'Person') when it is known,
// _node_struct(n) when it is not. rel_struct_expr differs, as it fills the place with a null
// literal.
ExprId Binder::node_struct_expr(VarId node) {
  std::vector<ExprId> args{push(IrExpr::VarRef{node})};
  // Both tests are needed: a node may be missing from the map, or be present with no label.
  if (const auto it = node_labels.find(node); it != node_labels.end() && it->second) {
    args.push_back(push(IrExpr::Literal{LiteralValue::Str{*it->second}}));
  }
  return push(IrExpr::FunctionCall{"_node_struct", std::move(args)});
}

ExprId Binder::rel_struct_expr(VarId rel) {
  const ExprId ref = push(IrExpr::VarRef{rel});
  std::optional<std::string> type;
  // A relationship without an entry and one whose entry is empty end up alike, with a null literal
  // as the type.
  if (const auto it = relationship_types.find(rel); it != relationship_types.end()) {
    type = it->second;
  }
  const ExprId lit = str_or_null(*this, type);
  return push(IrExpr::FunctionCall{"_rel_struct", {ref, lit}});
}

ExprId Binder::bind_type_of_relationship(VarId rel) { return rel_struct_expr(rel); }

std::optional<ExprId> Binder::bind_path_function(const cypher::FunctionCall& call) {
  const auto* var = single_var_argument(call);
  if (var == nullptr) return std::nullopt;
  const auto it = path_variables.find(var->name);
  if (it == path_variables.end()) return std::nullopt;
  const std::string name = ascii_lower(call.name[0]);
  // The binding is copied because the builders below receive the whole binder, and the copy does
  // not depend on what happens to path_variables meanwhile.
  const PathBinding path = it->second;
  if (name == "nodes") return path.nodes_expr(*this);
  if (name == "relationships") return path.relationships_expr(*this);
  if (name == "length") return path.length_expr(*this);
  // Other functions of a path are not refused here; the empty result sends them on through the
  // later steps of bind_function_call.
  return std::nullopt;
}

// Works in two stages. Refusals come first; each records an error and returns a null literal, so
// the caller still gets a usable expression id and binding can go on to find more errors. Then the
// special forms are tried, and a call that fits none of them becomes a plain function call with
// its arguments bound one by one.
ExprId Binder::bind_function_call(const cypher::FunctionCall& call) {
  const std::string full = full_function_name(call.name);
  // Identity functions of other graph stores have no meaning here: the refusal points at the
  // call and names the identity columns to read instead.
  if (const std::string lower = ascii_lower(full); lower == "id" || lower == "elementid") {
    // Without a remedy the name is not refused at this point and goes on to the known-function
    // check like any other.
    if (const auto remedy = cypher::function_remedy(full)) {
      error("unknown built-in function: " + full + std::string(*remedy), call.span,
            DiagnosticKind::kSemanticError);
      return null_literal();
    }
  }
  if (!is_known_function(ascii_lower(full))) {
    error("unknown function `" + full + "`", call.span, DiagnosticKind::kSemanticError);
    return null_literal();
  }
  // Runs after the known-name check, so an unknown function gets that one error and no second one
  // about its arguments.
  if (const auto refusal = arity_refusal(full, call.args.size(), call.star)) {
    error(*refusal, call.span, DiagnosticKind::kSemanticError);
    return null_literal();
  }
  if (const std::string lower = ascii_lower(full);
      lower == "shortestpath" || lower == "allshortestpaths") {
    for (const auto& a : call.args) {
      // The error carries the span of the pattern, not of the call. A call with no pattern
      // predicate among its arguments passes on to the later steps.
      if (const auto* pattern = a->as<cypher::PatternPredicate>()) {
        error("pattern predicates are invalid outside WHERE" +
                  std::string(cypher::shortest_path_remedy()),
              pattern->span, DiagnosticKind::kSemanticError);
        return null_literal();
      }
    }
  }
  // Has to come before the type() branch below, which binds whatever single argument it finds and
  // would accept a node or a path.
  if (is_misapplied_graph_function(call)) {
    error(full + "() does not accept this graph value type", call.span,
          DiagnosticKind::kSemanticError);
    return null_literal();
  }
  if (is_size_of_path(call)) {
    error("size() is not valid for paths; use length(path) instead", call.span,
          DiagnosticKind::kSemanticError);
    return null_literal();
  }
  if (is_type_function_call(call.name) && call.args.size() == 1) {
    const auto* var = call.args[0]->as<cypher::VarRef>();
    ExprId arg;
    // The argument takes the richest form available: a relationship variable becomes its struct, a
    // CASE or coalesce of entities becomes the structured value, and the rest is bound plainly.
    // Dereferencing name_id relies on is_single_rel_var holding for bound names alone.
    if (var != nullptr && is_single_rel_var(var->name)) {
      arg = bind_type_of_relationship(*name_id(var->name));
    } else if (const auto entity = entity_argument(call)) {
      arg = *entity;
    } else {
      arg = bind_expr(*call.args[0]);
    }
    return push(IrExpr::FunctionCall{"type", {arg}});
  }
  if (const auto path = bind_path_function(call)) return *path;
  // The call disappears from the plan: if r has the fixed ends a and b, startNode(r) becomes a
  // reference to a.
  if (const auto endpoint = endpoint_of_call(call)) return push(IrExpr::VarRef{*endpoint});
  if (const auto endpoint = row_wise_endpoint(call, true)) return *endpoint;
  if (const auto lower = ascii_lower(full);
      call.args.size() == 1 && (lower == "labels" || lower == "properties" || lower == "keys")) {
    // Asked of a relationship's end matched either way round, the question goes to each of the
    // two nodes, and the stored direction picks the answer.
    const auto* inner = unparen(*call.args[0]).as<cypher::FunctionCall>();
    // labels(startNode(r)) becomes CASE WHEN _rel_starts_at(r, a) THEN labels(a) ELSE labels(b)
    // END. This must come before entity_argument, which also accepts an either-way end and would
    // wrap the function around the whole CASE of node structs.
    if (const auto found = inner != nullptr ? either_way_ends(*inner) : std::nullopt) {
      const bool start = ascii_lower(inner->name[0]) == "startnode";
      return stored_end_expr(found->first, found->second, start, [&](VarId node) {
        return push(IrExpr::FunctionCall{full, {push(IrExpr::VarRef{node})}});
      });
    }
  }
  if (const auto entity = entity_argument(call)) return push(IrExpr::FunctionCall{full, {*entity}});
  std::vector<ExprId> args;
  for (const auto& a : call.args) args.push_back(bind_expr(*a));
  return push(IrExpr::FunctionCall{full, std::move(args)});
}

// A function of one node or relationship asked of a CASE or coalesce of entities reads the
// entity it gives, not that entity's identity alone.
std::optional<ExprId> Binder::entity_argument(const cypher::FunctionCall& call) {
  if (call.args.size() != 1 || call.name.size() != 1) return std::nullopt;
  const std::string name = ascii_lower(call.name[0]);
  if (name != "labels" && name != "properties" && name != "keys" && name != "type" &&
      name != "startnode" && name != "endnode") {
    return std::nullopt;
  }
  // Parentheses are taken off here because bind_structured_value tests the node as it stands. A
  // bare variable is not a built entity, so labels(n) returns empty and is bound the ordinary way.
  const AstExpr& arg = unparen(*call.args[0]);
  if (!built_entity(arg)) return std::nullopt;
  return bind_structured_value(arg, call.span, true);
}

// Gives the expression as data, or nothing, in which case the caller binds it plainly. With
// include_nodes false, nodes, coalesce and CASE are left alone, while relationships, type() and
// list literals are still handled.
std::optional<ExprId> Binder::bind_structured_value(const AstExpr& expr, Span span,
                                                    bool include_nodes) {
  const auto* call = expr.as<cypher::FunctionCall>();
  const auto* var = expr.as<cypher::VarRef>();
  if (include_nodes) {
    if (call != nullptr) {
      if (const auto node = endpoint_of_call(*call)) return node_struct_expr(*node);
      if (const auto node = row_wise_endpoint(*call, true)) return *node;
    }
    if (var != nullptr && is_node_var(var->name)) return node_struct_expr(*name_id(var->name));
  }
  if (var != nullptr) {
    const auto id = name_id(var->name);
    // Relationship lists in held_relationship_lists are left to plain binding, even when
    // relationship_types has an entry for them.
    if (!id || held_relationship_lists.contains(*id)) return std::nullopt;
    const auto type = relationship_types.find(*id);
    if (type == relationship_types.end()) return std::nullopt;
    // A variable standing for a list of relationships needs the list form of the struct function;
    // the second argument is the type text or null, as for a single one.
    if (list_rels.contains(*id)) {
      const ExprId ref = push(IrExpr::VarRef{*id});
      const ExprId lit = str_or_null(*this, type->second);
      return push(IrExpr::FunctionCall{"_rel_struct_list", {ref, lit}});
    }
    return rel_struct_expr(*id);
  }
  if (call != nullptr) {
    if (call->name.size() != 1) return std::nullopt;
    const std::string name = ascii_lower(call->name[0]);
    // A misapplied type(), such as one asked of a node, is not built here. It falls through to the
    // empty result, which leaves the call to the caller's ordinary binding.
    if (name == "type" && call->args.size() == 1 && !is_misapplied_graph_function(*call)) {
      auto arg = bind_structured_value(*call->args[0], call->span, include_nodes);
      if (!arg) arg = bind_expr(*call->args[0]);
      return push(IrExpr::FunctionCall{"type", {*arg}});
    }
    // coalesce(null, n) becomes coalesce(null, _node_struct(n)). coalesce(n, 1) gives nothing
    // because 1 is no entity, and coalesce(null, null) gives nothing because any stays false.
    if (name == "coalesce" && include_nodes && !call->args.empty()) {
      // Null arguments aside, every argument gives its entity, and at least one does.
      std::vector<ExprId> args;
      bool any = false;
      for (const auto& a : call->args) {
        if (is_null_argument(*a)) {
          args.push_back(bind_expr(*a));
          continue;
        }
        const auto bound = bind_structured_value(*a, span, true);
        if (!bound) return std::nullopt;
        args.push_back(*bound);
        any = true;
      }
      if (!any) return std::nullopt;
      return push(IrExpr::FunctionCall{"coalesce", std::move(args)});
    }
    return std::nullopt;
  }
  if (const auto* c = expr.as<cypher::CaseExpr>(); c != nullptr && include_nodes) {
    return bind_structured_case(*c, span);
  }
  // Elements are decided one at a time, so one without a structured form does not reject the list:
  // [n, 1] with nodes included gives [_node_struct(n), 1]. A list literal therefore always yields
  // a value, even when empty.
  if (const auto* list = expr.as<cypher::ListLiteral>()) {
    std::vector<ExprId> items;
    for (const auto& e : list->elements) {
      auto bound = bind_structured_value(*e, span, include_nodes);
      items.push_back(bound ? *bound : bind_expr(*e));
    }
    return push(IrExpr::ListLiteral{std::move(items)});
  }
  return std::nullopt;
}

// Null is recognised at bind time in two forms: the literal, and a parameter whose name is in
// ctx->null_params. An expression that merely turns out null on some row does not count.
bool Binder::is_null_argument(const AstExpr& expr) const {
  const AstExpr& e = unparen(expr);
  if (const auto* lit = e.as<cypher::AstLiteral>()) {
    return lit->kind() == cypher::AstLiteral::Kind::kNull;
  }
  const auto* param = e.as<cypher::ParamRef>();
  return param != nullptr && ctx->null_params.contains(param->name);
}

// Finds the one kind shared by all results that are not null. Nodes labelled Person and Person
// give a node named Person; Person and City give a node with no name; a node and a relationship
// give nothing, and so do results that are all null.
std::optional<Binder::ChosenEntity> Binder::chosen_entity(
    std::span<const AstExpr* const> results) const {
  std::optional<ChosenEntity> out;
  bool same_name = true;
  for (const AstExpr* r : results) {
    if (is_null_argument(*r)) continue;
    const AstExpr& e = unparen(*r);
    std::optional<VarId> id;
    std::optional<BindingKind> k;
    if (const auto* var = e.as<cypher::VarRef>()) {
      id = name_id(var->name);
      if (is_node_var(var->name)) k = BindingKind::kNode;
      if (is_single_rel_var(var->name)) k = BindingKind::kRelationship;
    } else if (const auto* call = e.as<cypher::FunctionCall>()) {
      id = endpoint_of_call(*call);
      // endpoint_of_call gave no id for such a call, so the first end stands in for both in the
      // checks below. The common_label test keeps its label from being taken as true of the
      // second.
      if (const auto ends = either_way_ends(*call)) {
        // Either node may be the end: the label holds only where both carry it.
        id = ends->second.first;
        if (!common_label(ends->second)) same_name = false;
      }
      if (id) k = BindingKind::kNode;
    }
    if (!k || !id || (out && out->kind != *k)) return std::nullopt;
    const auto& names_of = *k == BindingKind::kNode ? node_labels : relationship_types;
    const auto found = names_of.find(*id);
    // No entry and an empty entry both read as no name, so an unlabelled node beside a Person one
    // also clears the shared name.
    const std::optional<std::string> name =
        found != names_of.end() ? found->second : std::nullopt;
    if (!out) {
      out = ChosenEntity{*k, name};
    } else if (out->name != name) {
      same_name = false;
    }
    // One list among the results marks the whole choice, and built_entity then turns it down.
    if (list_rels.contains(*id)) out->lists = true;
  }
  // The name is cleared at the end because later results are still compared with the first one's
  // name during the loop.
  if (out && !same_name) out->name.reset();
  return out;
}

std::optional<Binder::ChosenEntity> Binder::case_entity(const cypher::CaseExpr& c) const {
  std::vector<const AstExpr*> results;
  for (const auto& w : c.when_clauses) results.push_back(&*w.result);
  // A CASE without ELSE adds nothing here. Its implied null would be skipped by chosen_entity
  // anyway.
  if (c.else_expr) results.push_back(&**c.else_expr);
  return chosen_entity(results);
}

// Recognises three forms: CASE, coalesce, and an end of a relationship matched either way round. A
// bare variable or a fixed end gives nothing, since those have their own routes.
std::optional<Binder::ChosenEntity> Binder::built_entity(const AstExpr& expr) const {
  const AstExpr& e = unparen(expr);
  std::optional<ChosenEntity> chosen;
  if (const auto* c = e.as<cypher::CaseExpr>()) {
    chosen = case_entity(*c);
  } else if (const auto* call = e.as<cypher::FunctionCall>();
             call != nullptr && call->name.size() == 1 &&
             ascii_lower(call->name[0]) == "coalesce") {
    std::vector<const AstExpr*> args;
    for (const auto& a : call->args) args.push_back(&*a);
    chosen = chosen_entity(args);
  } else if (call != nullptr && either_way_ends(*call)) {
    // Passing the call as a list of one result reuses the label rule of chosen_entity, so the
    // label survives only when both ends share it.
    const AstExpr* self[] = {&e};
    chosen = chosen_entity(self);
  }
  if (chosen && chosen->lists) return std::nullopt;
  return chosen;
}

// A CASE whose results are all nodes, or all relationships (nulls aside), gives that entity as
// the bare variable gives it, not its identity alone.
std::optional<ExprId> Binder::bind_structured_case(const cypher::CaseExpr& c, Span span) {
  // This check covers all results together before any is bound, so a CASE mixing entities with
  // plain values is not turned into structs in part.
  if (!case_entity(c)) return std::nullopt;
  const auto result = [&](const AstExpr& r) {
    const auto bound = bind_structured_value(unparen(r), span, true);
    // The plain binding serves the null results, which have no structured form.
    return bound ? *bound : bind_expr(r);
  };
  return bind_case(c, result);
}

}  // namespace kw::ir::binder
