/*
 * Builds the Arrow tables for checkpoint receipts and lists, and does the paging arithmetic and
 * hashing that tie a page token to one request over one set of data. A caller derives a request
 * binding and a page binding, passes both to resolve_diff_page_window to get a row range, and
 * passes the same bindings to next_page_token for the continuation. The token carries the row
 * count reached so far and the digest of the last row served, which the next call recomputes and
 * compares. The hashed byte layouts are therefore shared state between calls: changing a label, a
 * field order or a width makes tokens already handed out fail those comparisons. Tables end in
 * build_contract_batch, which attaches the metadata and validates the columns.
 */
#include "api/checkpoints/checkpoint_tables.h"

#include <arrow/api.h>

#include <array>
#include <utility>

#include "contract/arrow_status.h"
#include "contract/hashing/fingerprint.h"

namespace kw::api {

namespace {

// The position of a name is the numeric value of its CheckpointDiffScope: "graph" stands at 1, as
// kGraph does. Parsing and matching both cast between the two, so this list and the enum have to
// change together.
constexpr std::array<std::string_view, 9> kScopeNames = {
    "summary", "graph", "ontology", "configuration", "capabilities",
    "provenance", "knowledge", "epistemic", "all"};

// Feeds the value as eight bytes, most significant first, whatever the byte order of the host. The
// loop fills from the last byte backwards: 258 becomes six zero bytes, then 1, then 2.
void update_u64(Sha256Hasher& hasher, uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  hasher.update(std::span<const uint8_t>(bytes));
}

void update_byte(Sha256Hasher& hasher, uint8_t value) {
  hasher.update(std::span<const uint8_t>(&value, 1));
}

// A leading byte tells an absent name (1) from a present one (0), so no selector and an empty
// selector hash differently. The length before the text keeps two adjacent selectors from running
// into each other.
void update_selector(Sha256Hasher& hasher, const std::optional<std::string>& name) {
  if (!name) {
    update_byte(hasher, 1);
    return;
  }
  update_byte(hasher, 0);
  update_u64(hasher, name->size());
  hasher.update(*name);
}

KwError page_invalid(std::string message) {
  return KwError::api(ApiErrorCode::kPageInvalid, std::move(message));
}

// Builders and schema fields both take their timestamp type from here; if the two differed,
// validation of the batch would fail.
std::shared_ptr<arrow::DataType> utc_micros() {
  return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
}

// Finishing also resets the builder, so a column can be taken from it once per fill.
Result<std::shared_ptr<arrow::Array>> finish(arrow::ArrayBuilder& builder) {
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder.Finish(&out); !st.ok()) return fail(arrow_error_as_execution(st));
  return out;
}

// Returns from the enclosing function when an Arrow call fails, so it fits functions whose return
// type can be made from fail(). The expression is evaluated once, and the do/while form makes the
// macro a single statement under an unbraced if.
#define KW_CHECKPOINT_ARROW(expr)                                                   \
  do {                                                                              \
    ::arrow::Status kw_status_ = (expr);                                            \
    if (!kw_status_.ok()) return ::kw::fail(arrow_error_as_execution(kw_status_)); \
  } while (false)

// Append reads as many bytes as the builder's type is wide, so the builder has to be 16 bytes
// wide. A missing UUID still takes a row, as a null, which keeps the columns equally long.
Status append_optional_uuid(arrow::FixedSizeBinaryBuilder& builder, const std::optional<Uuid>& v) {
  KW_CHECKPOINT_ARROW(v ? builder.Append(v->span().data()) : builder.AppendNull());
  return ok();
}

}  // namespace

// Matching is exact and case-sensitive; an unknown name gives nothing, and turning that into an
// error is left to the caller.
std::optional<CheckpointDiffScope> parse_checkpoint_diff_scope(std::string_view name) {
  for (size_t i = 0; i < kScopeNames.size(); ++i) {
    if (kScopeNames[i] == name) return static_cast<CheckpointDiffScope>(i);
  }
  return std::nullopt;
}

