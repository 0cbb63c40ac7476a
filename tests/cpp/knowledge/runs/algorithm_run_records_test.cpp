/*
 * Pins the rules for algorithm runs and their lifecycle events, from validation and merging
 * through Parquet and Arrow round trips to participant and table descriptions. Small builders make
 * a valid run with its matching start event; table-driven cases then break it and compare the
 * exact error message, so the message texts are part of the contract. Runs and events are
 * validated as one set, because events refer to runs by UUID. The builders draw fresh UUIDs, so a
 * case that needs a shared identity copies it from a record it already holds.
 */
#include "knowledge/runs/algorithm_run_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>

#include "knowledge/runs/algorithm_runs.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"

namespace kw::knowledge::algorithm_run_records_test {
namespace {

// Times count microseconds, so a case that adds 1 moves an event by the smallest step a record can
// express.
constexpr int64_t kStart = 1'700'000'000'000'000;

Uuid v7() { return Uuid::new_v7(); }

// The version sits in the high four bits of byte 6, and the low four are random bits worth
// keeping: with version 4, a byte 0x7a becomes 0x4a.
Uuid with_version(uint8_t version) {
  auto bytes = Uuid::new_v7().bytes();
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | (version << 4));
  return Uuid(bytes);
}

// The braces fill the record by position, so the values must stay in the order of the struct's
// members.
AlgorithmRunRecord run_at(int64_t started_at, std::string descriptor = "descriptor") {
  return {v7(), "rank.pagerank", 1, 1, std::move(descriptor), Sha256Digest{}, v7(),
          started_at, 1};
}

// Start time and provenance are copied because validation compares both with the run. A second
// call gives an equal event under a new event UUID, which the case with two start events depends
// on.
AlgorithmRunEvent start_of(const AlgorithmRunRecord& run) {
  return {v7(), run.run_uuid, AlgorithmRunState::kStarted, std::nullopt, std::nullopt,
          run.started_at, run.provenance_uuid, 1};
}

// The payload follows the state: completed gets a result fingerprint, any other state an error
// code, so this suits terminal states and not started. The provenance is fresh, since a terminal
// event need not share its run's.
AlgorithmRunEvent terminal_of(const AlgorithmRunRecord& run, AlgorithmRunState state,
                              int64_t recorded_at) {
  AlgorithmRunEvent e{v7(), run.run_uuid, state, std::nullopt, std::nullopt, recorded_at, v7(), 1};
  if (state == AlgorithmRunState::kCompleted) {
    e.result_fingerprint = Sha256Digest{};
  } else {
    e.error_code = "KW_EXECUTION";
  }
  return e;
}

TEST(AlgorithmRunRecordsTest, SetValidationRefusesBrokenLifecycles) {
  struct Case {
    const char* name;
    // Changes one valid run with its start event (and, for some cases, more events).
    std::function<void(std::vector<AlgorithmRunRecord>&, std::vector<AlgorithmRunEvent>&)> edit;
    std::string error;  // empty: valid
  };
  using Runs = std::vector<AlgorithmRunRecord>;
  using Events = std::vector<AlgorithmRunEvent>;
  // A shifted start time fails in two ways. One microsecond late breaks the match with the run,
  // while one microsecond early is caught first by the rule that no event precedes its run. The
  // negative start changes run and event together, as does the version-4 run UUID, so that they
  // still match and nothing but the value is judged. Event UUIDs are not held to version 7:
  // version 8 passes.
  const std::vector<Case> cases = {
      {"valid", [](Runs&, Events&) {}, ""},
      {"no start event", [](Runs&, Events& e) { e.clear(); },
       "invalid knowledge started: run requires exactly one start event"},
      {"two matching start events",
       [](Runs& r, Events& e) { e.push_back(start_of(r[0])); },
       "invalid knowledge started: run requires exactly one start event"},
      {"start one microsecond late", [](Runs&, Events& e) { e[0].recorded_at += 1; },
       "invalid knowledge started: start event must match immutable run identity"},
      {"start one microsecond early", [](Runs&, Events& e) { e[0].recorded_at -= 1; },
       "invalid knowledge recorded_at: event precedes run start"},
      {"start under other provenance", [](Runs&, Events& e) { e[0].provenance_uuid = v7(); },
       "invalid knowledge started: start event must match immutable run identity"},
      {"terminal at the start microsecond",
       [](Runs& r, Events& e) {
         // The lower bound is inclusive, so a run may end in the microsecond it starts.
         e.push_back(terminal_of(r[0], AlgorithmRunState::kFailed, kStart));
       },
       ""},
      {"completed and failed",
       [](Runs& r, Events& e) {
         e.push_back(terminal_of(r[0], AlgorithmRunState::kCompleted, kStart + 1));
         e.push_back(terminal_of(r[0], AlgorithmRunState::kFailed, kStart + 2));
       },
       "invalid knowledge terminal: run permits at most one terminal event"},
      {"event of an unknown run",
       [](Runs&, Events& e) {
         // This run is never added to the set, so its event is well formed in itself and fails
         // just on the lookup of its run.
         auto orphan = run_at(kStart);
         e.push_back(terminal_of(orphan, AlgorithmRunState::kFailed, kStart));
       },
       "dangling knowledge reference: run_uuid"},
      {"duplicate run",
       [](Runs& r, Events&) { r.push_back(r[0]); }, "duplicate knowledge identity: run_uuid"},
      {"duplicate event",
       [](Runs& r, Events& e) {
         // As a first terminal event this one would be valid, so the refusal can come from the
         // repeated event UUID alone.
         auto t = terminal_of(r[0], AlgorithmRunState::kFailed, kStart + 1);
         t.event_uuid = e[0].event_uuid;
         e.push_back(t);
       },
       "duplicate knowledge identity: event_uuid"},
      {"run version 2", [](Runs& r, Events&) { r[0].contract_version = 2; },
       "invalid knowledge contract_version: unsupported algorithm-run version"},
      {"event version 2", [](Runs&, Events& e) { e[0].contract_version = 2; },
       "invalid knowledge contract_version: unsupported algorithm-run-event version"},
      {"version-4 run uuid",
       [](Runs& r, Events& e) { r[0].run_uuid = e[0].run_uuid = with_version(4); },
       "invalid knowledge run_uuid: must be UUIDv7"},
      {"version-8 event uuid", [](Runs&, Events& e) { e[0].event_uuid = with_version(8); }, ""},
      {"empty descriptor", [](Runs& r, Events&) { r[0].descriptor.clear(); },
       "invalid knowledge descriptor: must be bounded and non-empty"},
      {"empty algorithm", [](Runs& r, Events&) { r[0].algorithm.clear(); },
       "invalid knowledge algorithm: must be bounded non-empty UTF-8"},
      {"negative start", [](Runs& r, Events& e) { r[0].started_at = e[0].recorded_at = -5; },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run and start event are rebuilt for each case, so no edit carries over into the next.
    const auto run = run_at(kStart);
    Runs runs{run};
    Events events{start_of(run)};
    c.edit(runs, events);
    auto set = validate_algorithm_runs(runs, events);
    if (c.error.empty()) {
      EXPECT_TRUE(set) << set.error().message();
    } else {
      // ASSERT leaves the whole test here, because the next line reads an error that a valid
      // result does not have.
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message(), c.error);
    }
  }
}

TEST(AlgorithmRunRecordsTest, EventPayloadFollowsTheState) {
  struct Case {
    AlgorithmRunState state;
    bool fingerprint;
    std::optional<std::string> code;
    std::string error;
  };
  // The form of the error code is checked before the state rule: started with "KW" reports the
  // code, although started may carry no code at all. A present but empty code is not the same as
  // none and is refused, while the bare prefix "KW_" is enough. "KW_X" on a completed event is
  // well formed and so reaches the state rule.
  const std::vector<Case> cases = {
      {AlgorithmRunState::kStarted, false, std::nullopt, ""},
      {AlgorithmRunState::kStarted, false, std::string("KW"),
       "invalid knowledge error_code: must be a bounded stable KW_ code"},
      {AlgorithmRunState::kStarted, false, std::string(""),
       "invalid knowledge error_code: must be a bounded stable KW_ code"},
      {AlgorithmRunState::kStarted, true, std::nullopt,
       "invalid knowledge state: started has no terminal payload"},
      {AlgorithmRunState::kCompleted, true, std::nullopt, ""},
      {AlgorithmRunState::kCompleted, true, std::string("KW_X"),
       "invalid knowledge state: completed requires only a result fingerprint"},
      {AlgorithmRunState::kCompleted, false, std::nullopt,
       "invalid knowledge state: completed requires only a result fingerprint"},
      {AlgorithmRunState::kFailed, false, std::string("KW_"), ""},
      {AlgorithmRunState::kCancelled, false, std::string("kw_cancelled"),
       "invalid knowledge error_code: must be a bounded stable KW_ code"},
      {AlgorithmRunState::kInterrupted, false, std::string("KW_INTERRUPTED"), ""},
      {AlgorithmRunState::kInterrupted, true, std::string("KW_INTERRUPTED"),
       "invalid knowledge state: non-success terminal requires only an error code"},
      {AlgorithmRunState::kFailed, false, std::nullopt,
       "invalid knowledge state: non-success terminal requires only an error code"},
  };
  for (const auto& c : cases) {
    // The fingerprint flag is not in this label, so the two completed rows without a code print
    // alike.
    SCOPED_TRACE(std::string(algorithm_run_state_name(c.state)) + " " + c.code.value_or("-"));
    auto event = AlgorithmRunEvent::make(
        v7(), v7(), c.state, c.fingerprint ? std::optional(Sha256Digest{}) : std::nullopt,
        c.code, kStart, v7());
    if (c.error.empty()) {
      EXPECT_TRUE(event) << event.error().message();
    } else {
      ASSERT_FALSE(event);
      EXPECT_EQ(event.error().message(), c.error);
    }
  }
}

TEST(AlgorithmRunRecordsTest, RowLimitComesBeforeAnyRecordCheck) {
  // These default records also share one run UUID, so either a field check or the duplicate check
  // would fire if it ran before the count. One row above the limit gives the 1000001 in the
  // message.
  std::vector<AlgorithmRunRecord> runs(kAlgorithmRunRowLimit + 1);  // all invalid
  auto set = validate_algorithm_runs(std::move(runs), {});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "knowledge algorithm_runs row limit exceeded: observed 1000001, limit 1000000");
  EXPECT_EQ(knowledge_error_to_api_error(set.error()).code(), "KW_RESOURCE_LIMIT");
}

