#include "knowledge/canonical_table_digest.h"

#include <array>
#include <bit>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "runtime/cpu_count.h"
#include "runtime/side_thread.h"

// The graph projection fingerprint (storage/topology/graph_table_encoding) has a similar cell
// form but not the same bytes: it writes the timestamp unit and raw unit values where this
// stream writes a time-zone flag and microseconds, gives fixed-size lists a count, has no field
// metadata and accepts Time64. Both forms are persisted, so they stay apart.

namespace kw::knowledge {

namespace {

using Void = CanonicalArrowResult<void>;

constexpr std::string_view kTableTag = "KWT1";
constexpr std::string_view kSchemaTag = "KWS1";

Void put(CanonicalResult<void> result) {
  if (!result) return std::unexpected(CanonicalArrowError::canonical(result.error()));
  return {};
}

std::unexpected<CanonicalArrowError> invalid(const char* detail) {
  return std::unexpected(CanonicalArrowError::invalid_table(detail));
}

std::unexpected<CanonicalArrowError> inexact() {
  return std::unexpected(CanonicalArrowError::inexact_temporal());
}

std::unexpected<CanonicalArrowError> unsupported(const arrow::DataType& type) {
  return std::unexpected(CanonicalArrowError::unsupported_type(type));
}

// ---- metadata ----------------------------------------------------------------------------

enum class KeyClass : uint8_t { kRetained, kIgnored, kUnclassified };

constexpr std::string_view kNamespace = "knotwright.";
constexpr std::string_view kContractPrefix = "knotwright.contract.";
constexpr std::array<std::string_view, 11> kRetainedKeys = {
    "knotwright.verb",
    "knotwright.seed",
    "knotwright.algorithm",
    "knotwright.algorithm_version",
    "knotwright.algorithm_schema_version",
    "knotwright.dimensions",
    "knotwright.rng_version",
    "knotwright.rng_derivation",
    "knotwright.valid_time.policy",
    "knotwright.search_schema_version",
    "knotwright.base_snapshot_unchanged",
};
// Per-result annotations that say how a result was asked for, not what it holds.
constexpr std::array<std::string_view, 3> kIgnoredKeys = {
    "knotwright.ontology_version",
    "knotwright.ontology_mode",
    "knotwright.query_id",
};

KeyClass classify_key(std::string_view key) {
  if (!key.starts_with(kNamespace)) return KeyClass::kIgnored;
  if (key.starts_with(kContractPrefix)) return KeyClass::kRetained;
  for (std::string_view retained : kRetainedKeys) {
    if (key == retained) return KeyClass::kRetained;
  }
  for (std::string_view ignored : kIgnoredKeys) {
    if (key == ignored) return KeyClass::kIgnored;
  }
  return KeyClass::kUnclassified;
}

Void put_metadata(CanonicalWriter& writer,
                  const std::shared_ptr<const arrow::KeyValueMetadata>& metadata) {
  // std::string orders by char_traits<char>, which compares bytes as unsigned: key byte order.
  std::map<std::string, std::string, std::less<>> retained;
  if (metadata) {
    for (int64_t i = 0; i < metadata->size(); ++i) {
      const std::string& key = metadata->key(i);
      switch (classify_key(key)) {
        case KeyClass::kRetained:
          retained.insert_or_assign(key, metadata->value(i));
          break;
        case KeyClass::kIgnored:
          break;
        case KeyClass::kUnclassified:
          return std::unexpected(CanonicalArrowError::unclassified_metadata_key(key));
      }
    }
  }
  if (retained.size() > UINT32_MAX) return invalid("metadata entry count");
  KW_TRY(put(writer.put_u32(static_cast<uint32_t>(retained.size()))));
  for (const auto& [key, value] : retained) {
    KW_TRY(put(writer.put_text(key)));
    KW_TRY(put(writer.put_text(value)));
  }
  return {};
}

// ---- types -------------------------------------------------------------------------------

bool is_utc(const std::string& zone) {
  return zone == "Z" || zone == "UTC" || zone == "+00:00" || zone == "Etc/UTC";
}

const arrow::DataType& undictionary(const arrow::DataType& declared) {
  const arrow::DataType* type = &declared;
  while (type->id() == arrow::Type::DICTIONARY) {
    type = static_cast<const arrow::DictionaryType&>(*type).value_type().get();
  }
  return *type;
}

Void put_field(CanonicalWriter& writer, const arrow::Field& field);

Void put_type(CanonicalWriter& writer, const arrow::DataType& declared) {
  const arrow::DataType& type = undictionary(declared);
  switch (type.id()) {
    case arrow::Type::BOOL: return put(writer.put_u8(0x02));
    case arrow::Type::INT32: return put(writer.put_u8(0x12));
    case arrow::Type::INT64: return put(writer.put_u8(0x13));
    case arrow::Type::UINT32: return put(writer.put_u8(0x16));
    case arrow::Type::UINT64: return put(writer.put_u8(0x17));
    case arrow::Type::FLOAT: return put(writer.put_u8(0x21));
    case arrow::Type::DOUBLE: return put(writer.put_u8(0x22));
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: return put(writer.put_u8(0x30));
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY: return put(writer.put_u8(0x31));
    case arrow::Type::FIXED_SIZE_BINARY: {
      const int32_t width = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
      if (width < 0) return invalid("fixed binary width is negative");
      KW_TRY(put(writer.put_u8(0x32)));
      return put(writer.put_u32(static_cast<uint32_t>(width)));
    }
    case arrow::Type::TIMESTAMP: {
      const std::string& zone = static_cast<const arrow::TimestampType&>(type).timezone();
      // Arrow has no distinct empty zone: an empty text means no zone at all.
      if (!zone.empty() && !is_utc(zone)) return inexact();
      KW_TRY(put(writer.put_u8(0x52)));
      return put(writer.put_u8(zone.empty() ? 0 : 1));
    }
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
      KW_TRY(put(writer.put_u8(0x60)));
      return put_field(writer, *type.field(0));
    case arrow::Type::FIXED_SIZE_LIST: {
      const int32_t length = static_cast<const arrow::FixedSizeListType&>(type).list_size();
      if (length < 0) return invalid("fixed list length is negative");
      KW_TRY(put(writer.put_u8(0x61)));
      KW_TRY(put(writer.put_u32(static_cast<uint32_t>(length))));
      return put_field(writer, *type.field(0));
    }
    case arrow::Type::STRUCT: {
      if (static_cast<uint64_t>(type.num_fields()) > UINT32_MAX) {
        return invalid("struct child count");
      }
      KW_TRY(put(writer.put_u8(0x62)));
      KW_TRY(put(writer.put_u32(static_cast<uint32_t>(type.num_fields()))));
      for (const auto& child : type.fields()) KW_TRY(put_field(writer, *child));
      return {};
    }
    default: return unsupported(type);
  }
}

Void put_field(CanonicalWriter& writer, const arrow::Field& field) {
  KW_TRY(put(writer.put_text(field.name())));
  KW_TRY(put(writer.put_u8(field.nullable() ? 1 : 0)));
  KW_TRY(put_type(writer, *field.type()));
  return put_metadata(writer, field.metadata());
}

Void put_schema(CanonicalWriter& writer, const arrow::Schema& schema) {
  KW_TRY(put(writer.put_bytes(kSchemaTag)));
  if (static_cast<uint64_t>(schema.num_fields()) > UINT32_MAX) return invalid("field count");
  KW_TRY(put(writer.put_u32(static_cast<uint32_t>(schema.num_fields()))));
  for (const auto& field : schema.fields()) KW_TRY(put_field(writer, *field));
  return put_metadata(writer, schema.metadata());
}

// ---- values ------------------------------------------------------------------------------

CanonicalArrowResult<int64_t> to_micros(int64_t value, arrow::TimeUnit::type unit) {
  int64_t micros = 0;
  switch (unit) {
    case arrow::TimeUnit::SECOND:
      if (__builtin_mul_overflow(value, int64_t{1'000'000}, &micros)) return inexact();
      return micros;
    case arrow::TimeUnit::MILLI:
      if (__builtin_mul_overflow(value, int64_t{1'000}, &micros)) return inexact();
      return micros;
    case arrow::TimeUnit::MICRO: return value;
    case arrow::TimeUnit::NANO:
      if (value % 1'000 != 0) return inexact();
      return value / 1'000;
  }
  return inexact();
}

std::span<const uint8_t> as_bytes(std::string_view view) {
  return {reinterpret_cast<const uint8_t*>(view.data()), view.size()};
}

bool supported_value_type(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::BOOL:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::TIMESTAMP:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::FIXED_SIZE_BINARY:
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::STRUCT: return true;
    default: return false;
  }
}

Void put_cell(CanonicalWriter& writer, const arrow::DataType& type, bool nullable,
              const arrow::Array& array, int64_t row);

template <typename ListArray>
Void put_list_items(CanonicalWriter& writer, const arrow::Field& item, const ListArray& list,
                    int64_t row, bool with_count) {
  const int64_t start = list.value_offset(row);
  const int64_t count = list.value_length(row);
  if (with_count) KW_TRY(put(writer.put_u64(static_cast<uint64_t>(count))));
  const arrow::Array& values = *list.values();
  for (int64_t i = start; i < start + count; ++i) {
    KW_TRY(put_cell(writer, *item.type(), item.nullable(), values, i));
  }
  return {};
}

Void put_present_value(CanonicalWriter& writer, const arrow::DataType& type,
                       const arrow::Array& array, int64_t row) {
  switch (type.id()) {
    case arrow::Type::BOOL:
      return put(writer.put_u8(static_cast<const arrow::BooleanArray&>(array).Value(row) ? 1 : 0));
    case arrow::Type::INT32:
      return put(writer.put_u32(
          static_cast<uint32_t>(static_cast<const arrow::Int32Array&>(array).Value(row))));
    case arrow::Type::INT64:
      return put(writer.put_u64(
          static_cast<uint64_t>(static_cast<const arrow::Int64Array&>(array).Value(row))));
    case arrow::Type::UINT32:
      return put(writer.put_u32(static_cast<const arrow::UInt32Array&>(array).Value(row)));
    case arrow::Type::UINT64:
      return put(writer.put_u64(static_cast<const arrow::UInt64Array&>(array).Value(row)));
    case arrow::Type::FLOAT: {
      const float v = static_cast<const arrow::FloatArray&>(array).Value(row);
      const uint32_t bits =
          std::isnan(v) ? 0x7FC00000u : (v == 0.0f ? 0u : std::bit_cast<uint32_t>(v));
      return put(writer.put_u32(bits));
    }
    case arrow::Type::DOUBLE: {
      const double v = static_cast<const arrow::DoubleArray&>(array).Value(row);
      const uint64_t bits = std::isnan(v) ? 0x7FF8000000000000ull
                                          : (v == 0.0 ? 0ull : std::bit_cast<uint64_t>(v));
      return put(writer.put_u64(bits));
    }
    case arrow::Type::TIMESTAMP: {
      if (!static_cast<const arrow::TimestampType&>(type).timezone().empty() &&
          !is_utc(static_cast<const arrow::TimestampType&>(type).timezone())) {
        return inexact();
      }
      // The values are in the unit of the array's own type.
      const auto& ts = static_cast<const arrow::TimestampArray&>(array);
      const auto unit = static_cast<const arrow::TimestampType&>(*ts.type()).unit();
      KW_ASSIGN_OR_RETURN(const int64_t micros, to_micros(ts.Value(row), unit));
      return put(writer.put_u64(static_cast<uint64_t>(micros)));
    }
    case arrow::Type::STRING:
      return put(writer.put_text(static_cast<const arrow::StringArray&>(array).GetView(row)));
    case arrow::Type::LARGE_STRING:
      return put(writer.put_text(static_cast<const arrow::LargeStringArray&>(array).GetView(row)));
    case arrow::Type::BINARY:
      return put(writer.put_binary(
          as_bytes(static_cast<const arrow::BinaryArray&>(array).GetView(row))));
    case arrow::Type::LARGE_BINARY:
      return put(writer.put_binary(
          as_bytes(static_cast<const arrow::LargeBinaryArray&>(array).GetView(row))));
    case arrow::Type::FIXED_SIZE_BINARY: {
      const auto& fixed = static_cast<const arrow::FixedSizeBinaryArray&>(array);
      if (fixed.byte_width() != static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width()) {
        return invalid("Arrow array/type mismatch");
      }
      return put(writer.put_bytes(as_bytes(fixed.GetView(row))));
    }
    case arrow::Type::LIST:
      return put_list_items(writer, *type.field(0), static_cast<const arrow::ListArray&>(array),
                            row, true);
    case arrow::Type::LARGE_LIST:
      return put_list_items(writer, *type.field(0),
                            static_cast<const arrow::LargeListArray&>(array), row, true);
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
      if (list.list_type()->list_size() !=
          static_cast<const arrow::FixedSizeListType&>(type).list_size()) {
        return invalid("Arrow array/type mismatch");
      }
      return put_list_items(writer, *type.field(0), list, row, false);
    }
    case arrow::Type::STRUCT: {
      const auto& record = static_cast<const arrow::StructArray&>(array);
      if (record.num_fields() != type.num_fields()) return invalid("Arrow array/type mismatch");
      for (int i = 0; i < type.num_fields(); ++i) {
        const arrow::Field& child = *type.field(i);
        KW_TRY(put_cell(writer, *child.type(), child.nullable(), *record.field(i), row));
      }
      return {};
    }
    default: return unsupported(type);
  }
}

Void put_cell(CanonicalWriter& writer, const arrow::DataType& type, bool nullable,
              const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) {
    if (!nullable) return invalid("non-nullable Arrow field contains null");
    return put(writer.put_u8(0));
  }
  if (!supported_value_type(type.id())) return unsupported(type);
  if (array.type_id() != type.id()) return invalid("Arrow array/type mismatch");
  KW_TRY(put(writer.put_u8(1)));
  return put_present_value(writer, type, array, row);
}

Void ensure_cast_kernels() {
  static const arrow::Status status = arrow::compute::Initialize();
  if (!status.ok()) return std::unexpected(CanonicalArrowError::arrow(status.ToString()));
  return {};
}

// The columns of one batch in their logical types: a dictionary-encoded column is unpacked to
// its value type by one cast, every other column is read in place.
CanonicalArrowResult<std::vector<std::shared_ptr<arrow::Array>>> logical_columns(
    const arrow::RecordBatch& batch) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<size_t>(batch.num_columns()));
  for (int c = 0; c < batch.num_columns(); ++c) {
    std::shared_ptr<arrow::Array> column = batch.column(c);
    const arrow::DataType& declared = *batch.schema()->field(c)->type();
    if (declared.id() == arrow::Type::DICTIONARY &&
        column->type_id() == arrow::Type::DICTIONARY) {
      KW_TRY(ensure_cast_kernels());
      const auto& value_type = static_cast<const arrow::DictionaryType&>(declared).value_type();
      auto cast = arrow::compute::Cast(*column, value_type);
      if (!cast.ok()) return std::unexpected(CanonicalArrowError::arrow(cast.status().ToString()));
      column = std::move(cast).ValueUnsafe();
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

// A column whose every present value has one encoded width and needs no check per value: its
// cells are written straight from the Arrow buffer.
struct FixedColumn {
  enum class Kind : uint8_t { kBool, kBits32, kBits64, kFloat, kDouble, kBytes };
  Kind kind = Kind::kBits64;
  const arrow::Array* array = nullptr;
  const uint8_t* values = nullptr;  // first value of the array
  int32_t width = 0;                // encoded bytes of a present value, after its marker
};

std::optional<FixedColumn> fixed_column(const arrow::DataType& type, bool nullable,
                                        const arrow::Array& array) {
  if (array.type_id() != type.id()) return std::nullopt;
  // A null where none may be is reported by the cell path, with its own text.
  if (!nullable && array.null_count() > 0) return std::nullopt;
  FixedColumn c;
  c.array = &array;
  const auto& data = *array.data();
  const auto raw = [&](int width) {
    return data.buffers[1] ? data.buffers[1]->data() + data.offset * width : nullptr;
  };
  switch (type.id()) {
    case arrow::Type::BOOL:
      c.kind = FixedColumn::Kind::kBool;
      c.width = 1;
      return c;
    case arrow::Type::INT32:
    case arrow::Type::UINT32:
      c.kind = FixedColumn::Kind::kBits32;
      c.width = 4;
      c.values = raw(4);
      return c;
    case arrow::Type::FLOAT:
      c.kind = FixedColumn::Kind::kFloat;
      c.width = 4;
      c.values = raw(4);
      return c;
    case arrow::Type::INT64:
    case arrow::Type::UINT64:
      c.kind = FixedColumn::Kind::kBits64;
      c.width = 8;
      c.values = raw(8);
      return c;
    case arrow::Type::DOUBLE:
      c.kind = FixedColumn::Kind::kDouble;
      c.width = 8;
      c.values = raw(8);
      return c;
    case arrow::Type::TIMESTAMP: {
      const auto& declared = static_cast<const arrow::TimestampType&>(type);
      const auto& actual = static_cast<const arrow::TimestampType&>(*array.type());
      if (actual.unit() != arrow::TimeUnit::MICRO ||
          (!declared.timezone().empty() && !is_utc(declared.timezone()))) {
        return std::nullopt;
      }
      c.kind = FixedColumn::Kind::kBits64;
      c.width = 8;
      c.values = raw(8);
      return c;
    }
    case arrow::Type::FIXED_SIZE_BINARY: {
      const auto& fixed = static_cast<const arrow::FixedSizeBinaryArray&>(array);
      const int32_t width = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
      if (fixed.byte_width() != width) return std::nullopt;
      c.kind = FixedColumn::Kind::kBytes;
      c.width = width;
      c.values = raw(width);
      return c;
    }
    default:
      return std::nullopt;
  }
}

inline uint8_t* put_be32(uint8_t* out, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(out, &v, 4);
  return out + 4;
}
inline uint8_t* put_be64(uint8_t* out, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(out, &v, 8);
  return out + 8;
}

uint8_t* put_fixed_cell(uint8_t* out, const FixedColumn& c, int64_t row) {
  if (c.array->IsNull(row)) {
    *out = 0;
    return out + 1;
  }
  *out++ = 1;
  switch (c.kind) {
    case FixedColumn::Kind::kBool:
      *out = static_cast<const arrow::BooleanArray&>(*c.array).Value(row) ? 1 : 0;
      return out + 1;
    case FixedColumn::Kind::kBits32: {
      uint32_t v;
      std::memcpy(&v, c.values + row * 4, 4);
      return put_be32(out, v);
    }
    case FixedColumn::Kind::kFloat: {
      float f;
      std::memcpy(&f, c.values + row * 4, 4);
      return put_be32(out, std::isnan(f) ? 0x7FC00000u : (f == 0.0f ? 0u : std::bit_cast<uint32_t>(f)));
    }
    case FixedColumn::Kind::kBits64: {
      uint64_t v;
      std::memcpy(&v, c.values + row * 8, 8);
      return put_be64(out, v);
    }
    case FixedColumn::Kind::kDouble: {
      double d;
      std::memcpy(&d, c.values + row * 8, 8);
      return put_be64(out, std::isnan(d) ? 0x7FF8000000000000ull
                                         : (d == 0.0 ? 0ull : std::bit_cast<uint64_t>(d)));
    }
    case FixedColumn::Kind::kBytes:
      std::memcpy(out, c.values + row * c.width, static_cast<size_t>(c.width));
      return out + c.width;
  }
  return out;
}

// A column of variable width whose cells are still written straight from the Arrow buffers:
// text and binary (their bytes after a length), and lists of fixed-width items (a count, then
// the items' cells).
struct VarColumn {
  enum class Kind : uint8_t { kBytes, kList };
  Kind kind = Kind::kBytes;
  const arrow::Array* array = nullptr;
  const int32_t* offsets32 = nullptr;  // one of the two, by the offset width
  const int64_t* offsets64 = nullptr;
  const uint8_t* data = nullptr;  // the bytes of a text or binary column
  FixedColumn items;              // the items of a list column
  bool dense_items = false;       // list items without nulls

  int64_t begin(int64_t row) const { return offsets32 ? offsets32[row] : offsets64[row]; }
  int64_t end(int64_t row) const { return offsets32 ? offsets32[row + 1] : offsets64[row + 1]; }
};

// Every column of a batch on one columnar route: fixed or variable width.
struct ColumnPlan {
  bool fixed = true;
  FixedColumn f;
  VarColumn v;
};

// The variable-width form of a column, with the encoded size of its cells; nothing when one of
// its cells needs the cell route (a null where none may be, a value over its canonical limit, a
// nested or unsupported item type), which then reports the failure with its own text.
std::optional<VarColumn> var_column(const arrow::DataType& type, bool nullable,
                                    const arrow::Array& array, uint64_t& size) {
  if (array.type_id() != type.id()) return std::nullopt;
  if (!nullable && array.null_count() > 0) return std::nullopt;
  VarColumn c;
  c.array = &array;
  const auto& data = *array.data();
  uint64_t limit = 0;
  switch (type.id()) {
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
      limit = type.id() == arrow::Type::STRING ? kCanonicalTextLimit : kCanonicalBinaryLimit;
      c.offsets32 = static_cast<const arrow::BinaryArray&>(array).raw_value_offsets();
      c.data = data.buffers[2] ? data.buffers[2]->data() : nullptr;
      break;
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
      limit = type.id() == arrow::Type::LARGE_STRING ? kCanonicalTextLimit : kCanonicalBinaryLimit;
      c.offsets64 = static_cast<const arrow::LargeBinaryArray&>(array).raw_value_offsets();
      c.data = data.buffers[2] ? data.buffers[2]->data() : nullptr;
      break;
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST: {
      c.kind = VarColumn::Kind::kList;
      std::shared_ptr<arrow::Array> values;
      if (type.id() == arrow::Type::LIST) {
        const auto& list = static_cast<const arrow::ListArray&>(array);
        c.offsets32 = list.raw_value_offsets();
        values = list.values();
      } else {
        const auto& list = static_cast<const arrow::LargeListArray&>(array);
        c.offsets64 = list.raw_value_offsets();
        values = list.values();
      }
      const arrow::Field& item = *type.field(0);
      auto items = fixed_column(*item.type(), item.nullable(), *values);
      if (!items) return std::nullopt;
      c.items = *items;
      c.dense_items = values->null_count() == 0;
      break;
    }
    default:
      return std::nullopt;
  }
  const int64_t rows = array.length();
  if (rows > 0 && c.offsets32 == nullptr && c.offsets64 == nullptr) return std::nullopt;
  uint64_t total = static_cast<uint64_t>(rows);
  const bool no_nulls = array.null_count() == 0;
  if (c.kind == VarColumn::Kind::kBytes) {
    for (int64_t row = 0; row < rows; ++row) {
      if (!no_nulls && array.IsNull(row)) continue;
      const auto length = static_cast<uint64_t>(c.end(row) - c.begin(row));
      if (length > limit) return std::nullopt;
      total += 8 + length;
    }
  } else {
    const auto item_bytes = 1 + static_cast<uint64_t>(c.items.width);
    for (int64_t row = 0; row < rows; ++row) {
      if (!no_nulls && array.IsNull(row)) continue;
      const int64_t first = c.begin(row);
      const int64_t last = c.end(row);
      total += 8;
      if (c.dense_items) {
        total += static_cast<uint64_t>(last - first) * item_bytes;
        continue;
      }
      for (int64_t i = first; i < last; ++i) total += c.items.array->IsNull(i) ? 1 : item_bytes;
    }
  }
  size += total;
  return c;
}

// One batch ready to encode: its columns in logical types, and their columnar forms when every
// column has one.
struct PreparedBatch {
  const arrow::RecordBatch* batch = nullptr;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  std::vector<const arrow::DataType*> types;
  std::vector<FixedColumn> fixed;  // empty unless every column is fixed
  bool all_fixed = false;
  std::vector<ColumnPlan> plans;  // empty unless every column is columnar
  bool columnar = false;
  uint64_t columnar_size = 0;  // the encoded rows of a columnar batch
};

CanonicalArrowResult<PreparedBatch> prepare_batch(const arrow::RecordBatch& batch) {
  PreparedBatch p;
  p.batch = &batch;
  KW_ASSIGN_OR_RETURN(p.columns, logical_columns(batch));
  for (const auto& field : batch.schema()->fields()) {
    const arrow::DataType& declared = *field->type();
    p.types.push_back(declared.id() == arrow::Type::DICTIONARY
                          ? static_cast<const arrow::DictionaryType&>(declared).value_type().get()
                          : &declared);
  }
  p.all_fixed = true;
  p.columnar = true;
  const auto rows = static_cast<uint64_t>(batch.num_rows());
  for (size_t c = 0; c < p.columns.size(); ++c) {
    const bool nullable = batch.schema()->field(static_cast<int>(c))->nullable();
    ColumnPlan plan;
    if (auto fixed = fixed_column(*p.types[c], nullable, *p.columns[c])) {
      plan.f = *fixed;
      const auto present = rows - static_cast<uint64_t>(fixed->array->null_count());
      p.columnar_size += rows + present * static_cast<uint64_t>(fixed->width);
    } else if (auto var = var_column(*p.types[c], nullable, *p.columns[c], p.columnar_size)) {
      plan.fixed = false;
      plan.v = *var;
      p.all_fixed = false;
    } else {
      p.all_fixed = false;
      p.columnar = false;
      break;
    }
    p.plans.push_back(plan);
  }
  if (!p.columnar) p.plans.clear();
  if (p.all_fixed) {
    for (const auto& plan : p.plans) p.fixed.push_back(plan.f);
  }
  return p;
}

// The encoded size of one row of a columnar batch.
size_t columnar_row_size(const std::vector<ColumnPlan>& plans, int64_t row) {
  size_t size = 0;
  for (const auto& plan : plans) {
    if (plan.fixed) {
      size += plan.f.array->IsNull(row) ? 1 : 1 + static_cast<size_t>(plan.f.width);
      continue;
    }
    const VarColumn& v = plan.v;
    if (v.array->IsNull(row)) {
      size += 1;
      continue;
    }
    const int64_t first = v.begin(row);
    const int64_t last = v.end(row);
    size += 9;
    if (v.kind == VarColumn::Kind::kBytes) {
      size += static_cast<size_t>(last - first);
    } else if (v.dense_items) {
      size += static_cast<size_t>(last - first) * (1 + static_cast<size_t>(v.items.width));
    } else {
      for (int64_t i = first; i < last; ++i) {
        size += v.items.array->IsNull(i) ? 1 : 1 + static_cast<size_t>(v.items.width);
      }
    }
  }
  return size;
}

uint8_t* put_var_cell(uint8_t* out, const VarColumn& v, int64_t row);

uint8_t* put_columnar_row(uint8_t* out, const std::vector<ColumnPlan>& plans, int64_t row) {
  for (const auto& plan : plans) {
    out = plan.fixed ? put_fixed_cell(out, plan.f, row) : put_var_cell(out, plan.v, row);
  }
  return out;
}

uint8_t* put_var_cell(uint8_t* out, const VarColumn& v, int64_t row) {
  if (v.array->IsNull(row)) {
    *out = 0;
    return out + 1;
  }
  *out++ = 1;
  const int64_t first = v.begin(row);
  const int64_t last = v.end(row);
  out = put_be64(out, static_cast<uint64_t>(last - first));
  if (v.kind == VarColumn::Kind::kBytes) {
    if (last > first) std::memcpy(out, v.data + first, static_cast<size_t>(last - first));
    return out + (last - first);
  }
  if (v.dense_items && v.items.kind == FixedColumn::Kind::kBytes && v.items.width == 16) {
    // Lists of UUIDs, the common case.
    for (int64_t i = first; i < last; ++i, out += 17) {
      out[0] = 1;
      std::memcpy(out + 1, v.items.values + i * 16, 16);
    }
    return out;
  }
  for (int64_t i = first; i < last; ++i) out = put_fixed_cell(out, v.items, i);
  return out;
}

constexpr size_t kChunkBytes = 1 << 20;

// One column of rows [first, last) of a batch without nulls, at `offset` in rows of
// `row_bytes`: the per-kind loop is chosen once per column, not once per cell.
void put_dense_column(uint8_t* out, size_t row_bytes, const FixedColumn& c, int64_t first,
                      int64_t last) {
  switch (c.kind) {
    case FixedColumn::Kind::kBool: {
      const auto& flags = static_cast<const arrow::BooleanArray&>(*c.array);
      for (int64_t row = first; row < last; ++row, out += row_bytes) {
        out[0] = 1;
        out[1] = flags.Value(row) ? 1 : 0;
      }
      return;
    }
    case FixedColumn::Kind::kBits32:
      for (int64_t row = first; row < last; ++row, out += row_bytes) {
        uint32_t v;
        std::memcpy(&v, c.values + row * 4, 4);
        out[0] = 1;
        put_be32(out + 1, v);
      }
      return;
    case FixedColumn::Kind::kFloat:
      for (int64_t row = first; row < last; ++row, out += row_bytes) {
        float f;
        std::memcpy(&f, c.values + row * 4, 4);
        out[0] = 1;
        put_be32(out + 1, std::isnan(f) ? 0x7FC00000u
                                        : (f == 0.0f ? 0u : std::bit_cast<uint32_t>(f)));
      }
      return;
    case FixedColumn::Kind::kBits64:
      for (int64_t row = first; row < last; ++row, out += row_bytes) {
        uint64_t v;
        std::memcpy(&v, c.values + row * 8, 8);
        out[0] = 1;
        put_be64(out + 1, v);
      }
      return;
    case FixedColumn::Kind::kDouble:
      for (int64_t row = first; row < last; ++row, out += row_bytes) {
        double d;
        std::memcpy(&d, c.values + row * 8, 8);
        out[0] = 1;
        put_be64(out + 1, std::isnan(d) ? 0x7FF8000000000000ull
                                        : (d == 0.0 ? 0ull : std::bit_cast<uint64_t>(d)));
      }
      return;
    case FixedColumn::Kind::kBytes: {
      const auto width = static_cast<size_t>(c.width);
      if (width == 16) {
        // UUID columns, the common case: a constant-size copy the compiler inlines.
        for (int64_t row = first; row < last; ++row, out += row_bytes) {
          out[0] = 1;
          std::memcpy(out + 1, c.values + row * 16, 16);
        }
        return;
      }
      for (int64_t row = first; row < last; ++row, out += row_bytes) {
        out[0] = 1;
        std::memcpy(out + 1, c.values + row * c.width, width);
      }
      return;
    }
  }
}

// The rows of a batch whose columns are all columnar but not all fixed, chunked as
// `encode_rows` does; kept apart from the fixed-width loops so their code stays as tight.
template <typename Sink>
[[gnu::noinline]] Void encode_columnar_rows(const PreparedBatch& p, Sink sink) {
  const arrow::RecordBatch& batch = *p.batch;
  std::vector<uint8_t> chunk(kChunkBytes);
  size_t used = 0;
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    const size_t size = columnar_row_size(p.plans, row);
    if (used > 0 && used + size > kChunkBytes) {
      KW_TRY(sink(chunk, used));
      used = 0;
    }
    // A single row may be larger than a chunk (a long text).
    if (chunk.size() < std::max(kChunkBytes, used + size)) {
      chunk.resize(std::max(kChunkBytes, used + size));
    }
    uint8_t* const end = put_columnar_row(chunk.data() + used, p.plans, row);
    used = static_cast<size_t>(end - chunk.data());
  }
  if (used > 0) KW_TRY(sink(chunk, used));
  return {};
}

// Every row of the batch in the canonical cell form, handed to `sink(buffer, size)` in chunks
// of about 1 MiB (a chunk is a whole number of rows). The sink may swap `buffer` for another
// vector (to keep the filled one); the encoder then sizes whatever it is handed back.
template <typename Sink>
Void encode_rows(const PreparedBatch& p, Sink sink) {
  const arrow::RecordBatch& batch = *p.batch;
  if (p.all_fixed) {
    size_t row_bytes = 0;
    for (const auto& c : p.fixed) row_bytes += 1 + static_cast<size_t>(c.width);
    const int64_t rows_per_chunk =
        std::max<int64_t>(1, static_cast<int64_t>(kChunkBytes / std::max<size_t>(row_bytes, 1)));
    const size_t chunk_bytes = static_cast<size_t>(rows_per_chunk) * row_bytes;
    std::vector<uint8_t> chunk;
    const bool no_nulls = std::all_of(p.fixed.begin(), p.fixed.end(),
                                      [](const FixedColumn& c) { return c.array->null_count() == 0; });
    for (int64_t first = 0; first < batch.num_rows(); first += rows_per_chunk) {
      const int64_t last = std::min(batch.num_rows(), first + rows_per_chunk);
      if (chunk.size() < chunk_bytes) chunk.resize(chunk_bytes);
      if (no_nulls) {
        // Every row has the same width: each column is written on its own, at its offset in
        // every row, in one tight loop.
        size_t offset = 0;
        for (const auto& c : p.fixed) {
          put_dense_column(chunk.data() + offset, row_bytes, c, first, last);
          offset += 1 + static_cast<size_t>(c.width);
        }
        KW_TRY(sink(chunk, static_cast<size_t>(last - first) * row_bytes));
        continue;
      }
      uint8_t* out = chunk.data();
      for (int64_t row = first; row < last; ++row) {
        for (const auto& c : p.fixed) out = put_fixed_cell(out, c, row);
      }
      KW_TRY(sink(chunk, static_cast<size_t>(out - chunk.data())));
    }
    return {};
  }
  if (p.columnar) return encode_columnar_rows(p, sink);
  const arrow::Schema& schema = *batch.schema();
  CanonicalWriter chunk;
  const auto flush = [&]() -> Void {
    std::vector<uint8_t> bytes = std::move(chunk).take_payload();
    chunk = CanonicalWriter();
    const size_t size = bytes.size();
    return sink(bytes, size);
  };
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    for (size_t c = 0; c < p.columns.size(); ++c) {
      KW_TRY(put_cell(chunk, *p.types[c], schema.field(static_cast<int>(c))->nullable(),
                      *p.columns[c], row));
    }
    if (chunk.size() >= kChunkBytes) KW_TRY(flush());
  }
  if (chunk.size() > 0) KW_TRY(flush());
  return {};
}

// Hashing is sequential and runs on the calling thread; for a large payload one helper thread
// encodes the next chunks meanwhile, a few chunks ahead, so the digest costs about the hash
// alone. The chunks change hands whole (no copies) through a small ring of buffers.
class EncodeAhead {
 public:
  static constexpr size_t kDepth = 4;

