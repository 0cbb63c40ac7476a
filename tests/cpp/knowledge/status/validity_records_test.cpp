#include "knowledge/status/validity_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "knowledge/record_test_util.h"

namespace kw::knowledge::validity_records_test {
namespace {

using namespace testing;

constexpr int64_t kAt = 1'700'000'000'000'000;

using Events = std::vector<AssertionValidityEvent>;

// A version-7 UUID whose bytes are fixed by `seed`, so orders can be predicted.
Uuid v7_of(uint64_t seed, uint8_t first = 0x01) {
  Uuid::Bytes b{};
  b[0] = first;
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(seed >> (56 - 8 * i));
  b[6] = 0x70;
  return Uuid(b);
}


AssertionValidityEvent event(uint64_t seed, const Uuid& assertion, int64_t at = kAt) {
  return {v7_of(seed), assertion, 100, 200, std::nullopt, v7_of(900 + seed), at, 1};
}

std::string error_of(const KnowledgeResult<Events>& result) {
  return result ? std::string() : result.error().message();
}

struct EventCase {
  const char* name;
  std::function<void(AssertionValidityEvent&)> edit;
  std::string error;  // empty: valid
};

// The constructor's rules; set validation applies them too.
std::vector<EventCase> event_rules() {
  using E = AssertionValidityEvent;
  const std::string interval =
      "invalid knowledge assertion_validity.interval: valid_from must not exceed valid_to";
  return {
      {"valid", [](E&) {}, ""},
      {"equal ends", [](E& e) { e.valid_to = e.valid_from; }, ""},
      {"from one after to", [](E& e) { e.valid_from = *e.valid_to + 1; }, interval},
      {"negative ends", [](E& e) { e.valid_from = -5, e.valid_to = -6; }, interval},
      {"negative from without to", [](E& e) { e.valid_from = -5, e.valid_to.reset(); }, ""},
      {"to without from", [](E& e) { e.valid_from.reset(), e.valid_to = INT64_MIN; }, ""},
      {"both ends absent", [](E& e) { e.valid_from.reset(), e.valid_to.reset(); }, ""},
      {"nil identity", [](E& e) { e.validity_event_uuid = Uuid(); },
       "invalid knowledge validity_event_uuid: must be UUIDv7"},
      {"nil assertion", [](E& e) { e.assertion_uuid = Uuid(); },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"reasoning of version 7", [](E& e) { e.reasoning_uuid = v7_of(77); }, ""},
      {"reasoning of version 4", [](E& e) { e.reasoning_uuid = with_version(v7_of(77), 4); },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"nil provenance", [](E& e) { e.provenance_uuid = Uuid(); },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"provenance of version 8",
       [](E& e) { e.provenance_uuid = with_version(e.provenance_uuid, 8); }, ""},
      {"identity before assertion",
       [](E& e) {
         e.validity_event_uuid = with_version(e.validity_event_uuid, 4);
         e.assertion_uuid = Uuid();
       },
       "invalid knowledge validity_event_uuid: must be UUIDv7"},
      {"assertion before reasoning",
       [](E& e) {
         e.assertion_uuid = with_version(e.assertion_uuid, 1);
         e.reasoning_uuid = Uuid();
       },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"reasoning before provenance",
       [](E& e) {
         e.reasoning_uuid = Uuid();
         e.provenance_uuid = Uuid();
       },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"provenance before interval",
       [](E& e) {
         e.provenance_uuid = Uuid();
         e.valid_from = 300;
       },
       "invalid knowledge provenance_uuid: must not be nil"},
  };
}

TEST(ValidityEventTest, ConstructorChecksInOrder) {
  for (const auto& c : event_rules()) {
    SCOPED_TRACE(c.name);
    AssertionValidityEvent e = event(1, v7_of(1));
    c.edit(e);
    e.contract_version = 9;  // the constructor always sets 1
    auto made = AssertionValidityEvent::make(e.validity_event_uuid, e.assertion_uuid,
                                             e.valid_from, e.valid_to, e.reasoning_uuid,
                                             e.provenance_uuid, e.recorded_at);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      e.contract_version = 1;
      EXPECT_EQ(*made, e);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
    }
  }
}

TEST(ValiditySetTest, ValidationAppliesTheRecordRules) {
  std::vector<EventCase> cases = event_rules();
  using E = AssertionValidityEvent;
  cases.push_back({"version 2", [](E& e) { e.contract_version = 2; },
                   "invalid knowledge assertion_validity.contract_version: unsupported version"});
  cases.push_back({"version before identity",
                   [](E& e) {
                     e.contract_version = 0;
                     e.validity_event_uuid = Uuid();
                   },
                   "invalid knowledge assertion_validity.contract_version: unsupported version"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events = {event(1, v7_of(1)), event(2, v7_of(1)), event(3, v7_of(2))};
    c.edit(events[1]);
    EXPECT_EQ(error_of(validate_validity_events(events)), c.error);
  }
}

TEST(ValiditySetTest, IdentitiesAreUniqueAndRulesComeFirst) {
  const Uuid a = v7_of(1);
  Events events = {event(1, a), event(2, a), event(3, a), event(4, a), event(5, a)};
  events[4].validity_event_uuid = events[0].validity_event_uuid;
  EXPECT_EQ(error_of(validate_validity_events(events)),
            "duplicate knowledge identity: validity_event_uuid");
  events[1].valid_from = 500;
  EXPECT_EQ(error_of(validate_validity_events(events)),
            "invalid knowledge assertion_validity.interval: valid_from must not exceed valid_to");
}

TEST(ValiditySetTest, RowLimitComesBeforeAnyEvent) {
  const AssertionValidityEvent base = event(0, v7_of(1));
  Events events(1'000'000, base);
  for (uint64_t i = 0; i < events.size(); ++i) events[i].validity_event_uuid = v7_of(i);
  auto passed = validate_validity_events(std::move(events));
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(passed->size(), 1'000'000u);
  passed->push_back(base);
  passed->front().provenance_uuid = Uuid();
  EXPECT_EQ(error_of(validate_validity_events(std::move(*passed))),
            "knowledge assertion_validity_events row limit exceeded: observed 1000001, limit "
            "1000000");
}

TEST(ValiditySetTest, StoredOrderIsRecordedAtThenUuidBytes) {
  const Uuid a = v7_of(1);
  Events events = {event(1, a, kAt + 10), event(2, a, kAt), event(3, a, kAt),
                   event(4, a, -kAt)};
  events[0].validity_event_uuid = v7_of(1, 0x00);  // smallest UUID, latest time
  events[2].validity_event_uuid = v7_of(3, 0xff);
  const std::vector<Uuid> expected = {events[3].validity_event_uuid,
                                      events[1].validity_event_uuid,
                                      events[2].validity_event_uuid,
                                      events[0].validity_event_uuid};
  for (int round = 0; round < 4; ++round) {
    std::rotate(events.begin(), events.begin() + 1, events.end());
    auto sorted = validate_validity_events(events);
    ASSERT_TRUE(sorted) << sorted.error().message();
    std::vector<Uuid> got;
    for (const auto& e : *sorted) got.push_back(e.validity_event_uuid);
    EXPECT_EQ(got, expected);
  }
}

TEST(ValidityMergeTest, ReplaysAreSkippedAndChangesConflict) {
  const Uuid a = v7_of(1);
  Events start = {event(1, a, kAt + 5), event(2, a)};
  start[1].valid_to.reset();
  auto committed = validate_validity_events(start);
  ASSERT_TRUE(committed);
  const Events before = *committed;
  const std::string conflict = "knowledge idempotency conflict: validity_event_uuid";
  struct Case {
    const char* name;
    std::function<Events(const Events&)> additions;
    std::string error;
    size_t size = 0;
  };
  auto changed = [](size_t i, std::function<void(AssertionValidityEvent&)> edit) {
    return [i, edit](const Events& c) {
      auto e = c[i];
      edit(e);
      return Events{e};
    };
  };
  using E = AssertionValidityEvent;
  const std::vector<Case> cases = {
      {"self replay", [](const Events& c) { return c; }, "", 2},
      {"new event", [a](const Events&) { return Events{event(3, a)}; }, "", 3},
      {"repeated within the additions",
       [a](const Events&) { return Events{event(3, a), event(3, a)}; }, "", 3},
      {"other valid_to", changed(0, [](E& e) { e.valid_to = 201; }), conflict},
      {"valid_to where it was absent", changed(1, [](E& e) { e.valid_to = 300; }), conflict},
      {"valid_from dropped", changed(0, [](E& e) { e.valid_from.reset(); }), conflict},
      {"reasoning added", changed(0, [](E& e) { e.reasoning_uuid = v7_of(50); }), conflict},
      {"other assertion", changed(0, [](E& e) { e.assertion_uuid = v7_of(2); }), conflict},
      {"other recorded_at", changed(0, [](E& e) { e.recorded_at -= 1; }), conflict},
      {"other provenance", changed(0, [](E& e) { e.provenance_uuid = v7_of(51); }), conflict},
      {"merged set is validated",
       [a](const Events&) {
         auto e = event(3, a);
         e.valid_from = 999;
         return Events{e};
       },
       "invalid knowledge assertion_validity.interval: valid_from must not exceed valid_to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Events additions = c.additions(*committed);
    auto merged = merge_validity_events(*committed, additions);
    EXPECT_EQ(*committed, before);
    if (c.error.empty()) {
      ASSERT_TRUE(merged) << merged.error().message();
      EXPECT_EQ(merged->size(), c.size);
    } else {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().message(), c.error);
    }
  }
  auto replay = merge_validity_events(*committed, *committed);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, before);
}

TEST(ValidityLatestTest, GoverningEventAtACutoff) {
  const Uuid a = v7_of(1);
  const Uuid b = v7_of(2);
  Events events = {event(1, a, kAt), event(2, a, kAt + 10), event(3, a, kAt + 10),
                   event(4, b, kAt + 5), event(5, a, kAt + 20)};
  events[1].validity_event_uuid = v7_of(2, 0xee);  // the larger of the two at kAt + 10
  events[2].validity_event_uuid = v7_of(3, 0x10);
  struct Case {
    const char* name;
    Uuid assertion;
    int64_t cutoff;
    int expected;  // index into `events`, -1: none
  };
  const std::vector<Case> cases = {
      {"before every event", a, kAt - 1, -1},
      {"at the first event", a, kAt, 0},
      {"between events", a, kAt + 9, 0},
      {"tie at the cutoff goes to the larger UUID", a, kAt + 10, 1},
      {"tie before the next event", a, kAt + 19, 1},
      {"latest", a, INT64_MAX, 4},
      {"other assertion", b, kAt + 10, 3},
      {"other assertion before its event", b, kAt + 4, -1},
      {"unknown assertion", v7_of(3), INT64_MAX, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid expected = c.expected < 0 ? Uuid() : events[c.expected].validity_event_uuid;
    for (int order = 0; order < 2; ++order) {
      Events arranged = events;
      if (order == 1) std::reverse(arranged.begin(), arranged.end());
      const auto* found = latest_validity_event(arranged, c.assertion, c.cutoff);
      if (c.expected < 0) {
        EXPECT_EQ(found, nullptr);
      } else {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->validity_event_uuid, expected);
      }
    }
  }
}

std::vector<uint8_t> uuid_bytes(const Uuid& u) { return {u.bytes().begin(), u.bytes().end()}; }



TEST(ValidityCanonicalTest, BytesAndDigestFollowTheLayout) {
  AssertionValidityEvent bare = event(1, v7_of(1), -2);
  bare.valid_from.reset();
  bare.valid_to.reset();
  AssertionValidityEvent full = event(2, v7_of(1), kAt);
  full.valid_from = -1;
  full.valid_to = 0x0102030405060708;
  full.reasoning_uuid = v7_of(44, 0xab);

  std::vector<uint8_t> bare_bytes = uuid_bytes(bare.validity_event_uuid);
  auto append = [](std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
  };
  append(bare_bytes, uuid_bytes(bare.assertion_uuid));
  bare_bytes.push_back(0);
  bare_bytes.push_back(0);
  bare_bytes.push_back(0);
  append(bare_bytes, uuid_bytes(bare.provenance_uuid));
  append(bare_bytes, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe});
  append(bare_bytes, {0, 0, 0, 1});