TEST(AlgorithmRunRecordsTest, MergeReplaysEqualRecordsAndRefusesChangedOnes) {
  const auto run = run_at(kStart);
  auto committed = validate_algorithm_runs({run}, {start_of(run)});
  ASSERT_TRUE(committed);
  auto replay = merge_algorithm_runs(*committed, *committed);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *committed);

  auto changed = run;
  changed.descriptor = "other";
  // The incoming set is given as runs, then events. The changed run comes without its start event,
  // yet the conflict is what gets reported, so identities are compared before the lifecycle is
  // validated.
  auto conflict = merge_algorithm_runs(*committed, {{changed}, {}});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "knowledge idempotency conflict: run_uuid");
  EXPECT_EQ(knowledge_error_to_api_error(conflict.error()).code(), "KW_IDEMPOTENCY_CONFLICT");

  // Another run whose start reuses the committed start's event UUID.
  const auto other = run_at(kStart + 10);
  auto other_start = start_of(other);
  other_start.event_uuid = committed->events[0].event_uuid;
  auto reused = merge_algorithm_runs(*committed, {{other}, {other_start}});
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message(), "knowledge idempotency conflict: event_uuid");

  // A second terminal event passes the merge's identity step and fails validation.
  auto closed = merge_algorithm_runs(
      *committed, {{}, {terminal_of(run, AlgorithmRunState::kCompleted, kStart + 1)}});
  // The incoming set holds a terminal event and no run, so its reference must be resolved against
  // the committed runs.
  ASSERT_TRUE(closed);
  auto twice = merge_algorithm_runs(
      *closed, {{}, {terminal_of(run, AlgorithmRunState::kFailed, kStart + 2)}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "invalid knowledge terminal: run permits at most one terminal event");
  // Merging returns a new set: after the successful merge above, the committed one still has just
  // its start event.
  EXPECT_EQ(committed->events.size(), 1u);
}

