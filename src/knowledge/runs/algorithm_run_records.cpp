/*
 * Builds, validates, merges, encodes and decodes algorithm runs and the events that record their
 * states. Decoding and merging both end in validate_algorithm_runs, which sorts the two lists,
 * checks the records again, ties events to their runs and counts starts and terminals. The make
 * functions see one record at a time, so rules that span records are settled only in that
 * validation. Encoding writes records in the order given, without these checks. Decoders, encoders
 * and the two descriptors near the end share one column order and must change together.
 */
#include "knowledge/runs/algorithm_run_records.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "contract/hashing/fingerprint.h"
#include "knowledge/record_contract.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kRunsTable = "algorithm_runs";
constexpr std::string_view kEventsTable = "algorithm_run_events";
constexpr size_t kTextLimit = kCanonicalTextLimit;
constexpr size_t kBinaryLimit = kCanonicalBinaryLimit;
// The position links a name to its state: algorithm_run_state_name indexes by the state's number,
// and the parser casts the position back. "failed" is at 2, so it must belong to the enumerator
// with value 2.
constexpr std::array<std::string_view, 5> kStateNames = {"started", "completed", "failed",
                                                         "cancelled", "interrupted"};

// The run constructor's checks, in their order: identities, then texts and versions.
std::optional<KnowledgeError> check_run(const AlgorithmRunRecord& r) {
  if (r.run_uuid.is_nil()) return KnowledgeError::invalid_field("run_uuid", "must not be nil");
  if (r.run_uuid.version() != 7) {
    return KnowledgeError::invalid_field("run_uuid", "must be UUIDv7");
  }
  // Provenance may be a UUID of any version, but not nil; only the run's own identity must be
  // version 7.
  if (r.provenance_uuid.is_nil()) {
    return KnowledgeError::invalid_field("provenance_uuid", "must not be nil");
  }
  // The limit counts bytes, not characters, and a name of exactly kTextLimit bytes passes.
  if (r.algorithm.empty() || r.algorithm.size() > kTextLimit) {
    return KnowledgeError::invalid_field("algorithm", "must be bounded non-empty UTF-8");
  }
  if (r.algorithm_version != 1) {
    return KnowledgeError::invalid_field("algorithm_version", "unsupported version");
  }
  if (r.descriptor_version != 1) {
    return KnowledgeError::invalid_field("descriptor_version", "unsupported version");
  }
  if (r.descriptor.empty() || r.descriptor.size() > kBinaryLimit) {
    return KnowledgeError::invalid_field("descriptor", "must be bounded and non-empty");
  }
  // The contract version is not tested here. The make function sets it to 1, and
  // validate_algorithm_runs tests it for records that were filled in another way.
  return std::nullopt;
}

// The event constructor's identity checks.
std::optional<KnowledgeError> check_event_identities(const AlgorithmRunEvent& e) {
  // An event's own UUID may be of any version, while run_uuid must be version 7 because it has to
  // name a run, whose identity follows that rule.
  if (e.event_uuid.is_nil()) return KnowledgeError::invalid_field("event_uuid", "must not be nil");
  if (e.run_uuid.is_nil()) return KnowledgeError::invalid_field("run_uuid", "must not be nil");
  if (e.run_uuid.version() != 7) {
    return KnowledgeError::invalid_field("run_uuid", "must be UUIDv7");
  }
  if (e.provenance_uuid.is_nil()) {
    return KnowledgeError::invalid_field("provenance_uuid", "must not be nil");
  }
  return std::nullopt;
}

