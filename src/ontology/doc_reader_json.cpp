/*
 * Turns a JSON value or JSON text into an `OntologyDoc`. Both entry points hand a `JsonDecoder` to
 * `detail::read_document`, which walks the field tables and calls back into the decoder for each
 * value it meets. The text route parses first and rewords one kind of parse error; the value route
 * starts from a tree the caller already has. The decoder holds no state, and the first failure
 * ends the read with its message as the result.
 */
#include <nlohmann/json.hpp>

#include "ontology/doc_reader.h"
#include "ontology/doc_record_reader.h"

namespace kw::ontology {

namespace {

using detail::ReadError;
using detail::ReadResult;
using kw::JsonValue;

// Root, list, record and `semantic`: repeated keys deeper down sit inside skipped values.
constexpr int kRecordObjectDepth = 4;

// Words the found value for "invalid type" messages. Scalars show their content, so 3 becomes
// "integer `3`", while arrays and objects give just their kind.
std::string describe_json_value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true`" : "false`");
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case JsonValue::value_t::number_float: return "floating point `" + v.dump() + "`";
    case JsonValue::value_t::string: return "string " + v.dump();
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    default: return "value";
  }
}

// JSON values carry no positions, so the path is not tracked.
class JsonDecoder final {
 public:
  using Node = JsonValue;
  // Empty counterpart of the scope object that `read_record` holds while a field is read; with no
  // path to restore, it has nothing to do.
  struct Guard {};

  Guard enter(std::string_view) { return {}; }
  void locate(const Node&) {}
  std::unexpected<ReadError> error(std::string message) const {
    return std::unexpected(ReadError{std::move(message)});
  }
  std::unexpected<ReadError> invalid_type(const Node& v, std::string_view expected) const {
    return error("invalid type: " + describe_json_value(v) + ", expected " + std::string(expected));
  }

  // The entries point into `v`, so `v` has to outlive the returned form. Object keys that match no
  // field are passed over without an error.
  ReadResult<detail::RecordForm<Node>> open_record(const Node& v, const detail::RecordSpec& spec) {
    detail::RecordForm<Node> form;
    if (v.is_array()) {
      // An element's position is its field index, so a longer array would run past the field
      // table. An array that is too short passes here and is judged by `read_record`.
      if (v.size() > spec.fields.size()) {
        return error("invalid length " + std::to_string(v.size()) +
                     ", expected fewer elements in array");
      }
      form.sequence = true;
      form.length = v.size();
      for (size_t i = 0; i < v.size(); ++i) form.entries.push_back({i, &v[i]});
      return form;
    }
    if (!v.is_object()) return invalid_type(v, spec.expect);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t f = 0; f < spec.fields.size(); ++f) {
        if (spec.fields[f].name == it.key()) form.entries.push_back({f, &it.value()});
      }
    }
    return form;
  }

  ReadResult<std::string> text(const Node& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
  }
  // An explicit null gives an empty optional, which lets the sequence form hold the place of a
  // field such as `parent` that cannot be left off the end.
  ReadResult<std::optional<std::string>> optional_text(const Node& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return invalid_type(v, "a string");
    return std::optional<std::string>(v.get<std::string>());
  }
  ReadResult<bool> flag(const Node& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
  }
  template <typename T, typename ReadOne>
  ReadResult<std::vector<T>> list(const Node& v, ReadOne read_one) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = read_one(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  // Accepts "x" or {"x": null} and returns the position of that name in `names`, which the callers
  // cast to an enum. The match is exact, including case.
  template <size_t N>
  ReadResult<size_t> enumeration(const Node& v, const std::string_view (&names)[N]) {
    std::string spelling;
    if (v.is_string()) {
      spelling = v.get<std::string>();
    } else if (v.is_object()) {
      if (v.size() != 1) return error("invalid value: map, expected map with a single key");
      if (!v.begin().value().is_null()) return invalid_type(v.begin().value(), "unit variant");
      spelling = v.begin().key();
    } else {
      return invalid_type(v, "string or map");
    }
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == spelling) return i;
    }
    return error(detail::unknown_variant(spelling, names));
  }
};

}  // namespace

// `text` copies each string out of the tree, so the document does not depend on `value` after the
// return.
kw::JsonResult<OntologyDoc> ontology_doc_from_json_value(kw::JsonValue value) {
  JsonDecoder decoder;
  auto doc = detail::read_document(decoder, value);
  if (!doc) return kw::json_error(std::move(doc.error().message));
  return std::move(*doc);
}

std::expected<OntologyDoc, std::string> read_ontology_doc_json(std::string_view bytes) {
  auto value = kw::parse_record_json(bytes, kRecordObjectDepth);
  if (!value) {
    // The strict reader refuses a repeated key while parsing; here that is a repeated field.
    std::string message = std::move(value.error().message);
    // Just the prefix is swapped; whatever the parser wrote after it is kept.
    constexpr std::string_view kRepeated = "repeated key ";
    if (message.starts_with(kRepeated)) message.replace(0, kRepeated.size(), "duplicate field ");
    return std::unexpected(std::move(message));
  }
  JsonDecoder decoder;
  auto doc = detail::read_document(decoder, *value);
  if (!doc) return std::unexpected(std::move(doc.error().message));
  return std::move(*doc);
}

}  // namespace kw::ontology