  // Called on the helper: hands a filled chunk over and returns an empty buffer in its place.
  void push(std::vector<uint8_t>& buffer, size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_.size() < kDepth; });
    buffer.resize(size);
    filled_.push_back(std::move(buffer));
    buffer = spare_.empty() ? std::vector<uint8_t>() : std::move(spare_.back());
    if (!spare_.empty()) spare_.pop_back();
    changed_.notify_all();
  }

  void finish(Void outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    done_ = true;
    changed_.notify_all();
  }

  // Called by the hashing thread: the next chunk, or nothing once the helper has finished.
  std::optional<std::vector<uint8_t>> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !filled_.empty() || done_; });
    if (filled_.empty()) return std::nullopt;
    std::vector<uint8_t> chunk = std::move(filled_.front());
    filled_.erase(filled_.begin());
    changed_.notify_all();
    return chunk;
  }

  void recycle(std::vector<uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < kDepth) spare_.push_back(std::move(buffer));
  }

  Void outcome() {
    std::lock_guard lock(mutex_);
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> filled_;
  std::vector<std::vector<uint8_t>> spare_;
  Void outcome_;
  bool done_ = false;
};

constexpr uint64_t kEncodeAheadBytes = 8 * kChunkBytes;
// From a few chunks on, columnar rows are encoded on several helpers.
constexpr uint64_t kParallelEncodeBytes = 2 * kChunkBytes;

