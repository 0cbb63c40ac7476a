// `CURRENT`, which names the committed generation, and a generation's `manifest.json`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "contract/json/json_reader.h"

namespace kw::storage {

inline constexpr std::string_view kCurrentFormat = "knotwright-project";
inline constexpr std::string_view kGenerationFormat = "knotwright-generation";
inline constexpr uint64_t kCurrentReadLimit = 1024;
inline constexpr uint64_t kManifestReadLimit = 4'194'304;

struct CurrentRecord {
  std::string format{kCurrentFormat};
  uint32_t format_version = 1;
  std::string generation_uuid;             // UUID held as text
  std::string generation_manifest_sha256;  // digest held as text

  bool operator==(const CurrentRecord&) const = default;
};

struct CapabilityDescriptor {
  std::string capability_id;
  uint32_t capability_version = 1;

  bool operator==(const CapabilityDescriptor&) const = default;
};

struct ParticipantDescriptor {
  std::string capability_id;
  uint32_t capability_version = 1;
  std::string record_family_id;
  uint32_t record_version = 1;
  std::string relative_path;  // below the generation's participants directory, '/'-separated
  std::string encoding;       // "parquet", "arrow" or "json"
  uint64_t byte_length = 0;
  uint64_t row_count = 0;
  std::string schema_fingerprint;  // digest held as text
  std::string content_sha256;      // digest held as text

  bool operator==(const ParticipantDescriptor&) const = default;
};

struct GenerationManifest {
  std::string format{kGenerationFormat};
  uint32_t format_version = 1;
  std::string generation_uuid;
  std::optional<std::string> parent_generation_uuid;
  std::string transaction_uuid;
  std::vector<CapabilityDescriptor> capabilities;  // strictly ascending by id
  std::vector<ParticipantDescriptor> participants;  // strictly ascending by (capability, family, path)

  bool operator==(const GenerationManifest&) const = default;
};

// The committed generation as `CURRENT` names it, after its checks.
struct CurrentPointer {
  Uuid generation_uuid;
  Sha256Digest manifest_sha256;
};

// Compact JSON without the final line feed.
std::string encode_current_record(const CurrentRecord& record);
std::string encode_generation_manifest(const GenerationManifest& manifest);
JsonResult<CurrentRecord> decode_current_record(std::string_view bytes);
JsonResult<GenerationManifest> decode_generation_manifest(std::string_view bytes);

// The two lists as a manifest writes them; the publication request writes them the same way.
void write_capability_list(JsonWriter& w, const std::vector<CapabilityDescriptor>& capabilities);
void write_participant_list(JsonWriter& w, const std::vector<ParticipantDescriptor>& participants);

// The file contents: the encoding and one line feed.
std::string current_file_bytes(const CurrentRecord& record);
std::string manifest_file_bytes(const GenerationManifest& manifest);
// A `CURRENT` naming `generation` with the digest of its manifest file bytes.
CurrentRecord make_current_record(const Uuid& generation, const Sha256Digest& manifest_sha256);

enum class ParticipantEncoding : uint8_t { kParquet, kArrow, kJson };
// "parquet", "arrow" or "json"; else the validation error of a committed participant.
Result<ParticipantEncoding> parse_participant_encoding(std::string_view encoding);

bool is_machine_identifier(std::string_view text);
// "machine identifier is not lowercase ASCII" unless 1 to 64 bytes of a-z, 0-9, '_' and '-'.
Status check_machine_identifier(std::string_view text);
bool is_normalized_relative_path(std::string_view path);
// The participant order: by capability, then record family, then path, each in byte order.
bool participant_less(const ParticipantDescriptor& a, const ParticipantDescriptor& b);
void sort_participants(std::vector<ParticipantDescriptor>& participants);

// Reads `CURRENT` in the project root (at most 1024 bytes) without following a link.
Result<std::string> read_current_bytes(const std::filesystem::path& project_root);
// The checks of `CURRENT`'s bytes: one canonical JSON line, format, UUID and digest.
Result<CurrentPointer> parse_current_bytes(std::string_view bytes);

enum class ManifestDigestSource : uint8_t { kCurrent, kCheckpoint };

// Reads generations/<uuid>/manifest.json below the project root, compares its digest with the
// expected one before parsing, then decodes and validates it.
Result<GenerationManifest> read_generation_manifest(const std::filesystem::path& project_root,
                                                    const Uuid& generation_uuid,
                                                    const Sha256Digest& expected_sha256,
                                                    ManifestDigestSource source);
// The same checks over bytes already read.
Result<GenerationManifest> parse_generation_manifest(std::string_view bytes,
                                                     const Uuid& generation_uuid,
                                                     const Sha256Digest& expected_sha256,
                                                     ManifestDigestSource source);

Status validate_generation_manifest(const GenerationManifest& manifest, const Uuid& expected);

}  // namespace kw::storage
