/*
 * Pins down how provenance events and lineage records get their identities: the canonical bytes,
 * the UUID derived from them, the closed text vocabularies and the error texts. make() either
 * refuses a nil UUID or fills in the derived identity, which the tests compare with fixed digests
 * or with the batch derivation. The golden values act as a contract: a change in byte layout or
 * hashing that moves one of them gives the same content a new identity.
 */
#include "provenance/provenance_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace kw::provenance::provenance_records_test {
namespace {

Uuid filled(uint8_t b) {
  Uuid::Bytes bytes;
  bytes.fill(b);
  return Uuid(bytes);
}

Uuid counting() {
  Uuid::Bytes bytes;
  // Sixteen different bytes, 1 to 16, so writing them in another order changes the digest, which a
  // UUID filled with one value would hide.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return Uuid(bytes);
}

// Digests recomputed independently with Python's hashlib.
TEST(ProvenanceRecordsTest, GoldenIdentities) {
  const auto e1 = ProvenanceEvent::make(counting(), ProvenanceEventKind::kCreateNode,
                                        std::nullopt, 1700000000000000)
                      .value();
  EXPECT_EQ(e1.canonical_bytes().value().size(), 52u);
  EXPECT_EQ(e1.provenance_uuid.to_string(), "cfbc5f1d-b226-872e-973a-4863b1edebfd");

  const auto e2 =
      ProvenanceEvent::make(counting(), ProvenanceEventKind::kSetProperty, filled(0xaa), -1)
          .value();
  const auto bytes = e2.canonical_bytes().value();
  EXPECT_EQ(bytes.size(), 69u);
  // The time sits in the last eight bytes, and -1 in two's complement is 0xFF in each of them, so
  // a negative time goes through without clamping.
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()), std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(e2.provenance_uuid.to_string(), "1a3512c5-36f5-8d1b-b89d-f525ff2f7ca0");

  struct Case {
    LineageSubjectKind kind;
    LineageRole role;
    uint32_t ordinal;
    size_t size;
    std::string_view uuid;
  };
  // Ordinals 0 and 0xFFFFFFFF are the ends of the uint32_t range. The sizes still differ by one
  // byte, just what the longer role name "output" would add, so the ordinal's value does not
  // affect the length.
  const Case cases[] = {
      {LineageSubjectKind::kNode, LineageRole::kInput, 0, 69,
       "81f6b19e-9a40-82f8-875d-ec53a5aa1945"},
      {LineageSubjectKind::kEdge, LineageRole::kOutput, 0xFFFFFFFFu, 70,
       "2e7f4795-8248-8611-ad1f-0d18ebb0eb81"},
  };
  for (const auto& c : cases) {
    const auto r = LineageRecord::make(filled(0x11), filled(0x22), c.kind, c.role, c.ordinal)
                       .value();
    EXPECT_EQ(r.canonical_bytes().value().size(), c.size);
    EXPECT_EQ(r.lineage_uuid.to_string(), c.uuid);
    EXPECT_EQ(r.lineage_uuid.version(), 8);
    // The top two bits of byte 8 must be 10, the RFC 9562 variant; in the first case that byte is
    // 0x87, and 0x87 & 0xC0 is 0x80.
    EXPECT_EQ(r.lineage_uuid.bytes()[8] & 0xC0, 0x80);
  }
}

TEST(ProvenanceRecordsTest, IdentityFollowsEveryContentField) {
  const auto base =
      ProvenanceEvent::make(counting(), ProvenanceEventKind::kCreateNode, std::nullopt, 5).value();
  EXPECT_EQ(base, ProvenanceEvent::make(counting(), ProvenanceEventKind::kCreateNode,
                                        std::nullopt, 5)
                      .value());
  // Each event departs from base in one field, in turn time, actor, kind and operation, so a field
  // left out of the hash shows up as an equal identity.
  const ProvenanceEvent others[] = {
      ProvenanceEvent::make(counting(), ProvenanceEventKind::kCreateNode, std::nullopt, 6).value(),
      ProvenanceEvent::make(counting(), ProvenanceEventKind::kCreateNode, filled(1), 5).value(),
      ProvenanceEvent::make(counting(), ProvenanceEventKind::kCreateEdge, std::nullopt, 5).value(),
      ProvenanceEvent::make(filled(3), ProvenanceEventKind::kCreateNode, std::nullopt, 5).value(),
  };
  for (const auto& other : others) EXPECT_NE(other.provenance_uuid, base.provenance_uuid);
}

