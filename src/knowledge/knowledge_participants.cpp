/*
 * Writes knowledge tables as Parquet participants held in memory, reads them back into Arrow
 * batches, and joins or tags result batches. A write either encodes a whole table or splices new
 * row groups onto committed bytes; both go through one file writer, so appended rows are encoded
 * as a full write would encode them. Loading a family checks every table's contract before
 * decoding, and runs the reads and then the decodes as two separate rounds of steps. Write and
 * decode errors keep refused memory apart from other faults.
 */
#include "knowledge/knowledge_participants.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <arrow/util/thread_pool.h>

#include <exception>
#include <functional>
#include <optional>

#include "contract/arrow_bytes.h"
#include "contract/arrow_status.h"
#include "contract/parquet_writer_pool.h"
#include "runtime/cpu_pool_threads.h"
#include "runtime/steps_at_once.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/knowledge_tables.h"
#include "storage/catalog/parquet_pool_decode.h"
#include "storage/catalog/parquet_splice.h"

namespace kw::knowledge {

namespace {

// Refused memory is tested first so that it keeps its own error; other statuses are converted with
// the storage error as their form.
KwError io_error(const arrow::Status& s) {
  if (refused_memory(s)) return from_arrow(s);
  return from_arrow(s, &KwError::storage);
}

// The knowledge table as one Parquet file on `sink`, holding `batch` as its row groups.
arrow::Result<std::shared_ptr<parquet::FileMetaData>> write_table_file(
    const KnowledgeTableSpec& spec, const std::shared_ptr<arrow::io::OutputStream>& sink,
    const arrow::RecordBatch& batch) {
  // Storing the Arrow schema in the file's metadata lets a reader restore Arrow types that
  // Parquet's own types do not fully express.
  parquet::ArrowWriterProperties::Builder arrow_props;
  // List items keep their Arrow name ("item"); the compliant "element" would come back as a
  // schema the family decoders refuse.
  arrow_props.store_schema()->disable_compliant_nested_types();
  ARROW_ASSIGN_OR_RAISE(auto writer, parquet::arrow::FileWriter::Open(
                                         *spec.schema, arrow::default_memory_pool(), sink,
                                         default_parquet_writer_properties(),
                                         arrow_props.build()));
  ARROW_RETURN_NOT_OK(writer->WriteRecordBatch(batch));
  // Closing writes the footer, and the writer's metadata is available only after that, so the
  // order of these two lines matters.
  ARROW_RETURN_NOT_OK(writer->Close());
  return writer->metadata();
}

// The contract fields come from the spec, the same values `check_knowledge_participant_contract`
// compares on load. The content digest is not set here; `staged_records_key` computes it later.
storage::StagedParticipant staged_table(const KnowledgeTableSpec& spec, std::string bytes,
                                        uint64_t row_count) {
  storage::StagedParticipant p;
  p.capability_id = std::string(spec.namespace_name);
  p.record_family_id = std::string(spec.table);
  p.bytes = std::move(bytes);
  p.schema_fingerprint = spec.schema_fingerprint;
  p.row_count = row_count;
  p.record_version = spec.record_version;
  p.capability_version = spec.capability_version;
  p.encoding = storage::ParticipantEncoding::kParquet;
  return p;
}

}  // namespace

// Encodes the whole table anew, taking the row count from the batch, which must not be null. The
// buffer is finished only after the file writer has closed, so the bytes include the footer.
Result<storage::StagedParticipant> write_participant_parquet(
    const KnowledgeTableSpec& spec, const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return fail(io_error(sink.status()));
  if (auto written = write_table_file(spec, *sink, *batch); !written.ok()) {
    return fail(io_error(written.status()));
  }
  auto buffer = (*sink)->Finish();
  if (!buffer.ok()) return fail(io_error(buffer.status()));
  return staged_table(spec, (*buffer)->ToString(), static_cast<uint64_t>(batch->num_rows()));
}

// Adds the batch to a committed table by splicing on row groups, without decoding the rows already
// there. An empty optional means the append was declined and nothing was produced, which is not an
// error; a contract mismatch, a failed write or an unreadable footer is one.
Result<std::optional<storage::StagedParticipant>> append_participant_parquet(
    const KnowledgeTableSpec& spec, const storage::LoadedParticipant& committed,
    const std::shared_ptr<arrow::RecordBatch>& batch) {
  using Out = std::optional<storage::StagedParticipant>;
  KW_TRY(check_knowledge_participant_contract(committed, spec.table));
  if (committed.row_count == 0) return Out{};
  // The Parquet library reports footer faults by throwing; none may leave here.
  try {
    if (!storage::parquet_data_end(committed.bytes)) return Out{};
    auto metadata = parquet::ReadMetaData(borrowed_buffer_reader(committed.bytes));
    // Each append adds row groups, so without this limit a table growing by small writes would
    // split into ever more of them. At the limit the append is declined.
    if (metadata->num_row_groups() >= kAppendedRowGroups) return Out{};
    auto spliced = storage::splice_row_groups(
        committed.bytes,
        [&](std::shared_ptr<arrow::io::OutputStream> sink) {
          return write_table_file(spec, sink, *batch);
        },
        std::move(metadata));
    if (!spliced.ok()) return fail(io_error(spliced.status()));
    // Two layers are checked: the status above reports a failed splice, while an empty value here
    // means the splice was declined.
    if (!*spliced) return Out{};
    // The total covers old and new rows: 100 committed and 5 appended give 105.
    return Out{staged_table(spec, std::move(**spliced),
                            committed.row_count + static_cast<uint64_t>(batch->num_rows()))};
  } catch (const std::exception& e) {
    // Memory that was refused is the statement's resource error, never a fault of the file.
    const arrow::Status status = parquet_exception_status(e);
    if (refused_memory(status)) return fail(from_arrow(status));
    return fail(invalid_knowledge_parquet_error(arrow::Status::Invalid(e.what())));
  }
}

// Read from the bytes in memory: nothing is spooled to disk, so nothing can be left behind.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_participant_batches(
    std::string_view bytes) {
  auto reader = parquet::arrow::OpenFile(borrowed_buffer_reader(bytes),
                                         arrow::default_memory_pool());
  if (!reader.ok()) return fail(invalid_knowledge_parquet_error(reader.status()));
  // The columns of a large file's row groups decode on the CPU pool; the batches are the same
  // either way. A small file decodes on this thread: the pool gains nothing there, and a pool
  // that must start a thread for it can only end the process when that start is refused memory.
  constexpr size_t kPoolDecodeBytes = size_t{1} << 20;
  (*reader)->set_use_threads(false);
  // The limit is 1,048,576 bytes, so a file one byte smaller takes the sequential path. The pool
  // is also passed over until all its threads have started, because using it must not cause a
  // thread start.
  if (bytes.size() >= kPoolDecodeBytes &&
      runtime::all_threads_started(*arrow::internal::GetCpuThreadPool())) {
    auto decoded = storage::decode_on_cpu_pool(**reader);
    if (!decoded.ok()) return fail(invalid_knowledge_parquet_error(decoded.status()));
    arrow::TableBatchReader batches(**decoded);
    auto all = batches.ToRecordBatches();
    if (!all.ok()) return fail(invalid_knowledge_parquet_error(all.status()));
    return *std::move(all);
  }
  auto opened = (*reader)->GetRecordBatchReader();
  if (!opened.ok()) return fail(invalid_knowledge_parquet_error(opened.status()));
  auto& batches = *opened;
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  // The reader signals the end with a null batch and an ok status, so the status is tested before
  // the pointer.
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (auto st = batches->ReadNext(&batch); !st.ok()) {
      return fail(invalid_knowledge_parquet_error(st));
    }
    if (!batch) break;
    out.push_back(std::move(batch));
  }
  return out;
}

