// cypher_map('a', x, 'b', y): a user's map of the values given, its fields marked as a map's
// keys so that no key makes it read as an engine layout.

#include <arrow/api.h>

#include "rel/functions/function_families.h"
#include "rel/values/map_mark.h"
#include "relational/error.h"
#include "relational/expr.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::rel_fail;
using relational::RelResult;

class MapStruct final : public relational::ScalarFunction {
 public:
  std::string name() const override { return "cypher_map"; }
  const relational::Signature& signature() const override { return sig_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(
      const relational::DataTypes&) const override {
    return rel_fail(EngineError::internal("cypher_map is typed from its argument fields"));
  }
  RelResult<std::shared_ptr<arrow::Field>> return_field_for_call(
      const std::vector<relational::Expr>& args,
      const relational::Fields& fields) const override {
    if (args.size() % 2 != 0 || args.empty()) {
      return rel_fail(EngineError::plan("cypher_map requires key and value pairs"));
    }
    arrow::FieldVector children;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      const auto* l = args[i].as<relational::Literal>();
      if (!l || !l->value->is_valid || l->value->type->id() != arrow::Type::STRING) {
        return rel_fail(EngineError::plan("cypher_map keys must be constant texts"));
      }
      // Nullable whatever the value: maps of the same keys and kinds are of one type, so a
      // list of them is a list of maps, not of values of mixed kinds.
      children.push_back(map_key_field(l->value->ToString(), fields[i + 1]->type()));
    }
    return arrow::field("cypher_map", arrow::struct_(std::move(children)), false);
  }
  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& a) const override {
    if (!a.return_field || a.return_field->type()->id() != arrow::Type::STRUCT) {
      return rel_fail(EngineError::internal("cypher_map is typed from its call"));
    }
    const auto& type = a.return_field->type();
    if (a.args.size() != 2 * static_cast<size_t>(type->num_fields())) {
      return rel_fail(EngineError::internal("cypher_map requires key and value pairs"));
    }
    std::vector<std::shared_ptr<arrow::Array>> children;
    for (size_t i = 0; i + 1 < a.args.size(); i += 2) {
      KW_ASSIGN_OR_RETURN(auto arr, relational::to_array(a.args[i + 1], a.num_rows));
      children.push_back(std::move(arr));
    }
    auto made = arrow::StructArray::Make(children, type->fields());
    if (!made.ok()) return rel_fail(relational::from_arrow_status(made.status()));
    return arrow::Datum(*made);
  }

 private:
  relational::Signature sig_ = relational::Signature::any(2);
};

}  // namespace

std::shared_ptr<const relational::ScalarFunction> map_function() {
  return std::make_shared<MapStruct>();
}

}  // namespace kw::rel
