/*
 * Tests evidence links from construction to storage: field checks, validation of a set, canonical
 * bytes and fingerprints, merging into committed links, and the Arrow encoding with its schema.
 * Most tests start from the valid link of `link_of`, change one or two fields and compare the
 * exact error text, with an empty string for success. Cases with two faults pin which check comes
 * first. Stored order, by time and then identity, runs through validation, merging and decoding
 * alike, so expected results are written in that order.
 */
#include "knowledge/evidence/evidence_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "contract/hashing/sha256.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/record_contract.h"
#include "knowledge/table_spec.h"
#include "knowledge/record_test_util.h"

namespace kw::knowledge::evidence_records_test {
namespace {

using namespace testing;

using Bytes = std::vector<uint8_t>;

// A UUID of the given version whose last eight bytes hold `n`, so UUIDs order as their `n`.
Uuid uuid_of(uint8_t version, uint64_t n) {
  Uuid::Bytes bytes{};
  // The version sits in the upper half of byte 6. The variant bits in byte 8 are simply the top
  // bits of `n`, so they are zero for the small numbers used here, and the links still count as
  // valid.
  bytes[6] = static_cast<uint8_t>(version << 4);
  // Writes `n` with its highest byte first, so comparing bytes from the left compares the numbers:
  // 500 is 0x01f4 and ends in 01 f4.
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return Uuid(bytes);
}
Uuid v7(uint64_t n) { return uuid_of(7, n); }

// A valid link; its source and provenance are of version 4, which they may be.
EvidenceLink link_of(uint64_t id, int64_t recorded_at = 1000) {
  // Links made here differ in identity and, if asked for, in time; the rest is constant. Two calls
  // with equal arguments therefore give equal links, which the merge cases use as replays.
  return {v7(id), v7(500),        uuid_of(4, 600), EvidenceSourceKind::kDocument,
          EvidenceRole::kSupports, 0.5, uuid_of(4, 700), recorded_at, 1};
}



// Maps success to an empty string so that a table of cases can hold valid and failing input in one
// column.
std::string error_of(const KnowledgeResult<std::vector<EvidenceLink>>& result) {
  return result ? std::string() : result.error().message();
}

TEST(EvidenceRecordsTest, ClosedValuesRoundTripByExactText) {
  for (auto kind : {EvidenceSourceKind::kDocument, EvidenceSourceKind::kObservation,
                    EvidenceSourceKind::kGraphNode, EvidenceSourceKind::kGraphEdge}) {
    EXPECT_EQ(parse_evidence_source_kind(evidence_source_kind_name(kind)), kind);
  }
  for (auto role : {EvidenceRole::kSupports, EvidenceRole::kContradicts, EvidenceRole::kContext}) {
    EXPECT_EQ(parse_evidence_role(evidence_role_name(role)), role);
  }
  EXPECT_EQ(evidence_source_kind_name(EvidenceSourceKind::kGraphEdge), "graph_edge");
  EXPECT_EQ(evidence_role_name(EvidenceRole::kContradicts), "contradicts");
  // Parsing neither folds case, nor trims, nor treats a hyphen as an underscore, so near misses
  // are refused like any unknown text.
  for (std::string_view text : {"Document", "graph-node", "document ", ""}) {
    EXPECT_FALSE(parse_evidence_source_kind(text)) << text;
  }
  EXPECT_FALSE(parse_evidence_role("Supports"));
}

// The checks run in the order evidence, assertion, source, provenance, weight. Evidence and
// assertion must be of version 7, while source and provenance merely must not be nil. The last
// four cases break two fields at once to hold neighbouring checks in that order.
TEST(EvidenceRecordsTest, ConstructorChecksFieldsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(EvidenceLink&)> edit;
    std::string error;  // empty: valid
  };
  // The weight cases sit right at the bounds: `nextafter(1.0, 2.0)` is the smallest double above
  // 1, and `-min()` is the negative of the smallest positive normal double, so just below zero. 0,
  // 1 and an absent weight are all valid.
  const std::vector<Case> cases = {
      {"valid", [](EvidenceLink&) {}, ""},
      {"nil evidence", [](EvidenceLink& l) { l.evidence_uuid = Uuid(); },
       "invalid knowledge evidence_uuid: must not be nil"},
      {"version-4 evidence", [](EvidenceLink& l) { l.evidence_uuid = uuid_of(4, 1); },
       "invalid knowledge evidence_uuid: must be UUIDv7"},
      {"byte 6 of 0x7f",
       [](EvidenceLink& l) {
         auto bytes = v7(1).bytes();
         // 0x7f has version 7 in its upper half and all bits set in the lower. It must pass, so a
         // check that compared the whole byte with 0x70 would be wrong.
         bytes[6] = 0x7f;
         l.evidence_uuid = Uuid(bytes);
       },
       ""},
      {"nil assertion", [](EvidenceLink& l) { l.assertion_uuid = Uuid(); },
       "invalid knowledge assertion_uuid: must not be nil"},
      {"version-8 assertion", [](EvidenceLink& l) { l.assertion_uuid = uuid_of(8, 1); },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"nil source", [](EvidenceLink& l) { l.source_uuid = Uuid(); },
       "invalid knowledge source_uuid: must not be nil"},
      {"nil provenance", [](EvidenceLink& l) { l.provenance_uuid = Uuid(); },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"weight NaN", [=](EvidenceLink& l) { l.weight = nan; },
       "invalid knowledge weight: must be finite and in [0,1]"},
      {"weight infinite", [=](EvidenceLink& l) { l.weight = inf; },
       "invalid knowledge weight: must be finite and in [0,1]"},
      {"weight -infinite", [=](EvidenceLink& l) { l.weight = -inf; },
       "invalid knowledge weight: must be finite and in [0,1]"},
      {"weight above 1", [](EvidenceLink& l) { l.weight = std::nextafter(1.0, 2.0); },
       "invalid knowledge weight: must be finite and in [0,1]"},
      {"weight below 0", [](EvidenceLink& l) { l.weight = -std::numeric_limits<double>::min(); },
       "invalid knowledge weight: must be finite and in [0,1]"},
      {"weight 0", [](EvidenceLink& l) { l.weight = 0.0; }, ""},
      {"weight 1", [](EvidenceLink& l) { l.weight = 1.0; }, ""},
      {"weight absent", [](EvidenceLink& l) { l.weight.reset(); }, ""},
      {"nil evidence before bad weight",
       [=](EvidenceLink& l) {
         l.evidence_uuid = Uuid();
         l.weight = nan;
       },
       "invalid knowledge evidence_uuid: must not be nil"},
      {"version-4 assertion before nil source",
       [](EvidenceLink& l) {
         l.assertion_uuid = uuid_of(4, 1);
         l.source_uuid = Uuid();
       },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"nil source before nil provenance",
       [](EvidenceLink& l) {
         l.source_uuid = Uuid();
         l.provenance_uuid = Uuid();
       },
       "invalid knowledge source_uuid: must not be nil"},
      {"nil provenance before bad weight",
       [](EvidenceLink& l) {
         l.provenance_uuid = Uuid();
         l.weight = 2.0;
       },
       "invalid knowledge provenance_uuid: must not be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = link_of(1);
    c.edit(l);
    // The edited link serves as a bag of arguments: its fields may be invalid, as they are checked
    // by `make` and not when they are assigned.
    auto made = EvidenceLink::make(l.evidence_uuid, l.assertion_uuid, l.source_uuid,
                                   l.source_kind, l.role, l.weight, l.provenance_uuid,
                                   l.recorded_at);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      // `make` takes no contract version, so full equality also shows that it fills in 1, the
      // version `link_of` sets.
      EXPECT_EQ(*made, l);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
    }
  }
}

TEST(EvidenceRecordsTest, NegativeZeroWeightIsKeptAsPositiveZero) {
  auto made = EvidenceLink::make(v7(1), v7(2), v7(3), EvidenceSourceKind::kObservation,
                                 EvidenceRole::kContext, -0.0, v7(4), -7);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->weight);
  // -0.0 == 0.0 is true, so an ordinary comparison would not notice a kept sign; the sign bit has
  // to be read. The negative time of -7 is accepted as well.
  EXPECT_FALSE(std::signbit(*made->weight));
  EXPECT_EQ(made->contract_version, 1u);
}