// All four fields must equal the registered spec. Decoding relies on the schema, so a table of
// another version or fingerprint is refused here and not converted.
Status check_knowledge_participant_contract(const storage::LoadedParticipant& participant,
                                            std::string_view table) {
  const auto& spec = knowledge_table_spec(table, "registered knowledge family");
  if (participant.record_version != spec.record_version ||
      participant.capability_version != spec.capability_version ||
      participant.encoding != "parquet" ||
      participant.schema_fingerprint != spec.schema_fingerprint) {
    return fail(KwError::api(ApiErrorCode::kSchemaMismatch,
                             "unsupported knowledge participant contract"));
  }
  return ok();
}

// Gives one list of batches per table, in the order of `tables`. An empty optional means that none
// of the tables is stored; some but not all of them is an error, as is a missing capability or a
// failed contract.
Result<std::optional<FamilyBatches>> load_family_batches(
    const storage::GenerationHandle& generation, std::string_view capability_id,
    std::span<const FamilyTable> tables, std::string_view incomplete_message) {
  KW_TRY(storage::require_capability(generation, capability_id, 1));
  // The tables are read, and then decoded, side by side; a failure is the one reading them all
  // and then decoding them in turn meets first.
  std::vector<std::optional<storage::LoadedParticipant>> read(tables.size());
  std::vector<std::function<Status()>> steps;
  for (size_t i = 0; i < tables.size(); ++i) {
    // The index is captured by value because the steps run after the loop has moved on. Each step
    // writes only its own slot, so they need no lock between them.
    steps.push_back([&, i]() -> Status {
      KW_ASSIGN_OR_RETURN(read[i],
                          storage::find_participant(generation, capability_id, tables[i].table));
      return ok();
    });
  }
  KW_TRY(runtime::run_steps_at_once(steps));
  std::vector<storage::LoadedParticipant> found;
  for (auto& participant : read) {
    if (participant) found.push_back(std::move(*participant));
  }
  if (found.empty()) return std::optional<FamilyBatches>();
  // Packing the participants into `found` drops the gaps, so its indexes match `tables` only when
  // none is missing. With the second of three absent, the third would sit at index 1; this check
  // must therefore come before the loops below.
  if (found.size() != tables.size()) {
    return fail(KwError::api(ApiErrorCode::kSchemaMismatch, std::string(incomplete_message)));
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    KW_TRY(check_knowledge_participant_contract(found[i], tables[i].table));
  }
  FamilyBatches out(tables.size());
  // The read steps are removed so that the second round runs only the decodes.
  steps.clear();
  for (size_t i = 0; i < tables.size(); ++i) {
    steps.push_back([&, i]() -> Status {
      if (found[i].row_count == 0) {
        // The encoder's batch carries the table's current registered schema.
        KW_ASSIGN_OR_RETURN(auto empty, to_engine_result(tables[i].encode_empty()));
        out[i] = {std::move(empty)};
        return ok();
      }
      KW_ASSIGN_OR_RETURN(out[i], read_participant_batches(found[i].bytes));
      return ok();
    });
  }
  KW_TRY(runtime::run_steps_at_once(steps));
  return std::optional<FamilyBatches>(std::move(out));
}

