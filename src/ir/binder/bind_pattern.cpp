// Node and relationship patterns of reading clauses, with the filters for what scans and
// expansions cannot say themselves (further labels, type alternatives, inline property maps).

#include <algorithm>
#include <limits>

#include "ir/binder/binder.h"

namespace kw::ir::binder {
namespace {

// Lowers the path patterns of reading clauses to NodeScan and Expand operations, each followed by
// the filters it needs. bind_path_pattern walks the elements from left to right; a relationship
// binds the node after it and hands its id to the next turn of the loop. On the way it records the
// types and endpoints of single-hop relationships in the binder's tables, which the predicate
// helpers and later clauses read. The list of the clause's relationships belongs to the caller and
// grows with each path, so uniqueness reaches across paths.
constexpr uint32_t kMaxHopBound = std::numeric_limits<uint16_t>::max();
// Every relationship carries the list of those before it, so a clause's uniqueness checks grow
// with the square of its relationships; past this many the statement is refused instead.
constexpr size_t kMaxClauseRelationships = 4096;

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added. The return after it covers values outside the enumeration. Write patterns use this
// mapping too.
Direction ir_direction(cypher::Direction dir) {
  switch (dir) {
    case cypher::Direction::kOut:
      return Direction::kOut;
    case cypher::Direction::kIn:
      return Direction::kIn;
    case cypher::Direction::kUndirected:
      return Direction::kUndirected;
  }
  return Direction::kOut;
}

ExprId Binder::extra_label_predicate(VarId node, const std::vector<std::string>& labels,
                                     Span span) {
  const ExprId ref = push(IrExpr::VarRef{node});
  // The tests share this one call by its id instead of each pushing their own.
  const ExprId labels_call = push(IrExpr::FunctionCall{"labels", {ref}});
  // No further labels means nothing to test, so the neutral value of AND is returned; this also
  // keeps tests.back() below from reading an empty vector.
  if (labels.empty()) return push(IrExpr::Literal{LiteralValue::Bool{true}});
  std::vector<ExprId> tests;
  for (const auto& label : labels) {
    resolve_label(label, span);
    const ExprId lit = push(IrExpr::Literal{LiteralValue::Str{label}});
    tests.push_back(push(IrExpr::BinaryOp{BinaryOperator::kIn, lit, labels_call}));
  }
  // Right-nested: c1 AND (c2 AND (... AND cn)), pushed from the innermost outwards.
  ExprId acc = tests.back();
  // The decrement sits in the condition because the index is unsigned. With three tests acc starts
  // as the one at index 2, the body runs for 1 and then 0, and the loop stops before a wrapped
  // index is used.
  for (size_t i = tests.size() - 1; i-- > 0;) {
    acc = push(IrExpr::BinaryOp{BinaryOperator::kAnd, tests[i], acc});
  }
  return acc;
}

// True when the relationship has any one of the types, so the tests are joined with OR and an
// empty list gives false, where the label predicate gives true.
ExprId Binder::rel_type_predicate(VarId rel, const std::vector<std::string>& types, Span span) {
  // A variable entered in relationship_types is read through rel_struct_expr, others by a plain
  // reference. The hop variable of a variable-length relationship is a fresh one without an entry
  // and takes the second way.
  const ExprId subject =
      relationship_types.contains(rel) ? rel_struct_expr(rel) : push(IrExpr::VarRef{rel});
  const ExprId type_call = push(IrExpr::FunctionCall{"type", {subject}});
  if (types.empty()) return push(IrExpr::Literal{LiteralValue::Bool{false}});
  std::optional<ExprId> acc;
  for (const auto& type : types) {
    resolve_relation_type(type, span);
    const ExprId lit = push(IrExpr::Literal{LiteralValue::Str{type}});
    const ExprId eq = push(IrExpr::BinaryOp{BinaryOperator::kEq, type_call, lit});
    acc = acc ? push(IrExpr::BinaryOp{BinaryOperator::kOr, *acc, eq}) : eq;
  }
  return *acc;
}

// Joins one `var.key = value` test per entry with AND into a single Filter. An empty map `{}`
// leaves acc unset and pushes no Filter.
void Binder::property_map_predicate(VarId var, const std::optional<cypher::ExprBox>& properties,
                                    Span span) {
  if (!properties) return;
  const auto* map = (*properties)->as<cypher::MapLiteral>();
  if (map == nullptr) return;
  std::optional<ExprId> acc;
  for (const auto& [key, value] : map->entries) {
    const ExprId bound = bind_expr(*value);
    const EntityType owner = entity_type_of(var);
    // Diagnostics point at the key itself where its span is known, else at the whole pattern.
    const auto key_span = map->key_spans.find(key);
    const PropId prop =
        resolve_property(key, key_span == map->key_spans.end() ? span : key_span->second, owner);
    const ExprId ref = push(IrExpr::VarRef{var});
    const ExprId access = push(IrExpr::PropertyAccess{ref, prop});
    const ExprId eq = push(IrExpr::BinaryOp{BinaryOperator::kEq, access, bound});
    acc = acc ? push(IrExpr::BinaryOp{BinaryOperator::kAnd, *acc, eq}) : eq;
  }
  if (acc) push_op(GraphOp::Filter{*acc});
}

// Here the variable holds the list of hops, so an entry `since: 2020` becomes `all(x IN rel WHERE
// x.since = 2020)`. Two entries give two quantifiers joined with AND.
void Binder::var_length_property_predicate(VarId rel,
                                           const std::optional<cypher::ExprBox>& properties,
                                           const std::optional<std::string>& single_type,
                                           Span span) {
  if (!properties) return;
  const auto* map = (*properties)->as<cypher::MapLiteral>();
  if (map == nullptr) return;
  // The quantifier's variable is a fresh id with no recorded type, so the owner is spelled out.
  // Its name stays empty unless the pattern gives exactly one type.
  const EntityType owner{EntityType::Kind::kRelationship, single_type, {}};
  std::optional<ExprId> acc;
  for (const auto& [key, value] : map->entries) {
    const ExprId bound = bind_expr(*value);
    const auto key_span = map->key_spans.find(key);
    const PropId prop =
        resolve_property(key, key_span == map->key_spans.end() ? span : key_span->second, owner);
    // Each entry gets its own variable. It has no name, so the entry's value cannot refer to it by
    // accident.
    const VarId x = fresh_var();
    const ExprId ref = push(IrExpr::VarRef{x});
    const ExprId access = push(IrExpr::PropertyAccess{ref, prop});
    const ExprId eq = push(IrExpr::BinaryOp{BinaryOperator::kEq, access, bound});
    const ExprId list = push(IrExpr::VarRef{rel});
    const ExprId all = push(IrExpr::Quantifier{QuantifierKind::kAll, x, list, eq});
    acc = acc ? push(IrExpr::BinaryOp{BinaryOperator::kAnd, *acc, all}) : all;
  }
  if (acc) push_op(GraphOp::Filter{*acc});
}

// `(a)-[r]->(b)` yields NodeScan a, Expand from a over r to b, then NodeScan b. The caller must
// pass the same clause_edges for all paths of one clause, and a new one for the next clause.
void Binder::bind_path_pattern(const PathPattern& pattern, std::vector<VarId>& clause_edges) {
  std::optional<VarId> current;
  // A node whose id the relationship before it already declared.
  bool has_handed_over = false;
  VarId handed_over{};
  std::vector<VarId> path_nodes;
  std::vector<PathSegment> segments;
  bool any_node = false;

  for (size_t i = 0; i < pattern.elements.size(); ++i) {
    const auto& element = pattern.elements[i];
    if (const auto* node = std::get_if<cypher::NodePattern>(&element)) {
      // Using the handed-over id again is what ties this scan to the Expand before it; an unnamed
      // node has no name to find it by.
      const VarId v = has_handed_over
                          ? handed_over
                          : bind_entity_variable(node->var, BindingKind::kNode, node->span);
      has_handed_over = false;
      std::optional<TypeId> ty;
      // The scan carries one label only. `(n:A:B)` scans for A and tests B in a Filter.
      if (!node->labels.empty()) ty = resolve_label(node->labels[0], node->span);
      push_op(GraphOp::NodeScan{v, ty});
      note_node_labels(v, node->labels);
      if (node->labels.size() >= 2) {
        const std::vector<std::string> rest(node->labels.begin() + 1, node->labels.end());
        push_op(GraphOp::Filter{extra_label_predicate(v, rest, node->span)});
      }
      property_map_predicate(v, node->properties, node->span);
      current = v;
      any_node = true;
      continue;
    }
    const auto& rel = std::get<cypher::RelPattern>(element);
    const Span s = rel.span;
    const VarId e = bind_entity_variable(rel.var, BindingKind::kRelationship, s);
    if (rel.var && !rel.min_hops && !rel.max_hops && held_relationship_lists.contains(e)) {
      error("variable `" + *rel.var +
                "` is bound as a list of relationships but used here as a relationship",
            s, DiagnosticKind::kVariableKindConflict);
    }
    // Expand needs the id of its far end, so the next node is bound here, one turn early.
    VarId d;
    const auto* next_node = i + 1 < pattern.elements.size()
                                ? std::get_if<cypher::NodePattern>(&pattern.elements[i + 1])
                                : nullptr;
    if (next_node != nullptr) {
      d = bind_entity_variable(next_node->var, BindingKind::kNode, next_node->span);
      handed_over = d;
      has_handed_over = true;
    } else {
      d = fresh_var();
    }
    const VarId src = current ? *current : fresh_var();

    std::optional<TypeId> rel_ty;
    std::optional<std::string> single_type;
    if (rel.types.size() == 1) {
      rel_ty = resolve_relation_type(rel.types[0], s);
      single_type = rel.types[0];
    }

    // Reported once even if both bounds are too large. Binding goes on with clamped values, so
    // further faults in the statement still come to light.
    for (const auto bound : {rel.min_hops, rel.max_hops}) {
      if (bound && *bound > kMaxHopBound) {
        error("hop bound " + std::to_string(*bound) + " exceeds the largest supported bound " +
                  std::to_string(kMaxHopBound),
              s, DiagnosticKind::kSemanticError);
        break;
      }
    }
    // The minimum is taken before the narrowing cast, which would otherwise turn 65536 into 0.
    const auto clamp = [](uint32_t v) { return static_cast<uint16_t>(std::min(v, kMaxHopBound)); };
    uint16_t min_hops = 1;
    std::optional<uint16_t> max_hops = 1;
    // Without bounds the range is 1 to 1. With only a lower bound of 2 it is 2 and open ended;
    // with only an upper bound of 3 it is 1 to 3.
    if (rel.min_hops || rel.max_hops) {
      min_hops = rel.min_hops ? clamp(*rel.min_hops) : 1;
      max_hops = rel.max_hops ? std::optional<uint16_t>(clamp(*rel.max_hops)) : std::nullopt;
    }
    // A variable an earlier clause bound to a list of relationships is walked as that list
    // whatever its bounds, so it is read as a list, never as one relationship.
    const bool single_hop = min_hops == 1 && max_hops == 1 && !held_relationship_lists.contains(e);
    // Bounds of exactly one hop are planned as a single relationship, but the variable was written
    // as a list, which is noted here.
    if (single_hop && (rel.min_hops || rel.max_hops)) list_rels.insert(e);

    // A relationship already known as type A cannot match when named again with type B. This must
    // be tested before the entry is overwritten below; the false Filter follows once the Expand is
    // pushed.
    bool contradiction = false;
    if (single_hop && single_type) {
      if (const auto it = relationship_types.find(e);
          it != relationship_types.end() && it->second && *it->second != *single_type) {
        contradiction = true;
      }
    }
    push_op(GraphOp::Expand{src, e, d, rel_ty, ir_direction(rel.direction), min_hops, max_hops});
    if (rel.types.size() >= 2) {
      // Entered before the predicate is built, because rel_type_predicate looks for the entry to
      // choose how it reads the relationship.
      if (single_hop) relationship_types[e] = std::nullopt;
      if (single_hop) {
        push_op(GraphOp::Filter{rel_type_predicate(e, rel.types, s)});
      } else {
        // A variable-length relationship is the list of its hops: each hop takes one of the
        // alternative types.
        const VarId hop = fresh_var();
        const ExprId each = rel_type_predicate(hop, rel.types, s);
        const ExprId hops = push(IrExpr::VarRef{e});
        push_op(GraphOp::Filter{push(IrExpr::Quantifier{QuantifierKind::kAll, hop, hops, each})});
      }
    }
    // Uniqueness spans every relationship of the clause, not only this path.
    if (clause_edges.size() < kMaxClauseRelationships &&
        std::find(clause_edges.begin(), clause_edges.end(), e) != clause_edges.end()) {
      error("RelationshipUniquenessViolation: a relationship variable may not be reused within "
            "one pattern",
            s, DiagnosticKind::kSemanticError);
    }
    // Equality makes this fire once, at relationship 4097: the list still grows afterwards, so its
    // size is never 4096 again.
    if (clause_edges.size() == kMaxClauseRelationships) {
      error("a pattern may hold at most " + std::to_string(kMaxClauseRelationships) +
                " relationships",
            s, DiagnosticKind::kSemanticError);
    }
    // Each check copies the list so far; stopping at the limit caps the copies at 4095 * 4096 / 2,
    // about 8.4 million ids.
    if (!clause_edges.empty() && clause_edges.size() < kMaxClauseRelationships) {
      push_op(GraphOp::RelationshipUnique{e, clause_edges});
    }
    // Appended after the checks, or the relationship would be found to repeat itself.
    clause_edges.push_back(e);
    if (contradiction) {
      push_op(GraphOp::Filter{push(IrExpr::Literal{LiteralValue::Bool{false}})});
    }
    if (single_hop) {
      // Endpoints are kept as start and end of the relationship, not in reading order:
      // `(a)<-[r]-(b)` records b, then a. The third value marks a pair that may lie either way
      // round.
      relationship_types[e] = single_type;
      if (rel.direction == cypher::Direction::kOut) endpoints[e] = {src, d};
      if (rel.direction == cypher::Direction::kIn) endpoints[e] = {d, src};
      if (rel.direction == cypher::Direction::kUndirected) endpoints[e] = {src, d, true};
    }
    // The first relationship adds both of its ends and later ones only the far end, so n segments
    // go with n + 1 nodes.
    if (path_nodes.empty()) path_nodes.push_back(src);
    path_nodes.push_back(d);
    segments.push_back(PathSegment{single_type, e, !single_hop});
    if (single_hop) {
      property_map_predicate(e, rel.properties, s);
    } else {
      var_length_property_predicate(e, rel.properties, single_type, s);
    }
    current = d;
  }
  if (pattern.var) {
    // A path of one node meets no relationship, so its node list is still empty and the node is
    // added here.
    if (path_nodes.empty() && any_node && current) path_nodes.push_back(*current);
    declare_path_variable(*pattern.var, pattern.span, std::move(path_nodes), std::move(segments));
  }
}

}  // namespace kw::ir::binder
