/*
 * Appends compact JSON to a string the caller owns: free functions render single values, and the
 * record writer builds objects from them. Members go through one key-writing step that places the
 * comma and the colon, after which the value is appended. Nested objects use child writers on the
 * same string, so a child must be finished before its parent writes again. Nothing is rolled back
 * on failure, so the string holds a complete document only when every step succeeded and the outer
 * writer was closed.
 */
#include "storage/catalog/record_field_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kw::storage {

namespace {

void append_u64(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  out.append(buf, end);
}

void append_i64(std::string& out, int64_t value) {
  if (value < 0) {
    out += '-';
    // The magnitude of the most negative value does not fit a signed integer.
    append_u64(out, uint64_t{0} - static_cast<uint64_t>(value));
  } else {
    append_u64(out, static_cast<uint64_t>(value));
  }
}

}  // namespace

// Bytes that need no escape are gathered into runs and appended together; `run` marks where the
// pending one starts. For a"b the quote at index 1 flushes a, writes the escape and sets `run` to
// 2, and the append after the loop adds b.
void append_record_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x7f up count as plain, so UTF-8 passes through without being validated.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// Finite values keep a decimal point or an exponent, so 3 is written as 3.0 and stays
// distinguishable from an integer. JSON has no NaN or infinity, hence null for those.
void append_record_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign goes out before the zero test, so negative zero is written as -0.0.
  if (std::signbit(value)) out += '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]x.
  char buf[40];
  const auto end = std::to_chars(buf, buf + sizeof(buf), magnitude, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  digits += sci[0];
  // A single digit has no point: in 1e+20 the e is at index 1 and there is no fraction to copy. In
  // 1.25e+02 it is at index 4, and the two characters from index 2 are taken.
  if (e_pos > 1) digits.append(sci.substr(2, e_pos - 2));
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  const int n = static_cast<int>(digits.size());
  // Exponents from -5 to 15 are laid out as plain decimals, the rest in scientific form without
  // padding: 1e16 gives 1e+16 and 0.0000015 gives 1.5e-6.
  if (exponent < -5 || exponent > 15) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    append_u64(out, static_cast<uint64_t>(exponent < 0 ? -exponent : exponent));
  } else if (exponent < 0) {
    // 0.0015 has digits 15 and exponent -3, so two zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent < n - 1) {
    // The point falls inside the digits: 12.5 has digits 125 and exponent 1, so two digits precede
    // it.
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exponent + 1));
  } else {
    out += digits;
    // 1500 has digits 15 and exponent 3, so two zeros fill up the integer part before the .0 is
    // added.
    out.append(static_cast<size_t>(exponent - n + 1), '0');
    out += ".0";
  }
}

// Recurses once per nesting level. Binary and discarded values have no JSON form and become null.
void append_record_value(std::string& out, const RecordJsonValue& value) {
  using Kind = RecordJsonValue::value_t;
  switch (value.type()) {
    case Kind::null:
    case Kind::discarded: out += "null"; break;
    case Kind::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Kind::number_unsigned: append_u64(out, value.get<uint64_t>()); break;
    case Kind::number_integer: append_i64(out, value.get<int64_t>()); break;
    case Kind::number_float: append_record_float(out, value.get<double>()); break;
    case Kind::string: append_record_string(out, value.get_ref<const std::string&>()); break;
    case Kind::binary: out += "null"; break;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_record_value(out, element);
      }
      out += ']';
      break;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const RecordJsonValue::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_record_string(out, name);
        out += ':';
        append_record_value(out, member);
      }
      out += '}';
      break;
    }
  }
}

Result<std::string> write_json_document(const RecordJsonValue& value) {
  std::string out;
  append_record_value(out, value);
  return out;
}

// A writer made without fields is complete at once: both braces are written here, closing it adds
// nothing, and no field may be added to it.
RecordWriter::RecordWriter(std::string& out, bool without_fields)
    : out_(out), state_(without_fields ? State::kEmpty : State::kFirst) {
  out_ += without_fields ? "{}" : "{";
}

// The state is left as it is, so call this exactly once; a second call would append another brace.
void RecordWriter::close() {
  if (state_ != State::kEmpty) out_ += '}';
}