// Rows [first, last) of one columnar batch: one chunk of the payload.
struct RowChunk {
  const PreparedBatch* batch;
  int64_t first;
  int64_t last;
};

// The payload of columnar batches as chunks of whole rows, about `kChunkBytes` each.
std::vector<RowChunk> columnar_chunks(const std::vector<PreparedBatch>& prepared) {
  std::vector<RowChunk> out;
  for (const auto& p : prepared) {
    const int64_t rows = p.batch->num_rows();
    if (rows == 0) continue;
    const auto per_row = std::max<uint64_t>(1, p.columnar_size / static_cast<uint64_t>(rows));
    const auto step = static_cast<int64_t>(std::max<uint64_t>(1, kChunkBytes / per_row));
    for (int64_t first = 0; first < rows; first += step) {
      out.push_back({&p, first, std::min(rows, first + step)});
    }
  }
  return out;
}

// The encoded rows of one chunk at the start of `buffer`, which grows to hold them and never
// shrinks, so a reused buffer is not cleared again; their size.
size_t encode_chunk(const RowChunk& c, std::vector<uint8_t>& buffer) {
  size_t size = 0;
  for (int64_t row = c.first; row < c.last; ++row) {
    size += columnar_row_size(c.batch->plans, row);
  }
  if (buffer.size() < size) buffer.resize(size);
  uint8_t* out = buffer.data();
  for (int64_t row = c.first; row < c.last; ++row) {
    out = put_columnar_row(out, c.batch->plans, row);
  }
  return size;
}

