/*
 * Builds JSON text by appending to one string, the writer's own or one lent by the caller. Without
 * a limit, clean texts and scalars go through emit_unbounded, and batches through members; both
 * measure first and grow the buffer once. Texts with escapes and limited writers go piece by piece
 * through before_value and append. The two roads share has_member_, which decides commas and
 * indent, and after_key_, which tells the next value that its separator is already out. Callers
 * must balance opens with closes and give each key one value. Comparison of parsed values, with
 * integers and floats kept apart, stands on its own at the end.
 */
#include "contract/json/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kw {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of a byte, or an empty view when it passes unchanged. `scratch` holds the
// six-byte \u00XX form.
std::string_view escape_of(unsigned char c, char (&scratch)[6]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    default:
      if (c >= 0x20) return {};
      std::memcpy(scratch, "\\u00", 4);
      scratch[4] = kHex[c >> 4];
      scratch[5] = kHex[c & 0x0F];
      return {scratch, 6};
  }
}

// The bytes that need an escape: below 0x20, the quotation mark and the backslash.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Eight bytes at a time: a byte below 0x20, a quotation mark or a backslash sets the high bit
// of its lane (bytes from 0x80 up never do).
bool needs_no_escape(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Non-zero exactly when some lane of `v` is zero. A borrow can also mark the lane above a real
  // hit, which does no harm because the callers only ask whether any bit is set; for the same
  // reason byte order does not matter.
  const auto zero_lane = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    // Subtracting 0x20 from 0x1F wraps to 0xFF and sets the high bit, while 0x20 gives 0x00. `~x`
    // clears lanes that had the high bit from the start, so UTF-8 bytes such as 0xC3 are not taken
    // for control bytes.
    const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
    if ((below_space | zero_lane(x ^ (kOnes * '"')) | zero_lane(x ^ (kOnes * '\\'))) != 0) {
      return false;
    }
  }
  // The last bytes, seven at most, are looked up one by one, since a full word would read past the
  // end of the view.
  for (; i < text.size(); ++i) {
    if (kNeedsEscape[static_cast<unsigned char>(text[i])]) return false;
  }
  return true;
}

// Copies of the short texts a record is made of without a call each: two overlapping words
// for 8..16 bytes, single bytes below.
inline char* put_bytes(char* cursor, std::string_view text) {
  const size_t n = text.size();
  // For n = 11 the head covers bytes 0..7 and the tail bytes 3..10; bytes 3..7 are written twice
  // with the same content. Below 8 the tail would start before the text, hence the byte loop,
  // which also takes an empty view without touching its pointer.
  if (n >= 8 && n <= 16) {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + n - 8, 8);
    std::memcpy(cursor, &head, 8);
    std::memcpy(cursor + n - 8, &tail, 8);
  } else if (n < 8) {
    for (size_t i = 0; i < n; ++i) cursor[i] = text[i];
  } else {
    std::memcpy(cursor, text.data(), n);
  }
  return cursor + n;
}

// Writes exactly `n` spaces and returns the position after them: 10 is one word and two single
// bytes. The caller must have counted them in the size it asked for.
inline char* put_spaces(char* cursor, size_t n) {
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  for (; n >= 8; n -= 8, cursor += 8) std::memcpy(cursor, &kSpaces, 8);
  for (; n > 0; --n) *cursor++ = ' ';
  return cursor;
}

// Calls `emit` with the pieces of the JSON string of `text`: the quotes, each run of bytes
// without an escape, and each escape.
template <typename Emit>
void json_string_pieces(std::string_view text, Emit&& emit) {
  emit(std::string_view("\"", 1));
  size_t run = 0;
  char scratch[6];
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast keeps the index in 0..255; a plain char may be signed and give a negative index for
    // bytes from 0x80 up.
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) [[likely]] continue;
    const std::string_view escape = escape_of(c, scratch);
    // Two escapes in a row leave an empty run between them, which is skipped.
    if (i > run) emit(text.substr(run, i - run));
    emit(escape);
    run = i + 1;
  }
  if (text.size() > run) emit(text.substr(run));
  emit(std::string_view("\"", 1));
}

// Room for the longest number text: a sign, 17 digits, the point, leading zeros and exponent.
struct NumberText {
  char bytes[48];
  size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};

