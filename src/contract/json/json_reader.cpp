/*
 * Turns JSON text into a JsonValue tree and then reads typed fields out of it. The library's SAX
 * parser drives a builder that hangs each value on the innermost open container, and a callback
 * returning false ends the parse with the builder's error. Converters then check one value's kind
 * and range, and FieldReader finds a record's fields by name or position and passes them to those
 * converters. Failures, the library's exceptions during parsing included, come back as a
 * JsonResult error. A FieldReader only points into the parsed tree, so the tree must outlive it.
 */
#include "contract/json/json_reader.h"


namespace kw {

namespace {

// Builds a JsonValue from nlohmann's SAX events, refusing what the default DOM parser would
// quietly accept (repeated keys) and nesting past the limit.
class StrictSaxBuilder final {
 public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  bool null() { return put(JsonValue(nullptr)); }
  bool boolean(bool v) { return put(JsonValue(v)); }
  bool number_integer(number_integer_t v) { return put(JsonValue(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(JsonValue(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(JsonValue(v)); }
  bool string(string_t& v) { return put(JsonValue(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  explicit StrictSaxBuilder(int strict_depth) : strict_depth_(strict_depth) {}

  bool start_object(std::size_t) { return open(JsonValue::object()); }
  // The stack size here is the level of the object holding the key. With a strict depth of 1, a
  // repeat in the top-level object (size 1) is refused, while one in an object inside it (size 2)
  // passes. An earlier key is already found by `contains`, because its value was placed before
  // this key arrived.
  bool key(string_t& k) {
    if (static_cast<int>(stack_.size()) <= strict_depth_ && stack_.back()->contains(k)) {
      return fail("repeated key `" + k + "`");
    }
    // One pending key is enough for all levels: a nested container is placed under its key when it
    // opens, before its own keys overwrite this.
    pending_key_ = std::move(k);
    return true;
  }
  // Only the pointer is dropped; the finished object already sits in its parent or in the root.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JsonValue::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    return fail("invalid JSON at byte " + std::to_string(position) + ": " +
                json_library_words(e.what()));
  }

  JsonValue& root() { return root_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Keeps the first message and returns false, which the callbacks hand on to stop the parser.
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  // Places a value at the current position and returns where it now lives.
  JsonValue* place(JsonValue&& v) {
    // An empty stack means this is the top-level value, whether scalar or container.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // Creates the member, or finds the earlier one where a repeated key was let through; the
    // assignment below then makes the later value win.
    JsonValue& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  bool put(JsonValue&& v) {
    place(std::move(v));
    return true;
  }

  bool open(JsonValue&& container) {
    // Tested before the push, so 127 containers may be open at once and the 128th is refused.
    // Scalars inside the deepest one are still accepted.
    if (static_cast<int>(stack_.size()) >= kJsonDepthLimit) {
      // Appended, not joined with +: g++ 12 warns falsely on that concatenation here.
      std::string message = "nesting exceeds ";
      message.append(std::to_string(kJsonDepthLimit)).append(" levels");
      return fail(std::move(message));
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  int strict_depth_;
  JsonValue root_;
  // The open containers, outermost first, as pointers into `root_`. They stay valid because a
  // parent gains no new element while its child is open, so growth of an array can only move
  // children that are already closed.
  std::vector<JsonValue*> stack_;
  std::string pending_key_;
  std::optional<std::string> error_;
};

}  // namespace

std::string json_library_words(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const size_t end = what.find("] ");
    what.remove_prefix(end == std::string_view::npos ? what.size() : end + 2);
  }
  if (what.starts_with("parse error")) {
    const size_t end = what.find(": ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.empty()) return "invalid JSON";
  return std::string(what);
}

// Depth 0 turns the repeated-key check off, since at least one container is open whenever a key
// arrives.
JsonResult<JsonValue> parse_json_value(std::string_view bytes) { return parse_record_json(bytes, 0); }

JsonResult<JsonValue> parse_record_json(std::string_view bytes, int strict_depth) {
  // nlohmann skips a leading byte-order mark; RFC 8259 text for storage never has one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return json_error("byte-order mark before the value");
  // The parser takes a NUL byte for the end of the text and would accept whatever follows it;
  // JSON text never holds a raw NUL, not even inside a string.
  if (bytes.find('\0') != std::string_view::npos) return json_error("NUL byte in JSON text");
  StrictSaxBuilder builder(strict_depth);
  bool ok = false;
  try {
    // The `true` refuses anything but white space after the value; the `false` keeps comments an
    // error.
    ok = JsonValue::sax_parse(bytes.begin(), bytes.end(), &builder,
                              nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return json_error(json_library_words(e.what()));
  }
  if (!ok) return json_error(builder.error().value_or("invalid JSON"));
  return std::move(builder.root());
}

JsonResult<std::string> json_text(const JsonValue& v) {
  if (!v.is_string()) return json_error("expected a string");
  return v.get<std::string>();
}

JsonResult<uint64_t> json_u64(const JsonValue& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Covers a non-negative number stored as signed. Floats match neither test, so 1.0 is refused
  // even though it is whole.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return json_error("expected an unsigned integer");
}

JsonResult<uint32_t> json_u32(const JsonValue& v) {
  auto u = json_u64(v);
  if (!u) return std::unexpected(u.error());
  // 4294967295 passes and 4294967296 is refused, rather than being cut to 0 by the cast.
  if (*u > UINT32_MAX) return json_error("integer out of the unsigned 32-bit range");
  return static_cast<uint32_t>(*u);
}

JsonResult<int64_t> json_i64(const JsonValue& v) {
  // The library counts unsigned numbers as integers too, so they are excluded here and
  // range-checked below; otherwise 9223372036854775808 would come out negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return json_error("expected a signed 64-bit integer");
}

JsonResult<bool> json_bool(const JsonValue& v) {
  if (!v.is_boolean()) return json_error("expected a boolean");
  return v.get<bool>();
}

JsonResult<Uuid> json_uuid(const JsonValue& v) {
  if (!v.is_string()) return json_error("expected a UUID string");
  auto u = Uuid::parse(v.get_ref<const std::string&>());
  if (!u) return json_error("invalid UUID");
  return *u;
}

JsonResult<std::string> json_enum_name(const JsonValue& v) {
  if (v.is_string()) return v.get<std::string>();
  // Takes {"Name": null} as "Name". The size test must come first, as an empty object has no first
  // member to look at.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
  return json_error("expected an enumeration name");
}

// An array must match the field count exactly, and `unknown` plays no part for it. Fields absent
// from an object are not reported here but when they are read. The result keeps a pointer to
// `value` and a view of `fields`, so both must outlive it.
JsonResult<FieldReader> FieldReader::open(const JsonValue& value,
                                          std::span<const std::string_view> fields,
                                          UnknownKeys unknown) {
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return json_error("record array has " + std::to_string(value.size()) + " elements, expected " +
                        std::to_string(fields.size()));
    }
    return FieldReader(value, fields);
  }
  if (!value.is_object()) return json_error("expected an object");
  if (unknown == UnknownKeys::kRefuse) {
    for (const auto& [k, _] : value.items()) {
      bool declared = false;
      for (auto f : fields) declared = declared || f == k;
      if (!declared) {
        std::string expected;
        for (size_t i = 0; i < fields.size(); ++i) {
          expected += (i == 0 ? "`" : ", `") + std::string(fields[i]) + "`";
        }
        return json_error("unknown field `" + k + "`, expected one of " + expected);
      }
    }
  }
  return FieldReader(value, fields);
}

// In an array, a field's place in `fields_` is its index; the size check in `open` keeps that
// index in range.
const JsonValue* FieldReader::lookup(std::string_view name) const {
  if (value_->is_array()) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == name) return &(*value_)[i];
    }
    return nullptr;
  }
  const auto it = value_->find(std::string(name));
  return it == value_->end() ? nullptr : &*it;
}

const JsonValue* FieldReader::optional(std::string_view name) const {
  const JsonValue* v = lookup(name);
  // The condition is the whole `||` expression, so absent and null both give nullptr.
  return v == nullptr || v->is_null() ? nullptr : v;
}

JsonResult<const JsonValue*> FieldReader::required(std::string_view name) const {
  const JsonValue* v = lookup(name);
  if (v == nullptr) return json_error("missing field `" + std::string(name) + "`");
  if (v->is_null()) return json_error("field `" + std::string(name) + "` must not be null");
  return v;
}

namespace {
// A lookup error already names the field and passes through unchanged; a converter's error gains
// the name, as in "field `size`: expected an unsigned integer".
template <typename T, typename F>
JsonResult<T> read_required(const FieldReader& r, std::string_view name, F convert) {
  auto v = r.required(name);
  if (!v) return std::unexpected(v.error());
  auto out = convert(**v);
  if (!out) return json_error("field `" + std::string(name) + "`: " + out.error().message);
  return out;
}
// An absent or null field is a success holding an empty optional, while a present value of the
// wrong kind is still an error.
template <typename T, typename F>
JsonResult<std::optional<T>> read_optional(const FieldReader& r, std::string_view name,
                                           F convert) {
  const JsonValue* v = r.optional(name);
  if (v == nullptr) return std::optional<T>();
  auto out = convert(*v);
  if (!out) return json_error("field `" + std::string(name) + "`: " + out.error().message);
  return std::optional<T>(std::move(*out));
}
}  // namespace

JsonResult<std::string> FieldReader::text(std::string_view name) const {
  return read_required<std::string>(*this, name, json_text);
}
JsonResult<std::optional<std::string>> FieldReader::optional_text(std::string_view name) const {
  return read_optional<std::string>(*this, name, json_text);
}
JsonResult<uint32_t> FieldReader::u32(std::string_view name) const {
  return read_required<uint32_t>(*this, name, json_u32);
}
JsonResult<uint64_t> FieldReader::u64(std::string_view name) const {
  return read_required<uint64_t>(*this, name, json_u64);
}
JsonResult<int64_t> FieldReader::i64(std::string_view name) const {
  return read_required<int64_t>(*this, name, json_i64);
}
JsonResult<bool> FieldReader::boolean(std::string_view name) const {
  return read_required<bool>(*this, name, json_bool);
}
JsonResult<Uuid> FieldReader::uuid(std::string_view name) const {
  return read_required<Uuid>(*this, name, json_uuid);
}
JsonResult<std::optional<Uuid>> FieldReader::optional_uuid(std::string_view name) const {
  return read_optional<Uuid>(*this, name, json_uuid);
}
JsonResult<std::optional<uint64_t>> FieldReader::optional_u64(std::string_view name) const {
  return read_optional<uint64_t>(*this, name, json_u64);
}
JsonResult<std::optional<uint32_t>> FieldReader::optional_u32(std::string_view name) const {
  return read_optional<uint32_t>(*this, name, json_u32);
}
// A null or non-string element fails the whole list, with the converter's message and no field
// name added.
JsonResult<std::vector<std::string>> FieldReader::text_list(std::string_view name) const {
  return list<std::string>(name, json_text);
}

}  // namespace kw
