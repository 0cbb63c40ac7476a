/*
 * Works out, in one ordered pass over a plan's operations, which variables can only hold entities
 * that a DELETE removed. The pass gives a variable a set of origins, the variables its value may
 * come from, and a DELETE adds variables to the deleted set. A variable counts as deleted when it
 * is in that set itself or when its whole origin set is. `of` has to run first, since the queries
 * read the sets it filled. Those sets describe the end of the plan: a rebinding replaces a
 * variable's origins, while the deleted set only grows.
 */
#include "exec/deleted_holders.h"

#include <algorithm>
#include <span>

#include <string_view>
#include <utility>

namespace kw::exec {

// Folds only the ASCII letters A to Z, whatever the locale; other bytes must match exactly. The
// size test comes first and keeps b[i] in range.
bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool names_an_end(const ir::IrExpr::FunctionCall& f) {
  return same_name_ignoring_case(f.name, "startNode") ||
         same_name_ignoring_case(f.name, "endNode");
}

namespace {

// Functions whose result is a number, text, truth value or a snapshot of values: it can hold
// no entity, whatever its arguments hold.
bool yields_no_entity(std::string_view name) {
  // A function not listed is taken to hand on whatever its arguments hold. Were `id` left out,
  // id(n) would carry {n} and count as deleted along with n.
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

// Aggregates whose result can be one of the values aggregated.
bool keeps_values(ir::AggFunc f) {
  // For any other function `walk` gives the result an empty origin set, meaning that it holds no
  // entity.
  return f == ir::AggFunc::kCollect || f == ir::AggFunc::kCollectDistinct ||
         f == ir::AggFunc::kMin || f == ir::AggFunc::kMax;
}

// Null both for an id outside the arena and for an expression of another kind, so callers need no
// range check of their own.
const ir::IrExpr::VarRef* var_ref(const ir::ExprArena& arena, ir::ExprId id) {
  return arena.contains(id) ? arena[id].get_if<ir::IrExpr::VarRef>() : nullptr;
}

}  // namespace

DeletedHolders DeletedHolders::of(const ir::GraphPlan& plan, size_t start) {
  DeletedHolders holders;
  // Without a DELETE before the reads nothing is deleted: no walk of the plan's expressions.
  const size_t end = std::min(start, plan.ops.size());
  // `first` must not ask for more than the plan has, hence the cut above: a start of 7 on 4
  // operations looks at all 4.
  const auto before = std::span(plan.ops).first(end);
  const bool deletes = std::ranges::any_of(before, [](const ir::GraphOp& op) {
    return op.get_if<ir::GraphOp::Delete>() != nullptr;
  });
  // Every set is still empty here, so is_entity answers false for variables that the plan does
  // bind to entities.
  if (!deletes) return holders;
  // The walk goes on past `start`, because a name bound there can still hold an entity deleted
  // before it.
  holders.walk(plan, start);
  return holders;
}

bool DeletedHolders::surely_deleted(const Origins& from) const {
  // An empty set means that no entity is held. Without this test the loop below would run zero
  // times and call a plain number deleted.
  if (from.empty()) return false;
  for (const auto o : from) {
    if (!deleted_.contains(o)) return false;
  }
  return true;
}

bool DeletedHolders::holds(ir::VarId var) const {
  // The variable itself is looked up as well, because a DELETE of one with several origins marks
  // only that variable: with x from {a, b}, x is deleted while neither a nor b is known to be.
  return deleted_.contains(var.value) || surely_deleted(origins(var));
}

bool DeletedHolders::reaches(const ir::ExprArena& arena, ir::ExprId id) const {
  // A bare variable goes through `holds`; `carried` gives only its origins and would miss a
  // variable deleted in its own right.
  if (const auto* ref = var_ref(arena, id)) return holds(ref->var);
  return surely_deleted(carried(arena, id));
}

bool DeletedHolders::may_be_map(const ir::ExprArena& arena, ir::ExprId id) const {
  if (!arena.contains(id)) return false;
  const auto& e = arena[id];
  const auto may = [&](ir::ExprId sub) { return may_be_map(arena, sub); };
  if (const auto* v = e.get_if<ir::IrExpr::VarRef>()) return maps_.contains(v->var.value);
  if (e.get_if<ir::IrExpr::MapLiteral>() != nullptr) return true;
  if (const auto* p = e.get_if<ir::IrExpr::PropertyAccess>()) {
    // An entry of a map built right here is a map only where the map was built with one.
    const auto* base = var_ref(arena, p->base);
    if (base != nullptr && literal_maps_.contains(base->var.value)) {
      return nested_maps_.contains(base->var.value);
    }
    if (arena.contains(p->base)) {
      if (const auto* m = arena[p->base].get_if<ir::IrExpr::MapLiteral>()) {
        // The key is not compared, so the answer leans towards true: for {a: 1, b: {c: 2}} the
        // access .a counts as a possible map too.
        for (const auto& [key, value] : m->entries) {
          if (may(value)) return true;
        }
        return false;
      }
    }
    // Nothing is known of the entries here, so if the base can be a map, its entry can be one as
    // well.
    return may(p->base);
  }
  if (const auto* b = e.get_if<ir::IrExpr::BinaryOp>()) return may(b->left) || may(b->right);
  if (const auto* f = e.get_if<ir::IrExpr::FunctionCall>()) {
    if (same_name_ignoring_case(f->name, "properties")) return true;
    for (const auto arg : f->args) {
      if (may(arg)) return true;
    }
    return false;
  }
  if (const auto* c = e.get_if<ir::IrExpr::Case>()) {
    for (const auto& arm : c->arms) {
      if (may(arm.then)) return true;
    }
    return c->else_expr && may(*c->else_expr);
  }
  if (const auto* l = e.get_if<ir::IrExpr::ListLiteral>()) {
    for (const auto item : l->items) {
      if (may(item)) return true;
    }
    return false;
  }
  if (const auto* lc = e.get_if<ir::IrExpr::ListComprehension>()) {
    return may(lc->projection ? *lc->projection : lc->list);
  }
  return false;
}

DeletedHolders::Origins DeletedHolders::origins(ir::VarId var, const Scope& scope) const {
  // The scope is asked first, so a comprehension's loop variable hides any origins recorded for
  // the same variable outside it.
  if (const auto in_scope = scope.find(var.value); in_scope != scope.end()) {
    return in_scope->second;
  }
  const auto found = derived_.find(var.value);
  if (found != derived_.end()) return found->second;
  // A variable with no entry is its own origin, which is how pattern variables start out. An empty
  // set in derived_ says something else: the value is known to hold no entity.
  return Origins{var.value};
}

DeletedHolders::Origins DeletedHolders::carried(const ir::ExprArena& arena, ir::ExprId id,
                                                const Scope& scope) const {
  Origins out;
  carry(arena, id, scope, out);
  return out;
}

void DeletedHolders::carry(const ir::ExprArena& arena, ir::ExprId id, const Scope& scope,
                           Origins& out) const {
  if (!arena.contains(id)) return;
  const auto& e = arena[id];
  const auto add = [&](ir::ExprId sub) { carry(arena, sub, scope, out); };
  if (const auto* v = e.get_if<ir::IrExpr::VarRef>()) {
    const auto from = origins(v->var, scope);
    out.insert(from.begin(), from.end());
  } else if (const auto* p = e.get_if<ir::IrExpr::PropertyAccess>()) {
    // A property of an entity is a plain value; a map's entry may be an entity.
    const auto* base = var_ref(arena, p->base);
    if (base == nullptr || !entities_.contains(base->var.value)) add(p->base);
  } else if (const auto* b = e.get_if<ir::IrExpr::BinaryOp>()) {
    // Among the operators only + hands on its operands, as it can join lists: [a] + [b] carries
    // {a, b}. A comparison of the two carries nothing.
    if (b->op == ir::BinaryOperator::kAdd) {
      add(b->left);
      add(b->right);
    }
  } else if (const auto* f = e.get_if<ir::IrExpr::FunctionCall>()) {
    if (names_an_end(*f)) {
      const bool start = same_name_ignoring_case(f->name, "startNode");
      // The end of a matched or created relationship is the node bound there; of any other,
      // what is known is only the relationship itself.
      for (const auto arg : f->args) {
        // For (a)-[r]->(b), startNode(r) finds the origin r and adds its start side, {a}. Had the
        // match been undirected, it would add {a, b}, and the result would count as deleted only
        // once both are.
        for (const auto o : carried(arena, arg, scope)) {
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
    // Without a projection the result is made of the list's own items, so it carries what the list
    // carries.
    if (!lc->projection) {
      add(lc->list);
      return;
    }
    // The scope is copied so that the loop variable's binding ends with this comprehension. The
    // list itself is read in the outer scope: [x IN [a, b] | x] binds x to {a, b} and so carries
    // {a, b}.
    Scope inner = scope;
    inner[lc->loop_var.value] = carried(arena, lc->list, scope);
    carry(arena, *lc->projection, inner, out);
  }
}

// A Scope lives only as long as one `carry` walk. Recording the loop variables in derived_ lets
// `holds` and `reaches`, which pass no scope, answer for an expression inside a comprehension.
void DeletedHolders::bind_comprehensions(const ir::ExprArena& arena) {
  // An enclosing comprehension is pushed after the ones inside it, so going from the last
  // node down binds the outer variable before an inner list reads it.
  for (size_t i = arena.size(); i-- > 0;) {
    const auto id = ir::ExprArena::id_at(i);
    if (const auto* lc = arena[id].get_if<ir::IrExpr::ListComprehension>()) {
      derived_[lc->loop_var.value] = carried(arena, lc->list);
    }
  }
}

void DeletedHolders::link(ir::VarId edge, ir::VarId src, ir::VarId dst, ir::Direction dir) {
  auto from = origins(src);
  auto to = origins(dst);
  // Both sides are copied here, before the steps below swap or merge them. An undirected match of
  // a and b gets {a, b} as start and as end, so deleting a alone settles neither, yet `one` = {a}
  // still shows that a DETACH removes the relationship.
  Ends ends{{}, {}, from, to};
  // In (a)<-[r]-(b) the source is a and the target b, so the start becomes {b} and the end {a}.
  if (dir == ir::Direction::kIn) std::swap(from, to);
  if (dir == ir::Direction::kUndirected) {
    from.insert(to.begin(), to.end());
    to = from;
  }
  ends.start = std::move(from);
  ends.end = std::move(to);
  ends_[edge.value] = std::move(ends);
}

void DeletedHolders::note_map(ir::VarId var, const ir::ExprArena& arena, ir::ExprId expr) {
  if (!may_be_map(arena, expr)) return;
  maps_.insert(var.value);
  // may_be_map has returned true, which it does only for an id within the arena, so indexing is in
  // range.
  const auto* m = arena[expr].get_if<ir::IrExpr::MapLiteral>();
  const auto* ref = var_ref(arena, expr);
  // A map of any other making, such as properties(n), enters only maps_, and its entries are then
  // taken as possible maps.
  if (m != nullptr) {
    literal_maps_.insert(var.value);
    for (const auto& [key, value] : m->entries) {
      if (may_be_map(arena, value)) nested_maps_.insert(var.value);
    }
  } else if (ref != nullptr && literal_maps_.contains(ref->var.value)) {
    literal_maps_.insert(var.value);
    if (nested_maps_.contains(ref->var.value)) nested_maps_.insert(var.value);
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
  // If one item binds y from x and the next binds z from y, z must get the origins y had on entry,
  // not {x}.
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
  // Only a plain renaming passes on the facts below: [n] holds an entity without being one. A
  // variable bound to itself has them already.
  if (ref == nullptr || ref->var == var) return;
  if (entities_.contains(ref->var.value)) entities_.insert(var.value);
  // A deleted target passed on under another name is still deleted.
  if (deleted_.contains(ref->var.value)) deleted_.insert(var.value);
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
      // For other hop ranges no ends are recorded under the variable, so a DETACH DELETE of a node
      // at either side does not mark it.
      if (x->min_hops == 1 && x->max_hops == std::optional<uint16_t>{1}) {
        entities_.insert(x->edge.value);
        link(x->edge, x->src, x->dst, x->dir);
      }
    } else if (const auto* o = op.get_if<ir::GraphOp::Optional>()) {
      // The child has an expression arena of its own, hence a walk of its own. Its bindings land
      // in the same sets, but with a start of 0 no DELETE inside it counts.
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
      // Keys and their variables are paired by position, and the shorter list ends the loop.
      for (size_t k = 0; k < a->group_by.size() && k < a->group_vars.size(); ++k) {
        if (!a->group_vars[k]) continue;
        auto from = carried(arena, a->group_by[k]);
        pass_on(*a->group_vars[k], arena, a->group_by[k]);
        derived_[a->group_vars[k]->value] = std::move(from);
      }
      for (const auto& agg : a->aggs) {
        if (!agg.out_var) continue;
        if (agg.arg && keeps_values(agg.func)) {
          derived_[agg.out_var->value] = carried(arena, *agg.arg);
          note_map(*agg.out_var, arena, *agg.arg);
        } else {
          // The empty set has to be stored. With no entry the count c would be its own origin, and
          // [n, c] would carry {n, c} and never count as deleted; now it carries {n} and does once
          // n is.
          derived_[agg.out_var->value] = {};
        }
      }
    } else if (const auto* u = op.get_if<ir::GraphOp::Unwind>()) {
      // The alias takes the origins of the whole list, since it is not known which item a row
      // holds: over [a, b] it gets {a, b}.
      derived_[u->alias.value] = carried(arena, u->list_expr);
      note_map(u->alias, arena, u->list_expr);
    } else if (const auto* d = op.get_if<ir::GraphOp::Delete>(); d != nullptr && i < start) {
      // A target that is one pattern variable under another name deletes that variable's
      // entity; any other target (one of several candidates, a list's item) only itself.
      Origins gone;
      // After `a AS b`, a DELETE of b finds the single origin a and marks both, so another name
      // derived from a counts as deleted too.
      for (const auto var : d->vars) {
        gone.insert(var.value);
        const auto from = origins(var);
        if (entities_.contains(var.value) && from.size() == 1) gone.insert(*from.begin());
      }
      // This must come before the DETACH loop, whose surely_deleted test reads deleted_.
      deleted_.insert(gone.begin(), gone.end());
      if (d->detach) {
        // ends_ holds only relationships bound so far, so one matched by a later operation is not
        // marked.
        for (const auto& [edge, ends] : ends_) {
          if (surely_deleted(ends.one) || surely_deleted(ends.other)) deleted_.insert(edge);
        }
      }
    }
  }
  // Comes last, when derived_ holds the final origins of the variables that the lists read.
  bind_comprehensions(arena);
}

}  // namespace kw::exec
