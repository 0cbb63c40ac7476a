/*
 * Turns raw label, property and space texts into a canonical search key, and turns such a key into
 * the directory of its artifact. Each text is trimmed and checked first, property names are then
 * sorted and stripped of repeats, and the summed size is checked last, so requests that differ in
 * outer white space, name order or repeats meet in one key. The path functions encode whatever
 * bytes the key holds without checking them, so a key should come from the canonical builders
 * first.
 */
#include "storage/search/search_key.h"

#include <algorithm>
#include <cstdio>

#include "contract/unicode_text.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;

// Byte offsets of the code points of well-formed UTF-8 (one past the end last).
std::optional<std::vector<size_t>> code_point_starts(std::string_view text,
                                                     std::vector<char32_t>& cps) {
  auto decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  cps = std::move(*decoded);
  std::vector<size_t> starts;
  starts.reserve(cps.size() + 1);
  size_t at = 0;
  for (const char32_t c : cps) {
    starts.push_back(at);
    // The offset advances by the UTF-8 length of the code point, so "aé" gives the starts 0 and 1
    // and the end 3. The sum matches the input because decoding has already refused malformed
    // text.
    at += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  // The extra end offset lets the caller cut a range that reaches the end of the text without a
  // special case.
  starts.push_back(at);
  return starts;
}

SearchResult<void> check_total(size_t total) {
  if (total > kArtifactKeyBytes) {
    return search_invalid("artifact key", std::to_string(total) + " normalized bytes exceeds " +
                                              std::to_string(kArtifactKeyBytes));
  }
  return {};
}

template <typename Text>
SearchResult<SearchArtifactKey> text_key(std::string_view label, std::span<const Text> properties) {
  auto trimmed_label = validate_bounded_selector_text("label", label);
  if (!trimmed_label) return std::unexpected(trimmed_label.error());
  std::vector<std::string> names;
  names.reserve(properties.size());
  for (const auto& property : properties) {
    // Trimming comes before the sort, so " a" and "a" are equal by the time repeats are dropped.
    auto name = validate_bounded_selector_text("property", std::string_view(property));
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  // std::unique drops neighbours that are equal, so the sort must come first: b, a, b becomes a,
  // b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) {
    return search_fail(E::invalid_selector("properties", "at least one property is required"));
  }
  SearchArtifactKey key{SearchIndexKind::kText, std::move(*trimmed_label), std::move(names), {}};
  // Measured after repeats are gone, so a name given twice counts once. A label and two names of
  // 128 bytes each make 384 and still fit.
  if (auto fits = check_search_key_size(key); !fits) return std::unexpected(fits.error());
  return key;
}

}  // namespace

std::string_view search_index_kind_name(SearchIndexKind kind) {
  return kind == SearchIndexKind::kText ? "text" : "vector";
}

// White space and control characters are judged per code point, while the result is cut from the
// original bytes through the offsets, so nothing is encoded again.
SearchResult<std::string> validate_bounded_selector_text(std::string_view field,
                                                         std::string_view text) {
  std::vector<char32_t> cps;
  const auto starts = code_point_starts(text, cps);
  if (!starts) return search_fail(E::invalid_selector(std::string(field), "must be valid UTF-8"));
  size_t first = 0;
  size_t last = cps.size();
  while (first < last && is_white_space(cps[first])) ++first;
  while (last > first && is_white_space(cps[last - 1])) --last;
  if (first == last) {
    return search_fail(E::invalid_selector(std::string(field), "must not be empty"));
  }
  // The check covers the kept range, so a line feed at either end has been trimmed as white space,
  // while one in the middle, as in "a\nb", is refused.
  for (size_t i = first; i < last; ++i) {
    if (is_control(cps[i])) {
      return search_fail(
          E::invalid_selector(std::string(field), "must not contain control characters"));
    }
  }
  std::string trimmed(text.substr((*starts)[first], (*starts)[last] - (*starts)[first]));
  if (trimmed.size() > kSelectorTextBytes) {
    return search_fail(E::invalid_selector(
        std::string(field), std::to_string(trimmed.size()) + " UTF-8 bytes exceeds " +
                                std::to_string(kSelectorTextBytes)));
  }
  return trimmed;
}

SearchResult<SearchArtifactKey> canonical_text_key(std::string_view label,
                                                   std::span<const std::string> properties) {
  return text_key(label, properties);
}

SearchResult<SearchArtifactKey> canonical_text_key(std::string_view label,
                                                   std::span<const std::string_view> properties) {
  return text_key(label, properties);
}

SearchResult<SearchArtifactKey> canonical_vector_key(std::string_view label,
                                                     std::string_view space) {
  auto trimmed_label = validate_bounded_selector_text("label", label);
  if (!trimmed_label) return std::unexpected(trimmed_label.error());
  auto trimmed_space = validate_bounded_selector_text("space", space);
  if (!trimmed_space) return std::unexpected(trimmed_space.error());
  SearchArtifactKey key{SearchIndexKind::kVector, std::move(*trimmed_label), {},
                        std::move(*trimmed_space)};
  if (auto fits = check_search_key_size(key); !fits) return std::unexpected(fits.error());
  return key;
}

// Counts the raw text bytes, not the length prefixes or the doubled hex digits that the path adds
// later.
SearchResult<void> check_search_key_size(const SearchArtifactKey& key) {
  size_t total = key.label.size();
  for (const auto& property : key.properties) total += property.size();
  if (key.space) total += key.space->size();
  return check_total(total);
}

std::string quote_selector_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Made unsigned so that bytes from 0x80 up do not compare as negative control values; they
    // pass unchanged and keep UTF-8 readable. A line feed comes out as \x0a.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::vector<std::string> hex_path_pieces(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  std::vector<std::string> pieces;
  // A piece holds 60 bytes as 120 digits, which keeps a path component short. A 128-byte label
  // gives 256 digits, hence pieces of 120, 120 and 16; empty input gives no pieces.
  for (size_t at = 0, i = 0; at < hex.size(); at += kArtifactPathPieceHex, ++i) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%04zu-", i);
    pieces.push_back(prefix + hex.substr(at, kArtifactPathPieceHex));
  }
  return pieces;
}

// The lengths keep different lists apart: "ab", "c" and "a", "bc" join to the same letters but
// encode differently.
std::string encode_key_properties(std::span<const std::string> properties) {
  std::string out;
  const auto put_u32 = [&out](uint64_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
  };
  put_u32(properties.size());
  for (const auto& property : properties) {
    put_u32(property.size());
    out += property;
  }
  return out;
}

std::filesystem::path search_artifact_dir(const std::filesystem::path& project_root,
                                          const SearchArtifactKey& key) {
  // Joined as text and parsed once: each `/=` would parse the whole path again.
  std::string dir = project_root.native();
  const auto add = [&dir](std::string_view piece) {
    // The separator is added when it is missing, so a root that ends in a slash does not get a
    // second one.
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    dir.append(piece);
  };
  const auto append = [&add](std::string_view bytes) {
    for (const auto& piece : hex_path_pieces(bytes)) add(piece);
  };
  if (key.kind == SearchIndexKind::kVector) {
    add("embeddings");
    add("space");
    append(key.space.value_or(""));
    add("label");
    append(key.label);
  } else {
    for (const char* piece : {"indexes", "search", "text", "label"}) add(piece);
    // Pieces begin with a digit, so the fixed name that follows cannot be taken for one more piece
    // of the label.
    append(key.label);
    add("properties");
    append(encode_key_properties(key.properties));
  }
  return std::filesystem::path(std::move(dir));
}

}  // namespace kw::storage
