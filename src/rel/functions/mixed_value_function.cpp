/*
 * Provides the function that turns a column into the heterogeneous type wide enough for a given
 * list of types. The target shape is worked out once, when the function object is built;
 * return_type reports that shape's type and invoke converts the column to the same shape, so the
 * planned and the produced type have one source. Two such functions are told apart by their lists
 * of types.
 */
#include "rel/functions/mixed_value_function.h"

#include <arrow/api.h>

#include <string>

#include "contract/type_name.h"
#include "rel/functions/debug_text.h"
#include "rel/values/mixed_values.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;
using TypePtr = std::shared_ptr<arrow::DataType>;

class CypherMixedValue final : public relational::ScalarFunction, public DebugTextSource {
 public:
  // The shape is computed from the member types_, not from the parameter, which has been moved
  // from by then.
  explicit CypherMixedValue(std::vector<TypePtr> types)
      : types_(std::move(types)), shape_(mixed_shape(types_)) {}

  std::string name() const override { return "cypher_mixed_value"; }
  std::string debug_text() const override {
    std::vector<std::string> names;
    for (const auto& t : types_) names.push_back(type_name(*t));
    return record_debug_text("CypherMixedValue", {{"types", texts_debug_text(names)},
                                                  {"signature", signature_debug_text(sig_)}});
  }
  const Signature& signature() const override { return sig_; }

  RelResult<TypePtr> return_type(const relational::DataTypes& types) const override {
    if (types.size() != 1) {
      return rel_fail(EngineError::plan("cypher_mixed_value takes one argument"));
    }
    return shape_.type;
  }

  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& a) const override {
    if (a.args.size() != 1) {
      return rel_fail(EngineError::plan("cypher_mixed_value takes one argument"));
    }
    KW_ASSIGN_OR_RETURN(auto values, relational::to_array(a.args[0], a.num_rows));
    KW_ASSIGN_OR_RETURN(auto out, to_mixed_type(shape_, values));
    return arrow::Datum(std::move(out));
  }

  // Order counts: a function over (INT64, STRING) does not equal one over (STRING, INT64). The
  // shape and signature are left out because the first follows from the types and the second is
  // fixed.
  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const CypherMixedValue*>(&other);
    if (o == nullptr || o->types_.size() != types_.size()) return false;
    for (size_t i = 0; i < types_.size(); ++i) {
      if (!o->types_[i]->Equals(*types_[i])) return false;
    }
    return true;
  }
  size_t hash_value() const override {
    size_t h = std::hash<std::string>()("cypher_mixed_value");
    for (const auto& t : types_) h = h * 31 + t->Hash();
    return h;
  }

 private:
  // Must stay declared before shape_: members are initialised in declaration order, and shape_ is
  // built by reading types_.
  std::vector<TypePtr> types_;
  MixedShape shape_;
  Signature sig_ = Signature::exact(1);
};

}  // namespace

std::shared_ptr<const relational::ScalarFunction> mixed_value_function(
    std::vector<TypePtr> types) {
  return std::make_shared<CypherMixedValue>(std::move(types));
}

}  // namespace kw::rel