// Columnar rows cannot fail to encode and every chunk's size follows from the offsets, so
// chunks are encoded on several helpers at once, each taking the next chunk not yet taken, while
// this thread hashes them in order. At most twice as many chunks as helpers are held at any
// time, and their buffers are reused.
void hash_columnar_chunks(const std::vector<RowChunk>& chunks, size_t helpers,
                          Sha256Hasher& hasher) {
  struct Encoded {
    std::vector<uint8_t> buffer;
    size_t size = 0;
  };
  const size_t window = 2 * helpers;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Encoded>> ready(window);
  std::vector<std::vector<uint8_t>> spare;
  // Room for every buffer there can be (the window, one per helper, the one being hashed), so
  // handing one back never allocates: nothing on this thread may fail while helpers wait.
  spare.reserve(2 * window + 1);
  size_t next = 0;      // the next chunk a helper takes
  size_t consumed = 0;  // chunks hashed so far
  // A helper's exception (a refused allocation) stops the others and is raised again here.
  std::exception_ptr thrown;
  const auto encode = [&] {
    while (true) {
      size_t k;
      Encoded encoded;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return next >= chunks.size() || next < consumed + window; });
        if (next >= chunks.size()) return;
        k = next++;
        if (!spare.empty()) {
          encoded.buffer = std::move(spare.back());
          spare.pop_back();
        }
      }
      try {
        encoded.size = encode_chunk(chunks[k], encoded.buffer);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!thrown) thrown = std::current_exception();
        next = chunks.size();
        changed.notify_all();
        return;
      }
      {
        std::lock_guard lock(mutex);
        ready[k % window] = std::move(encoded);
      }
      changed.notify_all();
    }
  };
  std::vector<runtime::SideThread> threads;
  threads.reserve(helpers);
  for (size_t h = 0; h < helpers; ++h) {
    try {
      threads.push_back(runtime::SideThread([&encode]() { encode(); }));
    } catch (const std::system_error&) {
      break;  // fewer helpers
    }
  }
  if (threads.empty()) {
    std::vector<uint8_t> buffer;
    for (const auto& c : chunks) {
      const size_t size = encode_chunk(c, buffer);
      hasher.update(std::span<const uint8_t>(buffer.data(), size));
    }
    return;
  }
  for (size_t k = 0; k < chunks.size(); ++k) {
    Encoded chunk;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return ready[k % window].has_value() || thrown; });
      if (thrown) {
        lock.unlock();
        threads.clear();  // joins the helpers, which take no further chunk
        std::rethrow_exception(thrown);
      }
      chunk = std::move(*ready[k % window]);
      ready[k % window].reset();
    }
    hasher.update(std::span<const uint8_t>(chunk.buffer.data(), chunk.size));
    {
      std::lock_guard lock(mutex);
      ++consumed;
      spare.push_back(std::move(chunk.buffer));
    }
    changed.notify_all();
  }
}