std::optional<CheckpointDiffDetail> parse_checkpoint_diff_detail(std::string_view name) {
  if (name == "summary") return CheckpointDiffDetail::kSummary;
  if (name == "records") return CheckpointDiffDetail::kRecords;
  return std::nullopt;
}

bool scope_matches(CheckpointDiffScope scope, std::string_view participant_scope) {
  if (scope == CheckpointDiffScope::kSummary || scope == CheckpointDiffScope::kAll) return true;
  return kScopeNames[static_cast<size_t>(scope)] == participant_scope;
}

// The lengths keep the component boundaries in the digest: ("ab", "c") and ("a", "bc") join to the
// same text but hash differently.
Sha256Digest sort_tuple_digest(std::span<const std::string_view> components) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-page-last-sort-tuple/1"));
  for (const std::string_view component : components) {
    update_u64(hasher, component.size());
    hasher.update(component);
  }
  return hasher.finish();
}

// Resolves a page in this order: limit, cancellation, token identity, token position, cursor
// digest. With 250 rows and a limit of 100, a token with offset 100 has its cursor compared with
// the digest of row 99 and yields the window 100 to 200; offset 200 yields 200 to 250.
Result<invocation::PageWindow> resolve_diff_page_window(std::string_view operation,
                                                        const Uuid& request_binding,
                                                        const invocation::PageRequest& page,
                                                        const Uuid& page_binding, uint64_t total,
                                                        const RowDigestAt& digest_at) {
  if (page.limit == 0 || page.limit > invocation::kMaxPageLimit) {
    return fail(KwError::validation("page limit must be in 1..=10000"));
  }
  if (page.cancellation != nullptr) KW_TRY(invocation::check_cancellation(*page.cancellation));
  uint64_t start = 0;
  if (page.after) {
    KW_ASSIGN_OR_RETURN(const auto token, invocation::decode_page_token_v2(*page.after));
    // The limit is part of the token's identity, so a caller cannot change the page size halfway
    // through a listing.
    if (token.scope != operation || token.request_binding != request_binding ||
        token.limit != page.limit) {
      return fail(page_invalid("page token request mismatch"));
    }
    // Checked after the request itself has matched, so this error means the question is the same
    // but the data behind it is not. It has its own code, apart from the one for a malformed or
    // mismatched token.
    if (token.endpoint != page_binding) {
      return fail(KwError::api(ApiErrorCode::kPageSnapshotGone,
                               "page token endpoints are no longer available"));
    }
    // Zero is refused before the subtraction, which would otherwise wrap around. With 250 rows,
    // offsets 1 to 250 go on to the digest check and 251 is refused; this also keeps digest_at
    // within the rows.
    if (token.offset == 0 || token.offset - 1 >= total) {
      return fail(page_invalid("page token cursor is not the last complete sort tuple"));
    }
    KW_ASSIGN_OR_RETURN(const Sha256Digest before, digest_at(token.offset - 1));
    if (before != token.cursor) {
      return fail(page_invalid("page token cursor is not the last complete sort tuple"));
    }
    start = token.offset;
  }
  // The start is at most the total here, so the end cannot fall before it. An empty result gives
  // the window 0 to 0, and a token whose offset equals the total gives an empty window.
  const uint64_t end = std::min<uint64_t>(total, start + page.limit);
  return invocation::PageWindow{start, end};
}

// For the window 100 to 200 of 250 rows, the token stores offset 200 and the digest of row 199,
// which is just the row resolve_diff_page_window asks for when the token comes back.
Result<std::optional<std::string>> next_page_token(std::string_view operation,
                                                   const Uuid& request_binding,
                                                   const Uuid& page_binding, uint32_t limit,
                                                   const invocation::PageWindow& window,
                                                   uint64_t total, const RowDigestAt& digest_at) {
  // An end of zero has no last row to digest, and subtracting one from it would wrap around.
  if (window.end >= total || window.end == 0) return std::optional<std::string>();
  KW_ASSIGN_OR_RETURN(const Sha256Digest last, digest_at(window.end - 1));
  return std::optional<std::string>(invocation::encode_page_token_v2(
      operation, request_binding, page_binding, limit, window.end, last));
}

