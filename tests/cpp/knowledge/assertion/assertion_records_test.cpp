/*
 * Checks assertion records, their graph refs and the Arrow, merge and fingerprint code built on
 * them, mostly through tables of small cases compared with exact error messages. Many rows break
 * several rules at once, so the message that comes back also fixes the order of the checks. The
 * helpers at the top build records directly as aggregates, which lets tests hold values that the
 * make functions would refuse. The Arrow and merge tests start from one validated three-assertion
 * set and expect its stored order back. Canonical bytes and schema fingerprints are compared with
 * values assembled by hand from the written format.
 */
#include "knowledge/assertion/assertion_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"

namespace kw::knowledge::assertion_records_test {
namespace {

// A base time in microseconds, the unit of the recorded_at column. Tests add small offsets to it
// to place records later, and use negative times for records that must sort first.
constexpr int64_t kAt = 1'700'000'000'000'000;
constexpr size_t kTextLimit = kCanonicalTextLimit;

Uuid v7() { return Uuid::new_v7(); }

// Byte 6 carries the UUID version in its high four bits, so 0x4f gives version 4 and 0x7f stays
// version 7. The other bytes come from a fresh UUID, which keeps the result distinct and not nil.
Uuid with_byte6(uint8_t byte6) {
  auto bytes = Uuid::new_v7().bytes();
  bytes[6] = byte6;
  return Uuid(bytes);
}

// A version-7 UUID whose order is that of `n`, cheap enough for a million records.
Uuid numbered(uint64_t n, uint8_t tag = 0) {
  Uuid::Bytes b{};
  b[0] = tag;
  // Writes the low 48 bits of `n`, high byte first, into bytes 1 to 6. Big-endian order makes a
  // bytewise comparison agree with the numeric one, which holds as long as `n` stays below 2^48.
  for (int i = 0; i < 6; ++i) b[1 + i] = static_cast<uint8_t>(n >> (8 * (5 - i)));
  // Replaces the lowest byte of `n` that the loop has just put here. Nothing is lost, because
  // bytes 8 to 15 hold the whole number: for 0x0102, byte 5 is 1, byte 6 is 0x70, and bytes 14 and
  // 15 are 1 and 2. It also keeps numbered(0) from being nil.
  b[6] = 0x70;
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  return Uuid(b);
}

// Fills the aggregate directly, so none of the checks in AssertionRecord::make run. Identity and
// provenance are new on each call; two calls with the same arguments therefore give different
// assertions. The final 1 is the contract version.
AssertionRecord assertion_at(int64_t recorded_at, std::string claim = "abc") {
  return {v7(), std::move(claim), v7(), recorded_at, 1};
}

// The default graph is evaluated anew for each call. Two refs made with the same role and ordinal
// thus differ in their graph UUID and do not share a key, so validation reports them as an ordinal
// error and not as a duplicate.
AssertionGraphRef ref_of(const AssertionRecord& a, GraphRefRole role, uint32_t ordinal,
                         GraphRefKind kind = GraphRefKind::kNode, Uuid graph = v7()) {
  return {a.assertion_uuid, graph, kind, role, ordinal, 1};
}

// An empty `error` means that the set must be valid. The fatal check stops this helper before
// error() is read from a successful result, but it returns only to the caller, whose loop goes on
// with the next case.
void expect_outcome(const KnowledgeResult<AssertionSet>& result, const std::string& error) {
  if (error.empty()) {
    EXPECT_TRUE(result) << result.error().message();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), error);
  }
}

TEST(AssertionRegistryTest, NamesAndParsingMatchByteForByte) {
  EXPECT_EQ(graph_ref_role_name(GraphRefRole::kSubject), "subject");
  EXPECT_EQ(graph_ref_role_name(GraphRefRole::kObject), "object");
  EXPECT_EQ(graph_ref_role_name(GraphRefRole::kContext), "context");
  EXPECT_EQ(graph_ref_kind_name(GraphRefKind::kNode), "node");
  EXPECT_EQ(graph_ref_kind_name(GraphRefKind::kEdge), "edge");
  EXPECT_EQ(parse_graph_ref_role("context"), GraphRefRole::kContext);
  EXPECT_EQ(parse_graph_ref_kind("edge"), GraphRefKind::kEdge);
  // Parsing neither folds case nor trims blanks, and the two registries are separate: "node" names
  // a kind and is refused as a role, just as "subject" is refused as a kind below.
  for (const char* text : {"Subject", "subject ", "", "node"}) {
    EXPECT_FALSE(parse_graph_ref_role(text)) << text;
  }
  for (const char* text : {"Node", "edges", "subject"}) {
    EXPECT_FALSE(parse_graph_ref_kind(text)) << text;
  }
}