Void hash_rows(const std::vector<PreparedBatch>& prepared, uint64_t payload_size,
               Sha256Hasher& hasher) {
  const bool columnar = std::all_of(prepared.begin(), prepared.end(),
                                    [](const PreparedBatch& p) { return p.columnar; });
  if (payload_size >= kParallelEncodeBytes && columnar) {
    const auto chunks = columnar_chunks(prepared);
    const size_t helpers = std::clamp<size_t>(runtime::usable_cpu_count(), 1, 4);
    hash_columnar_chunks(chunks, helpers, hasher);
    return {};
  }
  const auto hash_in_turn = [&]() -> Void {
    for (const auto& p : prepared) {
      KW_TRY(encode_rows(p, [&](std::vector<uint8_t>& chunk, size_t size) -> Void {
        hasher.update(std::span<const uint8_t>(chunk.data(), size));
        return {};
      }));
    }
    return {};
  };
  if (payload_size < kEncodeAheadBytes) return hash_in_turn();
  EncodeAhead ahead;
  std::optional<runtime::SideThread> helper;
  try {
    helper.emplace(runtime::SideThread([&]() mutable {
      Void outcome;
      for (const auto& p : prepared) {
        outcome = encode_rows(p, [&](std::vector<uint8_t>& chunk, size_t size) -> Void {
          ahead.push(chunk, size);
          return {};
        });
        if (!outcome) break;
      }
      ahead.finish(std::move(outcome));
    }));
  } catch (const std::system_error&) {
    return hash_in_turn();  // no thread to be had
  }
  while (auto chunk = ahead.pop()) {
    hasher.update(std::span<const uint8_t>(*chunk));
    ahead.recycle(std::move(*chunk));
  }
  helper->join();
  return ahead.outcome();
}

}  // namespace

