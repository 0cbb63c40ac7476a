/*
 * Pins the record rules, canonical order, merging and Arrow form of belief projection attachments.
 * Records come from deterministic builders: cheap() gives a minimal valid record, full() one with
 * a policy, sources and optional fields, and cases edit a copy before sending it through
 * validation, merge or decoding. Errors are compared as exact text, and cases with two faults fix
 * which rule is checked first. Encoding writes records as given, so the decoding tests can store
 * broken rows and show that reading validates them and restores the canonical order.
 */
#include "knowledge/runs/attachment_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "contract/hashing/sha256.h"
#include "knowledge/knowledge_tables.h"
#include "knowledge/record_contract.h"
#include "knowledge/record_test_util.h"

namespace kw::knowledge::attachment_records_test {
namespace {

using namespace testing;

using Attachment = BeliefProjectionAttachment;
using Attachments = std::vector<BeliefProjectionAttachment>;
constexpr int64_t kAt = 1'700'000'000'000'000;

// The tag becomes byte 0 of a UUID, so the same counter under two tags gives two identities, and
// sorting goes by tag before counter.
constexpr uint8_t kAttachment = 1;
constexpr uint8_t kRun = 2;
constexpr uint8_t kOther = 3;
constexpr uint8_t kSource = 4;

// A version-7 UUID made from a tag and a counter, cheap enough for a million of them.
Uuid id(uint8_t tag, uint64_t n) {
  Uuid::Bytes b{};
  b[0] = tag;
  // The high four bits of byte 6 hold the version, here 7.
  b[6] = 0x70;
  // The counter goes into bytes 8 to 15, highest byte first, so under one tag a larger counter is
  // also a larger UUID. For n = 258, byte 14 is 1 and byte 15 is 2.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return Uuid(b);
}


Sha256Digest digest(uint8_t fill) {
  Sha256Digest d;
  d.fill(fill);
  return d;
}



// A status policy in its canonical form: statuses hypothesis and supported, statusless
// excluded, supersession rejected, hypotheses requiring a selection.
std::vector<uint8_t> sample_policy() {
  // append_be takes a value and its width in bytes. The pieces add up to 4 + 4 + 4 + 8 + 10 + 8 +
  // 9 + 3 = 50 bytes, the size asserted in the constructor test.
  std::vector<uint8_t> bytes;
  append(bytes, "KWBP");
  append_be(bytes, 1, 4);
  append_be(bytes, 2, 4);
  // An 8-byte length precedes each status: 10 for "hypothesis", 9 for "supported". Changing a word
  // means changing its length as well.
  append_be(bytes, 10, 8);
  append(bytes, "hypothesis");
  append_be(bytes, 9, 8);
  append(bytes, "supported");
  bytes.insert(bytes.end(), {1, 0, 0});
  return bytes;
}

const Sha256Digest& empty_policy_fingerprint() {
  // Computed once and kept, because the row limit test calls cheap() a million times and would
  // otherwise hash each time.
  static const Sha256Digest fingerprint =
      expected_fingerprint("knotwright/belief-projection-policy", {});
  return fingerprint;
}

// A valid record with empty policy bytes and no sources, cheap to build and to check.
Attachment cheap(uint64_t n, int64_t recorded_at) {
  // Valid time and its fingerprint stay unset here, and the contract version keeps its default,
  // which has to be the supported one for the record to pass.
  Attachment r;
  r.attachment_uuid = id(kAttachment, n);
  r.run_uuid = id(kRun, n);
  r.source_generation_uuid = id(kOther, 1);
  r.transaction_cutoff = kAt;
  r.policy_version = 1;
  r.policy_fingerprint = empty_policy_fingerprint();
  r.snapshot_fingerprint = digest(0x11);
  r.graph_content_fingerprint = digest(0x22);
  r.descriptor_fingerprint = digest(0x33);
  r.provenance_uuid = id(kOther, 2);
  r.recorded_at = recorded_at;
  return r;
}

// A valid record carrying the sample policy, sources and both valid-time fields.
Attachment full(uint64_t n, int64_t recorded_at) {
  Attachment r = cheap(n, recorded_at);
  r.valid_time = kAt - 5;
  r.policy_bytes = sample_policy();
  // Must follow the change of the policy bytes: cheap() left the fingerprint of the empty policy,
  // which would no longer match.
  r.policy_fingerprint = expected_fingerprint("knotwright/belief-projection-policy",
                                              r.policy_bytes);
  r.valid_time_fingerprint = digest(0x44);
  // Already ascending and free of repeats, as validation demands; it checks the order and does not
  // repair it.
  r.source_record_uuids = {id(kSource, 1), id(kSource, 2), id(kSource, 9)};
  return r;
}

// Passes on all fields but the contract version and the policy fingerprint, which the constructor
// sets itself. An edit to either of those is therefore lost, and unsorted sources come back
// sorted.
KnowledgeResult<Attachment> remake(const Attachment& r) {
  return Attachment::make(r.attachment_uuid, r.run_uuid, r.source_generation_uuid,
                          r.transaction_cutoff, r.valid_time, r.policy_version, r.policy_bytes,
                          r.snapshot_fingerprint, r.valid_time_fingerprint,
                          r.graph_content_fingerprint, r.descriptor_fingerprint,
                          r.source_record_uuids, r.provenance_uuid, r.recorded_at);
}

// Success becomes an empty string, so a table can state valid and failing cases in one column and
// compare them with a single EXPECT_EQ.
template <typename T>
std::string message_of(const KnowledgeResult<T>& result) {
  return result ? std::string() : result.error().message();
}

// The same repeated identity has two messages: merging reports a conflict when the contents
// differ, while validating a set reports a duplicate even for equal records.
const std::string kConflict = "knowledge transaction conflict: attachment_uuid";
const std::string kDuplicate = "duplicate knowledge identity: attachment_uuid";
const std::string kVersion =
    "invalid knowledge belief_projection_attachment.contract_version: unsupported version";
const std::string kMismatch = "invalid knowledge belief_projection_attachment.policy_fingerprint: "
                              "does not match policy bytes";
const std::string kUnsorted = "invalid knowledge belief_projection_attachment.source_record_uuids: "
                              "must be sorted and deduplicated";
const std::string kNilSource = "invalid knowledge source_record_uuid: must not be nil";
const std::string kSchemaMismatch =
    "invalid knowledge belief_projection_attachment.schema: schema mismatch";

TEST(AttachmentRecordTest, ConstructorSortsSourcesAndFingerprintsThePolicy) {
  // Six entries with two repeats leave four. The one tagged kOther comes out first despite its
  // counter 9, because its tag 3 is below kSource's 4.
  const std::vector<Uuid> given = {id(kSource, 7), id(kSource, 2), id(kSource, 7),
                                   id(kOther, 9),  id(kSource, 2), id(kSource, 3)};
  const auto policy = sample_policy();
  ASSERT_EQ(policy.size(), 50u);
  // Valid time is absent while its fingerprint is given, and both times are negative; the
  // constructor accepts this and must store the values unchanged.
  auto made = Attachment::make(id(kAttachment, 1), id(kRun, 1), id(kOther, 1), -3, std::nullopt,
                               7, policy, digest(1), digest(2), digest(3), digest(4), given,
                               id(kOther, 2), -4);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->source_record_uuids,
            (std::vector<Uuid>{id(kOther, 9), id(kSource, 2), id(kSource, 3), id(kSource, 7)}));
  const auto expected = expected_fingerprint("knotwright/belief-projection-policy", policy);
  EXPECT_EQ(made->policy_fingerprint, expected);
  EXPECT_EQ(belief_projection_policy_fingerprint(policy), expected);
  // The domain label is part of the hash, so the same bytes under another label must not give the
  // same fingerprint.
  EXPECT_NE(made->policy_fingerprint, expected_fingerprint("knotwright/schema", policy));
  EXPECT_EQ(made->policy_bytes, policy);
  EXPECT_EQ(made->contract_version, 1u);
  EXPECT_EQ(made->policy_version, 7u);
  EXPECT_EQ(made->transaction_cutoff, -3);
  EXPECT_FALSE(made->valid_time);
  EXPECT_EQ(made->valid_time_fingerprint, digest(2));
  EXPECT_EQ(made->recorded_at, -4);
}

TEST(AttachmentRecordTest, RulesAndTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Attachment&)> edit;
    std::string error;  // empty: valid
    // What the constructor reports given the same fields, when it differs: it sorts the
    // sources and computes the fingerprint itself.
    std::optional<std::string> via_make = std::nullopt;
  };
  const Uuid nil;
  // Valid records come first, then mostly single faults, then pairs of faults that fix the order
  // of checks: contract version, attachment, run, source generation, provenance, policy version,
  // policy fingerprint, source order, nil source. Reordering the checks changes which message a
  // doubly broken record gives. An empty last entry means that the constructor repairs the fault
  // and succeeds.
  const std::vector<Case> cases = {
      {"valid", [](Attachment&) {}, ""},
      {"version 7 with unusual variant bits",
       [](Attachment& r) {
         // Byte 8 holds the variant bits, which are not checked; the version in byte 6 stays 7.
         // Attachment and run get the same UUID here, so the two kinds of identity are allowed to
         // coincide.
         auto b = r.attachment_uuid.bytes();
         b[8] = 0xff;
         r.attachment_uuid = Uuid(b);
         r.run_uuid = Uuid(b);
       },
       ""},
      {"version-4 references",
       [](Attachment& r) {
         // Source generation and provenance just have to be non-nil; the version 7 rule covers the
         // attachment and the run.
         r.source_generation_uuid = with_version(r.source_generation_uuid, 4);
         r.provenance_uuid = with_version(r.provenance_uuid, 4);
       },
       ""},
      {"nothing relates valid time to its fingerprint",
       [](Attachment& r) { r.valid_time = std::nullopt; }, ""},
      {"negative times and the largest policy version",
       [](Attachment& r) {
         // The record is stamped before its own cutoff, and no rule relates the two times.
         r.transaction_cutoff = -1;
         r.recorded_at = -2;
         r.policy_version = UINT32_MAX;
       },
       ""},
      {"contract version 2", [](Attachment& r) { r.contract_version = 2; }, kVersion, ""},
      {"nil attachment", [&](Attachment& r) { r.attachment_uuid = nil; },
       "invalid knowledge attachment_uuid: must be UUIDv7"},
      {"version-4 attachment",
       [](Attachment& r) { r.attachment_uuid = with_version(r.attachment_uuid, 4); },
       "invalid knowledge attachment_uuid: must be UUIDv7"},
      {"nil run", [&](Attachment& r) { r.run_uuid = nil; },
       "invalid knowledge run_uuid: must be UUIDv7"},
      {"version-8 run", [](Attachment& r) { r.run_uuid = with_version(r.run_uuid, 8); },
       "invalid knowledge run_uuid: must be UUIDv7"},
      {"nil source generation", [&](Attachment& r) { r.source_generation_uuid = nil; },
       "invalid knowledge source_generation_uuid: must not be nil"},
      {"nil provenance", [&](Attachment& r) { r.provenance_uuid = nil; },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"policy version 0", [](Attachment& r) { r.policy_version = 0; },
       "invalid knowledge belief_projection_attachment.policy_version: must be positive"},
      {"one policy byte changed", [](Attachment& r) { r.policy_bytes[4] ^= 1; }, kMismatch, ""},
      {"policy bytes dropped", [](Attachment& r) { r.policy_bytes.clear(); }, kMismatch, ""},
      {"fingerprint of the policy under another domain",
       [](Attachment& r) {
         // The bytes are intact and the digest is a real one over them, so the mismatch comes from
         // the domain alone.
         r.policy_fingerprint = expected_fingerprint("knotwright/schema", r.policy_bytes);
       },
       kMismatch, ""},
      {"sources unsorted",
       [](Attachment& r) { std::swap(r.source_record_uuids[0], r.source_record_uuids[2]); },
       kUnsorted, ""},
      {"a source repeated",
       [](Attachment& r) { r.source_record_uuids.push_back(r.source_record_uuids.back()); },
       kUnsorted, ""},
      {"a nil source given first",
       [&](Attachment& r) {
         // Nil is the smallest UUID, so in front it keeps the list sorted and the nil rule is
         // reached. Placed last, it breaks the order first, and just the constructor, which sorts,
         // gets as far as the nil message.
         r.source_record_uuids.insert(r.source_record_uuids.begin(), nil);
       },
       kNilSource},
      {"nil twice: order before nil",
       [&](Attachment& r) { r.source_record_uuids = {nil, nil}; }, kUnsorted, kNilSource},
      {"a nil source given last: order before nil",
       [&](Attachment& r) { r.source_record_uuids.push_back(nil); }, kUnsorted, kNilSource},
      {"version before attachment",
       [&](Attachment& r) {
         // The constructor never sees this contract version, so it reports the second fault, the
         // nil attachment.
         r.contract_version = 0;
         r.attachment_uuid = nil;
       },
       kVersion, "invalid knowledge attachment_uuid: must be UUIDv7"},
      {"attachment before run",
       [&](Attachment& r) {
         r.attachment_uuid = nil;
         r.run_uuid = nil;
       },
       "invalid knowledge attachment_uuid: must be UUIDv7"},
      {"run before source generation",
       [&](Attachment& r) {
         r.run_uuid = nil;
         r.source_generation_uuid = nil;
       },
       "invalid knowledge run_uuid: must be UUIDv7"},
      {"source generation before provenance",
       [&](Attachment& r) {
         r.source_generation_uuid = nil;
         r.provenance_uuid = nil;
       },
       "invalid knowledge source_generation_uuid: must not be nil"},
      {"provenance before policy version",
       [&](Attachment& r) {
         r.provenance_uuid = nil;
         r.policy_version = 0;
       },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"policy version before fingerprint",
       [](Attachment& r) {
         r.policy_version = 0;
         r.policy_fingerprint = digest(0);
       },
       "invalid knowledge belief_projection_attachment.policy_version: must be positive"},
      {"fingerprint before source order",
       [](Attachment& r) {
         // Both faults lie in what the constructor derives for itself, so it accepts these fields
         // while validation stops at the fingerprint.
         r.policy_fingerprint = digest(0);
         std::reverse(r.source_record_uuids.begin(), r.source_record_uuids.end());
       },
       kMismatch, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attachment r = full(1, kAt);
    c.edit(r);
    // Each case takes three routes: the record's own check, a set of one, and the constructor. The
    // first two must agree, so a set adds no other message for a single record.
    EXPECT_EQ(message_of(r.validate()), c.error);
    EXPECT_EQ(message_of(validate_belief_projection_attachments({r})), c.error);
    // An absent via_make means the same message as validation, whereas a present empty string
    // means success.
    EXPECT_EQ(message_of(remake(r)), c.via_make.value_or(c.error));
  }
}

