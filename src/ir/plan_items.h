#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ir/ids.h"
#include "ir/literal_value.h"

namespace kw::ir {

enum class Direction : uint8_t { kOut, kIn, kUndirected };

enum class SortOrder : uint8_t { kAsc, kDesc };

enum class AggFunc : uint8_t {
  kCount,
  kCountDistinct,
  kSum,
  kSumDistinct,
  kAvg,
  kAvgDistinct,
  kMin,
  kMax,
  kCollect,
  kCollectDistinct,
  kPercentileDisc,
  kPercentileCont,
};

struct ProjectItem {
  ExprId expr;
  std::optional<std::string> alias;  // the output column name
  std::optional<VarId> out_var;      // the variable later operations use for the item
  bool operator==(const ProjectItem&) const = default;
};

struct SortKey {
  ExprId expr;
  SortOrder order = SortOrder::kAsc;
  bool nulls_first = false;
  bool operator==(const SortKey&) const = default;
};

struct AggExpr {
  AggFunc func = AggFunc::kCount;
  std::optional<ExprId> arg;         // absent where the aggregate counts rows
  std::optional<ExprId> percentile;  // second argument of the percentile functions
  std::string alias;
  std::optional<VarId> out_var;
  bool operator==(const AggExpr&) const = default;
};

struct SetPropItem {
  VarId target;
  PropId prop;
  std::string prop_name;  // the key as written
  ExprId value;
  bool operator==(const SetPropItem&) const = default;
};

// The entity a strict ontology checks a map's keys against, as the statement names it.
struct MapKeyOwner {
  bool relationship = false;
  std::optional<std::string> name;  // the label or relation type the statement gives it
  std::vector<std::string> more_labels;  // a node's further labels, which may declare a key too
  bool operator==(const MapKeyOwner&) const = default;
};

struct SetMapItem {
  VarId target;
  ExprId map;
  bool replace = false;  // SET n = map; false for SET n += map
  // Set in strict mode when the map's keys are known only as the statement runs (a parameter,
  // a row's map, another entity's properties): they are checked then, before anything is
  // written. A map literal's keys are checked when the statement is bound.
  std::optional<MapKeyOwner> strict_keys;
  bool operator==(const SetMapItem&) const = default;
};

struct LabelItem {
  VarId target;
  std::vector<TypeId> labels;
  bool operator==(const LabelItem&) const = default;
};

struct RemovePropItem {
  VarId target;
  PropId prop;
  std::string prop_name;
  bool operator==(const RemovePropItem&) const = default;
};

struct CreateNodeSpec {
  VarId var;
  std::vector<TypeId> labels;
  std::optional<ExprId> properties;  // a map expression
  bool is_reference = false;         // bound before the clause: referred to, not created
  bool operator==(const CreateNodeSpec&) const = default;
};

struct CreateEdgeSpec {
  VarId var;
  VarId src;
  VarId dst;
  std::optional<TypeId> rel_type;
  Direction direction = Direction::kOut;
  std::optional<ExprId> properties;
  bool operator==(const CreateEdgeSpec&) const = default;
};

struct CreatePattern {
  std::vector<CreateNodeSpec> nodes;
  std::vector<CreateEdgeSpec> edges;
  bool operator==(const CreatePattern&) const = default;
};

struct ProcedureField {
  std::string name;
  std::string type_name;
  bool nullable = false;
  bool operator==(const ProcedureField&) const = default;
};

struct ProcedureDefinition {
  std::string name;
  std::vector<ProcedureField> inputs;
  std::vector<ProcedureField> outputs;
  std::vector<std::vector<LiteralValue>> rows;
  bool operator==(const ProcedureDefinition&) const = default;
};

struct ProcedureYield {
  std::string field;  // the procedure output
  std::string alias;  // the column name
  VarId var;
  bool operator==(const ProcedureYield&) const = default;
};

// One SET item of ON CREATE or ON MATCH: `Property`, `Map` or `AddLabels`.
struct MergeAction {
  struct AddLabels {
    VarId target;
    std::vector<TypeId> labels;
    bool operator==(const AddLabels&) const = default;
  };
  using Variant = std::variant<SetPropItem, SetMapItem, AddLabels>;

  MergeAction() = default;
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, MergeAction> &&
             std::is_constructible_v<Variant, T &&>)
  MergeAction(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  bool operator==(const MergeAction&) const = default;

  Variant value;
};

}  // namespace kw::ir