NumberText float_text(double value) {
  NumberText out;
  auto put = [&](std::string_view s) {
    std::memcpy(out.bytes + out.size, s.data(), s.size());
    out.size += s.size();
  };
  // JSON has no text for these values.
  if (std::isnan(value) || std::isinf(value)) {
    put("null");
    return out;
  }
  // A comparison with zero would miss the sign of -0.0. The digits below are made from the
  // absolute value, so the sign is put back by hand.
  const bool negative = std::signbit(value);
  if (value == 0.0) {
    put(negative ? "-0.0" : "0.0");
    return out;
  }
  // The scientific form gives the shortest round-trip digits and the exponent apart.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(value),
                                 std::chars_format::scientific);
  const std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  const size_t e_pos = text.find('e');
  char digits[20];
  size_t n = 0;
  // Dropping the point leaves the bare digits: 12.5 arrives as 1.25e+01 and gives "125" with
  // exponent 1. The shortest form has at most 17 digits, so they fit.
  for (const char c : text.substr(0, e_pos)) {
    if (c != '.') digits[n++] = c;
  }
  int exponent = 0;
  // from_chars takes a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);
  const std::string_view all(digits, n);
  if (negative) put("-");
  if (exponent >= -5 && exponent <= 15) {
    // The number of digits before the point. For exponents below -1 the cast wraps, but the branch
    // for negative exponents does not read it.
    const auto whole = static_cast<size_t>(exponent + 1);
    if (exponent < 0) {
      put("0.");
      // 0.0012 is digits "12" with exponent -3, so two zeros follow the point.
      for (int i = 0; i < -exponent - 1; ++i) put("0");
      put(all);
    } else if (whole >= n) {
      put(all);
      for (size_t i = n; i < whole; ++i) put("0");
      put(".0");
    } else {
      put(all.substr(0, whole));
      put(".");
      put(all.substr(whole));
    }
    return out;
  }
  put(all.substr(0, 1));
  if (n > 1) {
    put(".");
    put(all.substr(1));
  }
  // The exponent is written anew as a plain integer, so the leading zero of the scientific form
  // goes: 1.5e-07 becomes 1.5e-7, and 1e16 becomes 1e+16.
  put(exponent < 0 ? "e-" : "e+");
  char exp_digits[8];
  const auto exp_end =
      std::to_chars(exp_digits, exp_digits + sizeof exp_digits, std::abs(exponent)).ptr;
  put(std::string_view(exp_digits, static_cast<size_t>(exp_end - exp_digits)));
  return out;
}

template <typename Int>
NumberText integer_text(Int value) {
  NumberText out;
  // A 64-bit integer needs at most 20 characters, so the conversion cannot run out of room.
  out.size = static_cast<size_t>(std::to_chars(out.bytes, out.bytes + sizeof out.bytes, value).ptr -
                                 out.bytes);
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  json_string_pieces(text, [&](std::string_view piece) { out.append(piece); });
}

void write_json_number(uint64_t value, std::string& out) { out.append(integer_text(value).view()); }
void write_json_number(int64_t value, std::string& out) { out.append(integer_text(value).view()); }
void write_json_number(double value, std::string& out) { out.append(float_text(value).view()); }

std::string format_json_float(double value) { return std::string(float_text(value).view()); }

JsonWriter::JsonWriter(JsonStyle style) : out_(&own_), style_(style) {
  own_.reserve(kJsonBufferStart);
}

// The sink is held by pointer and must outlive the writer. Its existing content stays, and the
// first value follows it without a separator.
JsonWriter::JsonWriter(std::string& sink, JsonStyle style) : out_(&sink), style_(style) {}

// Delegates first, so that a limited writer owns its buffer. The largest size_t is the mark for no
// limit, so passing it gives an unlimited writer.
JsonWriter::JsonWriter(size_t limit, JsonStyle style) : JsonWriter(style) { limit_ = limit; }

JsonWriter JsonWriter::bounded(size_t limit, JsonStyle style) { return JsonWriter(limit, style); }

// `out_` may point at the writer's own string, whose address changes with the object, so it is
// aimed at the new `own_`; a pointer to a caller's sink is copied. The old writer is turned back
// to its own string so that it no longer reaches that sink.
JsonWriter::JsonWriter(JsonWriter&& other) noexcept
    : own_(std::move(other.own_)),
      out_(other.out_ == &other.own_ ? &own_ : other.out_),
      style_(other.style_),
      limit_(other.limit_),
      limit_exceeded_(other.limit_exceeded_),
      has_member_(std::move(other.has_member_)),
      after_key_(other.after_key_) {
  other.out_ = &other.own_;
}

Status JsonWriter::status() const {
  if (limit_exceeded_) return fail(KwError::storage("request byte limit exceeded"));
  return ok();
}

