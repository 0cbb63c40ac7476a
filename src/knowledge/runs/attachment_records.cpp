/*
 * Turns belief-projection attachments into checked records, into sets in canonical order, and into
 * Arrow batches and back. A record built by make passes validate before it is returned, while
 * merging and decoding first gather records and then validate the whole set, which also finds
 * duplicates and sorts. Encoding does not validate: it writes the records as given, in the order
 * given. The schema text, the column indexes used in decoding and the builder list used in
 * encoding must agree on the order of the 16 columns. The only shared state is the registered
 * family, which is built on first use and then only read.
 */
#include "knowledge/runs/attachment_records.h"

#include <arrow/api.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "contract/hashing/fingerprint.h"
#include "contract/reserve_more.h"
#include "knowledge/record_contract.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kTable = "algorithm_interpretation_attachments";
constexpr std::string_view kIdentity = "attachment_uuid";
constexpr std::string_view kFamilyLabel = "belief_projection_attachment";
constexpr std::string_view kVersionLabel = "belief_projection_attachment.contract_version";
constexpr std::string_view kPolicyVersionLabel = "belief_projection_attachment.policy_version";
constexpr std::string_view kPolicyFingerprintLabel =
    "belief_projection_attachment.policy_fingerprint";
constexpr std::string_view kSourcesLabel = "belief_projection_attachment.source_record_uuids";
constexpr std::string_view kSchemaLabel = "belief_projection_attachment.schema";
constexpr std::string_view kSourceItem = "source_record_uuid";
constexpr std::string_view kColumnMismatch = "column type mismatch";
constexpr uint64_t kPerTableNumber = 2004;
// Widths in bytes of a UUID and a SHA-256 digest; they must equal the fixed[16] and fixed[32]
// columns in the schema text below.
constexpr int32_t kUuidWidth = 16;
constexpr int32_t kDigestWidth = 32;

// The function-local static registers the family once, on the first call, and the language makes
// that initialization thread-safe. Columns are addressed by their position in this text, from 0
// for attachment_uuid to 15 for contract_version, so inserting or moving one means changing
// resolve_columns, the builder list and the field(12) lookup in the encoder too. Only columns 4
// and 9, valid_time and valid_time_fingerprint, may be null.
const RegisteredFamily& family() {
  static const RegisteredFamily registered = register_family_or_stop(
      "belief_projection_attachment/1|attachment_uuid:fixed[16]:required|run_uuid:fixed[16]:"
      "required|source_generation_uuid:fixed[16]:required|transaction_cutoff:timestamp_us_utc:"
      "required|valid_time:timestamp_us_utc:nullable|policy_version:u32:required|policy_bytes:"
      "binary:required|policy_fingerprint:fixed[32]:required|snapshot_fingerprint:fixed[32]:"
      "required|valid_time_fingerprint:fixed[32]:nullable|graph_content_fingerprint:fixed[32]:"
      "required|descriptor_fingerprint:fixed[32]:required|source_record_uuids:list<fixed[16]>:"
      "required|provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|"
      "contract_version:u32:required",
      "registered belief-projection attachment schema is bounded");
  return registered;
}

// Time comes first and the UUID breaks ties: records (10, B), (10, A) and (5, C) sort as C, A, B.
// The table spec at the end names the same two columns in the same order, so the two must change
// together.
bool canonical_before(const BeliefProjectionAttachment& a, const BeliefProjectionAttachment& b) {
  if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
  return a.attachment_uuid < b.attachment_uuid;
}

// The checks on fields that need no computation, in their order.
std::optional<KnowledgeError> check_header(const BeliefProjectionAttachment& r) {
  // The version is tested first, so a record of another contract version is refused for that
  // reason and not for a field that this version reads differently. An empty optional means that
  // the header passed, the reverse of KnowledgeResult, where a true value is success.
  if (r.contract_version != 1) {
    return KnowledgeError::invalid_field(kVersionLabel, "unsupported version");
  }
  // The attachment and run UUIDs must be version 7, while the source generation and provenance
  // UUIDs only have to pass the presence check.
  if (auto error = require_version_7("attachment_uuid", r.attachment_uuid)) return error;
  if (auto error = require_version_7("run_uuid", r.run_uuid)) return error;
  if (auto error = require_present("source_generation_uuid", r.source_generation_uuid)) {
    return error;
  }
  if (auto error = require_present("provenance_uuid", r.provenance_uuid)) return error;
  if (r.policy_version == 0) {
    return KnowledgeError::invalid_field(kPolicyVersionLabel, "must be positive");
  }
  return std::nullopt;
}

