// The one canonical JSON writer behind every storage record: compact, fields in the order the
// record declares them, free-form objects in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kw {

// A free-form JSON value; objects keep their members in ascending byte order of the keys.
using JsonValue = nlohmann::json;

class JsonWriter final {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view key);

  JsonWriter& string(std::string_view text);
  JsonWriter& u64(uint64_t value);
  JsonWriter& i64(int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& number(double value);
  JsonWriter& value(const JsonValue& value);

  // Each writes `"key":` followed by the value.
  JsonWriter& field(std::string_view name, std::string_view text) { return key(name).string(text); }
  JsonWriter& field(std::string_view name, const char* text) { return key(name).string(text); }
  JsonWriter& field(std::string_view name, const std::string& text) {
    return key(name).string(text);
  }
  JsonWriter& field_u64(std::string_view name, uint64_t v) { return key(name).u64(v); }
  JsonWriter& field_i64(std::string_view name, int64_t v) { return key(name).i64(v); }
  JsonWriter& field_bool(std::string_view name, bool v) { return key(name).boolean(v); }
  JsonWriter& field_null(std::string_view name) { return key(name).null(); }
  // The text, or null when there is none.
  JsonWriter& field_optional(std::string_view name, std::optional<std::string_view> text) {
    key(name);
    return text ? string(*text) : null();
  }

  const std::string& str() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends `text` as a JSON string: only the quotation mark, the backslash and characters
// below U+0020 are escaped.
void append_json_string(std::string& out, std::string_view text);

// The shortest digits that read back to `value`; plain notation for decimal exponents -5..15
// (integral values end in ".0"), otherwise d[.ddd]e±x. NaN and the infinities give "null".
std::string format_json_float(double value);

// A free-form value in canonical form.
std::string encode_json_value(const JsonValue& value);

}  // namespace kw