TEST(ProvenanceRecordsTest, NilIdentitiesAreRefusedInOrder) {
  struct Case {
    std::function<std::string()> run;
    std::string_view text;
  };
  // Where two UUIDs are nil, the expected text names the one checked first: operation before
  // actor, provenance before subject. An actor may be left out with std::nullopt, but a nil one is
  // an error.
  const Case cases[] = {
      {[] {
         return ProvenanceEvent::make(Uuid::nil(), ProvenanceEventKind::kDelete, Uuid::nil(), 0)
             .error()
             .to_string();
       },
       "invalid provenance operation_uuid: nil UUID is forbidden"},
      {[] {
         return ProvenanceEvent::make(filled(1), ProvenanceEventKind::kDelete, Uuid::nil(), 0)
             .error()
             .to_string();
       },
       "invalid provenance actor_uuid: nil UUID is forbidden"},
      {[] {
         return LineageRecord::make(Uuid::nil(), Uuid::nil(), LineageSubjectKind::kNode,
                                    LineageRole::kInput, 0)
             .error()
             .to_string();
       },
       "invalid provenance provenance_uuid: nil UUID is forbidden"},
      {[] {
         return LineageRecord::make(filled(1), Uuid::nil(), LineageSubjectKind::kNode,
                                    LineageRole::kInput, 0)
             .error()
             .to_string();
       },
       "invalid provenance subject_uuid: nil UUID is forbidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.text);
}

TEST(ProvenanceRecordsTest, ClosedVocabulariesRoundTripExactly) {
  // The cast relies on the kinds being numbered from 0 without gaps; a new kind needs the count
  // raised with it, or this loop does not reach it.
  for (uint8_t i = 0; i < kProvenanceEventKindCount; ++i) {
    const auto kind = static_cast<ProvenanceEventKind>(i);
    EXPECT_EQ(parse_event_kind(to_text(kind)), kind);
  }
  for (uint8_t i = 0; i < kLineageSubjectKindCount; ++i) {
    const auto kind = static_cast<LineageSubjectKind>(i);
    EXPECT_EQ(parse_subject_kind(to_text(kind)), kind);
  }
  EXPECT_EQ(to_text(ProvenanceEventKind::kRecordBeliefProjectionAttachment),
            "record_belief_projection_attachment");
  for (std::string_view bad : {"Create_node", " create_node", "", "nodes"}) {
    EXPECT_FALSE(parse_event_kind(bad));
    EXPECT_FALSE(parse_subject_kind(bad));
  }
  EXPECT_EQ(parse_lineage_role("output"), LineageRole::kOutput);
  EXPECT_FALSE(parse_lineage_role("OUTPUT"));
}

TEST(ProvenanceRecordsTest, DescriptorsAndDisplayForms) {
  EXPECT_EQ(kProvenanceEventDescriptor.size(), 210u);
  EXPECT_EQ(kLineageDescriptor.size(), 205u);
  EXPECT_EQ(ProvenanceError::row_limit_exceeded("lineage", 1000001, 1000000).to_string(),
            "provenance lineage row limit exceeded: observed 1000001, limit 1000000");
  EXPECT_EQ(ProvenanceError::arrow("boom").to_string(), "provenance Arrow failure: boom");
}

// Every subject kind and role, in runs long and short and interleaved, derive the identities
// one record at a time gives.
TEST(ProvenanceRecordsTest, ManyLineageIdentitiesMatchOneByOne) {
  std::vector<LineageRecord> records;
  uint32_t ordinal = 0;
  // Gives 1+3+64+65+200 = 333 records for each pair of kind and role. The pair changes at the end
  // of each run, so the batch call meets changes at uneven places in its input.
  for (size_t run : {1, 3, 64, 65, 200}) {
    for (uint8_t k = 0; k < kLineageSubjectKindCount; ++k) {
      for (const auto role : {LineageRole::kInput, LineageRole::kOutput}) {
        for (size_t i = 0; i < run; ++i, ++ordinal) {
          Uuid::Bytes subject{};
          subject[0] = static_cast<uint8_t>(ordinal);
          subject[1] = static_cast<uint8_t>(ordinal >> 8);
          subject[15] = 1;
          // 1 + run % 7 stays between 1 and 7, so the provenance UUID is not nil; a run of 200
          // gives 5. The product spreads a small ordinal over four bytes, 5 becoming 0x05050505,
          // and wraps as unsigned arithmetic once ordinal passes 255.
          records.push_back(LineageRecord::make(filled(static_cast<uint8_t>(1 + run % 7)),
                                                Uuid(subject),
                                                static_cast<LineageSubjectKind>(k), role,
                                                ordinal * 0x01010101u)
                                .value());
        }
      }
    }
  }
  // Sized before the call, because canonical_lineage_uuids gets a bare pointer and no length for
  // its output.
  std::vector<Uuid> derived(records.size());
  canonical_lineage_uuids(records, derived.data());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(derived[i], records[i].lineage_uuid) << i;
  }
}

}  // namespace
}  // namespace kw::provenance::provenance_records_test
