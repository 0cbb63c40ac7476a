/*
 * Decodes small JSON records straight from text, moving one cursor forward and stopping at the
 * first error. An entry reader binds the members of a local record to a table of fields, and the
 * strict record reader walks the text and calls the matching field's reader, which stores the
 * value through its reference. The list reader repeats an entry reader over an array. All of them
 * share the cursor's position and nesting budget, so each reader must leave the cursor just past
 * the value it accepted. Error text takes its line and column from where the cursor stands, which
 * makes the order of advancing and failing part of the result.
 */
#include "config/manifest_entry_reader.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>

#include "config/yaml_decoder.h"
#include "contract/error.h"

namespace kw::config {
namespace {

// Selects the token a field accepts, the upper limit of a number, and the wording after "expected"
// in errors.
enum class FieldType : uint8_t { kText, kU32, kU64 };

std::string_view expected_text(FieldType type) {
  return type == FieldType::kText ? "a string" : type == FieldType::kU32 ? "u32" : "u64";
}

std::unexpected<std::string> failed(const JsonCursor& cursor, std::string_view message) {
  return std::unexpected(cursor.failure(message));
}

// Expects the cursor on the opening quote and leaves it past the closing one. The result is the
// decoded text; bytes from 0x80 up are copied through without a UTF-8 check.
EntryRead<std::string> read_string(JsonCursor& cursor) {
  cursor.advance();  // the opening quote
  std::string out;
  while (true) {
    if (cursor.at_end()) return failed(cursor, "EOF while parsing a string");
    const char c = cursor.peek();
    cursor.advance();
    if (c == '"') return out;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative
    // and be refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20) {
      return failed(cursor, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (cursor.at_end()) return failed(cursor, "EOF while parsing a string");
    const char e = cursor.peek();
    cursor.advance();
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits and moves the cursor only on success. The test on `ptr`
        // refuses a partial match: in `12G4` the conversion stops after two digits.
        auto hex4 = [&]() -> std::optional<uint32_t> {
          if (cursor.text().size() - cursor.offset() < 4) return std::nullopt;
          uint32_t value = 0;
          const char* begin = cursor.text().data() + cursor.offset();
          const auto [ptr, ec] = std::from_chars(begin, begin + 4, value, 16);
          if (ec != std::errc() || ptr != begin + 4) return std::nullopt;
          for (int i = 0; i < 4; ++i) cursor.advance();
          return value;
        };
        auto code = hex4();
        if (!code) return failed(cursor, "invalid escape");
        uint32_t point = *code;
        if (point >= 0xd800 && point < 0xdc00) {
          if (cursor.text().substr(cursor.offset(), 2) != "\\u") {
            return failed(cursor, "invalid escape");
          }
          cursor.advance();
          cursor.advance();
          const auto low = hex4();
          if (!low || *low < 0xdc00 || *low > 0xdfff) return failed(cursor, "invalid escape");
          point = 0x10000 + ((point - 0xd800) << 10) + (*low - 0xdc00);
        } else if (point >= 0xdc00 && point <= 0xdfff) {
          return failed(cursor, "invalid escape");
        }
        // Encodes the code point as UTF-8 in one to four bytes: 0xe9 becomes C3 A9, and 0x1f600
        // becomes F0 9F 98 80.
        if (point < 0x80) {
          out += static_cast<char>(point);
        } else if (point < 0x800) {
          out += static_cast<char>(0xc0 | (point >> 6));
          out += static_cast<char>(0x80 | (point & 0x3f));
        } else if (point < 0x10000) {
          out += static_cast<char>(0xe0 | (point >> 12));
          out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (point & 0x3f));
        } else {
          out += static_cast<char>(0xf0 | (point >> 18));
          out += static_cast<char>(0x80 | ((point >> 12) & 0x3f));
          out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (point & 0x3f));
        }
        break;
      }
      default: return failed(cursor, "invalid escape");
    }
  }
}