// The set of three runs with their events, shuffled; validation puts them in canonical order.
AlgorithmRunSet sample_set() {
  // The start times are out of order, so a result that was never sorted cannot pass for a
  // canonical one. The cancelled event of b also comes before its start event in the input, which
  // shows that lifecycle checks do not depend on input order.
  const auto a = run_at(kStart + 5);
  const auto b = run_at(-3);
  const auto c = run_at(kStart);
  auto set = validate_algorithm_runs(
      {a, b, c}, {start_of(a), terminal_of(b, AlgorithmRunState::kCancelled, 7), start_of(b),
                  start_of(c), terminal_of(c, AlgorithmRunState::kCompleted, kStart + 9)});
  // ASSERT macros work just in functions that return void, hence EXPECT in this helper.
  EXPECT_TRUE(set) << set.error().message();
  return *set;
}

TEST(AlgorithmRunRecordsTest, ParquetRoundTripGivesBackTheSet) {
  const auto set = sample_set();
  ASSERT_EQ(set.runs.size(), 3u);
  EXPECT_EQ(set.runs[0].started_at, -3);
  auto staged = encode_algorithm_run_participants(set);
  ASSERT_TRUE(staged) << staged.error();
  // Runs come first and events second, and the indexes below rely on it. The events table has 5
  // rows: three starts and two terminals.
  ASSERT_EQ(staged->size(), 2u);
  EXPECT_EQ((*staged)[0].record_family_id, "algorithm_runs");
  EXPECT_EQ((*staged)[0].schema_fingerprint, algorithm_run_schema_fingerprint());
  EXPECT_EQ((*staged)[1].row_count, 5u);
  auto runs = read_participant_batches((*staged)[0].bytes);
  auto events = read_participant_batches((*staged)[1].bytes);
  ASSERT_TRUE(runs && events);
  ASSERT_FALSE(runs->empty());
  // The second argument makes Arrow compare metadata too. That matters because decoding refuses a
  // table whose schema metadata differs.
  EXPECT_TRUE((*runs)[0]->schema()->Equals(*algorithm_run_schema(), true));
  auto decoded = decode_algorithm_runs(*runs, *events);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, set);

  // No batches at all means an empty set, not a schema mismatch.
  auto empty = decode_algorithm_runs({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->runs.empty() && empty->events.empty());
}

