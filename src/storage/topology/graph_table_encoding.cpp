/*
 * Turns Arrow schemas and values into a canonical byte sequence through a CanonicalWriter. Fields
 * and types are written as tag bytes with their parameters, and values as a presence byte followed
 * by their content, both recursing into nested types. Differences of storage, such as dictionary
 * encoding or 32-bit against 64-bit offsets, leave no trace in the output, so equal data gives
 * equal bytes. The tags, the widths and the order of the writes are the format: changing one of
 * them changes any digest taken over the bytes. Unsupported types and writer failures come back as
 * validation errors.
 */
#include "storage/topology/graph_table_encoding.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <arrow/api.h>

#include "contract/type_name.h"

namespace kw::storage {

namespace {

KwError mismatch() { return KwError::validation("graph Arrow array/type mismatch"); }

// The codes are spelled out instead of cast from Arrow's enum, so the written bytes do not depend
// on how the library numbers its units.
Status put_unit(CanonicalWriter& writer, arrow::TimeUnit::type unit) {
  uint8_t code = 0;
  switch (unit) {
    case arrow::TimeUnit::SECOND:
      code = 0;
      break;
    case arrow::TimeUnit::MILLI:
      code = 1;
      break;
    case arrow::TimeUnit::MICRO:
      code = 2;
      break;
    case arrow::TimeUnit::NANO:
      code = 3;
      break;
  }
  return canonical_put(writer.put_u8(code));
}

// Arrow marks a timestamp without a zone by an empty string, which becomes nullopt here. The
// returned view points into the type, so the type must outlive it.
std::optional<std::string_view> zone_of(const arrow::TimestampType& type) {
  if (type.timezone().empty()) return std::nullopt;
  return std::string_view(type.timezone());
}

}  // namespace

// Bridges the writer's error type to Status, so that writes can be chained with the other checks
// in this code.
Status canonical_put(CanonicalResult<void> result) {
  if (!result) return fail(canonical_error_to_validation(result.error()));
  return ok();
}

KwError canonical_error_to_validation(const CanonicalError& error) {
  return KwError::validation(error.to_string());
}

// Matches these spellings exactly, so "utc" fails. No zone at all is accepted as well. The zone is
// checked but not written, so a timestamp column has the same type bytes under each accepted
// spelling.
Status check_canonical_utc(std::optional<std::string_view> zone) {
  if (!zone || *zone == "Z" || *zone == "UTC" || *zone == "+00:00" || *zone == "Etc/UTC") {
    return ok();
  }
  return fail(KwError::validation("graph timestamp timezone is not canonical UTC"));
}

// Writes name, nullability and type in that order. A required INT64 field "id" becomes the text
// "id", then 0, then 0x13. Together with encode_graph_data_type it recurses through nested types,
// and so the names and nullability of inner fields count too.
Status encode_graph_field(CanonicalWriter& writer, const arrow::Field& field) {
  KW_TRY(canonical_put(writer.put_text(field.name())));
  KW_TRY(canonical_put(writer.put_u8(field.nullable() ? 1 : 0)));
  return encode_graph_data_type(writer, *field.type());
}

Status encode_graph_data_type(CanonicalWriter& writer, const arrow::DataType& declared) {
  const arrow::DataType* type = &declared;
  // Dictionary encoding is a storage choice, so the value type is what gets described: a
  // dictionary of strings is written as 0x30, like a plain string column. The loop also unwraps a
  // dictionary whose values are themselves dictionaries.
  while (type->id() == arrow::Type::DICTIONARY) {
    type = static_cast<const arrow::DictionaryType&>(*type).value_type().get();
  }
  switch (type->id()) {
    case arrow::Type::BOOL:
      return canonical_put(writer.put_u8(0x02));
    case arrow::Type::INT32:
      return canonical_put(writer.put_u8(0x12));
    case arrow::Type::INT64:
      return canonical_put(writer.put_u8(0x13));
    case arrow::Type::UINT32:
      return canonical_put(writer.put_u8(0x16));
    case arrow::Type::UINT64:
      return canonical_put(writer.put_u8(0x17));
    case arrow::Type::FLOAT:
      return canonical_put(writer.put_u8(0x21));
    case arrow::Type::DOUBLE:
      return canonical_put(writer.put_u8(0x22));
    case arrow::Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(*type);
      // Checked before the tag is written, so a zone that is refused adds nothing for this type.
      KW_TRY(check_canonical_utc(zone_of(ts)));
      KW_TRY(canonical_put(writer.put_u8(0x52)));
      return put_unit(writer, ts.unit());
    }
    case arrow::Type::TIME64:
      KW_TRY(canonical_put(writer.put_u8(0x53)));
      return put_unit(writer, static_cast<const arrow::Time64Type&>(*type).unit());
    case arrow::Type::BINARY:
    // Both offset widths share a tag, because the offset size says nothing about the data. The
    // string and list pairs below are treated alike.
    case arrow::Type::LARGE_BINARY:
      return canonical_put(writer.put_u8(0x31));
    case arrow::Type::FIXED_SIZE_BINARY: {
      KW_TRY(canonical_put(writer.put_u8(0x32)));
      const int32_t width = static_cast<const arrow::FixedSizeBinaryType&>(*type).byte_width();
      // A negative number would turn into a huge one in the unsigned cast, hence the test first. A
      // width of 16 is written as 0x32 followed by the 32-bit value 16.
      if (width < 0) return fail(KwError::validation("negative fixed-size binary width"));
      return canonical_put(writer.put_u32(static_cast<uint32_t>(width)));
    }
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
      return canonical_put(writer.put_u8(0x30));
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
      KW_TRY(canonical_put(writer.put_u8(0x60)));
      return encode_graph_field(writer, *type->field(0));
    case arrow::Type::FIXED_SIZE_LIST: {
      KW_TRY(canonical_put(writer.put_u8(0x61)));
      const int32_t size = static_cast<const arrow::FixedSizeListType&>(*type).list_size();
      if (size < 0) return fail(KwError::validation("negative fixed-list length"));
      KW_TRY(canonical_put(writer.put_u32(static_cast<uint32_t>(size))));
      return encode_graph_field(writer, *type->field(0));
    }
    case arrow::Type::STRUCT: {
      KW_TRY(canonical_put(writer.put_u8(0x62)));
      if (static_cast<uint64_t>(type->num_fields()) > UINT32_MAX) {
        return fail(KwError::validation("struct field count exceeds UInt32"));
      }
      // The count goes ahead of the fields, so a reader of the bytes can tell where the struct
      // ends and the next field of an enclosing struct begins.
      KW_TRY(canonical_put(writer.put_u32(static_cast<uint32_t>(type->num_fields()))));
      for (const auto& field : type->fields()) KW_TRY(encode_graph_field(writer, *field));
      return ok();
    }
    default:
      return fail(KwError::validation("unsupported graph Arrow type " + type_name(*type)));
  }
}