// The event constructor's payload checks: the error code, then what each state carries.
std::optional<KnowledgeError> check_event_payload(const AlgorithmRunEvent& e) {
  // An absent code passes here; whether it may be absent depends on the state below. The shortest
  // code that passes is the three-byte prefix itself.
  if (e.error_code && (e.error_code->size() < 3 || e.error_code->size() > kTextLimit ||
                       !e.error_code->starts_with("KW_"))) {
    return KnowledgeError::invalid_field("error_code", "must be a bounded stable KW_ code");
  }
  // The two optional fields must fit the state: neither for started, only the fingerprint for
  // completed, only the code for failed, cancelled and interrupted. A failed event that carries
  // both is therefore refused, as is a completed one that carries neither.
  switch (e.state) {
    case AlgorithmRunState::kStarted:
      if (e.result_fingerprint || e.error_code) {
        return KnowledgeError::invalid_field("state", "started has no terminal payload");
      }
      break;
    case AlgorithmRunState::kCompleted:
      if (!e.result_fingerprint || e.error_code) {
        return KnowledgeError::invalid_field("state",
                                             "completed requires only a result fingerprint");
      }
      break;
    case AlgorithmRunState::kFailed:
    case AlgorithmRunState::kCancelled:
    case AlgorithmRunState::kInterrupted:
      if (e.result_fingerprint || !e.error_code) {
        return KnowledgeError::invalid_field("state",
                                             "non-success terminal requires only an error code");
      }
      break;
  }
  return std::nullopt;
}

// Every column of the batch must be known by now; a null in a required column is refused.
KnowledgeResult<void> require_cells(const arrow::RecordBatch& batch, int64_t row,
                                    std::span<const std::string_view> optional_columns) {
  for (int c = 0; c < batch.num_columns(); ++c) {
    // Exemptions go by name, so an entry in `optional_columns` must be spelled as in the
    // descriptor or its column counts as required. Columns are visited in schema order, so the
    // first null one is reported.
    const auto& name = batch.schema()->field(c)->name();
    if (std::find(optional_columns.begin(), optional_columns.end(), name) !=
        optional_columns.end()) {
      continue;
    }
    if (auto present = require_cell(*batch.column(c), row, name); !present) return present;
  }
  return {};
}

// Appends to `out` row by row, so a failure leaves the rows decoded before it in the list. The
// caller here then returns the error and drops that list.
KnowledgeResult<void> decode_run_batch(const arrow::RecordBatch& batch,
                                       std::vector<AlgorithmRunRecord>& out) {
  const auto& schema = *algorithm_run_schema();
  // Schema equality fixes the UUID columns at 16 bytes and the fingerprint at 32, which lets
  // uuid_cell and digest_cell read below without a width test.
  if (auto st = check_batch_schema(*batch.schema(), schema, kRunsTable); !st) return st;
  using FSB = arrow::FixedSizeBinaryArray;
  // The number is the field's position in the run descriptor, while the column is then found by
  // that field's name. Each result holds a pointer to an array, hence the double dereference in
  // the row loop.
  auto run_uuid = typed_column<FSB>(batch, *schema.field(0));
  if (!run_uuid) return knowledge_fail(run_uuid.error());
  auto algorithm = typed_column<arrow::StringArray>(batch, *schema.field(1));
  if (!algorithm) return knowledge_fail(algorithm.error());
  auto algorithm_version = typed_column<arrow::UInt32Array>(batch, *schema.field(2));
  if (!algorithm_version) return knowledge_fail(algorithm_version.error());
  auto descriptor_version = typed_column<arrow::UInt32Array>(batch, *schema.field(3));
  if (!descriptor_version) return knowledge_fail(descriptor_version.error());
  auto descriptor = typed_column<arrow::BinaryArray>(batch, *schema.field(4));
  if (!descriptor) return knowledge_fail(descriptor.error());
  auto projection = typed_column<FSB>(batch, *schema.field(5));
  if (!projection) return knowledge_fail(projection.error());
  auto provenance = typed_column<FSB>(batch, *schema.field(6));
  if (!provenance) return knowledge_fail(provenance.error());
  auto started_at = typed_column<arrow::TimestampArray>(batch, *schema.field(7));
  if (!started_at) return knowledge_fail(started_at.error());
  auto contract = typed_column<arrow::UInt32Array>(batch, *schema.field(8));
  if (!contract) return knowledge_fail(contract.error());
  // The descriptor marks this column as required. It is exempted from the general null test only
  // so that the test after it can report a null with its own message.
  static constexpr std::string_view kOptional[] = {"projection_fingerprint"};
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    // Equal schemas do not rule out nulls: a column declared non-nullable can still hold them, and
    // the readers below do not look. This must therefore run before the row's cells are read.
    if (auto st = require_cells(batch, i, kOptional); !st) return st;
    if ((*projection)->IsNull(i)) {
      return knowledge_fail(
          KnowledgeError::invalid_field("projection_fingerprint", "must be a 32-byte value"));
    }
    AlgorithmRunRecord r;
    r.run_uuid = uuid_cell(**run_uuid, i);
    r.algorithm = std::string((*algorithm)->GetView(i));
    r.algorithm_version = (*algorithm_version)->Value(i);
    r.descriptor_version = (*descriptor_version)->Value(i);
    r.descriptor = std::string((*descriptor)->GetView(i));
    r.projection_fingerprint = digest_cell(**projection, i);
    r.provenance_uuid = uuid_cell(**provenance, i);
    // This is the raw count of microseconds since the Unix epoch, in UTC as the column type
    // states.
    r.started_at = (*started_at)->Value(i);
    r.contract_version = (*contract)->Value(i);
    out.push_back(std::move(r));
  }
  return {};
}

