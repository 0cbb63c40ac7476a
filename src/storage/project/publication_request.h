// What a publisher hands the project store: the new generation's capabilities and participant
// files, under a transaction UUID of its choosing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/project/ids.h"
#include "storage/records/generation_manifest.h"  // ParticipantEncoding
#include "storage/records/journal_record.h"

namespace kw::storage {

std::string_view participant_encoding_name(ParticipantEncoding encoding);

class StreamedParticipantFile;

// A participant file of a published generation, taken over unchanged by a new one: it is staged
// by a hard link (a copy where the file system has none) and never read into memory.
struct CommittedParticipantFile {
  std::filesystem::path path;
  uint64_t byte_length = 0;
  Sha256Digest content_sha256{};
};

// One participant file before its descriptor exists. Its content is `bytes`, the committed file
// when `committed_file` is set, or the finished streamed file when `streamed_file` is set (then
// `bytes` stays empty).
struct RequestParticipant {
  std::string capability_id;
  uint32_t capability_version = 0;
  std::string record_family_id;
  uint32_t record_version = 0;
  ParticipantEncoding encoding = ParticipantEncoding::kJson;
  std::string bytes;
  Sha256Digest schema_fingerprint{};
  uint64_t row_count = 0;
  // SHA-256 of `bytes` where its producer computed it already, so it is hashed once.
  std::optional<Sha256Digest> content_sha256;
  std::optional<CommittedParticipantFile> committed_file;
  std::shared_ptr<StreamedParticipantFile> streamed_file;
};
using StagedParticipant = RequestParticipant;

struct PublicationRequest {
  Uuid transaction_uuid{};
  Uuid generation_uuid{};
  std::vector<CapabilityDescriptor> capabilities;
  std::vector<RequestParticipant> participants;
  // Whether a later call may name this transaction again (a caller's operation UUID or
  // idempotency key): its journal then stays to answer the replay. A transaction under a UUID
  // made for this one call only leaves no journal once CURRENT names its generation, so the
  // journals of a project grow with its replayable operations, not with every write.
  bool replayable = true;
};

// The participant's content digest and length, whichever form its content has.
Sha256Digest participant_content_digest(const RequestParticipant& participant);
uint64_t participant_byte_length(const RequestParticipant& participant);
// Hashes the bytes of every participant whose digest is not known yet, once.
void fill_participant_digests(std::vector<RequestParticipant>& participants);

// capability "/" family "." encoding; byte length, digests in lower-case hex.
ParticipantDescriptor describe_participant(const RequestParticipant& participant);

}  // namespace kw::storage
