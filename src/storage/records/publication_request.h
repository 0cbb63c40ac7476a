// The canonical publication request of a project transaction; the SHA-256 of its bytes is the
// journal's request fingerprint.
#pragma once

#include <string>
#include <vector>

#include "contract/sha256.h"
#include "contract/uuid.h"
#include "storage/records/generation_manifest.h"

namespace kw::storage {

struct PublicationRequest {
  Uuid transaction_uuid;
  Uuid generation_uuid;
  std::vector<CapabilityDescriptor> capabilities;
  std::vector<ParticipantDescriptor> participants;
};

// Compact canonical JSON followed by one line feed.
std::string encode_publication_request(const PublicationRequest& request);
// Lower-case hex SHA-256 of the encoded bytes, line feed included.
std::string publication_request_fingerprint(const PublicationRequest& request);

}  // namespace kw::storage
