/*
 * Loads, keeps, stages and grows the two provenance tables, events and lineage, stored as Parquet
 * participants of a generation. A write first tries append_tables, which adds rows to the
 * committed bytes; when that returns nothing, the tables are encoded whole. Loading checks both
 * contracts, decodes the batches and keeps the resulting set under a key for the committed
 * content, so a later reader can skip the decoding. The tables go as a pair, and loading one
 * without the other is an error. Row order matters because appending can only add at the end.
 */
#include "provenance/provenance_participants.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/util/byte_size.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <algorithm>
#include <mutex>
#include <exception>
#include <optional>
#include <tuple>

#include "contract/arrow_bytes.h"
#include "contract/arrow_status.h"
#include "contract/parquet_writer_pool.h"
#include "knowledge/kept_records.h"
#include "provenance/provenance_append.h"
#include "provenance/provenance_validation.h"
#include "relational/parallel.h"
#include "runtime/cpu_pool_threads.h"
#include "storage/catalog/parquet_pool_decode.h"
#include "storage/project/publication/participants.h"

namespace kw::provenance {
namespace {

constexpr std::string_view kCapability = "provenance";

// These names serve as record family ids in storage and as the argument that selects a table's
// spec.
constexpr std::string_view kEvents = "events";
constexpr std::string_view kLineage = "lineage";

// Relies on provenance_table_specs() listing events first and lineage second. Any name other than
// events selects the lineage spec, so callers have to pass one of the two constants.
knowledge::KnowledgeTableSpec table_spec(std::string_view table) {
  auto specs = provenance_table_specs();
  return table == kEvents ? std::move(specs[0]) : std::move(specs[1]);
}

}  // namespace

// Compares encoding, both versions and the schema fingerprint for exact equality, so an older
// table is refused just like a newer one. Call it before decoding the bytes.
Status check_provenance_participant_contract(const storage::LoadedParticipant& participant,
                                             std::string_view table) {
  const auto spec = table_spec(table);
  if (participant.encoding != "parquet" || participant.record_version != spec.record_version ||
      participant.capability_version != spec.capability_version ||
      participant.schema_fingerprint != spec.schema_fingerprint) {
    return fail(KwError::validation("unsupported provenance participant contract"));
  }
  return ok();
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_provenance_participant_batches(
    const std::string& bytes) {
  const auto invalid = [](const arrow::Status& s) {
    // A file read without the memory to decode it is not a broken file.
    if (refused_memory(s)) return from_arrow(s);
    return KwError::validation("invalid provenance parquet: " + s.ToString());
  };
  // The bytes are borrowed, not copied, so the string has to stay alive and unchanged while the
  // reader is in use.
  auto input = borrowed_buffer_reader(bytes);
  auto reader = parquet::arrow::OpenFile(input, arrow::default_memory_pool());
  if (!reader.ok()) return fail(invalid(reader.status()));
  // The columns decode on the CPU pool when all its threads run; the batches are the same either
  // way.
  auto table = runtime::all_threads_started(*arrow::internal::GetCpuThreadPool())
                   ? storage::decode_on_cpu_pool(**reader)
                   : (*reader)->ReadTable();
  if (!table.ok()) return fail(invalid(table.status()));
  // Cuts the table where its column chunks end, so the number of batches follows the file's
  // layout. A table without rows gives no batch at all, and the result is then an empty vector.
  arrow::TableBatchReader batches(**table);
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (auto st = batches.ReadNext(&batch); !st.ok()) return fail(invalid(st));
    if (!batch) break;
    out.push_back(std::move(batch));
  }
  return out;
}

// Encodes one batch as a complete Parquet file and labels it with the contract of the spec. The
// writer is opened with the spec's schema, so the batch has to have that schema too.
Result<storage::StagedParticipant> stage_provenance_table(
    const knowledge::KnowledgeTableSpec& spec, const std::shared_ptr<arrow::RecordBatch>& batch) {
  const auto io = [](const arrow::Status& s) {
    return refused_memory(s) ? from_arrow(s) : KwError::storage(s.message());
  };
  // Room for the columns' own size up front: a growing buffer copies the file at each step.
  auto sink = arrow::io::BufferOutputStream::Create(arrow::util::TotalBufferSize(*batch));
  if (!sink.ok()) return fail(io(sink.status()));
  auto writer = parquet::arrow::FileWriter::Open(*spec.schema, arrow::default_memory_pool(),
                                                 *sink,
                                                 default_parquet_writer_properties());
  if (!writer.ok()) return fail(io(writer.status()));
  if (auto st = (*writer)->WriteRecordBatch(*batch); !st.ok()) return fail(io(st));
  // Close() writes the footer and has to come before Finish() takes the buffer; without it the
  // bytes would not form a readable Parquet file.
  if (auto st = (*writer)->Close(); !st.ok()) return fail(io(st));
  auto buffer = (*sink)->Finish();
  if (!buffer.ok()) return fail(io(buffer.status()));
  storage::StagedParticipant p;
  p.capability_id = std::string(spec.namespace_name);
  p.capability_version = spec.capability_version;
  p.record_family_id = std::string(spec.table);
  p.record_version = spec.record_version;
  p.encoding = storage::ParticipantEncoding::kParquet;
  // Copies the encoded file out of the Arrow buffer, so the participant owns its bytes.
  p.bytes = (*buffer)->ToString();
  p.schema_fingerprint = spec.schema_fingerprint;
  // Stored next to the bytes so that provenance_row_counts and the tests for empty tables need not
  // open the file.
  p.row_count = static_cast<uint64_t>(batch->num_rows());
  return p;
}

namespace {

// Carries a provenance result over into the common result type, mapping the error on the way, so
// that the record functions can be used with KW_ASSIGN_OR_RETURN.
template <typename T>
Result<T> converted(ProvenanceResult<T> r) {
  if (!r) return fail(provenance_error_to_api_error(r.error()));
  return std::move(*r);
}

// Once either table has this many row groups, append_tables declines. A table with 63 groups still
// gets one more; at 64 the next write rewrites both tables whole.
constexpr int kAppendedRowGroupLimit = 64;

// Either table may be absent. Both absent means no provenance has been stored; a single absent one
// is an error that load_tables reports.
struct FoundTables {
  std::optional<storage::LoadedParticipant> events;
  std::optional<storage::LoadedParticipant> lineage;
};

// Fetches both tables still encoded. A missing table is not an error yet, because the callers
// treat it differently.
Result<FoundTables> find_tables(const storage::GenerationHandle& generation) {
  FoundTables out;
  KW_ASSIGN_OR_RETURN(out.events, knowledge::find_kept_participant(generation, kCapability, kEvents));
  KW_ASSIGN_OR_RETURN(out.lineage,
                      knowledge::find_kept_participant(generation, kCapability, kLineage));
  return out;
}

Result<ProvenanceSet> load_tables(const FoundTables& found) {
  const auto& events = found.events;
  const auto& lineage = found.lineage;
  // No tables counts as an empty set, which passes through the same validation as a set made from
  // records.
  if (!events && !lineage) return converted(validate_provenance_records({}, {}));
  if (!events || !lineage) {
    return fail(KwError::validation("provenance participant set is incomplete"));
  }
  // Both contracts are checked before either table is decoded, so a lineage table that is not
  // supported costs no decoding of the events.
  KW_TRY(check_provenance_participant_contract(*events, kEvents));
  KW_TRY(check_provenance_participant_contract(*lineage, kLineage));
  std::vector<std::shared_ptr<arrow::RecordBatch>> event_batches;
  std::vector<std::shared_ptr<arrow::RecordBatch>> lineage_batches;
  // Reading a table without rows would yield no batch, so an encoded empty batch is passed on
  // instead and the decoder still receives one with the event schema.
  if (events->row_count == 0) {
    KW_ASSIGN_OR_RETURN(auto empty, converted(encode_provenance_event_batch({})));
    event_batches.push_back(std::move(empty));
  } else {
    KW_ASSIGN_OR_RETURN(event_batches, read_provenance_participant_batches(events->bytes));
  }
  if (lineage->row_count == 0) {
    KW_ASSIGN_OR_RETURN(auto empty, converted(encode_lineage_batch({})));
    lineage_batches.push_back(std::move(empty));
  } else {
    KW_ASSIGN_OR_RETURN(lineage_batches, read_provenance_participant_batches(lineage->bytes));
  }
  // Both tables are decoded in one call because a lineage row names its event by provenance_uuid.
  return converted(decode_provenance_records(event_batches, lineage_batches));
}

// A table that keeps its committed contract (checked against the spec before) with new content.
storage::StagedParticipant carried(const storage::LoadedParticipant& p, std::string bytes,
                                   uint64_t row_count) {
  storage::StagedParticipant out;
  out.capability_id = p.capability_id;
  out.capability_version = p.capability_version;
  out.record_family_id = p.record_family_id;
  out.record_version = p.record_version;
  // A loaded table holds its encoding as text and a staged one as an enum, so it is set here and
  // not copied; the contract check has already required parquet.
  out.encoding = storage::ParticipantEncoding::kParquet;
  out.bytes = std::move(bytes);
  out.schema_fingerprint = p.schema_fingerprint;
  out.row_count = row_count;
  return out;
}

// The committed tables grown by `fresh` without decoding the committed lineage: possible when
// `fresh` belongs to operations the tables do not hold yet and sorts after every committed event,
// so its rows follow the committed rows in canonical order. Empty when the whole merge must run.
// The committed lineage rows are the bytes the manifest vouches for; they were validated when
// they were first staged. `committed`, when given, is the set those tables hold (kept under
// their content digests), so the events table is not decoded again.
Result<std::optional<std::vector<storage::StagedParticipant>>> append_tables(
    const FoundTables& found, const ProvenanceSet& fresh,
    const ProvenanceSet* committed = nullptr) {
  // A missing table is left to the whole merge, whose load_tables accepts both missing but refuses
  // just one.
  if (!found.events || !found.lineage) return std::nullopt;
  const auto& events = *found.events;
  const auto& lineage = *found.lineage;
  KW_TRY(check_provenance_participant_contract(events, kEvents));
  KW_TRY(check_provenance_participant_contract(lineage, kLineage));
  // Tables without rows also go to the whole merge, since there is no last committed row for the
  // new ones to follow.
  if (events.row_count == 0 || lineage.row_count == 0) return std::nullopt;
  // Declared outside the branch because committed may point at it until the function returns.
  ProvenanceSet decoded;
  // Without a kept set the events alone are decoded, with no lineage batches: the tests below need
  // only the identities of the events and the last one's place in the order.
  if (committed == nullptr) {
    KW_ASSIGN_OR_RETURN(auto event_batches, read_provenance_participant_batches(events.bytes));
    KW_ASSIGN_OR_RETURN(decoded, converted(decode_provenance_records(event_batches, {})));
    committed = &decoded;
  }
  const auto& committed_events = committed->events;
  // The lineage rows stay encoded, so the footer has to show that the file has the lineage schema
  // before rows of that schema are added to it.
  KW_ASSIGN_OR_RETURN(auto lineage_shape, parquet_content_shape(lineage.bytes));
  if (auto r = check_batch_schema(*lineage_shape.schema, *lineage_schema(), "lineage.schema"); !r) {
    return fail(provenance_error_to_api_error(r.error()));
  }
  KW_ASSIGN_OR_RETURN(auto event_shape, parquet_content_shape(events.bytes));
  // Every appended write adds a row group, and every later write reads the footer that lists
  // them: past a bound the tables are merged and rewritten whole, which also compacts them.
  if (std::max(lineage_shape.row_groups, event_shape.row_groups) >= kAppendedRowGroupLimit) {
    return std::nullopt;
  }

  // Nothing to add, as for a statement without changes: both tables are staged again with the same
  // bytes and counts, so the result is still a complete pair.
  if (fresh.events.empty()) {
    std::vector<storage::StagedParticipant> out;
    out.push_back(carried(events, events.bytes, events.row_count));
    out.push_back(carried(lineage, lineage.bytes, lineage.row_count));
    return out;
  }
  // The few fresh identities sorted, the committed events scanned once against them.
  std::vector<Uuid> fresh_operations;
  std::vector<Uuid> fresh_events;
  fresh_operations.reserve(fresh.events.size());
  fresh_events.reserve(fresh.events.size());
  for (const auto& e : fresh.events) {
    fresh_operations.push_back(e.operation_uuid);
    fresh_events.push_back(e.provenance_uuid);
  }
  std::sort(fresh_operations.begin(), fresh_operations.end());
  std::sort(fresh_events.begin(), fresh_events.end());
  for (const auto& e : committed_events) {
    // An operation or event that is already committed cannot simply be added once more; what the
    // repetition means is left to the whole merge.
    if (std::binary_search(fresh_operations.begin(), fresh_operations.end(), e.operation_uuid) ||
        std::binary_search(fresh_events.begin(), fresh_events.end(), e.provenance_uuid)) {
      return std::nullopt;
    }
  }
  // The row count tested earlier was recorded with the table, while this is the set in hand, so it
  // is tested on its own before back() is called on it.
  if (committed_events.empty()) return std::nullopt;
  const auto& last = committed_events.back();
  const auto& first = fresh.events.front();
  // Events sort by time and then by UUID. If the last committed time is 100, a fresh event at 101
  // can follow, one at 100 only with a greater UUID, and one at 99 needs the merge. Testing the
  // first fresh event is enough only because the fresh events are in that order themselves.
  if (std::tie(first.recorded_at, first.provenance_uuid) <=
      std::tie(last.recorded_at, last.provenance_uuid)) {
    return std::nullopt;
  }

  // The events are counted from the set in hand, the lineage from the count recorded with the
  // table, as its rows were not decoded.
  const uint64_t event_rows = committed_events.size() + fresh.events.size();
  const uint64_t lineage_rows = lineage.row_count + fresh.lineage.size();
  // The limit holds for the grown table and not for the addition, and a total equal to the limit
  // still passes. Testing before the encoding spares the work for a write that must fail.
  if (event_rows > kProvenanceRowLimit) {
    return fail(provenance_error_to_api_error(
        ProvenanceError::row_limit_exceeded("events", event_rows, kProvenanceRowLimit)));
  }
  if (lineage_rows > kProvenanceRowLimit) {
    return fail(provenance_error_to_api_error(
        ProvenanceError::row_limit_exceeded("lineage", lineage_rows, kProvenanceRowLimit)));
  }
  KW_ASSIGN_OR_RETURN(auto new_events, converted(encode_provenance_event_batch(fresh)));
  KW_ASSIGN_OR_RETURN(auto new_lineage, converted(encode_lineage_batch(fresh)));
  // Both files are grown before either is staged, so a failure on the second leaves no pair with
  // only one table updated.
  KW_ASSIGN_OR_RETURN(auto event_bytes, append_parquet_row_group(events.bytes, event_shape,
                                                                provenance_event_schema(),
                                                                *new_events));
  KW_ASSIGN_OR_RETURN(auto lineage_bytes, append_parquet_row_group(lineage.bytes, lineage_shape,
                                                                  lineage_schema(), *new_lineage));
  std::vector<storage::StagedParticipant> out;
  out.push_back(carried(events, std::move(event_bytes), event_rows));
  out.push_back(carried(lineage, std::move(lineage_bytes), lineage_rows));
  return out;
}

}  // namespace

// Chooses the code under which a provenance error is reported, keeping its text. A kind that has
// no case of its own becomes a schema mismatch, so a new kind gets that code until a case is
// added.
KwError provenance_error_to_api_error(const ProvenanceError& error) {
  std::string text = error.to_string();
  switch (error.kind()) {
    case ProvenanceError::Kind::kRowLimitExceeded:
      return KwError::api(ApiErrorCode::kResourceLimit, std::move(text));
    case ProvenanceError::Kind::kIdempotencyConflict:
      return KwError::project(ProjectErrorCode::kIdempotencyConflict, std::move(text));
    case ProvenanceError::Kind::kCanonical:
      return KwError::validation(std::move(text));
    default:
      return KwError::api(ApiErrorCode::kSchemaMismatch, std::move(text));
  }
}

// Decodes the tables on every call and gives the caller a set of its own;
// load_provenance_participants_shared adds the keeping.
Result<ProvenanceSet> load_provenance_participants(const storage::GenerationHandle& generation) {
  KW_TRY(storage::require_capability(generation, kCapability, 1));
  KW_ASSIGN_OR_RETURN(auto found, find_tables(generation));
  return load_tables(found);
}

namespace {

// Both families go into the key, because the kept set is made from both tables and is out of date
// as soon as either changes.
constexpr std::string_view kKeptFamilies[] = {kEvents, kLineage};

// One store for the whole process, filled by loading and by staging. The sets in it are const and
// held by shared pointers, so callers must not expect to change one in place.
knowledge::KeptRecords<ProvenanceSet> g_kept_provenance;

knowledge::KeptRecords<ProvenanceSet>& kept_provenance() { return g_kept_provenance; }

}  // namespace

Result<std::shared_ptr<const ProvenanceSet>> load_provenance_participants_shared(
    const storage::GenerationHandle& generation) {
  KW_TRY(storage::require_capability(generation, kCapability, 1));
  // Names the committed content of both tables. It is made before any decoding, so a set kept by
  // an earlier load or write is found without opening the files.
  std::string key = knowledge::committed_records_key(generation, kCapability, kKeptFamilies);
  if (auto kept = kept_provenance().find(key)) return kept;
  KW_ASSIGN_OR_RETURN(auto loaded, load_provenance_participants(generation));
  auto shared = std::make_shared<const ProvenanceSet>(std::move(loaded));
  // The key is moved, but the pointer is copied because it is still returned below.
  kept_provenance().keep(std::move(key), shared);
  return shared;
}

// Reads the counts from the participant summaries, so neither table is decoded. A table that is
// absent leaves its count as a fresh ProvenanceRowCounts has it.
Result<ProvenanceRowCounts> provenance_row_counts(const storage::GenerationHandle& generation) {
  KW_TRY(storage::require_capability(generation, kCapability, 1));
  ProvenanceRowCounts counts;
  for (const auto& p : storage::list_participant_summaries(generation)) {
    if (p.capability_id != kCapability) continue;
    if (p.record_family_id == kEvents) counts.events = p.row_count;
    if (p.record_family_id == kLineage) counts.lineage = p.row_count;
  }
  return counts;
}

// Encodes the whole set anew, without regard to what is committed, and returns events before
// lineage. Each table comes out as a newly written file, so the row groups of earlier appends are
// gone.
Result<std::vector<storage::StagedParticipant>> stage_provenance_participants(
    const ProvenanceSet& set) {
  KW_ASSIGN_OR_RETURN(auto events, converted(encode_provenance_event_batch(set)));
  KW_ASSIGN_OR_RETURN(auto lineage, converted(encode_lineage_batch(set)));
  // Taken by position, as in table_spec: events first, lineage second.
  const auto specs = provenance_table_specs();
  std::vector<storage::StagedParticipant> out;
  KW_ASSIGN_OR_RETURN(auto staged_events, stage_provenance_table(specs[0], events));
  out.push_back(std::move(staged_events));
  KW_ASSIGN_OR_RETURN(auto staged_lineage, stage_provenance_table(specs[1], lineage));
  out.push_back(std::move(staged_lineage));
  // The next write reads back these very bytes: it finds the set kept instead of decoding and
  // validating both tables again.
  kept_provenance().keep(knowledge::staged_records_key(out),
                         std::make_shared<const ProvenanceSet>(set));
  return out;
}

// Stages merged as the successor of base, by appending when merged only adds rows at the end and
// by encoding it whole otherwise. Either way the set and the staged bytes are kept for the next
// write.
Result<std::vector<storage::StagedParticipant>> stage_provenance_update(
    const storage::GenerationHandle& base, const ProvenanceSet& merged) {
  KW_ASSIGN_OR_RETURN(auto committed, load_provenance_participants_shared(base));
  const auto& events = committed->events;
  const auto& lineage = committed->lineage;
  // Merged has to begin with the committed rows of both tables and hold at least one more event:
  // with 3 committed and 5 merged events whose first 3 are equal, the last 2 are fresh. The size
  // tests must stand before std::equal, which reads as many elements from merged as the committed
  // side has and would run past a shorter one.
  const bool grows = !events.empty() && events.size() < merged.events.size() &&
                     lineage.size() <= merged.lineage.size() &&
                     std::equal(events.begin(), events.end(), merged.events.begin()) &&
                     std::equal(lineage.begin(), lineage.end(), merged.lineage.begin());
  if (grows) {
    ProvenanceSet fresh;
    // Copies the tails and leaves merged whole, as it is still needed for the kept set or for
    // encoding everything.
    fresh.events.assign(merged.events.begin() + static_cast<std::ptrdiff_t>(events.size()),
                        merged.events.end());
    fresh.lineage.assign(merged.lineage.begin() + static_cast<std::ptrdiff_t>(lineage.size()),
                         merged.lineage.end());
    // The shared set holds decoded records only, so the encoded tables are fetched here for the
    // append.
    KW_ASSIGN_OR_RETURN(auto found, find_tables(base));
    KW_ASSIGN_OR_RETURN(auto appended, append_tables(found, fresh, committed.get()));
    // An empty result is no error: the append declines, for example, at the row group limit, and
    // the whole set is then staged below.
    if (appended) {
      kept_provenance().keep(knowledge::staged_records_key(*appended),
                             std::make_shared<const ProvenanceSet>(merged));
      knowledge::keep_staged_bytes(*appended);
      return std::move(*appended);
    }
  }
  // This call keeps the decoded set itself, so only the bytes are left to keep here.
  KW_ASSIGN_OR_RETURN(auto whole, stage_provenance_participants(merged));
  knowledge::keep_staged_bytes(whole);
  return whole;
}

namespace {

// Below this many subjects the records are made on the caller's thread alone.
constexpr size_t kParallelLineageSubjects = size_t{1} << 16;
// The number of ranges a large list of subjects is cut into, each one a task of its own.
constexpr size_t kLineageThreads = 4;

}  // namespace

// Adds one record for each subject, numbered from 0 in every call. The inputs and outputs of one
// event therefore both start at ordinal 0 and are told apart by their role.
Status append_lineage_records(std::vector<LineageRecord>& lineage, const Uuid& provenance_uuid,
                              std::span<const ChangeSubject> subjects, LineageRole role) {
  // Ordinals are 32-bit: a list they cannot all number is refused before any record is added.
  if (subjects.size() > 0xFFFFFFFFull) {
    return fail(KwError::execution("KW_RESOURCE_LIMIT: lineage ordinal"));
  }
  const size_t base = lineage.size();
  // The slots exist before the threads start, so each thread assigns only to its own places and
  // the vector does not move its storage meanwhile.
  lineage.resize(base + subjects.size());
  // Each record depends on its own subject and ordinal only, so ranges of them are made on
  // several threads; a failure is the first failing subject's, as in one pass in order, and the
  // records before it stay.
  struct Range {
    // The range is half open: end is the first index that no longer belongs to it.
    size_t begin = 0;
    size_t end = 0;
    std::optional<size_t> failed_at;
    std::optional<KwError> error;
    std::exception_ptr thrown;  // raised again on the caller's thread
  };
  const auto make_range = [&](Range& r) {
    try {
      for (size_t i = r.begin; i < r.end; ++i) {
        auto record = LineageRecord::make(provenance_uuid, subjects[i].uuid, subjects[i].kind,
                                          role, static_cast<uint32_t>(i));
        if (!record) {
          r.failed_at = i;
          // Used here for its error mapping alone, since the record is known to have failed.
          r.error = converted(std::move(record)).error();
          // Ends this range only. The others run on, and what they made beyond the failure is cut
          // off at the end.
          return;
        }
        lineage[base + i] = *record;
      }
    } catch (...) {
      r.thrown = std::current_exception();
    }
  };
  // A list of 65535 subjects stays in one range, and one of 65536 is cut into four.
  const size_t parts = subjects.size() < kParallelLineageSubjects ? 1 : kLineageThreads;
  std::vector<Range> ranges(parts);
  for (size_t t = 0; t < parts; ++t) {
    // Multiplying before dividing makes the ranges meet without gap or overlap: 65538 subjects in
    // four parts give the bounds 0, 16384, 32769, 49153 and 65538.
    ranges[t].begin = subjects.size() * t / parts;
    ranges[t].end = subjects.size() * (t + 1) / parts;
  }
  (void)relational::parallel_for(parts, parts, [&](size_t t) -> relational::RelStatus {
    // The task itself reports success in every case; what went wrong is stored in the range, to be
    // judged in order after all tasks are done.
    make_range(ranges[t]);
    return {};
  });
  // Walks the ranges in subject order, so the failure reported is the one with the lowest index,
  // even if a later range failed earlier in time.
  for (auto& r : ranges) {
    if (r.thrown) std::rethrow_exception(r.thrown);
    if (r.failed_at) {
      // With 10 records before the call and a failure at subject 3, 13 remain: the old ones and
      // those for subjects 0 to 2.
      lineage.resize(base + *r.failed_at);
      return fail(std::move(*r.error));
    }
  }
  return ok();
}

// Records one statement's changes as one event each, all with the same operation, actor and time,
// plus a lineage row for every input and output. The result is the full pair of tables, ready to
// stage, and not just the new rows.
Result<std::vector<storage::StagedParticipant>> build_statement_provenance(
    const storage::GenerationHandle& generation, std::span<const StatementChange> changes,
    const Uuid& operation_uuid, const std::optional<Uuid>& actor_uuid, int64_t recorded_at) {
  KW_TRY(storage::require_capability(generation, kCapability, 1));
  KW_ASSIGN_OR_RETURN(auto found, find_tables(generation));
  std::vector<ProvenanceEvent> events;
  events.reserve(changes.size());
  size_t subjects = 0;
  // Counted in advance so that the lineage list need not be moved again for each change.
  for (const auto& c : changes) subjects += c.inputs.size() + c.outputs.size();
  std::vector<LineageRecord> lineage;
  lineage.reserve(subjects);
  for (const auto& c : changes) {
    // The event comes first because its lineage rows carry its provenance_uuid.
    KW_ASSIGN_OR_RETURN(auto event, converted(ProvenanceEvent::make(operation_uuid, c.event_kind,
                                                                    actor_uuid, recorded_at)));
    KW_TRY(append_lineage_records(lineage, event.provenance_uuid, c.inputs, LineageRole::kInput));
    KW_TRY(append_lineage_records(lineage, event.provenance_uuid, c.outputs, LineageRole::kOutput));
    events.push_back(event);
  }
  // The new records become a validated set before they meet the committed ones, as append_tables
  // relies on the order of the events in it.
  KW_ASSIGN_OR_RETURN(auto fresh,
                      converted(validate_constructed_provenance_records(std::move(events),
                                                                          std::move(lineage))));
  // No kept set is passed, so append_tables decodes the committed events itself and leaves the
  // lineage encoded.
  KW_ASSIGN_OR_RETURN(auto appended, append_tables(found, fresh));
  if (appended) return std::move(*appended);
  // The append declined, so both tables are now decoded in full from the participants already
  // found, merged with the new records and written whole.
  KW_ASSIGN_OR_RETURN(auto committed, load_tables(found));
  KW_ASSIGN_OR_RETURN(auto merged, converted(merge_provenance_records(committed, fresh)));
  return stage_provenance_participants(merged);
}

}  // namespace kw::provenance
