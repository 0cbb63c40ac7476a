/*
 * Converts an Arrow array to a target type by walking both types together. Equal types hand the
 * input back, list and struct levels recurse into their children and are reassembled around the
 * converted values, and other pairs go to cast_leaf. A list paired with a struct, or either one
 * with a scalar type, is therefore treated as a leaf too. An error in a nested child travels up
 * through the result and ends the whole cast.
 */
#include "rel/values/array_cast.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/util/bitmap_ops.h>

namespace kw::rel {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;

namespace {

// Leaves that do not convert become null instead of failing the cast.
RelResult<std::shared_ptr<arrow::Array>> cast_leaf(const std::shared_ptr<arrow::Array>& array,
                                                   const std::shared_ptr<arrow::DataType>& target) {
  // Arrow's default options refuse lossy or unparsable values, so success means the whole column
  // converted and the slower loop below is not needed.
  auto strict = arrow::compute::Cast(*array, target);
  if (strict.ok()) return *strict;
  // A pair of types with no conversion at all is an error. For a convertible pair the loop decides
  // value by value: the strings 7, x and 9 cast to int64 give 7, null, 9.
  if (!arrow::compute::CanCast(*array->type(), *target)) {
    return rel_fail(relational::from_arrow_status(strict.status()));
  }
  // Row by row, so one bad value nulls itself and not the column.
  std::unique_ptr<arrow::ArrayBuilder> builder;
  REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), target, &builder));
  REL_ARROW_TRY(builder->Reserve(array->length()));
  for (int64_t i = 0; i < array->length(); ++i) {
    REL_ARROW_ASSIGN_OR_RETURN(auto scalar, array->GetScalar(i));
    auto cast = scalar->CastTo(target);
    if (cast.ok() && (*cast)->is_valid) {
      REL_ARROW_TRY(builder->AppendScalar(**cast));
    } else {
      REL_ARROW_TRY(builder->AppendNull());
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(builder->Finish(&out));
  return out;
}

}  // namespace

RelResult<std::shared_ptr<arrow::Array>> cast_array_to_type(
    const std::shared_ptr<arrow::Array>& array, const std::shared_ptr<arrow::DataType>& target) {
  const auto& type = *array->type();
  if (type.Equals(*target)) return array;
  if (type.id() == arrow::Type::LIST && target->id() == arrow::Type::LIST) {
    const auto* list = dynamic_cast<const arrow::ListArray*>(array.get());
    if (list == nullptr) {
      return rel_fail(EngineError::internal("heterogeneous list has a non-list physical array"));
    }
    const auto& target_list = static_cast<const arrow::ListType&>(*target);
    // The whole child is cast, so the offsets stay valid as they are.
    KW_ASSIGN_OR_RETURN(auto values,
                        cast_array_to_type(list->values(), target_list.value_type()));
    // The buffers are the unsliced ones, so the list's offset has to go with them: for a slice
    // starting at row 2, row 0 of the result still reads offset slot 2.
    return std::make_shared<arrow::ListArray>(target, list->length(), list->value_offsets(),
                                              std::move(values), list->null_bitmap(),
                                              list->data()->null_count, list->offset());
  }
  if (type.id() == arrow::Type::STRUCT && target->id() == arrow::Type::STRUCT) {
    const auto* strukt = dynamic_cast<const arrow::StructArray*>(array.get());
    if (strukt == nullptr) {
      return rel_fail(EngineError::internal("heterogeneous value has a non-struct physical array"));
    }
    arrow::ArrayVector children;
    // The target's fields drive the loop, so child order follows the target and not the input.
    for (const auto& field : target->fields()) {
      if (auto child = strukt->GetFieldByName(field->name())) {
        KW_ASSIGN_OR_RETURN(auto cast, cast_array_to_type(child, field->type()));
        children.push_back(std::move(cast));
      } else {
        REL_ARROW_ASSIGN_OR_RETURN(auto nulls, arrow::MakeArrayOfNull(field->type(), array->length()));
        children.push_back(std::move(nulls));
      }
    }
    // The children come sliced to the array's rows, so the validity is realigned to row 0.
    std::shared_ptr<arrow::Buffer> validity = strukt->null_bitmap();
    // With offset 0 the bitmap already starts at row 0 and is shared. With offset 3, bit 3 is
    // copied to bit 0, because the new struct is built without an offset.
    if (validity != nullptr && strukt->offset() != 0) {
      REL_ARROW_ASSIGN_OR_RETURN(validity,
                                 arrow::internal::CopyBitmap(arrow::default_memory_pool(),
                                                             validity->data(), strukt->offset(),
                                                             strukt->length()));
    }
    return std::make_shared<arrow::StructArray>(target, array->length(), children,
                                                std::move(validity), strukt->data()->null_count);
  }
  return cast_leaf(array, target);
}

}  // namespace kw::rel