TEST(AttachmentRecordTest, PolicyBytesLimit) {
  // The fingerprint still belongs to the empty policy, so these records pass through remake(),
  // which computes it again, but not through validate().
  const auto at_limit = [](size_t size) {
    Attachment r = cheap(1, kAt);
    r.policy_bytes.assign(size, 0x5a);
    return r;
  };
  // 64 << 20 is 67108864 bytes. It is written out here so that a change of the library's constant
  // makes the test fail.
  const size_t limit = 64u << 20;
  ASSERT_EQ(limit, kAttachmentPolicyBytesLimit);
  // The limit is inclusive: exactly 67108864 bytes are accepted, and one more gives the observed
  // 67108865 below.
  auto largest = remake(at_limit(limit));
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(largest->policy_fingerprint,
            expected_fingerprint("knotwright/belief-projection-policy", largest->policy_bytes));
  const std::string too_long =
      "knowledge policy_bytes row limit exceeded: observed 67108865, limit 67108864";
  EXPECT_EQ(message_of(remake(at_limit(limit + 1))), too_long);
  // The length rule comes before the fingerprint rule: this record's fingerprint is wrong too.
  EXPECT_EQ(message_of(at_limit(limit + 1).validate()), too_long);
}

TEST(AttachmentSetTest, FirstFailureInInputOrder) {
  // Shares the attachment UUID of full(1, kAt) but has another run and time, so the cases show
  // that the identity alone makes a duplicate.
  Attachment same_identity = full(2, kAt + 1);
  same_identity.attachment_uuid = id(kAttachment, 1);
  Attachment broken = cheap(3, kAt);
  broken.provenance_uuid = Uuid();
  struct Case {
    const char* name;
    Attachments records;
    std::string error;
  };
  // The last two cases hold the same three records in different order. Whichever of the duplicate
  // and the broken record comes first decides the message, so both checks run record by record and
  // not in separate passes.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"distinct identities", {full(1, kAt), cheap(2, kAt), cheap(3, kAt - 1)}, ""},
      {"one identity twice", {full(1, kAt), same_identity}, kDuplicate},
      {"one record twice", {full(1, kAt), full(1, kAt)}, kDuplicate},
      {"duplicate before a later fault", {full(1, kAt), same_identity, broken}, kDuplicate},
      {"fault before a later duplicate", {full(1, kAt), broken, same_identity},
       "invalid knowledge provenance_uuid: must not be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(validate_belief_projection_attachments(c.records)), c.error);
  }
}

