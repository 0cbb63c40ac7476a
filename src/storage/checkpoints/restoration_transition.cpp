/*
 * Turns one RestorationTransition into a single-row Parquet participant held in memory.
 * encode_restoration_transition builds a one-row Arrow batch, writes it through a Parquet writer
 * with pinned settings, and wraps the resulting bytes with the family, versions and schema
 * fingerprint. The schema exists twice, as Arrow fields and as the descriptor text in the header;
 * the batch follows the first and the fingerprint hashes the second, so both must change together.
 * No state is kept between calls.
 */
#include "storage/checkpoints/restoration_transition.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "contract/arrow_status.h"
#include "contract/hashing/fingerprint.h"
#include "contract/parquet_writer_pool.h"

namespace kw::storage {

namespace {

// Reports build_batch failures, always as a storage error; the Parquet steps use parquet_failure
// instead, which treats refused memory separately.
KwError arrow_failure(const arrow::Status& status) {
  return KwError::storage("restoration Arrow encoding failed: " + status.ToString());
}

// Refused memory goes through from_arrow first, so it is not reported as a failed encoding.
KwError parquet_failure(const arrow::Status& status) {
  if (refused_memory(status)) return from_arrow(status);
  return KwError::storage("restoration Parquet encoding failed: " + status.ToString());
}

// Builds an array of exactly one value. A null pointer gives a null slot; otherwise `value` must
// point at `width` readable bytes, because the builder takes the length from its type.
arrow::Result<std::shared_ptr<arrow::Array>> fixed(int width, const uint8_t* value) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(width));
  ARROW_RETURN_NOT_OK(value != nullptr ? builder.Append(value) : builder.AppendNull());
  return builder.Finish();
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_batch(const RestorationTransition& r) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  // Columns are matched to the schema by position, not by name. Most UUID columns share one type,
  // so swapping two of them would pass validation and store values under the wrong names.
  for (const Uuid* uuid : {&r.restoration_uuid, &r.checkpoint_uuid, &r.source_generation_uuid}) {
    ARROW_ASSIGN_OR_RAISE(auto column, fixed(16, uuid->span().data()));
    columns.push_back(std::move(column));
  }
  ARROW_ASSIGN_OR_RAISE(auto manifest, fixed(32, r.source_manifest_sha256.data()));
  columns.push_back(std::move(manifest));
  for (const Uuid* uuid : {&r.prior_current_generation_uuid, &r.restored_generation_uuid,
                           &r.operation_uuid}) {
    ARROW_ASSIGN_OR_RAISE(auto column, fixed(16, uuid->span().data()));
    columns.push_back(std::move(column));
  }
  // The actor is the only nullable column: a revert without one stores null rather than sixteen
  // zero bytes.
  ARROW_ASSIGN_OR_RAISE(auto actor, fixed(16, r.actor_uuid ? r.actor_uuid->span().data() : nullptr));
  columns.push_back(std::move(actor));
  arrow::StringBuilder reason;
  ARROW_RETURN_NOT_OK(reason.Append(r.reason));
  ARROW_ASSIGN_OR_RAISE(auto reason_array, reason.Finish());
  columns.push_back(std::move(reason_array));
  arrow::TimestampBuilder restored_at(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                      arrow::default_memory_pool());
  // The value goes in unconverted, as microseconds since the Unix epoch: 1000000 means one second
  // past it.
  ARROW_RETURN_NOT_OK(restored_at.Append(r.restored_at));
  ARROW_ASSIGN_OR_RAISE(auto restored_array, restored_at.Finish());
  columns.push_back(std::move(restored_array));
  arrow::UInt32Builder version;
  ARROW_RETURN_NOT_OK(version.Append(1));
  ARROW_ASSIGN_OR_RAISE(auto version_array, version.Finish());
  columns.push_back(std::move(version_array));
  auto batch = arrow::RecordBatch::Make(restoration_transition_schema(), 1, std::move(columns));
  // The full check also reads the string data, so a reason that is not valid UTF-8 fails here,
  // before anything is written.
  ARROW_RETURN_NOT_OK(batch->ValidateFull());
  return batch;
}