// Appends one fixed-size value after checking it fills the column's width exactly.
arrow::Status append_fixed(arrow::FixedSizeBinaryBuilder& builder, std::span<const uint8_t> value,
                           bool& wrong_width) {
  // The builder's Append takes a bare pointer and copies byte_width() bytes, so a shorter value
  // would be read past its end and a longer one cut off.
  if (static_cast<int64_t>(value.size()) != builder.byte_width()) {
    // The flag lets the encoder tell this case from a failure inside Arrow, since both come back
    // as a failed Status.
    wrong_width = true;
    return arrow::Status::Invalid("fixed-width value");
  }
  return builder.Append(value.data());
}

// The exact schema check in front makes the width tests below unreachable for stored tables;
// they stay so that no cell is ever read past its end.

KnowledgeResult<Sha256Digest> read_digest(const arrow::FixedSizeBinaryArray& column, int64_t row,
                                          std::string_view name) {
  if (column.byte_width() != kDigestWidth) {
    return knowledge_fail(KnowledgeError::invalid_field(name, "invalid fingerprint width"));
  }
  return digest_cell(column, row);
}

// The columns of one batch, resolved and downcast once.
struct Columns {
  // These pointers own nothing, so the batch must outlive the struct; decode_batch holds the batch
  // by reference until its last row is read.
  const arrow::FixedSizeBinaryArray* attachment = nullptr;
  const arrow::FixedSizeBinaryArray* run = nullptr;
  const arrow::FixedSizeBinaryArray* source_generation = nullptr;
  const arrow::TimestampArray* transaction_cutoff = nullptr;
  const arrow::TimestampArray* valid_time = nullptr;
  const arrow::UInt32Array* policy_version = nullptr;
  const arrow::BinaryArray* policy_bytes = nullptr;
  const arrow::FixedSizeBinaryArray* policy_fingerprint = nullptr;
  const arrow::FixedSizeBinaryArray* snapshot_fingerprint = nullptr;
  const arrow::FixedSizeBinaryArray* valid_time_fingerprint = nullptr;
  const arrow::FixedSizeBinaryArray* graph_content_fingerprint = nullptr;
  const arrow::FixedSizeBinaryArray* descriptor_fingerprint = nullptr;
  const arrow::ListArray* sources = nullptr;
  const arrow::FixedSizeBinaryArray* provenance = nullptr;
  const arrow::TimestampArray* recorded_at = nullptr;
  const arrow::UInt32Array* contract_version = nullptr;
};

// ArrayType is deduced from the pointer passed in, so the declared type of each Columns member
// decides which array type is demanded. `out` is set only on success.
template <typename ArrayType>
KnowledgeResult<void> resolve(const arrow::RecordBatch& batch, int index,
                              const ArrayType*& out) {
  auto column =
      typed_column<ArrayType>(batch, *belief_projection_attachment_schema()->field(index),
                              kColumnMismatch);
  if (!column) return knowledge_fail(column.error());
  out = *column;
  return {};
}

