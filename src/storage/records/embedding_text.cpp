/*
 * Checks the texts that embedding records carry and reports each refusal as an InvalidSelector
 * error with a readable reason. A display name is normalized first and handed back in that form,
 * while an identity text is judged as it stands. The digest functions convert between raw digests
 * and hex text. The functions share no state.
 */
#include "storage/records/embedding_text.h"

#include <algorithm>

#include "contract/unicode_text.h"

namespace kw::storage {

SearchResult<std::string> validate_embedding_display_name(std::string_view name) {
  const auto invalid = [](std::string reason) {
    return search_fail(SearchStorageError::invalid_selector("embedding display name", std::move(reason)));
  };
  // Later checks see the NFC form, so the caller should store the returned text, not its input.
  const auto normalized = to_nfc(name);
  if (!normalized) return invalid("must not contain control characters");
  const std::string& text = *normalized;
  if (text.empty()) return invalid("must not be empty");
  if (has_surrounding_white_space(text)) return invalid("must not have leading or trailing whitespace");
  const auto cps = decode_utf8(text);
  if (std::any_of(cps->begin(), cps->end(), is_control)) {
    return invalid("must not contain control characters");
  }
  if (text.find_first_of("/\\") != std::string::npos || text == "." || text == "..") {
    return invalid("must not be a path or contain path separators");
  }
  // The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
  if (text.size() > 255) return invalid(std::to_string(text.size()) + " UTF-8 bytes exceeds 255");
  return text;
}

SearchResult<void> validate_identity_text(std::string_view label, std::string_view text) {
  const auto invalid = [&](std::string reason) {
    return search_fail(SearchStorageError::invalid_selector(std::string(label), std::move(reason)));
  };
  if (text.empty()) return invalid("must not be empty");
  const auto cps = decode_utf8(text);
  if (!cps) return invalid("must not contain control characters");
  // front() and back() need at least one code point, which the empty check above ensures.
  if (is_white_space(cps->front()) || is_white_space(cps->back())) {
    return invalid("must not have surrounding whitespace");
  }
  if (std::any_of(cps->begin(), cps->end(), is_control)) {
    return invalid("must not contain control characters");
  }
  // Identity text is refused, not rewritten, so accepted bytes are exactly the caller's.
  if (!is_nfc(text)) return invalid("must be normalized to Unicode NFC");
  if (text.size() > 1024) return invalid(std::to_string(text.size()) + " UTF-8 bytes exceeds 1024");
  return {};
}

std::string digest_to_lower_hex(const Sha256Digest& digest) { return digest_hex(digest); }

SearchResult<Sha256Digest> parse_digest(std::string_view text) {
  const auto digest = parse_digest_hex(text);
  if (!digest) {
    return search_fail(SearchStorageError::invalid_selector(
        "embedding digest", "must be exactly 64 lowercase hexadecimal digits"));
  }
  return *digest;
}

}  // namespace kw::storage
