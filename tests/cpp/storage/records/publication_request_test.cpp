/*
 * Pins the encoded publication request byte for byte, key order and closing line feed included,
 * and its fingerprint as the SHA-256 of exactly those bytes.
 */
#include "storage/records/publication_request.h"

#include <gtest/gtest.h>

namespace kw::storage {
namespace {

TEST(PublicationRequestTest, Bytes) {
  PublicationRequest r;
  r.transaction_uuid = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000001").value();
  r.generation_uuid = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000002").value();
  r.capabilities = {{"graph", 1}};
  // The participant's capability and record versions are not set here, yet both must appear as 1
  // in the bytes.
  ParticipantDescriptor p;
  p.capability_id = "graph";
  p.record_family_id = "snapshot";
  p.relative_path = "graph/snapshot.parquet";
  p.encoding = "parquet";
  p.byte_length = 10;
  p.row_count = 2;
  // 64 characters is the length of a SHA-256 in hex. The two digests use different letters so that
  // swapping the fields would show.
  p.schema_fingerprint = std::string(64, 'a');
  p.content_sha256 = std::string(64, 'b');
  r.participants = {p};
  const std::string bytes = encode_publication_request(r);
  EXPECT_EQ(bytes,
            "{\"format\":\"knotwright-publication-request\",\"format_version\":1,"
            "\"transaction_uuid\":\"0191d3b2-7c3e-7a10-8b2c-000000000001\","
            "\"generation_uuid\":\"0191d3b2-7c3e-7a10-8b2c-000000000002\","
            "\"capabilities\":[{\"capability_id\":\"graph\",\"capability_version\":1}],"
            "\"participants\":[{\"capability_id\":\"graph\",\"capability_version\":1,"
            "\"record_family_id\":\"snapshot\",\"record_version\":1,\"relative_path\":"
            "\"graph/snapshot.parquet\",\"encoding\":\"parquet\",\"byte_length\":10,\"row_count\":2,"
            "\"schema_fingerprint\":\"" + std::string(64, 'a') + "\",\"content_sha256\":\"" +
                std::string(64, 'b') + "\"}]}\n");
  // The hash takes in the final line feed, so any change to the encoding changes the fingerprint
  // too.
  EXPECT_EQ(publication_request_fingerprint(r), digest_hex(sha256(bytes)));
}

}  // namespace
}  // namespace kw::storage
