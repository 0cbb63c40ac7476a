// Read-only queries over an opened generation: capabilities and participant files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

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
// A participant file opened and checked against its manifest entry (length and content digest)
// without holding its bytes, for participants too large to keep in memory while they are used.
struct CheckedParticipantFile {
  FileDescriptor file;
  uint64_t byte_length = 0;
  // The file as it was checked: device, inode, modification time and length.
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
};
const ParticipantDescriptor* find_participant_descriptor(const GenerationHandle& handle,
                                                         std::string_view capability_id,
                                                         std::string_view record_family_id);
Result<CheckedParticipantFile> open_checked_participant(const GenerationHandle& handle,
                                                        const ParticipantDescriptor& descriptor);
// Fails with the digest error when the file was changed after it was checked, so bytes read
// from it afterwards are the bytes that were checked.
Status require_participant_unchanged(const CheckedParticipantFile& checked);

Result<std::optional<LoadedParticipant>> find_participant(const GenerationHandle& handle,
                                                          std::string_view capability_id,
                                                          std::string_view record_family_id);
Result<std::vector<LoadedParticipant>> list_participants(const GenerationHandle& handle);
std::vector<ParticipantSummary> list_participant_summaries(const GenerationHandle& handle);
Status verify_participant_inventory(const GenerationHandle& handle);

}  // namespace kw::storage
