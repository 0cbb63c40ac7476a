// The rows of a clause's runs joined again, one column for each of their columns whatever the
// values each run left there.

#include "exec/driver/run_rows.h"

#include <arrow/api.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exec/driver/write_rows.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "relational/logical_plan.h"

namespace kw::exec::driver {

namespace rl = relational;

namespace {

Result<std::shared_ptr<arrow::Scalar>> piece_cell(const arrow::Array& column, int64_t row) {
  auto cell = column.GetScalar(row);
  if (!cell.ok()) return fail(KwError::execution(cell.status().message()));
  return *cell;
}

// One type for values of types `a` and `b` where they differ only in what one lacks: a null
// for any type, a struct field the other has (null where absent); none otherwise.
std::shared_ptr<arrow::DataType> merged_type(const std::shared_ptr<arrow::DataType>& a,
                                             const std::shared_ptr<arrow::DataType>& b) {
  if (a->Equals(*b)) return a;
  // The null type gives way to any other, at the top as well as inside structs and lists, where
  // this function calls itself.
  if (a->id() == arrow::Type::NA) return b;
  if (b->id() == arrow::Type::NA) return a;
  // Equal heterogeneous types were returned above. Unequal ones stop here, before the struct
  // branch could join them field by field.
  if (a->id() != b->id() || rel::is_het_value_type(a.get()) || rel::is_het_value_type(b.get())) {
    return nullptr;
  }
  if (a->id() == arrow::Type::STRUCT) {
    const auto& left = static_cast<const arrow::StructType&>(*a);
    const auto& right = static_cast<const arrow::StructType&>(*b);
    // The left type's fields come first in their order, then those only the right has. {a: int64,
    // b: utf8} and {b: null, c: bool} give {a: int64, b: utf8, c: bool}, with a and c nullable.
    arrow::FieldVector fields;
    for (const auto& field : left.fields()) {
      const auto other = right.GetFieldByName(field->name());
      if (!other) {
        fields.push_back(field->WithNullable(true));
        continue;
      }
      auto type = merged_type(field->type(), other->type());
      // One field that cannot be merged refuses the whole struct, however deep it lies.
      if (!type) return nullptr;
      fields.push_back(field->WithType(type)->WithNullable(field->nullable() || other->nullable()));
    }
    for (const auto& field : right.fields()) {
      if (!left.GetFieldByName(field->name())) fields.push_back(field->WithNullable(true));
    }
    return arrow::struct_(fields);
  }
  if (a->id() == arrow::Type::LIST || a->id() == arrow::Type::LARGE_LIST) {
    const auto& left = static_cast<const arrow::BaseListType&>(*a);
    const auto& right = static_cast<const arrow::BaseListType&>(*b);
    // Items merge by the same rules, so a list of nulls and a list of int64 give a list of int64.
    auto item = merged_type(left.value_type(), right.value_type());
    if (!item) return nullptr;
    const auto field = left.value_field()->WithType(item);
    return a->id() == arrow::Type::LIST ? arrow::list(field) : arrow::large_list(field);
  }
  // Types of the same id that differ in a parameter, such as timestamps in milliseconds and in
  // microseconds, end here: nothing is cast.
  return nullptr;
}

// Declared ahead because conformed and conformed_list call each other for nested lists.
template <typename ListArray, typename Offset>
std::shared_ptr<arrow::Array> conformed_list(std::shared_ptr<arrow::Array> array,
                                             const std::shared_ptr<arrow::DataType>& type);

// The type of a column's values as far as its rows show it: the items of lists whose rows reach
// no item (or only nulls) could be of any type. Lists nested to different depths that are empty
// at the bottom so join as lists, not as heterogeneous values, whose layout doubles with every
// level of nesting.
std::shared_ptr<arrow::DataType> shown_type(const std::shared_ptr<arrow::Array>& array,
                                            bool within_list) {
  // Only items may lose their type this way. A column that is itself empty or all null keeps its
  // own, as the caller passes false for it.
  if (within_list && (array->length() == 0 || array->null_count() == array->length())) {
    return arrow::null();
  }
  const auto id = array->type_id();
  // Only lists are looked through; a struct is returned with its declared type even if its fields
  // hold nothing but nulls.
  if (id != arrow::Type::LIST && id != arrow::Type::LARGE_LIST) return array->type();
  std::shared_ptr<arrow::Array> items;
  std::shared_ptr<arrow::Field> field;
  if (id == arrow::Type::LIST) {
    const auto& list = static_cast<const arrow::ListArray&>(*array);
    // values() ignores the list array's own slicing, so the reached range is cut out by offsets.
    // With offsets 3, 5, 9 the slice starts at item 3 and holds 6 items.
    const auto first = list.value_offset(0);
    items = list.values()->Slice(first, list.value_offset(list.length()) - first);
    field = list.list_type()->value_field();
  } else {
    const auto& list = static_cast<const arrow::LargeListArray&>(*array);
    const auto first = list.value_offset(0);
    items = list.values()->Slice(first, list.value_offset(list.length()) - first);
    field = list.list_type()->value_field();
  }
  // For a list<list<int64>> column whose one row is [[]], the inner list is present but reaches no
  // item, so the innermost type becomes null and the column shows as list<list<null>>.
  const auto item = shown_type(items, true);
  if (item->Equals(*field->type())) return array->type();
  const auto shown = field->WithType(item);
  return id == arrow::Type::LIST ? arrow::list(shown) : arrow::large_list(shown);
}

// `array` as values of `type`, a merged type of its own: absent struct fields read null.
std::shared_ptr<arrow::Array> conformed(const std::shared_ptr<arrow::Array>& array,
                                        const std::shared_ptr<arrow::DataType>& type) {
  if (array->type()->Equals(*type)) return array;
  if (array->type_id() == arrow::Type::NA) {
    auto nulls = arrow::MakeArrayOfNull(type, array->length());
    return nulls.ok() ? *nulls : nullptr;
  }
  if (type->id() == arrow::Type::STRUCT && array->type_id() == arrow::Type::STRUCT) {
    // The fields read back already shifted by the struct's offset, so the struct is rebuilt
    // from the first row on: one copy when the piece starts past its buffers' start.
    auto source = array;
    if (source->offset() != 0) {
      auto copied = arrow::Concatenate({source});
      if (!copied.ok()) return nullptr;
      source = *copied;
    }
    const auto& value = static_cast<const arrow::StructArray&>(*source);
    arrow::ArrayVector children;
    // Children are gathered in the order of the target's fields, since StructArray::Make pairs the
    // two by position. Fields are looked up by name, so the source may hold them in another order.
    for (const auto& field : type->fields()) {
      auto child = value.GetFieldByName(field->name());
      if (!child) {
        auto nulls = arrow::MakeArrayOfNull(field->type(), value.length());
        if (!nulls.ok()) return nullptr;
        child = *nulls;
      }
      // A child just made of nulls already has the field's type and comes back unchanged; a
      // present one may need its own nested fields filled in.
      child = conformed(child, field->type());
      if (!child) return nullptr;
      children.push_back(std::move(child));
    }
    // The source's validity bitmap is reused with offset 0, which is right only because the source
    // starts at its first row by now. Null structs thus stay null.
    auto made = arrow::StructArray::Make(children, type->fields(), value.null_bitmap(),
                                         value.null_count(), 0);
    return made.ok() ? std::shared_ptr<arrow::Array>(*made) : nullptr;
  }
  if (type->id() == arrow::Type::LIST && array->type_id() == arrow::Type::LIST) {
    return conformed_list<arrow::ListArray, int32_t>(array, type);
  }
  if (type->id() == arrow::Type::LARGE_LIST && array->type_id() == arrow::Type::LARGE_LIST) {
    return conformed_list<arrow::LargeListArray, int64_t>(array, type);
  }
  // Values no row holds (an empty piece, or nulls alone) take any type.
  if (array->length() == 0) {
    // This is reached when shown_type disregarded an item type: the empty int64 items of a list
    // column joined with a list of utf8 become empty utf8 items here.
    auto empty = arrow::MakeEmptyArray(type);
    return empty.ok() ? *empty : nullptr;
  }
  if (array->null_count() == array->length()) {
    auto nulls = arrow::MakeArrayOfNull(type, array->length());
    return nulls.ok() ? *nulls : nullptr;
  }
  // Real values of another type are not converted; the null pointer travels up through every
  // enclosing struct and list and makes the whole join fail.
  return nullptr;
}

template <typename ListArray, typename Offset>
std::shared_ptr<arrow::Array> conformed_list(std::shared_ptr<arrow::Array> array,
                                             const std::shared_ptr<arrow::DataType>& type) {
  if (array->offset() != 0) {
    // One copy from the first row on, so the validity and offsets below start at zero.
    auto copied = arrow::Concatenate({array});
    if (!copied.ok()) return nullptr;
    array = *copied;
  }
  const auto& list = static_cast<const ListArray&>(*array);
  const Offset first = list.value_offset(0);
  const Offset last = list.value_offset(list.length());
  // Only the items the rows reach are conformed: those past them need not fit the new type.
  auto items = conformed(list.values()->Slice(first, last - first),
                         static_cast<const arrow::BaseListType&>(*type).value_type());
  if (!items) return nullptr;
  // Offsets that start at zero are kept as they are; others are rebased onto the items.
  std::shared_ptr<arrow::Buffer> offsets = array->data()->buffers[1];
  if (first != 0) {
    auto rebased =
        arrow::AllocateBuffer((list.length() + 1) * static_cast<int64_t>(sizeof(Offset)));
    if (!rebased.ok()) return nullptr;
    auto* out = reinterpret_cast<Offset*>((*rebased)->mutable_data());
    // A list array has one offset more than it has rows, hence the inclusive bound. Offsets 3, 5,
    // 9 become 0, 2, 6, matching items that were sliced from position 3.
    for (int64_t i = 0; i <= list.length(); ++i) out[i] = list.value_offset(i) - first;
    offsets = std::move(*rebased);
  }
  // The validity buffer is shared with the source; only the type, the items and perhaps the
  // offsets are new. The items may be a slice with an offset of their own, as list offsets count
  // from the start of the child array given here.
  auto data = arrow::ArrayData::Make(type, list.length(),
                                     {array->data()->buffers[0], std::move(offsets)},
                                     {items->data()}, array->null_count(), 0);
  return arrow::MakeArray(data);
}

}  // namespace

// Works in two passes: the first folds the pieces' shown types into one, the second brings each
// piece to that type, after which Arrow can concatenate them. A null pointer means the pieces do
// not fit together or Arrow failed; an empty vector gives one too, since Concatenate wants at
// least one array.
std::shared_ptr<arrow::Array> concatenate_conformed(const arrow::ArrayVector& pieces) {
  // Values that differ only in what some lack (a property one run's entities took) join as one.
  std::shared_ptr<arrow::DataType> merged = arrow::null();
  // The fold starts from the null type, which merges with anything. Once a merge fails, `merged`
  // stays null and the other pieces are not looked at.
  for (const auto& piece : pieces) {
    if (merged) merged = merged_type(merged, shown_type(piece, false));
  }
  if (!merged) return nullptr;
  arrow::ArrayVector joined;
  for (const auto& piece : pieces) {
    // The piece itself is conformed, not its shown type, so a piece may still declare item types
    // that the merged type no longer has.
    auto conforming = conformed(piece, merged);
    if (!conforming) return nullptr;
    joined.push_back(std::move(conforming));
  }
  auto column = arrow::Concatenate(joined);
  return column.ok() ? *column : nullptr;
}

namespace {

// The column of `field` over every part, or none when the parts' values share no column.
Result<std::shared_ptr<arrow::Array>> joined_column(const std::vector<WorkingRows>& parts,
                                                    const arrow::RecordBatchVector& batches,
                                                    const rl::QualifiedField& field) {
  // Three ways are tried, from cheapest to dearest: plain concatenation when the parts agree on a
  // type, concatenate_conformed when they do not, and last a column built cell by cell. `pieces`
  // keeps one entry per part, a null pointer where the part lacks the column, so that `p` indexes
  // parts, batches and pieces alike.
  std::vector<std::shared_ptr<arrow::Array>> pieces;
  std::shared_ptr<arrow::DataType> type;
  bool one_type = true;
  for (size_t p = 0; p < parts.size(); ++p) {
    const auto index = parts[p].schema->index_of(field.qualifier, field.field->name());
    std::shared_ptr<arrow::Array> piece;
    if (index) piece = batches[p]->column(static_cast<int>(*index));
    // Untyped pieces have no say in the type: null, int64, null still counts as one type, int64.
    if (piece && piece->type_id() != arrow::Type::NA) {
      if (!type) {
        type = piece->type();
      } else if (!type->Equals(*piece->type())) {
        one_type = false;
      }
    }
    pieces.push_back(std::move(piece));
  }
  if (!type) type = arrow::null();
  if (one_type) {
    arrow::ArrayVector filled;
    for (size_t p = 0; p < parts.size(); ++p) {
      auto piece = pieces[p];
      // Concatenate demands identical types, so missing and untyped pieces are replaced by nulls
      // of the common type, as many as the part has rows. If no part has a typed piece, the common
      // type is null and untyped pieces pass as they are.
      if (!piece || (piece->type_id() == arrow::Type::NA && type->id() != arrow::Type::NA)) {
        auto nulls = arrow::MakeArrayOfNull(type, batches[p]->num_rows());
        if (!nulls.ok()) return fail(KwError::execution(nulls.status().message()));
        piece = *nulls;
      }
      filled.push_back(std::move(piece));
    }
    if (filled.size() == 1) return filled.front();
    auto joined = arrow::Concatenate(filled);
    if (!joined.ok()) return fail(KwError::execution(joined.status().message()));
    return *joined;
  }
  {
    arrow::ArrayVector present;
    for (size_t p = 0; p < parts.size(); ++p) {
      auto piece = pieces[p];
      if (!piece) {
        // A missing piece enters as untyped nulls, which merged_type lets give way to the other
        // parts' type.
        auto nulls = arrow::MakeArrayOfNull(arrow::null(), batches[p]->num_rows());
        if (!nulls.ok()) return fail(KwError::execution(nulls.status().message()));
        piece = *nulls;
      }
      present.push_back(std::move(piece));
    }
    // No result here is not yet an error; the values then go on to the cell-by-cell way below.
    if (auto column = concatenate_conformed(present)) return column;
  }
  std::vector<std::shared_ptr<arrow::Scalar>> values;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (int64_t row = 0; row < batches[p]->num_rows(); ++row) {
      if (!pieces[p]) {
        // A part without the column still adds one null per row, or the values after it would
        // slide into other rows.
        values.push_back(std::make_shared<arrow::NullScalar>());
        continue;
      }
      KW_ASSIGN_OR_RETURN(auto cell, piece_cell(*pieces[p], row));
      values.push_back(rel::normalize_het_scalar(std::move(cell)));
    }
  }
  auto column = column_of_values(values);
  if (!column) {
    // A column the statement made for itself has no name the user wrote.
    const auto& name = field.field->name();
    if (name.starts_with("__kw_")) {
      return fail(KwError::execution("the statement's values cannot be read together"));
    }
    return fail(KwError::execution("property `" + name +
                                   "` holds values that cannot be read together"));
  }
  return column;
}

}  // namespace