TEST(AssertionRecordTest, ConstructorChecksInOrder) {
  struct Case {
    const char* name;
    Uuid assertion_uuid;
    std::string claim;
    Uuid provenance_uuid;
    std::string error;  // empty: valid
  };
  // The order shown is identity, then provenance, then claim. Only the identity must be version 7;
  // provenance just must not be nil. The claim limit counts bytes and is inclusive: kTextLimit
  // bytes pass and one more fails.
  const std::vector<Case> cases = {
      {"valid", v7(), "abc", v7(), ""},
      {"nil identity before everything", Uuid::nil(), "", Uuid::nil(),
       "invalid knowledge assertion_uuid: must not be nil"},
      {"version 4", with_byte6(0x4f), "abc", v7(),
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"version 8", with_byte6(0x80), "abc", v7(),
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"byte 6 0x7f is version 7", with_byte6(0x7f), "abc", v7(), ""},
      {"byte 6 0x70 is version 7", with_byte6(0x70), "abc", v7(), ""},
      {"nil provenance before empty claim", v7(), "", Uuid::nil(),
       "invalid knowledge provenance_uuid: must not be nil"},
      {"provenance of any version", v7(), "abc", with_byte6(0x10), ""},
      {"empty claim", v7(), "", v7(), "invalid knowledge claim: must not be empty"},
      {"one blank", v7(), " ", v7(), ""},
      {"claim at the limit", v7(), std::string(kTextLimit, 'x'), v7(), ""},
      {"claim one byte over", v7(), std::string(kTextLimit + 1, 'x'), v7(),
       "invalid knowledge claim: exceeds canonical UTF-8 limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time is negative on purpose. The valid cases read -7 back, so times before the epoch are
    // accepted and kept as given.
    auto record = AssertionRecord::make(c.assertion_uuid, c.claim, c.provenance_uuid, -7);
    if (c.error.empty()) {
      ASSERT_TRUE(record) << record.error().message();
      EXPECT_EQ(record->contract_version, 1u);
      EXPECT_EQ(record->recorded_at, -7);
      EXPECT_EQ(record->claim, c.claim);
    } else {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().message(), c.error);
    }
  }
}

