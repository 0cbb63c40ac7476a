#pragma once

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relational/error.h"
#include "relational/expr.h"

namespace kw::relational {

enum class Volatility : uint8_t { kImmutable, kStable, kVolatile };

// The argument pattern: exactly `arity` arguments, or any number from `min_args` when variadic.
// No built-in or user function coerces its arguments.
struct Signature {
  bool variadic = false;
  size_t arity = 0;
  size_t min_args = 0;
  Volatility volatility = Volatility::kImmutable;

  static Signature exact(size_t n, Volatility v = Volatility::kImmutable) {
    return {false, n, n, v};
  }
  static Signature any(size_t min_args = 0, Volatility v = Volatility::kImmutable) {
    return {true, 0, min_args, v};
  }
  bool accepts(size_t n) const { return variadic ? n >= min_args : n == arity; }
  bool operator==(const Signature&) const = default;
};

using DataTypes = std::vector<std::shared_ptr<arrow::DataType>>;
using Fields = std::vector<std::shared_ptr<arrow::Field>>;

// What a scalar function body receives: arguments as arrays of `num_rows` rows or scalars
// standing for every row.
struct ScalarFunctionArgs {
  std::vector<arrow::Datum> args;
  Fields arg_fields;
  int64_t num_rows = 0;
  std::shared_ptr<arrow::Field> return_field;
};

// A scalar function: a built-in or a user-defined one. Immutable; may run on many batches at
// once.
class ScalarFunction {
 public:
  virtual ~ScalarFunction() = default;

  virtual std::string name() const = 0;
  // Further names the registry knows the function by.
  virtual std::vector<std::string> aliases() const { return {}; }
  virtual const Signature& signature() const = 0;
  virtual RelResult<std::shared_ptr<arrow::DataType>> return_type(
      const DataTypes& arg_types) const = 0;
  // Defaults to a nullable field named after the function of `return_type`.
  virtual RelResult<std::shared_ptr<arrow::Field>> return_field(const Fields& arg_fields) const;
  // The result field of one call; functions whose result depends on constant arguments (a
  // struct field name) look at them. Defaults to `return_field`.
  virtual RelResult<std::shared_ptr<arrow::Field>> return_field_for_call(
      const std::vector<Expr>& args, const Fields& arg_fields) const {
    (void)args;
    return return_field(arg_fields);
  }
  // Returns an array of `num_rows` rows or a scalar.
  virtual RelResult<arrow::Datum> invoke(const ScalarFunctionArgs& args) const = 0;
  // A replacement for a call with these arguments, or nothing to keep the call. `input` is the
  // schema the arguments are typed against, when the caller knows it.
  virtual RelResult<std::optional<Expr>> simplify(const std::vector<Expr>& args,
                                                  const PlanSchema* input) const;
  // The output column name of a call: "name(arg1,arg2)".
  virtual std::string schema_name(const std::vector<Expr>& args) const;
  // "name(arg1, arg2)".
  virtual std::string display_name(const std::vector<Expr>& args) const;

  // Two function objects are equal when they are of the same type and name unless the type
  // says otherwise (parameterised functions compare their parameters).
  virtual bool equals(const ScalarFunction& other) const;
  virtual size_t hash_value() const;
};

// Partial state of one aggregate over the rows it has seen.
class Accumulator {
 public:
  virtual ~Accumulator() = default;
  // Arrays of one batch, one per argument (rows already filtered).
  virtual RelStatus update_batch(const std::vector<std::shared_ptr<arrow::Array>>& values) = 0;
  // Arrays of partial states, one per state field.
  virtual RelStatus merge_batch(const std::vector<std::shared_ptr<arrow::Array>>& states) = 0;
  virtual RelResult<std::vector<std::shared_ptr<arrow::Scalar>>> state() = 0;
  virtual RelResult<std::shared_ptr<arrow::Scalar>> evaluate() = 0;
  virtual size_t size() const = 0;
};

// State of one aggregate over many groups at once; rows carry their group id.
class GroupsAccumulator {
 public:
  virtual ~GroupsAccumulator() = default;
  // `group_ids` has one entry per row, each below `num_groups`.
  virtual RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values,
                           const uint32_t* group_ids, int64_t num_rows, size_t num_groups) = 0;
  // One value per group, in group order.
  virtual RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) = 0;
  // The bytes the state holds now, counted against the statement's memory; a state of a few
  // numbers per group may answer 0 (the engine counts a group's share itself).
  virtual uint64_t held_bytes() const { return 0; }
};

