#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <arrow/type_fwd.h>

#include "ir/expr_arena.h"
#include "ir/ids.h"
#include "relational/plan_schema.h"

namespace kw::rel {

// Variable id to the name that qualifies the variable's columns in the input.
using VarNames = std::unordered_map<ir::VarId, std::string>;
using PropNames = std::unordered_map<ir::PropId, std::string>;
// Node variable to the property column names known for it.
using NodeShapes = std::unordered_map<ir::VarId, std::vector<std::string>>;
// Variables whose columns are the fields of an entity or path value taken from a list.
using EntityValues = std::set<ir::VarId>;
// Variables whose every value is null (or, for the lists, a list of nulls only), whatever type
// their column shows: a type known only from null or absent items.
struct NullValues {
  std::set<ir::VarId> values;
  std::set<ir::VarId> lists;
};
using LabelNames = std::map<uint32_t, std::string>;
using LabelIds = std::map<std::string, uint32_t, std::less<>>;
// The type of each parameter's value, by name without "$": a statement is lowered for the kinds
// of the values it is given, as it would be for the same values written as literals.
using ParameterTypes = std::map<std::string, std::shared_ptr<arrow::DataType>, std::less<>>;

// The current instant, read from the clock once per statement and shared by every context
// derived from the first one, so all current-time constructions of a statement agree.
class StatementClock final {
 public:
  // Microseconds since the Unix epoch, UTC.
  int64_t instant_micros() const;

 private:
  mutable std::once_flag once_;
  mutable int64_t micros_ = 0;
};

// What expression lowering needs to know about the query and its input. The arena and the
// variable names are borrowed and must outlive the context.
struct LowerContext {
  LowerContext(const ir::ExprArena& arena, const VarNames& var_names);
  LowerContext(const ir::ExprArena& arena, const VarNames& var_names, PropNames prop_names);

  // Replaces the input schema.
  LowerContext& with_shared(relational::SchemaPtr schema);

  // Variables whose column holds a struct value (a map or entity value projected earlier).
  std::vector<std::string> struct_variables;
  // A graph directory whose property tables hydrate path nodes.
  std::optional<std::string> topology_dir;
  const ir::ExprArena& arena;
  const VarNames& var_names;
  PropNames prop_names;
  NodeShapes node_shapes;
  EntityValues entity_values;
  NullValues null_values;
  LabelNames label_names;
  LabelIds label_ids;
  // Null when the statement is lowered before its values are known.
  std::shared_ptr<const ParameterTypes> parameter_types;
  // Null when the expression is lowered without an input (SKIP and LIMIT).
  relational::SchemaPtr input_schema;
  // Reading a property a node's shape does not list gives null instead of a column.
  bool strict_shapes = false;
  // Element column names of the enclosing quantifiers and comprehensions, outermost first.
  std::vector<std::string> element_scopes;
  std::shared_ptr<const StatementClock> statement_instant = std::make_shared<StatementClock>();

  const std::string* var_name(ir::VarId var) const;
  const std::string* prop_name(ir::PropId prop) const;
  // The type of the value given for `$name`, or null.
  std::shared_ptr<arrow::DataType> parameter_type(std::string_view name) const;
  // A struct-valued column or the element column of an enclosing loop.
  bool is_struct_variable(std::string_view name) const;
};

}  // namespace kw::rel