  std::vector<uint8_t> full_bytes = uuid_bytes(full.validity_event_uuid);
  append(full_bytes, uuid_bytes(full.assertion_uuid));
  append(full_bytes, {1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  append(full_bytes, {1, 1, 2, 3, 4, 5, 6, 7, 8});
  full_bytes.push_back(1);
  append(full_bytes, uuid_bytes(*full.reasoning_uuid));
  append(full_bytes, uuid_bytes(full.provenance_uuid));
  append_be(full_bytes, static_cast<uint64_t>(kAt), 8);
  append(full_bytes, {0, 0, 0, 1});

  ASSERT_EQ(bare_bytes.size(), 63u);
  ASSERT_EQ(full_bytes.size(), 95u);
  EXPECT_EQ(validity_event_canonical_bytes(bare), bare_bytes);
  EXPECT_EQ(validity_event_canonical_bytes(full), full_bytes);

  const Events events = {bare, full};
  const std::string_view domain = "knotwright/assertion-validity";
  EXPECT_EQ(validity_event_digest(events, bare.validity_event_uuid),
            expected_fingerprint(domain, bare_bytes));
  EXPECT_EQ(validity_event_digest(events, full.validity_event_uuid),
            expected_fingerprint(domain, full_bytes));
  EXPECT_EQ(validity_event_fingerprint(full), expected_fingerprint(domain, full_bytes));
  auto unknown = validity_event_digest(events, v7_of(3));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "dangling knowledge reference: validity_event_uuid");
}

Events sample_events() {
  Events events = {event(1, v7_of(1), kAt + 3), event(2, v7_of(1), kAt),
                   event(3, v7_of(2), kAt - 7)};
  events[0].reasoning_uuid = v7_of(60);
  events[1].valid_from.reset();
  events[2].valid_to.reset();
  return events;
}

TEST(ValidityArrowTest, EncodeDecodeRoundTripsInStoredOrder) {
  const Events events = sample_events();  // not in stored order
  auto batch = encode_validity_events(events);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ((*batch)->num_rows(), 3);
  EXPECT_TRUE((*batch)->schema()->Equals(*assertion_validity_schema(), true));
  EXPECT_TRUE((*batch)->column(2)->IsNull(1));
  EXPECT_TRUE((*batch)->column(3)->IsNull(2));
  // An absent reasoning UUID is a null slot holding 16 zero bytes.
  const auto& reasoning = static_cast<const arrow::FixedSizeBinaryArray&>(*(*batch)->column(4));
  ASSERT_TRUE(reasoning.IsNull(1));
  const std::string_view slot(reinterpret_cast<const char*>(reasoning.GetValue(1)), 16);
  EXPECT_EQ(slot, std::string(16, '\0'));

  auto expected = validate_validity_events(events);
  ASSERT_TRUE(expected);
  const std::vector<std::shared_ptr<arrow::RecordBatch>> one = {*batch};
  auto decoded = decode_validity_events(one);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, *expected);

