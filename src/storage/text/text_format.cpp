/*
 * Defines how text properties and node UUIDs are laid out in the Xapian index. Requested property
 * names are trimmed, sorted, deduplicated and validated, then numbered into term prefixes and
 * written out as a schema in JSON. Other functions build the terms for tokens and UUIDs, write the
 * marker file for an empty index, and read a UUID back from a stored document with checks.
 * Failures come back as `SearchResult` errors, and Xapian exceptions raised while reading a
 * document are turned into such errors here.
 */
#include "storage/text/text_format.h"

#include <fcntl.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "contract/json/json_writer.h"
#include "contract/hashing/sha256.h"
#include "contract/unicode_text.h"
#include "storage/search/search_key.h"

namespace kw::storage {
namespace {

using E = SearchStorageError;

// Trims Unicode White_Space from both ends; malformed text is left as it is for validation.
std::string trim_white_space(std::string_view text) {
  // Trimming works on code points because a white space character may take several bytes. For the
  // bytes 20 C3 A9 20, `first` is 1 and `last` is 2, which the walk below maps to bytes 1 and 3,
  // leaving C3 A9.
  auto points = decode_utf8(text);
  if (!points) return std::string(text);
  size_t first = 0;
  size_t last = points->size();
  while (first < last && is_white_space((*points)[first])) ++first;
  while (last > first && is_white_space((*points)[last - 1])) --last;
  // Map code point indexes back to byte offsets.
  size_t byte = 0;
  size_t begin_byte = 0;
  // This default stands when nothing is trimmed from the end, since the walk stops before `index`
  // reaches the full count.
  size_t end_byte = text.size();
  size_t index = 0;
  while (byte < text.size()) {
    if (index == first) begin_byte = byte;
    if (index == last) {
      end_byte = byte;
      break;
    }
    const auto b = static_cast<unsigned char>(text[byte]);
    // The lead byte alone gives the width, which is enough because the text has already decoded
    // without error.
    byte += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ++index;
  }
  // With nothing but white space `begin_byte` was never set, and the substring would be the whole
  // text.
  if (first == points->size()) return {};
  return std::string(text.substr(begin_byte, end_byte - begin_byte));
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A debug-quoted name: the common two-character escapes, other unprintable characters as \u{..}.
std::string quote_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto points = decode_utf8(name);
  // Malformed text cannot be walked by code point, so the other quoting function takes over and
  // `out` is discarded.
  if (!points) return quote_selector_text(name);
  for (const char32_t c : *points) {
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_control(c)) {
      out += "\\u{";
      std::string digits;
      for (char32_t v = c; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), kHex[v & 15]);
      out += digits + "}";
      continue;
    }
    append_code_point(out, c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string quote_text_property_name(std::string_view name) { return quote_name(name); }

SearchResult<void> validate_text_property_name(std::string_view name, const TextLimits& limits) {
  auto points = decode_utf8(name);
  // `points` is tested first because the later checks read through it. Names are not trimmed here,
  // so surrounding white space makes a name invalid, as does the field name kept for the UUID.
  bool valid = points && !name.empty() && name != kTextUuidField &&
               !has_surrounding_white_space(name) &&
               std::none_of(points->begin(), points->end(), is_control);
  if (!valid) {
    return search_fail(E::invalid_selector("property", "invalid name " + quote_name(name)));
  }
  // The limit is in bytes, not characters, and a name that is both invalid and too long is
  // reported as invalid.
  if (name.size() > limits.text_selector_bytes) {
    return search_fail(E::resource_exhausted("text_selector_bytes", limits.text_selector_bytes));
  }
  return {};
}

SearchResult<std::vector<std::string>> normalize_text_properties(
    std::span<const std::string> names, const TextLimits& limits) {
  if (names.empty()) {
    return search_fail(E::invalid_selector("properties", "at least one property is required"));
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(trim_white_space(name));
  // `std::unique` removes only neighbouring duplicates, so the sort must come first, and trimming
  // before both lets " b" and "b" merge. The limit below therefore counts distinct names.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > limits.text_selected_properties) {
    return search_fail(
        E::resource_exhausted("text_selected_properties", limits.text_selected_properties));
  }
  // Validation runs on the trimmed names in sorted order, so the error names the first bad one in
  // that order, not in the caller's.
  for (const auto& name : out) {
    if (auto valid = validate_text_property_name(name, limits); !valid) {
      return std::unexpected(valid.error());
    }
  }
  return out;
}

SearchResult<TextSchema> build_text_schema(std::span<const std::string> names,
                                           const TextLimits& limits) {
  auto properties = normalize_text_properties(names, limits);
  if (!properties) return std::unexpected(properties.error());
  TextSchema schema;
  schema.properties = std::move(*properties);
  // Keys in ascending order and no white space, so equal schemas are equal bytes.
  std::string& json = schema.json;
  json = "{\"analyzer\":";
  append_json_string(json, kTextContractVersion);
  json += ",\"fields\":[{\"kind\":\"uuid\",\"name\":";
  append_json_string(json, kTextUuidField);
  json += ",\"slot\":0,\"term\":\"Q\"}";
  for (size_t i = 0; i < schema.properties.size(); ++i) {
    // Numbers follow the sorted order: title and body give body "XF1:" and title "XF2:". Adding a
    // name can shift the prefixes of the others, so terms only fit the schema they were built
    // with. The colon keeps "XF1:" from being a prefix of "XF10:".
    TextField field{schema.properties[i], "XF" + std::to_string(i + 1) + ":"};
    json += ",{\"kind\":\"text\",\"name\":";
    append_json_string(json, field.name);
    json += ",\"positions\":false,\"term\":";
    append_json_string(json, field.term_prefix);
    json += ",\"wdf\":true}";
    // The move comes last because the JSON above still reads the field.
    schema.fields.push_back(std::move(field));
  }
  json += "],\"weighting\":\"bm25\"}";
  return schema;
}

std::string text_field_term(std::string_view prefix, std::string_view token) {
  std::string term;
  term.reserve(prefix.size() + token.size());
  term.append(prefix);
  // A term of exactly the maximum length is still stored as it is. A longer token is replaced by
  // "#" and the hex SHA-256 of the token without its prefix; analyser tokens hold only
  // alphanumeric characters, so none can start with "#" and be mistaken for a digest. Indexing and
  // querying must both build terms this way to match.
  if (prefix.size() + token.size() <= kTextMaxTermBytes) {
    term.append(token);
  } else {
    term.push_back('#');
    term += digest_hex(sha256(token));
  }
  return term;
}

std::string text_uuid_term(const NodeUuidBytes& uuid) {
  std::string term(kTextUuidTermPrefix);
  // The raw bytes are appended by length, so zero bytes inside the UUID are kept.
  term.append(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  return term;
}

SearchResult<void> write_empty_text_marker(const std::filesystem::path& dir) {
  const auto path = dir / kEmptyTextMarkerName;
  auto fail = [&](int error) {
    return search_fail(E::io("write empty text marker", path, std::strerror(error), error));
  };
  // An existing marker is emptied and rewritten, while a symbolic link in its place makes the open
  // fail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  size_t written = 0;
  while (written < kEmptyTextMarker.size()) {
    const ssize_t n =
        ::write(fd, kEmptyTextMarker.data() + written, kEmptyTextMarker.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved before `close`, which may change `errno`. A write of 0 bytes sets no
      // `errno`, so EIO stands in and the loop cannot spin forever.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(error);
    }
    written += static_cast<size_t>(n);
  }
  // A delayed write error may only surface at `close`, so its result decides success too.
  if (::close(fd) != 0) return fail(errno);
  return {};
}

SearchResult<NodeUuidBytes> read_stored_node_uuid(const std::filesystem::path& dir,
                                                  std::string_view stored_data) {
  if (stored_data.empty()) {
    return search_fail(E::corrupt_derived_index(dir, "stored document omits UUID bytes"));
  }
  if (stored_data.size() != 16) {
    return search_fail(E::corrupt_derived_index(dir, "stored UUID is not 16 bytes"));
  }
  NodeUuidBytes uuid{};
  std::memcpy(uuid.data(), stored_data.data(), 16);
  return uuid;
}

SearchResult<NodeUuidBytes> read_stored_node_uuid(const std::filesystem::path& dir,
                                                  const Xapian::Document& document) {
  std::string data;
  try {
    data = document.get_data();
  } catch (const Xapian::Error& error) {
    return search_fail(E::corrupt_derived_index(
        dir, "read stored document: " + error.get_description()));
  }
  // The size checks run first, so the slot is compared with data known to be 16 bytes long.
  auto uuid = read_stored_node_uuid(dir, data);
  if (!uuid) return uuid;
  // The value slot is a second copy of the UUID; one that disagrees is a repeated field.
  std::string slot;
  try {
    slot = document.get_value(kTextUuidSlot);
  } catch (const Xapian::Error& error) {
    return search_fail(E::corrupt_derived_index(
        dir, "read stored document: " + error.get_description()));
  }
  // A document without this slot gives an empty string, which differs from the data and is
  // reported the same way.
  if (slot != data) {
    return search_fail(E::corrupt_derived_index(dir, "stored document repeats UUID field"));
  }
  return uuid;
}

}  // namespace kw::storage