// Puts a presence byte before the value: a null is the single byte 0, and an INT32 of 7 is 1
// followed by the 32-bit value 7. The 1 is written for non-nullable fields too, so the layout of a
// value does not vary with nullability. A null in a non-nullable field fails.
Status encode_nullable_value(CanonicalWriter& writer, const arrow::DataType& type,
                             const arrow::Array& array, int64_t row, bool nullable) {
  if (array.IsNull(row)) {
    if (!nullable) return fail(KwError::validation("non-nullable graph field contains null"));
    return canonical_put(writer.put_u8(0));
  }
  KW_TRY(canonical_put(writer.put_u8(1)));
  return encode_graph_value(writer, type, array, row);
}

Status encode_list_items(CanonicalWriter& writer, const arrow::Field& item_field,
                         const arrow::Array& items) {
  return encode_list_items(writer, item_field, items, 0, items.length());
}

// Writes the item count, then the items, so ["a"], ["b"] and ["a", "b"], [] differ. `first` and
// `count` address a range of the shared child array: first 3 and count 2 write the number 2 and
// then items 3 and 4. An empty list is just the count 0.
Status encode_list_items(CanonicalWriter& writer, const arrow::Field& item_field,
                         const arrow::Array& values, int64_t first, int64_t count) {
  KW_TRY(canonical_put(writer.put_u64(static_cast<uint64_t>(count))));
  for (int64_t i = first; i < first + count; ++i) {
    KW_TRY(encode_nullable_value(writer, *item_field.type(), values, i, item_field.nullable()));
  }
  return ok();
}