TEST(AlgorithmRunRecordsTest, DecodingRefusesForeignTables) {
  const auto set = sample_set();
  auto runs = *encode_algorithm_runs(set.runs);
  auto events = *encode_algorithm_run_events(set.events);
  struct Case {
    const char* name;
    std::function<std::pair<std::shared_ptr<arrow::RecordBatch>,
                            std::shared_ptr<arrow::RecordBatch>>()>
        make;
    std::string error;
  };
  // Rebuilds the state column with the same type and replaces the text of started rows, so the
  // schema check passes and the value check is reached. SetColumn returns a new batch and leaves
  // the shared one as it was for the other cases.
  const auto state_column = [&](const std::string& replaced) {
    arrow::StringBuilder b;
    for (const auto& e : set.events) {
      auto text = std::string(algorithm_run_state_name(e.state));
      EXPECT_TRUE(b.Append(text == "started" ? replaced : text).ok());
    }
    return *events->SetColumn(2, events->schema()->field(2), *b.Finish());
  };
  const std::vector<Case> cases = {
      {"schema metadata",
       [&] {
         return std::pair(runs->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"})),
                          events);
       },
       "invalid knowledge algorithm_runs: schema mismatch"},
      {"state in other case", [&] { return std::pair(runs, state_column("Started")); },
       "invalid knowledge state: unknown closed value"},
      {"nullable run column",
       [&] {
         // The data stays the same and holds no nulls; the declared nullability is enough for a
         // mismatch.
         auto schema = *runs->schema()->SetField(
             0, runs->schema()->field(0)->WithNullable(true));
         return std::pair(arrow::RecordBatch::Make(schema, runs->num_rows(), runs->columns()),
                          events);
       },
       "invalid knowledge algorithm_runs: schema mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [r, e] = c.make();
    const std::shared_ptr<arrow::RecordBatch> run_batches[] = {r};
    const std::shared_ptr<arrow::RecordBatch> event_batches[] = {e};
    auto decoded = decode_algorithm_runs(run_batches, event_batches);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

TEST(AlgorithmRunRecordsTest, ParticipantContractAndPages) {
  auto staged = encode_algorithm_run_participants(sample_set());
  ASSERT_TRUE(staged);
  const auto& p = (*staged)[0];
  const storage::LoadedParticipant good{p.capability_id, p.record_family_id, "parquet", p.bytes,
                                        p.schema_fingerprint, p.row_count, 1, 1};
  // The unedited participant has to pass first, or the refusals below would not show that the
  // single edit caused them.
  EXPECT_TRUE(check_knowledge_participant_contract(good, "algorithm_runs"));
  struct Case {
    const char* name;
    std::function<void(storage::LoadedParticipant&)> edit;
  };
  const std::vector<Case> cases = {
      {"fingerprint", [](auto& l) { l.schema_fingerprint[0] ^= 1; }},
      {"encoding", [](auto& l) { l.encoding = "arrow"; }},
      {"record version", [](auto& l) { l.record_version = 2; }},
      {"capability version", [](auto& l) { l.capability_version = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broken = good;
    c.edit(broken);
    auto st = check_knowledge_participant_contract(broken, "algorithm_runs");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unsupported knowledge participant contract");
  }
  // This error carries its code directly, unlike the set errors above, which are mapped by
  // knowledge_error_to_api_error. The test fixes the prefix and leaves the rest of the text free.
  auto garbage = read_participant_batches("not parquet");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("invalid knowledge parquet: "));
  EXPECT_EQ(garbage.error().code(), "KW_VALIDATION");
}

TEST(AlgorithmRunRecordsTest, TableSpecsHoldBothRunTables) {
  const auto runs = knowledge_table_spec("algorithm_runs", "test");
  const auto events = knowledge_table_spec("algorithm_run_events", "test");
  // Comparing pointers shows that the spec shares the one schema object and does not build an
  // equal copy.
  EXPECT_EQ(runs.schema.get(), algorithm_run_schema().get());
  EXPECT_EQ(events.schema_fingerprint, algorithm_run_event_schema_fingerprint());
  EXPECT_NE(runs.schema_fingerprint, events.schema_fingerprint);
  EXPECT_EQ(events.namespace_name, "knowledge");
}

}  // namespace
}  // namespace kw::knowledge::algorithm_run_records_test
