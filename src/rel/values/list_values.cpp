/*
 * Reads lists out of Arrow scalars and columns, and assembles a list of lists from existing list
 * scalars. `ListContainer::of` records which list kind a column has, and the row reader later
 * casts by that kind alone. Membership tests normalize the row first, so a list wrapped in a
 * heterogeneous value is searched like a plain one. Building a nested list works on whole child
 * arrays instead of single elements.
 */
#include "rel/values/list_values.h"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/buffer_builder.h>

#include <limits>

#include "rel/values/het_value.h"
#include "rel/values/value_compare.h"

namespace kw::rel {

// `kind` must match the column's real type, because `list_container_row_values` uses it for an
// unchecked static cast.
std::optional<ListContainer> ListContainer::of(std::shared_ptr<arrow::Array> column) {
  if (!column) return std::nullopt;
  switch (column->type_id()) {
    case arrow::Type::FIXED_SIZE_LIST:
      return ListContainer{std::move(column), 0};
    case arrow::Type::LIST:
      return ListContainer{std::move(column), 1};
    case arrow::Type::LARGE_LIST:
      return ListContainer{std::move(column), 2};
    default:
      return std::nullopt;
  }
}

relational::RelResult<std::optional<std::vector<ScalarPtr>>> list_scalar_elements(
    const arrow::Scalar& list) {
  using Items = std::optional<std::vector<ScalarPtr>>;
  const auto id = list.type->id();
  // A fixed-size list scalar also gives none here, although `ListContainer` accepts such columns.
  if (id != arrow::Type::LIST && id != arrow::Type::LARGE_LIST) return Items();
  if (!list.is_valid) return Items();
  const auto& items = static_cast<const arrow::BaseListScalar&>(list).value;
  std::vector<ScalarPtr> out;
  // A valid list without a value array counts as empty, unlike a null list, which gives none.
  if (!items) return Items(std::move(out));
  out.reserve(static_cast<size_t>(items->length()));
  for (int64_t k = 0; k < items->length(); ++k) {
    KW_ASSIGN_OR_RETURN(auto s, read_scalar(*items, k));
    out.push_back(std::move(s));
  }
  return Items(std::move(out));
}

std::optional<bool> list_row_contains(const ScalarPtr& x, const arrow::Array& column,
                                      int64_t row) {
  auto read = read_scalar(column, row);
  // A read error is reported as unknown, the same as a null row.
  if (!read) return std::nullopt;
  const ScalarPtr value = normalize_het_scalar(std::move(*read));
  const auto id = value->type->id();
  if ((id != arrow::Type::LIST && id != arrow::Type::LARGE_LIST) || !value->is_valid) {
    return std::nullopt;
  }
  const auto& items = static_cast<const arrow::BaseListScalar&>(*value).value;
  if (!items) return false;
  return list_contains_value(x, *items);
}

std::shared_ptr<arrow::Array> list_container_row_values(const ListContainer& container,
                                                        int64_t row) {
  switch (container.kind) {
    case 0:
      return static_cast<const arrow::FixedSizeListArray&>(*container.column).value_slice(row);
    case 1:
      return static_cast<const arrow::ListArray&>(*container.column).value_slice(row);
    default:
      return static_cast<const arrow::LargeListArray&>(*container.column).value_slice(row);
  }
}

bool list_container_row_is_null(const ListContainer& container, int64_t row) {
  // A column without a validity bitmap has no null rows here, whatever `row` is.
  return container.column->null_bitmap_data() != nullptr && container.column->IsNull(row);
}

// Items [1, 2], null, [3] give offsets 0, 2, 2, 3, validity 1, 0, 1 and child values 1, 2, 3. A
// null pointer is returned on an Arrow failure too.
std::shared_ptr<arrow::Scalar> list_of_list_scalars(
    const std::vector<std::shared_ptr<arrow::Scalar>>& items,
    const std::shared_ptr<arrow::DataType>& item_type) {
  if (item_type->id() != arrow::Type::LIST) return nullptr;
  arrow::ArrayVector parts;
  arrow::Int32Builder offsets;
  arrow::TypedBufferBuilder<bool> validity;
  int64_t total = 0;
  int64_t nulls = 0;
  if (!offsets.Append(0).ok()) return nullptr;
  for (const auto& s : items) {
    const auto* list = dynamic_cast<const arrow::ListScalar*>(s.get());
    // The cast gives null for a null pointer, so `s` is dereferenced only when it exists.
    // Comparing type pointers first avoids a deep comparison of nested types.
    const bool fits = list != nullptr && s->is_valid && list->value != nullptr &&
                      (s->type == item_type || s->type->Equals(*item_type));
    if (fits) {
      total += list->value->length();
      parts.push_back(list->value);
    } else {
      ++nulls;
    }
    // List offsets are 32-bit, so a larger total must stop here before the cast below would
    // truncate it.
    if (total > std::numeric_limits<int32_t>::max()) return nullptr;
    // Appended for null items too: the repeated offset gives them zero length and keeps one more
    // offset than items.
    if (!offsets.Append(static_cast<int32_t>(total)).ok() || !validity.Append(fits).ok()) {
      return nullptr;
    }
  }
  const auto& child_type = static_cast<const arrow::ListType&>(*item_type).value_type();
  std::shared_ptr<arrow::Array> values;
  // A single part is used as it is, without copying; its offsets already start at 0.
  if (parts.size() == 1) {
    values = parts[0];
  } else if (parts.empty()) {
    // With no usable items the child array must still have the item type's element type.
    auto empty = arrow::MakeEmptyArray(child_type);
    if (!empty.ok()) return nullptr;
    values = *empty;
  } else {
    auto joined = arrow::Concatenate(parts);
    if (!joined.ok()) return nullptr;
    values = *joined;
  }
  std::shared_ptr<arrow::Array> offset_array;
  std::shared_ptr<arrow::Buffer> bits;
  if (!offsets.Finish(&offset_array).ok() || !validity.Finish(&bits).ok()) return nullptr;
  const auto n = static_cast<int64_t>(items.size());
  // The offsets builder's data buffer is reused directly as the list offsets, and the bitmap is
  // left out when no item is null.
  auto lists = std::make_shared<arrow::ListArray>(
      item_type, n, offset_array->data()->buffers[1], values, nulls > 0 ? bits : nullptr, nulls);
  return std::make_shared<arrow::ListScalar>(std::move(lists));
}

}  // namespace kw::rel
