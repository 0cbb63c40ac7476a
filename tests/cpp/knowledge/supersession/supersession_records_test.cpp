#include "knowledge/supersession/supersession_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contract/hashing/sha256.h"
#include "knowledge/record_contract.h"
#include "knowledge/record_test_util.h"

namespace kw::knowledge::supersession_records_test {
namespace {

using namespace testing;

using Records = std::vector<AssertionSupersession>;
constexpr int64_t kAt = 1'700'000'000'000'000;

// A version-7 UUID made from a tag and a counter, cheap enough for a million of them; `tag`
// keeps records, assertions and the other references apart.
Uuid id(uint8_t tag, uint64_t n) {
  Uuid::Bytes b{};
  b[0] = tag;
  b[6] = 0x70;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return Uuid(b);
}


constexpr uint8_t kRecord = 1;
constexpr uint8_t kAssertion = 2;
constexpr uint8_t kStatusEvent = 3;
constexpr uint8_t kOther = 4;

// Record `n` says that assertion `prior` is replaced by assertion `replacement`.
AssertionSupersession supersede(uint64_t n, uint64_t prior, uint64_t replacement,
                                int64_t recorded_at = kAt) {
  return {id(kRecord, n),      id(kAssertion, prior), id(kAssertion, replacement),
          id(kStatusEvent, n), id(kOther, n),         with_version(id(kOther, n), 4),
          recorded_at,         1};
}

std::string message_of(const KnowledgeResult<Records>& result) {
  return result ? std::string() : result.error().message();
}



TEST(SupersessionRecordTest, ConstructorChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(AssertionSupersession&)> edit;
    std::string error;  // empty: valid
  };
  using R = AssertionSupersession;
  const Uuid nil;
  const std::vector<Case> cases = {
      {"valid", [](R&) {}, ""},
      {"version-4 provenance", [](R& r) { r.provenance_uuid = with_version(id(kOther, 7), 4); },
       ""},
      {"nil identity", [&](R& r) { r.supersession_uuid = nil; },
       "invalid knowledge supersession_uuid: must be UUIDv7"},
      {"version-4 identity", [](R& r) { r.supersession_uuid = with_version(id(kRecord, 1), 4); },
       "invalid knowledge supersession_uuid: must be UUIDv7"},
      {"nil prior", [&](R& r) { r.prior_assertion_uuid = nil; },
       "invalid knowledge prior_assertion_uuid: must be UUIDv7"},
      {"version-6 replacement",
       [](R& r) { r.replacement_assertion_uuid = with_version(r.replacement_assertion_uuid, 6); },
       "invalid knowledge replacement_assertion_uuid: must be UUIDv7"},
      {"nil status event", [&](R& r) { r.status_event_uuid = nil; },
       "invalid knowledge status_event_uuid: must be UUIDv7"},
      {"nil reasoning", [&](R& r) { r.reasoning_uuid = nil; },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"version-4 reasoning", [](R& r) { r.reasoning_uuid = with_version(r.reasoning_uuid, 4); },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"nil provenance", [&](R& r) { r.provenance_uuid = nil; },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"self-supersession",
       [](R& r) { r.replacement_assertion_uuid = r.prior_assertion_uuid; },
       "invalid knowledge replacement_assertion_uuid: must differ from prior_assertion_uuid"},
      {"nil prior and replacement: the version test comes first",
       [&](R& r) { r.prior_assertion_uuid = r.replacement_assertion_uuid = nil; },
       "invalid knowledge prior_assertion_uuid: must be UUIDv7"},
      {"identity before prior",
       [&](R& r) {
         r.supersession_uuid = nil;
         r.prior_assertion_uuid = nil;
       },
       "invalid knowledge supersession_uuid: must be UUIDv7"},
      {"replacement before status event",
       [&](R& r) {
         r.replacement_assertion_uuid = nil;
         r.status_event_uuid = nil;
       },
       "invalid knowledge replacement_assertion_uuid: must be UUIDv7"},
      {"status event before reasoning",
       [&](R& r) {
         r.status_event_uuid = nil;
         r.reasoning_uuid = nil;
       },
       "invalid knowledge status_event_uuid: must be UUIDv7"},
      {"reasoning before provenance",
       [&](R& r) {
         r.reasoning_uuid = nil;
         r.provenance_uuid = nil;
       },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"provenance before the self-supersession",
       [&](R& r) {
         r.provenance_uuid = nil;
         r.replacement_assertion_uuid = r.prior_assertion_uuid;
       },
       "invalid knowledge provenance_uuid: must not be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = supersede(1, 1, 2, -3);
    c.edit(r);
    auto made =
        AssertionSupersession::make(r.supersession_uuid, r.prior_assertion_uuid,
                                    r.replacement_assertion_uuid, r.status_event_uuid,
                                    r.reasoning_uuid, r.provenance_uuid, r.recorded_at);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ(*made, r);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
    }
    // Validation repeats the constructor's checks with the same texts.
    EXPECT_EQ(message_of(validate_supersessions({r})), c.error);
  }
}

TEST(SupersessionSetTest, ValidationRulesAndTheirOrder) {
  const std::string cycle = "invalid knowledge assertion_supersession: cycle detected";
  const std::string version =
      "invalid knowledge assertion_supersession.contract_version: unsupported version";
  auto v2 = supersede(3, 5, 6);
  v2.contract_version = 2;
  auto v2_and_nil = v2;
  v2_and_nil.supersession_uuid = Uuid();
  auto same_identity = supersede(2, 3, 4);
  same_identity.supersession_uuid = id(kRecord, 1);
  auto same_identity_and_event = same_identity;
  same_identity_and_event.status_event_uuid = id(kStatusEvent, 1);
  auto same_event = supersede(5, 3, 4);
  same_event.status_event_uuid = id(kStatusEvent, 1);
  auto self = supersede(3, 7, 8);
  self.replacement_assertion_uuid = self.prior_assertion_uuid;
  struct Case {
    const char* name;
    Records records;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"chain", {supersede(1, 1, 2), supersede(2, 2, 3)}, ""},
      {"branch", {supersede(1, 1, 2), supersede(2, 1, 3)}, ""},
      {"join", {supersede(1, 1, 3), supersede(2, 2, 3)}, ""},
      {"diamond", {supersede(1, 1, 2), supersede(2, 1, 3), supersede(3, 2, 4), supersede(4, 3, 4)},
       ""},
      {"same pair twice", {supersede(1, 1, 2), supersede(2, 1, 2)}, ""},
      {"two-cycle", {supersede(1, 1, 2), supersede(2, 2, 1)}, cycle},
      {"three-cycle", {supersede(1, 1, 2), supersede(2, 2, 3), supersede(3, 3, 1)}, cycle},
      {"cycle beside an acyclic part",
       {supersede(1, 1, 2), supersede(2, 5, 6), supersede(3, 6, 7), supersede(4, 7, 5)}, cycle},
      {"cycle reached from a branch",
       {supersede(1, 1, 2), supersede(2, 1, 3), supersede(3, 3, 4), supersede(4, 4, 3)}, cycle},
      {"version 2", {v2}, version},
      {"version before the field checks", {v2_and_nil}, version},
      {"duplicate identity", {supersede(1, 1, 2), same_identity},
       "duplicate knowledge identity: supersession_uuid"},
      {"duplicate identity with the same status event too",
       {supersede(1, 1, 2), same_identity_and_event},
       "duplicate knowledge identity: supersession_uuid"},
      {"shared status event", {supersede(1, 1, 2), same_event},
       "duplicate knowledge identity: status_event_uuid"},
      {"self-supersession in a set", {supersede(1, 1, 2), self},
       "invalid knowledge replacement_assertion_uuid: must differ from prior_assertion_uuid"},
      {"a rule breach after a cycle is reported first",
       {supersede(1, 1, 2), supersede(2, 2, 1), v2}, version},
      {"a duplicate after a cycle is reported first",
       {supersede(1, 1, 2), supersede(2, 2, 1), same_event},
       "duplicate knowledge identity: status_event_uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(validate_supersessions(c.records)), c.error);
  }
}

TEST(SupersessionSetTest, StoredOrderIsTimeThenIdentity) {
  const Records shuffled = {supersede(4, 1, 2, kAt), supersede(1, 3, 4, kAt + 9),
                            supersede(5, 5, 6, -1), supersede(2, 7, 8, kAt),
                            supersede(3, 9, 10, 0)};
  auto set = validate_supersessions(shuffled);
  ASSERT_TRUE(set) << set.error().message();
  std::vector<uint64_t> order;
  for (const auto& r : *set) order.push_back(r.supersession_uuid.bytes()[15]);
  EXPECT_EQ(order, (std::vector<uint64_t>{5, 3, 2, 4, 1}));
}

// Record i replaces assertion i by assertion i + 1; with `closed`, the last one points back at
// assertion 0.
Records chain(uint64_t length, bool closed) {
  Records records;
  records.reserve(length + 1);
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t next = closed && i + 1 == length ? 0 : i + 1;
    records.push_back(supersede(i, i, next, static_cast<int64_t>(length - i)));
  }
  return records;
}

