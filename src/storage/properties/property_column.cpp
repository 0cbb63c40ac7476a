/*
 * Builds the Arrow array of a property column by sending one value per row through a builder made
 * from the column's type. The row-based functions gather pointers to the values and end in
 * build_property_values_column, which calls append_value for each; append_value recurses for list
 * items and variant members. Builders are cast without a check, so the casts hold only while
 * property_column_arrow_type gives the layout written here. A successful append adds exactly one
 * element to the builder and to each struct child, which keeps parent and children equally long.
 */
#include "storage/properties/property_column.h"

#include <arrow/api.h>

#include "contract/arrow_status.h"
#include "storage/properties/property_text.h"

namespace kw::storage {

namespace {

using Kind = PropertyColumnType::Kind;

template <typename Builder>
Builder& as(arrow::ArrayBuilder& builder) {
  return static_cast<Builder&>(builder);
}

// A null struct row carries nulls in every child (the non-nullable heterogeneous tag 0).
arrow::Status append_null_struct(arrow::StructBuilder& builder, bool has_tag) {
  // Append on a struct builder marks only the struct's own validity, so the loop must still give
  // each child one element; a child left out would end up shorter than its parent.
  ARROW_RETURN_NOT_OK(builder.Append(false));
  for (int i = 0; i < builder.num_fields(); ++i) {
    if (i == 0 && has_tag) {
      ARROW_RETURN_NOT_OK(as<arrow::Int8Builder>(*builder.field_builder(0)).Append(0));
    } else {
      ARROW_RETURN_NOT_OK(builder.field_builder(i)->AppendNull());
    }
  }
  return arrow::Status::OK();
}

arrow::Status append_value(arrow::ArrayBuilder& builder, const PropertyColumnType& type,
                           const PropertyValue* value);

// Writes the tag in field 0 and the value in field tag + 1, with nulls in the other three. A
// string gets tag 2, so child 3 takes the text and children 1, 2 and 4 a null. Kinds other than
// int, float and string take the last arm, which dereferences get<bool>(), so append_value must
// have checked the fit first.
arrow::Status append_het(arrow::StructBuilder& builder, const PropertyValue& value) {
  int tag = 0;
  switch (value.kind()) {
    case PropertyKind::kInt:
      tag = 0;
      break;
    case PropertyKind::kFloat:
      tag = 1;
      break;
    case PropertyKind::kString:
      tag = 2;
      break;
    default:
      tag = 3;
      break;
  }
  ARROW_RETURN_NOT_OK(builder.Append(true));
  ARROW_RETURN_NOT_OK(as<arrow::Int8Builder>(*builder.field_builder(0)).Append(tag));
  for (int child = 1; child <= 4; ++child) {
    arrow::ArrayBuilder& b = *builder.field_builder(child);
    if (child - 1 != tag) {
      ARROW_RETURN_NOT_OK(b.AppendNull());
      continue;
    }
    switch (tag) {
      case 0:
        ARROW_RETURN_NOT_OK(as<arrow::Int64Builder>(b).Append(*value.get<int64_t>()));
        break;
      case 1:
        ARROW_RETURN_NOT_OK(as<arrow::DoubleBuilder>(b).Append(*value.get<double>()));
        break;
      case 2:
        ARROW_RETURN_NOT_OK(as<arrow::StringBuilder>(b).Append(*value.get<std::string>()));
        break;
      default:
        ARROW_RETURN_NOT_OK(as<arrow::BooleanBuilder>(b).Append(*value.get<bool>()));
        break;
    }
  }
  return arrow::Status::OK();
}

arrow::Status append_variant(arrow::StructBuilder& builder, const PropertyColumnType& type,
                             const PropertyValue& value) {
  // The tag is the member's index in type.children, and member i lives in struct field i + 1. With
  // members int and date, a date gets tag 1 and goes to field 2, while field 1 gets a null. The
  // result is dereferenced unchecked, so this must run only after append_value's fit check.
  const auto tag = static_cast<int8_t>(*variant_member_of(value, type));
  ARROW_RETURN_NOT_OK(builder.Append(true));
  ARROW_RETURN_NOT_OK(as<arrow::Int8Builder>(*builder.field_builder(0)).Append(tag));
  for (size_t i = 0; i < type.children.size(); ++i) {
    arrow::ArrayBuilder& child = *builder.field_builder(static_cast<int>(i) + 1);
    if (static_cast<int8_t>(i) == tag) {
      ARROW_RETURN_NOT_OK(append_value(child, type.children[i], &value));
    } else {
      // Going through append_value with a null pointer, not AppendNull on the child, gives a plain
      // struct member nulls in its own children too, where Arrow would put empty values.
      ARROW_RETURN_NOT_OK(append_value(child, type.children[i], nullptr));
    }
  }
  return arrow::Status::OK();
}

// Writes a valid struct whose child i gets value i, so builders and values must be listed in the
// type's field order. The fold runs left to right, which makes index++ step through the fields; it
// goes on after a failed append, and status keeps the first error.
template <typename... Builders, typename... Values>
arrow::Status append_struct(arrow::ArrayBuilder& builder, Values... values) {
  auto& s = as<arrow::StructBuilder>(builder);
  ARROW_RETURN_NOT_OK(s.Append(true));
  int index = 0;
  arrow::Status status;
  ((status &= as<Builders>(*s.field_builder(index++)).Append(values)), ...);
  return status;
}

arrow::Status append_value(arrow::ArrayBuilder& builder, const PropertyColumnType& type,
                           const PropertyValue* value) {
  // A null pointer and a value the type cannot hold both end as a null here, and the unchecked
  // dereferences in the second switch rely on this test.
  const bool present = value != nullptr && property_value_fits(*value, type);
  if (!present) {
    switch (type.kind) {
      case Kind::kHeterogeneous:
        return append_null_struct(as<arrow::StructBuilder>(builder), true);
      case Kind::kDuration:
      case Kind::kDate:
      case Kind::kLocalDateTime:
      case Kind::kTime:
      case Kind::kDateTime:
        return append_null_struct(as<arrow::StructBuilder>(builder), false);
      default:
        return builder.AppendNull();
    }
  }
  switch (type.kind) {
    case Kind::kInt64:
      return as<arrow::Int64Builder>(builder).Append(*value->get<int64_t>());
    case Kind::kFloat64:
      return as<arrow::DoubleBuilder>(builder).Append(*value->get<double>());
    case Kind::kBoolean:
      return as<arrow::BooleanBuilder>(builder).Append(*value->get<bool>());
    case Kind::kUtf8:
      if (const std::string* text = value->get<std::string>()) {
        return as<arrow::StringBuilder>(builder).Append(*text);
      }
      // Where a value of another kind fits a text column, its rendered text is stored, and
      // decoding the cell gives back a string.
      return as<arrow::StringBuilder>(builder).Append(property_value_text(*value));
    case Kind::kUntyped:
      return builder.AppendNull();
    case Kind::kHeterogeneous:
      if (type.is_tagged_variant()) {
        return append_variant(as<arrow::StructBuilder>(builder), type, *value);
      }
      return append_het(as<arrow::StructBuilder>(builder), *value);
    case Kind::kDuration: {
      const auto& d = *value->get<DurationValue>();
      return append_struct<arrow::Int64Builder, arrow::Int64Builder, arrow::Int64Builder,
                           arrow::Int64Builder>(builder, d.months, d.days, d.seconds, d.nanos);
    }
    case Kind::kTimestamp:
      return as<arrow::TimestampBuilder>(builder).Append(value->get<TimestampValue>()->micros);
    case Kind::kDate:
      return append_struct<arrow::Int64Builder>(builder, value->get<DateValue>()->days);
    case Kind::kLocalDateTime: {
      const auto& v = *value->get<LocalDateTimeValue>();
      return append_struct<arrow::Int64Builder, arrow::Time64Builder>(builder, v.date, v.time);
    }
    case Kind::kLocalTime:
      return as<arrow::Time64Builder>(builder).Append(value->get<LocalTimeValue>()->nanos);
    case Kind::kTime: {
      const auto& v = *value->get<TimeValue>();
      return append_struct<arrow::Time64Builder, arrow::Int32Builder>(builder, v.time, v.offset);
    }
    case Kind::kDateTime: {
      const auto& v = *value->get<DateTimeValue>();
      // Written out instead of through append_struct because the zone may be missing, and
      // append_struct can append only values, not a null.
      auto& s = as<arrow::StructBuilder>(builder);
      ARROW_RETURN_NOT_OK(s.Append(true));
      ARROW_RETURN_NOT_OK(as<arrow::Int64Builder>(*s.field_builder(0)).Append(v.date));
      ARROW_RETURN_NOT_OK(as<arrow::Time64Builder>(*s.field_builder(1)).Append(v.time));
      ARROW_RETURN_NOT_OK(as<arrow::Int32Builder>(*s.field_builder(2)).Append(v.offset));
      auto& zone = as<arrow::StringBuilder>(*s.field_builder(3));
      return v.zone ? zone.Append(*v.zone) : zone.AppendNull();
    }
    case Kind::kList: {
      auto& list = as<arrow::ListBuilder>(builder);
      // Opens the list at the current end of the item builder, so it must come before the items.
      // An item the element type cannot hold becomes a null item, and the list keeps its length.
      // An empty list stays valid, unlike a null one.
      ARROW_RETURN_NOT_OK(list.Append(true));
      for (const PropertyValue& item : value->get<ListValue>()->items) {
        ARROW_RETURN_NOT_OK(append_value(*list.value_builder(), type.element(), &item));
      }
      return arrow::Status::OK();
    }
  }
  return builder.AppendNull();
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> build_property_values_column(
    const PropertyColumnType& type, std::span<const PropertyValue* const> values) {
  std::unique_ptr<arrow::ArrayBuilder> builder;
  KW_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), property_column_arrow_type(type),
                                  &builder));
  const auto to_storage = [](const arrow::Status& s) { return from_arrow(s, &KwError::storage); };
  if (arrow::Status s = builder->Reserve(static_cast<int64_t>(values.size())); !s.ok()) {
    return fail(to_storage(s));
  }
  for (const PropertyValue* value : values) {
    if (arrow::Status s = append_value(*builder, type, value); !s.ok()) return fail(to_storage(s));
  }
  std::shared_ptr<arrow::Array> array;
  if (arrow::Status s = builder->Finish(&array); !s.ok()) return fail(to_storage(s));
  return array;
}

Result<std::shared_ptr<arrow::Array>> build_property_column(std::string_view name,
                                                            const PropertyColumnType& type,
                                                            std::span<const PropertyRow> rows) {
  // The pointers lead into the rows' own property maps and are used only during this call, so the
  // values are not copied on the way. A row without the name still gets a slot, to keep element i
  // matched to row i.
  std::vector<const PropertyValue*> values;
  values.reserve(rows.size());
  for (const PropertyRow& row : rows) {
    const auto it = row.properties.find(name);
    values.push_back(it == row.properties.end() ? nullptr : &it->second);
  }
  return build_property_values_column(type, values);
}

Result<std::shared_ptr<arrow::Array>> build_het_column(std::string_view name,
                                                       std::span<const PropertyRow> rows) {
  return build_property_column(
      name, PropertyColumnType::of(PropertyColumnType::Kind::kHeterogeneous), rows);
}

}  // namespace kw::storage
