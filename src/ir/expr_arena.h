#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "contract/error.h"
#include "ir/ids.h"
#include "ir/ir_expr.h"
#include "ir/literal_value.h"

namespace kw::ir {

// Statement parameters by name (without "$"), as the engine hands them to the plan.
using ParameterMap = std::map<std::string, LiteralValue, std::less<>>;

// The append-only expressions of one plan; a node's `ExprId` is its position.
class ExprArena final {
 public:
  // Appends and returns the new node's id: the number of nodes before the push.
  ExprId push(IrExpr expr);

  // `id` must come from a push into this arena.
  const IrExpr& operator[](ExprId id) const { return nodes_[id.value]; }
  const IrExpr& at(ExprId id) const { return nodes_.at(id.value); }
  bool contains(ExprId id) const { return id.value < nodes_.size(); }

  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  const std::vector<IrExpr>& nodes() const { return nodes_; }
  // The id of position `index` of `nodes()`.
  static ExprId id_at(size_t index);

  // Replaces every `Parameter` node whose name the map holds, byte for byte, by a `Literal`
  // node with a copy of the value, in the same slot; other nodes and all ids stay as they are.
  void inline_parameters(const ParameterMap& params);

  // Where in the statement a node came from, for messages only: two arenas that differ in
  // nothing else are equal, and the plan's JSON forms do not carry it. The first span set for
  // a node stays.
  void set_span_if_unset(ExprId id, Span span);
  // The span set for the node, or an empty one (0, 0).
  Span span_of(ExprId id) const;

  bool operator==(const ExprArena& other) const { return nodes_ == other.nodes_; }

 private:
  std::vector<IrExpr> nodes_;
  std::vector<Span> spans_;
};

}  // namespace kw::ir