TEST(AssertionGraphRefTest, ConstructorChecksInOrder) {
  struct Case {
    const char* name;
    Uuid assertion_uuid;
    Uuid graph_uuid;
    std::string error;
  };
  // The graph UUID is tested for nil only, so a version-4 value passes there while the same
  // version fails as an assertion identity. With both nil, the assertion's error wins.
  const std::vector<Case> cases = {
      {"valid, graph UUID of any version", v7(), with_byte6(0x40), ""},
      {"nil assertion before nil graph", Uuid::nil(), Uuid::nil(),
       "invalid knowledge assertion_uuid: must not be nil"},
      {"version-4 assertion", with_byte6(0x40), v7(),
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"nil graph", v7(), Uuid::nil(), "invalid knowledge graph_uuid: must not be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any ordinal is accepted here; only set validation looks at it.
    auto ref = AssertionGraphRef::make(c.assertion_uuid, c.graph_uuid, GraphRefKind::kEdge,
                                       GraphRefRole::kContext, 41);
    if (c.error.empty()) {
      ASSERT_TRUE(ref) << ref.error().message();
      EXPECT_EQ(ref->contract_version, 1u);
      EXPECT_EQ(ref->ordinal, 41u);
    } else {
      ASSERT_FALSE(ref);
      EXPECT_EQ(ref.error().message(), c.error);
    }
  }
}

TEST(AssertionSetTest, ValidationRulesAndTheirOrder) {
  using As = std::vector<AssertionRecord>;
  using Rs = std::vector<AssertionGraphRef>;
  using S = GraphRefRole;
  struct Case {
    const char* name;
    // Edits one valid assertion with one subject ref of ordinal 0.
    std::function<void(As&, Rs&)> edit;
    std::string error;  // empty: valid
  };
  // Within one assertion the version is read before the identity, and assertions are dealt with
  // before refs. For refs the cases fix this order: version and UUIDs, unknown assertion,
  // duplicate key, assertion without refs, ordinal gaps. The key is assertion, graph, role and
  // ordinal. Kind is not part of it, so changing only the kind still gives a duplicate, while the
  // same graph at ordinals 0 and 1 is allowed.
  const std::vector<Case> cases = {
      {"one subject ref", [](As&, Rs&) {}, ""},
      {"empty lists", [](As& a, Rs& r) { a.clear(), r.clear(); }, ""},
      {"ref without assertions", [](As& a, Rs&) { a.clear(); },
       "dangling knowledge reference: assertion_uuid"},
      {"assertion without refs", [](As&, Rs& r) { r.clear(); },
       "dangling knowledge reference: assertion.graph_refs"},
      {"assertion version 2", [](As& a, Rs&) { a[0].contract_version = 2; },
       "invalid knowledge assertion.contract_version: unsupported version"},
      {"assertion version before nil identity",
       [](As& a, Rs&) { a[0].contract_version = 0, a[0].assertion_uuid = Uuid::nil(); },
       "invalid knowledge assertion.contract_version: unsupported version"},
      {"nil assertion identity", [](As& a, Rs&) { a[0].assertion_uuid = Uuid::nil(); },
       "invalid knowledge assertion_uuid: must not be nil"},
      {"version-4 assertion identity",
       [](As& a, Rs&) { a[0].assertion_uuid = with_byte6(0x4a); },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"nil provenance", [](As& a, Rs&) { a[0].provenance_uuid = Uuid::nil(); },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"empty claim", [](As& a, Rs&) { a[0].claim.clear(); },
       "invalid knowledge claim: must not be empty"},
      {"claim over the limit", [](As& a, Rs&) { a[0].claim.assign(kTextLimit + 1, 'c'); },
       "invalid knowledge claim: exceeds canonical UTF-8 limit"},
      {"duplicate assertion", [](As& a, Rs&) { a.push_back(a[0]); },
       "duplicate knowledge identity: assertion_uuid"},
      {"assertions are checked before refs",
       [](As& a, Rs& r) { a.push_back(a[0]), r[0].contract_version = 2; },
       "duplicate knowledge identity: assertion_uuid"},
      {"ref version 2", [](As&, Rs& r) { r[0].contract_version = 2; },
       "invalid knowledge assertion_graph_ref.contract_version: unsupported version"},
      {"ref version before nil graph",
       [](As&, Rs& r) { r[0].contract_version = 2, r[0].graph_uuid = Uuid::nil(); },
       "invalid knowledge assertion_graph_ref.contract_version: unsupported version"},
      {"ref of a version-4 assertion UUID",
       [](As&, Rs& r) { r[0].assertion_uuid = with_byte6(0x40); },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"ref of a nil assertion UUID", [](As&, Rs& r) { r[0].assertion_uuid = Uuid::nil(); },
       "invalid knowledge assertion_uuid: must not be nil"},
      {"nil graph before dangling",
       [](As&, Rs& r) { r[0].graph_uuid = Uuid::nil(), r[0].assertion_uuid = v7(); },
       "invalid knowledge graph_uuid: must not be nil"},
      {"dangling before duplicate",
       [](As&, Rs& r) {
         // Builds three refs: the first is valid, the second names an unknown assertion and the
         // third repeats the first. Both faults are present, and the unknown assertion must be the
         // one reported.
         r.push_back(r[0]);
         r[1].assertion_uuid = v7();
         r.push_back(r[0]);
       },
       "dangling knowledge reference: assertion_uuid"},
      {"same key, other kind",
       [](As&, Rs& r) { r.push_back(r[0]), r[1].graph_kind = GraphRefKind::kEdge; },
       "duplicate knowledge identity: assertion_uuid/graph_uuid/role/ordinal"},
      {"duplicate key before a missing ref of another assertion",
       [](As& a, Rs& r) { a.push_back(assertion_at(kAt)), r.push_back(r[0]); },
       "duplicate knowledge identity: assertion_uuid/graph_uuid/role/ordinal"},
      {"subject 0 and 2", [](As& a, Rs& r) { r.push_back(ref_of(a[0], S::kSubject, 2)); },
       "invalid knowledge ordinal: must be contiguous from zero per role"},
      {"subject 0 twice, other graphs",
       [](As& a, Rs& r) { r.push_back(ref_of(a[0], S::kSubject, 0)); },
       "invalid knowledge ordinal: must be contiguous from zero per role"},
      {"same graph at ordinals 0 and 1",
       [](As&, Rs& r) { r.push_back(r[0]), r[1].ordinal = 1; }, ""},
      {"object 1 without object 0",
       [](As& a, Rs& r) { r.push_back(ref_of(a[0], S::kObject, 1)); },
       "invalid knowledge ordinal: must be contiguous from zero per role"},
      {"ordinals run per role",
       [](As& a, Rs& r) {
         // Together with the starting subject 0 this gives subjects 0 and 1, objects 0 and 1 and
         // context 0. Object 1 is added before object 0, which shows that ordinals need to be
         // complete but not listed in order.
         r.push_back(ref_of(a[0], S::kContext, 0, GraphRefKind::kEdge));
         r.push_back(ref_of(a[0], S::kObject, 1));
         r.push_back(ref_of(a[0], S::kObject, 0));
         r.push_back(ref_of(a[0], S::kSubject, 1));
       },
       ""},
      {"ordinals run per assertion",
       [](As& a, Rs& r) {
         // Across both assertions the subject ordinals are 0 and 1, which would look contiguous if
         // counted together. Counted per assertion, the second one has ordinal 1 without 0 and
         // must fail.
         a.push_back(assertion_at(kAt));
         r.push_back(ref_of(a[1], S::kSubject, 1));
       },
       "invalid knowledge ordinal: must be contiguous from zero per role"},
      {"missing refs before an ordinal gap",
       [](As& a, Rs& r) {
         // The second assertion has no refs at all, and the first one jumps from subject 0 to
         // subject 5. The missing refs must be reported ahead of the gap.
         a.push_back(assertion_at(kAt));
         r.push_back(ref_of(a[0], S::kSubject, 5));
       },
       "dangling knowledge reference: assertion.graph_refs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own fresh lists, so no edit can reach the next case. The ref is made
    // from the assertion in the list, because their UUIDs must agree for the starting set to be
    // valid.
    As assertions{assertion_at(kAt)};
    Rs refs{ref_of(assertions[0], S::kSubject, 0)};
    c.edit(assertions, refs);
    expect_outcome(validate_assertions(assertions, refs), c.error);
  }
}

TEST(AssertionSetTest, RowLimitsComeFirstAndCountTheWholeList) {
  // Repeats the row limit that the error messages below print, for assertions and refs alike. A
  // list of exactly this size must still be accepted.
  const size_t limit = 1'000'000;
  std::vector<AssertionRecord> assertions;
  std::vector<AssertionGraphRef> refs;
  assertions.reserve(limit + 1);
  refs.reserve(limit + 1);
  const Uuid provenance = v7();
  const Uuid graph = v7();
  for (size_t i = 0; i < limit; ++i) {
    // Time falls as the number rises: record 0 gets time 1000000 and record 999999 gets time 1.
    // The input is therefore in exactly the reverse of stored order, and numbered(limit - 1) must
    // come out first.
    assertions.push_back({numbered(i), "c", provenance, static_cast<int64_t>(limit - i), 1});
    refs.push_back({numbered(i), graph, GraphRefKind::kNode, GraphRefRole::kSubject, 0, 1});
  }
  {
    // The inner block releases this million-row result before the cases below make further copies
    // of both lists.
    auto set = validate_assertions(assertions, refs);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->assertions.front().assertion_uuid, numbered(limit - 1));
    EXPECT_EQ(set->graph_refs.front().assertion_uuid, numbered(limit - 1));
  }
  struct Case {
    const char* name;
    bool extra_assertion;
    bool extra_ref;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one assertion more, itself invalid", true, false,
       "knowledge assertions row limit exceeded: observed 1000001, limit 1000000"},
      {"assertions before refs", true, true,
       "knowledge assertions row limit exceeded: observed 1000001, limit 1000000"},
      {"one ref more, itself dangling", false, true,
       "knowledge assertion_graph_refs row limit exceeded: observed 1000001, limit 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = assertions;
    auto r = refs;
    // The extra row goes to the front, where a check running row by row would meet it before
    // anything else. Getting the row limit error instead shows that the size is tested first, and
    // the observed 1000001 is the length of the whole list.
    if (c.extra_assertion) a.insert(a.begin(), AssertionRecord{});
    if (c.extra_ref) r.insert(r.begin(), AssertionGraphRef{});
    auto set = validate_assertions(std::move(a), std::move(r));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), KnowledgeError::Kind::kRowLimit);
    EXPECT_EQ(set.error().message(), c.error);
  }
}