// Every property that shapes the bytes is set here rather than left to the library's defaults,
// so a resumed revert re-encodes the bytes of its first attempt even after a library upgrade.
std::shared_ptr<parquet::WriterProperties> writer_properties() {
  // The pool does not shape the bytes, but created_by does: it is stored in the file footer, so
  // editing that text alone changes the output.
  return parquet::WriterProperties::Builder()
      .memory_pool(parquet_writer_pool())
      ->created_by("knotwright-restoration-transition/1")
      ->version(parquet::ParquetVersion::PARQUET_2_6)
      ->data_page_version(parquet::ParquetDataPageVersion::V1)
      ->compression(arrow::Compression::UNCOMPRESSED)
      ->disable_dictionary()
      ->encoding(parquet::Encoding::PLAIN)
      ->enable_statistics()
      ->disable_page_checksum()
      ->data_pagesize(1024 * 1024)
      ->write_batch_size(1024)
      ->max_row_group_length(1024)
      ->dictionary_pagesize_limit(1024 * 1024)
      ->max_statistics_size(4096)
      ->build();
}

}  // namespace

// Order, types and nullability mirror kRestorationTransitionDescriptor, and build_batch appends
// its columns in this same order.
std::shared_ptr<arrow::Schema> restoration_transition_schema() {
  const auto uuid = arrow::fixed_size_binary(16);
  return arrow::schema({
      arrow::field("restoration_uuid", uuid, false),
      arrow::field("checkpoint_uuid", uuid, false),
      arrow::field("source_generation_uuid", uuid, false),
      arrow::field("source_manifest_sha256", arrow::fixed_size_binary(32), false),
      arrow::field("prior_current_generation_uuid", uuid, false),
      arrow::field("restored_generation_uuid", uuid, false),
      arrow::field("operation_uuid", uuid, false),
      arrow::field("actor_uuid", uuid, true),
      arrow::field("reason", arrow::utf8(), false),
      arrow::field("restored_at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
}

// Hashes the descriptor text, not the Arrow schema, so a field changed only in
// restoration_transition_schema would leave the fingerprint as it was.
Sha256Digest restoration_transition_schema_fingerprint() {
  const std::span<const uint8_t> payload(
      reinterpret_cast<const uint8_t*>(kRestorationTransitionDescriptor.data()),
      kRestorationTransitionDescriptor.size());
  // The descriptor is a fixed text well inside every canonical bound.
  return canonical_fingerprint(FingerprintDomain::kSchema, kCanonicalContractVersion, payload).value();
}

Result<StagedParticipant> encode_restoration_transition(const RestorationTransition& record) {
  auto batch = build_batch(record);
  if (!batch.ok()) return fail(arrow_failure(batch.status()));
  auto sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return fail(parquet_failure(sink.status()));
  // Embeds the Arrow schema in the file metadata, so Arrow readers can restore the original types.
  // It is part of the bytes too.
  const auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  auto writer = parquet::arrow::FileWriter::Open(*restoration_transition_schema(),
                                                 arrow::default_memory_pool(), *sink,
                                                 writer_properties(), arrow_props);
  if (!writer.ok()) return fail(parquet_failure(writer.status()));
  if (auto st = (*writer)->WriteRecordBatch(**batch); !st.ok()) return fail(parquet_failure(st));
  // Close writes the Parquet footer, so it must come before the sink is finished; without it the
  // buffer would not be a readable file.
  if (auto st = (*writer)->Close(); !st.ok()) return fail(parquet_failure(st));
  auto buffer = (*sink)->Finish();
  if (!buffer.ok()) return fail(parquet_failure(buffer.status()));

  StagedParticipant p;
  p.capability_id = "workspace";
  p.capability_version = 1;
  p.record_family_id = std::string(kRestorationTransitionFamily);
  p.record_version = 1;
  p.encoding = ParticipantEncoding::kParquet;
  // Copies the bytes out, so the participant does not depend on the Arrow buffer's lifetime.
  p.bytes = (*buffer)->ToString();
  p.schema_fingerprint = restoration_transition_schema_fingerprint();
  p.row_count = 1;
  return p;
}

}  // namespace kw::storage
