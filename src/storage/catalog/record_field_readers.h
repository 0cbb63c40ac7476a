#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "contract/hashing/sha256.h"

namespace kw::storage {

// What a record reader does with one object key: read it as the field at this position, or
// skip its value.
struct FieldMatch {
  enum class Kind : uint8_t { kField, kIgnored };
  Kind kind = Kind::kIgnored;
  uint8_t position = 0;

  static FieldMatch field(uint8_t position) { return {Kind::kField, position}; }
  static FieldMatch ignored() { return {Kind::kIgnored, 0}; }
  bool operator==(const FieldMatch&) const = default;
};

// The embedding mutation journal refuses unknown keys:
// "unknown field `KEY`, expected one of `journal_version`, ...".
std::expected<uint8_t, std::string> match_raw_journal_field(std::string_view key);
// "struct RawJournal", for the reader's invalid-type message.
void describe_raw_journal(std::string& sink);

// The variants of the embedding producer identity accept unknown keys (ignored).
FieldMatch match_m18_field(std::string key);
FieldMatch match_local_field(std::string key);
FieldMatch match_callback_field(std::string key);
FieldMatch match_remote_field(std::string key);
FieldMatch match_caller_supplied_field(std::string key);

using Digest32 = Sha256Digest;
// Writes exactly the 64 digits whatever width or fill the stream is set to.
void write_digest_text(const Digest32& digest, std::string& sink);
void write_digest_text(const Digest32& digest, std::ostream& sink);

}  // namespace kw::storage