TEST(AssertionSetTest, StoredOrderSortsAssertionsAndGroupsTheirRefs) {
  // Two assertions at the same time order by UUID; a third comes first by time.
  const AssertionRecord late_low{numbered(1), "b", v7(), kAt, 1};
  const AssertionRecord late_high{numbered(2), "c", v7(), kAt, 1};
  // It has the highest UUID of the three but the lowest time, so it can only sort first if time is
  // compared before UUID.
  const AssertionRecord early{numbered(3), "a", v7(), -1, 1};
  using R = GraphRefRole;
  using K = GraphRefKind;
  // The tag 1 sets graph UUIDs apart from the assertion UUIDs, which use tag 0. The graph numbers
  // run against the expected order on purpose, so that sorting by graph too early would show.
  const AssertionGraphRef context0{early.assertion_uuid, numbered(9, 1), K::kNode, R::kContext, 0,
                                   1};
  const AssertionGraphRef subject0_edge{early.assertion_uuid, numbered(1, 1), K::kEdge,
                                        R::kSubject, 0, 1};
  const AssertionGraphRef subject0_node_b{early.assertion_uuid, numbered(8, 1), K::kNode,
                                          R::kSubject, 0, 1};
  const AssertionGraphRef subject0_node_a{early.assertion_uuid, numbered(7, 1), K::kNode,
                                          R::kSubject, 0, 1};
  // Has the lowest graph number of the early assertion's refs, yet it must follow subject0_node_a
  // with its graph number 7, because the ordinal is compared before the graph.
  const AssertionGraphRef subject1{early.assertion_uuid, numbered(0, 1), K::kNode, R::kSubject,
                                   1, 1};
  const AssertionGraphRef object0{early.assertion_uuid, numbered(0, 1), K::kNode, R::kObject, 0,
                                  1};
  const AssertionGraphRef low_ref{late_low.assertion_uuid, numbered(5, 1), K::kNode,
                                  R::kObject, 0, 1};
  const AssertionGraphRef high_ref{late_high.assertion_uuid, numbered(4, 1), K::kNode,
                                   R::kSubject, 0, 1};
  // A valid set never holds two refs of one role and ordinal, so the order among such ties is
  // checked through the canonical bytes below.
  auto set = validate_assertions(
      {late_high, early, late_low},
      {high_ref, context0, subject1, low_ref, object0, subject0_node_a});
  ASSERT_TRUE(set) << set.error().message();
  const std::vector<AssertionRecord> want_assertions = {early, late_low, late_high};
  EXPECT_EQ(set->assertions, want_assertions);
  // Refs first follow the order of their assertions, then role in the order subject, object,
  // context, which is not alphabetical, then ordinal. The ref of late_low has a higher graph
  // number and a later role than that of late_high and still precedes it, since the assertion
  // decides.
  const std::vector<AssertionGraphRef> want_refs = {subject0_node_a, subject1, object0,
                                                    context0,        low_ref,  high_ref};
  EXPECT_EQ(set->graph_refs, want_refs);

  // Within one role and ordinal: kind code, then graph UUID (seen through the canonical bytes,
  // which use the same order and need no valid set).
  const std::vector<AssertionGraphRef> tied = {subject0_node_b, subject0_edge, subject0_node_a};
  auto bytes = assertion_canonical_bytes(early, tied);
  std::vector<AssertionGraphRef> in_order = {subject0_node_a, subject0_node_b, subject0_edge};
  auto expected = assertion_canonical_bytes(early, in_order);
  ASSERT_TRUE(bytes && expected);
  EXPECT_EQ(*bytes, *expected);
  // The edge comes last: its graph UUID is the 16 final bytes.
  EXPECT_TRUE(std::equal(subject0_edge.graph_uuid.bytes().begin(),
                         subject0_edge.graph_uuid.bytes().end(), bytes->end() - 16));
}

// Three assertions with refs in every role, validated.
AssertionSet sample_set() {
  const auto a = assertion_at(kAt + 5, "first");
  // The claim ends in a three-byte UTF-8 character, so the round trip through Arrow also covers
  // text outside ASCII.
  const auto b = assertion_at(-3, "second \xe2\x9c\x93");
  const auto c = assertion_at(kAt + 5, "third");
  using R = GraphRefRole;
  auto set = validate_assertions(
      {a, b, c}, {ref_of(a, R::kSubject, 0), ref_of(b, R::kObject, 1, GraphRefKind::kEdge),
                  ref_of(b, R::kObject, 0), ref_of(c, R::kContext, 0), ref_of(b, R::kSubject, 0),
                  ref_of(a, R::kSubject, 1, GraphRefKind::kEdge)});
  // A fatal gtest assertion can only be used in a function that returns void, hence the EXPECT
  // form here.
  EXPECT_TRUE(set) << set.error().message();
  return *set;
}

using Batch = std::shared_ptr<arrow::RecordBatch>;