Status drop_columns(WorkingRows& rows, const std::set<std::string>& names) {
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  std::vector<rl::QualifiedField> fields;
  arrow::ArrayVector columns;
  for (size_t i = 0; i < rows.schema->size(); ++i) {
    const auto& field = rows.schema->at(i);
    // A qualified column of the same name stays, as only columns without a qualifier can be
    // dropped.
    if (!field.qualifier && names.contains(field.field->name())) continue;
    fields.push_back(field);
    columns.push_back(batch->column(static_cast<int>(i)));
  }
  // With nothing dropped, `rows` is left untouched instead of being rebuilt.
  if (fields.size() == rows.schema->size()) return ok();
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  // The row count comes from the old batch, not from the columns that remain.
  rows = WorkingRows{*schema, {arrow::RecordBatch::Make((*schema)->to_arrow(), batch->num_rows(),
                                                        std::move(columns))}};
  return ok();
}

namespace {

// Looks through nested types as well, so list<null> and a struct with a null-typed field deep
// inside both count.
bool holds_null_type(const arrow::DataType& type) {
  if (type.id() == arrow::Type::NA) return true;
  return std::any_of(type.fields().begin(), type.fields().end(),
                     [](const auto& field) { return holds_null_type(*field->type()); });
}

// A one-row array of the value, made without a builder's AppendScalar.
arrow::Result<std::shared_ptr<arrow::Array>> array_of_value(const arrow::Scalar& value) {
  if (!value.is_valid) return arrow::MakeArrayOfNull(value.type, 1);
  const auto id = value.type->id();
  if (id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST) {
    // The scalar carries its items as an array, which becomes the child of a one-row list: three
    // items need only the offsets 0 and 3.
    const auto& items = static_cast<const arrow::BaseListScalar&>(value).value;
    if (id == arrow::Type::LIST) {
      arrow::Int32Builder offsets;
      ARROW_RETURN_NOT_OK(offsets.AppendValues({0, static_cast<int32_t>(items->length())}));
      ARROW_ASSIGN_OR_RAISE(auto ends, offsets.Finish());
      return arrow::ListArray::FromArrays(value.type, *ends, *items);
    }
    arrow::Int64Builder offsets;
    ARROW_RETURN_NOT_OK(offsets.AppendValues({0, items->length()}));
    ARROW_ASSIGN_OR_RAISE(auto ends, offsets.Finish());
    return arrow::LargeListArray::FromArrays(value.type, *ends, *items);
  }
  if (id == arrow::Type::STRUCT) {
    const auto& fields = static_cast<const arrow::StructScalar&>(value).value;
    arrow::ArrayVector children;
    // Each field becomes a one-row array through the same function, so a list of nulls inside the
    // struct is handled like one at the top.
    for (const auto& field : fields) {
      ARROW_ASSIGN_OR_RAISE(auto child, array_of_value(*field));
      children.push_back(std::move(child));
    }
    return arrow::StructArray::Make(children, value.type->fields());
  }
  return arrow::MakeArrayFromScalar(value, 1);
}

}  // namespace

