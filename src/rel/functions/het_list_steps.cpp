/*
 * Works out which element types a list of mixed values can hold and lays out the values and
 * validity bits of its elements. For a concatenation, list_plus_element_types passes each operand
 * type through operand_element_types, which breaks lists and mixed columns down into their kinds.
 * dynamic_het_list_validity and het_child_by_tag work on flattened elements, one output slot per
 * element. The functions share no state and need no call order.
 */
#include "rel/functions/het_list_steps.h"

#include <arrow/api.h>

#include <algorithm>

#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"

namespace kw::rel {

relational::RelResult<std::shared_ptr<arrow::Buffer>> dynamic_het_list_validity(
    const std::vector<std::shared_ptr<arrow::Array>>& args, int64_t num_rows) {
  arrow::TypedBufferBuilder<bool> bits;
  // Reserves one bit per row and argument, which the unchecked appends below depend on. Two rows
  // of arguments a and b give the bits a0, b0, a1, b1.
  REL_ARROW_TRY(bits.Reserve(num_rows * static_cast<int64_t>(args.size())));
  for (int64_t r = 0; r < num_rows; ++r) {
    for (const auto& a : args) bits.UnsafeAppend(a->IsValid(r));
  }
  std::shared_ptr<arrow::Buffer> out;
  REL_ARROW_TRY(bits.Finish(&out));
  return out;
}

std::vector<ScalarPtr> het_child_by_tag(const std::vector<int8_t>& tags,
                                        const std::vector<ScalarPtr>& values, int8_t tag,
                                        const ScalarPtr& typed_null) {
  std::vector<ScalarPtr> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Elements past the end of `tags` count as not matching. With tags 0, 1, -1 and `tag` 1, only
    // the second slot keeps its value.
    const bool mine = tag >= 0 && i < tags.size() && tags[i] == tag;
    out.push_back(mine ? values[i] : typed_null);
  }
  return out;
}

std::vector<std::shared_ptr<arrow::DataType>> operand_element_types(
    const std::shared_ptr<arrow::DataType>& type) {
  if (is_list_like_type(*type) || !has_het_value_fields(*type)) {
    return het_value_variant_types(element_type(type));
  }
  // A row of a column of several kinds that holds a list is spliced in: its items are the
  // elements, never the list itself.
  std::vector<std::shared_ptr<arrow::DataType>> out;
  for (const auto& kind : het_value_variant_types(type)) {
    if (!is_list_like_type(*kind)) {
      out.push_back(kind);
      continue;
    }
    for (const auto& v : het_value_variant_types(element_type(kind))) out.push_back(v);
  }
  return out;
}

std::vector<std::shared_ptr<arrow::DataType>> list_plus_element_types(
    const relational::DataTypes& arg_types) {
  std::vector<std::shared_ptr<arrow::DataType>> out;
  for (const auto& t : arg_types) {
    for (const auto& v : operand_element_types(t)) {
      // Repeated types are kept, so callers get one entry per occurrence.
      if (v->id() != arrow::Type::NA) out.push_back(v);
    }
  }
  return out;
}

std::vector<std::shared_ptr<arrow::DataType>> het_value_field_types(const arrow::DataType& type) {
  std::vector<std::shared_ptr<arrow::DataType>> out;
  if (type.id() != arrow::Type::STRUCT) return out;
  for (const auto& f : type.fields()) {
    if (f->name().starts_with("__het_value_")) out.push_back(f->type());
  }
  return out;
}

std::vector<std::string> map_key_names(const arrow::DataType& type) {
  std::vector<std::string> out;
  if (type.id() != arrow::Type::STRUCT) return out;
  out.reserve(static_cast<size_t>(type.num_fields()));
  for (const auto& f : type.fields()) out.push_back(f->name());
  return out;
}

bool mixed_may_nest(const arrow::DataType& type) {
  // A type without a held depth counts as depth 0, so it cannot nest.
  return is_het_value_type(&type) && held_value_depth(type).value_or(0) > 0;
}

std::optional<uint32_t> held_value_depth(const arrow::DataType& type) {
  return value_type_depth(type, /*temporal_as_scalar=*/true);
}

}  // namespace kw::rel
