#include "exec/deleted_holders.h"

#include <string_view>
#include <utility>

namespace kw::exec {
namespace {

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Functions whose result is a number, text, truth value or a snapshot of values: it can hold
// no entity, whatever its arguments hold.
bool yields_no_entity(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "id",        "elementId", "type",      "labels",    "keys",
      "properties", "size",     "length",    "exists",    "toString",
      "toInteger", "toFloat",   "toBoolean", "_path_fixed_length", "_rel_starts_at",
      "_rel_ends_at"};
  for (const auto n : kNames) {
    if (same_name_ignoring_case(name, n)) return true;
  }
  return false;
}

bool meets(const std::set<uint32_t>& a, const std::set<uint32_t>& b) {
  for (const auto x : a) {
    if (b.contains(x)) return true;
  }
  return false;
}

const ir::IrExpr::VarRef* var_ref(const ir::ExprArena& arena, ir::ExprId id) {
  return arena.contains(id) ? arena[id].get_if<ir::IrExpr::VarRef>() : nullptr;
}

}  // namespace

DeletedHolders DeletedHolders::of(const ir::GraphPlan& plan, size_t start) {
  DeletedHolders holders;
  holders.walk(plan, start);
  return holders;
}

bool DeletedHolders::holds(ir::VarId var) const {
  return !deleted_.empty() && meets(origins(var), deleted_);
}

bool DeletedHolders::reaches(const ir::ExprArena& arena, ir::ExprId id) const {
  return !deleted_.empty() && meets(carried(arena, id), deleted_);
}

DeletedHolders::Origins DeletedHolders::origins(ir::VarId var) const {
  const auto found = derived_.find(var.value);
  if (found != derived_.end()) return found->second;
  return Origins{var.value};
}

DeletedHolders::Origins DeletedHolders::carried(const ir::ExprArena& arena, ir::ExprId id) const {
  Origins out;
  carry(arena, id, out);
  return out;
}

void DeletedHolders::carry(const ir::ExprArena& arena, ir::ExprId id, Origins& out) const {
  if (!arena.contains(id)) return;
  const auto& e = arena[id];
  const auto add = [&](ir::ExprId sub) { carry(arena, sub, out); };
  if (const auto* v = e.get_if<ir::IrExpr::VarRef>()) {
    const auto from = origins(v->var);
    out.insert(from.begin(), from.end());
  } else if (const auto* p = e.get_if<ir::IrExpr::PropertyAccess>()) {
    // A property of an entity is a plain value; a map's entry may be an entity.
    const auto* base = var_ref(arena, p->base);
    if (base == nullptr || !entities_.contains(base->var.value)) add(p->base);
  } else if (const auto* b = e.get_if<ir::IrExpr::BinaryOp>()) {
    if (b->op == ir::BinaryOperator::kAdd) {
      add(b->left);
      add(b->right);
    }
  } else if (const auto* f = e.get_if<ir::IrExpr::FunctionCall>()) {
    const bool start = same_name_ignoring_case(f->name, "startNode");
    if (start || same_name_ignoring_case(f->name, "endNode")) {
      // The end of a matched or created relationship is the node bound there; of any other,
      // what is known is only the relationship itself.
      for (const auto arg : f->args) {
        for (const auto o : carried(arena, arg)) {
          const auto found = ends_.find(o);
          if (found == ends_.end()) {
            out.insert(o);
          } else {
            const auto& side = start ? found->second.start : found->second.end;
            out.insert(side.begin(), side.end());
          }
        }
      }
    } else if (!yields_no_entity(f->name)) {
      for (const auto arg : f->args) add(arg);
    }
  } else if (const auto* c = e.get_if<ir::IrExpr::Case>()) {
    for (const auto& arm : c->arms) add(arm.then);
    if (c->else_expr) add(*c->else_expr);
  } else if (const auto* l = e.get_if<ir::IrExpr::ListLiteral>()) {
    for (const auto item : l->items) add(item);
  } else if (const auto* m = e.get_if<ir::IrExpr::MapLiteral>()) {
    for (const auto& [key, value] : m->entries) add(value);
  } else if (const auto* lc = e.get_if<ir::IrExpr::ListComprehension>()) {
    derived_[lc->loop_var.value] = carried(arena, lc->list);
    add(lc->projection ? *lc->projection : lc->list);
  }
}

void DeletedHolders::link(ir::VarId edge, ir::VarId src, ir::VarId dst, ir::Direction dir) {
  auto from = origins(src);
  auto to = origins(dst);
  if (dir == ir::Direction::kIn) std::swap(from, to);
  if (dir == ir::Direction::kUndirected) {
    from.insert(to.begin(), to.end());
    to = from;
  }
  ends_[edge.value] = Ends{std::move(from), std::move(to)};
}

