/*
 * Checks generation participants by their descriptors alone. One function finds the repository
 * snapshot and compares its metadata with fixed values and a hash from the caller; another turns
 * the text of an encoding into its enum value. No participant file is read here.
 */
#include "config/repository_snapshot_checks.h"

#include "contract/hashing/sha256.h"

namespace kw::config {

Status check_repository_snapshot_participant(
    std::span<const storage::ParticipantDescriptor> participants,
    std::string_view expected_content_sha256) {
  const storage::ParticipantDescriptor* snapshot = nullptr;
  size_t count = 0;
  for (const auto& participant : participants) {
    if (participant.capability_id == "workspace" &&
        participant.record_family_id == "repository_snapshot") {
      snapshot = &participant;
      ++count;
    }
  }
  // Zero and two matches are refused alike, and before `snapshot` is dereferenced: it is null when
  // nothing matched.
  if (count != 1) {
    return fail(
        KwError::validation("workspace generation must contain exactly one repository snapshot"));
  }
  // The digest is taken of this label, not of a schema's content, so a descriptor passes only when
  // its fingerprint was made from the same text.
  const std::string fingerprint = digest_hex(sha256(std::string_view("workspace/repository_snapshot@1")));
  const bool valid = snapshot->capability_version == 1 && snapshot->record_version == 1 &&
                     snapshot->encoding == "json" && snapshot->row_count == 1 &&
                     snapshot->schema_fingerprint == fingerprint &&
                     snapshot->relative_path == "workspace/repository_snapshot.json" &&
                     snapshot->content_sha256 == expected_content_sha256;
  if (!valid) return fail(KwError::validation("workspace repository snapshot metadata is invalid"));
  return ok();
}

Result<CommittedParticipant> parse_committed_participant_encoding(
    storage::ParticipantDescriptor descriptor) {
  CommittedParticipant out;
  if (descriptor.encoding == "json") {
    out.encoding = storage::ParticipantEncoding::kJson;
  } else if (descriptor.encoding == "arrow") {
    out.encoding = storage::ParticipantEncoding::kArrow;
  } else if (descriptor.encoding == "parquet") {
    out.encoding = storage::ParticipantEncoding::kParquet;
  } else {
    return fail(KwError::validation("committed participant has unsupported encoding"));
  }
  // The move comes last because the tests above still read the encoding. They match exactly, so
  // "JSON" is refused.
  out.descriptor = std::move(descriptor);
  return out;
}

KwError sync_generation_not_authoritative() {
  return KwError::project(
      ProjectErrorCode::kIdempotencyConflict,
      "repository sync operation identifies a generation that is no longer authoritative");
}

}  // namespace kw::config
