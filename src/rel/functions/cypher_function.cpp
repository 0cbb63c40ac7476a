/*
 * Adapts a Cypher function body to the engine's scalar function interface. A call first tries the
 * optional constant-argument path; if that gives no answer, the arguments become arrays, the body
 * runs once for the whole batch and its row count is checked. The first error at any step ends the
 * call. Equality and hashing use the name and signature, never the stored callables.
 */
#include "rel/functions/cypher_function.h"

#include <arrow/api.h>

#include "relational/functions/function_util.h"

namespace kw::rel {

using relational::EngineError;
using relational::RelResult;

CypherFunction::CypherFunction(std::string name, relational::Signature signature,
                               CypherReturnType return_type, CypherBody body,
                               CypherConstantPath constant_path)
    : name_(std::move(name)),
      signature_(signature),
      return_type_(std::move(return_type)),
      body_(std::move(body)),
      constant_path_(std::move(constant_path)) {}

RelResult<TypePtr> CypherFunction::return_type(const relational::DataTypes& arg_types) const {
  return return_type_(arg_types);
}

RelResult<arrow::Datum> CypherFunction::invoke(const relational::ScalarFunctionArgs& args) const {
  if (constant_path_) {
    // An error ends the call, a value is the final answer, and an empty optional goes on to the
    // body. A value returned here skips the length check below.
    KW_ASSIGN_OR_RETURN(auto fast, constant_path_(args.args, args.num_rows));
    if (fast) return std::move(*fast);
  }
  // Scalars become arrays before any row is read: the bodies have one path.
  std::vector<ArrayPtr> arrays;
  arrays.reserve(args.args.size());
  for (const auto& a : args.args) {
    KW_ASSIGN_OR_RETURN(auto arr, relational::to_array(a, args.num_rows));
    arrays.push_back(std::move(arr));
  }
  KW_ASSIGN_OR_RETURN(ArrayPtr out, body_(arrays, args.num_rows));
  if (out->length() != args.num_rows) {
    return relational::rel_fail(EngineError::internal(name_ + " returned " +
                                                      std::to_string(out->length()) + " rows for " +
                                                      std::to_string(args.num_rows)));
  }
  return arrow::Datum(std::move(out));
}

bool CypherFunction::equals(const relational::ScalarFunction& other) const {
  const auto* o = dynamic_cast<const CypherFunction*>(&other);
  // The typeid test keeps equality symmetric: the cast alone would accept a subclass object as
  // `other`.
  return o != nullptr && typeid(*this) == typeid(other) && o->name_ == name_ &&
         o->signature_ == signature_;
}

size_t CypherFunction::hash_value() const {
  // Functions that share name and arity collide here and are told apart by equals().
  return std::hash<std::string>()(name_) ^ (signature_.arity * 0x9e3779b97f4a7c15ULL);
}

CypherReturnType fixed_type(TypePtr type) {
  return [type = std::move(type)](const relational::DataTypes&) -> RelResult<TypePtr> {
    return type;
  };
}

relational::RelStatus expect_args(std::string_view function, const std::vector<ArrayPtr>& args,
                                  size_t n) {
  if (args.size() == n) return {};
  return relational::rel_fail(EngineError::internal(
      std::string(function) + " expects " + std::to_string(n) + " arguments, got " +
      std::to_string(args.size())));
}

}  // namespace kw::rel