CanonicalArrowResult<std::vector<uint8_t>> canonical_schema_bytes(const arrow::Schema& schema) {
  CanonicalWriter writer;
  KW_TRY(put_schema(writer, schema));
  return std::move(writer).take_payload();
}

CanonicalArrowResult<Sha256Digest> canonical_table_digest(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  const arrow::Schema empty_schema({});
  const arrow::Schema& reference = batches.empty() ? empty_schema : *batches.front()->schema();
  KW_ASSIGN_OR_RETURN(const std::vector<uint8_t> schema_bytes, canonical_schema_bytes(reference));

  uint64_t total_rows = 0;
  for (const auto& batch : batches) {
    KW_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, canonical_schema_bytes(*batch->schema()));
    if (bytes != schema_bytes) return invalid("record batches have different logical schemas");
  }
  for (const auto& batch : batches) {
    if (__builtin_add_overflow(total_rows, static_cast<uint64_t>(batch->num_rows()), &total_rows)) {
      return invalid("Arrow row count exceeds UInt64");
    }
  }

  CanonicalWriter head;
  KW_TRY(put(head.put_bytes(kTableTag)));
  KW_TRY(put(head.put_u64(schema_bytes.size())));
  KW_TRY(put(head.put_bytes(schema_bytes)));
  KW_TRY(put(head.put_u64(total_rows)));

  // The payload is never held whole (it may reach 2 GiB): its length, which the fingerprint's
  // preimage states before it, is counted first (from the offsets and counts alone for
  // columnar batches, by encoding otherwise), then the rows are encoded into the hash in chunks.
  std::vector<PreparedBatch> prepared;
  prepared.reserve(batches.size());
  for (const auto& batch : batches) {
    KW_ASSIGN_OR_RETURN(auto p, prepare_batch(*batch));
    prepared.push_back(std::move(p));
  }
  uint64_t payload_size = head.size();
  const auto over_limit = [&]() -> Void {
    if (payload_size > kCanonicalPayloadLimit) {
      return std::unexpected(CanonicalArrowError::canonical(
          CanonicalError::limit("payload", payload_size, kCanonicalPayloadLimit)));
    }
    return {};
  };
  for (const auto& p : prepared) {
    if (p.columnar) {
      payload_size += p.columnar_size;
      KW_TRY(over_limit());
      continue;
    }
    KW_TRY(encode_rows(p, [&](std::vector<uint8_t>&, size_t size) -> Void {
      payload_size += size;
      return over_limit();
    }));
  }
  Sha256Hasher hasher;
  {
    // The preimage of `canonical_fingerprint`, without its payload.
    auto prefix = fingerprint_preimage(FingerprintDomain::kArrowResult, kCanonicalContractVersion,
                                       {});
    if (!prefix) return std::unexpected(CanonicalArrowError::canonical(prefix.error()));
    std::vector<uint8_t>& bytes = *prefix;
    for (int i = 0; i < 8; ++i) {
      bytes[bytes.size() - 1 - i] = static_cast<uint8_t>(payload_size >> (8 * i));
    }
    hasher.update(std::span<const uint8_t>(bytes));
  }
  hasher.update(std::span<const uint8_t>(head.payload()));
  KW_TRY(hash_rows(prepared, payload_size, hasher));
  return hasher.finish();
}