// A JSON number token: its text and whether it has a fraction or exponent.
struct NumberToken final {
  // A view into the cursor's text, sign included, so it is valid only as long as that text.
  std::string_view text;
  bool is_float = false;
};

// Follows the JSON number grammar and converts nothing, so range checks are left to the callers.
EntryRead<NumberToken> read_number(JsonCursor& cursor) {
  const size_t start = cursor.offset();
  auto digit = [&] { return !cursor.at_end() && cursor.peek() >= '0' && cursor.peek() <= '9'; };
  NumberToken token;
  if (!cursor.at_end() && cursor.peek() == '-') cursor.advance();
  if (!digit()) return failed(cursor, "invalid number");
  // A leading zero stands alone. In `01` the token is `0`, and the `1` is left for the caller to
  // refuse as an unexpected character.
  if (cursor.peek() == '0') {
    cursor.advance();
  } else {
    while (digit()) cursor.advance();
  }
  if (!cursor.at_end() && cursor.peek() == '.') {
    token.is_float = true;
    cursor.advance();
    if (!digit()) return failed(cursor, "invalid number");
    while (digit()) cursor.advance();
  }
  if (!cursor.at_end() && (cursor.peek() == 'e' || cursor.peek() == 'E')) {
    token.is_float = true;
    cursor.advance();
    if (!cursor.at_end() && (cursor.peek() == '+' || cursor.peek() == '-')) cursor.advance();
    if (!digit()) return failed(cursor, "invalid number");
    while (digit()) cursor.advance();
  }
  token.text = cursor.text().substr(start, cursor.offset() - start);
  return token;
}

// Gives the number in its shortest form that reads back to the same double, for use in messages:
// `2.50` becomes `2.5`.
std::string float_text(std::string_view text) {
  // strtod needs a terminated string, which a view into the middle of the text is not.
  const std::string owned(text);
  const double value = std::strtod(owned.c_str(), nullptr);
  char buffer[64];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  std::string out(buffer, ec == std::errc() ? ptr : buffer);
  // Keeps a whole value recognisable as floating point: `1.0` is printed as `1` and gets its `.0`
  // back. Forms with an exponent and infinity stay as they are.
  if (out.find_first_of(".e") == std::string::npos && out.find("inf") == std::string::npos) {
    out += ".0";
  }
  return out;
}

// Describes the value at the cursor without reading past a collection's opening bracket.
EntryRead<std::string> describe_value(JsonCursor& cursor) {
  if (cursor.at_end()) return failed(cursor, "EOF while parsing a value");
  const char c = cursor.peek();
  // Collections are named from their bracket alone, so the reported position is at the bracket,
  // whereas scalars are consumed first and reported at their end.
  if (c == '{') return std::string("map");
  if (c == '[') return std::string("sequence");
  if (c == '"') {
    KW_ASSIGN_OR_RETURN(const std::string text, read_string(cursor));
    std::string out = "string \"";
    for (const char ch : text) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    return out + "\"";
  }
  for (const std::string_view literal : {"null", "true", "false"}) {
    if (cursor.text().substr(cursor.offset(), literal.size()) == literal) {
      for (size_t i = 0; i < literal.size(); ++i) cursor.advance();
      return literal == "null" ? std::string("null") : "boolean `" + std::string(literal) + "`";
    }
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    KW_ASSIGN_OR_RETURN(const NumberToken number, read_number(cursor));
    uint64_t magnitude = 0;
    const std::string_view digits = number.text.front() == '-' ? number.text.substr(1) : number.text;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // An integer whose digits do not fit 64 bits is described as floating point, in line with
    // read_value.
    if (number.is_float || ec != std::errc() || ptr != digits.data() + digits.size()) {
      return "floating point `" + float_text(number.text) + "`";
    }
    return "integer `" + std::string(number.text) + "`";
  }
  return failed(cursor, "expected value");
}