KnowledgeResult<Columns> resolve_columns(const arrow::RecordBatch& batch) {
  Columns c;
  // Each step runs only while the earlier ones succeeded, so the first mismatch is the one
  // reported. The type check can't notice two swapped indexes of the same type: with 8 and 10
  // exchanged, the snapshot and graph fingerprints would trade places, and validate compares
  // neither with anything.
  KnowledgeResult<void> st = resolve(batch, 0, c.attachment);
  if (st) st = resolve(batch, 1, c.run);
  if (st) st = resolve(batch, 2, c.source_generation);
  if (st) st = resolve(batch, 3, c.transaction_cutoff);
  if (st) st = resolve(batch, 4, c.valid_time);
  if (st) st = resolve(batch, 5, c.policy_version);
  if (st) st = resolve(batch, 6, c.policy_bytes);
  if (st) st = resolve(batch, 7, c.policy_fingerprint);
  if (st) st = resolve(batch, 8, c.snapshot_fingerprint);
  if (st) st = resolve(batch, 9, c.valid_time_fingerprint);
  if (st) st = resolve(batch, 10, c.graph_content_fingerprint);
  if (st) st = resolve(batch, 11, c.descriptor_fingerprint);
  if (st) st = resolve(batch, 12, c.sources);
  if (st) st = resolve(batch, 13, c.provenance);
  if (st) st = resolve(batch, 14, c.recorded_at);
  if (st) st = resolve(batch, 15, c.contract_version);
  if (!st) return knowledge_fail(st.error());
  return c;
}

KnowledgeResult<void> read_sources(const arrow::ListArray& list, int64_t row,
                                   std::vector<Uuid>& out) {
  // The static_cast below is valid only for this type id, so the test has to come first.
  if (list.values()->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return knowledge_fail(KnowledgeError::invalid_field("source_record_uuids",
                                                        "item type mismatch"));
  }
  const auto& items = static_cast<const arrow::FixedSizeBinaryArray&>(*list.values());
  // The items of all rows lie in one child array, and a row owns a slice of it. If the first row
  // has 2 sources and the second has 3, the offsets are 0, 2 and 5, so row 1 starts at 2 with
  // length 3 and reads items 2, 3 and 4. An empty list skips the loop and leaves `out` empty.
  const int64_t first = list.value_offset(row);
  const int64_t length = list.value_length(row);
  out.reserve(static_cast<size_t>(length));
  for (int64_t i = first; i < first + length; ++i) {
    auto item = read_uuid_bytes(items, i, kSourceItem);
    if (!item) return knowledge_fail(item.error());
    out.push_back(*item);
  }
  return {};
}

// Copies one row into a record that no longer depends on the batch. Only widths and cell types are
// checked here; the rules on content are applied by validate once all batches are read.
KnowledgeResult<BeliefProjectionAttachment> read_row(const Columns& c, int64_t row) {
  BeliefProjectionAttachment r;
  auto attachment = read_uuid_bytes(*c.attachment, row, "attachment_uuid");
  if (!attachment) return knowledge_fail(attachment.error());
  r.attachment_uuid = *attachment;
  auto run = read_uuid_bytes(*c.run, row, "run_uuid");
  if (!run) return knowledge_fail(run.error());
  r.run_uuid = *run;
  auto source_generation = read_uuid_bytes(*c.source_generation, row, "source_generation_uuid");
  if (!source_generation) return knowledge_fail(source_generation.error());
  r.source_generation_uuid = *source_generation;
  r.transaction_cutoff = c.transaction_cutoff->Value(row);
  // A null cell becomes an empty optional. It has to be tested, because Value() on a null slot
  // returns whatever the buffer holds there.
  if (!c.valid_time->IsNull(row)) r.valid_time = c.valid_time->Value(row);
  r.policy_version = c.policy_version->Value(row);
  // The view points into the batch's own buffer, so the bytes are copied into the record.
  const std::string_view policy = c.policy_bytes->GetView(row);
  r.policy_bytes.assign(policy.begin(), policy.end());
  auto policy_fingerprint = read_digest(*c.policy_fingerprint, row, "policy_fingerprint");
  if (!policy_fingerprint) return knowledge_fail(policy_fingerprint.error());
  r.policy_fingerprint = *policy_fingerprint;
  auto snapshot = read_digest(*c.snapshot_fingerprint, row, "snapshot_fingerprint");
  if (!snapshot) return knowledge_fail(snapshot.error());
  r.snapshot_fingerprint = *snapshot;
  // As with valid_time, null is tested before the cell is read, so an absent fingerprint stays
  // apart from a digest of any value.
  if (!c.valid_time_fingerprint->IsNull(row)) {
    auto valid_time = read_digest(*c.valid_time_fingerprint, row, "valid_time_fingerprint");
    if (!valid_time) return knowledge_fail(valid_time.error());
    r.valid_time_fingerprint = *valid_time;
  }
  auto graph = read_digest(*c.graph_content_fingerprint, row, "graph_content_fingerprint");
  if (!graph) return knowledge_fail(graph.error());
  r.graph_content_fingerprint = *graph;
  auto descriptor = read_digest(*c.descriptor_fingerprint, row, "descriptor_fingerprint");
  if (!descriptor) return knowledge_fail(descriptor.error());
  r.descriptor_fingerprint = *descriptor;
  if (auto st = read_sources(*c.sources, row, r.source_record_uuids); !st) {
    return knowledge_fail(st.error());
  }
  auto provenance = read_uuid_bytes(*c.provenance, row, "provenance_uuid");
  if (!provenance) return knowledge_fail(provenance.error());
  r.provenance_uuid = *provenance;
  r.recorded_at = c.recorded_at->Value(row);
  r.contract_version = c.contract_version->Value(row);
  return r;
}