// Reads byte 15, the lowest byte of the counter, so the result names records correctly just for
// counters below 256.
std::vector<uint8_t> order_of(const Attachments& records) {
  std::vector<uint8_t> order;
  for (const auto& r : records) order.push_back(r.attachment_uuid.bytes()[15]);
  return order;
}

TEST(AttachmentSetTest, CanonicalOrderIsTimeThenIdentity) {
  // Neither input order nor identity order is the answer; a negative time sorts first.
  const Attachments shuffled = {cheap(4, kAt), full(1, kAt + 9), cheap(5, -1), cheap(2, kAt),
                                cheap(3, 0)};
  // The times are -1 for 5, 0 for 3, kAt for 2 and 4, and kAt + 9 for 1. The tie at kAt is settled
  // by UUID, which puts 2 before 4.
  auto set = validate_belief_projection_attachments(shuffled);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(order_of(*set), (std::vector<uint8_t>{5, 3, 2, 4, 1}));
  // The identity compares byte by byte: a high first byte is the larger UUID.
  Attachment high = cheap(1, kAt);
  auto bytes = high.attachment_uuid.bytes();
  // A comparison of signed bytes would take 0xf0 as negative and put this record first. Byte 15 is
  // still 1, which is how it appears in the result.
  bytes[0] = 0xf0;
  high.attachment_uuid = Uuid(bytes);
  auto tie = validate_belief_projection_attachments({high, cheap(200, kAt)});
  ASSERT_TRUE(tie);
  EXPECT_EQ(order_of(*tie), (std::vector<uint8_t>{200, 1}));
}