// Reads one scalar and hands it to the setter that `type` selects. The other setter may be empty,
// because it is not called. A setter runs only after the checks have passed, so a refused value
// leaves the target unchanged.
EntryRead<void> read_value(JsonCursor& cursor, FieldType type,
                           const std::function<void(std::string)>& set_text,
                           const std::function<void(uint64_t)>& set_number) {
  cursor.skip_whitespace();
  if (cursor.at_end()) return failed(cursor, "EOF while parsing a value");
  const std::string expected(expected_text(type));
  if (type == FieldType::kText && cursor.peek() == '"') {
    KW_ASSIGN_OR_RETURN(std::string text, read_string(cursor));
    set_text(std::move(text));
    return {};
  }
  const char c = cursor.peek();
  if (type != FieldType::kText && (c == '-' || (c >= '0' && c <= '9'))) {
    KW_ASSIGN_OR_RETURN(const NumberToken number, read_number(cursor));
    // The notation decides, not the value: `3.0` and `1e2` are refused although both are whole
    // numbers.
    if (number.is_float) {
      return failed(cursor, "invalid type: floating point `" + float_text(number.text) +
                                "`, expected " + expected);
    }
    const bool negative = number.text.front() == '-';
    const std::string_view digits = negative ? number.text.substr(1) : number.text;
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The token holds digits only, so the conversion can fail only by overflow, as with
    // 18446744073709551616, one above the largest u64.
    if (ec != std::errc()) {
      return failed(cursor, "invalid type: floating point `" + float_text(number.text) +
                                "`, expected " + expected);
    }
    const uint64_t max = type == FieldType::kU32 ? UINT32_MAX : UINT64_MAX;
    // For a u32, 4294967296 is refused here as an invalid value. Any minus sign is refused as
    // well, so `-0` does not pass as zero.
    if (negative || value > max) {
      return failed(cursor, "invalid value: integer `" + std::string(number.text) +
                                "`, expected " + expected);
    }
    set_number(value);
    return {};
  }
  KW_ASSIGN_OR_RETURN(const std::string found, describe_value(cursor));
  return failed(cursor, "invalid type: " + found + ", expected " + expected);
}

}  // namespace