namespace {

// Captures the span and not the digests, so the array behind it must outlive the returned
// function. There is no bounds check: callers pass the span's size as the total, which keeps the
// requested rows inside it.
RowDigestAt digests_of(std::span<const Sha256Digest> row_digests) {
  return [row_digests](uint64_t row) -> Result<Sha256Digest> { return row_digests[row]; };
}

}  // namespace

Result<invocation::PageWindow> resolve_diff_page_window(std::string_view operation,
                                                        const Uuid& request_binding,
                                                        const invocation::PageRequest& page,
                                                        const Uuid& page_binding,
                                                        std::span<const Sha256Digest> row_digests) {
  return resolve_diff_page_window(operation, request_binding, page, page_binding,
                                  row_digests.size(), digests_of(row_digests));
}

std::optional<std::string> next_page_token(std::string_view operation, const Uuid& request_binding,
                                           const Uuid& page_binding, uint32_t limit,
                                           const invocation::PageWindow& window,
                                           std::span<const Sha256Digest> row_digests) {
  // Digests read from the span never fail.
  return *next_page_token(operation, request_binding, page_binding, limit, window,
                          row_digests.size(), digests_of(row_digests));
}

// Each record adds a fixed 24 bytes, 16 of UUID and 8 of revision, so no lengths are needed
// between them. Order counts: the same records in another order give another binding.
Uuid list_page_binding_uuid(std::span<const storage::CheckpointRecord> active) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-checkpoint-list-page/1"));
  for (const auto& record : active) {
    hasher.update(record.checkpoint_uuid.span());
    update_u64(hasher, record.created_revision);
  }
  return uuid_v8_from_digest(hasher.finish());
}

// Has no inputs, so it gives the same UUID on each call.
Uuid checkpoint_list_request_binding() {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-page-request-binding/1"));
  hasher.update(kCheckpointListOperation);
  update_byte(hasher, 0);
  update_byte(hasher, 0);
  return uuid_v8_from_digest(hasher.finish());
}

// Hashes the selectors as the caller gave them, not the checkpoints they lead to;
// diff_page_binding_uuid covers those. Swapping from and to gives a different binding.
Uuid diff_request_binding_uuid(const std::optional<std::string>& from_checkpoint,
                               const std::optional<std::string>& to_checkpoint,
                               CheckpointDiffScope scope, CheckpointDiffDetail detail) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-checkpoint-diff-request/1"));
  update_selector(hasher, from_checkpoint);
  update_selector(hasher, to_checkpoint);
  // Scope and detail enter as their enum numbers, so renumbering either enum changes the binding
  // of an unchanged request.
  update_byte(hasher, static_cast<uint8_t>(scope));
  update_byte(hasher, static_cast<uint8_t>(detail));
  return uuid_v8_from_digest(hasher.finish());
}

// Binds to both checkpoints and their manifest digests, so the same pair of UUIDs over a different
// manifest no longer matches. All four parts have a fixed width and need no lengths between them.
Uuid diff_page_binding_uuid(const Uuid& from_checkpoint, const Sha256Digest& from_manifest,
                            const Uuid& to_checkpoint, const Sha256Digest& to_manifest) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-checkpoint-diff-page/1"));
  hasher.update(from_checkpoint.span());
  hasher.update(std::span<const uint8_t>(from_manifest));
  hasher.update(to_checkpoint.span());
  hasher.update(std::span<const uint8_t>(to_manifest));
  return uuid_v8_from_digest(hasher.finish());
}

