/*
 * Checks that provenance records are validated, sorted, merged and carried through Arrow batches
 * without loss. Events are made first, since a lineage record refers to its event by the UUID
 * derived for it; validation then turns loose vectors into a ProvenanceSet in canonical order, and
 * merging and encoding start from such a set. Decoding applies the same rules, so its failures can
 * read like those of validation. Several tables break sound records in one or two places and
 * expect the error text of the fault that comes first in row order.
 */
#include "provenance/provenance_set.h"
#include "provenance/provenance_validation.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace kw::provenance::provenance_set_test {
namespace {

Uuid filled(uint8_t b) {
  Uuid::Bytes bytes;
  bytes.fill(b);
  return Uuid(bytes);
}

// op fills all 16 bytes of the operation UUID, so it must not be 0, which make() refuses as nil.
// Events with the same op and different kinds belong to one operation; the actor stays absent.
ProvenanceEvent event(uint8_t op, ProvenanceEventKind kind, int64_t at) {
  return ProvenanceEvent::make(filled(op), kind, std::nullopt, at).value();
}

LineageRecord lineage(const ProvenanceEvent& e, uint8_t subject, LineageRole role,
                      uint32_t ordinal) {
  return LineageRecord::make(e.provenance_uuid, filled(subject), LineageSubjectKind::kNode, role,
                             ordinal)
      .value();
}

std::string error_of(const ProvenanceResult<ProvenanceSet>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(ProvenanceSetTest, ValidationRulesAndCanonicalOrder) {
  const auto late = event(1, ProvenanceEventKind::kCreateNode, 20);
  const auto early = event(2, ProvenanceEventKind::kCreateEdge, 10);
  const auto out = lineage(late, 9, LineageRole::kOutput, 0);
  const auto in = lineage(late, 8, LineageRole::kInput, 5);
  const auto first = lineage(early, 7, LineageRole::kOutput, 0);
  // The input is unsorted: time 10 has to move before time 20, and the record of the earlier event
  // leads. Within late, in with ordinal 5 precedes out with ordinal 0, so the ordinal alone does
  // not decide.
  const auto set = validate_provenance_records({late, early}, {out, in, first}).value();
  EXPECT_EQ(set.events, (std::vector<ProvenanceEvent>{early, late}));
  EXPECT_EQ(set.lineage, (std::vector<LineageRecord>{first, in, out}));

  auto tampered = late;
  tampered.actor_uuid = filled(3);
  auto wrong_version = out;
  wrong_version.contract_version = 2;
  struct Case {
    std::string name;
    std::vector<ProvenanceEvent> events;
    std::vector<LineageRecord> lineage;
    std::string text;
  };
  // Row order decides between two faults. In {first, out, slot 0 again} row 0 dangles, as early is
  // not among the events, and wins over the repeat at row 2; with first moved to the end, the
  // repeat at row 1 wins. A record given twice also repeats its slot, or its operation and kind,
  // but is reported under its own UUID.
  const std::vector<Case> cases = {
      {"same operation and kind", {late, event(1, ProvenanceEventKind::kCreateNode, 99)}, {},
       "duplicate provenance identity: operation_uuid/event_kind"},
      {"repeated event", {late, late}, {}, "duplicate provenance identity: provenance_uuid"},
      {"tampered actor", {tampered}, {},
       "invalid provenance provenance_uuid: does not match canonical event"},
      {"dangling lineage", {}, {out}, "dangling provenance reference: provenance_uuid"},
      {"repeated slot", {late}, {out, lineage(late, 6, LineageRole::kOutput, 0)},
       "duplicate provenance identity: role/ordinal"},
      {"a fault before a repeated slot is reported first", {late},
       {first, out, lineage(late, 6, LineageRole::kOutput, 0)},
       "dangling provenance reference: provenance_uuid"},
      {"a repeated slot before a later fault is reported first", {late},
       {out, lineage(late, 6, LineageRole::kOutput, 0), first},
       "duplicate provenance identity: role/ordinal"},
      {"repeated lineage record", {late}, {in, out, in},
       "duplicate provenance identity: lineage_uuid"},
      {"a fault before a repeated lineage record is reported first", {late},
       {out, first, out}, "dangling provenance reference: provenance_uuid"},
      {"lineage version", {late}, {wrong_version},
       "invalid provenance lineage.contract_version: unsupported version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_provenance_records(c.events, c.lineage)), c.text) << c.name;
    // Records fresh from their constructors skip only the rebuild of their identities.
    if (c.name == "tampered actor") continue;
    EXPECT_EQ(error_of(validate_constructed_provenance_records(c.events, c.lineage)), c.text)
        << c.name;
  }
  // The shorter path sorts as well: the same unsorted input gives an equal set.
  EXPECT_EQ(validate_constructed_provenance_records({late, early}, {out, in, first}).value(), set);
  // One row over the limit. Default events are equal to one another and would fail as duplicates,
  // so this text shows that the count is checked before the rows.
  std::vector<ProvenanceEvent> too_many(kProvenanceRowLimit + 1);
  EXPECT_EQ(error_of(validate_provenance_records(std::move(too_many), {})),
            "provenance events row limit exceeded: observed 1000001, limit 1000000");
}

// A large table is checked in ranges side by side; the fault reported is still the first one
// in the table's order, wherever the ranges split it.
TEST(ProvenanceSetTest, LargeTablesReportTheirFirstFault) {
  const auto e = event(1, ProvenanceEventKind::kCreateNode, 20);
  const auto other = event(2, ProvenanceEventKind::kCreateEdge, 10);
  constexpr uint32_t kRows = 50'000;
  std::vector<LineageRecord> rows;
  rows.reserve(kRows);
  for (uint32_t i = 0; i < kRows; ++i) {
    Uuid::Bytes subject{};
    // Copies i into the first four bytes, giving 50,000 different subjects; byte 15, set below,
    // keeps the subject of row 0 from being nil.
    std::memcpy(subject.data(), &i, sizeof i);
    subject[15] = 1;
    rows.push_back(LineageRecord::make(e.provenance_uuid, Uuid(subject), LineageSubjectKind::kNode,
                                       LineageRole::kOutput, i)
                       .value());
  }
  // The undamaged table must pass first, otherwise the texts below could come from the rows
  // themselves. It also shows that other, an event without lineage, is accepted.
  ASSERT_TRUE(validate_provenance_records({e, other}, rows));
  using Break = std::function<void(LineageRecord&)>;
  const Break wrong_version = [](LineageRecord& l) { l.contract_version = 2; };
  // No event has this UUID. The change also makes the stored lineage_uuid stale, yet the dangling
  // text is expected, so within a row the reference is checked before the identity.
  const Break dangling = [](LineageRecord& l) { l.provenance_uuid = filled(0x77); };
  const Break renamed = [](LineageRecord& l) { l.lineage_uuid = filled(0x55); };
  // Points at an event that exists, so the reference check passes and the fault shows when
  // lineage_uuid is derived again from the changed fields.
  const Break other_event = [&](LineageRecord& l) { l.provenance_uuid = other.provenance_uuid; };
  struct Case {
    std::string name;
    std::vector<std::pair<size_t, Break>> breaks;
    std::string text;
  };
  // The numbers are row indexes, and the lowest broken row has to win whatever its kind of fault.
  // The pair 8,200 and 8,190 is listed with the higher row first, so neither the order of the
  // breaks nor the range that finishes first may decide; kRows - 1 covers the end of the last
  // range.
  const std::vector<Case> cases = {
      {"version before a later dangling record", {{30'000, wrong_version}, {45'000, dangling}},
       "invalid provenance lineage.contract_version: unsupported version"},
      {"dangling before a later version", {{12'000, dangling}, {40'000, wrong_version}},
       "dangling provenance reference: provenance_uuid"},
      {"either side of a range boundary", {{8'200, renamed}, {8'190, dangling}},
       "dangling provenance reference: provenance_uuid"},
      {"only the last record", {{kRows - 1, renamed}},
       "invalid provenance lineage_uuid: does not match canonical lineage"},
      {"a rebuilt identity that does not match before a later fault",
       {{20'000, other_event}, {49'000, wrong_version}},
       "invalid provenance lineage_uuid: does not match canonical lineage"},
  };
  for (const auto& c : cases) {
    auto broken = rows;
    for (const auto& [at, apply] : c.breaks) apply(broken[at]);
    EXPECT_EQ(error_of(validate_provenance_records({e, other}, broken)), c.text) << c.name;
  }
}

// One event's canonical output records, one subject and ordinal each.
std::vector<LineageRecord> outputs_of(const ProvenanceEvent& e, uint32_t rows) {
  std::vector<LineageRecord> out;
  out.reserve(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    Uuid::Bytes subject{};
    std::memcpy(subject.data(), &i, sizeof i);
    subject[15] = 1;
    out.push_back(LineageRecord::make(e.provenance_uuid, Uuid(subject), LineageSubjectKind::kNode,
                                      LineageRole::kOutput, i)
                      .value());
  }
  return out;
}

// Past the size at which repeated identities and slots are searched in buckets side by side.
TEST(ProvenanceSetTest, ManyRecordsReportTheFirstRepeat) {
  const auto e = event(1, ProvenanceEventKind::kCreateNode, 20);
  constexpr uint32_t kRows = 70'000;
  const auto rows = outputs_of(e, kRows);
  ASSERT_TRUE(validate_provenance_records({e}, rows));
  using Break = std::function<void(std::vector<LineageRecord>&)>;
  const auto copy = [](size_t from, size_t to) -> Break {
    // Captured by value, because the returned function outlives the arguments from and to. The
    // whole record is copied, so identity and slot repeat together, and the identity is the one
    // reported.
    return [=](std::vector<LineageRecord>& r) { r[to] = r[from]; };
  };
  // Another subject in the slot of ordinal `ordinal`: a canonical record, a repeated slot.
  const auto take_slot = [&](size_t at, uint32_t ordinal) -> Break {
    return [=](std::vector<LineageRecord>& r) {
      // make() derives a matching identity, so the record passes the checks on a single row, and
      // the fault is found by comparing it with the row that holds the ordinal.
      r[at] = LineageRecord::make(e.provenance_uuid, filled(0x42), LineageSubjectKind::kNode,
                                  LineageRole::kOutput, ordinal)
                  .value();
    };
  };
  const Break wrong_version = [](std::vector<LineageRecord>& r) { r[50'000].contract_version = 2; };
  struct Case {
    std::string name;
    std::vector<Break> breaks;
    std::string text;
  };
  // A repeat counts at the later of the two rows. take_slot(40'000, 100) clashes with row 100 but
  // is a fault at row 40,000, ahead of the copy at 60,000. copy(69'000, 10) rewrites row 10, yet
  // the fault lies at row 69,000, so the wrong version at row 50,000 comes first.
  const std::vector<Case> cases = {
      {"a copy far after its original", {copy(5'000, 60'000)},
       "duplicate provenance identity: lineage_uuid"},
      {"a taken slot before a later copy", {take_slot(40'000, 100), copy(5'000, 60'000)},
       "duplicate provenance identity: role/ordinal"},
      {"a copy before a later taken slot", {copy(20, 30'000), take_slot(65'000, 7)},
       "duplicate provenance identity: lineage_uuid"},
      {"the earlier holder of a repeat is not the fault", {copy(69'000, 10), wrong_version},
       "invalid provenance lineage.contract_version: unsupported version"},
  };
  for (const auto& c : cases) {
    auto broken = rows;
    for (const auto& apply : c.breaks) apply(broken);
    EXPECT_EQ(error_of(validate_provenance_records({e}, broken)), c.text) << c.name;
  }
}

// Many rows over two batches decode in ranges side by side: the records, and the first bad row's
// fault, are those of one pass in order.
TEST(ProvenanceSetTest, ManyRowsDecodeAsInOnePass) {
  const auto e = event(1, ProvenanceEventKind::kCreateNode, 20);
  constexpr uint32_t kRows = 70'000;
  const auto set = validate_provenance_records({e}, outputs_of(e, kRows)).value();
  const auto events = encode_provenance_event_batch(set).value();
  const auto lines = encode_lineage_batch(set).value();
  const std::vector<std::shared_ptr<arrow::RecordBatch>> ev = {events};
  // Two uneven batches of 30,000 and 40,000 rows. Slice shares the buffers, and the second batch
  // starts at an offset that decoding has to honour to give back set.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> halves = {lines->Slice(0, 30'000),
                                                                   lines->Slice(30'000)};
  EXPECT_EQ(decode_provenance_records(ev, halves).value(), set);

  const int role = lines->schema()->GetFieldIndex("role");
  // The role column with a null at `null_at` and an unknown value at `unknown_at`.
  const auto roles_with = [&](int64_t null_at, int64_t unknown_at) {
    arrow::StringBuilder b;
    for (int64_t i = 0; i < lines->num_rows(); ++i) {
      const auto st = i == null_at      ? b.AppendNull()
                      : i == unknown_at ? b.Append("outputs")
                                        : b.Append("output");
      EXPECT_TRUE(st.ok());
    }
    // SetColumn returns a new batch and leaves lines as it was; reusing the field keeps the
    // schema, so decoding gets past the schema check to the values.
    return lines->SetColumn(role, lines->schema()->field(role), b.Finish().ValueOrDie())
        .ValueOrDie();
  };
  struct Case {
    std::string name;
    int64_t null_at;
    int64_t unknown_at;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"null first", 60'000, 65'000, "invalid provenance role: null is forbidden"},
      {"unknown first", 65'000, 20'000, "invalid provenance role: unknown closed value"},
  };
  for (const auto& c : cases) {
    const std::vector<std::shared_ptr<arrow::RecordBatch>> ln = {roles_with(c.null_at, c.unknown_at)};
    EXPECT_EQ(error_of(decode_provenance_records(ev, ln)), c.text) << c.name;
  }
}

TEST(ProvenanceSetTest, MergeIsIdempotentPerOperation) {
  const auto a = event(1, ProvenanceEventKind::kCreateNode, 5);
  const auto b = event(2, ProvenanceEventKind::kCreateNode, 6);
  const auto la = lineage(a, 9, LineageRole::kOutput, 0);
  const auto lb = lineage(b, 8, LineageRole::kOutput, 0);
  const auto base = validate_provenance_records({a}, {la}).value();
  // Merging a set with itself adds nothing: an operation already recorded with the same events and
  // lineage is recognised, so a retry leaves the set unchanged.
  EXPECT_EQ(merge_provenance_records(base, base).value(), base);
  EXPECT_EQ(merge_provenance_records(base, ProvenanceSet{}).value(), base);
  const auto grown = merge_provenance_records(base, validate_provenance_records({b}, {lb}).value());
  EXPECT_EQ(grown.value().events.size(), 2u);

  // extra is sound on its own, with a free slot, so validation accepts it and the refusal comes
  // from merging: a recorded operation cannot gain lineage.
  const auto extra = lineage(a, 7, LineageRole::kOutput, 1);
  EXPECT_EQ(error_of(merge_provenance_records(base, validate_provenance_records({a}, {la, extra})
                                                         .value())),
            "provenance idempotency conflict: operation_uuid");
  EXPECT_EQ(error_of(merge_provenance_records(
                base, validate_provenance_records({event(1, ProvenanceEventKind::kCreateNode, 6)},
                                                  {})
                          .value())),
            "provenance idempotency conflict: operation_uuid");
}

TEST(ProvenanceSetTest, MergeMatchesOperationsAcrossBothSides) {
  const auto a = event(1, ProvenanceEventKind::kCreateNode, 5);
  const auto b = event(2, ProvenanceEventKind::kCreateNode, 6);
  const auto b_edge = event(2, ProvenanceEventKind::kCreateEdge, 6);
  const auto c = event(3, ProvenanceEventKind::kCreateNode, 7);
  const auto la = lineage(a, 9, LineageRole::kOutput, 0);
  const auto lb = lineage(b, 8, LineageRole::kOutput, 0);
  const auto lb_edge = lineage(b_edge, 8, LineageRole::kInput, 0);
  const auto lc = lineage(c, 7, LineageRole::kOutput, 0);
  // Time 6 is also that of b and b_edge, so appending after the last existing event is not sure to
  // give canonical order; the tie has to be settled the way validation settles it.
  const auto tied = event(4, ProvenanceEventKind::kCreateNode, 6);
  const auto ltied = lineage(tied, 6, LineageRole::kOutput, 0);
  const auto existing =
      validate_provenance_records({a, b, b_edge}, {la, lb, lb_edge}).value();
  struct Case {
    std::string name;
    std::vector<ProvenanceEvent> events;
    std::vector<LineageRecord> lineage;
    std::string text;
    size_t merged_events;
    size_t merged_lineage;
  };
  // existing holds three events and three records. A new operation adds one of each, giving 4 and
  // 4, and repeating operation 2 in full adds none. Repeating part of it, b without b_edge or the
  // events without lb_edge, is a conflict, even when the incoming set also brings a new operation.
  const std::vector<Case> cases = {
      {"a recorded operation beside a new one", {c, b, b_edge}, {lc, lb, lb_edge}, "ok", 4, 4},
      {"a new operation after the last event", {c}, {lc}, "ok", 4, 4},
      {"a new operation at the time of the last event", {tied}, {ltied}, "ok", 4, 4},
      {"a new operation after a recorded one", {c, event(2, ProvenanceEventKind::kCreateNode, 9)},
       {lc}, "provenance idempotency conflict: operation_uuid", 0, 0},
      {"a new operation ordered before a changed one", {c, event(1, ProvenanceEventKind::kCreateNode, 8)},
       {lc}, "provenance idempotency conflict: operation_uuid", 0, 0},
      {"a recorded operation without its lineage", {c, b, b_edge}, {lc, lb},
       "provenance idempotency conflict: operation_uuid", 0, 0},
      {"a recorded operation with one of its two events", {b}, {lb},
       "provenance idempotency conflict: operation_uuid", 0, 0},
  };
  for (const auto& c : cases) {
    const auto incoming = validate_provenance_records(c.events, c.lineage).value();
    const auto merged = merge_provenance_records(existing, incoming);
    EXPECT_EQ(error_of(merged), c.text) << c.name;
    if (!merged) continue;
    EXPECT_EQ(merged->events.size(), c.merged_events) << c.name;
    EXPECT_EQ(merged->lineage.size(), c.merged_lineage) << c.name;
    // Validating the merged records again must change nothing, which shows that merging returned
    // them in canonical order with the rules kept.
    EXPECT_EQ(merged.value(), validate_provenance_records(merged->events, merged->lineage).value())
        << c.name;
  }
}

TEST(ProvenanceSetTest, TablesRoundTripAndAreNotTakenOnFaith) {
  const auto a = event(1, ProvenanceEventKind::kCreateNode, -1);
  auto with_actor = ProvenanceEvent::make(filled(2), ProvenanceEventKind::kDelete, filled(4), 3)
                        .value();
  const auto set =
      validate_provenance_records({a, with_actor}, {lineage(a, 9, LineageRole::kInput, 2)})
          .value();
  const auto events = encode_provenance_event_batch(set).value();
  const auto lines = encode_lineage_batch(set).value();
  EXPECT_TRUE(events->schema()->Equals(*provenance_event_schema(), true));
  // The one null belongs to a, which has no actor: absence is stored as null and not as a nil
  // UUID.
  EXPECT_EQ(events->GetColumnByName("actor_uuid")->null_count(), 1);
  const std::vector<std::shared_ptr<arrow::RecordBatch>> ev = {events};
  const std::vector<std::shared_ptr<arrow::RecordBatch>> ln = {lines};
  EXPECT_EQ(decode_provenance_records(ev, ln).value(), set);
  EXPECT_EQ(decode_provenance_records({}, {}).value(), ProvenanceSet{});
  // Decoding validates across the two tables, so a lineage batch without its events is refused
  // even though its rows decode when the events are given.
  EXPECT_EQ(error_of(decode_provenance_records({}, ln)),
            "dangling provenance reference: provenance_uuid");

  struct Case {
    std::string name;
    std::shared_ptr<arrow::RecordBatch> batch;
    std::string text;
  };
  auto meta = arrow::key_value_metadata({"x"}, {"y"});
  // Reuses the schema and the other columns, so the kind text is what differs: "create_node " has
  // a trailing blank and is refused, not trimmed. The column needs two values to match num_rows.
  auto bad_kind = arrow::RecordBatch::Make(
      events->schema(), events->num_rows(),
      {events->column(0), events->column(1),
       arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["create_node ", "delete"])").ValueOrDie(),
       events->column(3), events->column(4), events->column(5)});
  const std::vector<Case> cases = {
      {"extra metadata", events->ReplaceSchemaMetadata(meta),
       "invalid provenance event.schema: schema mismatch"},
      {"trailing blank kind", bad_kind, "invalid provenance event_kind: unknown closed value"},
  };
  for (const auto& c : cases) {
    const std::vector<std::shared_ptr<arrow::RecordBatch>> in = {c.batch};
    EXPECT_EQ(error_of(decode_provenance_records(in, {})), c.text) << c.name;
  }
}

}  // namespace
}  // namespace kw::provenance::provenance_set_test
