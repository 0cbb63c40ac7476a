/*
 * Takes one named list out of the path held in each row of a mixed column. path_part_type settles
 * the single list type that the path members share, and both planning and evaluation go through
 * it, so the builder has the type that was planned. Evaluation then reads the rows one at a time,
 * appending the path's list or a null, and fails the whole call on the first value that is not a
 * path.
 */
#include "rel/functions/path_part_of_value.h"

#include <arrow/api.h>

#include "rel/functions/cypher_function.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;

}  // namespace

// The list type the path members of a value of mixed kinds hold under `part` (Null without
// any); one type is needed, so members whose lists differ in shape give none.
TypePtr path_part_type(const TypePtr& type, const std::string& part) {
  // Null here means that no list type has been met yet, so the first path sets it. With path
  // members holding list<INT64> and then list<STRING>, the second fails the Equals test and the
  // result is nullptr.
  TypePtr found = arrow::null();
  for (const auto& member : het_value_variant_types(type)) {
    if (!is_path_type(*member)) continue;
    const auto field = static_cast<const arrow::StructType&>(*member).GetFieldByName(part);
    if (field == nullptr) return nullptr;
    if (found->id() != arrow::Type::NA && !found->Equals(*field->type())) return nullptr;
    found = field->type();
  }
  return found;
}

std::shared_ptr<const relational::ScalarFunction> path_part_of_value_function(std::string part) {
  auto return_type = [part](const relational::DataTypes& types) -> RelResult<TypePtr> {
    const TypePtr type = types.empty() ? nullptr : path_part_type(types[0], part);
    // Paths whose lists differ in shape answer in no one column; refused as no path would be.
    if (!type) {
      return rel_fail(
          EngineError::plan("invalid argument type: " + part + "() expects one path argument"));
    }
    return type;
  };
  // return_type is captured by copy, so the original can still be moved into the function object
  // below.
  auto body = [part, return_type](const std::vector<ArrayPtr>& a,
                                  int64_t n) -> RelResult<ArrayPtr> {
    KW_TRY(expect_args("cypher_path_" + part + "_of_value", a, 1));
    KW_ASSIGN_OR_RETURN(const TypePtr type, return_type({a[0]->type()}));
    std::unique_ptr<arrow::ArrayBuilder> out;
    REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), type, &out));
    for (int64_t i = 0; i < n; ++i) {
      KW_ASSIGN_OR_RETURN(auto read, read_scalar(*a[0], i));
      const ScalarPtr v = normalize_het_scalar(std::move(read));
      if (scalar_is_null(*v)) {
        REL_ARROW_TRY(out->AppendNull());
        continue;
      }
      // Has to precede the cast to StructScalar, since a mixed row may hold a value that is no
      // struct.
      if (!is_path_type(*v->type)) {
        return rel_fail(EngineError::execution("invalid argument type: " + part +
                                               "() expects one path argument"));
      }
      auto list = static_cast<const arrow::StructScalar&>(*v).field(part);
      if (!list.ok()) return rel_fail(relational::from_arrow_status(list.status()));
      if (scalar_is_null(**list)) {
        REL_ARROW_TRY(out->AppendNull());
      } else {
        // AppendScalar needs a scalar of the builder's own type, which holds because paths with
        // differing list types were refused when the type was derived.
        REL_ARROW_TRY(out->AppendScalar(**list));
      }
    }
    std::shared_ptr<arrow::Array> done;
    REL_ARROW_TRY(out->Finish(&done));
    return done;
  };
  return std::make_shared<CypherFunction>("cypher_path_" + part + "_of_value",
                                          relational::Signature::exact(1), std::move(return_type),
                                          std::move(body));
}

}  // namespace kw::rel