KnowledgeResult<void> decode_batch(const arrow::RecordBatch& batch,
                                   std::vector<BeliefProjectionAttachment>& out) {
  // The schema must match before any column is resolved, since columns are then taken by position.
  // Rows are appended to `out` as they are read, so after an error it may hold part of a batch;
  // the caller then drops the whole vector.
  if (auto st = check_batch_schema(*batch.schema(), *belief_projection_attachment_schema(),
                                   kSchemaLabel);
      !st) {
    return st;
  }
  auto columns = resolve_columns(batch);
  if (!columns) return knowledge_fail(columns.error());
  reserve_more(out, static_cast<size_t>(batch.num_rows()));
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    auto record = read_row(*columns, row);
    if (!record) return knowledge_fail(record.error());
    out.push_back(std::move(*record));
  }
  return {};
}

}  // namespace

KnowledgeResult<Sha256Digest> belief_projection_policy_fingerprint(
    std::span<const uint8_t> policy_bytes) {
  // Both make and validate compute the digest here, so a record that was just built agrees with
  // its own check. The hash is bound to the policy domain and the canonical contract version as
  // well as to the bytes.
  auto digest = canonical_fingerprint(FingerprintDomain::kBeliefProjectionPolicy,
                                      kCanonicalContractVersion, policy_bytes);
  if (!digest) return knowledge_fail(KnowledgeError::canonical(digest.error()));
  return *digest;
}

KnowledgeResult<BeliefProjectionAttachment> BeliefProjectionAttachment::make(
    const Uuid& attachment_uuid, const Uuid& run_uuid, const Uuid& source_generation_uuid,
    int64_t transaction_cutoff, std::optional<int64_t> valid_time, uint32_t policy_version,
    std::vector<uint8_t> policy_bytes, const Sha256Digest& snapshot_fingerprint,
    std::optional<Sha256Digest> valid_time_fingerprint,
    const Sha256Digest& graph_content_fingerprint, const Sha256Digest& descriptor_fingerprint,
    std::vector<Uuid> source_record_uuids, const Uuid& provenance_uuid, int64_t recorded_at) {
  // std::unique removes only neighbouring duplicates, so the sort must come first: {B, A, B}
  // becomes {A, B, B} and then {A, B}. Callers of make may therefore pass sources in any order,
  // while validate refuses a decoded list that is not already in this form.
  std::sort(source_record_uuids.begin(), source_record_uuids.end());
  source_record_uuids.erase(std::unique(source_record_uuids.begin(), source_record_uuids.end()),
                            source_record_uuids.end());
  // Must be computed before policy_bytes is moved into the record below.
  auto policy_fingerprint = belief_projection_policy_fingerprint(policy_bytes);
  if (!policy_fingerprint) return knowledge_fail(policy_fingerprint.error());
  // The values are matched to the fields by position. Neighbours of the same type, such as the
  // graph content and descriptor fingerprints, could be swapped without a compile error. The
  // closing 1 is the contract version, the only one that check_header accepts.
  BeliefProjectionAttachment r{attachment_uuid,
                               run_uuid,
                               source_generation_uuid,
                               transaction_cutoff,
                               valid_time,
                               policy_version,
                               std::move(policy_bytes),
                               *policy_fingerprint,
                               snapshot_fingerprint,
                               valid_time_fingerprint,
                               graph_content_fingerprint,
                               descriptor_fingerprint,
                               std::move(source_record_uuids),
                               provenance_uuid,
                               recorded_at,
                               1};
  if (auto st = r.validate(); !st) return knowledge_fail(st.error());
  return r;
}

