#include "storage/project/publication_request.h"

#include <array>

namespace kw::storage {

std::string_view participant_encoding_name(ParticipantEncoding encoding) {
  static constexpr std::array<std::string_view, 3> kNames = {"parquet", "arrow", "json"};
  return kNames[static_cast<size_t>(encoding)];
}

ParticipantDescriptor describe_participant(const RequestParticipant& p) {
  const std::string_view encoding = participant_encoding_name(p.encoding);
  ParticipantDescriptor d;
  d.capability_id = p.capability_id;
  d.capability_version = p.capability_version;
  d.record_family_id = p.record_family_id;
  d.record_version = p.record_version;
  d.relative_path = p.capability_id + "/" + p.record_family_id + "." + std::string(encoding);
  d.encoding = std::string(encoding);
  d.byte_length = p.bytes.size();
  d.row_count = p.row_count;
  d.schema_fingerprint = sha256_hex(p.schema_fingerprint);
  d.content_sha256 = sha256_hex(sha256(p.bytes));
  return d;
}

}  // namespace kw::storage