bool JsonWriter::bounded_room_for(size_t n) {
  if (limit_exceeded_) return false;
  // `n > limit_` is tested first because `limit_ - n` would wrap otherwise. With a limit of 10 and
  // 8 bytes written, 2 more fit exactly and 3 are refused.
  if (n > limit_ || out_->size() > limit_ - n) {
    // The flag stays set, so a later, shorter append cannot slip in and leave a gap in the text.
    // The check is per append: a refused string may already have its opening quote in the buffer.
    limit_exceeded_ = true;
    return false;
  }
  return true;
}

void JsonWriter::append_string(std::string_view text) {
  json_string_pieces(text, [&](std::string_view piece) { append(piece); });
}

bool JsonWriter::append_clean_token(std::string_view text, std::string_view tail) {
  // Must decide before any state changes, because on false the caller starts over with
  // before_value.
  if (limit_ != kUnbounded || !needs_no_escape(text)) return false;
  emit_unbounded(text, true, tail);
  return true;
}

JsonWriter& JsonWriter::members(std::span<const JsonMember> list) {
  // The single append below is only for members directly inside an open container with no key
  // waiting for its value.
  bool fast = limit_ == kUnbounded && !after_key_ && !has_member_.empty();
  const bool pretty = style_ == JsonStyle::kPretty;
  const size_t indent = pretty ? 2 * has_member_.size() : 0;
  size_t size = 0;
  for (size_t i = 0; fast && i < list.size(); ++i) {
    const auto& m = list[i];
    // Unquoted text is not checked here and is copied as it stands on both roads, so it must
    // already be valid JSON.
    fast = needs_no_escape(m.name) && (!m.quoted || needs_no_escape(m.text));
    // Counts a comma, the name with its two quotes and colon, and the text with its quotes.
    // Compact, the name id with the unquoted text 7 is 1 + 2 + 3 + 1 = 7 bytes: ,"id":7.
    size += 1 + size_t{pretty} + indent + m.name.size() + 3 + size_t{pretty} + m.text.size() +
            (m.quoted ? 2 : 0);
  }
  // Nothing has been written yet, so one unsuitable member can send the whole list through the
  // ordinary calls.
  if (!fast) {
    for (const auto& m : list) {
      key(m.name);
      if (m.quoted) {
        string(m.text);
      } else {
        raw_value(m.text);
      }
    }
    return *this;
  }
  // An empty list must leave before the container is marked as having a member and before `size`,
  // which is 0, could be lowered.
  if (list.empty()) return *this;
  // Every member but the first of an empty object follows a comma.
  const bool first_comma = has_member_.back() != 0;
  if (!first_comma) --size;
  has_member_.back() = 1;
  const size_t at = out_->size();
  // The second argument can be the grown capacity (libstdc++ 12), not the size asked for.
  out_->resize_and_overwrite(at + size, [&](char* p, size_t) {
    char* cursor = p + at;
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& m = list[i];
      if (i > 0 || first_comma) *cursor++ = ',';
      if (pretty) {
        *cursor++ = '\n';
        cursor = put_spaces(cursor, indent);
      }
      *cursor++ = '"';
      cursor = put_bytes(cursor, m.name);
      *cursor++ = '"';
      *cursor++ = ':';
      if (pretty) *cursor++ = ' ';
      if (m.quoted) *cursor++ = '"';
      cursor = put_bytes(cursor, m.text);
      if (m.quoted) *cursor++ = '"';
    }
    return at + size;
  });
  return *this;
}

// Settles the separator state first, then writes the whole token at once. The choices here must
// match before_value, or the two roads would lay out the same document differently. At top level
// there is neither comma nor indent.
void JsonWriter::emit_unbounded(std::string_view text, bool quoted, std::string_view tail) {
  // What `before_value` writes: a comma after a member, then a new line and the indent.
  bool comma = false;
  bool line = false;
  size_t indent = 0;
  if (after_key_) {
    after_key_ = false;
  } else if (!has_member_.empty()) {
    comma = has_member_.back() != 0;
    has_member_.back() = 1;
    line = style_ == JsonStyle::kPretty;
    if (line) indent = 2 * has_member_.size();
  }
  const size_t at = out_->size();
  const size_t quotes = quoted ? 2 : 0;
  const size_t size =
      size_t{comma} + size_t{line} + indent + text.size() + quotes + tail.size();
  // The second argument can be the grown capacity (libstdc++ 12), not the size asked for.
  out_->resize_and_overwrite(at + size, [&](char* p, size_t) {
    char* cursor = p + at;
    if (comma) *cursor++ = ',';
    if (line) {
      *cursor++ = '\n';
      cursor = put_spaces(cursor, indent);
    }
    if (quoted) *cursor++ = '"';
    cursor = put_bytes(cursor, text);
    if (quoted) *cursor++ = '"';
    put_bytes(cursor, tail);
    return at + size;
  });
}