namespace {

// "KWT1", the schema and a row count of one: what every one-row table of a schema starts with.
CanonicalArrowResult<std::vector<uint8_t>> one_row_head(const arrow::Schema& schema) {
  KW_ASSIGN_OR_RETURN(const std::vector<uint8_t> schema_bytes, canonical_schema_bytes(schema));
  CanonicalWriter head;
  KW_TRY(put(head.put_bytes(kTableTag)));
  KW_TRY(put(head.put_u64(schema_bytes.size())));
  KW_TRY(put(head.put_bytes(schema_bytes)));
  KW_TRY(put(head.put_u64(1)));
  return std::move(head).take_payload();
}

// Digests one-row tables out of a reused buffer: the fingerprint header, the table head, then
// the row's cells, hashed as one message.
class OneRowDigester {
 public:
  static CanonicalArrowResult<OneRowDigester> make(std::vector<uint8_t> head) {
    auto prefix = fingerprint_preimage(FingerprintDomain::kArrowResult, kCanonicalContractVersion,
                                       {});
    if (!prefix) return std::unexpected(CanonicalArrowError::canonical(prefix.error()));
    OneRowDigester out;
    out.prefix_size_ = prefix->size();
    out.message_ = std::move(*prefix);
    out.message_.insert(out.message_.end(), head.begin(), head.end());
    out.head_size_ = head.size();
    return out;
  }