// Expects a row that is not null; encode_nullable_value tests that before calling. `type` is the
// declared type and steers the encoding, while `array` supplies the data, so the two have to
// agree.
Status encode_graph_value(CanonicalWriter& writer, const arrow::DataType& type,
                          const arrow::Array& array, int64_t row) {
  if (type.id() == arrow::Type::DICTIONARY) {
    if (array.type_id() != arrow::Type::DICTIONARY) return fail(mismatch());
    const auto& dict = static_cast<const arrow::DictionaryArray&>(array);
    const auto& value_type = *static_cast<const arrow::DictionaryType&>(type).value_type();
    // Follows the index to the stored value and encodes that. With dictionary ["a", "b"] and index
    // 1 in the row, the bytes are those of a plain "b".
    return encode_graph_value(writer, value_type, *dict.dictionary(), dict.GetValueIndex(row));
  }
  if (type.id() == arrow::Type::TIMESTAMP) {
    KW_TRY(check_canonical_utc(zone_of(static_cast<const arrow::TimestampType&>(type))));
  }
  if (type.id() == arrow::Type::TIME64) {
    const auto unit = static_cast<const arrow::Time64Type&>(type).unit();
    if (unit != arrow::TimeUnit::MICRO && unit != arrow::TimeUnit::NANO) {
      return fail(KwError::validation("Time64 must use microsecond or nanosecond units"));
    }
  }
  // This first switch guards the unchecked casts in the second one. It compares type ids, not
  // parameters, so units and widths must already match the declared type. A type added below has
  // to be listed here as well, or it is refused.
  switch (type.id()) {
    case arrow::Type::BOOL:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::TIMESTAMP:
    case arrow::Type::TIME64:
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::FIXED_SIZE_BINARY:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::STRUCT:
      if (array.type_id() != type.id()) return fail(mismatch());
      break;
    default:
      return fail(KwError::validation("unsupported graph Arrow value " + type_name(type)));
  }
  switch (type.id()) {
    case arrow::Type::BOOL:
      return canonical_put(
          writer.put_u8(static_cast<const arrow::BooleanArray&>(array).Value(row) ? 1 : 0));
    case arrow::Type::INT32:
      // The cast to unsigned keeps the two's complement bits, so -1 is written as 0xFFFFFFFF.
      // INT64 works the same way at 64 bits.
      return canonical_put(writer.put_u32(
          static_cast<uint32_t>(static_cast<const arrow::Int32Array&>(array).Value(row))));
    case arrow::Type::INT64:
      return canonical_put(writer.put_u64(
          static_cast<uint64_t>(static_cast<const arrow::Int64Array&>(array).Value(row))));
    case arrow::Type::UINT32:
      return canonical_put(
          writer.put_u32(static_cast<const arrow::UInt32Array&>(array).Value(row)));
    case arrow::Type::UINT64:
      return canonical_put(
          writer.put_u64(static_cast<const arrow::UInt64Array&>(array).Value(row)));
    case arrow::Type::FLOAT: {
      const float v = static_cast<const arrow::FloatArray&>(array).Value(row);
      // Equal values can have different bits, so they are folded first. NaNs of any sign or
      // payload become one pattern, and -0.0, which equals 0.0 but has its sign bit set, becomes
      // 0. Other values keep their bits: 1.0 is 0x3F800000.
      const uint32_t bits =
          std::isnan(v) ? 0x7FC00000u : v == 0.0f ? 0u : std::bit_cast<uint32_t>(v);
      return canonical_put(writer.put_u32(bits));
    }
    case arrow::Type::DOUBLE: {
      const double v = static_cast<const arrow::DoubleArray&>(array).Value(row);
      // The same folding as for FLOAT, with the 64-bit patterns.
      const uint64_t bits =
          std::isnan(v) ? 0x7FF8000000000000ull : v == 0.0 ? 0ull : std::bit_cast<uint64_t>(v);
      return canonical_put(writer.put_u64(bits));
    }
    case arrow::Type::TIMESTAMP:
    case arrow::Type::TIME64:
      // Both types store plain 64-bit integers in buffer 1, so one read serves them; GetValues
      // already adds the offset of a sliced array. The unit is not part of the value bytes, as
      // encode_graph_data_type writes it with the type.
      return canonical_put(
          writer.put_u64(static_cast<uint64_t>(array.data()->GetValues<int64_t>(1)[row])));
    case arrow::Type::BINARY:
    case arrow::Type::STRING: {
      // StringArray derives from BinaryArray, so the cast holds for both types. The declared type
      // then decides between a text and a binary write.
      const std::string_view v = static_cast<const arrow::BinaryArray&>(array).GetView(row);
      return canonical_put(
          type.id() == arrow::Type::STRING
              ? writer.put_text(v)
              : writer.put_binary({reinterpret_cast<const uint8_t*>(v.data()), v.size()}));
    }
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::LARGE_STRING: {
      // Differs from the case above only in the 64-bit offsets of the array. The writer calls are
      // the same, so equal content gives the same bytes as in the 32-bit form.
      const std::string_view v = static_cast<const arrow::LargeBinaryArray&>(array).GetView(row);
      return canonical_put(
          type.id() == arrow::Type::LARGE_STRING
              ? writer.put_text(v)
              : writer.put_binary({reinterpret_cast<const uint8_t*>(v.data()), v.size()}));
    }
    // Reads exactly byte_width bytes, since a fixed-size value has no length of its own. The width
    // is recorded with the type.
    case arrow::Type::FIXED_SIZE_BINARY: {
      const auto& fsb = static_cast<const arrow::FixedSizeBinaryArray&>(array);
      return canonical_put(writer.put_bytes(
          std::span<const uint8_t>(fsb.GetValue(row), static_cast<size_t>(fsb.byte_width()))));
    }
    // value_offset counts from the start of the child array, also when the list array is a slice,
    // so it fits the unsliced values().
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(array);
      // The items read in place: a slice per row costs more than encoding them.
      return encode_list_items(writer, *type.field(0), *list.values(), list.value_offset(row),
                               list.value_length(row));
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(array);
      // The items read in place: a slice per row costs more than encoding them.
      return encode_list_items(writer, *type.field(0), *list.values(), list.value_offset(row),
                               list.value_length(row));
    }
    // Offsets follow from the size: in an unsliced array of lists of 3, row 2 covers items 6 to 8.
    // The item count is written for every row, as for the other lists, although the type records
    // it too.
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
      // The items read in place: a slice per row costs more than encoding them.
      return encode_list_items(writer, *type.field(0), *list.values(), list.value_offset(row),
                               list.value_length(row));
    }
    // Fields are written in declared order without names, which belong to the type.
    // StructArray::field applies the struct's own slice to the child, so the same row number is
    // valid there. Each field has its own presence byte, while a null struct has been handled by
    // the caller.
    case arrow::Type::STRUCT: {
      const auto& s = static_cast<const arrow::StructArray&>(array);
      const int count = std::min(type.num_fields(), s.num_fields());
      for (int i = 0; i < count; ++i) {
        const arrow::Field& field = *type.field(i);
        KW_TRY(encode_nullable_value(writer, *field.type(), *s.field(i), row, field.nullable()));
      }
      return ok();
    }
    default:
      return fail(KwError::validation("unsupported graph Arrow value " + type_name(type)));
  }
}

}  // namespace kw::storage
