#pragma once

// The frame of the Cypher function library: scalar function objects with a fixed name,
// signature, result type and a body that sees every argument as an array of the batch's rows.

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "relational/functions/function.h"

namespace kw::rel {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using TypePtr = std::shared_ptr<arrow::DataType>;

// Every argument expanded to an array of `num_rows` rows; returns an array of the result type.
using CypherBody = std::function<relational::RelResult<ArrayPtr>(const std::vector<ArrayPtr>& args,
                                                                  int64_t num_rows)>;
using CypherReturnType =
    std::function<relational::RelResult<TypePtr>(const relational::DataTypes& arg_types)>;

// A body that sees the arguments as the engine passes them (arrays or scalars), for one path
// that a constant argument makes vectorisable; it answers nothing to fall back to the body.
using CypherConstantPath = std::function<relational::RelResult<std::optional<arrow::Datum>>(
    const std::vector<arrow::Datum>& args, int64_t num_rows)>;

// A scalar function of the library. Equal to another exactly when it is of the same type with
// the same name and signature; a parameter that selects a function is part of its name.
class CypherFunction : public relational::ScalarFunction {
 public:
  CypherFunction(std::string name, relational::Signature signature, CypherReturnType return_type,
                 CypherBody body, CypherConstantPath constant_path = nullptr);

  std::string name() const override { return name_; }
  const relational::Signature& signature() const override { return signature_; }
  relational::RelResult<TypePtr> return_type(const relational::DataTypes& arg_types) const override;
  relational::RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& args) const override;
  bool equals(const relational::ScalarFunction& other) const override;
  size_t hash_value() const override;

 private:
  std::string name_;
  relational::Signature signature_;
  CypherReturnType return_type_;
  CypherBody body_;
  CypherConstantPath constant_path_;
};

// A return-type rule that ignores the argument types.
CypherReturnType fixed_type(TypePtr type);

// An internal error naming the function when a body gets another number of arguments.
relational::RelStatus expect_args(std::string_view function, const std::vector<ArrayPtr>& args,
                                  size_t n);

}  // namespace kw::rel