  void start() { message_.resize(prefix_size_ + head_size_); }
  void append(const uint8_t* data, size_t size) {
    message_.insert(message_.end(), data, data + size);
  }

  CanonicalArrowResult<Sha256Digest> finish() {
    const uint64_t payload_size = message_.size() - prefix_size_;
    if (payload_size > kCanonicalPayloadLimit) {
      return std::unexpected(CanonicalArrowError::canonical(
          CanonicalError::limit("payload", payload_size, kCanonicalPayloadLimit)));
    }
    // The payload length is the header's last eight bytes.
    for (size_t i = 0; i < 8; ++i) {
      message_[prefix_size_ - 1 - i] = static_cast<uint8_t>(payload_size >> (8 * i));
    }
    return sha256(std::span<const uint8_t>(message_));
  }

 private:
  std::vector<uint8_t> message_;
  size_t prefix_size_ = 0;
  size_t head_size_ = 0;
};

}  // namespace

CanonicalArrowResult<std::vector<CanonicalRowDigests>> canonical_row_digests(
    const arrow::RecordBatch& batch, std::span<const int> key_columns) {
  std::vector<CanonicalRowDigests> out;
  if (batch.num_rows() == 0) return out;
  arrow::FieldVector key_fields;
  for (const int c : key_columns) {
    if (c < 0 || c >= batch.num_columns()) return invalid("key column is out of range");
    key_fields.push_back(batch.schema()->field(c));
  }
  // The key schema first: a row-by-row digest meets its failures in that order too.
  KW_ASSIGN_OR_RETURN(auto key_head, one_row_head(arrow::Schema(std::move(key_fields))));
  KW_ASSIGN_OR_RETURN(auto row_head, one_row_head(*batch.schema()));
  KW_ASSIGN_OR_RETURN(OneRowDigester key_digest, OneRowDigester::make(std::move(key_head)));
  KW_ASSIGN_OR_RETURN(OneRowDigester row_digest, OneRowDigester::make(std::move(row_head)));
  KW_ASSIGN_OR_RETURN(const PreparedBatch p, prepare_batch(batch));
  const arrow::Schema& schema = *batch.schema();
  const size_t columns = p.columns.size();
  // Each row's cells in column order, and where each cell starts (one past the last, too).
  std::vector<uint8_t> cells;
  std::vector<size_t> starts(columns + 1);
  out.resize(static_cast<size_t>(batch.num_rows()));
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    if (p.columnar) {
      cells.resize(columnar_row_size(p.plans, row));
      uint8_t* at = cells.data();
      for (size_t c = 0; c < columns; ++c) {
        starts[c] = static_cast<size_t>(at - cells.data());
        const auto& plan = p.plans[c];
        at = plan.fixed ? put_fixed_cell(at, plan.f, row) : put_var_cell(at, plan.v, row);
      }
      starts[columns] = static_cast<size_t>(at - cells.data());
    } else {
      CanonicalWriter writer;
      for (size_t c = 0; c < columns; ++c) {
        starts[c] = writer.size();
        KW_TRY(put_cell(writer, *p.types[c], schema.field(static_cast<int>(c))->nullable(),
                        *p.columns[c], row));
      }
      starts[columns] = writer.size();
      cells = std::move(writer).take_payload();
    }
    key_digest.start();
    for (const int c : key_columns) {
      const auto at = static_cast<size_t>(c);
      key_digest.append(cells.data() + starts[at], starts[at + 1] - starts[at]);
    }
    row_digest.start();
    row_digest.append(cells.data(), starts[columns]);
    auto& digests = out[static_cast<size_t>(row)];
    KW_ASSIGN_OR_RETURN(digests.key, key_digest.finish());
    KW_ASSIGN_OR_RETURN(digests.row, row_digest.finish());
  }
  return out;
}

}  // namespace kw::knowledge
