/*
 * Turns a parsed YAML tree into typed values and produces the error texts for input that does not
 * fit. The container readers record, entries and elements walk a node's children and hand each
 * value, still unresolved, to a callback together with its path; the callback then calls a scalar
 * reader or another container reader. The readers pass their nodes through resolve first, which
 * follows aliases and counts them against a limit shared by the whole decoder. Errors travel back
 * as return values, and the first one stops the walk. A syntax error in the document surfaces when
 * the walk reaches the point where the tree breaks off, while finish reports a trailing error
 * separately.
 */
#include "config/yaml_decoder.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "contract/error.h"

namespace kw::config {
namespace {

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

// A tag that still begins with '!' is local to the document; the standard types have the long form
// of the constants above.
bool is_local_tag(const std::string& tag) { return !tag.empty() && tag.front() == '!'; }

// Plain text that YAML reads as null. The match is on exact spellings, so "nULL" is ordinary text;
// callers check the scalar style themselves.
bool is_plain_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Needs a node that has an event; callers ask it of scalars.
bool is_plain(const YamlNode& node) { return node.event->style == ScalarStyle::kPlain; }

// Accepts three spellings of each value; "yes", "on" and "tRUE" are not booleans here.
std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// An integer split into sign and magnitude, so that one parser serves both range checks and error
// texts. The magnitude is meaningful only while overflow is false.
struct ParsedInt final {
  bool negative = false;
  bool overflow = false;  // beyond 64 bits
  uint64_t magnitude = 0;
  std::string digits;  // decimal text of the value (for overflow: as written)
};

// YAML integers as this reader accepts them: "+"/"-", decimal without a leading zero, or
// 0x / 0o / 0b followed by digits of that base.
std::optional<ParsedInt> parse_int(std::string_view text) {
  ParsedInt out;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" falls to the next branch and is refused
  // for its leading zero. A lone "0" passes as decimal, while "007" is refused and later described
  // as a string.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  } else if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  // The digits are checked before conversion because from_chars would accept a second minus sign
  // if the type were signed and would stop quietly at the first foreign character; here such text
  // is not an integer at all.
  for (const char c : text) {
    const bool ok = base == 16   ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 10 ? (c >= '0' && c <= '9')
                    : base == 8  ? (c >= '0' && c <= '7')
                                 : (c == '0' || c == '1');
    if (!ok) return std::nullopt;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out.magnitude, base);
  // Too large a number is still an integer, so it is returned with a flag instead of being
  // rejected, and an error can call it an integer.
  if (ec == std::errc::result_out_of_range) {
    out.overflow = true;
    out.digits = std::string(out.negative ? "-" : "") + std::string(text);
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  } else {
    // The text is rebuilt in decimal: "0x1F" becomes "31", "+5" becomes "5", and "-0" becomes "0"
    // because the sign is dropped for zero.
    out.digits = out.negative && out.magnitude != 0 ? "-" : "";
    out.digits += std::to_string(out.magnitude);
  }
  return out;
}

// Normalised text for a scalar that reads as a floating-point number, or nothing if it does not.
// It serves error messages only; no value is decoded from it.
std::optional<std::string> describe_float(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return std::string(text.front() == '-' ? "-inf" : "inf");
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::string("NaN");
  // Without a dot or an exponent the text is no float. This keeps "007", which parse_int refused,
  // from being shown as a number.
  if (body.find_first_of(".eE") == std::string_view::npos) return std::nullopt;
  bool digit = false;
  for (const char c : body) {
    // The character filter matters because strtod also accepts forms such as "nan" or hexadecimal
    // floats. At least one digit is required, so "." or "e" alone stays a string.
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  char* end = nullptr;
  const double value = std::strtod(owned.c_str(), &end);
  // Conversion has to use up the whole text; "1.2.3" stops after "1.2" and is therefore a string.
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  char buffer[64];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (ec != std::errc()) return std::nullopt;
  std::string out(buffer, ptr);
  // Shortest output may lose the mark of a float, so it is put back: "1e3" converts to "1000" and
  // is shown as "1000.0". Text with an exponent, or an infinity from an overflowing literal, is
  // left alone.
  if (out.find_first_of(".e") == std::string::npos && out.find("inf") == std::string::npos) {
    out += ".0";
  }
  return out;
}

// Quotes text for an error message and escapes control characters, so the message stays on one
// line. Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string string_found(std::string_view text) { return "string " + quoted_string(text); }

}  // namespace

// Joins with a dot, except at the root, where the key stands alone: "network" and "port" give
// "network.port".
std::string child_path(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

// Indexes count from zero, so the third element of "capabilities" is "capabilities[2]".
std::string index_path(std::string_view path, size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

// The wording depends on the count: one name stands alone, two are joined by "or", and longer
// lists read "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) {
    std::string out = "`";
    out += name;
    out += '`';
    return out;
  };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// Names what was found, for the "invalid type" messages. Expects a resolved node, because anything
// other than a mapping or sequence is read as a scalar.
std::string describe_node(const YamlNode& node) {
  if (node.kind == YamlNode::Kind::kMapping) return "map";
  if (node.kind == YamlNode::Kind::kSequence) return "sequence";
  const YamlEvent& event = *node.event;
  // Quoted or block scalars and those with a local tag are strings whatever they contain, so "5"
  // in quotes is not described as an integer.
  if (event.style != ScalarStyle::kPlain || is_local_tag(event.tag)) {
    return string_found(event.value);
  }
  if (is_plain_null_text(event.value)) return "unit value";
  // The tests run from narrow to wide: null, boolean, integer, float, then string for the rest.
  // Integers come before floats so that "12" is reported as an integer.
  if (const auto b = parse_bool(event.value)) return std::string("boolean `") + (*b ? "true" : "false") + "`";
  if (const auto i = parse_int(event.value)) return "integer `" + i->digits + "`";
  if (const auto f = describe_float(event.value)) return "floating point `" + *f + "`";
  return string_found(event.value);
}

YamlDecoder::YamlDecoder(const YamlDocument& document, const YamlTree& tree)
    : document_(document), tree_(tree) {}

std::string YamlDecoder::error_at(std::string_view path, const YamlNode* node,
                                  std::string_view message) const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (node != nullptr && node->event != nullptr &&
      !(node->event->line == 1 && node->event->column == 1)) {
    out += " at line " + std::to_string(node->event->line) + " column " +
           std::to_string(node->event->column);
  }
  return out;
}

// The node must not be null and should be resolved already, since its content is described in the
// message.
std::string YamlDecoder::wrong_type(std::string_view path, const YamlNode* node,
                                    std::string_view expected) const {
  return error_at(path, node,
                  "invalid type: " + describe_node(*node) + ", expected " + std::string(expected));
}

// The other readers do not look at trailing_error, so a walk can succeed and this call still fail;
// it has to be made in addition to them.
Decoded<void> YamlDecoder::finish() const {
  if (document_.trailing_error) return std::unexpected(*document_.trailing_error);
  return {};
}

// Returns the node itself or the target of an alias, following one step. A missing node stands for
// input that broke off, so it yields the stored syntax error if there is one.
Decoded<const YamlNode*> YamlDecoder::resolve(const YamlNode* node, std::string_view path) {
  if (node->kind == YamlNode::Kind::kMissing) {
    return std::unexpected(document_.syntax_error.value_or("unexpected end of YAML"));
  }
  if (node->kind != YamlNode::Kind::kAlias) return node;
  if (node->target == nullptr) return std::unexpected(error_at(path, node, "unknown anchor"));
  ++aliases_followed_;
  // The count runs over the decoder's lifetime and is tied to document size: with 10 events, 1000
  // alias steps pass and the next one fails. This bounds the work when nested aliases multiply.
  // Reading an optional alias costs two steps, one in absent and one in the actual reader.
  if (aliases_followed_ > 100 * tree_.event_count) {
    return std::unexpected(std::string("repetition limit exceeded"));
  }
  return node->target;
}

// Reads a mapping with a fixed set of keys. A null node or an empty plain scalar counts as a
// record without fields, which passes if no key is required; `~` does not count as empty here.
Decoded<void> YamlDecoder::record(const YamlNode* node, std::string_view path,
                                  const RecordSpec& spec, const FieldFn& on_field) {
  const std::string struct_name = "struct " + std::string(spec.name);
  std::vector<bool> seen(spec.keys.size(), false);
  const YamlNode* place = nullptr;  // null: an empty document, placed at its very start
  if (node != nullptr) {
    KW_ASSIGN_OR_RETURN(place, resolve(node, path));
    if (place->kind == YamlNode::Kind::kSequence) {
      return std::unexpected(wrong_type(path, place, struct_name));
    }
    // Checks for truly empty plain text, so an empty quoted string is still a type error.
    if (place->kind == YamlNode::Kind::kScalar &&
        !(is_plain(*place) && place->event->value.empty())) {
      return std::unexpected(wrong_type(path, place, struct_name));
    }
    if (place->kind == YamlNode::Kind::kMapping) {
      const auto& children = place->children;
      // Children alternate between key and value, hence the step of two.
      for (size_t i = 0; i < children.size(); i += 2) {
        KW_ASSIGN_OR_RETURN(const YamlNode* key, resolve(children[i], path));
        if (key->kind != YamlNode::Kind::kScalar) {
          return std::unexpected(wrong_type(path, key, "field identifier"));
        }
        // Only the key's text is compared; its style and tag play no part, so quoted and plain
        // keys are the same field.
        const std::string& name = key->event->value;
        size_t index = spec.keys.size();
        for (size_t k = 0; k < spec.keys.size(); ++k) {
          if (spec.keys[k].name == name) index = k;
        }
        if (index == spec.keys.size()) {
          std::vector<std::string_view> names;
          for (const KeySpec& k : spec.keys) names.push_back(k.name);
          // The message is placed at the offending key and lists the accepted names in table
          // order.
          return std::unexpected(error_at(
              path, key, "unknown field `" + name + "`, expected " + expected_list(names)));
        }
        // Tested before the value is decoded, so a repeated field cannot overwrite the first. The
        // error points at the record and not at the second key.
        if (seen[index]) {
          return std::unexpected(error_at(path, place, "duplicate field `" + name + "`"));
        }
        seen[index] = true;
        // An odd number of children means the input ended after a key.
        if (i + 1 >= children.size()) {
          return std::unexpected(document_.syntax_error.value_or("unexpected end of YAML"));
        }
        KW_TRY(on_field(index, children[i + 1], child_path(path, name)));
      }
      // Checked after the children that did arrive, so an error in one of them is reported ahead
      // of the syntax error. It also precedes the required-key check, which would otherwise blame
      // a field that was merely cut off.
      if (place->cut_short) {
        return std::unexpected(document_.syntax_error.value_or("unexpected end of YAML"));
      }
    }
  }
  // Also runs for an empty record. The first missing key in table order is the one reported.
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    if (spec.keys[k].required && !seen[k]) {
      return std::unexpected(
          error_at(path, place, "missing field `" + std::string(spec.keys[k].name) + "`"));
    }
  }
  return {};
}

// Reads a mapping with free keys. Repeated keys are not detected here: each pair reaches the
// callback in input order, and the callback decides what a repeat means.
Decoded<void> YamlDecoder::entries(const YamlNode* node, std::string_view path,
                                   const EntryFn& on_entry) {
  KW_ASSIGN_OR_RETURN(const YamlNode* place, resolve(node, path));
  if (place->kind == YamlNode::Kind::kScalar && is_plain(*place) && place->event->value.empty()) {
    return {};
  }
  if (place->kind != YamlNode::Kind::kMapping) {
    return std::unexpected(wrong_type(path, place, "a map"));
  }
  const auto& children = place->children;
  for (size_t i = 0; i < children.size(); i += 2) {
    const bool alias_key = children[i]->kind == YamlNode::Kind::kAlias;
    KW_ASSIGN_OR_RETURN(std::string key, text(children[i], path));
    if (i + 1 >= children.size()) {
      return std::unexpected(document_.syntax_error.value_or("unexpected end of YAML"));
    }
    // A key written as an alias appears as "?" in the path. The path is built before the call
    // because the key is moved into it.
    const std::string value_path = child_path(path, alias_key ? std::string("?") : key);
    KW_TRY(on_entry(std::move(key), children[i + 1], value_path));
  }
  if (place->cut_short) {
    return std::unexpected(document_.syntax_error.value_or("unexpected end of YAML"));
  }
  return {};
}

// Calls back once per element in order. An empty plain scalar is a list of no elements, while `~`
// is a type error.
Decoded<void> YamlDecoder::elements(const YamlNode* node, std::string_view path,
                                    const ElementFn& on_element) {
  KW_ASSIGN_OR_RETURN(const YamlNode* place, resolve(node, path));
  if (place->kind == YamlNode::Kind::kScalar && is_plain(*place) && place->event->value.empty()) {
    return {};
  }
  if (place->kind != YamlNode::Kind::kSequence) {
    return std::unexpected(wrong_type(path, place, "a sequence"));
  }
  for (size_t i = 0; i < place->children.size(); ++i) {
    KW_TRY(on_element(place->children[i], index_path(path, i)));
  }
  if (place->cut_short) {
    return std::unexpected(document_.syntax_error.value_or("unexpected end of YAML"));
  }
  return {};
}

// Accepts any scalar whatever its style or tag, so unquoted 12 or true comes back as its text, and
// an empty value as an empty string.
Decoded<std::string> YamlDecoder::text(const YamlNode* node, std::string_view path) {
  KW_ASSIGN_OR_RETURN(const YamlNode* place, resolve(node, path));
  if (place->kind != YamlNode::Kind::kScalar) {
    return std::unexpected(wrong_type(path, place, "a string"));
  }
  return place->event->value;
}

// Two forms are accepted: a plain scalar without a local tag, and a literal block carrying the
// boolean tag. A quoted "true" is a string and fails.
Decoded<bool> YamlDecoder::boolean(const YamlNode* node, std::string_view path) {
  KW_ASSIGN_OR_RETURN(const YamlNode* place, resolve(node, path));
  if (place->kind == YamlNode::Kind::kScalar) {
    const YamlEvent& event = *place->event;
    if (event.style == ScalarStyle::kPlain && !is_local_tag(event.tag)) {
      if (const auto b = parse_bool(event.value)) return *b;
    }
    if (event.style == ScalarStyle::kLiteral && event.tag == kBoolTag) {
      // A literal block normally ends in a line feed, which must go before the exact match.
      std::string_view body = event.value;
      while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
      if (const auto b = parse_bool(body)) return *b;
    }
  }
  return std::unexpected(wrong_type(path, place, "a boolean"));
}

// Reads a value of the given width, where bits runs from 1 to 64. Numbers that fit in 64 bits but
// not in the width give "invalid value"; negative or larger ones give "invalid type".
Decoded<uint64_t> YamlDecoder::unsigned_int(const YamlNode* node, std::string_view path, int bits) {
  KW_ASSIGN_OR_RETURN(const YamlNode* place, resolve(node, path));
  std::string expected = "u";
  expected += std::to_string(bits);
  if (place->kind == YamlNode::Kind::kScalar) {
    const YamlEvent& event = *place->event;
    std::optional<ParsedInt> parsed;
    if (event.style == ScalarStyle::kPlain && !is_local_tag(event.tag)) {
      parsed = parse_int(event.value);
    } else if (event.style == ScalarStyle::kLiteral && event.tag == kIntTag) {
      std::string_view body = event.value;
      while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
      parsed = parse_int(body);
    }
    // "-0" is let through, since its value is zero.
    if (parsed && !parsed->overflow && (!parsed->negative || parsed->magnitude == 0)) {
      // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. For 16
      // bits the maximum is 65536 - 1 = 65535, and 70000 is refused.
      const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
      if (parsed->magnitude > max) {
        return std::unexpected(error_at(
            path, place,
            "invalid value: integer `" + parsed->digits + "`, expected " + expected));
      }
      return parsed->magnitude;
    }
  }
  return std::unexpected(wrong_type(path, place, expected));
}

// Decides whether an optional value counts as left out, without decoding it. Broken-off input and
// bad aliases are errors, not absence.
Decoded<bool> YamlDecoder::absent(const YamlNode* node, std::string_view path) {
  KW_ASSIGN_OR_RETURN(const YamlNode* place, resolve(node, path));
  if (place->kind != YamlNode::Kind::kScalar) return false;
  const YamlEvent& event = *place->event;
  // Another explicit tag makes the value present even if its text is null, so the reader that
  // follows gets to judge it.
  if (!event.tag.empty() && event.tag != kNullTag) return false;
  const bool null_text = event.style == ScalarStyle::kPlain && is_plain_null_text(event.value);
  if (null_text) return true;
  // The null tag on text that is not a plain null contradicts itself and is an error; a quoted
  // "null" without a tag is simply a present string.
  if (event.tag == kNullTag) {
    return std::unexpected(
        error_at(path, place, "invalid value: " + string_found(event.value) + ", expected null"));
  }
  return false;
}

// Finds a value in a closed list and returns its position in `names`. The name may be written as
// the scalar's text or as a local tag with null content, so `name` and `!name` select the same
// entry.
Decoded<size_t> YamlDecoder::closed_index(const YamlNode* node, std::string_view path,
                                          RecordPlace record,
                                          std::span<const std::string_view> names) {
  KW_ASSIGN_OR_RETURN(const YamlNode* place, resolve(node, path));
  auto unknown = [&](std::string_view name) {
    return "unknown variant `" + std::string(name) + "`, expected " + expected_list(names);
  };
  auto find = [&](std::string_view name) -> std::optional<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
  // Read before the kind is known, so mappings and sequences need an event too.
  const std::string& tag = place->event->tag;
  if (is_local_tag(tag)) {
    // The leading '!' is cut off; a tag of just "!" is kept whole, so the message has something to
    // show.
    const std::string_view name =
        tag.size() == 1 ? std::string_view(tag) : std::string_view(tag).substr(1);
    const auto index = find(name);
    if (!index) {
      const YamlNode* record_node = record.node;
      // The record's node may be an unresolved alias, and the position should be that of the real
      // record. It is followed by hand, so this step does not count towards the alias limit.
      if (record_node != nullptr && record_node->kind == YamlNode::Kind::kAlias) {
        record_node = record_node->target;
      }
      return std::unexpected(error_at(record.path, record_node, unknown(name)));
    }
    if (place->kind == YamlNode::Kind::kMapping) {
      return std::unexpected(error_at(path, place, "invalid type: map, expected unit"));
    }
    if (place->kind == YamlNode::Kind::kSequence) {
      return std::unexpected(error_at(path, place, "invalid type: sequence, expected unit"));
    }
    // The tag already carries the choice, so content beside it is refused: `!name` passes, `!name
    // 5` does not.
    if (!(is_plain(*place) && is_plain_null_text(place->event->value))) {
      return std::unexpected(error_at(
          path, place, "invalid value: " + string_found(place->event->value) + ", expected null"));
    }
    return *index;
  }
  if (place->kind == YamlNode::Kind::kMapping) {
    return std::unexpected(
        error_at(path, place, "invalid type: map, expected a YAML tag starting with '!'"));
  }
  if (place->kind == YamlNode::Kind::kSequence) {
    return std::unexpected(
        error_at(path, place, "invalid type: sequence, expected a YAML tag starting with '!'"));
  }
  // The style is not checked, so quoted names match as well. Here an unknown name is reported at
  // the value itself.
  const auto index = find(place->event->value);
  if (!index) return std::unexpected(error_at(path, place, unknown(place->event->value)));
  return *index;
}

}  // namespace kw::config
