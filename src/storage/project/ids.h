// Byte identities the project store works with: UUIDs and SHA-256 digests, with their text forms.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/project/file_io.h"

namespace kw::storage {

using UuidBytes = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

// Canonical text: 36 lower-case characters in groups 8-4-4-4-12.
std::string uuid_text(const UuidBytes& uuid);
// Accepts the usual textual forms (hyphenated, 32 digits, braced, "urn:uuid:"), any letter case.
std::optional<UuidBytes> parse_uuid_any_form(std::string_view text);
// A fresh version-7 UUID (Unix milliseconds, then random bits).
UuidBytes new_uuid_v7();

Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);
bool is_lower_hex64(std::string_view text);
// Streams a file through SHA-256.
IoResult<Sha256Digest> sha256_of_fd(int fd);

}  // namespace kw::storage