// Keys and values are parallel lists, so each key has to be added together with its value. Columns
// pair with fields by position.
Result<std::shared_ptr<arrow::RecordBatch>> build_contract_batch(
    std::string_view contract_id, const std::vector<std::shared_ptr<arrow::Field>>& fields,
    const std::vector<std::shared_ptr<arrow::Array>>& columns,
    const std::optional<std::string>& token) {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  keys.emplace_back("knotwright.contract.id");
  values.emplace_back(contract_id);
  keys.emplace_back("knotwright.contract.version");
  values.emplace_back("1");
  // Without a token the key is left out altogether, so its presence alone tells a reader that more
  // rows follow.
  if (token) {
    keys.emplace_back("knotwright.next_page_token");
    values.push_back(*token);
  }
  auto schema = arrow::schema(fields, arrow::key_value_metadata(keys, values));
  // The row count comes from the first column. RecordBatch::Make does not compare the other
  // columns with it; the full validation below does, and turns a column of another length or type
  // into an error.
  const int64_t rows = columns.empty() ? 0 : columns.front()->length();
  auto batch = arrow::RecordBatch::Make(std::move(schema), rows, columns);
  if (auto st = batch->ValidateFull(); !st.ok()) return fail(arrow_error_as_execution(st));
  return batch;
}

Status append_optional_digest(arrow::FixedSizeBinaryBuilder& builder,
                              const std::optional<Sha256Digest>& digest) {
  KW_CHECKPOINT_ARROW(digest ? builder.Append(digest->data()) : builder.AppendNull());
  return ok();
}

// Classes an Arrow failure as an execution error, for tables being built here;
// checkpoint_parquet_error classes one as a validation error, for stored data that cannot be read.
KwError arrow_error_as_execution(const arrow::Status& status) {
  return KwError::execution(status.ToString());
}

KwError checkpoint_parquet_error(const arrow::Status& status) {
  return KwError::validation("invalid checkpoint parquet: " + status.ToString());
}