struct AccumulatorArgs {
  std::shared_ptr<arrow::Field> return_field;
  Fields arg_fields;
  bool distinct = false;
  // ORDER BY keys of the call, as sorts of the argument rows; evaluated by the engine.
  std::vector<SortExpr> order_by;
  SchemaPtr input_schema;
};

class AggregateFunction {
 public:
  virtual ~AggregateFunction() = default;

  virtual std::string name() const = 0;
  virtual const Signature& signature() const = 0;
  virtual RelResult<std::shared_ptr<arrow::DataType>> return_type(
      const DataTypes& arg_types) const = 0;
  virtual RelResult<std::shared_ptr<arrow::Field>> return_field(const Fields& arg_fields) const;
  virtual RelResult<std::unique_ptr<Accumulator>> accumulator(const AccumulatorArgs& args) const = 0;
  virtual RelResult<Fields> state_fields(const AccumulatorArgs& args) const = 0;
  // A grouped accumulator, or null when the engine is to drive one plain accumulator per
  // group (the default).
  virtual RelResult<std::unique_ptr<GroupsAccumulator>> groups_accumulator(
      const AccumulatorArgs& args) const {
    (void)args;
    return std::unique_ptr<GroupsAccumulator>();
  }
  // The value over no rows (COUNT gives 0, the others null).
  virtual RelResult<std::shared_ptr<arrow::Scalar>> default_value(
      const std::shared_ptr<arrow::DataType>& type) const;
  // "name(DISTINCT a) ORDER BY [...]" style names, as the engine forms them.
  virtual std::string schema_name(const AggregateFunctionExpr& call) const;
  virtual bool equals(const AggregateFunction& other) const;
  virtual size_t hash_value() const;
};

// Built-in and user functions by name. The built-ins are registered at construction.
class FunctionRegistry final {
 public:
  FunctionRegistry();
  static std::shared_ptr<const FunctionRegistry> default_registry();

  void register_scalar(std::shared_ptr<const ScalarFunction> func);
  void register_aggregate(std::shared_ptr<const AggregateFunction> func);
  std::shared_ptr<const ScalarFunction> scalar(std::string_view name) const;
  std::shared_ptr<const AggregateFunction> aggregate(std::string_view name) const;
  std::vector<std::string> scalar_names() const;
  std::vector<std::string> aggregate_names() const;

 private:
  std::map<std::string, std::shared_ptr<const ScalarFunction>, std::less<>> scalars_;
  std::map<std::string, std::shared_ptr<const AggregateFunction>, std::less<>> aggregates_;
};

// Adds the functions of the layers above the engine (the Cypher function library) to a
// registry; defined by that library. The default registry holds them beside the built-ins, so
// calls of them can be built by name.
void register_library_functions(FunctionRegistry& registry);

// Calls of the built-ins by name; a name that is not a built-in is a plan error
// "Invalid function 'name'".
RelResult<Expr> call_builtin(std::string_view name, std::vector<Expr> args);
RelResult<Expr> aggregate_builtin(std::string_view name, std::vector<Expr> args,
                                  bool distinct = false, std::vector<SortExpr> order_by = {});
std::shared_ptr<const ScalarFunction> builtin_scalar(std::string_view name);
std::shared_ptr<const AggregateFunction> builtin_aggregate(std::string_view name);

}  // namespace kw::relational
