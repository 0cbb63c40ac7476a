#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contract/error.h"

namespace kw::storage {

// A free JSON value. Objects hold their members in ascending byte order of the names, so
// writing walks them in that order.
using RecordJsonValue = nlohmann::json;

// Appends a JSON string: quotation mark and backslash escaped, \b \t \n \f \r, other control
// characters as \u00XX (lower-case hex), everything else as its UTF-8 bytes.
void append_record_string(std::string& out, std::string_view text);
// Shortest round-trip digits; plain notation for decimal exponents -5..15, else d[.ddd]e±x;
// integral values end in ".0"; non-finite values are null.
void append_record_float(std::string& out, double value);
// Appends a JSON value in canonical form.
void append_record_value(std::string& out, const RecordJsonValue& value);
// A JSON value as a document of its own.
Result<std::string> write_json_document(const RecordJsonValue& value);

// Writes one record as a JSON object whose fields stand in the order the owner declares them,
// with no whitespace anywhere. A nested record, list element or sub-object is written by a
// callback that gets a fresh writer for it.
class RecordWriter final {
 public:
  enum class State : uint8_t { kEmpty, kFirst, kRest };
  using Nested = std::function<Status(RecordWriter&)>;

  // Opens the object: "{" (state First), or "{}" for a record without fields (state Empty).
  explicit RecordWriter(std::string& out, bool without_fields = false);
  // Closes the object unless it was written as "{}".
  void close();
  State state() const { return state_; }

  void text(std::string_view name, std::string_view value);
  void optional_text(std::string_view name, std::optional<std::string_view> value);
  void uuid(std::string_view name, const std::array<uint8_t, 16>& value);
  void optional_uuid(std::string_view name, const std::optional<std::array<uint8_t, 16>>& value);
  void i64(std::string_view name, int64_t value);
  void u64(std::string_view name, uint64_t value);
  void optional_u64(std::string_view name, std::optional<uint64_t> value);
  void boolean(std::string_view name, bool value);
  void optional_boolean(std::string_view name, std::optional<bool> value);
  void texts(std::string_view name, std::span<const std::string> values);
  void enumeration(std::string_view name, std::string_view variant);
  void optional_enumeration(std::string_view name, std::optional<std::string_view> variant);
  // Each element through `write_element(index, writer)`.
  Status records(std::string_view name, size_t count,
                 const std::function<Status(size_t, RecordWriter&)>& write_element);
  Status record(std::string_view name, const Nested& write);
  Status optional_record(std::string_view name, const std::optional<Nested>& write);
  // An object value: names in ascending byte order.
  void json_map(std::string_view name, const RecordJsonValue::object_t& entries);
  void json_value(std::string_view name, const RecordJsonValue& value);
  void optional_json_value(std::string_view name, const std::optional<RecordJsonValue>& value);

 private:
  void field_name(std::string_view name);

  std::string& out_;
  State state_;
};

}  // namespace kw::storage
