/*
 * Gives expression nodes their copy, move and destruction, and reads the source span from
 * whichever record a variant holds. Destruction works from a list: detach_children moves a node's
 * child boxes into a Pending vector, and the destructor drains that vector one node at a time.
 * Move assignment leans on the same destructor to drop the value it replaces.
 */
#include "cypher/ast.h"

#include <memory>

namespace kw::cypher {

namespace {

using Pending = std::vector<std::unique_ptr<AstExpr>>;

// An empty box, as left by a move or an earlier detach, adds nothing, so Pending never holds a
// null pointer.
void take(ExprBox& box, Pending& out) {
  if (box) out.push_back(box.release_owned());
}

void take(std::optional<ExprBox>& box, Pending& out) {
  if (box) take(*box, out);
}

// Nodes and relationships both keep their one child expression in `properties`; the generic lambda
// compiles only while every element type has that field.
void take(PathPattern& pattern, Pending& out) {
  for (PatternElement& element : pattern.elements) {
    std::visit([&](auto& e) { take(e.properties, out); }, element);
  }
}

// Moves the direct child expressions of `expr` (those inside its patterns included) to `out`.
void detach_children(AstExpr& expr, Pending& out) {
  switch (expr.kind()) {
    case AstExpr::Kind::kLiteral:
    case AstExpr::Kind::kVar:
    case AstExpr::Kind::kParam:
    case AstExpr::Kind::kLabelPredicate:
      return;
    default:
      break;
  }
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, PropertyAccess>) {
          take(r.object, out);
        } else if constexpr (std::is_same_v<T, BinaryOp>) {
          take(r.left, out);
          take(r.right, out);
        } else if constexpr (std::is_same_v<T, UnaryOp>) {
          take(r.expr, out);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          for (ExprBox& a : r.args) take(a, out);
        } else if constexpr (std::is_same_v<T, ListLiteral>) {
          for (ExprBox& a : r.elements) take(a, out);
        } else if constexpr (std::is_same_v<T, MapLiteral>) {
          for (auto& [key, value] : r.entries) take(value, out);
        } else if constexpr (std::is_same_v<T, CaseExpr>) {
          take(r.subject, out);
          for (WhenClause& w : r.when_clauses) {
            take(w.condition, out);
            take(w.result, out);
          }
          take(r.else_expr, out);
        } else if constexpr (std::is_same_v<T, ListComprehension>) {
          take(r.list, out);
          take(r.filter, out);
          take(r.projection, out);
        } else if constexpr (std::is_same_v<T, Quantifier>) {
          take(r.list, out);
          take(r.predicate, out);
        } else if constexpr (std::is_same_v<T, PatternComprehension>) {
          take(r.pattern, out);
          take(r.filter, out);
          take(r.projection, out);
        } else if constexpr (std::is_same_v<T, PatternPredicate>) {
          take(r.pattern, out);
        } else if constexpr (std::is_same_v<T, ExistentialSubquery>) {
          if (auto* simple = std::get_if<SimpleSubqueryBody>(&r.body)) {
            take(simple->pattern, out);
            take(simple->filter, out);
          }
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          take(r.expr, out);
        } else if constexpr (std::is_same_v<T, InListExpr> || std::is_same_v<T, StringOpExpr> ||
                             std::is_same_v<T, RegexMatchExpr>) {
          take(r.expr, out);
          if constexpr (std::is_same_v<T, InListExpr>) {
            take(r.list, out);
          } else {
            take(r.pattern, out);
          }
        } else if constexpr (std::is_same_v<T, ParenthesizedExpr>) {
          take(r.inner, out);
        }
      },
      expr.node);
}

}  // namespace

AstExpr::AstExpr(const AstExpr& other) : node(other.node) {}
AstExpr::AstExpr(AstExpr&& other) noexcept : node(std::move(other.node)) {}
AstExpr& AstExpr::operator=(const AstExpr& other) {
  if (this != &other) {
    // Copying first means a throwing copy leaves *this unchanged, and lets `other` be a node
    // inside this very tree.
    AstExpr copy(other);
    *this = std::move(copy);
  }
  return *this;
}
AstExpr& AstExpr::operator=(AstExpr&& other) noexcept {
  if (this != &other) {
    // Free the old subtree through the iterative destructor.
    AstExpr old(std::move(*this));
    // `other` may live inside the tree being replaced, as when `NOT x` is assigned its own `x`.
    // `old` now owns that tree and the heap nodes have not moved, so `other` stays valid here;
    // `old` frees the rest at the end of the block.
    node = std::move(other.node);
  }
  return *this;
}

AstExpr::~AstExpr() {
  Pending pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    // The node is moved out before its children are added, since that may reallocate `pending`.
    // For `(a + b) * c` the list goes [+, c], [+], [a, b], [a], []. When `next` is destroyed, its
    // own destructor finds the detached boxes empty and does not descend into them.
    std::unique_ptr<AstExpr> next = std::move(pending.back());
    pending.pop_back();
    detach_children(*next, pending);
  }
}

// Compiles only while every record in the variant has a `span` field; the other span functions
// below rely on the same rule.
Span AstExpr::span() const {
  return std::visit([](const auto& r) { return r.span; }, node);
}

Span span_of(const SetItem& item) {
  return std::visit([](const auto& r) { return r.span; }, item);
}

Span span_of(const RemoveItem& item) {
  return std::visit([](const auto& r) { return r.span; }, item);
}

Span Clause::span() const {
  return std::visit([](const auto& r) { return r.span; }, record);
}

}  // namespace kw::cypher
