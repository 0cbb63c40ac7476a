// Text rules shared by the embedding records: display names, identity texts and digest text.
#pragma once

#include <string>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

// Returns the NFC form of a valid display name.
SearchResult<std::string> validate_embedding_display_name(std::string_view name);

// Non-empty, no surrounding White_Space, no control characters, NFC, at most 1024 bytes.
SearchResult<void> validate_identity_text(std::string_view label, std::string_view text);

std::string digest_to_lower_hex(const Sha256Digest& digest);
// Exactly 64 lower-case hex digits, else InvalidSelector "embedding digest".
SearchResult<Sha256Digest> parse_digest(std::string_view text);

}  // namespace kw::storage
