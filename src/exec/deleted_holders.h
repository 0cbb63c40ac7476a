#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "ir/graph_plan.h"

namespace kw::exec {

// Which variables of a plan hold an entity that a DELETE among its first `start` operations
// removes. Every entity value starts at a variable a pattern binds (a match, CREATE or MERGE);
// the variables derived from it (passed on under another name, lists and maps built from it,
// what an UNWIND of such a list binds, paths through it) carry the set of those starting
// variables their values can hold. A DETACH DELETE also removes the relationships matched at
// a deleted node.
class DeletedHolders final {
 public:
  static DeletedHolders of(const ir::GraphPlan& plan, size_t start);

  bool empty() const { return deleted_.empty(); }
  // Whether the value of `var` can hold a deleted entity.
  bool holds(ir::VarId var) const;
  // Whether `var` is bound to a node or relationship (not to a list or map holding one).
  bool is_entity(ir::VarId var) const { return entities_.contains(var.value); }
  // Whether `var` is bound to a map literal: `m.key` picks an entry there rather than reading
  // an entity's property.
  bool is_map(ir::VarId var) const { return maps_.contains(var.value); }
  // Whether the value of `id` can be a deleted entity or hold one.
  bool reaches(const ir::ExprArena& arena, ir::ExprId id) const;

 private:
  using Origins = std::set<uint32_t>;
  struct Ends {
    Origins start;
    Origins end;
  };

  void walk(const ir::GraphPlan& plan, size_t start);
  void bind_pattern(const ir::CreatePattern& pattern);
  void derive_items(const ir::ExprArena& arena, const std::vector<ir::ProjectItem>& items);
  void link(ir::VarId edge, ir::VarId src, ir::VarId dst, ir::Direction dir);
  // What `var` takes over when it is bound to `expr`: being an entity, a map, a relationship's
  // ends.
  void pass_on(ir::VarId var, const ir::ExprArena& arena, ir::ExprId expr);
  void note_map(ir::VarId var, const ir::ExprArena& arena, ir::ExprId expr);
  Origins origins(ir::VarId var) const;
  Origins carried(const ir::ExprArena& arena, ir::ExprId id) const;
  void carry(const ir::ExprArena& arena, ir::ExprId id, Origins& out) const;

  std::set<uint32_t> entities_;
  std::set<uint32_t> maps_;
  // Comprehension variables are bound as their comprehensions are met.
  mutable std::map<uint32_t, Origins> derived_;
  std::map<uint32_t, Ends> ends_;
  Origins deleted_;
};

}  // namespace kw::exec