// Follows the same path as decode_run_batch: schema, columns, then rows appended to `out`. Here
// two columns may be null, and which of them must be present for a state is left to
// check_event_payload during validation.
KnowledgeResult<void> decode_event_batch(const arrow::RecordBatch& batch,
                                         std::vector<AlgorithmRunEvent>& out) {
  const auto& schema = *algorithm_run_event_schema();
  if (auto st = check_batch_schema(*batch.schema(), schema, kEventsTable); !st) return st;
  using FSB = arrow::FixedSizeBinaryArray;
  auto event_uuid = typed_column<FSB>(batch, *schema.field(0));
  if (!event_uuid) return knowledge_fail(event_uuid.error());
  auto run_uuid = typed_column<FSB>(batch, *schema.field(1));
  if (!run_uuid) return knowledge_fail(run_uuid.error());
  auto state = typed_column<arrow::StringArray>(batch, *schema.field(2));
  if (!state) return knowledge_fail(state.error());
  auto fingerprint = typed_column<FSB>(batch, *schema.field(3));
  if (!fingerprint) return knowledge_fail(fingerprint.error());
  auto code = typed_column<arrow::StringArray>(batch, *schema.field(4));
  if (!code) return knowledge_fail(code.error());
  auto recorded_at = typed_column<arrow::TimestampArray>(batch, *schema.field(5));
  if (!recorded_at) return knowledge_fail(recorded_at.error());
  auto provenance = typed_column<FSB>(batch, *schema.field(6));
  if (!provenance) return knowledge_fail(provenance.error());
  auto contract = typed_column<arrow::UInt32Array>(batch, *schema.field(7));
  if (!contract) return knowledge_fail(contract.error());
  // These are the two columns that the event descriptor marks as nullable; a change of nullability
  // there needs the same change here.
  static constexpr std::string_view kOptional[] = {"result_fingerprint", "error_code"};
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    if (auto st = require_cells(batch, i, kOptional); !st) return st;
    AlgorithmRunEvent e;
    e.event_uuid = uuid_cell(**event_uuid, i);
    e.run_uuid = uuid_cell(**run_uuid, i);
    // The text is resolved here because an unknown one has no enumerator that could carry it on to
    // validation. The match is exact, so "Started" is refused.
    const auto parsed = parse_algorithm_run_state((*state)->GetView(i));
    if (!parsed) {
      return knowledge_fail(KnowledgeError::invalid_field("state", "unknown closed value"));
    }
    e.state = *parsed;
    if (!(*fingerprint)->IsNull(i)) e.result_fingerprint = digest_cell(**fingerprint, i);
    // A null becomes an absent code, while an empty text stays a present one and later fails the
    // length test for codes.
    if (!(*code)->IsNull(i)) e.error_code = std::string((*code)->GetView(i));
    e.recorded_at = (*recorded_at)->Value(i);
    e.provenance_uuid = uuid_cell(**provenance, i);
    e.contract_version = (*contract)->Value(i);
    out.push_back(std::move(e));
  }
  return {};
}

}  // namespace

// There is no range test, so the state must be one of the five named values.
std::string_view algorithm_run_state_name(AlgorithmRunState state) {
  return kStateNames[static_cast<size_t>(state)];
}

