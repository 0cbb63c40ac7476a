/*
 * Writes single values as text in two forms: readable text for toString, and order keys whose byte
 * order is the sort order of the values. A key starts with a two-digit rank that separates the
 * kinds, from maps at 10 up to null at 99, followed by a payload that sorts within the kind.
 * value_order_key dispatches on the type and recurses through list_order_key and struct_key for
 * nested values. The payload encodings depend on fixed widths and on the separator, so a change to
 * one of them can change how values sort.
 */
#include "rel/values/value_text.h"

#include <arrow/api.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "relational/functions/function_util.h"
#include "contract/uuid/uuid.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/value_kind.h"
#include "rel/values/map_values.h"
#include "rel/values/scalar_values.h"

namespace kw::rel {

std::string format_float_text(double x) {
  // Negative zero equals 0.0 as well, so it prints without a sign.
  if (x == 0.0) return "0.0";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits in scientific form, laid out positionally by hand.
  char buf[64];
  // Scientific form gives the digits and the exponent apart: 1.5 comes back as "1.5e+00", leaving
  // the digits "15" and the exponent 0.
  const auto res = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exponent = std::stoi(sci.substr(e + 1));
  const int point = exponent + 1;  // digits before the decimal point
  // All digits lie after the point. For 0.001 the digits are "1" and the exponent is -3, so
  // `point` is -2 and two zeros go in between: "0.001".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += ".";
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

bool is_uuid_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::FIXED_SIZE_BINARY &&
         static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width() == 16;
}

std::string uuid_bytes_text(std::string_view bytes) {
  // Bytes that make no UUID give an empty text rather than an error.
  const auto uuid = Uuid::from_bytes(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return uuid ? uuid->to_string() : std::string();
}

relational::RelResult<std::optional<std::string>> value_to_string(const arrow::Scalar& v) {
  if (scalar_is_null(v)) return std::optional<std::string>();
  switch (v.type->id()) {
    case arrow::Type::BOOL:
      return std::optional<std::string>(static_cast<const arrow::BooleanScalar&>(v).value ? "true"
                                                                                           : "false");
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      return std::optional<std::string>(format_float_text(*scalar_to_f64(v)));
    case arrow::Type::STRING:
      return std::optional<std::string>(std::string(static_cast<const arrow::StringScalar&>(v).view()));
    case arrow::Type::LARGE_STRING:
      return std::optional<std::string>(
          std::string(static_cast<const arrow::LargeStringScalar&>(v).view()));
    case arrow::Type::FIXED_SIZE_BINARY:
      // Binary of any other width leaves the switch and ends in the conversion error.
      if (is_uuid_type(*v.type)) {
        const auto& b = static_cast<const arrow::FixedSizeBinaryScalar&>(v);
        return std::optional<std::string>(uuid_bytes_text(std::string_view(
            reinterpret_cast<const char*>(b.value->data()), static_cast<size_t>(b.value->size()))));
      }
      break;
    default:
      break;
  }
  if (auto i = scalar_integer_value(v)) {
    // Printed unsigned, since a cast to int64 would show values from 2^63 up as negative.
    if (v.type->id() == arrow::Type::UINT64) {
      return std::optional<std::string>(std::to_string(static_cast<uint64_t>(*i)));
    }
    return std::optional<std::string>(std::to_string(static_cast<int64_t>(*i)));
  }
  return relational::rel_fail(relational::EngineError::execution(
      "toString() cannot convert value of type " +
      value_type_text(*relational::written_value_type(v))));
}

// Reads text and converts nothing: a number gives an absent value here, while value_to_string
// would write it out.
std::optional<std::string> scalar_string_value(const ScalarPtr& v0) {
  if (!v0) return std::nullopt;
  const ScalarPtr v = normalize_het_scalar(v0);
  if (scalar_is_null(*v)) return std::nullopt;
  if (v->type->id() == arrow::Type::STRING) {
    return std::string(static_cast<const arrow::StringScalar&>(*v).view());
  }
  if (v->type->id() == arrow::Type::LARGE_STRING) {
    return std::string(static_cast<const arrow::LargeStringScalar&>(*v).view());
  }
  return std::nullopt;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Ends each element of a list or map key. It sorts below every byte a key holds, so that a
// shorter text sorts first: ["a"] before ["ab"].
constexpr char kKeySeparator = '\x01';

// A text in a key: the bytes 0x00 to 0x02 become 0x02 followed by the byte plus one, which
// keeps the byte order of texts and leaves the separator out of them.
void append_key_text(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Taken as unsigned because a signed char would make bytes from 0x80 up negative, and they
    // would pass the test below.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x02) {
      out.push_back('\x02');
      out.push_back(static_cast<char>(b + 1));
    } else {
      out.push_back(c);
    }
  }
}

void append_hex64(std::string& out, uint64_t bits) {
  // Always sixteen digits, highest first. With a fixed width, and '0' to '9' sorting before 'a' to
  // 'f', the text order is the numeric order.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(bits >> shift) & 0xF]);
}

// A signed value whose unsigned order of the flipped bits is its numeric order.
void append_signed64(std::string& out, int64_t v) {
  // Flipping the sign bit puts negatives first: -1 becomes 7fffffffffffffff and 0 becomes
  // 8000000000000000.
  append_hex64(out, static_cast<uint64_t>(v) ^ (uint64_t{1} << 63));
}

void append_signed128(std::string& out, __int128 v) {
  const unsigned __int128 u = static_cast<unsigned __int128>(v) ^ (static_cast<unsigned __int128>(1) << 127);
  // The high half must be written first, as it decides the order.
  append_hex64(out, static_cast<uint64_t>(u >> 64));
  append_hex64(out, static_cast<uint64_t>(u));
}

std::string number_key(double x) {
  // NaN has its own rank, after every number and before null.
  if (std::isnan(x)) return "90:nan";
  uint64_t bits = std::bit_cast<uint64_t>(x);
  // Positive floats get the sign bit flipped, and negative ones all bits, because their raw bits
  // grow as the value falls. 1.0 becomes bff0000000000000 and -1.0 becomes 400fffffffffffff, which
  // sorts below it.
  bits ^= (bits >> 63) != 0 ? ~uint64_t{0} : (uint64_t{1} << 63);
  std::string out = "80:num:";
  append_hex64(out, bits);
  return out;
}

// An integer no float holds sorts as the largest float below it followed by how far above that
// float it lies, so it keeps its place among the floats and integers around it.
std::string integer_key(int64_t v) {
  double below = static_cast<double>(v);
  // The conversion may round up, so one step down restores a float not above `v`. For the int64
  // maximum it gives 2^63, the step leads to 2^63 - 1024, and the distance is 1023. The comparison
  // is made in 128 bits because 2^63 does not fit an int64.
  if (static_cast<__int128>(below) > v) below = std::nextafter(below, -INFINITY);
  const auto distance = static_cast<uint64_t>(static_cast<__int128>(v) -
                                              static_cast<__int128>(below));
  std::string out = number_key(below);
  // An integer that a float holds exactly gets the same key as that float. Otherwise the suffix
  // makes the key longer, so it sorts after the float below and before the next one:
  // 9007199254740993 is the key of 9007199254740992 plus a distance of 1.
  if (distance != 0) {
    out += '+';
    append_hex64(out, distance);
  }
  return out;
}

constexpr __int128 kNanosPerSecond = 1000000000;
constexpr __int128 kNanosPerDay = static_cast<__int128>(86400) * 1000000000;

// Temporal values sort by their instant within their own kind; the kinds are told apart by a
// word whose byte order follows Cypher's order of temporal kinds.
std::string struct_key(const arrow::Scalar& v) {
  const auto& type = *v.type;
  std::shared_ptr<arrow::StructArray> row;
  // The row is built for temporal types only; the branches for other structs must not touch it.
  if (is_temporal_struct_type(type)) {
    auto a = arrow::MakeArrayFromScalar(v, 1);
    if (!a.ok()) return "99:null";
    row = std::static_pointer_cast<arrow::StructArray>(*a);
  }
  std::string out;
  if (is_time_struct_type(type)) {
    const auto t = read_time_row(*row, 0);
    if (!t) return "99:null";
    out = "55:time:";
    // The offset, in seconds, is taken off so that times sort by instant: 12:00 at +02:00 comes
    // before 11:00 at offset zero.
    append_signed128(out, t->nanos - static_cast<__int128>(t->offset) * kNanosPerSecond);
    return out;
  }
  if (is_datetime_struct_type(type)) {
    const auto t = read_datetime_row(*row, 0);
    if (!t) return "99:null";
    out = "55:datetime:";
    append_signed128(out, t->epoch_day * kNanosPerDay + t->nanos -
                              static_cast<__int128>(t->offset) * kNanosPerSecond);
    return out;
  }
  if (is_local_datetime_struct_type(type)) {
    const auto t = read_local_datetime_row(*row, 0);
    if (!t) return "99:null";
    // ':' sorts below '_', so every datetime with an offset comes before every local one, whatever
    // their instants.
    out = "55:datetime_local:";
    append_signed128(out, t->epoch_day * kNanosPerDay + t->nanos);
    return out;
  }
  if (is_date_struct_type(type)) {
    const auto d = read_date_row(*row, 0);
    if (!d) return "99:null";
    out = "55:epochday:";
    append_signed64(out, *d);
    return out;
  }
  if (is_duration_struct_type(type)) {
    const auto d = read_duration_row(*row, 0);
    if (!d || !row->IsValid(0)) return "99:null";
    // Durations sort part by part, months first, and not by length: one month comes after zero
    // months and 40 days.
    out = "56:duration:";
    append_signed64(out, d->months);
    append_signed64(out, d->days);
    append_signed64(out, d->seconds);
    append_signed64(out, d->nanos);
    return out;
  }
  // A user's map orders as a map whatever its keys.
  if (is_path_type(type)) return "50:path";
  if (is_relationship_value_type(type)) return "30:rel";
  if (is_node_value_type(type)) return "20:node";
  // Entries by key, each key then its value's key, as lists are: two maps order by their
  // first differing entry, and a map before every map it is a proper prefix of.
  out = "10:map:";
  for (const auto& [key, value] : sorted_map_entries(static_cast<const arrow::StructScalar&>(v))) {
    append_key_text(out, key);
    out += kKeySeparator;
    out += value_order_key(value);
    out += kKeySeparator;
  }
  return out + "00:end";
}

}  // namespace