// A link is checked completely before the next one. Within a link the identities come first, then
// the contract version, and the weight last; a repeated identity is also reported ahead of a bad
// weight. Changing this order changes which message a caller sees.
TEST(EvidenceRecordsTest, SetValidationFollowsItsOrderOfChecks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Links = std::vector<EvidenceLink>;
  struct Case {
    const char* name;
    std::function<void(Links&)> edit;
    std::string error;
  };
  // An exact copy of a link counts as a duplicate here, while `merge_evidence_links` takes it as a
  // replay. An empty set is valid.
  const std::vector<Case> cases = {
      {"valid", [](Links&) {}, ""},
      {"empty", [](Links& l) { l.clear(); }, ""},
      {"version 2", [](Links& l) { l[1].contract_version = 2; },
       "invalid knowledge contract_version: unsupported evidence version"},
      {"version 2 with nil source",
       [](Links& l) {
         l[1].contract_version = 2;
         l[1].source_uuid = Uuid();
       },
       "invalid knowledge source_uuid: must not be nil"},
      {"version 2 with bad weight",
       [=](Links& l) {
         l[1].contract_version = 2;
         l[1].weight = nan;
       },
       "invalid knowledge contract_version: unsupported evidence version"},
      {"identical twice", [](Links& l) { l.push_back(l[0]); },
       "duplicate knowledge identity: evidence_uuid"},
      {"repeated identity with bad weight",
       [](Links& l) {
         l[1].evidence_uuid = l[0].evidence_uuid;
         l[1].weight = 1.5;
       },
       "duplicate knowledge identity: evidence_uuid"},
      {"weight above 1", [](Links& l) { l[1].weight = 1.5; },
       "invalid knowledge weight: must be finite and in [0,1]"},
      {"first link decides",
       [=](Links& l) {
         // The weight of the first link is reported although a nil identity is normally found
         // earlier, which rules out running one kind of check over the whole set before the next
         // kind.
         l[0].weight = nan;
         l[1].evidence_uuid = Uuid();
       },
       "invalid knowledge weight: must be finite and in [0,1]"},
      {"nil identity", [](Links& l) { l[0].evidence_uuid = Uuid(); },
       "invalid knowledge evidence_uuid: must not be nil"},
      {"version-4 identity", [](Links& l) { l[0].evidence_uuid = uuid_of(4, 9); },
       "invalid knowledge evidence_uuid: must be UUIDv7"},
      {"version-4 assertion", [](Links& l) { l[0].assertion_uuid = uuid_of(4, 9); },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"nil provenance", [](Links& l) { l[1].provenance_uuid = Uuid(); },
       "invalid knowledge provenance_uuid: must not be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Links links{link_of(1), link_of(2)};
    c.edit(links);
    EXPECT_EQ(error_of(validate_evidence_links(links)), c.error);
  }
}

TEST(EvidenceRecordsTest, StoredOrderIsRecordedAtThenIdentity) {
  // Times decide first and may be negative: 9 at -1, 2 at 0, then 1 and 3, both at 5, in order of
  // identity.
  auto sorted = validate_evidence_links(
      {link_of(3, 5), link_of(1, 5), link_of(9, -1), link_of(2, 0)});
  ASSERT_TRUE(sorted) << sorted.error().message();
  std::vector<Uuid> ids;
  for (const auto& link : *sorted) ids.push_back(link.evidence_uuid);
  EXPECT_EQ(ids, (std::vector<Uuid>{v7(9), v7(2), v7(1), v7(3)}));
}

TEST(EvidenceRecordsTest, RowLimitComesBeforeAnyLinkCheck) {
  std::vector<EvidenceLink> links(kKnowledgeRowLimit, link_of(0));
  // Identities must differ or the duplicate check would answer instead. Even `v7(0)` is usable,
  // since its version bits keep it from being nil.
  for (uint64_t i = 0; i < links.size(); ++i) links[i].evidence_uuid = v7(i);
  auto full = validate_evidence_links(links);
  ASSERT_TRUE(full) << full.error().message();
  // The limit itself is still allowed: 1,000,000 links pass and one more is refused.
  EXPECT_EQ(full->size(), kKnowledgeRowLimit);

  // The extra link has an unused identity and valid fields, so the count is its only fault.
  links.push_back(link_of(kKnowledgeRowLimit));
  EXPECT_EQ(error_of(validate_evidence_links(std::move(links))),
            "knowledge evidence row limit exceeded: observed 1000001, limit 1000000");
  // Every link invalid: the count is still reported first.
  EXPECT_EQ(error_of(validate_evidence_links(std::vector<EvidenceLink>(kKnowledgeRowLimit + 1))),
            "knowledge evidence row limit exceeded: observed 1000001, limit 1000000");
}

TEST(EvidenceRecordsTest, CanonicalBytesAndFingerprintMatchTheirLayout) {
  struct Case {
    const char* name;
    EvidenceLink link;
    std::string kind;
    std::string role;
    Bytes weight;  // the expected weight bytes
  };
  // Sets the fields directly instead of calling `make`, so a weight of -0.0 reaches
  // `canonical_bytes` unchanged and that method has to normalise it by itself.
  const auto with = [](EvidenceSourceKind kind, EvidenceRole role, std::optional<double> w) {
    auto l = link_of(1);
    l.source_kind = kind;
    l.role = role;
    l.weight = w;
    return l;
  };
  // A present weight is a byte 1 followed by the eight bytes of the double, highest first; an
  // absent one is a single 0. For 0.5 the biased exponent is 1022, or 0x3fe, and the fraction is
  // zero, which gives 3f e0 and six zero bytes.
  const std::vector<Case> cases = {
      {"half", with(EvidenceSourceKind::kDocument, EvidenceRole::kSupports, 0.5), "document",
       "supports", {1, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0}},
      {"absent", with(EvidenceSourceKind::kGraphEdge, EvidenceRole::kContradicts, std::nullopt),
       "graph_edge", "contradicts", {0}},
      {"negative zero", with(EvidenceSourceKind::kGraphNode, EvidenceRole::kContext, -0.0),
       "graph_node", "context", {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"one", with(EvidenceSourceKind::kObservation, EvidenceRole::kSupports, 1.0),
       "observation", "supports", {1, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected bytes are put together independently of the code under test: a tag, a four-byte
    // version, the assertion, the source, the two names and the weight. A change to any of these
    // parts changes the fingerprints of links already stored.
    Bytes expected;
    append(expected, "KWEV");
    append_be(expected, 1, 4);
    append(expected, c.link.assertion_uuid);
    append(expected, c.link.source_uuid);
    append_text(expected, c.kind);
    append_text(expected, c.role);
    expected.insert(expected.end(), c.weight.begin(), c.weight.end());
    auto bytes = c.link.canonical_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, expected);
    // The wanted link stands second, so a fingerprint that took the first link instead of looking
    // up the identity would fail.
    const EvidenceLink links[] = {link_of(2), c.link};
    auto digest = evidence_content_fingerprint(links, c.link.evidence_uuid);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, expected_fingerprint("knotwright/evidence-link", expected));
  }
}

TEST(EvidenceRecordsTest, FingerprintCoversContentOnly) {
  struct Case {
    const char* name;
    std::function<void(EvidenceLink&)> edit;
    bool same;
  };
  // Identity, provenance and time say who recorded a link and when, and stay out of the
  // fingerprint. Two separately recorded links with the same claim therefore share it.
  const std::vector<Case> cases = {
      {"other identity", [](EvidenceLink& l) { l.evidence_uuid = v7(77); }, true},
      {"other provenance", [](EvidenceLink& l) { l.provenance_uuid = v7(77); }, true},
      {"other time", [](EvidenceLink& l) { l.recorded_at = -1; }, true},
      {"other assertion", [](EvidenceLink& l) { l.assertion_uuid = v7(77); }, false},
      {"other source", [](EvidenceLink& l) { l.source_uuid = v7(77); }, false},
      {"other kind", [](EvidenceLink& l) { l.source_kind = EvidenceSourceKind::kGraphNode; },
       false},
      {"other role", [](EvidenceLink& l) { l.role = EvidenceRole::kContext; }, false},
      {"other weight", [](EvidenceLink& l) { l.weight = 0.25; }, false},
  };
  // No weight and a weight of zero are different content, even though both might be read as
  // nothing; the leading presence byte keeps them apart.
  auto absent = link_of(1);
  absent.weight.reset();
  auto zero = absent;
  zero.weight = 0.0;
  const EvidenceLink pair[] = {absent, zero};
  // Both links have the identity `v7(1)`, so they are passed in spans of one; searching the pair
  // together could not tell them apart.
  EXPECT_NE(*evidence_content_fingerprint(std::span(pair).first(1), v7(1)),
            *evidence_content_fingerprint(std::span(pair).last(1), v7(1)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = link_of(1);
    auto changed = base;
    c.edit(changed);
    auto a = evidence_content_fingerprint(std::span(&base, 1), base.evidence_uuid);
    // Looked up by the changed link's own identity, since the first case replaces it.
    auto b = evidence_content_fingerprint(std::span(&changed, 1), changed.evidence_uuid);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same);
  }
  const auto base = link_of(1);
  auto missing = evidence_content_fingerprint(std::span(&base, 1), v7(2));
  ASSERT_FALSE(missing);
  // An identity that is not among the links is an error and not an empty digest.
  EXPECT_EQ(missing.error().message(), "dangling knowledge reference: evidence_uuid");
}

TEST(EvidenceRecordsTest, MergeReplaysEqualLinksAndRefusesChangedOnes) {
  auto committed = validate_evidence_links({link_of(1, 10), link_of(2, 20)});
  ASSERT_TRUE(committed);
  // Differs from the committed link 1 in time alone. The content fingerprint would be equal, yet
  // merging refuses it, because a replay must match in the whole record.
  auto later = link_of(1, 11);
  auto reweighted = link_of(3, 5);
  reweighted.weight = 0.75;
  auto unproven = link_of(4);
  unproven.provenance_uuid = Uuid();
  struct Case {
    const char* name;
    std::vector<EvidenceLink> additions;
    std::vector<Uuid> order;  // expected identities; empty with an error
    std::string error;
  };
  // An equal link is a replay, whether it repeats a committed link or another addition, and is
  // kept once. The same identity with any other field changed is a conflict, again on either side.
  // A new link goes where its time puts it: link 3 at 5 lands ahead of link 1 at 10, though it was
  // added later.
  const std::vector<Case> cases = {
      {"itself", *committed, {v7(1), v7(2)}, ""},
      {"nothing", {}, {v7(1), v7(2)}, ""},
      {"replay of one", {link_of(2, 20)}, {v7(1), v7(2)}, ""},
      {"new link", {link_of(3, 5)}, {v7(3), v7(1), v7(2)}, ""},
      {"new link twice", {link_of(3, 5), link_of(3, 5)}, {v7(3), v7(1), v7(2)}, ""},
      {"other time", {later}, {}, "knowledge idempotency conflict: evidence_uuid"},
      {"new link then changed", {link_of(3, 5), reweighted}, {},
       "knowledge idempotency conflict: evidence_uuid"},
      {"invalid new link", {unproven}, {}, "invalid knowledge provenance_uuid: must not be nil"},
      // After the last committed link: appended as they come.
      {"new links after the last", {link_of(3, 30), link_of(4, 31)},
       {v7(1), v7(2), v7(3), v7(4)}, ""},
      {"new link after the last twice", {link_of(3, 30), link_of(3, 30)},
       {v7(1), v7(2), v7(3)}, ""},
      {"new links after the last, unsorted", {link_of(4, 31), link_of(3, 30)},
       {v7(1), v7(2), v7(3), v7(4)}, ""},
      {"committed identity after the last", {link_of(3, 30), link_of(2, 31)}, {},
       "knowledge idempotency conflict: evidence_uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the last case link 2 comes at 31, behind everything committed, where plain appending
    // would do by time alone. It must still conflict with the link 2 committed at 20, so the
    // identities have to be looked up even for additions that sort last.
    auto merged = merge_evidence_links(*committed, c.additions);
    EXPECT_EQ(error_of(merged), c.error);
    // A refused merge has no links to list, and its message has already been compared.
    if (!merged) continue;
    std::vector<Uuid> ids;
    for (const auto& link : *merged) ids.push_back(link.evidence_uuid);
    EXPECT_EQ(ids, c.order);
  }
  // Compares whole links and not just identities, so merging a set into itself must leave all
  // fields as they were.
  EXPECT_EQ(*merge_evidence_links(*committed, *committed), *committed);
}

// Rows of `links` as a batch, in the given order.
std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<EvidenceLink>& links) {
  auto batch = encode_evidence_links(links);
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(batch) << batch.error().message();
  return *batch;
}

// Covers the awkward values in three links: a missing weight, a weight of zero, a negative time
// and names other than the defaults. Stored order is link 2 at -30, then 1 and 3 at 30, so
// `links[0]` is link 2; the tests below count rows that way.
std::vector<EvidenceLink> sample_links() {
  auto a = link_of(1, 30);
  a.weight.reset();
  auto b = link_of(2, -30);
  b.source_kind = EvidenceSourceKind::kGraphEdge;
  b.role = EvidenceRole::kContradicts;
  auto c = link_of(3, 30);
  c.weight = 0.0;
  c.role = EvidenceRole::kContext;
  auto set = validate_evidence_links({a, b, c});
  EXPECT_TRUE(set);
  return *set;
}

TEST(EvidenceRecordsTest, EncodingAndDecodingRoundTrip) {
  const auto links = sample_links();
  const auto batch = batch_of(links);
  EXPECT_EQ(batch->num_rows(), 3);
  // Passing `true` compares schema metadata too, so an encoder that attached any would fail here.
  EXPECT_TRUE(batch->schema()->Equals(*evidence_link_schema(), true));
  EXPECT_TRUE(batch->column(5)->IsNull(1));  // link 1 has no weight and is stored second

  const std::shared_ptr<arrow::RecordBatch> one[] = {batch};
  auto decoded = decode_evidence_links(one);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, links);

  // Rows stored out of order, over two batches, come back in stored order.
  const std::shared_ptr<arrow::RecordBatch> shuffled[] = {batch_of({links[2], links[0]}),
                                                          batch_of({links[1]})};
  // Sorting has to span the batches: links 3 and 2 come in the first and link 1 in the second,
  // which belongs between them.
  auto reordered = decode_evidence_links(shuffled);
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(*reordered, links);

  // Through a Parquet participant as the engine stores it.
  KnowledgeTableSpec spec;
  spec.namespace_name = "knowledge";
  spec.table = "evidence";
  spec.schema = evidence_link_schema();
  spec.schema_fingerprint = evidence_link_schema_fingerprint();
  // Goes through real Parquet bytes and back, so types, nulls and timestamps must survive the file
  // format and still pass the strict schema check of the decoder.
  auto staged = write_participant_parquet(spec, batch);
  ASSERT_TRUE(staged) << staged.error();
  auto read = read_participant_batches(staged->bytes);
  ASSERT_TRUE(read) << read.error();
  auto stored = decode_evidence_links(*read);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, links);

  // No batches at all and a batch without rows are both valid and give an empty set.
  auto none = decode_evidence_links({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const std::shared_ptr<arrow::RecordBatch> empty[] = {batch_of({})};
  EXPECT_EQ(empty[0]->num_rows(), 0);
  auto from_empty = decode_evidence_links(empty);
  ASSERT_TRUE(from_empty);
  EXPECT_TRUE(from_empty->empty());
}

// Builds a column with nulls where a cell is empty, so a case can put a null at a chosen row. The
// two helpers below do the same for their types.
std::shared_ptr<arrow::Array> strings(const std::vector<std::optional<std::string>>& cells) {
  arrow::StringBuilder b;
  for (const auto& cell : cells) EXPECT_TRUE((cell ? b.Append(*cell) : b.AppendNull()).ok());
  return *b.Finish();
}

std::shared_ptr<arrow::Array> uuids(const std::vector<std::optional<Uuid>>& cells) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (const auto& cell : cells) {
    // Appends exactly the sixteen bytes of the UUID, the width the builder was given.
    EXPECT_TRUE((cell ? b.Append(cell->bytes().data()) : b.AppendNull()).ok());
  }
  return *b.Finish();
}

std::shared_ptr<arrow::Array> doubles(const std::vector<std::optional<double>>& cells) {
  arrow::DoubleBuilder b;
  for (const auto& cell : cells) EXPECT_TRUE((cell ? b.Append(*cell) : b.AppendNull()).ok());
  return *b.Finish();
}

// The batch with column `i` replaced, its field kept (so a null may sit in a required column).
std::shared_ptr<arrow::RecordBatch> with_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                int i, std::shared_ptr<arrow::Array> column) {
  // Works on a copied list of columns, so the batch passed in stays as it was and can serve
  // several cases.
  auto columns = batch->columns();
  columns[i] = std::move(column);
  // `Make` does not check columns against the schema. That is what allows a null in a required
  // field or a column of another type under an unchanged schema.
  return arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
}