TEST(AttachmentSetTest, RowLimit) {
  Attachments records;
  // One extra place is reserved so that the later push_back does not reallocate a million records.
  records.reserve(kKnowledgeRowLimit + 1);
  for (uint64_t i = 0; i < kKnowledgeRowLimit; ++i) {
    // Times fall from 1000000 to 1 as the counter rises, so the sort has to reverse the whole
    // input, and the last counter, 999999, ends up in front.
    records.push_back(cheap(i, static_cast<int64_t>(kKnowledgeRowLimit - i)));
  }
  {
    // The inner scope frees the sorted copy before the next check starts.
    auto at_limit = validate_belief_projection_attachments(records);
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    EXPECT_EQ(at_limit->size(), kKnowledgeRowLimit);
    EXPECT_EQ(at_limit->front().attachment_uuid, id(kAttachment, kKnowledgeRowLimit - 1));
  }
  // A broken first record and a duplicate: the row limit is reported before either.
  records.push_back(records.front());
  // Broken after the copy was appended, so first and last record still share an identity while the
  // first also fails its version rule.
  records.front().contract_version = 9;
  EXPECT_EQ(message_of(validate_belief_projection_attachments(std::move(records))),
            "knowledge algorithm_interpretation_attachments row limit exceeded: observed "
            "1000001, limit 1000000");
}