// Accepts the object or the array form and stops after the closing bracket; what follows is the
// caller's concern. Fields are stored as they are read, so after a failure earlier ones may
// already hold new values.
EntryRead<void> read_strict_record(JsonCursor& cursor, std::string_view name,
                                   std::span<const StrictField> fields) {
  cursor.skip_whitespace();
  if (cursor.at_end()) return failed(cursor, "EOF while parsing a value");
  const char open = cursor.peek();
  if (open != '{' && open != '[') {
    KW_ASSIGN_OR_RETURN(const std::string found, describe_value(cursor));
    return failed(cursor, "invalid type: " + found + ", expected struct " + std::string(name));
  }
  // The matching leave() calls are on the success paths only, so a cursor that has reported an
  // error may keep a reduced budget.
  if (!cursor.enter()) return failed(cursor, "recursion limit exceeded");
  cursor.advance();
  if (open == '[') {
    for (size_t i = 0; i < fields.size(); ++i) {
      cursor.skip_whitespace();
      if (cursor.at_end()) return failed(cursor, "EOF while parsing a list");
      // Tested before the comma, so that a short array is reported by its length: `["a"]` for a
      // record of two fields gives "invalid length 1".
      if (cursor.peek() == ']') {
        cursor.advance();
        return failed(cursor, "invalid length " + std::to_string(i) + ", expected struct " +
                                  std::string(name) + " with " + std::to_string(fields.size()) +
                                  " elements");
      }
      if (i > 0) {
        if (cursor.peek() != ',') return failed(cursor, "expected `,` or `]`");
        cursor.advance();
      }
      KW_TRY(fields[i].read(cursor));
    }
    cursor.skip_whitespace();
    if (cursor.at_end()) return failed(cursor, "EOF while parsing a list");
    // All fields are filled at this point, so a comma is an error either way: `]` after it makes
    // it a trailing comma, and anything else counts as surplus content.
    if (cursor.peek() == ',') {
      cursor.advance();
      cursor.skip_whitespace();
      const bool closes = !cursor.at_end() && cursor.peek() == ']';
      if (!cursor.at_end()) cursor.advance();
      return failed(cursor, closes ? "trailing comma" : "trailing characters");
    }
    if (cursor.peek() != ']') return failed(cursor, "expected `,` or `]`");
    cursor.advance();
    cursor.leave();
    return {};
  }
  std::vector<bool> seen(fields.size(), false);
  // Stays true until a comma has been consumed. It tells the `}` of an empty object, which is
  // legal syntax, from a `}` directly after a comma.
  bool first = true;
  while (true) {
    cursor.skip_whitespace();
    if (cursor.at_end()) return failed(cursor, "EOF while parsing an object");
    if (cursor.peek() == '}') {
      if (first) break;
      cursor.advance();
      return failed(cursor, "trailing comma");
    }
    if (cursor.peek() != '"') return failed(cursor, "key must be a string");
    KW_ASSIGN_OR_RETURN(const std::string key, read_string(cursor));
    // The size of the table serves as the mark for "no field matched".
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      // The test for an empty alias keeps the key "" from matching every field that has no second
      // spelling.
      if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) index = i;
    }
    if (index == fields.size()) {
      std::vector<std::string_view> names;
      for (const StrictField& field : fields) names.push_back(field.name);
      return failed(cursor, "unknown field `" + key + "`, expected " + expected_list(names));
    }
    // Name and alias share one slot, so giving both spellings counts as a duplicate. The check
    // comes before the value is read, so the first value is not overwritten.
    if (seen[index]) {
      return failed(cursor, "duplicate field `" + std::string(fields[index].name) + "`");
    }
    seen[index] = true;
    cursor.skip_whitespace();
    if (cursor.at_end()) return failed(cursor, "EOF while parsing an object");
    if (cursor.peek() != ':') return failed(cursor, "expected `:`");
    cursor.advance();
    KW_TRY(fields[index].read(cursor));
    cursor.skip_whitespace();
    if (cursor.at_end()) return failed(cursor, "EOF while parsing an object");
    if (cursor.peek() == ',') {
      cursor.advance();
      first = false;
      continue;
    }
    if (cursor.peek() != '}') return failed(cursor, "expected `,` or `}`");
    break;
  }
  // Both ways out of the loop leave the cursor on the closing `}`, which is consumed here.
  cursor.advance();
  cursor.leave();
  // Absent fields are looked for only after the object has closed. The first one in table order is
  // reported, so `{}` names the first field.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) {
      return failed(cursor, "missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return {};
}

// The reader keeps a reference to `out`, which must therefore outlive the returned field. The same
// holds for the two number fields below.
StrictField text_field(std::string_view name, std::string& out) {
  return {name, {}, [&out](JsonCursor& cursor) {
            return read_value(
                cursor, FieldType::kText, [&out](std::string v) { out = std::move(v); }, nullptr);
          }};
}
StrictField u32_field(std::string_view name, uint32_t& out) {
  return {name, {}, [&out](JsonCursor& cursor) {
            // The narrowing loses nothing, because read_value has already refused values above
            // UINT32_MAX.
            return read_value(cursor, FieldType::kU32, nullptr,
                              [&out](uint64_t v) { out = static_cast<uint32_t>(v); });
          }};
}
StrictField u64_field(std::string_view name, uint64_t& out) {
  return {name, {}, [&out](JsonCursor& cursor) {
            return read_value(cursor, FieldType::kU64, nullptr, [&out](uint64_t v) { out = v; });
          }};
}

void JsonCursor::skip_whitespace() {
  while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
    ++pos_;
  }
}