KnowledgeResult<void> BeliefProjectionAttachment::validate() const {
  // The cheap field checks run before the policy is hashed.
  if (auto error = check_header(*this)) return knowledge_fail(std::move(*error));
  // A policy of exactly the limit passes. The size is tested before the digest, so this method
  // does not hash a policy that is too long.
  if (policy_bytes.size() > kAttachmentPolicyBytesLimit) {
    return knowledge_fail(KnowledgeError::row_limit("policy_bytes", policy_bytes.size(),
                                                    kAttachmentPolicyBytesLimit));
  }
  auto fingerprint = belief_projection_policy_fingerprint(policy_bytes);
  if (!fingerprint) return knowledge_fail(fingerprint.error());
  // The stored fingerprint is compared with one computed afresh, so a decoded row whose policy
  // bytes and fingerprint disagree is refused.
  if (*fingerprint != policy_fingerprint) {
    return knowledge_fail(
        KnowledgeError::invalid_field(kPolicyFingerprintLabel, "does not match policy bytes"));
  }
  // The strict comparison refuses duplicates as well as disorder: {A, A} fails at i = 1 because A
  // is not less than A. Lists of zero or one source pass, since the loop starts at 1.
  for (size_t i = 1; i < source_record_uuids.size(); ++i) {
    if (!(source_record_uuids[i - 1] < source_record_uuids[i])) {
      return knowledge_fail(
          KnowledgeError::invalid_field(kSourcesLabel, "must be sorted and deduplicated"));
    }
  }
  for (const Uuid& source : source_record_uuids) {
    if (auto error = require_present(kSourceItem, source)) {
      return knowledge_fail(std::move(*error));
    }
  }
  return {};
}

KnowledgeResult<std::vector<BeliefProjectionAttachment>> validate_belief_projection_attachments(
    std::vector<BeliefProjectionAttachment> records) {
  // The row limit is tested before memory is reserved or a record is hashed.
  if (auto st = check_row_limit(kTable, records.size()); !st) return knowledge_fail(st.error());
  std::unordered_set<Uuid> identities;
  identities.reserve(records.size());
  for (const auto& r : records) {
    if (auto st = r.validate(); !st) return knowledge_fail(st.error());
    // insert reports false in `second` when the UUID is already in the set. Two records under one
    // UUID are refused even when they are equal; only merging accepts a repeat, by dropping it
    // beforehand.
    if (!identities.insert(r.attachment_uuid).second) {
      return knowledge_fail(KnowledgeError::duplicate_identity(kIdentity));
    }
  }
  // attachment_uuid is unique by now, so the order is total.
  std::sort(records.begin(), records.end(), canonical_before);
  return records;
}

// The result is the committed records plus those incoming ones whose UUID is new. An equal repeat
// is skipped, so merging the same records again changes nothing.
KnowledgeResult<std::vector<BeliefProjectionAttachment>> merge_belief_projection_attachments(
    std::span<const BeliefProjectionAttachment> committed,
    std::span<const BeliefProjectionAttachment> incoming) {
  std::vector<BeliefProjectionAttachment> merged(committed.begin(), committed.end());
  merged.reserve(committed.size() + incoming.size());
  std::unordered_map<Uuid, size_t> index;
  index.reserve(committed.size() + incoming.size());
  // Maps each UUID to its position in `merged`, which stays right because the vector only grows at
  // its end. Should `committed` repeat a UUID, the first position is kept and both records stay in
  // `merged`, where the final validation refuses them.
  for (size_t i = 0; i < merged.size(); ++i) index.try_emplace(merged[i].attachment_uuid, i);
  for (const auto& r : incoming) {
    // The size is read before the push, so it is the position the new record will get. With
    // committed {A, B} and incoming {B, C}, B is found at 1 and compared, while C is entered as 2
    // and appended. Incoming records are entered too, so a later one is also compared with an
    // earlier one of the same UUID.
    const auto [at, inserted] = index.try_emplace(r.attachment_uuid, merged.size());
    if (inserted) {
      merged.push_back(r);
    } else if (!(merged[at->second] == r)) {
      // An attachment identity names one write; other content under it is a second writer.
      return knowledge_fail(KnowledgeError::transaction_conflict(kIdentity));
    }
  }
  // New records stand at the end, so the union has to be sorted again; the row limit is applied to
  // the union as well.
  return validate_belief_projection_attachments(std::move(merged));
}

KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_belief_projection_attachments(
    std::span<const BeliefProjectionAttachment> records) {
  // Fills one builder per column, row by row. Every row must add exactly one entry to each of the
  // 16 builders, or the columns would end up with different lengths.
  auto* pool = arrow::default_memory_pool();
  const auto& schema = belief_projection_attachment_schema();
  const auto uuid_type = arrow::fixed_size_binary(kUuidWidth);
  const auto digest_type = arrow::fixed_size_binary(kDigestWidth);
  arrow::FixedSizeBinaryBuilder attachment(uuid_type, pool);
  arrow::FixedSizeBinaryBuilder run(uuid_type, pool);
  arrow::FixedSizeBinaryBuilder source_generation(uuid_type, pool);
  arrow::TimestampBuilder transaction_cutoff(utc_micros(), pool);
  arrow::TimestampBuilder valid_time(utc_micros(), pool);
  arrow::UInt32Builder policy_version(pool);
  arrow::BinaryBuilder policy_bytes(pool);
  arrow::FixedSizeBinaryBuilder policy_fingerprint(digest_type, pool);
  arrow::FixedSizeBinaryBuilder snapshot_fingerprint(digest_type, pool);
  arrow::FixedSizeBinaryBuilder valid_time_fingerprint(digest_type, pool);
  arrow::FixedSizeBinaryBuilder graph_content_fingerprint(digest_type, pool);
  arrow::FixedSizeBinaryBuilder descriptor_fingerprint(digest_type, pool);
  // The list builder shares this item builder, so the loop below can append UUIDs to it directly
  // while `sources` marks where each row's list begins.
  auto source_items = std::make_shared<arrow::FixedSizeBinaryBuilder>(uuid_type, pool);
  // The list type comes from the schema, so its item field is "item" and not nullable.
  arrow::ListBuilder sources(pool, source_items, schema->field(12)->type());
  arrow::FixedSizeBinaryBuilder provenance(uuid_type, pool);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract_version(pool);

  const auto n = static_cast<int64_t>(records.size());
  arrow::Status st;
  // Reserves room in the nine fixed-width columns up front; the other builders grow as they are
  // appended to. With no records n is 0, the row loop does not run, and the batch is assembled
  // with zero rows.
  for (auto* fixed : {&attachment, &run, &source_generation, &policy_fingerprint,
                      &snapshot_fingerprint, &valid_time_fingerprint, &graph_content_fingerprint,
                      &descriptor_fingerprint, &provenance}) {
    if (st.ok()) st = fixed->Reserve(n);
  }
  bool wrong_width = false;
  // Past 2^31 - 1 policy bytes or list items in one batch the builders refuse the append (their
  // offsets are 32-bit); that refusal is returned as an Arrow failure.
  for (const auto& r : records) {
    // After a failure the remaining appends of that row are skipped, and the loop ends here on the
    // next pass. The half-filled builders are dropped when the function returns its error.
    if (!st.ok()) break;
    st = append_fixed(attachment, r.attachment_uuid.span(), wrong_width);
    if (st.ok()) st = append_fixed(run, r.run_uuid.span(), wrong_width);
    if (st.ok()) st = append_fixed(source_generation, r.source_generation_uuid.span(), wrong_width);
    if (st.ok()) st = transaction_cutoff.Append(r.transaction_cutoff);
    // An absent time still takes up its row as a null, which keeps this column in step with the
    // others.
    if (st.ok()) st = r.valid_time ? valid_time.Append(*r.valid_time) : valid_time.AppendNull();
    if (st.ok()) st = policy_version.Append(r.policy_version);
    if (st.ok()) {
      st = policy_bytes.Append(r.policy_bytes.data(),
                               static_cast<int64_t>(r.policy_bytes.size()));
    }
    if (st.ok()) st = append_fixed(policy_fingerprint, r.policy_fingerprint, wrong_width);
    if (st.ok()) st = append_fixed(snapshot_fingerprint, r.snapshot_fingerprint, wrong_width);
    if (st.ok()) {
      st = r.valid_time_fingerprint
               ? append_fixed(valid_time_fingerprint, *r.valid_time_fingerprint, wrong_width)
               : valid_time_fingerprint.AppendNull();
    }
    if (st.ok()) {
      st = append_fixed(graph_content_fingerprint, r.graph_content_fingerprint, wrong_width);
    }
    if (st.ok()) st = append_fixed(descriptor_fingerprint, r.descriptor_fingerprint, wrong_width);
    // Opens this row's list, and the items appended next belong to it until the next Append. A
    // record without sources thus gets an empty list, not a null, as the column is required.
    if (st.ok()) st = sources.Append();
    for (const Uuid& source : r.source_record_uuids) {
      if (!st.ok()) break;
      st = append_fixed(*source_items, source.span(), wrong_width);
    }
    if (st.ok()) st = append_fixed(provenance, r.provenance_uuid.span(), wrong_width);
    if (st.ok()) st = recorded_at.Append(r.recorded_at);
    if (st.ok()) st = contract_version.Append(r.contract_version);
  }
  // Tested before `st`, because append_fixed sets both; in the other order a wrong width would be
  // reported as an Arrow failure.
  if (wrong_width) {
    return knowledge_fail(
        KnowledgeError::invalid_field(kFamilyLabel, "invalid fixed-width value"));
  }
  if (!st.ok()) return knowledge_fail(KnowledgeError::arrow(st));
  // The list must follow the column order of the schema, because a builder's place in it is all
  // that ties the builder to a field.
  arrow::ArrayBuilder* const builders[] = {&attachment,
                                           &run,
                                           &source_generation,
                                           &transaction_cutoff,
                                           &valid_time,
                                           &policy_version,
                                           &policy_bytes,
                                           &policy_fingerprint,
                                           &snapshot_fingerprint,
                                           &valid_time_fingerprint,
                                           &graph_content_fingerprint,
                                           &descriptor_fingerprint,
                                           &sources,
                                           &provenance,
                                           &recorded_at,
                                           &contract_version};
  return assemble_batch(schema, builders, n);
}