void DeletedHolders::note_map(ir::VarId var, const ir::ExprArena& arena, ir::ExprId expr) {
  if (!arena.contains(expr)) return;
  const auto* ref = var_ref(arena, expr);
  if (arena[expr].get_if<ir::IrExpr::MapLiteral>() != nullptr ||
      (ref != nullptr && maps_.contains(ref->var.value))) {
    maps_.insert(var.value);
  }
}

void DeletedHolders::bind_pattern(const ir::CreatePattern& pattern) {
  for (const auto& n : pattern.nodes) entities_.insert(n.var.value);
  for (const auto& e : pattern.edges) {
    entities_.insert(e.var.value);
    link(e.var, e.src, e.dst, e.direction);
  }
}

void DeletedHolders::derive_items(const ir::ExprArena& arena,
                                  const std::vector<ir::ProjectItem>& items) {
  // All items read the row as it came in, so each is worked out before any is bound.
  std::vector<std::pair<ir::VarId, Origins>> bound;
  for (const auto& item : items) {
    if (item.out_var) bound.emplace_back(*item.out_var, carried(arena, item.expr));
  }
  for (const auto& item : items) {
    if (item.out_var) pass_on(*item.out_var, arena, item.expr);
  }
  for (auto& [var, from] : bound) derived_[var.value] = std::move(from);
}

void DeletedHolders::pass_on(ir::VarId var, const ir::ExprArena& arena, ir::ExprId expr) {
  note_map(var, arena, expr);
  const auto* ref = var_ref(arena, expr);
  if (ref == nullptr || ref->var == var) return;
  if (entities_.contains(ref->var.value)) entities_.insert(var.value);
  const auto found = ends_.find(ref->var.value);
  if (found != ends_.end()) ends_[var.value] = found->second;
}

void DeletedHolders::walk(const ir::GraphPlan& plan, size_t start) {
  const auto& arena = plan.exprs;
  for (size_t i = 0; i < plan.ops.size(); ++i) {
    const auto& op = plan.ops[i];
    if (const auto* s = op.get_if<ir::GraphOp::NodeScan>()) {
      entities_.insert(s->var.value);
    } else if (const auto* s = op.get_if<ir::GraphOp::EdgeScan>()) {
      entities_.insert(s->var.value);
    } else if (const auto* s = op.get_if<ir::GraphOp::TypedEdgeScan>()) {
      entities_.insert(s->var.value);
    } else if (const auto* x = op.get_if<ir::GraphOp::Expand>()) {
      entities_.insert(x->src.value);
      entities_.insert(x->dst.value);
      if (x->min_hops == 1 && x->max_hops == std::optional<uint16_t>{1}) {
        entities_.insert(x->edge.value);
        link(x->edge, x->src, x->dst, x->dir);
      }
    } else if (const auto* o = op.get_if<ir::GraphOp::Optional>()) {
      walk(*o->child, 0);
    } else if (const auto* c = op.get_if<ir::GraphOp::Create>()) {
      bind_pattern(c->pattern);
    } else if (const auto* m = op.get_if<ir::GraphOp::Merge>()) {
      bind_pattern(m->pattern);
    } else if (const auto* w = op.get_if<ir::GraphOp::With>()) {
      derive_items(arena, w->items);
    } else if (const auto* p = op.get_if<ir::GraphOp::Project>()) {
      derive_items(arena, p->items);
    } else if (const auto* a = op.get_if<ir::GraphOp::Aggregate>()) {
      for (size_t k = 0; k < a->group_by.size() && k < a->group_vars.size(); ++k) {
        if (!a->group_vars[k]) continue;
        auto from = carried(arena, a->group_by[k]);
        pass_on(*a->group_vars[k], arena, a->group_by[k]);
        derived_[a->group_vars[k]->value] = std::move(from);
      }
      for (const auto& agg : a->aggs) {
        if (agg.out_var && agg.arg) derived_[agg.out_var->value] = carried(arena, *agg.arg);
      }
    } else if (const auto* u = op.get_if<ir::GraphOp::Unwind>()) {
      derived_[u->alias.value] = carried(arena, u->list_expr);
    } else if (const auto* d = op.get_if<ir::GraphOp::Delete>(); d != nullptr && i < start) {
      Origins gone;
      for (const auto var : d->vars) {
        const auto from = origins(var);
        gone.insert(from.begin(), from.end());
      }
      for (const auto e : d->exprs) carry(arena, e, gone);
      if (d->detach) {
        for (const auto& [edge, ends] : ends_) {
          if (meets(ends.start, gone) || meets(ends.end, gone)) gone.insert(edge);
        }
      }
      deleted_.insert(gone.begin(), gone.end());
    }
  }
}

}  // namespace kw::exec