std::optional<AlgorithmRunState> parse_algorithm_run_state(std::string_view text) {
  return parse_closed_value<AlgorithmRunState>(kStateNames, text);
}

// Builds the record first and checks it afterwards, so the caller gets a record that passes
// check_run or the first error found. The closing 1 is the contract version. Whether the run UUID
// is unique cannot be known here.
KnowledgeResult<AlgorithmRunRecord> AlgorithmRunRecord::make(
    const Uuid& run_uuid, std::string algorithm, uint32_t algorithm_version,
    uint32_t descriptor_version, std::string descriptor,
    const Sha256Digest& projection_fingerprint, const Uuid& provenance_uuid,
    int64_t started_at) {
  AlgorithmRunRecord r{run_uuid,       std::move(algorithm),   algorithm_version,
                       descriptor_version, std::move(descriptor), projection_fingerprint,
                       provenance_uuid,    started_at,            1};
  if (auto error = check_run(r)) return knowledge_fail(std::move(*error));
  return r;
}

// Identities are checked before the payload, in the same order as in validate_algorithm_runs.
// Whether the run exists and whether the time fits its start are left to that function, since both
// need the run.
KnowledgeResult<AlgorithmRunEvent> AlgorithmRunEvent::make(
    const Uuid& event_uuid, const Uuid& run_uuid, AlgorithmRunState state,
    std::optional<Sha256Digest> result_fingerprint, std::optional<std::string> error_code,
    int64_t recorded_at, const Uuid& provenance_uuid) {
  AlgorithmRunEvent e{event_uuid,          run_uuid,    state, std::move(result_fingerprint),
                      std::move(error_code), recorded_at, provenance_uuid, 1};
  if (auto error = check_event_identities(e)) return knowledge_fail(std::move(*error));
  if (auto error = check_event_payload(e)) return knowledge_fail(std::move(*error));
  return e;
}

