/*
 * Models one step of a query plan as a closed variant, covering reads, row transformations, nested
 * plans and writes. A `GraphPlan` keeps its steps in order in `ops`; they name values through
 * `VarId`s and reach expressions through `ExprId`s into that plan's own arena. Some steps own
 * whole plans, so the types are recursive and `GraphPlan` is only declared here. Equality compares
 * ids by number, so equal steps mean the same thing only if their arenas match too.
 */
#pragma once

// Include "ir/graph_plan.h" to use these: the operations that own child plans need the
// complete `GraphPlan`.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ir/box.h"
#include "ir/ids.h"
#include "ir/plan_items.h"

namespace kw::ir {

struct GraphPlan;

// One operation of a plan's pipeline; each works on the rows the operations before it made.
struct GraphOp {
  // `var` ranges over nodes with label `ty` (all nodes when absent); for an already bound
  // `var` it only requires the label.
  struct NodeScan {
    VarId var;
    std::optional<TypeId> ty;
    bool operator==(const NodeScan&) const = default;
  };
  struct EdgeScan {
    VarId var;
    std::optional<TypeId> ty;
    bool operator==(const EdgeScan&) const = default;
  };
  struct TypedEdgeScan {
    VarId var;
    TypeId rel_ty;
    bool operator==(const TypedEdgeScan&) const = default;
  };
  // `max_hops` absent means unbounded; 1 and 1 is a single hop.
  struct Expand {
    VarId src;
    VarId edge;
    VarId dst;
    std::optional<TypeId> rel_ty;
    Direction dir = Direction::kOut;
    uint16_t min_hops = 1;
    // With `min_hops` 2, no value here means two or more hops, and 2 means exactly two.
    std::optional<uint16_t> max_hops;
    bool operator==(const Expand&) const = default;
  };
  struct RelationshipUnique {
    VarId edge;
    std::vector<VarId> prior_edges;
    bool operator==(const RelationshipUnique&) const = default;
  };
  struct Filter {
    ExprId predicate;
    bool operator==(const Filter&) const = default;
  };
  struct Project {
    std::vector<ProjectItem> items;
    bool distinct = false;
    bool operator==(const Project&) const = default;
  };
  // The three group lists are parallel.
  struct Aggregate {
    // Entry i of all three lists describes the same group key, so two keys without an alias still
    // need two empty entries in `group_aliases`.
    std::vector<ExprId> group_by;
    std::vector<std::optional<std::string>> group_aliases;
    std::vector<std::optional<VarId>> group_vars;
    std::vector<AggExpr> aggs;
    bool operator==(const Aggregate&) const = default;
  };
  struct Sort {
    std::vector<SortKey> keys;
    bool operator==(const Sort&) const = default;
  };
  struct Limit {
    uint64_t count = 0;
    bool operator==(const Limit&) const = default;
  };
  // Holds a parameter name and not an arena node, so `ExprArena::inline_parameters` does not
  // replace it.
  struct LimitParam {
    std::string name;
    bool operator==(const LimitParam&) const = default;
  };
  struct LimitExpr {
    ExprId expr;
    bool operator==(const LimitExpr&) const = default;
  };
  struct Skip {
    uint64_t count = 0;
    bool operator==(const Skip&) const = default;
  };
  struct SkipParam {
    std::string name;
    bool operator==(const SkipParam&) const = default;
  };
  struct SkipExpr {
    ExprId expr;
    bool operator==(const SkipExpr&) const = default;
  };
  struct Optional {
    // `ops_have_aggregate` finds nested plans through a member with exactly this name, so an
    // operation that owns a plan under another name needs its own branch there.
    Box<GraphPlan> child;
    bool operator==(const Optional&) const = default;
  };
  struct Exists {
    Box<GraphPlan> child;
    bool negated = false;
    bool operator==(const Exists&) const = default;
  };
  struct PatternComprehension {
    Box<GraphPlan> child;
    VarId output;
    bool operator==(const PatternComprehension&) const = default;
  };
  struct ListElementPatternComprehension {
    // This id and those in `filter` and `projection` index the arena of the plan that holds the
    // operation; ids inside `child` index the child's arena, so number 3 means a different node in
    // each.
    ExprId list_expr;
    VarId loop_var;
    Box<GraphPlan> child;
    VarId pattern_output;
    std::optional<ExprId> filter;
    std::optional<ExprId> projection;
    VarId output;
    bool operator==(const ListElementPatternComprehension&) const = default;
  };
  struct Union {
    bool all = false;
    std::vector<GraphPlan> inputs;
    // Defined in graph_plan.cpp, because comparing the inputs needs the complete `GraphPlan`.
    bool operator==(const Union&) const;
  };
  struct Unwind {
    ExprId list_expr;
    VarId alias;
    bool operator==(const Unwind&) const = default;
  };
  struct Call {
    ProcedureDefinition procedure;
    std::vector<ExprId> args;
    std::vector<ProcedureYield> yields;
    bool operator==(const Call&) const = default;
  };
  struct Create {
    CreatePattern pattern;
    bool operator==(const Create&) const = default;
  };
  struct Merge {
    CreatePattern pattern;
    std::vector<MergeAction> on_create;
    std::vector<MergeAction> on_match;
    bool operator==(const Merge&) const = default;
  };
  // Targets named through variables, then the other target expressions.
  struct Delete {
    std::vector<VarId> vars;
    std::vector<ExprId> exprs;
    bool detach = false;
    bool operator==(const Delete&) const = default;
  };
  struct Set {
    std::vector<SetPropItem> items;
    std::vector<SetMapItem> map_items;
    std::vector<LabelItem> label_items;
    bool operator==(const Set&) const = default;
  };
  struct Remove {
    std::vector<RemovePropItem> items;
    std::vector<LabelItem> label_items;
    bool operator==(const Remove&) const = default;
  };
  struct With {
    std::vector<ProjectItem> items;
    bool distinct = false;
    std::optional<ExprId> where_predicate;
    bool operator==(const With&) const = default;
  };

  using Variant =
      std::variant<NodeScan, EdgeScan, TypedEdgeScan, Expand, RelationshipUnique, Filter, Project,
                   Aggregate, Sort, Limit, LimitParam, LimitExpr, Skip, SkipParam, SkipExpr,
                   Optional, Exists, PatternComprehension, ListElementPatternComprehension, Union,
                   Unwind, Call, Create, Merge, Delete, Set, Remove, With>;

  // Gives a `NodeScan` of variable 0 without a label, as `NodeScan` is the first alternative of
  // `Variant`.
  GraphOp() = default;
  // Lets an alternative be passed where a `GraphOp` is expected, as in
  // `push_op(GraphOp::Limit{10})`. The first condition keeps this template away from copies and
  // moves of a `GraphOp` itself.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, GraphOp> &&
             std::is_constructible_v<Variant, T &&>)
  GraphOp(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <typename T>
  const T* get_if() const {
    // Null when another alternative is held. The pointer leads into this object, so do not keep it
    // across an assignment to `value` or a reallocation of the vector that holds the operation.
    return std::get_if<T>(&value);
  }

  bool operator==(const GraphOp&) const = default;

  Variant value;
};

}  // namespace kw::ir