void JsonWriter::new_line() {
  size_t width = 2 * has_member_.size();
  if (limit_ == kUnbounded) {
    out_->push_back('\n');
    out_->append(width, ' ');
    return;
  }
  append('\n');
  // The indent goes out in slices through append, so the limit is checked for each of them; a
  // width longer than this constant takes several rounds.
  static constexpr std::string_view kSpaces = "                                ";
  while (width > 0) {
    const size_t n = std::min(width, kSpaces.size());
    append(kSpaces.substr(0, n));
    width -= n;
  }
}

void JsonWriter::before_value() {
  // The key already wrote the comma and the indent, so its value only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back() != 0) append(',');
  has_member_.back() = 1;
  if (style_ == JsonStyle::kPretty) new_line();
}

JsonWriter& JsonWriter::open(char bracket) {
  // The bracket is written while the parent is still the innermost container, so it gets the
  // parent's comma and indent. The new entry is pushed afterwards and starts as empty.
  raw_value(std::string_view(&bracket, 1));
  has_member_.push_back(0);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  // Needs an open container, since back and pop_back on an empty vector are undefined. The entry
  // is popped before the indent is computed, which lines the bracket up with the parent's level;
  // an empty container closes on the same line, as {}.
  const bool had_member = has_member_.back() != 0;
  has_member_.pop_back();
  if (had_member && style_ == JsonStyle::kPretty) {
    if (limit_ == kUnbounded) {
      const size_t at = out_->size();
      const size_t indent = 2 * has_member_.size();
      out_->resize_and_overwrite(at + indent + 2, [&](char* p, size_t) {
        p[at] = '\n';
        std::memset(p + at + 1, ' ', indent);
        p[at + 1 + indent] = bracket;
        return at + indent + 2;
      });
      return *this;
    }
    new_line();
  }
  append(bracket);
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view key) {
  const std::string_view colon =
      style_ == JsonStyle::kPretty ? std::string_view(": ") : std::string_view(":");
  if (append_clean_token(key, colon)) {
    // Set after the call, because emit_unbounded clears the flag as it writes the key itself.
    after_key_ = true;
    return *this;
  }
  before_value();
  append_string(key);
  append(style_ == JsonStyle::kPretty ? std::string_view(": ") : std::string_view(":"));
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  if (append_clean_token(text, {})) return *this;
  before_value();
  append_string(text);
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t value) {
  // The temporary that holds the digits lives until the end of this statement, so the view into it
  // stays valid during the call.
  raw_value(integer_text(value).view());
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t value) {
  raw_value(integer_text(value).view());
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  raw_value(value ? std::string_view("true") : std::string_view("false"));
  return *this;
}

JsonWriter& JsonWriter::null() {
  raw_value(std::string_view("null"));
  return *this;
}

JsonWriter& JsonWriter::float_number(double value) {
  raw_value(float_text(value).view());
  return *this;
}

// Calls itself for nested containers, so the call depth follows the depth of the value. Signed and
// unsigned integers keep separate branches so that values above the int64_t range keep their
// digits.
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
      return float_number(v.get<double>());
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
  // take can only be called on an rvalue, hence the move; it hands over the buffer without a copy.
  return std::move(w).take();
}

bool json_values_equal(const JsonValue& a, const JsonValue& b) {
  using T = JsonValue::value_t;
  // nlohmann keeps non-negative integers read from text as unsigned, negative ones as signed;
  // a signed value that is not negative belongs to the unsigned class all the same.
  auto number_class = [](const JsonValue& v) -> int {
    switch (v.type()) {
      case T::number_unsigned: return 0;
      case T::number_integer: return v.get<int64_t>() < 0 ? 1 : 0;
      case T::number_float: return 2;
      default: return -1;
    }
  };
  // Numbers are settled before the types are compared, because a signed 5 and an unsigned 5 differ
  // in type yet belong to the same class. 1 and 1.0 fall into classes 0 and 2 and are unequal.
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    const int ca = number_class(a);
    if (ca != number_class(b)) return false;
    if (ca == 2) return a.get<double>() == b.get<double>();
    if (ca == 1) return a.get<int64_t>() == b.get<int64_t>();
    // A signed value in this class is not negative, so reading it as unsigned keeps its value.
    return a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      // Both objects iterate in key order and have the same size, so equal objects pair up member
      // by member and the first differing key ends the walk.
      for (; ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !json_values_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default:
      // The kinds left hold no nested numbers, so the library's looser number comparison cannot
      // come into play.
      return a == b;
  }
}

}  // namespace kw