TEST(SupersessionSetTest, RowLimitAndLongChains) {
  struct Case {
    const char* name;
    uint64_t length;
    bool closed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a chain as long as the row limit", kKnowledgeRowLimit, false, ""},
      {"a chain as long as the row limit closing on itself", kKnowledgeRowLimit, true,
       "invalid knowledge assertion_supersession: cycle detected"},
      {"one record more", kKnowledgeRowLimit + 1, true,
       "knowledge assertion_supersessions row limit exceeded: observed 1000001, limit 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = validate_supersessions(chain(c.length, c.closed));
    EXPECT_EQ(message_of(set), c.error);
    if (set) {
      ASSERT_EQ(set->size(), c.length);
      EXPECT_EQ(set->front().recorded_at, 1);  // the stored order, not the input order
    }
  }
  // The row limit is reported before any record is looked at.
  Records invalid(kKnowledgeRowLimit + 1);
  EXPECT_EQ(message_of(validate_supersessions(std::move(invalid))),
            "knowledge assertion_supersessions row limit exceeded: observed 1000001, limit "
            "1000000");
}

TEST(SupersessionMergeTest, ReplaysConflictsAndCyclesAcrossTheCommittedSet) {
  auto committed = validate_supersessions({supersede(2, 2, 3, kAt + 1), supersede(1, 1, 2)});
  ASSERT_TRUE(committed);
  const Records before = *committed;
  const std::string conflict = "knowledge idempotency conflict: supersession_uuid";
  const auto changed = [&](std::function<void(AssertionSupersession&)> edit) {
    auto r = (*committed)[0];
    edit(r);
    return r;
  };
  auto shares_event = supersede(5, 5, 6);
  shares_event.status_event_uuid = id(kStatusEvent, 1);
  struct Case {
    const char* name;
    Records additions;
    std::string error;  // empty: valid
    size_t size = 0;
  };
  const std::vector<Case> cases = {
      {"nothing new", {}, "", 2},
      {"the committed set again", before, "", 2},
      {"a new record", {supersede(3, 3, 4)}, "", 3},
      {"a new record twice", {supersede(3, 3, 4), supersede(3, 3, 4)}, "", 3},
      {"a new identity twice with other content",
       {supersede(3, 3, 4), supersede(3, 3, 5)}, conflict},
      {"other status event",
       {changed([](auto& r) { r.status_event_uuid = id(kStatusEvent, 9); })}, conflict},
      {"other time", {changed([](auto& r) { r.recorded_at -= 1; })}, conflict},
      {"other version", {changed([](auto& r) { r.contract_version = 2; })}, conflict},
      {"other replacement",
       {changed([](auto& r) { r.replacement_assertion_uuid = id(kAssertion, 9); })}, conflict},
      {"closing a cycle with committed records", {supersede(3, 3, 1)},
       "invalid knowledge assertion_supersession: cycle detected"},
      {"sharing a committed status event", {shares_event},
       "duplicate knowledge identity: status_event_uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_supersessions(*committed, c.additions);
    EXPECT_EQ(message_of(merged), c.error);
    if (merged) {
      EXPECT_EQ(merged->size(), c.size);
      EXPECT_EQ(merged->front(), before.front());
    }
    EXPECT_EQ(*committed, before);
  }
  auto replay = merge_supersessions(*committed, *committed);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *committed);
}

TEST(SupersessionDigestTest, CanonicalBytesGolden) {
  const std::vector<int64_t> times = {kAt, -1, 0};
  for (const int64_t recorded_at : times) {
    SCOPED_TRACE(recorded_at);
    const auto r = supersede(0x0a0b, 1, 2, recorded_at);
    std::vector<uint8_t> expected;
    for (const Uuid& uuid : {r.supersession_uuid, r.prior_assertion_uuid,
                             r.replacement_assertion_uuid, r.status_event_uuid, r.reasoning_uuid,
                             r.provenance_uuid}) {
      append(expected, uuid);
    }
    append_be(expected, static_cast<uint64_t>(recorded_at), 8);
    append_be(expected, 1, 4);
    ASSERT_EQ(expected.size(), 108u);

    auto bytes = supersession_canonical_bytes(r);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, expected);
    const Records set = {supersede(9, 7, 8), r};
    EXPECT_EQ(supersession_digest(set, r.supersession_uuid),
              expected_fingerprint("knotwright/assertion-supersession", expected));
  }
  const Records set = {supersede(1, 1, 2)};
  auto missing = supersession_digest(set, id(kRecord, 2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "dangling knowledge reference: supersession_uuid");
}

TEST(SupersessionArrowTest, RoundTripGivesTheStoredOrder) {
  const Records shuffled = {supersede(3, 1, 2, kAt), supersede(1, 2, 3, kAt + 2),
                            supersede(2, 4, 5, -9), supersede(4, 1, 6, kAt)};
  auto batch = encode_supersessions(shuffled);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ((*batch)->num_rows(), 4);
  EXPECT_TRUE((*batch)->schema()->Equals(*assertion_supersession_schema(), true));
  const auto& prior = static_cast<const arrow::FixedSizeBinaryArray&>(*(*batch)->column(1));
  const auto& bytes = shuffled[0].prior_assertion_uuid.bytes();
  EXPECT_EQ(prior.GetView(0), std::string_view(reinterpret_cast<const char*>(bytes.data()), 16));

  // Rows split over two batches, in neither the given nor the stored order.
  const std::shared_ptr<arrow::RecordBatch> batches[] = {(*batch)->Slice(2), (*batch)->Slice(0, 2)};
  auto decoded = decode_supersessions(batches);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, *validate_supersessions(shuffled));

  auto empty = encode_supersessions({});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->num_columns(), 8);
  auto none = decode_supersessions({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SupersessionArrowTest, DecodingRefusesForeignRows) {
  const Records records = {supersede(1, 1, 2), supersede(2, 2, 3)};
  const auto batch = *encode_supersessions(records);
  const auto with_field = [&](int i, std::shared_ptr<arrow::Field> field) {
    auto schema = *batch->schema()->SetField(i, std::move(field));
    return arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns());
  };
  Records version_two = records;
  version_two[1].contract_version = 2;
  Records cyclic = records;
  cyclic.push_back(supersede(3, 3, 1));
  struct Case {
    const char* name;
    std::function<std::shared_ptr<arrow::RecordBatch>()> make;
    std::string error;
  };
  const std::string mismatch = "invalid knowledge assertion_supersession.schema: schema mismatch";
  const std::vector<Case> cases = {
      {"schema metadata",
       [&] { return batch->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"})); },
       mismatch},
      {"nullable reasoning",
       [&] { return with_field(4, batch->schema()->field(4)->WithNullable(true)); }, mismatch},
      {"field metadata",
       [&] {
         return with_field(
             6, batch->schema()->field(6)->WithMetadata(arrow::key_value_metadata({"k"}, {"v"})));
       },
       mismatch},
      {"stored version 2", [&] { return *encode_supersessions(version_two); },
       "invalid knowledge assertion_supersession.contract_version: unsupported version"},
      {"stored cycle", [&] { return *encode_supersessions(cyclic); },
       "invalid knowledge assertion_supersession: cycle detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<arrow::RecordBatch> batches[] = {batch->Slice(0, 0), c.make()};
    auto decoded = decode_supersessions(batches);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

TEST(SupersessionSchemaTest, RegisteredUnderTheSupersessionDomain) {
  const std::string descriptor =
      "assertion_supersession/1|supersession_uuid:fixed[16]:required|prior_assertion_uuid:"
      "fixed[16]:required|replacement_assertion_uuid:fixed[16]:required|status_event_uuid:"
      "fixed[16]:required|reasoning_uuid:fixed[16]:required|provenance_uuid:fixed[16]:required|"
      "recorded_at:timestamp_us_utc:required|contract_version:u32:required";
  ASSERT_EQ(descriptor.size(), 321u);
  const std::vector<uint8_t> bytes(descriptor.begin(), descriptor.end());
  EXPECT_EQ(assertion_supersession_schema_fingerprint(),
            expected_fingerprint("knotwright/assertion-supersession", bytes));
  EXPECT_NE(assertion_supersession_schema_fingerprint(),
            expected_fingerprint("knotwright/schema", bytes));

  const auto uuid = arrow::fixed_size_binary(16);
  arrow::FieldVector fields;
  for (const char* name : {"supersession_uuid", "prior_assertion_uuid",
                           "replacement_assertion_uuid", "status_event_uuid", "reasoning_uuid",
                           "provenance_uuid"}) {
    fields.push_back(arrow::field(name, uuid, false));
  }
  fields.push_back(arrow::field("recorded_at", utc_micros(), false));
  fields.push_back(arrow::field("contract_version", arrow::uint32(), false));
  EXPECT_TRUE(assertion_supersession_schema()->Equals(arrow::Schema(fields), true));

  const auto spec = assertion_supersession_table_spec();
  EXPECT_EQ(spec.namespace_name, "epistemic");
  EXPECT_EQ(spec.table, "assertion_supersessions");
  EXPECT_EQ(spec.schema.get(), assertion_supersession_schema().get());
  EXPECT_EQ(spec.schema_fingerprint, assertion_supersession_schema_fingerprint());
  using Registries = std::vector<std::pair<std::string_view, uint32_t>>;
  EXPECT_EQ(spec.closed_value_registries, (Registries{{"assertion_supersession_policy", 1}}));
  using Columns = std::vector<std::string_view>;
  EXPECT_EQ(spec.sort_keys, (Columns{"recorded_at", "supersession_uuid"}));
  EXPECT_EQ(spec.unique_key_columns, (Columns{"supersession_uuid"}));
  EXPECT_EQ(spec.identity_column, "supersession_uuid");
  EXPECT_EQ(spec.owner, "knotwright-knowledge");
  EXPECT_EQ(spec.per_table_number, 778u);
  EXPECT_EQ(spec.row_limit, 1'000'000u);
  EXPECT_EQ(spec.record_version, 1u);
  EXPECT_EQ(spec.capability_version, 1u);
  EXPECT_EQ(spec.fingerprint_domain, FingerprintDomain::kAssertionSupersession);
}

}  // namespace
}  // namespace kw::knowledge::supersession_records_test