// Works in two passes after sorting: the first goes through runs and then events, the second looks
// at the counts per run. A faulty event is therefore reported before a run that lacks its start
// event.
KnowledgeResult<AlgorithmRunSet> validate_algorithm_runs(std::vector<AlgorithmRunRecord> runs,
                                                         std::vector<AlgorithmRunEvent> events) {
  // The sizes are tested before the sorts and the map, so an oversized input is refused before
  // that work is done.
  if (runs.size() > kAlgorithmRunRowLimit) {
    return knowledge_fail(
        KnowledgeError::row_limit(kRunsTable, runs.size(), kAlgorithmRunRowLimit));
  }
  if (events.size() > kAlgorithmRunRowLimit) {
    return knowledge_fail(
        KnowledgeError::row_limit(kEventsTable, events.size(), kAlgorithmRunRowLimit));
  }
  // The UUID breaks ties, and duplicate UUIDs are refused below, so an accepted set has one order
  // whatever the input order was. Starts 5, 5 and 3 with UUIDs B, A and C come out as C, A, B.
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.run_uuid < b.run_uuid;
  });
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
    return a.event_uuid < b.event_uuid;
  });
  // Tallies the events of one run. The pointer refers to an element of `runs`, so that vector must
  // not grow, shrink or be sorted again while the map is in use.
  struct Counts {
    const AlgorithmRunRecord* run = nullptr;
    uint64_t starts = 0;
    uint64_t terminals = 0;
  };
  std::map<Uuid, Counts> by_run;
  for (const auto& run : runs) {
    // Decoded records are filled field by field and never pass through make, so the single-record
    // checks are repeated here.
    if (auto error = check_run(run)) return knowledge_fail(std::move(*error));
    if (run.contract_version != 1) {
      return knowledge_fail(
          KnowledgeError::invalid_field("contract_version", "unsupported algorithm-run version"));
    }
    // A second run with the same UUID is refused even when the two records are equal;
    // merge_algorithm_runs drops equal additions before they get here.
    auto [it, inserted] = by_run.try_emplace(run.run_uuid, Counts{&run});
    if (!inserted) return knowledge_fail(KnowledgeError::duplicate_identity("run_uuid"));
  }
  std::set<Uuid> seen_events;
  for (const auto& event : events) {
    if (auto error = check_event_identities(event)) return knowledge_fail(std::move(*error));
    if (event.contract_version != 1) {
      return knowledge_fail(KnowledgeError::invalid_field(
          "contract_version", "unsupported algorithm-run-event version"));
    }
    if (auto error = check_event_payload(event)) return knowledge_fail(std::move(*error));
    // The identity and payload checks come first, so a repeated event that is also malformed is
    // reported as malformed.
    if (!seen_events.insert(event.event_uuid).second) {
      return knowledge_fail(KnowledgeError::duplicate_identity("event_uuid"));
    }
    // Every run is already in the map, so an event may refer to any run of the set, whichever
    // batch or merge side it came from.
    const auto it = by_run.find(event.run_uuid);
    if (it == by_run.end()) {
      return knowledge_fail(KnowledgeError::dangling_reference("run_uuid"));
    }
    Counts& counts = it->second;
    // An event at the very moment of the start is accepted. For a run started at 100, an event at
    // 99 fails here, a terminal event at 100 passes, and a start event at 101 fails the equality
    // test below.
    if (event.recorded_at < counts.run->started_at) {
      return knowledge_fail(
          KnowledgeError::invalid_field("recorded_at", "event precedes run start"));
    }
    // Every state other than started counts as terminal. The loop moves on at once, so a terminal
    // event may have a later time and a provenance different from the run's.
    if (event.state != AlgorithmRunState::kStarted) {
      ++counts.terminals;
      continue;
    }
    ++counts.starts;
    if (event.recorded_at != counts.run->started_at ||
        event.provenance_uuid != counts.run->provenance_uuid) {
      return knowledge_fail(KnowledgeError::invalid_field(
          "started", "start event must match immutable run identity"));
    }
  }
  // In canonical run order, so the first failing run is reported.
  for (const auto& run : runs) {
    // The lookup cannot fail, because the first pass entered every run in the map.
    const Counts& counts = by_run.at(run.run_uuid);
    // This also refuses a run without events, whose count is still 0, and a run with two different
    // start events.
    if (counts.starts != 1) {
      return knowledge_fail(
          KnowledgeError::invalid_field("started", "run requires exactly one start event"));
    }
    // No terminal event is allowed: such a run has started and not yet ended. Completed together
    // with failed gives 2 and is refused.
    if (counts.terminals >= 2) {
      return knowledge_fail(
          KnowledgeError::invalid_field("terminal", "run permits at most one terminal event"));
    }
  }
  return AlgorithmRunSet{std::move(runs), std::move(events)};
}

// Leaves `existing` unchanged and returns a new set. If it holds a run with its start event, and
// the delta repeats that start and adds a completed event, the result has one run and two events.
// A repeated UUID with different content is a conflict instead.
KnowledgeResult<AlgorithmRunSet> merge_algorithm_runs(const AlgorithmRunSet& existing,
                                                      AlgorithmRunSet delta) {
  // The record type is spelled out because std::span cannot be deduced from a vector argument.
  auto runs = merge_flat_records<AlgorithmRunRecord>(
      existing.runs, delta.runs, [](const auto& r) { return r.run_uuid; }, "run_uuid");
  if (!runs) return knowledge_fail(runs.error());
  auto events = merge_flat_records<AlgorithmRunEvent>(
      existing.events, delta.events, [](const auto& e) { return e.event_uuid; }, "event_uuid");
  if (!events) return knowledge_fail(events.error());
  // Validation sees the merged lists, so a delta may hold only a terminal event for a run already
  // present. The row limits apply to the merged sizes, and a UUID that occurs twice within
  // `existing` is caught here, since the merge copies that side as it is.
  return validate_algorithm_runs(std::move(*runs), std::move(*events));
}

// Collects all batches of both tables before validating, because an event may belong to a run from
// another batch and duplicates may lie in different batches.
KnowledgeResult<AlgorithmRunSet> decode_algorithm_runs(
    std::span<const std::shared_ptr<arrow::RecordBatch>> run_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> event_batches) {
  std::vector<AlgorithmRunRecord> runs;
  for (const auto& batch : run_batches) {
    if (auto st = decode_run_batch(*batch, runs); !st) return knowledge_fail(st.error());
  }
  std::vector<AlgorithmRunEvent> events;
  for (const auto& batch : event_batches) {
    if (auto st = decode_event_batch(*batch, events); !st) return knowledge_fail(st.error());
  }
  return validate_algorithm_runs(std::move(runs), std::move(events));
}

