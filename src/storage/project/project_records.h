// The storage records the project store reads and writes: the current pointer, the generation
// manifest and the transaction journal, with their compact JSON codecs. The decoders only say
// whether a text decodes; callers hold the bytes against the re-encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"

namespace kw::storage {

struct CapabilityDescriptor {
  std::string capability_id;
  uint32_t capability_version = 0;
  bool operator==(const CapabilityDescriptor&) const = default;
};

struct ParticipantDescriptor {
  std::string capability_id;
  uint32_t capability_version = 0;
  std::string record_family_id;
  uint32_t record_version = 0;
  std::string relative_path;
  std::string encoding;
  uint64_t byte_length = 0;
  uint64_t row_count = 0;
  std::string schema_fingerprint;
  std::string content_sha256;
  bool operator==(const ParticipantDescriptor&) const = default;
};

struct CurrentRecord {
  std::string format;
  uint32_t format_version = 0;
  std::string generation_uuid;
  std::string generation_manifest_sha256;
  bool operator==(const CurrentRecord&) const = default;
};

struct GenerationManifest {
  std::string format;
  uint32_t format_version = 0;
  std::string generation_uuid;
  std::optional<std::string> parent_generation_uuid;
  std::string transaction_uuid;
  std::vector<CapabilityDescriptor> capabilities;
  std::vector<ParticipantDescriptor> participants;
  bool operator==(const GenerationManifest&) const = default;
};

enum class JournalPhase : uint8_t { kPreparing, kStaged, kValidated, kDurable, kPublished, kAborted };
std::string_view journal_phase_name(JournalPhase phase);

struct RevertJournalExtension {
  std::string operation_uuid;
  std::string request_sha256;
  std::string checkpoint_uuid;
  std::string checkpoint_name;
  std::string source_generation_uuid;
  std::string source_manifest_sha256;
  std::string prior_current_generation_uuid;
  int64_t restored_at = 0;
  std::string reason;
  std::optional<std::string> actor_uuid;
  std::string restoration_uuid;
  uint64_t registry_revision = 0;
  bool operator==(const RevertJournalExtension&) const = default;
};

struct JournalRecord {
  std::string format;
  uint32_t format_version = 0;
  std::string transaction_uuid;
  std::string generation_uuid;
  std::optional<std::string> parent_generation_uuid;
  JournalPhase phase = JournalPhase::kPreparing;
  std::string request_fingerprint;
  std::optional<std::string> operation_fingerprint;
  std::vector<std::string> participant_paths;
  std::optional<std::string> generation_manifest_sha256;
  std::optional<RevertJournalExtension> revert;
  bool operator==(const JournalRecord&) const = default;
};

// Compact canonical JSON without the final line feed.
Result<std::string> encode_current_record(const CurrentRecord& record);
Result<std::string> encode_generation_manifest(const GenerationManifest& manifest);
// With the final line feed; failures read "failed to encode project record: ...".
Result<std::string> encode_project_record(const JournalRecord& record);

std::optional<CurrentRecord> decode_current_record(std::string_view bytes);
std::optional<GenerationManifest> decode_generation_manifest(std::string_view bytes);
std::optional<JournalRecord> decode_journal_record(std::string_view bytes);

// Appends a JSON string with the canonical minimal escaping.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kw::storage
