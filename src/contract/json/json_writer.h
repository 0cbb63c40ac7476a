// The one JSON writer of the engine: two styles (compact for records, request bodies and hashed
// texts; pretty for explain sections and exported documents) over two sinks (a growable buffer,
// or a bounded request buffer that refuses an append past its limit). Strings escape only the
// bytes below 0x20, the quotation mark and the backslash; numbers have one fixed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/error.h"

namespace kw {

// A free-form JSON value; objects keep their members in ascending byte order of the keys.
using JsonValue = nlohmann::json;

enum class JsonStyle : uint8_t { kCompact, kPretty };

// One member for `JsonWriter::members`: the name and its text, a JSON string when `quoted`,
// otherwise a scalar's own text ("true", "12", "null").
struct JsonMember {
  std::string_view name;
  std::string_view text;
  bool quoted = true;
};

inline constexpr size_t kJsonBufferStart = 128;

class JsonWriter {
 public:
  // Writes into a buffer of its own that starts with room for 128 bytes.
  explicit JsonWriter(JsonStyle style = JsonStyle::kCompact);
  // Appends to the caller's buffer.
  JsonWriter(std::string& sink, JsonStyle style);
  // A bounded request buffer: an append that would take the text past `limit` bytes fails with
  // "request byte limit exceeded" and appends nothing, and the writer stops there.
  static JsonWriter bounded(size_t limit, JsonStyle style = JsonStyle::kCompact);

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  JsonWriter(JsonWriter&& other) noexcept;
  JsonWriter& operator=(JsonWriter&&) = delete;
  ~JsonWriter() = default;

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  // Starts the next member of the innermost object; its value follows.
  JsonWriter& key(std::string_view key);

  JsonWriter& string(std::string_view text);
  JsonWriter& u64(uint64_t value);
  JsonWriter& i64(int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Finite values in their shortest round-trip form; NaN and the infinities as null.
  JsonWriter& float_number(double value);
  // Kind by kind, objects in key order.
  JsonWriter& value(const JsonValue& value);

  // Members of the innermost object, laid out as `key` with a value each would; the growable
  // sink takes them in one append.
  JsonWriter& members(std::span<const JsonMember> list);

  // Each writes the member `name` with its value.
  JsonWriter& field(std::string_view name, std::string_view text) {
    const JsonMember member{name, text, true};
    return members({&member, 1});
  }
  JsonWriter& field(std::string_view name, const char* text) {
    return field(name, std::string_view(text));
  }
  JsonWriter& field(std::string_view name, const std::string& text) {
    return field(name, std::string_view(text));
  }
  JsonWriter& field_u64(std::string_view name, uint64_t v) { return key(name).u64(v); }
  JsonWriter& field_i64(std::string_view name, int64_t v) { return key(name).i64(v); }
  JsonWriter& field_bool(std::string_view name, bool v) {
    const JsonMember member{name, v ? std::string_view("true") : std::string_view("false"), false};
    return members({&member, 1});
  }
  JsonWriter& field_null(std::string_view name) { return key(name).null(); }
  // The text, or null when there is none.
  JsonWriter& field_optional(std::string_view name, std::optional<std::string_view> text) {
    key(name);
    return text ? string(*text) : null();
  }

  const std::string& str() const { return *out_; }
  std::string take() && { return std::move(*out_); }
  // Set once an append was refused by the bounded sink; everything after it was dropped.
  bool limit_exceeded() const { return limit_exceeded_; }
  // "request byte limit exceeded" (KW_IO) once the bounded sink refused an append.
  Status status() const;

 private:
  JsonWriter(size_t limit, JsonStyle style);
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void before_value();
  void new_line();
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  bool room_for(size_t n) {
    if (limit_ == kUnbounded) [[likely]] return true;
    return bounded_room_for(n);
  }
  bool bounded_room_for(size_t n);
  void append(std::string_view bytes) {
    if (room_for(bytes.size())) out_->append(bytes);
  }
  void append(char c) {
    if (room_for(1)) out_->push_back(c);
  }
  void append_string(std::string_view text);
  // The growable sink's road for a text without escapes: the separator before it, the quoted
  // text and `tail` (": " after a key) in one append. False, with nothing written, for a text
  // with escapes or the bounded sink.
  bool append_clean_token(std::string_view text, std::string_view tail);
  // The growable sink's one append of a value: the separator `before_value` writes, `text`
  // (quoted when asked), then `tail`.
  void emit_unbounded(std::string_view text, bool quoted, std::string_view tail);
  // A scalar's text, or a bracket that opens a container, as a value.
  void raw_value(std::string_view text) {
    if (limit_ == kUnbounded) [[likely]] {
      emit_unbounded(text, false, {});
      return;
    }
    before_value();
    append(text);
  }

  std::string own_;
  std::string* out_;
  JsonStyle style_;
  size_t limit_ = kUnbounded;
  bool limit_exceeded_ = false;
  std::vector<uint8_t> has_member_;  // per open container: 1 once it holds a member
  bool after_key_ = false;
};

// Appends `text` as a JSON string to a growable buffer: runs without escapes in one copy.
void append_json_string(std::string& out, std::string_view text);

// The number texts: decimal integers; floats in the shortest digits that read back to the same
// double, plain for decimal exponents -5..15 (whole values end in ".0"), else d[.ddd]e±x; NaN
// and the infinities as null. Each is formatted in a fixed scratch area and appended once.
void write_json_number(uint64_t value, std::string& out);
void write_json_number(int64_t value, std::string& out);
void write_json_number(double value, std::string& out);
std::string format_json_float(double value);

// A free-form value in compact form.
std::string encode_json_value(const JsonValue& value);

// Equal kinds and equal values, numbers only within one class (1 is not 1.0; 0.0 is -0.0);
// nlohmann's own == takes 1 and 1.0 for equal.
bool json_values_equal(const JsonValue& a, const JsonValue& b);

}  // namespace kw