TEST(AssertionArrowTest, EncodeDecodeRoundTripInStoredOrder) {
  const auto set = sample_set();
  auto assertions = encode_assertions(set.assertions);
  auto refs = encode_assertion_graph_refs(set.graph_refs);
  ASSERT_TRUE(assertions && refs);
  // The second argument makes the comparison include metadata; without it, schemas differing only
  // in metadata would count as equal.
  EXPECT_TRUE((*assertions)->schema()->Equals(*assertion_schema(), true));
  EXPECT_TRUE((*refs)->schema()->Equals(*assertion_graph_ref_schema(), true));
  EXPECT_EQ((*assertions)->num_rows(), 3);
  EXPECT_EQ((*refs)->num_rows(), 6);
  // The cast is valid only for a utf8 column, and the schema check above has already established
  // that type. Row 0 is the subject ref of the earliest assertion.
  const auto& roles = static_cast<const arrow::StringArray&>(*(*refs)->column(3));
  EXPECT_EQ(roles.GetView(0), "subject");
  const auto& kinds = static_cast<const arrow::StringArray&>(*(*refs)->column(2));
  EXPECT_EQ(kinds.GetView(2), "edge");  // b's object 1
  const Batch a_batches[] = {*assertions};
  const Batch r_batches[] = {*refs};
  auto decoded = decode_assertions(a_batches, r_batches);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, set);

  // Rows stored in another order, split over several batches, decode to the same set.
  std::mt19937 random(17);
  std::vector<AssertionRecord> shuffled_assertions = set.assertions;
  std::vector<AssertionGraphRef> shuffled_refs = set.graph_refs;
  std::shuffle(shuffled_assertions.begin(), shuffled_assertions.end(), random);
  // After the reversal the first two refs are the last two of stored order, and the shuffle leaves
  // them alone. The first batch of two rows therefore holds refs that belong at the end, and the
  // decoder has to sort across batches.
  std::reverse(shuffled_refs.begin(), shuffled_refs.end());
  std::shuffle(shuffled_refs.begin() + 2, shuffled_refs.end(), random);
  auto sa = encode_assertions(shuffled_assertions);
  auto sr1 = encode_assertion_graph_refs(std::span(shuffled_refs).first(2));
  auto sr2 = encode_assertion_graph_refs(std::span(shuffled_refs).subspan(2));
  ASSERT_TRUE(sa && sr1 && sr2);
  const Batch sa_batches[] = {*sa};
  const Batch sr_batches[] = {*sr1, *sr2};
  auto reread = decode_assertions(sa_batches, sr_batches);
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_EQ(*reread, set);

  // No batches at all is valid input and gives an empty set, not a schema error.
  auto empty = decode_assertions({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->assertions.empty() && empty->graph_refs.empty());
  // An empty list still encodes to a batch with all five columns and no rows, so a reader finds
  // the registered schema even without data.
  auto none = encode_assertions({});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_EQ((*none)->num_columns(), 5);
}

