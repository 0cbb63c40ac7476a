/*
 * Supplies the default behaviour of scalar and aggregate function objects (result fields, column
 * names, equality, hashing) and the registry that finds them by name. A call built by name looks
 * the function up in one shared registry, checks the argument count against its signature, and
 * only then becomes an expression. That registry is filled completely before it is handed out as
 * const, so lookups through it take no lock.
 */
#include "relational/functions/function.h"

#include <arrow/api.h>

#include <mutex>
#include <typeinfo>

#include "relational/functions/builtin_functions.h"
#include "relational/functions/function_util.h"

namespace kw::relational {

namespace {

// With `schema` set, arguments appear under their schema names, otherwise in their printed form.
// An empty list gives an empty string, so a call without arguments prints as "name()".
std::string join(const std::vector<Expr>& args, bool schema, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += sep;
    out += schema ? args[i].schema_name() : args[i].to_string();
  }
  return out;
}

}  // namespace

// Only the argument types reach `return_type`; a function whose result depends on the nullability
// or names of its arguments has to override this.
RelResult<std::shared_ptr<arrow::Field>> ScalarFunction::return_field(const Fields& arg_fields) const {
  DataTypes types;
  for (const auto& f : arg_fields) types.push_back(f->type());
  KW_ASSIGN_OR_RETURN(auto type, return_type(types));
  return arrow::field(name(), std::move(type), true);
}

RelResult<std::optional<Expr>> ScalarFunction::simplify(const std::vector<Expr>&,
                                                        const PlanSchema*) const {
  return std::nullopt;
}

std::string ScalarFunction::schema_name(const std::vector<Expr>& args) const {
  return name() + "(" + join(args, true, ",") + ")";
}

std::string ScalarFunction::display_name(const std::vector<Expr>& args) const {
  return name() + "(" + join(args, false, ", ") + ")";
}

// `typeid` of the dereferenced objects compares their dynamic types, so two classes sharing a name
// stay unequal.
bool ScalarFunction::equals(const ScalarFunction& other) const {
  return typeid(*this) == typeid(other) && name() == other.name();
}

// Equal functions must hash alike. An `equals` override that compares further parameters can keep
// this hash, since it only adds collisions; one that equates different names cannot.
size_t ScalarFunction::hash_value() const { return std::hash<std::string>()(name()); }

RelResult<std::shared_ptr<arrow::Field>> AggregateFunction::return_field(
    const Fields& arg_fields) const {
  DataTypes types;
  for (const auto& f : arg_fields) types.push_back(f->type());
  KW_ASSIGN_OR_RETURN(auto type, return_type(types));
  return arrow::field(name(), std::move(type), true);
}

RelResult<std::shared_ptr<arrow::Scalar>> AggregateFunction::default_value(
    const std::shared_ptr<arrow::DataType>& type) const {
  return arrow::MakeNullScalar(type);
}

// Direction and null placement are always spelled out, so calls differing only there get different
// names, as in "f(DISTINCT a) FILTER (WHERE b) ORDER BY [c ASC NULLS LAST]".
std::string AggregateFunction::schema_name(const AggregateFunctionExpr& call) const {
  std::string out = name() + "(" + (call.distinct ? "DISTINCT " : "") + join(call.args, true, ",") + ")";
  if (call.filter) out += " FILTER (WHERE " + call.filter->schema_name() + ")";
  if (!call.order_by.empty()) {
    out += " ORDER BY [";
    for (size_t i = 0; i < call.order_by.size(); ++i) {
      if (i) out += ", ";
      const auto& s = call.order_by[i];
      out += s.expr.schema_name() + (s.asc ? " ASC" : " DESC") +
             (s.nulls_first ? " NULLS FIRST" : " NULLS LAST");
    }
    out += "]";
  }
  return out;
}

bool AggregateFunction::equals(const AggregateFunction& other) const {
  return typeid(*this) == typeid(other) && name() == other.name();
}

size_t AggregateFunction::hash_value() const { return std::hash<std::string>()(name()); }

FunctionRegistry::FunctionRegistry() {
  ensure_compute();
  for (auto& f : builtin_scalar_functions()) register_scalar(std::move(f));
  for (auto& f : builtin_aggregate_functions()) register_aggregate(std::move(f));
}

std::shared_ptr<const FunctionRegistry> FunctionRegistry::default_registry() {
  // Initialisation of a local static runs once, and concurrent first callers wait for it.
  // `register_library_functions` must work on the registry it is passed: looking up a built-in by
  // name from inside it would re-enter this initialisation.
  static const std::shared_ptr<const FunctionRegistry> kRegistry = [] {
    auto registry = std::make_shared<FunctionRegistry>();
    register_library_functions(*registry);
    return std::shared_ptr<const FunctionRegistry>(std::move(registry));
  }();
  return kRegistry;
}

// A later registration replaces an earlier one under the same name or alias. The aliases take
// copies of the pointer, so the move has to come last.
void FunctionRegistry::register_scalar(std::shared_ptr<const ScalarFunction> func) {
  for (const auto& alias : func->aliases()) scalars_[alias] = func;
  scalars_[func->name()] = std::move(func);
}

void FunctionRegistry::register_aggregate(std::shared_ptr<const AggregateFunction> func) {
  aggregates_[func->name()] = std::move(func);
}

// Matching is exact, including letter case. The result shares ownership, so it outlives a
// replacement of the entry.
std::shared_ptr<const ScalarFunction> FunctionRegistry::scalar(std::string_view name) const {
  const auto it = scalars_.find(name);
  return it == scalars_.end() ? nullptr : it->second;
}

std::shared_ptr<const AggregateFunction> FunctionRegistry::aggregate(std::string_view name) const {
  const auto it = aggregates_.find(name);
  return it == aggregates_.end() ? nullptr : it->second;
}

// Aliases are keys too: a function with two aliases is listed three times, in sorted key order.
std::vector<std::string> FunctionRegistry::scalar_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : scalars_) out.push_back(k);
  return out;
}

std::vector<std::string> FunctionRegistry::aggregate_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : aggregates_) out.push_back(k);
  return out;
}

std::shared_ptr<const ScalarFunction> builtin_scalar(std::string_view name) {
  return FunctionRegistry::default_registry()->scalar(name);
}

std::shared_ptr<const AggregateFunction> builtin_aggregate(std::string_view name) {
  return FunctionRegistry::default_registry()->aggregate(name);
}

RelResult<Expr> call_builtin(std::string_view name, std::vector<Expr> args) {
  auto f = builtin_scalar(name);
  if (!f) return rel_fail(EngineError::plan("Invalid function '" + std::string(name) + "'"));
  if (!f->signature().accepts(args.size())) {
    return rel_fail(EngineError::plan("Function '" + std::string(name) + "' does not accept " +
                                      std::to_string(args.size()) + " arguments"));
  }
  return call(std::move(f), std::move(args));
}

// Only `args` count against the signature; the sort keys do not.
RelResult<Expr> aggregate_builtin(std::string_view name, std::vector<Expr> args, bool distinct,
                                  std::vector<SortExpr> order_by) {
  auto f = builtin_aggregate(name);
  if (!f) return rel_fail(EngineError::plan("Invalid function '" + std::string(name) + "'"));
  if (!f->signature().accepts(args.size())) {
    return rel_fail(EngineError::plan("Function '" + std::string(name) + "' does not accept " +
                                      std::to_string(args.size()) + " arguments"));
  }
  return aggregate(std::move(f), std::move(args), distinct, std::move(order_by));
}

}  // namespace kw::relational