TEST(AttachmentMergeTest, ReplaysConflictsAndValidation) {
  auto committed =
      validate_belief_projection_attachments({full(2, kAt), cheap(1, kAt - 10), full(3, kAt)});
  ASSERT_TRUE(committed);
  const Attachments before = *committed;
  // Row 1 of the canonical order is full(2, kAt), since cheap(1) is ten microseconds earlier. It
  // has both optional fields, a policy and sources, so the cases that remove something have
  // something to remove.
  const auto changed = [&](std::function<void(Attachment&)> edit) {
    Attachment r = (*committed)[1];
    edit(r);
    return r;
  };
  // Its identity is not in the committed set, so it passes the identity step and fails in
  // validation.
  Attachment invalid_new = cheap(9, kAt);
  invalid_new.run_uuid = Uuid();
  struct Case {
    const char* name;
    Attachments incoming;
    std::string error;  // empty: valid
    size_t size = 0;    // of the merged set when valid
  };
  // Equal records collapse, whether committed or repeated within the input, so a new record given
  // twice adds one row, from 3 to 4. The other cases change one field at a time to show that each
  // takes part in the comparison. Some of those records would also fail validation, as with the
  // changed policy bytes, yet they report the conflict, because identities are compared first.
  const std::vector<Case> cases = {
      {"nothing new", {}, "", 3},
      {"the committed set again", before, "", 3},
      {"one committed record", {before[2]}, "", 3},
      {"a new record", {cheap(4, kAt + 1)}, "", 4},
      {"a new record twice", {full(4, kAt + 1), full(4, kAt + 1)}, "", 4},
      {"a new identity twice with other content",
       {cheap(4, kAt + 1), changed([](Attachment& r) {
          // Gets the UUID and time of the cheap record beside it, while the rest of the content
          // differs, so the conflict arises between two incoming records.
          r.attachment_uuid = id(kAttachment, 4);
          r.recorded_at = kAt + 1;
        })},
       kConflict},
      {"changed run", {changed([](Attachment& r) { r.run_uuid = id(kRun, 77); })}, kConflict},
      {"changed source generation",
       {changed([](Attachment& r) { r.source_generation_uuid = id(kOther, 77); })}, kConflict},
      {"changed cutoff", {changed([](Attachment& r) { r.transaction_cutoff += 1; })},
       kConflict},
      {"valid time removed", {changed([](Attachment& r) { r.valid_time.reset(); })}, kConflict},
      {"changed policy version", {changed([](Attachment& r) { r.policy_version = 2; })},
       kConflict},
      {"changed policy bytes", {changed([](Attachment& r) { r.policy_bytes.push_back(0); })},
       kConflict},
      {"changed policy fingerprint",
       {changed([](Attachment& r) { r.policy_fingerprint = digest(9); })}, kConflict},
      {"changed snapshot fingerprint",
       {changed([](Attachment& r) { r.snapshot_fingerprint = digest(9); })}, kConflict},
      {"valid-time fingerprint removed",
       {changed([](Attachment& r) { r.valid_time_fingerprint.reset(); })}, kConflict},
      {"changed graph fingerprint",
       {changed([](Attachment& r) { r.graph_content_fingerprint = digest(9); })}, kConflict},
      {"changed descriptor fingerprint",
       {changed([](Attachment& r) { r.descriptor_fingerprint = digest(9); })}, kConflict},
      {"one source fewer", {changed([](Attachment& r) { r.source_record_uuids.pop_back(); })},
       kConflict},
      {"changed provenance", {changed([](Attachment& r) { r.provenance_uuid = id(kOther, 77); })},
       kConflict},
      {"changed recording time", {changed([](Attachment& r) { r.recorded_at += 1; })},
       kConflict},
      {"changed contract version", {changed([](Attachment& r) { r.contract_version = 2; })},
       kConflict},
      {"conflict before a later invalid record",
       {changed([](Attachment& r) { r.recorded_at = 0; }), invalid_new}, kConflict},
      {"a new invalid record", {invalid_new}, "invalid knowledge run_uuid: must be UUIDv7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_belief_projection_attachments(*committed, c.incoming);
    EXPECT_EQ(message_of(merged), c.error);
    if (merged) {
      EXPECT_EQ(merged->size(), c.size);
      // The comparator repeats the canonical rule, time and then UUID, so new rows must be sorted
      // in and not just appended.
      EXPECT_TRUE(std::is_sorted(merged->begin(), merged->end(), [](const auto& a,
                                                                    const auto& b) {
        return a.recorded_at != b.recorded_at ? a.recorded_at < b.recorded_at
                                              : a.attachment_uuid < b.attachment_uuid;
      }));
    }
    // Checked after failed merges too: the committed set must stay as it was in either case.
    EXPECT_EQ(*committed, before);
  }
  auto replay = merge_belief_projection_attachments(*committed, *committed);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *committed);
  auto empty = merge_belief_projection_attachments({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Covers the shapes that are easy to get wrong in columns: a long list, an empty one, a list of
// one, and each optional field absent while the other is present. The row positions matter, since
// the tests below address rows 1, 3 and 4 by number.
Attachments sample_records() {
  Attachment long_list = full(1, kAt + 2);
  long_list.source_record_uuids.clear();
  // Rising counters keep this list sorted, which decoding requires of stored rows.
  for (uint64_t i = 0; i < 5000; ++i) long_list.source_record_uuids.push_back(id(kSource, i));
  Attachment time_without_fingerprint = full(2, -5);
  time_without_fingerprint.valid_time_fingerprint.reset();
  Attachment fingerprint_without_time = full(3, kAt);
  fingerprint_without_time.valid_time.reset();
  Attachment single_source = full(5, kAt);
  single_source.source_record_uuids = {id(kOther, 3)};
  return {long_list, time_without_fingerprint, cheap(4, kAt), fingerprint_without_time,
          single_source};
}

TEST(AttachmentArrowTest, RoundTripGivesTheCanonicalOrder) {
  const Attachments given = sample_records();
  auto batch = encode_belief_projection_attachments(given);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ((*batch)->num_rows(), 5);
  EXPECT_EQ((*batch)->num_columns(), 16);
  EXPECT_TRUE((*batch)->schema()->Equals(*belief_projection_attachment_schema(), true));
  // Rows in the given order, the absent optionals as nulls, the lists as written.
  const auto& identities = static_cast<const arrow::FixedSizeBinaryArray&>(*(*batch)->column(0));
  for (int64_t row = 0; row < 5; ++row) {
    EXPECT_EQ(uuid_cell(identities, row), given[static_cast<size_t>(row)].attachment_uuid);
  }
  // Column 9 is the valid-time fingerprint and column 4 the valid time; rows 1 and 3 are the
  // samples that lack one but not the other.
  EXPECT_TRUE((*batch)->column(9)->IsNull(1));
  EXPECT_TRUE((*batch)->column(4)->IsNull(3));
  EXPECT_EQ((*batch)->column(4)->null_count(), 2);  // the cheap record has no valid time either
  const auto& lists = static_cast<const arrow::ListArray&>(*(*batch)->column(12));
  EXPECT_EQ(lists.value_length(0), 5000);
  // No sources is stored as a list of length 0, not as a null, since the column is required.
  EXPECT_EQ(lists.value_length(2), 0);
  EXPECT_EQ(lists.null_count(), 0);

  // Rows split over batches, in neither the given nor the canonical order; the slices give the
  // list column non-zero offsets.
  const std::shared_ptr<arrow::RecordBatch> batches[] = {(*batch)->Slice(3), (*batch)->Slice(0, 0),
                                                         (*batch)->Slice(0, 3)};
  // The middle slice has no rows and must be passed over. The last and first rows arrive swapped,
  // so the canonical order has to come from sorting after all batches are read.
  auto decoded = decode_belief_projection_attachments(batches);
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto expected = validate_belief_projection_attachments(given);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*decoded, *expected);
  // Record 2 has time -5; 3, 4 and 5 share kAt and go by UUID; 1 is two microseconds later.
  EXPECT_EQ(order_of(*decoded), (std::vector<uint8_t>{2, 3, 4, 5, 1}));
}

TEST(AttachmentArrowTest, EmptyTables) {
  auto empty = encode_belief_projection_attachments({});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->num_columns(), 16);
  EXPECT_TRUE((*empty)->schema()->Equals(*belief_projection_attachment_schema(), true));
  auto none = decode_belief_projection_attachments({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Batches with a valid schema and no rows must give the same empty result as no batches at all.
  const std::shared_ptr<arrow::RecordBatch> zero_rows[] = {*empty, *empty};
  auto still_none = decode_belief_projection_attachments(zero_rows);
  ASSERT_TRUE(still_none);
  EXPECT_TRUE(still_none->empty());
  auto validated = validate_belief_projection_attachments({});
  ASSERT_TRUE(validated);
  EXPECT_TRUE(validated->empty());
}

TEST(AttachmentArrowTest, DecodingRefusesForeignTables) {
  const Attachments records = sample_records();
  const auto batch = *encode_belief_projection_attachments(records);
  const auto& schema = *batch->schema();
  // The batch with column `i` replaced by `field` and its data viewed as the field's type.
  const auto with_field = [&](int i, std::shared_ptr<arrow::Field> field) {
    // View reinterprets the column's buffers under the new type, which works because these cases
    // change names, nullability or time zone and not the memory layout. It has to come before the
    // field is moved in the next line.
    auto column = *batch->column(i)->View(field->type());
    return *batch->SetColumn(i, std::move(field), std::move(column));
  };
  // Edits row 3, which has three sources and the sample policy, and encodes the whole table again.
  // The schema is then right, so the fault can be found just by checking the record.
  const auto stored = [&](std::function<void(Attachment&)> edit) {
    Attachments edited = records;
    edit(edited[3]);
    return *encode_belief_projection_attachments(edited);
  };
  const auto uuid_items = arrow::fixed_size_binary(16);
  struct Case {
    const char* name;
    std::function<std::shared_ptr<arrow::RecordBatch>()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"schema metadata",
       [&] { return batch->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"})); },
       kSchemaMismatch},
      {"field metadata",
       [&] {
         return with_field(0, schema.field(0)->WithMetadata(
                                  arrow::key_value_metadata({"k"}, {"v"})));
       },
       kSchemaMismatch},
      {"two columns swapped",
       [&] {
         // Columns 1 and 2 are both required 16-byte values, so names and positions are all that
         // tell them apart. The second step takes column 1 from the original batch, because the
         // new one no longer holds it.
         auto swapped = *batch->SetColumn(1, schema.field(2), batch->column(2));
         return *swapped->SetColumn(2, schema.field(1), batch->column(1));
       },
       kSchemaMismatch},
      {"a column missing", [&] { return *batch->RemoveColumn(13); }, kSchemaMismatch},
      {"required column nullable",
       [&] { return with_field(14, schema.field(14)->WithNullable(true)); }, kSchemaMismatch},
      {"nullable column required",
       [&] { return with_field(4, schema.field(4)->WithNullable(false)); }, kSchemaMismatch},
      {"timestamp without a time zone",
       [&] {
         return with_field(14, arrow::field("recorded_at",
                                            arrow::timestamp(arrow::TimeUnit::MICRO), false));
       },
       kSchemaMismatch},
      {"list items nullable",
       [&] {
         return with_field(12, arrow::field("source_record_uuids",
                                            arrow::list(arrow::field("item", uuid_items, true)),
                                            false));
       },
       kSchemaMismatch},
      {"list items under another name",
       [&] {
         // The name of the list's item field belongs to the schema, just as its nullability does.
         return with_field(12, arrow::field("source_record_uuids",
                                            arrow::list(arrow::field("element", uuid_items,
                                                                     false)),
                                            false));
       },
       kSchemaMismatch},
      {"stored sources unsorted",
       [&] {
         // Decoding must refuse this and not sort it: the constructor repairs source order, but
         // stored rows have to be canonical already.
         return stored([](Attachment& r) {
           std::swap(r.source_record_uuids[0], r.source_record_uuids[1]);
         });
       },
       kUnsorted},
      {"stored sources repeated",
       [&] {
         return stored([](Attachment& r) {
           r.source_record_uuids.push_back(r.source_record_uuids.back());
         });
       },
       kUnsorted},
      {"stored nil source",
       [&] {
         // In front, the nil keeps the list sorted, so the nil rule is what refuses the row.
         return stored([](Attachment& r) {
           r.source_record_uuids.insert(r.source_record_uuids.begin(), Uuid());
         });
       },
       kNilSource},
      {"stored policy byte changed",
       [&] { return stored([](Attachment& r) { r.policy_bytes.back() ^= 0x80; }); }, kMismatch},
      {"stored contract version 2",
       [&] { return stored([](Attachment& r) { r.contract_version = 2; }); }, kVersion},
      {"an identity in two batches", [&] { return batch->Slice(4); }, kDuplicate},
  };
  // The second batch repeats the first one's record in its last row, so a fault of an earlier
  // row shows that rows are checked in order, before that duplicate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first batch is valid and holds just row 4, which the full table repeats. Schema faults
    // and faults in row 3 must be reported ahead of that duplicate.
    const std::shared_ptr<arrow::RecordBatch> batches[] = {batch->Slice(4), c.make()};
    auto decoded = decode_belief_projection_attachments(batches);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

TEST(AttachmentSchemaTest, RegisteredDescriptorSchemaAndSpec) {
  // Spelled out by hand, because the schema fingerprint is a hash of exactly this text. Renaming a
  // column or changing its type or nullability here gives another fingerprint.
  const std::string descriptor =
      "belief_projection_attachment/1|attachment_uuid:fixed[16]:required|run_uuid:fixed[16]:"
      "required|source_generation_uuid:fixed[16]:required|transaction_cutoff:timestamp_us_utc:"
      "required|valid_time:timestamp_us_utc:nullable|policy_version:u32:required|policy_bytes:"
      "binary:required|policy_fingerprint:fixed[32]:required|snapshot_fingerprint:fixed[32]:"
      "required|valid_time_fingerprint:fixed[32]:nullable|graph_content_fingerprint:fixed[32]:"
      "required|descriptor_fingerprint:fixed[32]:required|source_record_uuids:list<fixed[16]>:"
      "required|provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|"
      "contract_version:u32:required";
  // Guards the literal, which is joined from many pieces, against a lost or doubled character
  // before its hash is compared.
  ASSERT_EQ(descriptor.size(), 629u);
  const std::vector<uint8_t> bytes(descriptor.begin(), descriptor.end());
  EXPECT_EQ(belief_projection_attachment_schema_fingerprint(),
            expected_fingerprint("knotwright/schema", bytes));

  const auto uuid = arrow::fixed_size_binary(16);
  const auto fp = arrow::fixed_size_binary(32);
  const auto utc = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  // Built without the library's own schema, so the descriptor text and the Arrow schema are each
  // checked against an independent statement of the same sixteen columns.
  const arrow::Schema expected({
      arrow::field("attachment_uuid", uuid, false),
      arrow::field("run_uuid", uuid, false),
      arrow::field("source_generation_uuid", uuid, false),
      arrow::field("transaction_cutoff", utc, false),
      arrow::field("valid_time", utc, true),
      arrow::field("policy_version", arrow::uint32(), false),
      arrow::field("policy_bytes", arrow::binary(), false),
      arrow::field("policy_fingerprint", fp, false),
      arrow::field("snapshot_fingerprint", fp, false),
      arrow::field("valid_time_fingerprint", fp, true),
      arrow::field("graph_content_fingerprint", fp, false),
      arrow::field("descriptor_fingerprint", fp, false),
      arrow::field("source_record_uuids", arrow::list(arrow::field("item", uuid, false)), false),
      arrow::field("provenance_uuid", uuid, false),
      arrow::field("recorded_at", utc, false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  EXPECT_TRUE(belief_projection_attachment_schema()->Equals(expected, true));
  // Two calls must return the same object, so the schema is built once and shared.
  EXPECT_EQ(belief_projection_attachment_schema().get(),
            belief_projection_attachment_schema().get());

  const auto spec = attachment_table_spec();
  EXPECT_EQ(spec.namespace_name, "epistemic");
  EXPECT_EQ(spec.table, "algorithm_interpretation_attachments");
  EXPECT_EQ(spec.schema.get(), belief_projection_attachment_schema().get());
  EXPECT_EQ(spec.schema_fingerprint, belief_projection_attachment_schema_fingerprint());
  EXPECT_TRUE(spec.closed_value_registries.empty());
  using Columns = std::vector<std::string_view>;
  // These keys name the same order that set validation produces: time first, then identity.
  EXPECT_EQ(spec.sort_keys, (Columns{"recorded_at", "attachment_uuid"}));
  EXPECT_EQ(spec.unique_key_columns, (Columns{"attachment_uuid"}));
  EXPECT_EQ(spec.identity_column, "attachment_uuid");
  EXPECT_EQ(spec.owner, "knotwright-knowledge");
  EXPECT_EQ(spec.per_table_number, 2004u);
  EXPECT_EQ(spec.row_limit, 1'000'000u);
  EXPECT_EQ(spec.record_version, 1u);
  EXPECT_EQ(spec.capability_version, 1u);
  EXPECT_EQ(spec.fingerprint_domain, FingerprintDomain::kBeliefProjectionAttachment);
  // Looking the table up by name must lead to the same schema object as the direct spec.
  EXPECT_EQ(knowledge_table_spec("algorithm_interpretation_attachments", "test").schema.get(),
            spec.schema.get());
}

}  // namespace
}  // namespace kw::knowledge::attachment_records_test