TEST(AssertionArrowTest, DecodingRefusesForeignTables) {
  const auto set = sample_set();
  const Batch assertions = *encode_assertions(set.assertions);
  const Batch refs = *encode_assertion_graph_refs(set.graph_refs);
  // The refs batch with one text column's first cell replaced.
  const auto replace_text = [&](int column, const std::string& first) {
    const auto& old = static_cast<const arrow::StringArray&>(*refs->column(column));
    arrow::StringBuilder b;
    for (int64_t i = 0; i < old.length(); ++i) {
      EXPECT_TRUE(b.Append(i == 0 ? first : std::string(old.GetView(i))).ok());
    }
    return *refs->SetColumn(column, refs->schema()->field(column), *b.Finish());
  };
  // A column of the assertions batch whose second row is null, under the registered schema.
  const auto null_in_row1 = [&](int column) {
    const auto& old = assertions->column(column);
    auto builder = *arrow::MakeBuilder(old->type());
    // A span does not own its data. It may be used here because the assertions batch outlives the
    // lambda and keeps the column alive.
    const arrow::ArraySpan span(*old->data());
    EXPECT_TRUE(builder->AppendArraySlice(span, 0, 1).ok());
    EXPECT_TRUE(builder->AppendNull().ok());
    EXPECT_TRUE(builder->AppendArraySlice(span, 2, old->length() - 2).ok());
    // The copy of the column list is what gets changed, so the shared batch stays intact for the
    // other cases.
    auto columns = assertions->columns();
    columns[column] = *builder->Finish();
    // RecordBatch::Make does not compare columns with the schema, which is how a null can sit
    // under a field declared not nullable. The decoder therefore has to look for nulls itself.
    return arrow::RecordBatch::Make(assertions->schema(), assertions->num_rows(), columns);
  };
  struct Case {
    const char* name;
    // Batches are built when the case runs, not when the table is filled, so a failed expectation
    // inside a builder is reported under that case's name.
    std::function<std::pair<Batch, Batch>()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"schema metadata",
       [&] {
         return std::pair(
             assertions->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"})), refs);
       },
       "invalid knowledge assertion.schema: schema mismatch"},
      {"nullable column alone",
       [&] {
         // Only the nullable flag changes and the data holds no nulls. The flag alone is enough
         // for a schema mismatch.
         auto schema = *assertions->schema()->SetField(
             1, assertions->schema()->field(1)->WithNullable(true));
         return std::pair(
             arrow::RecordBatch::Make(schema, assertions->num_rows(), assertions->columns()),
             refs);
       },
       "invalid knowledge assertion.schema: schema mismatch"},
      {"refs schema metadata",
       [&] {
         return std::pair(assertions,
                          refs->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"})));
       },
       "invalid knowledge assertion_graph_ref.schema: schema mismatch"},
      {"assertions before refs",
       [&] {
         return std::pair(
             assertions->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"})),
             refs->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"})));
       },
       "invalid knowledge assertion.schema: schema mismatch"},
      {"claim column of another type under the registered schema",
       [&] {
         // Holds the same bytes as the claims but as binary instead of utf8, under a schema that
         // still says utf8. The schema check passes, so the type of the column itself must be
         // checked before it is read as text.
         arrow::BinaryBuilder b;
         for (const auto& a : set.assertions) EXPECT_TRUE(b.Append(a.claim).ok());
         auto columns = assertions->columns();
         columns[1] = *b.Finish();
         return std::pair(
             arrow::RecordBatch::Make(assertions->schema(), assertions->num_rows(), columns),
             refs);
       },
       "invalid knowledge claim: missing or wrong Arrow type"},
      {"null claim", [&] { return std::pair(null_in_row1(1), refs); },
       "invalid knowledge claim: must not be null"},
      {"null identity", [&] { return std::pair(null_in_row1(0), refs); },
       "invalid knowledge assertion_uuid: must not be null"},
      {"null time", [&] { return std::pair(null_in_row1(3), refs); },
       "invalid knowledge recorded_at: must not be null"},
      {"role in other case", [&] { return std::pair(assertions, replace_text(3, "Subject")); },
       "invalid knowledge role: unknown closed value"},
      {"kind in other case", [&] { return std::pair(assertions, replace_text(2, "Node")); },
       "invalid knowledge graph_kind: unknown closed value"},
      {"rows decoded are validated",
       [&] {
         // The encoder accepts a list that is not a valid set, so the error has to come from
         // decoding. With c last in stored order, the dropped ref is its only one, and that
         // assertion is left without refs.
         const auto broken = *encode_assertion_graph_refs(
             std::span(set.graph_refs).first(set.graph_refs.size() - 1));
         return std::pair(assertions, broken);
       },
       "dangling knowledge reference: assertion.graph_refs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [a, r] = c.make();
    const Batch a_batches[] = {a};
    const Batch r_batches[] = {r};
    auto decoded = decode_assertions(a_batches, r_batches);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

TEST(AssertionMergeTest, ReplaysAddsAndConflicts) {
  const auto committed = sample_set();
  // The earliest assertion of the sample set, with one subject and two object refs. Its time is
  // unique in the set, so it is at index 0 whatever the random UUIDs are, and the count of three
  // below confirms the choice.
  const auto& first = committed.assertions[0];
  std::vector<AssertionGraphRef> first_refs;
  for (const auto& r : committed.graph_refs) {
    if (r.assertion_uuid == first.assertion_uuid) first_refs.push_back(r);
  }
  ASSERT_EQ(first_refs.size(), 3u);
  // Later than each committed assertion, so after a merge this record and its ref must be at the
  // very end of the sorted lists.
  const auto fresh = assertion_at(kAt + 100, "fresh");
  const auto fresh_ref = ref_of(fresh, GraphRefRole::kSubject, 0);
  using Refs = std::vector<AssertionGraphRef>;
  struct Case {
    const char* name;
    std::function<AssertionSet()> additions;
    std::string error;        // empty: merged
    size_t assertions_after;  // when merged
  };
  // An assertion already committed is a replay if the record and its refs are equal, whatever the
  // order of the refs, and a conflict otherwise. A repeat within the additions is also accepted as
  // a replay and adds nothing: a new assertion given twice raises the count from 3 to 4, not to 5.
  const std::vector<Case> cases = {
      {"the committed set itself", [&] { return committed; }, "", 3},
      {"a replay with refs in another order",
       [&] {
         Refs refs(first_refs.rbegin(), first_refs.rend());
         return AssertionSet{{first}, refs};
       },
       "", 3},
      {"a replay given twice", [&] { return AssertionSet{{first, first}, first_refs}; }, "", 3},
      {"a new assertion with its ref", [&] { return AssertionSet{{fresh}, {fresh_ref}}; }, "",
       4},
      {"a new assertion given twice",
       [&] { return AssertionSet{{fresh, fresh}, {fresh_ref}}; }, "", 4},
      {"a replay, then a new assertion given twice",
       [&] {
         Refs refs = first_refs;
         refs.push_back(fresh_ref);
         return AssertionSet{{first, fresh, fresh}, refs};
       },
       "", 4},
      {"a new assertion brings all its refs, and its repeat is a replay",
       [&] {
         // The refs of the new assertion stand on both sides of the replayed ones. They must all
         // be collected when it first appears; otherwise its second appearance would see different
         // refs and be taken for a conflict.
         return AssertionSet{{fresh, first, fresh},
                             {fresh_ref, first_refs[0], first_refs[1], first_refs[2],
                              ref_of(fresh, GraphRefRole::kObject, 0)}};
       },
       "", 4},
      {"one ref more",
       [&] {
         Refs refs = first_refs;
         // This assertion has no context ref yet, so context 0 would be valid by itself. The
         // failure comes from the comparison with the committed refs, not from the ordinal rules.
         refs.push_back(ref_of(first, GraphRefRole::kContext, 0));
         return AssertionSet{{first}, refs};
       },
       "knowledge idempotency conflict: assertion_uuid", 0},
      {"one ref less",
       [&] { return AssertionSet{{first}, Refs(first_refs.begin() + 1, first_refs.end())}; },
       "knowledge idempotency conflict: assertion_uuid", 0},
      {"a ref of another kind",
       [&] {
         Refs refs = first_refs;
         refs[0].graph_kind = refs[0].graph_kind == GraphRefKind::kNode ? GraphRefKind::kEdge
                                                                        : GraphRefKind::kNode;
         return AssertionSet{{first}, refs};
       },
       "knowledge idempotency conflict: assertion_uuid", 0},
      {"another claim",
       [&] {
         auto changed = first;
         changed.claim += ".";
         return AssertionSet{{changed}, first_refs};
       },
       "knowledge idempotency conflict: assertion_uuid", 0},
      {"another time",
       [&] {
         auto changed = first;
         // Time belongs to the replay comparison although it does not affect the content
         // fingerprint, as the fingerprint cases further down show. Equal fingerprints are
         // therefore not enough to call an assertion a replay.
         changed.recorded_at += 1;
         return AssertionSet{{changed}, first_refs};
       },
       "knowledge idempotency conflict: assertion_uuid", 0},
      {"refs of a committed assertion alone are not taken over",
       [&] { return AssertionSet{{}, {ref_of(first, GraphRefRole::kObject, 0)}}; }, "", 3},
      {"a new assertion without refs fails validation",
       [&] { return AssertionSet{{fresh}, {}}; },
       "dangling knowledge reference: assertion.graph_refs", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is compared after the merge to show that the committed set is left as it was, on
    // failure as well as on success.
    const auto before = committed;
    auto merged = merge_assertions(committed, c.additions());
    EXPECT_EQ(committed, before);
    if (c.error.empty()) {
      ASSERT_TRUE(merged) << merged.error().message();
      EXPECT_EQ(merged->assertions.size(), c.assertions_after);
      // An unchanged count must mean an unchanged set. This also catches the case where only refs
      // of a committed assertion are given: the count stays 3, and the stray ref must not appear
      // in the result.
      if (c.assertions_after == committed.assertions.size()) {
        EXPECT_EQ(*merged, committed);
      }
    } else {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().message(), c.error);
    }
  }
  auto grown = merge_assertions(committed, {{fresh}, {fresh_ref}});
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->assertions.back(), fresh);
  EXPECT_EQ(grown->graph_refs.back(), fresh_ref);
}

TEST(AssertionCanonicalTest, GoldenBytesOfTheSmallestAssertion) {
  const Uuid g = numbered(0x0102030405, 0xAA);
  // Identity and provenance are random on each run while the expected bytes are fixed, so a match
  // also shows that neither is written.
  const AssertionRecord a{v7(), "abc", v7(), kAt, 1};
  const AssertionGraphRef ref{a.assertion_uuid, g, GraphRefKind::kNode, GraphRefRole::kSubject,
                              0, 1};
  // Four letters followed by the number 1 in four bytes, high byte first, open the canonical form.
  std::vector<uint8_t> expected = {'K', 'W', 'A', 'S', 0, 0, 0, 1};
  // Lengths and counts take eight bytes, high byte first. Values here are below 256, so seven
  // zeros and the value itself are enough.
  const auto length = [&](uint8_t n) {
    for (int i = 0; i < 7; ++i) expected.push_back(0);
    expected.push_back(n);
  };
  length(3);
  expected.insert(expected.end(), {'a', 'b', 'c'});
  // This is the number of refs. Each ref then follows as its role text with a length, a four-byte
  // ordinal, its kind text with a length and the 16 raw graph UUID bytes.
  length(1);
  length(7);
  for (char ch : std::string_view("subject")) expected.push_back(static_cast<uint8_t>(ch));
  expected.insert(expected.end(), {0, 0, 0, 0});
  length(4);
  for (char ch : std::string_view("node")) expected.push_back(static_cast<uint8_t>(ch));
  expected.insert(expected.end(), g.bytes().begin(), g.bytes().end());
  // Guards the hand-built value: 8 for the header, 11 for the claim, 8 for the count, 15 for the
  // role, 4 for the ordinal, 12 for the kind and 16 for the graph make 74.
  ASSERT_EQ(expected.size(), 74u);

  const AssertionGraphRef refs[] = {ref};
  auto bytes = assertion_canonical_bytes(a, refs);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, expected);

  auto set = validate_assertions({a}, {ref});
  ASSERT_TRUE(set);
  auto fingerprint = assertion_content_fingerprint(*set, a.assertion_uuid);
  ASSERT_TRUE(fingerprint) << fingerprint.error().message();
  // Hashes the hand-built bytes, not those returned by the writer, so the fingerprint is tied to
  // the format spelled out above. The last check shows that the same bytes under another domain
  // give another fingerprint.
  auto independent = canonical_fingerprint(FingerprintDomain::kAssertion, 1, expected);
  ASSERT_TRUE(independent);
  EXPECT_EQ(*fingerprint, *independent);
  EXPECT_NE(*fingerprint, *canonical_fingerprint(FingerprintDomain::kSchema, 1, expected));

  // Refs of other assertions in the list are not part of the bytes.
  const AssertionGraphRef foreign{v7(), v7(), GraphRefKind::kEdge, GraphRefRole::kObject, 0, 1};
  const AssertionGraphRef mixed[] = {foreign, ref, foreign};
  EXPECT_EQ(*assertion_canonical_bytes(a, mixed), expected);
}

TEST(AssertionCanonicalTest, FingerprintFollowsContentOnly) {
  using R = GraphRefRole;
  using K = GraphRefKind;
  struct Case {
    const char* name;
    // Edits a copy of one assertion with a subject, an object and a context ref.
    std::function<void(AssertionRecord&, std::vector<AssertionGraphRef>&)> edit;
    bool same;
  };
  using A = AssertionRecord;
  using Rs = std::vector<AssertionGraphRef>;
  // The refs have to follow the new identity. Left behind, they would count as refs of another
  // assertion, drop out of the bytes and change the fingerprint for the wrong reason.
  const auto renumber = [](A& a, Rs& refs, const Uuid& uuid) {
    a.assertion_uuid = uuid;
    for (auto& r : refs) r.assertion_uuid = uuid;
  };
  // Content means the claim and each ref's role, ordinal, kind and graph. Identity, provenance and
  // time may change without effect, and so may the order of the refs, because the writer sorts
  // them first.
  const std::vector<Case> cases = {
      {"unchanged", [](A&, Rs&) {}, true},
      {"refs in another order", [](A&, Rs& r) { std::reverse(r.begin(), r.end()); }, true},
      {"another identity", [&](A& a, Rs& r) { renumber(a, r, v7()); }, true},
      {"another provenance", [](A& a, Rs&) { a.provenance_uuid = v7(); }, true},
      {"another time", [](A& a, Rs&) { a.recorded_at = -1; }, true},
      {"claim one byte longer", [](A& a, Rs&) { a.claim += " "; }, false},
      {"claim one byte changed", [](A& a, Rs&) { a.claim[0] = 'A'; }, false},
      {"a role changed", [](A&, Rs& r) { std::swap(r[1].role, r[2].role); }, false},
      {"a kind changed", [](A&, Rs& r) { r[0].graph_kind = K::kEdge; }, false},
      {"a graph changed", [](A&, Rs& r) { r[2].graph_uuid = v7(); }, false},
      {"an ordinal changed", [](A&, Rs& r) { r[1].ordinal = 1; }, false},
  };
  const A base{v7(), "claim", v7(), kAt, 1};
  const Rs base_refs = {ref_of(base, R::kSubject, 0), ref_of(base, R::kObject, 0),
                        ref_of(base, R::kContext, 0, K::kEdge)};
  auto base_set = validate_assertions({base}, base_refs);
  ASSERT_TRUE(base_set);
  const auto base_fingerprint = *assertion_content_fingerprint(*base_set, base.assertion_uuid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    A a = base;
    Rs refs = base_refs;
    c.edit(a, refs);
    // Content fingerprints are asked of unvalidated sets too, so no validation here.
    auto fingerprint = assertion_content_fingerprint({{a}, refs}, a.assertion_uuid);
    ASSERT_TRUE(fingerprint) << fingerprint.error().message();
    EXPECT_EQ(*fingerprint == base_fingerprint, c.same);
  }
  // Asking for an assertion that the set does not hold is an error, not the fingerprint of an
  // empty one.
  auto absent = assertion_content_fingerprint(*base_set, v7());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "dangling knowledge reference: assertion_uuid");

  // A claim over the limit fails in the writer, as the writer's own error.
  A long_claim = base;
  // The set is not validated here, so the claim of 16777217 bytes gets as far as the writer. In
  // validate_assertions the same length gives the "invalid knowledge claim" message instead.
  long_claim.claim.assign(kTextLimit + 1, 'x');
  auto too_long = assertion_content_fingerprint({{long_claim}, base_refs}, base.assertion_uuid);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), KnowledgeError::Kind::kCanonical);
  EXPECT_EQ(too_long.error().message(),
            "canonical limit exceeded for text: observed 16777217, limit 16777216");
}

