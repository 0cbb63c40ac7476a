/*
 * Turns the entries of a map literal into plain constants, so that a temporal constructor call can
 * be folded without being run. Each entry's expression is looked up in the arena and classified as
 * an integer, float, text or date. The result is all or nothing: the first entry that is not such
 * a constant ends the walk with none.
 */
#include "rel/temporal/component_map.h"


#include "ir/expr_arena.h"
#include "rel/temporal/temporal_parse.h"

namespace kw::rel {

namespace {

using Literal = ir::LiteralValue;

std::optional<ComponentValue> classify(const ir::ExprArena& arena, const ir::IrExpr& node) {
  if (const auto* lit = node.get_if<ir::IrExpr::Literal>()) {
    if (const auto* v = std::get_if<Literal::Int>(&lit->value.value)) return v->value;
    if (const auto* v = std::get_if<Literal::Float>(&lit->value.value)) return v->value;
    if (const auto* v = std::get_if<Literal::Str>(&lit->value.value)) return v->value;
    return std::nullopt;
  }
  if (const auto* unary = node.get_if<ir::IrExpr::UnaryOp>()) {
    // The minus is followed one level down only, to a literal, so a doubly negated number is not
    // taken as constant.
    if (unary->op != ir::UnaryOperator::kNeg || !arena.contains(unary->expr)) return std::nullopt;
    const auto* lit = arena[unary->expr].get_if<ir::IrExpr::Literal>();
    if (lit == nullptr) return std::nullopt;
    if (const auto* v = std::get_if<Literal::Int>(&lit->value.value)) {
      // Negating in unsigned arithmetic keeps the smallest 64-bit integer defined: it wraps to
      // itself, where a signed negation would overflow.
      return static_cast<int64_t>(0ULL - static_cast<uint64_t>(v->value));
    }
    if (const auto* v = std::get_if<Literal::Float>(&lit->value.value)) {
      return -v->value;
    }
    return std::nullopt;
  }
  if (const auto* call = node.get_if<ir::IrExpr::FunctionCall>()) {
    if (call->name != "date" || call->args.size() != 1 || !arena.contains(call->args[0])) {
      return std::nullopt;
    }
    const auto* lit = arena[call->args[0]].get_if<ir::IrExpr::Literal>();
    if (lit == nullptr) return std::nullopt;
    const auto* text = std::get_if<Literal::Str>(&lit->value.value);
    if (text == nullptr) return std::nullopt;
    const std::optional<int64_t> day = parse_date_text(text->value.str());
    if (!day) return std::nullopt;
    return ComponentDate{*day};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ComponentMap> collect_constant_component_map(
    const ir::ExprArena& arena, std::span<const std::pair<std::string, ir::ExprId>> entries) {
  ComponentMap map;
  map.reserve(entries.size());
  for (const auto& [key, id] : entries) {
    if (!arena.contains(id)) return std::nullopt;
    std::optional<ComponentValue> value = classify(arena, arena[id]);
    if (!value) return std::nullopt;
    // emplace does not overwrite, so with a repeated key the first entry's value stays.
    map.emplace(key, std::move(*value));
  }
  return map;
}

}  // namespace kw::rel
