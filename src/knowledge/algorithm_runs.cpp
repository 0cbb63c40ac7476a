/*
 * Loads the algorithm runs and run events of a generation, derives UUIDs for closing events, and
 * produces a new events table with interrupted events added. Loading yields decoded rows, from
 * which open runs are found, along with the events table that appending later builds on. The UUIDs
 * are hashes of their inputs, so repeating a calculation gives the same identity. Separately, a
 * lock file per run tells whether a process still holds it. Appending only returns bytes; storing
 * them is left to the caller.
 */
#include "knowledge/algorithm_runs.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <algorithm>
#include <array>

#include "contract/fingerprint.h"
#include "storage/project/ids.h"
#include "storage/project/machine_files.h"
#include "storage/project/participants.h"
#include "contract/arrow_bytes.h"

namespace kw::knowledge {

namespace fs = std::filesystem;

namespace {

// Capability and family names used to look up the two participants; the family names also appear
// in error messages.
constexpr std::string_view kCapability = "knowledge";
constexpr std::string_view kRunsFamily = "algorithm_runs";
constexpr std::string_view kEventsFamily = "algorithm_run_events";
// Each kind of derived UUID starts its hash with its own text, so the two kinds never hash the
// same input by accident. Changing either text changes every UUID derived from it.
constexpr std::string_view kTerminalDomain = "knotwright-algorithm-run-terminal/1";
constexpr std::string_view kRecoveryDomain = "knotwright-algorithm-run-recovery/1";

KwError schema_mismatch(std::string message) {
  return KwError::api(ApiErrorCode::kSchemaMismatch, std::move(message));
}

// Decodes Parquet bytes into a table with at most one chunk per column, the form that `column`
// requires. Failure at any stage is a schema mismatch naming the family.
Result<std::shared_ptr<arrow::Table>> read_table(const std::string& bytes,
                                                 std::string_view family) {
  const auto invalid = [&](const arrow::Status& s) {
    return schema_mismatch("invalid " + std::string(family) + " parquet: " + s.ToString());
  };
  auto input = borrowed_buffer_reader(bytes);
  auto reader = parquet::arrow::OpenFile(input, arrow::default_memory_pool());
  if (!reader.ok()) return fail(invalid(reader.status()));
  auto table = (*reader)->ReadTable();
  if (!table.ok()) return fail(invalid(table.status()));
  auto combined = (*table)->CombineChunks();
  if (!combined.ok()) return fail(invalid(combined.status()));
  return *combined;
}

// The column of the table, as one array of the expected type.
template <typename ArrayType>
Result<std::shared_ptr<ArrayType>> column(const arrow::Table& table, std::string_view name,
                                          const arrow::DataType& type, std::string_view family) {
  // The lookup gives null when the name is absent or occurs more than once, so that test has to
  // come before the ones that use the pointer. Type equality is what makes the unchecked casts
  // below valid, which means ArrayType must be the array class belonging to `type`. Nulls are
  // refused because callers read the values without testing validity.
  const auto chunked = table.GetColumnByName(std::string(name));
  if (!chunked || !chunked->type()->Equals(type) || chunked->num_chunks() > 1 ||
      chunked->null_count() > 0) {
    return fail(schema_mismatch(std::string(family) + " column " + std::string(name) +
                                " does not match its record family"));
  }
  // A table without rows may have no chunk at all; an empty array spares callers a special case.
  if (chunked->num_chunks() == 0) {
    auto empty = arrow::MakeEmptyArray(chunked->type());
    if (!empty.ok()) return fail(KwError::storage(empty.status().ToString()));
    return std::static_pointer_cast<ArrayType>(*empty);
  }
  return std::static_pointer_cast<ArrayType>(chunked->chunk(0));
}

// Copies exactly 16 bytes, so the array must be 16 wide. Callers get it through `column` with
// fixed_size_binary(16), which ensures this.
Uuid uuid_at(const arrow::FixedSizeBinaryArray& array, int64_t i) {
  Uuid::Bytes bytes;
  std::copy_n(array.GetValue(i), 16, bytes.begin());
  return Uuid(bytes);
}

// The versions must equal 1 exactly; a newer participant is refused rather than read on a guess.
Status check_contract(const storage::LoadedParticipant& p) {
  if (p.encoding != "parquet" || p.record_version != 1 || p.capability_version != 1) {
    return fail(schema_mismatch("unsupported algorithm-run participant contract"));
  }
  return ok();
}

// The zone counts in type equality, so `column` refuses a microsecond timestamp that lacks "UTC".
const std::shared_ptr<arrow::DataType>& utc_micros() {
  static const auto type = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  return type;
}

}  // namespace

// The names follow the enum's order, since its value is the index: kFailed is 2 and gives
// "failed". They are written to the state column and hashed into event UUIDs, so altering one
// breaks the match with stored data. The state must be one of the five enumerators, as the index
// is not checked.
std::string_view algorithm_run_state_name(AlgorithmRunState state) {
  static constexpr std::array<std::string_view, 5> kNames = {"started", "completed", "failed",
                                                             "cancelled", "interrupted"};
  return kNames[static_cast<size_t>(state)];
}

// Loading does not compare the runs table with this whole layout; it checks just the two columns
// it reads, by name and type.
const std::shared_ptr<arrow::Schema>& algorithm_runs_schema() {
  static const auto schema = arrow::schema({
      arrow::field("run_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("algorithm", arrow::utf8(), false),
      arrow::field("algorithm_version", arrow::uint32(), false),
      arrow::field("descriptor_version", arrow::uint32(), false),
      arrow::field("descriptor", arrow::binary(), false),
      arrow::field("projection_fingerprint", arrow::fixed_size_binary(32), false),
      arrow::field("provenance_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("started_at", utc_micros(), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  return schema;
}

// Serves as the check on a loaded events table and as the layout for appended rows. Only
// result_fingerprint and error_code may be null.
const std::shared_ptr<arrow::Schema>& algorithm_run_events_schema() {
  static const auto schema = arrow::schema({
      arrow::field("event_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("run_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("state", arrow::utf8(), false),
      arrow::field("result_fingerprint", arrow::fixed_size_binary(32), true),
      arrow::field("error_code", arrow::utf8(), true),
      arrow::field("recorded_at", utc_micros(), false),
      arrow::field("provenance_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  return schema;
}

// A run counts as closed once it has an event in a state other than "started". With runs A, B and
// C and the events started A, completed A and started B, the closed list is {A} and the result is
// B, C. C is open although it has no event.
std::vector<AlgorithmRunRow> AlgorithmRunSet::open_runs() const {
  std::vector<Uuid> closed;
  for (const auto& e : events) {
    if (e.state != algorithm_run_state_name(AlgorithmRunState::kStarted)) {
      closed.push_back(e.run_uuid);
    }
  }
  // binary_search needs sorted input. Several closing events for one run leave duplicates, which
  // do no harm to the search.
  std::sort(closed.begin(), closed.end());
  std::vector<AlgorithmRunRow> out;
  for (const auto& run : runs) {
    if (!std::binary_search(closed.begin(), closed.end(), run.run_uuid)) out.push_back(run);
  }
  return out;
}

Result<AlgorithmRunSet> load_algorithm_run_participants(
    const storage::GenerationHandle& generation) {
  KW_TRY(storage::require_capability(generation, kCapability, 1));
  KW_ASSIGN_OR_RETURN(auto runs, storage::find_participant(generation, kCapability, kRunsFamily));
  KW_ASSIGN_OR_RETURN(auto events,
                      storage::find_participant(generation, kCapability, kEventsFamily));
  AlgorithmRunSet set;
  // Having neither participant is a normal state, not an error. The set's events_table stays null,
  // and append_interrupted_events tests for that.
  if (!runs && !events) return set;
  // Exactly one of the two is present here. Returning now also makes the dereferences below valid.
  if (!runs || !events) return fail(schema_mismatch("algorithm-run participant set is incomplete"));
  KW_TRY(check_contract(*runs));
  KW_TRY(check_contract(*events));

  KW_ASSIGN_OR_RETURN(auto run_table, read_table(runs->bytes, kRunsFamily));
  KW_ASSIGN_OR_RETURN(auto run_uuids,
                      column<arrow::FixedSizeBinaryArray>(*run_table, "run_uuid",
                                                          *arrow::fixed_size_binary(16),
                                                          kRunsFamily));
  KW_ASSIGN_OR_RETURN(auto started, column<arrow::TimestampArray>(*run_table, "started_at",
                                                                  *utc_micros(), kRunsFamily));
  for (int64_t i = 0; i < run_table->num_rows(); ++i) {
    set.runs.push_back({uuid_at(*run_uuids, i), started->Value(i)});
  }

  KW_ASSIGN_OR_RETURN(set.events_table, read_table(events->bytes, kEventsFamily));
  // The `false` leaves metadata out of the comparison, since a Parquet reader may attach some.
  // Names, order, types and nullability must agree, because new events are later concatenated to
  // this table.
  if (!set.events_table->schema()->Equals(*algorithm_run_events_schema(), false)) {
    return fail(schema_mismatch("algorithm_run_events table does not match its record family"));
  }
  const auto& table = *set.events_table;
  KW_ASSIGN_OR_RETURN(auto event_uuids,
                      column<arrow::FixedSizeBinaryArray>(table, "event_uuid",
                                                          *arrow::fixed_size_binary(16),
                                                          kEventsFamily));
  KW_ASSIGN_OR_RETURN(auto event_runs,
                      column<arrow::FixedSizeBinaryArray>(table, "run_uuid",
                                                          *arrow::fixed_size_binary(16),
                                                          kEventsFamily));
  KW_ASSIGN_OR_RETURN(auto states,
                      column<arrow::StringArray>(table, "state", *arrow::utf8(), kEventsFamily));
  // A sorted copy of the run UUIDs makes each lookup below a binary search, while set.runs keeps
  // its stored order.
  std::vector<Uuid> known;
  for (const auto& run : set.runs) known.push_back(run.run_uuid);
  std::sort(known.begin(), known.end());
  for (int64_t i = 0; i < table.num_rows(); ++i) {
    AlgorithmRunEventRow row{uuid_at(*event_uuids, i), uuid_at(*event_runs, i),
                             std::string(states->GetView(i))};
    // One event pointing at a run that is not in the runs table fails the whole load.
    if (!std::binary_search(known.begin(), known.end(), row.run_uuid)) {
      return fail(schema_mismatch("algorithm-run event refers to an unknown run"));
    }
    set.events.push_back(std::move(row));
  }
  set.events_schema_fingerprint = events->schema_fingerprint;
  return set;
}

// The parts are hashed without separators, so their order is part of the identity. The error code
// comes last because its length is free. An absent code adds no bytes and so gives the same UUID
// as an empty one.
Uuid algorithm_run_terminal_event_uuid(const Uuid& run_uuid, AlgorithmRunState state,
                                       const std::optional<Sha256Digest>& result_fingerprint,
                                       const std::optional<std::string>& error_code) {
  Sha256Hasher hasher;
  hasher.update(kTerminalDomain);
  hasher.update(run_uuid.span());
  hasher.update(algorithm_run_state_name(state));
  // Keeps the fingerprint's place at 32 bytes even when there is none, so the error code starts at
  // the same offset for a given state.
  const Sha256Digest zero{};
  hasher.update(std::span<const uint8_t>(result_fingerprint ? *result_fingerprint : zero));
  if (error_code) hasher.update(*error_code);
  return uuid_v8_from_digest(hasher.finish());
}

// The UUIDs are hashed in the order given, 16 bytes each, so the same events in another order
// produce a different result. Callers need a stable order to get the same operation UUID again.
Uuid algorithm_run_recovery_operation_uuid(std::span<const Uuid> interrupted_event_uuids) {
  Sha256Hasher hasher;
  hasher.update(kRecoveryDomain);
  for (const auto& uuid : interrupted_event_uuids) hasher.update(uuid.span());
  return uuid_v8_from_digest(hasher.finish());
}

// Builds the new rows column by column, joins them after the committed rows and encodes the
// result. Event UUIDs are written as passed in, neither recomputed nor checked against existing
// ones.
Result<std::string> append_interrupted_events(const AlgorithmRunSet& set,
                                              std::span<const InterruptedEvent> events) {
  const auto arrow_error = [](const arrow::Status& s) { return KwError::storage(s.ToString()); };
  arrow::FixedSizeBinaryBuilder event_uuids(arrow::fixed_size_binary(16));
  arrow::FixedSizeBinaryBuilder run_uuids(arrow::fixed_size_binary(16));
  arrow::StringBuilder states;
  arrow::FixedSizeBinaryBuilder fingerprints(arrow::fixed_size_binary(32));
  arrow::StringBuilder codes;
  arrow::TimestampBuilder recorded(utc_micros(), arrow::default_memory_pool());
  arrow::FixedSizeBinaryBuilder provenance(arrow::fixed_size_binary(16));
  arrow::UInt32Builder versions;
  for (const auto& e : events) {
    // Each append runs only if the one before succeeded, so `st` keeps the first failure and a
    // single test at the end is enough.
    arrow::Status st = event_uuids.Append(e.event_uuid.bytes().data());
    if (st.ok()) st = run_uuids.Append(e.run_uuid.bytes().data());
    if (st.ok()) st = states.Append(algorithm_run_state_name(AlgorithmRunState::kInterrupted));
    // An interrupted run has no result to fingerprint, so the column gets a null, which the schema
    // permits there.
    if (st.ok()) st = fingerprints.AppendNull();
    if (st.ok()) st = codes.Append("KW_INTERRUPTED");
    if (st.ok()) st = recorded.Append(e.recorded_at);
    if (st.ok()) st = provenance.Append(e.provenance_uuid.bytes().data());
    // This is the row's contract_version column.
    if (st.ok()) st = versions.Append(1);
    if (!st.ok()) return fail(arrow_error(st));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(8);
  // The list must follow the field order of algorithm_run_events_schema, because Finish places
  // each builder's array by index.
  arrow::ArrayBuilder* builders[] = {&event_uuids, &run_uuids,  &states,     &fingerprints,
                                     &codes,       &recorded,   &provenance, &versions};
  for (size_t i = 0; i < columns.size(); ++i) {
    if (auto st = builders[i]->Finish(&columns[i]); !st.ok()) return fail(arrow_error(st));
  }
  const auto schema = algorithm_run_events_schema();
  auto added = arrow::Table::Make(schema, columns, static_cast<int64_t>(events.size()));
  std::vector<std::shared_ptr<arrow::Table>> parts;
  // Without a committed table, the new rows make up the whole result. Otherwise its schema
  // metadata is dropped, since concatenation takes the schema of the first table and would carry
  // that metadata along.
  if (set.events_table) {
    auto committed = set.events_table->ReplaceSchemaMetadata(nullptr);
    parts.push_back(committed);
  }
  // Added after the committed table, so stored events keep their positions and new ones follow.
  parts.push_back(added);
  auto all = arrow::ConcatenateTables(parts);
  if (!all.ok()) return fail(arrow_error(all.status()));
  auto combined = (*all)->CombineChunks();
  if (!combined.ok()) return fail(arrow_error(combined.status()));

  auto sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return fail(arrow_error(sink.status()));
  parquet::ArrowWriterProperties::Builder arrow_props;
  // Embeds the Arrow schema in the file, so that reading it back restores the types that loading
  // compares.
  arrow_props.store_schema();
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), *sink,
                                                 parquet::default_writer_properties(),
                                                 arrow_props.build());
  if (!writer.ok()) return fail(arrow_error(writer.status()));
  if (auto st = (*writer)->WriteTable(**combined); !st.ok()) return fail(arrow_error(st));
  // Close writes the Parquet footer, without which the bytes cannot be read, so it must precede
  // finishing the sink.
  if (auto st = (*writer)->Close(); !st.ok()) return fail(arrow_error(st));
  auto buffer = (*sink)->Finish();
  if (!buffer.ok()) return fail(arrow_error(buffer.status()));
  return (*buffer)->ToString();
}

namespace {

// One lock file per run, named by the run's UUID. owner_alive builds the same path by hand, so the
// two must change together.
Result<storage::FileDescriptor> open_lease_file(const fs::path& root, const Uuid& run_uuid) {
  KW_ASSIGN_OR_RETURN(const fs::path dir, storage::ensure_machine_directory(
                                              root, fs::path("locks") / "algorithm-runs"));
  return storage::open_writer_lock_file(dir / (storage::uuid_text(run_uuid) + ".lock"));
}

}  // namespace

// Tries the lock without waiting. A busy lock is an execution error, while a failed attempt is a
// storage error, so callers can tell a held run from a broken lock.
Result<AlgorithmRunLease> AlgorithmRunLease::acquire(const fs::path& project_root,
                                                     const Uuid& run_uuid) {
  KW_ASSIGN_OR_RETURN(auto file, open_lease_file(project_root, run_uuid));
  auto locked = storage::try_lock_exclusive(file.get(), project_root);
  if (!locked) return fail(KwError::storage(locked.error().text));
  if (*locked == storage::LockOutcome::kBusy) {
    return fail(KwError::execution("algorithm run is held by another process"));
  }
  AlgorithmRunLease lease;
  // The lease takes over the descriptor on which the lock was obtained; on the error paths above,
  // it stays with the local variable.
  lease.file_ = std::move(file);
  return lease;
}

Result<bool> AlgorithmRunLease::owner_alive(const fs::path& project_root, const Uuid& run_uuid) {
  // No lease file: no process ever held the run.
  const fs::path path =
      project_root / "locks" / "algorithm-runs" / (storage::uuid_text(run_uuid) + ".lock");
  // Tested before open_lease_file, so asking about a run that has no lease file returns without
  // preparing the lock directory.
  if (!storage::stat_no_follow(path)) return false;
  KW_ASSIGN_OR_RETURN(auto file, open_lease_file(project_root, run_uuid));
  // Finds the owner by trying to take its lock: busy means someone holds it. Failure to try is
  // returned as an error, not as "no owner", because a live run could otherwise be taken for an
  // abandoned one.
  auto locked = storage::try_lock_exclusive(file.get(), project_root);
  if (!locked) return fail(KwError::storage(locked.error().text));
  if (*locked == storage::LockOutcome::kBusy) return true;
  // The lock was taken only as a test and is given back at once. The answer therefore describes
  // that moment and reserves nothing; a caller that needs the run must use acquire.
  storage::unlock_ignoring_errors(file.get());
  return false;
}

}  // namespace kw::knowledge
