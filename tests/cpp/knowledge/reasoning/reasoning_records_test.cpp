/*
 * Checks the rules for reasoning records: how kinds and formats are spelled, when a content, a
 * single record or a whole set is accepted, how additions merge into a committed set, and how a
 * set survives the trip through Arrow batches. Records mostly come from `note`, a plain aggregate
 * that runs no checks, so a test can break one field and pass the result on. The table-driven
 * tests compare exact error messages, with an empty message meaning success; cases holding two
 * faults pin which check reports first. The Arrow round trips take their expected order from
 * `validate_reasoning_records`, whose sorting has its own test.
 */
#include "knowledge/reasoning/reasoning_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "knowledge/record_test_util.h"

namespace kw::knowledge::reasoning_records_test {
namespace {

using namespace testing;

// Microseconds, the unit of the `recorded_at` column. Tests add or subtract small offsets from it
// to place records before or after one another.
constexpr int64_t kAt = 1'700'000'000'000'000;

using Records = std::vector<ReasoningRecord>;

// A version-7 UUID whose bytes are fixed by `seed`, so orders can be predicted.
Uuid v7_of(uint64_t seed, uint8_t first = 0x01) {
  // The seed fills bytes 8 to 15 with its highest byte first, so for an equal `first` byte order
  // follows seed order: seed 910 (0x038e) ends in 03 8e. Byte 6 carries the version nibble 7,
  // without which the identity checks would refuse the value. `first` outranks the seed, as byte 0
  // is compared before the others.
  Uuid::Bytes b{};
  b[0] = first;
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(seed >> (56 - 8 * i));
  b[6] = 0x70;
  return Uuid(b);
}


// Builds a record that is valid as it stands: plain text, no amendment, contract version 1.
// Provenance uses seed 900 + `seed`, so it differs from the record's own identity. The aggregate
// bypasses `ReasoningRecord::make`, which lets tests set states that the constructor would refuse.
ReasoningRecord note(uint64_t seed, const Uuid& assertion, int64_t at = kAt) {
  return {v7_of(seed), assertion, ReasoningKind::kLogicalInference,
          ReasoningContentFormat::kTextPlain, "because", std::nullopt, v7_of(900 + seed), at, 1};
}

// Depth counts the brackets open at the innermost point: 3 gives `[[[]]]`.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost `{}` is itself one level, so the loop adds only `depth - 1` wrappers: 3 gives
// `{"k":{"k":{}}}`. `depth` must be at least 1, since 0 would ask for a string of length -1.
std::string nested_objects(int depth) {
  std::string out;
  for (int i = 1; i < depth; ++i) out += "{\"k\":";
  out += "{}";
  out += std::string(depth - 1, '}');
  return out;
}

// Maps success to an empty string, so a result can be compared directly with the `error` column of
// a case table, where empty also means accepted.
std::string error_of(const KnowledgeResult<Records>& result) {
  return result ? std::string() : result.error().message();
}

TEST(ReasoningRegistryTest, NamesParseBackByteForByte) {
  // A kind added to the enum has to be added to this list too, as the loop covers only the values
  // named here.
  for (auto kind : {ReasoningKind::kEvidenceInterpretation, ReasoningKind::kLogicalInference,
                    ReasoningKind::kMethodologicalNote, ReasoningKind::kDecisionRationale}) {
    EXPECT_EQ(parse_reasoning_kind(reasoning_kind_name(kind)), kind);
  }
  // Literal spellings are pinned as well, because the round trip above would still pass if a name
  // changed in both directions at once. These names are stored in the tables, so a new spelling
  // would make existing rows unreadable.
  EXPECT_EQ(reasoning_kind_name(ReasoningKind::kDecisionRationale), "decision_rationale");
  EXPECT_EQ(reasoning_content_format_name(ReasoningContentFormat::kApplicationJson),
            "application/json");
  EXPECT_EQ(parse_reasoning_content_format("text/markdown"),
            ReasoningContentFormat::kTextMarkdown);
  // Matching is exact: a capital letter or a leading space is refused, not folded or trimmed.
  EXPECT_FALSE(parse_reasoning_kind("Logical_inference"));
  EXPECT_FALSE(parse_reasoning_kind(" logical_inference"));
  EXPECT_FALSE(parse_reasoning_content_format("text/Plain"));
}

// The checks run in the order empty, size, UTF-8, JSON, and the last applies to `kApplicationJson`
// alone. The order shows where a content breaks two rules: 65537 bytes of 0xff report the size,
// and a JSON string holding 0xff reports UTF-8.
TEST(ReasoningContentTest, FormatsDecideTheChecks) {
  using F = ReasoningContentFormat;
  const std::string empty_error = "invalid knowledge reasoning.content: must not be empty";
  const std::string utf8_error = "invalid knowledge reasoning.content: must be UTF-8";
  const std::string json_error = "invalid knowledge reasoning.content: must be valid JSON";
  struct Case {
    const char* name;
    F format;
    std::string content;
    std::string error;  // empty: accepted
  };
  // The limit counts bytes and is inclusive, so 65536 passes and 65537 fails. JSON nesting may
  // reach 127 levels; arrays and objects share that count, so one object around 127 arrays makes
  // 128 and is refused. The run of 65536 open brackets just fits the size limit and so reaches the
  // JSON check. Contents with a NUL are built with an explicit length, since a plain literal would
  // be cut at the NUL and test something else.
  const std::vector<Case> cases = {
      {"empty plain", F::kTextPlain, "", empty_error},
      {"empty markdown", F::kTextMarkdown, "", empty_error},
      {"empty json", F::kApplicationJson, "", empty_error},
      {"limit exactly", F::kTextPlain, std::string(65536, 'a'), ""},
      {"one byte over", F::kTextPlain, std::string(65537, 'a'),
       "knowledge reasoning.content row limit exceeded: observed 65537, limit 65536"},
      {"over the limit and not UTF-8", F::kTextPlain, std::string(65537, '\xff'),
       "knowledge reasoning.content row limit exceeded: observed 65537, limit 65536"},
      {"invalid UTF-8 plain", F::kTextPlain, "ab\xc3", utf8_error},
      {"surrogate in markdown", F::kTextMarkdown, "\xed\xa0\x80", utf8_error},
      {"invalid UTF-8 inside a JSON string", F::kApplicationJson, "\"\xff\"", utf8_error},
      {"broken markdown is not parsed", F::kTextMarkdown, "**[unclosed](", ""},
      {"plain text that is no JSON", F::kTextPlain, "{", ""},
      {"object with white space around", F::kApplicationJson, " \n\t{\"a\": [1, 2.5, null]}\r\n ",
       ""},
      {"bare number", F::kApplicationJson, "-12.5e3", ""},
      {"bare string", F::kApplicationJson, "\"text\"", ""},
      {"bare literal", F::kApplicationJson, "false", ""},
      {"repeated key", F::kApplicationJson, "{\"a\":1,\"a\":2}", ""},
      {"white space only", F::kApplicationJson, " \n ", json_error},
      {"trailing character", F::kApplicationJson, "{} x", json_error},
      {"two values", F::kApplicationJson, "1 2", json_error},
      {"trailing form feed", F::kApplicationJson, "1\f", json_error},
      {"trailing NUL", F::kApplicationJson, std::string("1\0", 2), json_error},
      {"NUL before garbage", F::kApplicationJson, std::string("{}\0garbage", 10), json_error},
      {"NUL in plain text", F::kTextPlain, std::string("a\0b", 3), ""},
      {"byte-order mark", F::kApplicationJson, "\xef\xbb\xbf{}", json_error},
      {"comment", F::kApplicationJson, "/* c */ 1", json_error},
      {"trailing comma", F::kApplicationJson, "[1,]", json_error},
      {"single quotes", F::kApplicationJson, "'a'", json_error},
      {"truncated literal", F::kApplicationJson, "tru", json_error},
      {"unescaped control character", F::kApplicationJson, "\"a\tb\"", json_error},
      {"arrays 127 deep", F::kApplicationJson, nested_arrays(127), ""},
      {"arrays 128 deep", F::kApplicationJson, nested_arrays(128), json_error},
      {"objects 127 deep", F::kApplicationJson, nested_objects(127), ""},
      {"objects 128 deep", F::kApplicationJson, nested_objects(128), json_error},
      {"mixed 128 deep", F::kApplicationJson, "{\"k\":" + nested_arrays(127) + "}", json_error},
      {"hostile nesting up to the size limit", F::kApplicationJson, std::string(65536, '['),
       json_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = validate_reasoning_content(c.format, c.content);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so `error()` is not
      // called on a successful result.
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // Must be an ASSERT: reading `error()` in the next line needs a failed result. A failure
      // here ends the whole test, so later cases do not run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

// Identity is checked before assertion, provenance before the amendment link, and the link before
// the content. The last three cases break two fields each to prove it. Provenance only has to be
// non-nil, which is why version 8 passes there while the other identifiers need version 7.
TEST(ReasoningRecordTest, ConstructorChecksInOrder) {
  const Uuid assertion = v7_of(1);
  struct Case {
    const char* name;
    // Changes a fresh valid record in place; the loop then passes its fields to `make`.
    std::function<void(ReasoningRecord&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", [](ReasoningRecord&) {}, ""},
      {"nil identity", [](ReasoningRecord& r) { r.reasoning_uuid = Uuid(); },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"version-4 assertion",
       [](ReasoningRecord& r) { r.assertion_uuid = with_version(r.assertion_uuid, 4); },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"nil provenance", [](ReasoningRecord& r) { r.provenance_uuid = Uuid(); },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"version-8 provenance",
       [](ReasoningRecord& r) { r.provenance_uuid = with_version(r.provenance_uuid, 8); }, ""},
      {"nil amendment", [](ReasoningRecord& r) { r.supersedes_reasoning_uuid = Uuid(); },
       "invalid knowledge supersedes_reasoning_uuid: must be UUIDv7"},
      {"self-link",
       [](ReasoningRecord& r) { r.supersedes_reasoning_uuid = r.reasoning_uuid; },
       "invalid knowledge reasoning.supersedes_reasoning_uuid: self-link is forbidden"},
      {"amendment of another record", [](ReasoningRecord& r) {
         // Seed 77 belongs to no record here. A single record cannot tell whether its target
         // exists, so the constructor accepts it; a missing target is found only when a set is
         // validated.
         r.supersedes_reasoning_uuid = v7_of(77);
       },
       ""},
      {"bad JSON", [](ReasoningRecord& r) {
         // Changing the format is enough, as the text `because` from `note` is not valid JSON.
         r.content_format = ReasoningContentFormat::kApplicationJson;
       },
       "invalid knowledge reasoning.content: must be valid JSON"},
      {"identity before assertion",
       [](ReasoningRecord& r) {
         r.reasoning_uuid = with_version(r.reasoning_uuid, 4);
         r.assertion_uuid = Uuid();
       },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"provenance before amendment",
       [](ReasoningRecord& r) {
         r.provenance_uuid = Uuid();
         r.supersedes_reasoning_uuid = r.reasoning_uuid;
       },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"amendment before content",
       [](ReasoningRecord& r) {
         r.supersedes_reasoning_uuid = with_version(v7_of(5), 4);
         r.content.clear();
       },
       "invalid knowledge supersedes_reasoning_uuid: must be UUIDv7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReasoningRecord r = note(10, assertion);
    c.edit(r);
    r.contract_version = 7;  // the constructor always sets 1
    auto made = ReasoningRecord::make(r.reasoning_uuid, r.assertion_uuid, r.kind,
                                      r.content_format, r.content, r.supersedes_reasoning_uuid,
                                      r.provenance_uuid, r.recorded_at);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      // Undoes the 7 set above, so that equality compares the remaining fields and also proves
      // that `make` stored version 1.
      r.contract_version = 1;
      EXPECT_EQ(*made, r);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
    }
  }
}

// Validation works in passes over the whole set: first the rules of single records, then duplicate
// identities, then the amendment targets, then cycles. A fault from an earlier pass is reported
// even if a record nearer the front has a fault from a later one.
TEST(ReasoningSetTest, ValidationRulesAndTheirOrder) {
  const Uuid a = v7_of(1);
  const Uuid b = v7_of(2);
  // Shared by the three cycle shapes below, as the message does not name the records involved.
  const std::string cycle =
      "invalid knowledge reasoning.supersedes_reasoning_uuid: amendment cycle";
  struct Case {
    const char* name;
    // Edits three valid records of assertion `a`: r[0], r[1], r[2].
    std::function<void(Records&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", [](Records&) {}, ""},
      {"chain of three",
       [](Records& r) {
         r[1].supersedes_reasoning_uuid = r[0].reasoning_uuid;
         r[2].supersedes_reasoning_uuid = r[1].reasoning_uuid;
       },
       ""},
      {"two amendments of one record",
       [](Records& r) {
         // Amendments may fork: two records can supersede the same one, so the links form trees
         // rather than simple chains.
         r[1].supersedes_reasoning_uuid = r[0].reasoning_uuid;
         r[2].supersedes_reasoning_uuid = r[0].reasoning_uuid;
       },
       ""},
      {"amendment recorded before its target",
       [](Records& r) {
         // Record 0 is moved to 100 microseconds before `kAt` yet amends record 2 at `kAt + 2`.
         // Links are not tied to recording time, so time order cannot be used to rule out cycles.
         r[0].supersedes_reasoning_uuid = r[2].reasoning_uuid;
         r[0].recorded_at = kAt - 100;
       },
       ""},
      {"version 2", [](Records& r) { r[1].contract_version = 2; },
       "invalid knowledge reasoning.contract_version: unsupported version"},
      {"version before identity",
       [](Records& r) {
         // Both fields are bad; the version is reported, so it is checked before the identity.
         r[0].contract_version = 0;
         r[0].reasoning_uuid = Uuid();
       },
       "invalid knowledge reasoning.contract_version: unsupported version"},
      {"nil identity", [](Records& r) { r[2].reasoning_uuid = Uuid(); },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"version-4 assertion",
       [](Records& r) { r[2].assertion_uuid = with_version(r[2].assertion_uuid, 4); },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"nil provenance", [](Records& r) { r[0].provenance_uuid = Uuid(); },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"self-link", [](Records& r) { r[1].supersedes_reasoning_uuid = r[1].reasoning_uuid; },
       "invalid knowledge reasoning.supersedes_reasoning_uuid: self-link is forbidden"},
      {"version-4 amendment",
       [](Records& r) {
         // Changing the version nibble also makes the link match no record. The version message
         // wins, because a link's form is checked before its target is looked up.
         r[1].supersedes_reasoning_uuid = with_version(r[0].reasoning_uuid, 4);
       },
       "invalid knowledge supersedes_reasoning_uuid: must be UUIDv7"},
      {"stored content over the limit",
       [](Records& r) { r[2].content = std::string(65537, 'x'); },
       "knowledge reasoning.content row limit exceeded: observed 65537, limit 65536"},
      {"duplicate identity", [](Records& r) { r[2].reasoning_uuid = r[0].reasoning_uuid; },
       "duplicate knowledge identity: reasoning_uuid"},
      {"dangling amendment",
       [](Records& r) { r[0].supersedes_reasoning_uuid = v7_of(555); },
       "dangling knowledge reference: supersedes_reasoning_uuid"},
      {"record rule wins over an earlier dangling reference",
       [](Records& r) {
         // Record 0 dangles and record 1 is empty. The empty content is reported, so record rules
         // are applied to the whole set before a link is followed.
         r[0].supersedes_reasoning_uuid = v7_of(555);
         r[1].content.clear();
       },
       "invalid knowledge reasoning.content: must not be empty"},
      {"duplicate wins over an earlier dangling reference",
       [](Records& r) {
         r[0].supersedes_reasoning_uuid = v7_of(555);
         r[2].reasoning_uuid = r[1].reasoning_uuid;
       },
       "duplicate knowledge identity: reasoning_uuid"},
      {"cross-assertion amendment",
       [b](Records& r) {
         // The target exists but belongs to assertion `a`, while the amending record now belongs
         // to `b`. Links must stay within one assertion.
         r[2].assertion_uuid = b;
         r[2].supersedes_reasoning_uuid = r[0].reasoning_uuid;
       },
       "invalid knowledge reasoning.supersedes_reasoning_uuid: cross-assertion amendment is "
       "forbidden"},
      {"dangling reported before a later cross-assertion amendment",
       [b](Records& r) {
         // Missing and cross-assertion targets are found in the same pass, so here the record that
         // comes first decides the message.
         r[1].supersedes_reasoning_uuid = v7_of(555);
         r[2].assertion_uuid = b;
         r[2].supersedes_reasoning_uuid = r[0].reasoning_uuid;
       },
       "dangling knowledge reference: supersedes_reasoning_uuid"},
      {"two records amending each other",
       [](Records& r) {
         r[0].supersedes_reasoning_uuid = r[1].reasoning_uuid;
         r[1].supersedes_reasoning_uuid = r[0].reasoning_uuid;
       },
       cycle},
      {"cycle of three",
       [](Records& r) {
         r[0].supersedes_reasoning_uuid = r[1].reasoning_uuid;
         r[1].supersedes_reasoning_uuid = r[2].reasoning_uuid;
         r[2].supersedes_reasoning_uuid = r[0].reasoning_uuid;
       },
       cycle},
      {"chain into a cycle",
       [](Records& r) {
         // Record 0 leads into the loop between 1 and 2 without being part of it. A walk from
         // record 0 that waited only to meet its own start again would never end.
         r[0].supersedes_reasoning_uuid = r[1].reasoning_uuid;
         r[1].supersedes_reasoning_uuid = r[2].reasoning_uuid;
         r[2].supersedes_reasoning_uuid = r[1].reasoning_uuid;
       },
       cycle},
      {"cross-assertion reported before a cycle",
       [b](Records& r) {
         // Records 0 and 1 form a cycle, yet the bad link of record 2 is reported: targets are
         // checked for the whole set before cycles are searched.
         r[0].supersedes_reasoning_uuid = r[1].reasoning_uuid;
         r[1].supersedes_reasoning_uuid = r[0].reasoning_uuid;
         r[2].assertion_uuid = b;
         r[2].supersedes_reasoning_uuid = r[0].reasoning_uuid;
       },
       "invalid knowledge reasoning.supersedes_reasoning_uuid: cross-assertion amendment is "
       "forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rising times make the input order equal to the stored order, so "earlier" and "later" in the
    // case names hold for both.
    Records records = {note(1, a), note(2, a, kAt + 1), note(3, a, kAt + 2)};
    c.edit(records);
    EXPECT_EQ(error_of(validate_reasoning_records(records)), c.error);
  }
}

TEST(ReasoningSetTest, ChainsOfManyRecordsStayLinear) {
  // A long amendment chain given newest first: each record is walked only once.
  const Uuid a = v7_of(1);
  Records records;
  // Long enough to expose a walk that restarts at each record: the steps would add up to 50,000 *
  // 49,999 / 2, about 1.25 billion.
  constexpr uint64_t kLength = 50'000;
  for (uint64_t i = kLength; i > 0; --i) {
    auto r = note(i, a, kAt + static_cast<int64_t>(i));
    // The oldest record, `i == 1`, amends nothing and ends the chain.
    if (i > 1) r.supersedes_reasoning_uuid = v7_of(i - 1);
    records.push_back(std::move(r));
  }
  auto valid = validate_reasoning_records(records);
  ASSERT_TRUE(valid) << valid.error().message();
  // The input starts with the newest record, so finding the oldest in front shows that the result
  // was sorted.
  EXPECT_EQ(valid->front().reasoning_uuid, v7_of(1));
  // `back()` is the record of seed 1, since the vector runs from newest to oldest. Its new link
  // closes the chain into one ring of 50,000 records, which has to be detected without walking the
  // ring again from each member.
  records.back().supersedes_reasoning_uuid = v7_of(kLength);  // oldest amends the newest
  EXPECT_EQ(error_of(validate_reasoning_records(records)),
            "invalid knowledge reasoning.supersedes_reasoning_uuid: amendment cycle");
}

TEST(ReasoningSetTest, RowLimitComesBeforeAnyRecord) {
  const Uuid a = v7_of(1);
  const ReasoningRecord base = note(0, a);
  Records records(1'000'000, base);
  // Identities must differ, or the duplicate check would fail before the accepted size is proven.
  for (uint64_t i = 0; i < records.size(); ++i) records[i].reasoning_uuid = v7_of(i);
  // Moved here and below to avoid copying a million records, each with its own string.
  auto passed = validate_reasoning_records(std::move(records));
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(passed->size(), 1'000'000u);
  // Takes the set to 1,000,001 rows. The nil identity given to the first record would fail the
  // record rules, so getting the row limit message proves that the count is checked before records
  // are looked at.
  passed->push_back(base);
  passed->front().reasoning_uuid = Uuid();
  EXPECT_EQ(error_of(validate_reasoning_records(std::move(*passed))),
            "knowledge reasoning row limit exceeded: observed 1000001, limit 1000000");
}

// The expected order is record 3 (negative time), 2 (`kAt - 3`), then 0 and 1, which share `kAt +
// 2` and are decided by their bytes.
TEST(ReasoningSetTest, StoredOrderIsRecordedAtThenUuidBytes) {
  const Uuid a = v7_of(1);
  Records records = {note(5, a, kAt + 2), note(1, a, kAt + 2), note(9, a, kAt - 3),
                     note(3, a, -kAt)};
  // 0xf0 would be negative as a signed byte and sort first; expecting this record last pins an
  // unsigned comparison. Its seed 1 is also below the other's 5, so the first byte must outrank
  // the later ones.
  records[1].reasoning_uuid = v7_of(1, 0xf0);  // larger first byte than any other
  records[0].reasoning_uuid = v7_of(5, 0x02);
  // Filled before the shuffling, after which the indices no longer name the same records.
  const std::vector<Uuid> expected = {records[3].reasoning_uuid, records[2].reasoning_uuid,
                                      records[0].reasoning_uuid, records[1].reasoning_uuid};
  // A fixed seed keeps the permutations the same from run to run with one standard library, so a
  // failure can be repeated.
  std::mt19937 shuffle_with(7);
  for (int round = 0; round < 4; ++round) {
    std::shuffle(records.begin(), records.end(), shuffle_with);
    auto sorted = validate_reasoning_records(records);
    ASSERT_TRUE(sorted) << sorted.error().message();
    std::vector<Uuid> got;
    for (const auto& r : *sorted) got.push_back(r.reasoning_uuid);
    EXPECT_EQ(got, expected);
  }
}

// An addition whose identity is already present is skipped if it equals the stored record and is a
// conflict if it differs in a field. Additions are held to the same rule among themselves, and
// what remains is validated as one set.
TEST(ReasoningMergeTest, ReplaysAreSkippedAndChangesConflict) {
  const Uuid a = v7_of(1);
  auto committed = validate_reasoning_records({note(1, a), note(2, a, kAt + 1)});
  ASSERT_TRUE(committed);
  // A copy to compare with later, since merging must leave the committed set as it was.
  const Records before = *committed;
  const std::string conflict = "knowledge idempotency conflict: reasoning_uuid";
  struct Case {
    const char* name;
    // Receives the committed set in stored order, so `c[0]` is the record of seed 1 and `c[1]`
    // that of seed 2.
    std::function<Records(const Records&)> additions;
    std::string error;
    // Rows expected after a successful merge; not read for cases that expect an error.
    size_t size = 0;
  };
  const std::vector<Case> cases = {
      {"self replay", [](const Records& c) { return c; }, "", 2},
      {"new amendment",
       [a](const Records& c) {
         auto r = note(3, a, kAt + 5);
         r.supersedes_reasoning_uuid = c[0].reasoning_uuid;
         return Records{r};
       },
       "", 3},
      {"repeated within the additions",
       [a](const Records&) { return Records{note(3, a), note(3, a)}; }, "", 3},
      {"changed within the additions",
       [a](const Records&) {
         // Neither record is committed yet, so the conflict can only come from comparing the
         // additions with each other.
         auto other = note(3, a);
         other.content = "other";
         return Records{note(3, a), other};
       },
       conflict},
      {"other recorded_at",
       [](const Records& c) {
         auto r = c[0];
         r.recorded_at += 1;
         return Records{r};
       },
       conflict},
      {"other kind",
       [](const Records& c) {
         auto r = c[0];
         r.kind = ReasoningKind::kDecisionRationale;
         return Records{r};
       },
       conflict},
      {"other format",
       [](const Records& c) {
         auto r = c[0];
         r.content_format = ReasoningContentFormat::kTextMarkdown;
         return Records{r};
       },
       conflict},
      {"other content byte",
       [](const Records& c) {
         auto r = c[0];
         // Turns `because` into `becausE`: the length stays the same, so the bytes themselves have
         // to be compared.
         r.content.back() = 'E';
         return Records{r};
       },
       conflict},
      {"amendment added",
       [](const Records& c) {
         // The link would be valid on a new record. It is a conflict here because a stored record
         // cannot gain an amendment later.
         auto r = c[1];
         r.supersedes_reasoning_uuid = c[0].reasoning_uuid;
         return Records{r};
       },
       conflict},
      {"other provenance",
       [](const Records& c) {
         auto r = c[0];
         r.provenance_uuid = v7_of(4242);
         return Records{r};
       },
       conflict},
      {"merged set is validated",
       [a](const Records&) {
         // The addition has a new identity and is well formed on its own; only validating the
         // merged set reveals that its target is missing.
         auto r = note(3, a);
         r.supersedes_reasoning_uuid = v7_of(999);
         return Records{r};
       },
       "dangling knowledge reference: supersedes_reasoning_uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Records additions = c.additions(*committed);
    auto merged = merge_reasoning_records(*committed, additions);
    // Placed before the branch so that it holds for failed merges as well as successful ones.
    EXPECT_EQ(*committed, before);
    if (c.error.empty()) {
      ASSERT_TRUE(merged) << merged.error().message();
      EXPECT_EQ(merged->size(), c.size);
      // Spells out the stored order again, time first and identity on ties, instead of relying on
      // the validator to confirm its own sorting.
      EXPECT_TRUE(std::is_sorted(merged->begin(), merged->end(), [](const auto& x, const auto& y) {
        return x.recorded_at != y.recorded_at ? x.recorded_at < y.recorded_at
                                              : x.reasoning_uuid < y.reasoning_uuid;
      }));
    } else {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().message(), c.error);
    }
  }
  auto replay = merge_reasoning_records(*committed, *committed);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, before);
}

// Three valid records whose stored order is the exact reverse of the order given: times `kAt + 3`,
// `kAt` and `kAt - 7`. Between them they use three kinds, the three formats and both a present and
// an absent amendment.
Records sample_set() {
  const Uuid a = v7_of(1);
  Records records = {note(1, a, kAt + 3), note(2, a, kAt), note(3, v7_of(2), kAt - 7)};
  // Both records belong to assertion `a`, as the cross-assertion rule demands; record 2 belongs to
  // another assertion and stays unlinked.
  records[0].supersedes_reasoning_uuid = records[1].reasoning_uuid;
  records[0].kind = ReasoningKind::kMethodologicalNote;
  records[0].content_format = ReasoningContentFormat::kApplicationJson;
  records[0].content = "{\"why\": [\"x\", 1]}";
  records[2].kind = ReasoningKind::kEvidenceInterpretation;
  records[2].content_format = ReasoningContentFormat::kTextMarkdown;
  // Holds a CRLF and a two-byte character, so a conversion of line ends or of Unicode form on the
  // way through Arrow would show up as a difference.
  records[2].content = "# heading\r\nno \xc3\xa9 normalisation";
  return records;
}

TEST(ReasoningArrowTest, EncodeDecodeRoundTripsInStoredOrder) {
  const Records records = sample_set();  // not in stored order
  auto batch = encode_reasoning_records(records);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ((*batch)->num_rows(), 3);
  // The `true` includes metadata in the comparison, which matters because decoding refuses a
  // schema with added metadata.
  EXPECT_TRUE((*batch)->schema()->Equals(*reasoning_schema(), true));
  // An absent amendment is stored as a null, not as sixteen zero bytes, which would read back as a
  // nil UUID and be refused.
  EXPECT_TRUE((*batch)->column(5)->IsNull(1));
  // Row 0 is still `records[0]`. Encoding keeps the order it is given; sorting happens on
  // decoding.
  EXPECT_EQ(std::static_pointer_cast<arrow::StringArray>((*batch)->column(2))->GetView(0),
            "methodological_note");

  auto expected = validate_reasoning_records(records);
  ASSERT_TRUE(expected);
  const std::vector<std::shared_ptr<arrow::RecordBatch>> one = {*batch};
  auto decoded = decode_reasoning_records(one);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, *expected);
  EXPECT_EQ(decoded->front().reasoning_uuid, records[2].reasoning_uuid);

  // Rows split over two batches, the later rows first, still come back in stored order.
  auto tail = encode_reasoning_records(std::span(records).subspan(1));
  // Record 0 amends record 1, which lies in the other batch. Encoding a part must therefore accept
  // a target outside it, and decoding can check links only once the rows of both batches are
  // together.
  auto head = encode_reasoning_records(std::span(records).first(1));
  ASSERT_TRUE(tail && head);
  const std::vector<std::shared_ptr<arrow::RecordBatch>> two = {*tail, *head};
  auto split = decode_reasoning_records(two);
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(*split, *expected);
}

// A large table decodes in ranges side by side: across range and batch boundaries, with
// amendments, absent ones and contents of every length up to a few hundred bytes, it gives back
// what was stored.
TEST(ReasoningArrowTest, LargeTablesRoundTrip) {
  constexpr int kRecords = 40'000;
  const Uuid provenance = Uuid::new_v7();
  const Uuid assertion = Uuid::new_v7();
  Records records;
  for (int i = 0; i < kRecords; ++i) {
    // Rows 2, 5, 8 and so on amend the row just before them, which itself amends nothing. The
    // shared assertion keeps these links legal.
    const auto amends = i % 3 == 2 ? std::optional<Uuid>(records.back().reasoning_uuid)
                                   : std::nullopt;
    records.push_back(*ReasoningRecord::make(
        Uuid::new_v7(), assertion, ReasoningKind::kDecisionRationale,
        ReasoningContentFormat::kTextPlain, "why " + std::string(static_cast<size_t>(i % 300), 'x'),
        amends, provenance, 1'000 + i));
  }
  const auto expected = validate_reasoning_records(records);
  ASSERT_TRUE(expected) << expected.error().message();
  const auto batch = *encode_reasoning_records(records);
  // The first slice starts at row 17,000, so the decoder has to respect array offsets. As 17,000 %
  // 3 is 2, that row amends row 16,999 in the other slice, and a link crosses the cut. Passing the
  // later rows first also forces a sort.
  const int64_t cut = 17'000;
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {batch->Slice(cut),
                                                                    batch->Slice(0, cut)};
  auto decoded = decode_reasoning_records(batches);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, *expected);
}

// Having no batches is a valid empty set, and encoding an empty set still gives a batch with the
// full schema, so readers need no special case.
TEST(ReasoningArrowTest, EmptySetsAndNoBatches) {
  auto decoded = decode_reasoning_records({});
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
  auto batch = encode_reasoning_records({});
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)->num_rows(), 0);
  EXPECT_EQ((*batch)->num_columns(), 9);
  EXPECT_TRUE((*batch)->schema()->Equals(*reasoning_schema(), true));
}

// Returns a new batch with field `i` replaced and leaves the input alone. Without `column` the old
// data stays under the new field. `RecordBatch::Make` does not check columns against the schema,
// so mismatched batches can be built on purpose. A given column must have as many rows as the
// batch.
std::shared_ptr<arrow::RecordBatch> with_field(const std::shared_ptr<arrow::RecordBatch>& batch,
                                               int i, std::shared_ptr<arrow::Field> field,
                                               std::shared_ptr<arrow::Array> column = nullptr) {
  auto schema = *batch->schema()->SetField(i, std::move(field));
  auto columns = batch->columns();
  if (column) columns[i] = std::move(column);
  return arrow::RecordBatch::Make(schema, batch->num_rows(), columns);
}

std::shared_ptr<arrow::Array> texts(const std::vector<std::string>& values) {
  arrow::StringBuilder builder;
  for (const auto& v : values) EXPECT_TRUE(builder.Append(v).ok());
  return *builder.Finish();
}

TEST(ReasoningArrowTest, DecodeRefusesForeignTables) {
  const Records records = sample_set();
  auto encoded = encode_reasoning_records(records);
  ASSERT_TRUE(encoded);
  const auto batch = *encoded;
  // A bare reference relies on `reasoning_schema()` handing out one long-lived object; the schema
  // test checks that repeated calls return the same pointer.
  const auto& schema = *reasoning_schema();
  const std::string mismatch = "invalid knowledge reasoning.schema: schema mismatch";
  struct Case {
    const char* name;
    // Builds the batch inside the loop, so a failure while building is reported under the name of
    // its case.
    std::function<std::shared_ptr<arrow::RecordBatch>()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"as encoded", [&] { return batch; }, ""},
      {"nullable kind", [&] { return with_field(batch, 2, schema.field(2)->WithNullable(true)); },
       mismatch},
      {"other time zone",
       [&] {
         // The view reinterprets the same 64-bit values, so column and field agree and only the
         // zone name differs. Zones are compared as text: `Etc/UTC` is refused although it means
         // the same as `UTC`.
         auto type = arrow::timestamp(arrow::TimeUnit::MICRO, "Etc/UTC");
         auto cast = *batch->column(7)->View(type);
         return with_field(batch, 7, schema.field(7)->WithType(type), cast);
       },
       mismatch},
      {"extra column",
       [&] {
         // Reuses the `contract_version` data, which already has the right type and row count, so
         // the additional column is the only difference.
         return *batch->AddColumn(9, arrow::field("extra", arrow::uint32(), false),
                                  batch->column(8));
       },
       mismatch},
      {"schema metadata",
       [&] {
         return batch->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"}));
       },
       mismatch},
      {"field metadata",
       [&] {
         return with_field(batch, 4,
                           schema.field(4)->WithMetadata(arrow::key_value_metadata({"k"}, {"v"})));
       },
       mismatch},
      {"column that disagrees with its schema",
       [&] {
         auto columns = batch->columns();
         // The batch still carries the correct schema, so the schema comparison passes and the
         // type of the column itself has to be checked. Without that, binary data would be read as
         // a string array.
         columns[2] = *columns[2]->View(arrow::binary());
         return arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), columns);
       },
       "invalid knowledge kind: column type mismatch"},
      {"kind in other letter case",
       [&] {
         // Only row 1 is misspelled. The replaced column keeps the valid names of the other rows,
         // so the error can come from nowhere else.
         return with_field(batch, 2, schema.field(2),
                           texts({"methodological_note", "Logical_Inference",
                                  "evidence_interpretation"}));
       },
       "invalid knowledge reasoning.kind: unknown registry value"},
      {"unknown format",
       [&] {
         return with_field(batch, 3, schema.field(3),
                           texts({"application/json", "text/plain", "text/html"}));
       },
       "invalid knowledge reasoning.content_format: unknown registry value"},
      {"stored version 2",
       [&] {
         arrow::UInt32Builder b;
         EXPECT_TRUE(b.AppendValues({1, 2, 1}).ok());
         return with_field(batch, 8, schema.field(8), *b.Finish());
       },
       "invalid knowledge reasoning.contract_version: unsupported version"},
      {"stored empty content",
       [&] {
         // Row 0 is stored as `application/json`, so it gets `{}` to stay valid; the empty value
         // in row 1 is then the only fault.
         arrow::BinaryBuilder b;
         EXPECT_TRUE(b.AppendValues(std::vector<std::string>{"{}", "", "x"}).ok());
         return with_field(batch, 4, schema.field(4), *b.Finish());
       },
       "invalid knowledge reasoning.content: must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {c.make()};
    auto decoded = decode_reasoning_records(batches);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

// The text form of the schema that gets fingerprinted: table and version, then name, type and
// nullability per column in column order. A change to a column changes this text and with it the
// fingerprint.
constexpr std::string_view kDescriptor =
    "reasoning/1|reasoning_uuid:fixed[16]:required|assertion_uuid:fixed[16]:required|kind:utf8:"
    "required|content_format:utf8:required|content:binary:required|supersedes_reasoning_uuid:"
    "fixed[16]:nullable|provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:"
    "required|contract_version:u32:required";

TEST(ReasoningSchemaTest, SchemaFingerprintAndTableSpec) {
  const auto uuid = arrow::fixed_size_binary(16);
  const auto expected = arrow::schema({
      arrow::field("reasoning_uuid", uuid, false),
      arrow::field("assertion_uuid", uuid, false),
      arrow::field("kind", arrow::utf8(), false),
      arrow::field("content_format", arrow::utf8(), false),
      arrow::field("content", arrow::binary(), false),
      arrow::field("supersedes_reasoning_uuid", uuid, true),
      arrow::field("provenance_uuid", uuid, false),
      arrow::field("recorded_at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  EXPECT_TRUE(reasoning_schema()->Equals(*expected, true)) << reasoning_schema()->ToString();
  // Compares pointers: the schema is one shared object, not rebuilt on each call.
  EXPECT_EQ(reasoning_schema().get(), reasoning_schema().get());

  // "KWFP", 1, the domain's length and text, version 1, the payload's length and bytes.
  ASSERT_EQ(kDescriptor.size(), 299u);
  // The preimage is assembled by hand so that the expected digest does not depend on the
  // fingerprint code being tested.
  const std::string domain = "knotwright/schema";
  std::string preimage = "KWFP";
  preimage += '\x01';
  // High byte of the domain's 16-bit length. The domain has 17 characters, so the low byte that
  // follows holds the whole value.
  preimage += '\x00';
  preimage += static_cast<char>(domain.size());
  preimage += domain;
  // The explicit length is needed because the literal begins with NUL bytes and would otherwise
  // give an empty string.
  preimage += std::string("\x00\x00\x00\x01", 4);
  // Six zero bytes and the two below make the 64-bit length, highest byte first: 299 is 0x012b, so
  // they are 01 and 2b. This form holds for descriptors shorter than 65,536 bytes.
  preimage += std::string(6, '\x00');
  preimage += static_cast<char>(kDescriptor.size() >> 8);
  preimage += static_cast<char>(kDescriptor.size() & 0xff);
  preimage += kDescriptor;
  EXPECT_EQ(reasoning_schema_fingerprint(), sha256(preimage));

  const KnowledgeTableSpec spec = reasoning_table_spec();
  EXPECT_EQ(spec.namespace_name, "epistemic");
  EXPECT_EQ(spec.table, "reasoning");
  EXPECT_EQ(spec.schema.get(), reasoning_schema().get());
  using Registry = std::pair<std::string_view, uint32_t>;
  // Compared as a vector, so the order of the registries counts as well as their names and
  // versions.
  EXPECT_EQ(spec.closed_value_registries,
            (std::vector<Registry>{{"reasoning_kind", 1}, {"reasoning_content_format", 1}}));
  // The same order that the set tests expect from validation; the two have to change together.
  EXPECT_EQ(spec.sort_keys, (std::vector<std::string_view>{"recorded_at", "reasoning_uuid"}));
  EXPECT_EQ(spec.unique_key_columns, std::vector<std::string_view>{"reasoning_uuid"});
  EXPECT_EQ(spec.identity_column, "reasoning_uuid");
  EXPECT_EQ(spec.owner, "knotwright-knowledge");
  EXPECT_EQ(spec.schema_fingerprint, reasoning_schema_fingerprint());
  EXPECT_EQ(spec.per_table_number, 780u);
  // Matches the limit enforced in `RowLimitComesBeforeAnyRecord`, so the published table
  // description agrees with what validation accepts.
  EXPECT_EQ(spec.row_limit, 1'000'000u);
  EXPECT_EQ(spec.record_version, 1u);
  EXPECT_EQ(spec.capability_version, 1u);
  EXPECT_EQ(spec.fingerprint_domain, FingerprintDomain::kReasoning);
}

}  // namespace
}  // namespace kw::knowledge::reasoning_records_test