arrow::Status append_value(arrow::ArrayBuilder& builder, const arrow::Scalar& value) {
  // The builder of the null type takes no value, not even one inside a list or a map, though
  // it takes a slice of nulls.
  if (!value.is_valid || !holds_null_type(*value.type)) return builder.AppendScalar(value);
  // A list<null> value of two nulls becomes a one-row array with offsets 0 and 2, and that single
  // row is appended as a slice. Other values take the AppendScalar path above.
  ARROW_ASSIGN_OR_RAISE(auto piece, array_of_value(value));
  return builder.AppendArraySlice(arrow::ArraySpan(*piece->data()), 0, 1);
}

// Gives one row per value, in order. The pointers must not be null, since they are read unchecked;
// a missing value is passed as a null scalar. Any Arrow failure on the way ends as a null pointer,
// like values that no column can hold.
std::shared_ptr<arrow::Array> column_of_values(
    const std::vector<std::shared_ptr<arrow::Scalar>>& values) {
  std::shared_ptr<arrow::DataType> type;
  bool one_type = true;
  for (const auto& v : values) {
    // Nulls have no say in the type, even typed ones: int64 values beside a null utf8 scalar still
    // make an int64 column.
    if (!v->is_valid || v->type->id() == arrow::Type::NA) continue;
    if (!type) {
      type = v->type;
    } else if (!type->Equals(*v->type)) {
      one_type = false;
    }
  }
  // Nulls alone, or no values at all, give an untyped column of the same length.
  if (!type) {
    auto nulls = arrow::MakeArrayOfNull(arrow::null(), static_cast<int64_t>(values.size()));
    return nulls.ok() ? *nulls : nullptr;
  }
  if (one_type) {
    auto builder = arrow::MakeBuilder(type);
    if (!builder.ok()) return nullptr;
    for (const auto& v : values) {
      // A scalar of the null type does not match the builder's type, so it goes in through
      // AppendNull like any other null.
      const bool null = !v->is_valid || v->type->id() == arrow::Type::NA;
      if (!(null ? (*builder)->AppendNull() : append_value(**builder, *v)).ok()) return nullptr;
    }
    auto done = (*builder)->Finish();
    return done.ok() ? *done : nullptr;
  }
  // A heterogeneous column is built for one depth, so the deepest value sets it: depths 0, 2 and 1
  // call for 2. A value whose depth cannot be told leaves no column.
  uint32_t depth = 0;
  for (const auto& v : values) {
    const auto d = rel::value_depth(v);
    if (!d) return nullptr;
    depth = std::max(depth, *d);
  }
  auto het = rel::values_to_arrow_array(values, depth);
  return het ? *het : nullptr;
}

