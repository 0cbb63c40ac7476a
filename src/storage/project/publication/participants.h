// Read-only queries over an opened generation: capabilities and participant files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "storage/project/file_io.h"
#include "storage/project/generation_handle.h"

namespace kw::storage {

struct LoadedParticipant {
  std::string capability_id;
  std::string record_family_id;
  std::string encoding;
  std::string bytes;
  Sha256Digest schema_fingerprint{};
  uint64_t row_count = 0;
  uint32_t capability_version = 0;
  uint32_t record_version = 0;
};

// A participant's file opened for a read in pieces: its path and length are checked as
// `read_participant_bytes` checks them, and the reader checks the digest as it reads.
struct OpenedParticipant {
  std::string capability_id;
  std::string record_family_id;
  std::string encoding;
  uint32_t capability_version = 0;
  uint32_t record_version = 0;
  uint64_t row_count = 0;
  uint64_t byte_length = 0;
  Sha256Digest content_sha256{};
  FileDescriptor file;
};

struct ParticipantSummary {
  std::string capability_id;
  uint32_t capability_version = 0;
  std::string record_family_id;
  uint32_t record_version = 0;
  std::string encoding;
  Sha256Digest schema_fingerprint{};
  Sha256Digest content_sha256{};
  uint64_t row_count = 0;
};

inline constexpr uint64_t kParticipantInventoryLimit = 100000;

Result<std::optional<CapabilityDescriptor>> find_capability(const GenerationHandle& handle,
                                                            std::string_view capability_id);
Result<CapabilityDescriptor> require_capability(const GenerationHandle& handle,
                                                std::string_view capability_id,
                                                uint32_t capability_version);
std::vector<CapabilityDescriptor> list_capabilities(const GenerationHandle& handle);
Result<std::filesystem::path> participant_path(const GenerationHandle& handle,
                                               const ParticipantDescriptor& descriptor);
Result<LoadedParticipant> read_participant_bytes(const GenerationHandle& handle,
                                                 const ParticipantDescriptor& descriptor);
Result<std::optional<LoadedParticipant>> find_participant(const GenerationHandle& handle,
                                                          std::string_view capability_id,
                                                          std::string_view record_family_id);
Result<std::optional<OpenedParticipant>> open_participant_file(const GenerationHandle& handle,
                                                               std::string_view capability_id,
                                                               std::string_view record_family_id);
// The texts a participant read reports when its bytes disagree with the manifest.
KwError participant_digest_mismatch();
KwError participant_length_changed();
KwError participant_unreadable();
KwError participant_changed();
// A participant that another publication linked into its generation or unlinked from an older
// one while it was read; read again, it reads whole.
bool is_participant_changed(const KwError& error);
Result<std::vector<LoadedParticipant>> list_participants(const GenerationHandle& handle);
std::vector<ParticipantSummary> list_participant_summaries(const GenerationHandle& handle);
Status verify_participant_inventory(const GenerationHandle& handle);

}  // namespace kw::storage