KnowledgeResult<std::vector<BeliefProjectionAttachment>> decode_belief_projection_attachments(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  // Rows of all batches are gathered before validation, so a UUID repeated in two batches is
  // found, and the result is in canonical order however the rows were split. With no batches the
  // result is an empty vector. The batch pointers must not be null.
  std::vector<BeliefProjectionAttachment> records;
  for (const auto& batch : batches) {
    if (auto st = decode_batch(*batch, records); !st) return knowledge_fail(st.error());
  }
  return validate_belief_projection_attachments(std::move(records));
}

const std::shared_ptr<arrow::Schema>& belief_projection_attachment_schema() {
  // The reference points into the registered static, so callers may keep it.
  return family().schema;
}

const Sha256Digest& belief_projection_attachment_schema_fingerprint() {
  return family().fingerprint;
}

KnowledgeTableSpec attachment_table_spec() {
  return make_table_spec({"epistemic", kTable, belief_projection_attachment_schema(),
                          belief_projection_attachment_schema_fingerprint(),
                          {},
                          {"recorded_at", "attachment_uuid"},
                          {"attachment_uuid"},
                          "attachment_uuid",
                          kPerTableNumber,
                          FingerprintDomain::kBeliefProjectionAttachment});
}

}  // namespace kw::knowledge