namespace {

// The fold goes through the builders from left to right and stops reserving at the first failure,
// whose status it keeps. For text and binary builders this reserves room for n entries, not for
// their bytes.
template <typename... Builders>
arrow::Status reserve_all(int64_t n, Builders&... builders) {
  arrow::Status st;
  ((st = st.ok() ? builders.Reserve(n) : st), ...);
  return st;
}

}  // namespace

// Writes one row per record in the order given; an empty span gives a batch with no rows.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_algorithm_runs(
    std::span<const AlgorithmRunRecord> runs) {
  auto* pool = arrow::default_memory_pool();
  arrow::FixedSizeBinaryBuilder run_uuid(arrow::fixed_size_binary(16), pool);
  arrow::StringBuilder algorithm(pool);
  arrow::UInt32Builder algorithm_version(pool);
  arrow::UInt32Builder descriptor_version(pool);
  arrow::BinaryBuilder descriptor(pool);
  arrow::FixedSizeBinaryBuilder projection(arrow::fixed_size_binary(32), pool);
  arrow::FixedSizeBinaryBuilder provenance(arrow::fixed_size_binary(16), pool);
  arrow::TimestampBuilder started_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  const auto n = static_cast<int64_t>(runs.size());
  arrow::Status st = reserve_all(n, run_uuid, algorithm, algorithm_version, descriptor_version,
                                 descriptor, projection, provenance, started_at, contract);
  // `st` carries the first failure: later appends are skipped and the loop ends. Builders left
  // with unequal lengths thus never reach assemble_batch, because the status is tested before it.
  for (const auto& r : runs) {
    if (!st.ok()) break;
    // Append takes a bare pointer and copies the builder's width, here 16 bytes, so the source
    // must hold at least that many.
    st = run_uuid.Append(r.run_uuid.bytes().data());
    if (st.ok()) st = algorithm.Append(r.algorithm);
    if (st.ok()) st = algorithm_version.Append(r.algorithm_version);
    if (st.ok()) st = descriptor_version.Append(r.descriptor_version);
    if (st.ok()) st = descriptor.Append(r.descriptor);
    if (st.ok()) st = projection.Append(r.projection_fingerprint.data());
    if (st.ok()) st = provenance.Append(r.provenance_uuid.bytes().data());
    if (st.ok()) st = started_at.Append(r.started_at);
    if (st.ok()) st = contract.Append(r.contract_version);
  }
  if (!st.ok()) return knowledge_fail(KnowledgeError::arrow(st));
  // The order must be that of the run descriptor. Validation compares types only, so exchanging
  // algorithm_version and descriptor_version, both u32, would go unnoticed and swap their values.
  arrow::ArrayBuilder* const builders[] = {&run_uuid,   &algorithm,  &algorithm_version,
                                           &descriptor_version, &descriptor, &projection,
                                           &provenance, &started_at, &contract};
  return assemble_batch(algorithm_run_schema(), builders, n);
}