std::shared_ptr<arrow::RecordBatch> build_checkpoint_receipt(
    const storage::CheckpointReceipt& receipt) {
  // Makes a column of one row, taking plain and optional UUIDs alike; an absent one becomes a
  // null.
  auto uuid_array = [](const std::optional<Uuid>& v) {
    arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
    (void)(v ? b.Append(v->span().data()) : b.AppendNull());
    std::shared_ptr<arrow::Array> out;
    (void)b.Finish(&out);
    return out;
  };
  arrow::StringBuilder operation, name;
  arrow::UInt64Builder revision;
  arrow::TimestampBuilder committed(utc_micros(), arrow::default_memory_pool());
  (void)operation.Append(receipt.operation);
  (void)name.Append(receipt.name);
  (void)revision.Append(receipt.registry_revision);
  (void)committed.Append(receipt.committed_at);
  std::shared_ptr<arrow::Array> operation_array, name_array, revision_array, committed_array;
  (void)operation.Finish(&operation_array);
  (void)name.Finish(&name_array);
  (void)revision.Finish(&revision_array);
  (void)committed.Finish(&committed_array);
  // The order here must match the column list passed below. The two nullable fields are the
  // generations a receipt may lack: the prior current one and the result.
  const std::vector<std::shared_ptr<arrow::Field>> fields = {
      arrow::field("operation", arrow::utf8(), false),
      arrow::field("operation_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("checkpoint_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("name", arrow::utf8(), false),
      arrow::field("source_generation_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("prior_current_generation_uuid", arrow::fixed_size_binary(16), true),
      arrow::field("result_generation_uuid", arrow::fixed_size_binary(16), true),
      arrow::field("registry_revision", arrow::uint64(), false),
      arrow::field("committed_at", utc_micros(), false),
  };
  // Every value has its column's width and the schema is fixed: assembly cannot fail.
  return build_contract_batch(
             "checkpoint_receipt", fields,
             {operation_array, uuid_array(receipt.operation_uuid),
              uuid_array(receipt.checkpoint_uuid), name_array,
              uuid_array(receipt.source_generation_uuid),
              uuid_array(receipt.prior_current_generation_uuid),
              uuid_array(receipt.result_generation_uuid), revision_array, committed_array},
             std::nullopt)
      .value();
}

// Fills seven builders side by side, one value or null per record, so that they finish at equal
// length. A failure on any record abandons the whole table.
Result<std::shared_ptr<arrow::RecordBatch>> build_checkpoint_list_table(
    std::span<const storage::CheckpointRecord> records, const std::optional<std::string>& token) {
  arrow::FixedSizeBinaryBuilder checkpoint_uuid(arrow::fixed_size_binary(16));
  arrow::StringBuilder name, description;
  arrow::FixedSizeBinaryBuilder generation_uuid(arrow::fixed_size_binary(16));
  arrow::FixedSizeBinaryBuilder manifest(arrow::fixed_size_binary(32));
  arrow::TimestampBuilder created_at(utc_micros(), arrow::default_memory_pool());
  arrow::FixedSizeBinaryBuilder created_by(arrow::fixed_size_binary(16));
  for (const auto& record : records) {
    KW_CHECKPOINT_ARROW(checkpoint_uuid.Append(record.checkpoint_uuid.span().data()));
    KW_CHECKPOINT_ARROW(name.Append(record.name));
    // A missing description becomes a null, which stays distinct from an empty one.
    KW_CHECKPOINT_ARROW(record.description ? description.Append(*record.description)
                                           : description.AppendNull());
    KW_CHECKPOINT_ARROW(generation_uuid.Append(record.generation_uuid.span().data()));
    // Either case of hex is read here: the registry reader already refuses upper case, and this
    // table only has to refuse what is not a digest at all.
    const std::string& hex = record.generation_manifest_sha256;
    std::array<uint8_t, 32> digest{};
    // The length is settled before any character is read, so the highest index used, 2 * 31 + 1 =
    // 63, lies inside the text.
    bool valid = hex.size() == 64;
    for (size_t i = 0; valid && i < 32; ++i) {
      auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int high = nibble(hex[2 * i]);
      const int low = nibble(hex[2 * i + 1]);
      valid = high >= 0 && low >= 0;
      // The pair "7f" gives 7 * 16 + 15 = 127. A bad character gives -1 and a meaningless byte
      // here, but valid is already false, so the loop ends and the digest is not appended.
      digest[i] = static_cast<uint8_t>(high * 16 + low);
    }
    if (!valid) return fail(KwError::validation("invalid checkpoint digest"));
    KW_CHECKPOINT_ARROW(manifest.Append(digest.data()));
    KW_CHECKPOINT_ARROW(created_at.Append(record.created_at));
    KW_TRY(append_optional_uuid(created_by, record.created_by));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  // Columns are finished in this order and matched to the fields below by position, so a new
  // column needs its place in both lists. With no records each column finishes empty, and the
  // result is a table of zero rows with the full schema.
  for (arrow::ArrayBuilder* builder :
       std::initializer_list<arrow::ArrayBuilder*>{&checkpoint_uuid, &name, &description,
                                                   &generation_uuid, &manifest, &created_at,
                                                   &created_by}) {
    KW_ASSIGN_OR_RETURN(auto column, finish(*builder));
    columns.push_back(std::move(column));
  }
  const std::vector<std::shared_ptr<arrow::Field>> fields = {
      arrow::field("checkpoint_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("name", arrow::utf8(), false),
      arrow::field("description", arrow::utf8(), true),
      arrow::field("generation_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("generation_manifest_sha256", arrow::fixed_size_binary(32), false),
      arrow::field("created_at", utc_micros(), false),
      arrow::field("created_by", arrow::fixed_size_binary(16), true),
  };
  return build_contract_batch("checkpoint", fields, columns, token);
}

}  // namespace kw::api