// Joins the batches into one, column by column and in the order given. Columns are matched by
// position and not by name, so every batch must have the schema's column order and types.
Result<std::shared_ptr<arrow::RecordBatch>> concat_result_batches(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    const std::shared_ptr<arrow::Schema>& schema) {
  const auto failed = [](const arrow::Status& s) { return KwError::execution(s.ToString()); };
  // Arrow cannot concatenate an empty list of arrays, so no batches gives an empty batch of the
  // wanted schema.
  if (batches.empty()) {
    auto empty = arrow::RecordBatch::MakeEmpty(schema);
    if (!empty.ok()) return fail(failed(empty.status()));
    return *empty;
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int c = 0; c < schema->num_fields(); ++c) {
    arrow::ArrayVector parts;
    for (const auto& batch : batches) parts.push_back(batch->column(c));
    auto joined = arrow::Concatenate(parts);
    if (!joined.ok()) return fail(failed(joined.status()));
    columns.push_back(std::move(*joined));
  }
  // The length comes from the joined column: batches of 2 and 3 rows give 5. A schema without
  // fields has no first column to ask, hence the zero.
  const int64_t rows = columns.empty() ? 0 : columns.front()->length();
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

// Carries the token in the schema's metadata and leaves the rows alone. Without a token the same
// batch is returned, including any metadata it already has.
Result<std::shared_ptr<arrow::RecordBatch>> attach_next_page_token(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::optional<std::string>& token) {
  if (!token) return batch;
  // Schemas are shared and immutable, so the metadata is copied before the change. Other keys
  // survive, and an earlier token is replaced.
  auto metadata = batch->schema()->metadata()
                      ? batch->schema()->metadata()->Copy()
                      : std::make_shared<arrow::KeyValueMetadata>();
  if (auto st = metadata->Set(std::string(kNextPageTokenKey), *token); !st.ok()) {
    return fail(KwError::execution(st.ToString()));
  }
  // The new batch shares the column data with the old one; only the schema object differs.
  return arrow::RecordBatch::Make(batch->schema()->WithMetadata(metadata), batch->num_rows(),
                                  batch->columns());
}

}  // namespace kw::knowledge