// Names are escaped but not checked for duplicates. The caller must append exactly one value next,
// or the following comma lands in the wrong place.
void RecordWriter::field_name(std::string_view name) {
  if (state_ != State::kFirst) out_ += ',';
  state_ = State::kRest;
  append_record_string(out_, name);
  out_ += ':';
}

void RecordWriter::text(std::string_view name, std::string_view value) {
  field_name(name);
  append_record_string(out_, value);
}

void RecordWriter::optional_text(std::string_view name, std::optional<std::string_view> value) {
  field_name(name);
  if (value) {
    append_record_string(out_, *value);
  } else {
    out_ += "null";
  }
}

void RecordWriter::uuid(std::string_view name, const std::array<uint8_t, 16>& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  field_name(name);
  out_ += '"';
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out_ += '-';
    out_ += kHex[value[i] >> 4];
    out_ += kHex[value[i] & 0xf];
  }
  out_ += '"';
}

void RecordWriter::optional_uuid(std::string_view name,
                                 const std::optional<std::array<uint8_t, 16>>& value) {
  // The key is written inside each branch because `uuid` already writes its own; writing it up
  // front would repeat it.
  if (value) {
    uuid(name, *value);
  } else {
    field_name(name);
    out_ += "null";
  }
}

void RecordWriter::i64(std::string_view name, int64_t value) {
  field_name(name);
  append_i64(out_, value);
}

void RecordWriter::u64(std::string_view name, uint64_t value) {
  field_name(name);
  append_u64(out_, value);
}

void RecordWriter::optional_u64(std::string_view name, std::optional<uint64_t> value) {
  field_name(name);
  if (value) {
    append_u64(out_, *value);
  } else {
    out_ += "null";
  }
}

void RecordWriter::boolean(std::string_view name, bool value) {
  field_name(name);
  out_ += value ? "true" : "false";
}

void RecordWriter::optional_boolean(std::string_view name, std::optional<bool> value) {
  field_name(name);
  out_ += !value ? "null" : (*value ? "true" : "false");
}

void RecordWriter::texts(std::string_view name, std::span<const std::string> values) {
  field_name(name);
  out_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    append_record_string(out_, values[i]);
  }
  out_ += ']';
}

void RecordWriter::enumeration(std::string_view name, std::string_view variant) {
  text(name, variant);
}

void RecordWriter::optional_enumeration(std::string_view name,
                                        std::optional<std::string_view> variant) {
  optional_text(name, variant);
}

Status RecordWriter::records(std::string_view name, size_t count,
                             const std::function<Status(size_t, RecordWriter&)>& write_element) {
  field_name(name);
  out_ += '[';
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out_ += ',';
    // A fresh writer per element restarts the comma state. The callback only adds fields and must
    // not close it, as that happens below; an element given no fields ends up as {}.
    RecordWriter element(out_);
    KW_TRY(write_element(i, element));
    element.close();
  }
  out_ += ']';
  return ok();
}

Status RecordWriter::record(std::string_view name, const Nested& write) {
  field_name(name);
  RecordWriter nested(out_);
  KW_TRY(write(nested));
  nested.close();
  return ok();
}

// An absent record keeps its key with a null value instead of being left out.
Status RecordWriter::optional_record(std::string_view name, const std::optional<Nested>& write) {
  if (write) return record(name, *write);
  field_name(name);
  out_ += "null";
  return ok();
}

void RecordWriter::json_map(std::string_view name, const RecordJsonValue::object_t& entries) {
  field_name(name);
  out_ += '{';
  bool first = true;
  for (const auto& [key, member] : entries) {
    if (!first) out_ += ',';
    first = false;
    append_record_string(out_, key);
    out_ += ':';
    append_record_value(out_, member);
  }
  out_ += '}';
}

void RecordWriter::json_value(std::string_view name, const RecordJsonValue& value) {
  field_name(name);
  append_record_value(out_, value);
}

void RecordWriter::optional_json_value(std::string_view name,
                                       const std::optional<RecordJsonValue>& value) {
  field_name(name);
  if (value) {
    append_record_value(out_, *value);
  } else {
    out_ += "null";
  }
}

}  // namespace kw::storage
