// Named paths bind no column of their own: their values are built on demand from the node and
// relationship variables they are made of.

#include "ir/binder/binder.h"

namespace kw::ir::binder {
namespace {

// The same operator joins lists for nodes and relationships and sums numbers for lengths.
ExprId join_with_add(Binder& binder, ExprId acc, ExprId next) {
  return binder.push(IrExpr::BinaryOp{BinaryOperator::kAdd, acc, next});
}

// Builds the node list of one segment, both ends included. A variable-length segment is expanded
// from its start node and relationship variable alone, so `to` goes unused there.
ExprId segment_nodes(Binder& binder, VarId from, VarId to, const PathSegment& seg) {
  if (seg.var_length) {
    const ExprId a = binder.push(IrExpr::VarRef{from});
    const ExprId r = binder.push(IrExpr::VarRef{seg.rel_var});
    return binder.push(IrExpr::FunctionCall{"_path_nodes", {a, r}});
  }
  const ExprId a = binder.push(IrExpr::VarRef{from});
  const ExprId b = binder.push(IrExpr::VarRef{to});
  const ExprId r = binder.push(IrExpr::VarRef{seg.rel_var});
  return binder.push(IrExpr::FunctionCall{"_node_struct_list", {a, b, r}});
}

ExprId segment_relationships(Binder& binder, const PathSegment& seg) {
  const ExprId r = binder.push(IrExpr::VarRef{seg.rel_var});
  // A variable-length relationship variable already stands for a list and is used as it is; a
  // single relationship has to be wrapped into one below.
  if (seg.var_length) return r;
  // Without a known type a null literal fills the second argument, so the call has two arguments
  // either way.
  const ExprId type = seg.rel_type ? binder.push(IrExpr::Literal{LiteralValue::Str{*seg.rel_type}})
                                   : binder.null_literal();
  return binder.push(IrExpr::FunctionCall{"_rel_struct_list", {r, type}});
}

ExprId segment_length(Binder& binder, const PathSegment& seg) {
  const ExprId r = binder.push(IrExpr::VarRef{seg.rel_var});
  return binder.push(
      IrExpr::FunctionCall{seg.var_length ? "length" : "_path_fixed_length", {r}});
}

// A path of one node exists only where its node does: an OPTIONAL MATCH that finds no node
// leaves the path, its parts and its length null. (Longer paths are null through their
// relationships.)
ExprId where_node_exists(Binder& binder, const PathBinding& path, ExprId value) {
  if (!path.optional) return value;
  const VarId node = path.nodes[0];
  const ExprId ref = binder.push(IrExpr::VarRef{node});
  const ExprId present = binder.push(IrExpr::UnaryOp{UnaryOperator::kIsNotNull, ref});
  // The Case has neither operand nor else arm, so a missing node makes the whole value null.
  // Without it the node list would be a list holding a null, and the length 0.
  return binder.push(IrExpr::Case{std::nullopt, {CaseArm{present, value}}, std::nullopt});
}

}  // namespace

// Relies on `nodes` holding one entry more than `segments`, with segment i running from nodes[i]
// to nodes[i + 1]. For (a)-[r]->(b)-[s]->(c) the pieces are [a, b] and [b, c], and the result is
// [a, b] + tail([b, c]) = [a, b, c].
ExprId PathBinding::nodes_expr(Binder& binder) const {
  if (segments.empty()) {
    const ExprId node = binder.node_struct_expr(nodes[0]);
    return where_node_exists(binder, *this, binder.push(IrExpr::ListLiteral{{node}}));
  }
  ExprId acc = segment_nodes(binder, nodes[0], nodes[1], segments[0]);
  for (size_t i = 1; i < segments.size(); ++i) {
    const ExprId piece = segment_nodes(binder, nodes[i], nodes[i + 1], segments[i]);
    // The first node of each later piece repeats the last node of the one before.
    const ExprId tail = binder.push(IrExpr::FunctionCall{"tail", {piece}});
    acc = join_with_add(binder, acc, tail);
  }
  return acc;
}

ExprId PathBinding::relationships_expr(Binder& binder) const {
  if (segments.empty()) {
    return where_node_exists(binder, *this, binder.push(IrExpr::ListLiteral{}));
  }
  ExprId acc = segment_relationships(binder, segments[0]);
  for (size_t i = 1; i < segments.size(); ++i) {
    // Neighbouring segments share a node but no relationship, so nothing is trimmed here as it is
    // in nodes_expr.
    acc = join_with_add(binder, acc, segment_relationships(binder, segments[i]));
  }
  return acc;
}

ExprId PathBinding::length_expr(Binder& binder) const {
  if (segments.empty()) {
    return where_node_exists(binder, *this, binder.push(IrExpr::Literal{LiteralValue::Int{0}}));
  }
  // Lengths count relationships: a fixed segment followed by a variable-length one that matched
  // three hops gives 1 + 3 = 4.
  ExprId acc = segment_length(binder, segments[0]);
  for (size_t i = 1; i < segments.size(); ++i) {
    acc = join_with_add(binder, acc, segment_length(binder, segments[i]));
  }
  return acc;
}

// One variable whose null tells that the path is absent: the first relationship, or the node
// itself when there is no relationship.
VarId PathBinding::presence_var() const {
  return segments.empty() ? nodes[0] : segments[0].rel_var;
}

ExprId PathBinding::path_value_expr(Binder& binder) const {
  const ExprId node_list = nodes_expr(binder);
  const ExprId rel_list = relationships_expr(binder);
  return binder.push(IrExpr::FunctionCall{"_path_struct", {node_list, rel_list}});
}

std::vector<VarId> PathBinding::component_ids() const {
  // Nodes come first in path order, then relationships: a, b, c, r, s for the path above. A node
  // variable that occurs twice is listed twice.
  std::vector<VarId> out = nodes;
  for (const auto& s : segments) out.push_back(s.rel_var);
  return out;
}

void Binder::declare_path_variable(const std::string& name, Span span, std::vector<VarId> nodes,
                                   std::vector<PathSegment> segments) {
  // Path variables live in a map of their own, so both maps are searched. On a conflict the
  // earlier binding stays untouched.
  if (names.contains(name) || path_variables.contains(name)) {
    error("path variable `" + name + "` conflicts with an existing variable", span,
          DiagnosticKind::kVariableAlreadyBound);
    return;
  }
  path_variables.emplace(name, PathBinding{std::move(nodes), std::move(segments)});
}

}  // namespace kw::ir::binder