TEST(EvidenceRecordsTest, DecodingRefusesForeignBatches) {
  const auto links = sample_links();
  const auto good = batch_of(links);
  struct Case {
    const char* name;
    std::function<std::vector<std::shared_ptr<arrow::RecordBatch>>()> batches;
    std::string error;
  };
  // The cases go from the outside in: schema, column types, cells, then the validation of decoded
  // links. Since `with_column` keeps the schema, its cases pass the schema comparison and have to
  // be caught by the later steps.
  const std::vector<Case> cases = {
      {"schema metadata",
       [&] {
         return std::vector{
             good->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"}))};
       },
       "invalid knowledge evidence.schema: schema mismatch"},
      {"nullability alone",
       [&] {
         // The data is untouched and holds no null; the flag on the first field alone makes the
         // schema differ.
         auto schema = *good->schema()->SetField(0, good->schema()->field(0)->WithNullable(true));
         return std::vector{arrow::RecordBatch::Make(schema, good->num_rows(), good->columns())};
       },
       "invalid knowledge evidence.schema: schema mismatch"},
      {"second batch foreign",
       [&] {
         // The first batch is fine, so comparing just that one with the schema would let this
         // through.
         return std::vector{good, good->ReplaceSchemaMetadata(
                                      arrow::key_value_metadata({"k"}, {"v"}))};
       },
       "invalid knowledge evidence.schema: schema mismatch"},
      {"role column of another type",
       [&] { return std::vector{with_column(good, 4, uuids({v7(1), v7(2), v7(3)}))}; },
       "invalid knowledge role: missing or wrong Arrow type"},
      {"source kind in other case",
       [&] {
         // Row 0 and row 2 are valid names; "Document" in the middle is refused for its capital
         // letter.
         return std::vector{with_column(good, 3, strings({"graph_edge", "Document", "document"}))};
       },
       "invalid knowledge source_kind: unknown closed value"},
      {"unknown role",
       [&] { return std::vector{with_column(good, 4, strings({"supports", "refutes", "x"}))}; },
       "invalid knowledge role: unknown closed value"},
      {"null role", [&] { return std::vector{with_column(good, 4, strings({"context", {}, {}}))}; },
       "invalid knowledge role: must not be null"},
      {"null source",
       [&] { return std::vector{with_column(good, 2, uuids({v7(1), std::nullopt, v7(3)}))}; },
       "invalid knowledge source_uuid: must not be null"},
      {"earlier column of a row first",
       [&] {
         // Row 1 has nulls in columns 1 and 6, and the assertion in column 1 is reported: within a
         // row, cells are read from left to right.
         auto batch = with_column(good, 1, uuids({v7(1), std::nullopt, v7(3)}));
         return std::vector{with_column(batch, 6, uuids({v7(1), std::nullopt, v7(3)}))};
       },
       "invalid knowledge assertion_uuid: must not be null"},
      {"earlier row first",
       [&] {
         // Column 0 has its null in row 2 and column 6 in row 1. The provenance error wins, so
         // decoding goes row by row and does not finish one column before the next.
         auto batch = with_column(good, 0, uuids({v7(8), v7(9), std::nullopt}));
         return std::vector{with_column(batch, 6, uuids({v7(1), std::nullopt, v7(3)}))};
       },
       "invalid knowledge provenance_uuid: must not be null"},
      {"nil identity passes decoding",
       [&] { return std::vector{with_column(good, 0, uuids({v7(8), Uuid(), v7(9)}))}; },
       "invalid knowledge evidence_uuid: must not be nil"},
      {"weight range left to validation",
       [&] { return std::vector{with_column(good, 5, doubles({0.5, 2.0, std::nullopt}))}; },
       "invalid knowledge weight: must be finite and in [0,1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(decode_evidence_links(c.batches())), c.error);
  }
}

TEST(EvidenceRecordsTest, DecodedNegativeZeroWeightIsPositiveZero) {
  // The column is swapped in after encoding, so the negative zeros are certain to be in the batch
  // the decoder reads.
  const auto batch = with_column(batch_of(sample_links()), 5, doubles({-0.0, -0.0, -0.0}));
  const std::shared_ptr<arrow::RecordBatch> batches[] = {batch};
  auto decoded = decode_evidence_links(batches);
  ASSERT_TRUE(decoded) << decoded.error().message();
  for (const auto& link : *decoded) {
    ASSERT_TRUE(link.weight);
    // Compares bits because -0.0 equals 0.0 as a number but has the top bit set; all 64 bits must
    // be zero.
    EXPECT_EQ(std::bit_cast<uint64_t>(*link.weight), 0u);
  }
}

TEST(EvidenceRecordsTest, SchemaFollowsItsDescriptor) {
  // Lists the fields as name, type and nullability in column order. Its bytes are what the schema
  // fingerprint covers, so a change to a field has to change this text, the schema and the
  // fingerprint together.
  constexpr std::string_view kDescriptor =
      "evidence_link/1|evidence_uuid:fixed[16]:required|assertion_uuid:fixed[16]:required|"
      "source_uuid:fixed[16]:required|source_kind:utf8:required|role:utf8:required|weight:f64:"
      "nullable|provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|"
      "contract_version:u32:required";
  // The text is joined from several literals, and the length catches a character lost or doubled
  // at a join.
  EXPECT_EQ(kDescriptor.size(), 281u);
  const auto uuid = arrow::fixed_size_binary(16);
  const auto expected = arrow::schema({
      arrow::field("evidence_uuid", uuid, false),
      arrow::field("assertion_uuid", uuid, false),
      arrow::field("source_uuid", uuid, false),
      arrow::field("source_kind", arrow::utf8(), false),
      arrow::field("role", arrow::utf8(), false),
      arrow::field("weight", arrow::float64(), true),
      arrow::field("provenance_uuid", uuid, false),
      arrow::field("recorded_at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  // The expected schema is spelled out by hand, and metadata is part of the comparison, so the
  // stored schema must carry none.
  EXPECT_TRUE(evidence_link_schema()->Equals(*expected, true));
  // Repeated calls return the same object and do not build the schema anew.
  EXPECT_EQ(evidence_link_schema().get(), evidence_link_schema().get());
  EXPECT_EQ(evidence_link_schema_fingerprint(),
            expected_fingerprint("knotwright/schema", Bytes(kDescriptor.begin(), kDescriptor.end())));
}

}  // namespace
}  // namespace kw::knowledge::evidence_records_test