// Each element's key is closed by the separator and the list by "00:end", which sorts below every
// rank. [1] therefore comes before [1, 2]: after the shared first element, "00:end" meets
// "80:num:".
std::string list_order_key(const arrow::Array& elements) {
  std::string out;
  for (int64_t i = 0; i < elements.length(); ++i) {
    auto e = elements.GetScalar(i);
    // An element that cannot be read is keyed like a null, so the list still gets a key.
    out += e.ok() ? value_order_key(*e) : std::string("99:null");
    out += kKeySeparator;
  }
  out += "00:end";
  return out;
}

// Never fails: a missing or null value gets the highest rank and sorts last, and a type without a
// case of its own gets the shared key "98:other" just before it.
std::string value_order_key(const ScalarPtr& v0) {
  if (!v0) return "99:null";
  const ScalarPtr v = normalize_het_scalar(v0);
  if (scalar_is_null(*v)) return "99:null";
  switch (v->type->id()) {
    case arrow::Type::BOOL:
      // The final digit puts false before true.
      return static_cast<const arrow::BooleanScalar&>(*v).value ? "70:bool:1" : "70:bool:0";
    case arrow::Type::DOUBLE:
      return number_key(static_cast<const arrow::DoubleScalar&>(*v).value);
    case arrow::Type::INT64:
      return integer_key(static_cast<const arrow::Int64Scalar&>(*v).value);
    case arrow::Type::STRING: {
      std::string out = "60:str:";
      append_key_text(out, static_cast<const arrow::StringScalar&>(*v).view());
      return out;
    }
    case arrow::Type::LARGE_STRING: {
      std::string out = "60:str:";
      append_key_text(out, static_cast<const arrow::LargeStringScalar&>(*v).view());
      return out;
    }
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
      return "40:list:" + list_order_key(*scalar_list_values(*v));
    case arrow::Type::STRUCT:
      return struct_key(*v);
    case arrow::Type::TIME64:
      if (static_cast<const arrow::Time64Type&>(*v->type).unit() == arrow::TimeUnit::NANO) {
        std::string out = "55:time_local:";
        append_signed64(out, static_cast<const arrow::Time64Scalar&>(*v).value);
        return out;
      }
      return "98:other";
    default:
      return "98:other";
  }
}

// Tells by type alone which columns have to be sorted through value_order_key.
bool needs_order_key(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LARGE_LIST:
      return true;
    case arrow::Type::STRUCT:
      // Time and datetime answer true because their keys subtract the offset, which comparing the
      // stored fields in turn would not do. Maps, entities and heterogeneous structs answer true
      // as well.
      return !(is_date_struct_type(type) || is_local_datetime_struct_type(type) ||
               is_duration_struct_type(type));
    default:
      return false;
  }
}

}  // namespace kw::rel
