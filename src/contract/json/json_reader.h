// The strict JSON reader behind every storage record: RFC 8259 without extensions, repeated
// keys refused, at most 127 nested levels, integers kept apart from floats, only white space
// after the value.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/uuid/uuid.h"
#include "contract/json/json_writer.h"

namespace kw {

inline constexpr int kJsonDepthLimit = 127;

// The reader's own words; loaders replace them with their record's message.
struct JsonReadError {
  std::string message;
};

template <typename T>
using JsonResult = std::expected<T, JsonReadError>;

inline std::unexpected<JsonReadError> json_error(std::string message) {
  return std::unexpected(JsonReadError{std::move(message)});
}

// What the JSON library says of a failure, without its own labels: the bracketed exception id
// and the "parse error at line L, column C: " lead, which the caller places in its own words.
std::string json_library_words(std::string_view what);

// Parses one free-form JSON value; of a repeated key the later value is kept (the exact-bytes
// check of the record holding it then refuses the file).
JsonResult<JsonValue> parse_json_value(std::string_view bytes);
// Parses the value of a typed record: a repeated key is refused in objects at most
// `strict_depth` levels deep (the top-level value is level 1) and kept last-wins below, where
// free-form fields live.
JsonResult<JsonValue> parse_record_json(std::string_view bytes, int strict_depth = kJsonDepthLimit);

// Converters of one field value; null is refused by every one of them.
JsonResult<std::string> json_text(const JsonValue& v);
JsonResult<uint32_t> json_u32(const JsonValue& v);
JsonResult<uint64_t> json_u64(const JsonValue& v);
JsonResult<int64_t> json_i64(const JsonValue& v);
JsonResult<bool> json_bool(const JsonValue& v);
// A typed UUID field: any of the four accepted text forms, either case.
JsonResult<Uuid> json_uuid(const JsonValue& v);
// The name of an enumeration value: a string, or a one-member object whose value is null.
JsonResult<std::string> json_enum_name(const JsonValue& v);

enum class UnknownKeys : uint8_t { kRefuse, kSkip };

// Reads the fields of one record given either as an object (members in any order) or as an
// array of its field values in declaration order.
class FieldReader final {
 public:
  static JsonResult<FieldReader> open(const JsonValue& value,
                                      std::span<const std::string_view> fields,
                                      UnknownKeys unknown = UnknownKeys::kRefuse);

  // nullptr when the field is absent or null.
  const JsonValue* optional(std::string_view name) const;
  // Absent or null is refused.
  JsonResult<const JsonValue*> required(std::string_view name) const;

  JsonResult<std::string> text(std::string_view name) const;
  JsonResult<std::optional<std::string>> optional_text(std::string_view name) const;
  JsonResult<uint32_t> u32(std::string_view name) const;
  JsonResult<uint64_t> u64(std::string_view name) const;
  JsonResult<int64_t> i64(std::string_view name) const;
  JsonResult<bool> boolean(std::string_view name) const;
  JsonResult<Uuid> uuid(std::string_view name) const;
  JsonResult<std::optional<Uuid>> optional_uuid(std::string_view name) const;
  JsonResult<std::optional<uint64_t>> optional_u64(std::string_view name) const;
  JsonResult<std::optional<uint32_t>> optional_u32(std::string_view name) const;
  // A required array; each element goes through `read`.
  template <typename T>
  JsonResult<std::vector<T>> list(std::string_view name,
                                  const std::function<JsonResult<T>(const JsonValue&)>& read) const {
    auto v = required(name);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_array()) return json_error("field `" + std::string(name) + "` must be an array");
    std::vector<T> out;
    out.reserve((*v)->size());
    for (const auto& element : **v) {
      auto item = read(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  JsonResult<std::vector<std::string>> text_list(std::string_view name) const;

 private:
  FieldReader(const JsonValue& value, std::span<const std::string_view> fields)
      : value_(&value), fields_(fields) {}
  const JsonValue* lookup(std::string_view name) const;

  const JsonValue* value_;
  std::span<const std::string_view> fields_;
};

}  // namespace kw

// Reads `reader.method("field")` into `target.field`, or returns the reader's error.
#define KW_JSON_FIELD(target, reader, field, method)          \
  do {                                                        \
    auto kw_json_field_ = (reader).method(#field);            \
    if (!kw_json_field_) return std::unexpected(kw_json_field_.error()); \
    (target).field = std::move(*kw_json_field_);              \
  } while (false)
