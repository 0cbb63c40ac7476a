/*
 * Encodes a publication request as JSON with a fixed field order, then fingerprints it by hashing
 * exactly those bytes.
 */
#include "storage/records/publication_request.h"

#include "storage/records/json_writer.h"

namespace kw::storage {

std::string encode_publication_request(const PublicationRequest& request) {
  JsonWriter w;
  // The order and spelling of these fields feed the fingerprint, so changing either gives the same
  // request a different one.
  w.begin_object()
      .field("format", "knotwright-publication-request")
      .field_u64("format_version", 1)
      .field("transaction_uuid", request.transaction_uuid.to_string())
      .field("generation_uuid", request.generation_uuid.to_string());
  w.key("capabilities");
  write_capability_list(w, request.capabilities);
  w.key("participants");
  write_participant_list(w, request.participants);
  w.end_object();
  return std::move(w).take() + "\n";
}

std::string publication_request_fingerprint(const PublicationRequest& request) {
  return digest_hex(sha256(encode_publication_request(request)));
}

}  // namespace kw::storage
