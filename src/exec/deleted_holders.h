#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "ir/graph_plan.h"

namespace kw::exec {

bool same_name_ignoring_case(std::string_view a, std::string_view b);
// Whether `f` is startNode or endNode.
bool names_an_end(const ir::IrExpr::FunctionCall& f);

// Which variables of a plan hold an entity that a DELETE among its first `start` operations
// removes. Every entity value starts at a variable a pattern binds (a match, CREATE or MERGE);
// the variables derived from it (passed on under another name, lists and maps built from it,
// what an UNWIND of such a list binds, paths through it) carry the set of those starting
// variables their values can hold. A value counts as deleted only when every entity it can
// hold is: a value that might be a deleted entity or another one is answered. A DETACH DELETE
// also removes the relationships matched at a node it surely deletes.
class DeletedHolders final {
 public:
  static DeletedHolders of(const ir::GraphPlan& plan, size_t start);

  bool empty() const { return deleted_.empty(); }
  // Whether every entity the value of `var` can hold is deleted.
  bool holds(ir::VarId var) const;
  // Whether `var` is bound to a node or relationship (not to a list or map holding one).
  bool is_entity(ir::VarId var) const { return entities_.contains(var.value); }
  // Whether the value of `id` can be or hold a map: `m.key` may then pick an entry rather than
  // read an entity's property.
  bool may_be_map(const ir::ExprArena& arena, ir::ExprId id) const;
  // Whether every entity the value of `id` can be or hold is deleted.
  bool reaches(const ir::ExprArena& arena, ir::ExprId id) const;

 private:
  using Origins = std::set<uint32_t>;
  // Comprehension variables in force where an expression is read.
  using Scope = std::map<uint32_t, Origins>;
  struct Ends {
    Origins start;
    Origins end;
    // The two nodes the relationship joins, whichever way it points.
    Origins one;
    Origins other;
  };

  void walk(const ir::GraphPlan& plan, size_t start);
  void bind_pattern(const ir::CreatePattern& pattern);
  void derive_items(const ir::ExprArena& arena, const std::vector<ir::ProjectItem>& items);
  void link(ir::VarId edge, ir::VarId src, ir::VarId dst, ir::Direction dir);
  // What `var` takes over when it is bound to `expr`: being an entity, a map, a relationship's
  // ends.
  void pass_on(ir::VarId var, const ir::ExprArena& arena, ir::ExprId expr);
  void note_map(ir::VarId var, const ir::ExprArena& arena, ir::ExprId expr);
  void bind_comprehensions(const ir::ExprArena& arena);
  bool surely_deleted(const Origins& from) const;
  Origins origins(ir::VarId var, const Scope& scope = {}) const;
  Origins carried(const ir::ExprArena& arena, ir::ExprId id, const Scope& scope = {}) const;
  void carry(const ir::ExprArena& arena, ir::ExprId id, const Scope& scope, Origins& out) const;

  std::set<uint32_t> entities_;
  // Variables whose value can be or hold a map.
  std::set<uint32_t> maps_;
  // Of those, the ones bound to a map built in the statement, and of these the ones built with
  // an entry that can be a map.
  std::set<uint32_t> literal_maps_;
  std::set<uint32_t> nested_maps_;
  std::map<uint32_t, Origins> derived_;
  std::map<uint32_t, Ends> ends_;
  Origins deleted_;
};

}  // namespace kw::exec
