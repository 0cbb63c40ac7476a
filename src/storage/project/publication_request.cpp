/*
 * Derives a participant's descriptor from whichever form its content takes. Digest and length both
 * look at the committed file first, then the streamed one, then the bytes; the two orders must
 * stay alike to describe the same content.
 */
#include "storage/project/publication_request.h"

#include <array>

#include "storage/project/streamed_participant.h"

namespace kw::storage {

std::string_view participant_encoding_name(ParticipantEncoding encoding) {
  // Indexed by the enumerator's value, so the names must keep the enum's order.
  static constexpr std::array<std::string_view, 3> kNames = {"parquet", "arrow", "json"};
  return kNames[static_cast<size_t>(encoding)];
}

Sha256Digest participant_content_digest(const RequestParticipant& p) {
  if (p.committed_file) return p.committed_file->content_sha256;
  if (p.streamed_file) return p.streamed_file->content_sha256();
  // Returned without hashing again, so code that changes the bytes afterwards must also reset this
  // digest.
  if (p.content_sha256) return *p.content_sha256;
  return sha256(p.bytes);
}

uint64_t participant_byte_length(const RequestParticipant& p) {
  if (p.committed_file) return p.committed_file->byte_length;
  if (p.streamed_file) return p.streamed_file->byte_length();
  return p.bytes.size();
}

void fill_participant_digests(std::vector<RequestParticipant>& participants) {
  for (auto& p : participants) {
    // File-backed participants carry their own digest, and a second call hashes nothing.
    if (!p.committed_file && !p.streamed_file && !p.content_sha256) {
      p.content_sha256 = sha256(p.bytes);
    }
  }
}

ParticipantDescriptor describe_participant(const RequestParticipant& p) {
  const std::string_view encoding = participant_encoding_name(p.encoding);
  ParticipantDescriptor d;
  d.capability_id = p.capability_id;
  d.capability_version = p.capability_version;
  d.record_family_id = p.record_family_id;
  d.record_version = p.record_version;
  // For example, "workspace", "ontology" and JSON give "workspace/ontology.json"; versions are not
  // part of the path.
  d.relative_path = p.capability_id + "/" + p.record_family_id + "." + std::string(encoding);
  d.encoding = std::string(encoding);
  d.byte_length = participant_byte_length(p);
  d.row_count = p.row_count;
  d.schema_fingerprint = sha256_hex(p.schema_fingerprint);
  d.content_sha256 = sha256_hex(participant_content_digest(p));
  return d;
}

}  // namespace kw::storage