// Works like encode_algorithm_runs, with the state written as its name and absent optionals
// written as nulls, so that decode_event_batch restores the same fields.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_algorithm_run_events(
    std::span<const AlgorithmRunEvent> events) {
  auto* pool = arrow::default_memory_pool();
  arrow::FixedSizeBinaryBuilder event_uuid(arrow::fixed_size_binary(16), pool);
  arrow::FixedSizeBinaryBuilder run_uuid(arrow::fixed_size_binary(16), pool);
  arrow::StringBuilder state(pool);
  arrow::FixedSizeBinaryBuilder fingerprint(arrow::fixed_size_binary(32), pool);
  arrow::StringBuilder code(pool);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::FixedSizeBinaryBuilder provenance(arrow::fixed_size_binary(16), pool);
  arrow::UInt32Builder contract(pool);
  const auto n = static_cast<int64_t>(events.size());
  arrow::Status st = reserve_all(n, event_uuid, run_uuid, state, fingerprint, code, recorded_at,
                                 provenance, contract);
  for (const auto& e : events) {
    if (!st.ok()) break;
    st = event_uuid.Append(e.event_uuid.bytes().data());
    if (st.ok()) st = run_uuid.Append(e.run_uuid.bytes().data());
    if (st.ok()) st = state.Append(algorithm_run_state_name(e.state));
    // An absent value still takes a null entry, since each column needs one entry per event for
    // the batch to be valid.
    if (st.ok()) {
      st = e.result_fingerprint ? fingerprint.Append(e.result_fingerprint->data())
                                : fingerprint.AppendNull();
    }
    if (st.ok()) st = e.error_code ? code.Append(*e.error_code) : code.AppendNull();
    if (st.ok()) st = recorded_at.Append(e.recorded_at);
    if (st.ok()) st = provenance.Append(e.provenance_uuid.bytes().data());
    if (st.ok()) st = contract.Append(e.contract_version);
  }
  if (!st.ok()) return knowledge_fail(KnowledgeError::arrow(st));
  // The event, run and provenance columns are all 16 bytes wide, so validation would not notice an
  // exchange among them; keep the order of the event descriptor.
  arrow::ArrayBuilder* const builders[] = {&event_uuid,  &run_uuid,   &state,
                                           &fingerprint, &code,       &recorded_at,
                                           &provenance,  &contract};
  return assemble_batch(algorithm_run_event_schema(), builders, n);
}

// Scans from the front, since a validated set is sorted by start time and not by UUID. The pointer
// refers into `set` and lasts only while its run list is unchanged.
const AlgorithmRunRecord* find_algorithm_run(const AlgorithmRunSet& set, const Uuid& run_uuid) {
  for (const auto& run : set.runs) {
    if (run.run_uuid == run_uuid) return &run;
  }
  return nullptr;
}

// Null means either that the run has not ended or that the set does not hold it. A validated set
// has at most one terminal event per run, so the first match is the only one.
const AlgorithmRunEvent* find_terminal_run_event(const AlgorithmRunSet& set,
                                                 const Uuid& run_uuid) {
  for (const auto& event : set.events) {
    if (event.run_uuid == run_uuid && event.state != AlgorithmRunState::kStarted) return &event;
  }
  return nullptr;
}

namespace {

// The adjacent literals join into one line, and some breaks fall inside a word, as in
// "projection_" and "fingerprint", so no space may be added at a break. Every byte counts towards
// the fingerprint, and the fields take positions 0 to 8, which decode_run_batch uses.
const RegisteredFamily& run_family() {
  static const RegisteredFamily family = register_family(
      "algorithm_run/1|run_uuid:fixed[16]:required|algorithm:utf8:required|algorithm_version:"
      "u32:required|descriptor_version:u32:required|descriptor:binary:required|projection_"
      "fingerprint:fixed[32]:required|provenance_uuid:fixed[16]:required|started_at:timestamp_"
      "us_utc:required|contract_version:u32:required",
      "algorithm-run");
  return family;
}

// The fields take positions 0 to 7, and the two nullable ones are at 3 and 4. A field inserted in
// the middle shifts the numbers in decode_event_batch and the builder order in
// encode_algorithm_run_events.
const RegisteredFamily& event_family() {
  static const RegisteredFamily family = register_family(
      "algorithm_run_event/1|event_uuid:fixed[16]:required|run_uuid:fixed[16]:required|state:"
      "utf8:required|result_fingerprint:fixed[32]:nullable|error_code:utf8:nullable|recorded_"
      "at:timestamp_us_utc:required|provenance_uuid:fixed[16]:required|contract_version:u32:"
      "required",
      "algorithm-run-event");
  return family;
}

}  // namespace

// The reference leads into a function-local static, so it stays valid after the call. The first
// call for a schema or its fingerprint registers both.
const std::shared_ptr<arrow::Schema>& algorithm_run_schema() { return run_family().schema; }

const std::shared_ptr<arrow::Schema>& algorithm_run_event_schema() {
  return event_family().schema;
}

const Sha256Digest& algorithm_run_schema_fingerprint() { return run_family().fingerprint; }

const Sha256Digest& algorithm_run_event_schema_fingerprint() {
  return event_family().fingerprint;
}

}  // namespace kw::knowledge