std::string JsonCursor::failure(std::string_view message) const {
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return std::string(message) + " at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

// Takes one level from the budget, which leave() gives back. With 128 to start with, 128
// collections may be open at once and the next is refused.
bool JsonCursor::enter() {
  if (budget_ == 0) return false;
  --budget_;
  return true;
}

EntryRead<storage::CapabilityDescriptor> read_capability_descriptor(JsonCursor& cursor) {
  storage::CapabilityDescriptor out;
  const StrictField fields[] = {text_field("capability_id", out.capability_id),
                          u32_field("capability_version", out.capability_version)};
  KW_TRY(read_strict_record(cursor, "CapabilityDescriptor", fields));
  return out;
}

EntryRead<storage::ParticipantDescriptor> read_participant_descriptor(JsonCursor& cursor) {
  storage::ParticipantDescriptor out;
  // The order of this table is also the order of values in the array form, so moving a line
  // changes which positional value lands in which member.
  const StrictField fields[] = {text_field("capability_id", out.capability_id),
                          u32_field("capability_version", out.capability_version),
                          text_field("record_family_id", out.record_family_id),
                          u32_field("record_version", out.record_version),
                          text_field("relative_path", out.relative_path),
                          text_field("encoding", out.encoding),
                          u64_field("byte_length", out.byte_length),
                          u64_field("row_count", out.row_count),
                          text_field("schema_fingerprint", out.schema_fingerprint),
                          text_field("content_sha256", out.content_sha256)};
  KW_TRY(read_strict_record(cursor, "ParticipantDescriptor", fields));
  return out;
}

EntryRead<SkillFileDigest> read_skill_file_digest(JsonCursor& cursor) {
  SkillFileDigest out;
  const StrictField fields[] = {text_field("path", out.path), text_field("sha256", out.sha256)};
  KW_TRY(read_strict_record(cursor, "SkillFileDigest", fields));
  return out;
}

// An empty array gives an empty vector. The first entry that fails ends the read, and the entries
// gathered so far are dropped.
template <typename T>
EntryRead<std::vector<T>> read_entry_list(JsonCursor& cursor,
                                          EntryRead<T> (*read_entry)(JsonCursor&)) {
  cursor.skip_whitespace();
  if (cursor.at_end()) return failed(cursor, "EOF while parsing a value");
  if (cursor.peek() != '[') {
    KW_ASSIGN_OR_RETURN(const std::string found, describe_value(cursor));
    return failed(cursor, "invalid type: " + found + ", expected a sequence");
  }
  if (!cursor.enter()) return failed(cursor, "recursion limit exceeded");
  cursor.advance();
  std::vector<T> out;
  while (true) {
    cursor.skip_whitespace();
    if (cursor.at_end()) return failed(cursor, "EOF while parsing a list");
    if (cursor.peek() == ']') break;
    // Entries already read stand in for a "first" flag: a comma is required before every entry but
    // the first. The `]` test after it catches a trailing comma before read_entry would see the
    // bracket.
    if (!out.empty()) {
      if (cursor.peek() != ',') return failed(cursor, "expected `,` or `]`");
      cursor.advance();
      cursor.skip_whitespace();
      if (!cursor.at_end() && cursor.peek() == ']') {
        cursor.advance();
        return failed(cursor, "trailing comma");
      }
    }
    KW_ASSIGN_OR_RETURN(T entry, read_entry(cursor));
    out.push_back(std::move(entry));
  }
  cursor.advance();
  cursor.leave();
  return out;
}

// The template body is visible only in this source file, so each entry type used elsewhere needs
// an instantiation here; without one the program would not link.
template EntryRead<std::vector<storage::CapabilityDescriptor>> read_entry_list(
    JsonCursor&, EntryRead<storage::CapabilityDescriptor> (*)(JsonCursor&));
template EntryRead<std::vector<storage::ParticipantDescriptor>> read_entry_list(
    JsonCursor&, EntryRead<storage::ParticipantDescriptor> (*)(JsonCursor&));
template EntryRead<std::vector<std::string>> read_entry_list(
    JsonCursor&, EntryRead<std::string> (*)(JsonCursor&));
template EntryRead<std::vector<SkillFileDigest>> read_entry_list(
    JsonCursor&, EntryRead<SkillFileDigest> (*)(JsonCursor&));

}  // namespace kw::config
