/*
 * Builds compact JSON in a string owned by the writer, with no limit and no layout choice. Each
 * value calls before_value first, which writes the comma that is due, and then appends its own
 * text. `first_` keeps one flag per open container, and `after_key_` links a key to the value that
 * must follow it. Begin and end calls have to balance, since nothing here checks the nesting.
 */
#include "contract/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kw {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // A plain char may be signed; without the cast, bytes from 0x80 up could compare below 0x20
    // and be escaped instead of passing through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string format_json_float(double value) {
  if (std::isnan(value) || std::isinf(value)) return "null";
  // The sign bit also tells -0.0 from 0.0, which an ordinary comparison does not.
  const bool negative = std::signbit(value);
  if (value == 0.0) return negative ? "-0.0" : "0.0";
  // Scientific form gives the shortest round-trip digits and the exponent separately.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                                 std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // The plus sign is skipped because from_chars does not accept one.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                  sci.data() + sci.size(), exponent);

  std::string out = negative ? "-" : "";
  if (exponent >= -5 && exponent <= 15) {
    const int n = static_cast<int>(digits.size());
    if (exponent < 0) {
      out += "0.";
      // 0.05 is digit "5" with exponent -2, so one zero goes between the point and the digits.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= n) {
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exponent + 1));
      out += ".";
      out += digits.substr(static_cast<size_t>(exponent + 1));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  // to_string drops the leading zero of the scientific exponent, so 1e-07 is written as 1e-7.
  out += std::to_string(std::abs(exponent));
  return out;
}

// Called before every key and value. A value right after a key takes no comma, as the key had it
// already; at top level nothing is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  // Runs while the parent is still on top of the stack, so the comma belongs to the parent; the
  // flag pushed below is for the new object.
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  // Needs a matching begin, as pop_back on an empty vector is undefined. The parent's flag was
  // cleared at begin, so its next element gets a comma.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view key) {
  before_value();
  append_json_string(out_, key);
  out_.push_back(':');
  // Set last, because before_value above would have cleared it and the value would then get a
  // comma after the colon.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  before_value();
  out_ += format_json_float(value);
  return *this;
}

// Walks the value depth first and recurses for each nested container, so the same comma rules hold
// at every level.
JsonWriter& JsonWriter::value(const JsonValue& v) {
  using T = JsonValue::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return null();
    case T::boolean:
      return boolean(v.get<bool>());
    case T::number_integer:
      return i64(v.get<int64_t>());
    case T::number_unsigned:
      return u64(v.get<uint64_t>());
    case T::number_float:
      return number(v.get<double>());
    case T::string:
      return string(v.get_ref<const std::string&>());
    case T::array:
      begin_array();
      for (const auto& element : v) value(element);
      return end_array();
    case T::object:
      begin_object();
      for (const auto& [k, element] : v.items()) {
        key(k);
        value(element);
      }
      return end_object();
    case T::binary:
      // Binary values never come from JSON text; write their bytes as a list of numbers.
      begin_array();
      for (uint8_t b : v.get_binary()) u64(b);
      return end_array();
  }
  return null();
}

std::string encode_json_value(const JsonValue& value) {
  JsonWriter w;
  w.value(value);
  // Moves the finished text out of the local writer, which is not used again.
  return std::move(w).take();
}

}  // namespace kw
