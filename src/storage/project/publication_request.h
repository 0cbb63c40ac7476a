// What a publisher hands the project store: the new generation's capabilities and participant
// files, under a transaction UUID of its choosing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/project/ids.h"
#include "storage/records/generation_manifest.h"  // ParticipantEncoding
#include "storage/records/journal_record.h"

namespace kw::storage {

std::string_view participant_encoding_name(ParticipantEncoding encoding);

// One participant file before its descriptor exists.
struct RequestParticipant {
  std::string capability_id;
  uint32_t capability_version = 0;
  std::string record_family_id;
  uint32_t record_version = 0;
  ParticipantEncoding encoding = ParticipantEncoding::kJson;
  std::string bytes;
  Sha256Digest schema_fingerprint{};
  uint64_t row_count = 0;
};
using StagedParticipant = RequestParticipant;

struct PublicationRequest {
  Uuid transaction_uuid{};
  Uuid generation_uuid{};
  std::vector<CapabilityDescriptor> capabilities;
  std::vector<RequestParticipant> participants;
};

// capability "/" family "." encoding; byte length, digests in lower-case hex.
ParticipantDescriptor describe_participant(const RequestParticipant& participant);

}  // namespace kw::storage