Result<WorkingRows> concatenate_rows(const std::vector<WorkingRows>& parts) {
  // A lone part is returned as it is, keeping its field types, nullability and batches.
  if (parts.size() == 1) return parts.front();
  std::vector<rl::QualifiedField> fields;
  for (const auto& part : parts) {
    for (const auto& field : part.schema->fields()) {
      // Columns are the same when both qualifier and name agree, whatever their types. They keep
      // the order in which they are first met: parts with a, b and a, c give a, b, c.
      const bool known = std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
        return f.qualifier == field.qualifier && f.field->name() == field.field->name();
      });
      if (!known) fields.push_back(field);
    }
  }
  arrow::RecordBatchVector batches;
  int64_t length = 0;
  for (const auto& part : parts) {
    // Each part adds exactly one batch, which keeps `batches` in step with `parts` as
    // joined_column expects.
    KW_ASSIGN_OR_RETURN(auto batch, single_batch(part));
    length += batch->num_rows();
    batches.push_back(std::move(batch));
  }
  arrow::ArrayVector columns;
  for (auto& field : fields) {
    KW_ASSIGN_OR_RETURN(auto column, joined_column(parts, batches, field));
    // The field was copied from the first part that has it, so its type may differ from the joined
    // column's and is set anew. It becomes nullable because another part may lack the column. Both
    // must be done before the schema is made from the fields.
    field.field = field.field->WithType(column->type())->WithNullable(true);
    columns.push_back(std::move(column));
  }
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  WorkingRows out{*schema, {}};
  out.batches = {arrow::RecordBatch::Make(out.schema->to_arrow(), length, std::move(columns))};
  return out;
}

}  // namespace kw::exec::driver
