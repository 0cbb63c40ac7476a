#include "ir/expr_arena.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kw::ir {

namespace {

// More than 2^32 nodes needs far more memory than any statement can use; reaching it means
// the arena's invariant is broken, so there is nothing sensible left to do.
[[noreturn]] void arena_invariant_broken(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

ExprId ExprArena::push(IrExpr expr) {
  if (nodes_.size() > std::numeric_limits<uint32_t>::max()) {
    arena_invariant_broken("ExprArena exceeded u32::MAX capacity");
  }
  const ExprId id{static_cast<uint32_t>(nodes_.size())};
  nodes_.push_back(std::move(expr));
  return id;
}

void ExprArena::set_span_if_unset(ExprId id, Span span) {
  if (!contains(id) || span.end <= span.start) return;
  if (spans_.size() <= id.value) spans_.resize(id.value + 1);
  Span& slot = spans_[id.value];
  if (slot.end <= slot.start) slot = span;
}

Span ExprArena::span_of(ExprId id) const {
  return id.value < spans_.size() ? spans_[id.value] : Span{};
}

ExprId ExprArena::id_at(size_t index) {
  if (index > std::numeric_limits<uint32_t>::max()) {
    arena_invariant_broken("ExprArena length is capped at u32::MAX");
  }
  return ExprId{static_cast<uint32_t>(index)};
}

void ExprArena::inline_parameters(const ParameterMap& params) {
  if (params.empty()) return;
  for (IrExpr& node : nodes_) {
    const auto* parameter = std::get_if<IrExpr::Parameter>(&node.value);
    if (parameter == nullptr) continue;
    const auto it = params.find(parameter->name);
    if (it == params.end()) continue;
    node.value = IrExpr::Literal{it->second};
  }
}

}  // namespace kw::ir