TEST(AssertionSchemaTest, SchemasAndFingerprintsComeFromTheDescriptors) {
  const std::string_view assertion_descriptor =
      "assertion/1|assertion_uuid:fixed[16]:required|claim:utf8:required|provenance_uuid:"
      "fixed[16]:required|recorded_at:timestamp_us_utc:required|contract_version:u32:required";
  const std::string_view ref_descriptor =
      "assertion_graph_ref/1|assertion_uuid:fixed[16]:required|graph_uuid:fixed[16]:required|"
      "graph_kind:utf8:required|role:utf8:required|ordinal:u32:required|contract_version:u32:"
      "required";
  // The descriptors are joined from several literals, where a lost or doubled character is easy to
  // miss. The exact lengths catch that before a fingerprint mismatch has to be explained.
  ASSERT_EQ(assertion_descriptor.size(), 168u);
  ASSERT_EQ(ref_descriptor.size(), 180u);
  // Gives a view of the text without copying it. The descriptors are string literals, so the span
  // stays valid for as long as it is needed.
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  EXPECT_EQ(assertion_schema_fingerprint(),
            *canonical_fingerprint(FingerprintDomain::kSchema, 1, bytes(assertion_descriptor)));
  EXPECT_EQ(assertion_graph_ref_schema_fingerprint(),
            *canonical_fingerprint(FingerprintDomain::kSchema, 1, bytes(ref_descriptor)));

  // Written out field by field, independently of the descriptors, with `false` marking each column
  // as not nullable. Column order matters too, since decoding and the tests above address columns
  // by index.
  const auto expected_assertions = arrow::schema({
      arrow::field("assertion_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("claim", arrow::utf8(), false),
      arrow::field("provenance_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("recorded_at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  const auto expected_refs = arrow::schema({
      arrow::field("assertion_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("graph_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("graph_kind", arrow::utf8(), false),
      arrow::field("role", arrow::utf8(), false),
      arrow::field("ordinal", arrow::uint32(), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  EXPECT_TRUE(assertion_schema()->Equals(*expected_assertions, true));
  EXPECT_TRUE(assertion_graph_ref_schema()->Equals(*expected_refs, true));
  // Two calls must return the same schema object, not merely equal ones.
  EXPECT_EQ(assertion_schema().get(), assertion_schema().get());
}

}  // namespace
}  // namespace kw::knowledge::assertion_records_test