  auto tail = encode_validity_events(std::span(events).subspan(1));
  auto head = encode_validity_events(std::span(events).first(1));
  ASSERT_TRUE(tail && head);
  const std::vector<std::shared_ptr<arrow::RecordBatch>> two = {*tail, *head};
  auto split = decode_validity_events(two);
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(*split, *expected);

  auto none = decode_validity_events({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = encode_validity_events({});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_TRUE((*empty)->schema()->Equals(*assertion_validity_schema(), true));
}

std::shared_ptr<arrow::RecordBatch> with_field(const std::shared_ptr<arrow::RecordBatch>& batch,
                                               int i, std::shared_ptr<arrow::Field> field,
                                               std::shared_ptr<arrow::Array> column = nullptr) {
  auto schema = *batch->schema()->SetField(i, std::move(field));
  auto columns = batch->columns();
  if (column) columns[i] = std::move(column);
  return arrow::RecordBatch::Make(schema, batch->num_rows(), columns);
}

TEST(ValidityArrowTest, DecodeRefusesForeignTables) {
  auto encoded = encode_validity_events(sample_events());
  ASSERT_TRUE(encoded);
  const auto batch = *encoded;
  const auto& schema = *assertion_validity_schema();
  const std::string mismatch = "invalid knowledge assertion_validity.schema: schema mismatch";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<arrow::RecordBatch>()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"as encoded", [&] { return batch; }, ""},
      {"schema metadata",
       [&] { return batch->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"})); },
       mismatch},
      {"nullable provenance",
       [&] { return with_field(batch, 5, schema.field(5)->WithNullable(true)); }, mismatch},
      {"required valid_to",
       [&] { return with_field(batch, 3, schema.field(3)->WithNullable(false)); }, mismatch},
      {"column that disagrees with its schema",
       [&] {
         auto columns = batch->columns();
         columns[2] = *columns[2]->View(arrow::int64());
         return arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), columns);
       },
       "invalid knowledge valid_from: column type mismatch"},
      {"columns swapped",
       [&] {
         auto swapped = *batch->SetColumn(0, schema.field(1), batch->column(1));
         return *swapped->SetColumn(1, schema.field(0), batch->column(0));
       },
       mismatch},
      {"column missing", [&] { return *batch->RemoveColumn(7); }, mismatch},
      {"stored version 2",
       [&] {
         arrow::UInt32Builder b;
         EXPECT_TRUE(b.AppendValues({1, 1, 2}).ok());
         return with_field(batch, 7, schema.field(7), *b.Finish());
       },
       "invalid knowledge assertion_validity.contract_version: unsupported version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {c.make()};
    auto decoded = decode_validity_events(batches);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

constexpr std::string_view kDescriptor =
    "assertion_validity/1|validity_event_uuid:fixed[16]:required|assertion_uuid:fixed[16]:"
    "required|valid_from:timestamp_us_utc:nullable|valid_to:timestamp_us_utc:nullable|"
    "reasoning_uuid:fixed[16]:nullable|provenance_uuid:fixed[16]:required|recorded_at:"
    "timestamp_us_utc:required|contract_version:u32:required";

TEST(ValiditySchemaTest, SchemaFingerprintAndTableSpec) {
  const auto uuid = arrow::fixed_size_binary(16);
  const auto time = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  const auto expected = arrow::schema({
      arrow::field("validity_event_uuid", uuid, false),
      arrow::field("assertion_uuid", uuid, false),
      arrow::field("valid_from", time, true),
      arrow::field("valid_to", time, true),
      arrow::field("reasoning_uuid", uuid, true),
      arrow::field("provenance_uuid", uuid, false),
      arrow::field("recorded_at", time, false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  EXPECT_TRUE(assertion_validity_schema()->Equals(*expected, true))
      << assertion_validity_schema()->ToString();

  ASSERT_EQ(kDescriptor.size(), 302u);
  const std::vector<uint8_t> payload(kDescriptor.begin(), kDescriptor.end());
  EXPECT_EQ(assertion_validity_schema_fingerprint(),
            expected_fingerprint("knotwright/schema", payload));

  const KnowledgeTableSpec spec = assertion_validity_table_spec();
  EXPECT_EQ(spec.namespace_name, "valid_time");
  EXPECT_EQ(spec.table, "assertion_validity_events");
  EXPECT_EQ(spec.schema.get(), assertion_validity_schema().get());
  using Registry = std::pair<std::string_view, uint32_t>;
  EXPECT_EQ(spec.closed_value_registries,
            (std::vector<Registry>{{"assertion_validity_policy", 1}}));
  EXPECT_EQ(spec.sort_keys,
            (std::vector<std::string_view>{"recorded_at", "validity_event_uuid"}));
  EXPECT_EQ(spec.unique_key_columns, std::vector<std::string_view>{"validity_event_uuid"});
  EXPECT_EQ(spec.identity_column, "validity_event_uuid");
  EXPECT_EQ(spec.owner, "knotwright-knowledge");
  EXPECT_EQ(spec.schema_fingerprint, assertion_validity_schema_fingerprint());
  EXPECT_EQ(spec.per_table_number, 781u);
  EXPECT_EQ(spec.row_limit, 1'000'000u);
  EXPECT_EQ(spec.record_version, 1u);
  EXPECT_EQ(spec.capability_version, 1u);
  EXPECT_EQ(spec.fingerprint_domain, FingerprintDomain::kAssertionValidity);
}

}  // namespace
}  // namespace kw::knowledge::validity_records_test
