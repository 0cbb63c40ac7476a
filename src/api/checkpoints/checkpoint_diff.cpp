#include "api/checkpoints/checkpoint_diff.h"

#include <arrow/api.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "api/checkpoints/checkpoint_records.h"
#include "api/checkpoints/checkpoint_views.h"
#include "api/checkpoints/checkpoints.h"
#include "contract/fingerprint.h"

namespace kw::api {

namespace {

Status check_cancelled(const CancellationToken* token) {
  if (token != nullptr && token->cancelled()) {
    return fail(KwError::api(ApiErrorCode::kCancelled, "operation was cancelled"));
  }
  return ok();
}

std::string_view digest_view(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string_view uuid_view(const Uuid& uuid) {
  return {reinterpret_cast<const char*>(uuid.bytes().data()), uuid.bytes().size()};
}

Uuid page_binding(const DiffEndpoint& from, const DiffEndpoint& to) {
  return diff_page_binding_uuid(from.endpoint_uuid, from.generation.manifest_sha256,
                                to.endpoint_uuid, to.generation.manifest_sha256);
}

#define KW_DIFF_ARROW(expr)                                                  \
  do {                                                                       \
    if (const arrow::Status kw_status_ = (expr); !kw_status_.ok()) {         \
      return fail(arrow_error_as_execution(kw_status_));                     \
    }                                                                        \
  } while (false)

// One changed record, pointing into the kept records of its endpoints: the comparison's rows
// are counted and ordered as these, and only the page's rows are ever built from them.
struct RecordDiffRow {
  const LogicalRecordKey* key = nullptr;
  const LogicalRecordValue* from = nullptr;  // absent when added
  const LogicalRecordValue* to = nullptr;    // absent when removed
  std::optional<Uuid> record_uuid;

  std::string_view change_kind() const {
    if (from == nullptr) return "added";
    if (to == nullptr) return "removed";
    return "modified";
  }
};

bool row_less(const RecordDiffRow& a, const RecordDiffRow& b) {
  if (a.key->scope != b.key->scope) return a.key->scope < b.key->scope;
  if (a.key->record_family_id != b.key->record_family_id) {
    return a.key->record_family_id < b.key->record_family_id;
  }
  if (a.record_uuid != b.record_uuid) return a.record_uuid < b.record_uuid;  // absent first
  if (a.key->record_identity_fingerprint != b.key->record_identity_fingerprint) {
    return a.key->record_identity_fingerprint < b.key->record_identity_fingerprint;
  }
  return a.change_kind() < b.change_kind();
}

Sha256Digest row_digest(const RecordDiffRow& row) {
  const Uuid nil;
  const std::string_view parts[] = {row.key->scope, row.key->record_family_id,
                                    uuid_view(row.record_uuid ? *row.record_uuid : nil),
                                    digest_view(row.key->record_identity_fingerprint),
                                    row.change_kind()};
  return sort_tuple_digest(parts);
}

// Puts the rows of ranks [start, end) in place and in order, and the row of rank start - 1 just
// before them, without ordering the rest: a page costs a linear pass plus a sort of the page.
void order_window(std::vector<RecordDiffRow>& rows, uint64_t start, uint64_t end) {
  const auto at = [&](uint64_t i) { return rows.begin() + static_cast<std::ptrdiff_t>(i); };
  if (start > 0) std::nth_element(rows.begin(), at(start - 1), rows.end(), row_less);
  if (end < rows.size()) std::nth_element(at(start), at(end), rows.end(), row_less);
  std::sort(at(start), at(end), row_less);
}

Result<std::shared_ptr<arrow::Array>> uuid_column(const Uuid& uuid, int64_t rows) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (int64_t i = 0; i < rows; ++i) KW_DIFF_ARROW(builder.Append(uuid.bytes().data()));
  std::shared_ptr<arrow::Array> out;
  KW_DIFF_ARROW(builder.Finish(&out));
  return out;
}

// The logical records of the endpoints paged last. A generation never changes once published,
// so its records under one scope are named by its UUID and manifest digest; the next page of
// the same diff merges them again instead of reading every participant again.
class KeptLogicalRecords final {
 public:
  Result<std::shared_ptr<const LogicalRecordMap>> get(const DiffEndpoint& endpoint,
                                                       CheckpointDiffScope scope,
                                                       const CancellationToken* token) {
    const Key key{endpoint.generation.root.string(), endpoint.generation.generation_uuid,
                  endpoint.generation.manifest_sha256, scope};
    {
      const std::lock_guard lock(mutex_);
      for (const auto& [kept_key, records] : kept_) {
        if (kept_key == key) return records;
      }
    }
    KW_ASSIGN_OR_RETURN(LogicalRecordMap collected,
                        collect_logical_records(endpoint.generation, scope, token));
    auto records = std::make_shared<const LogicalRecordMap>(std::move(collected));
    const std::lock_guard lock(mutex_);
    kept_.emplace_front(key, records);
    // Both endpoints of the diff being paged.
    while (kept_.size() > 2) kept_.pop_back();
    return records;
  }

 private:
  struct Key {
    std::string root;
    Uuid generation_uuid;
    Sha256Digest manifest_sha256;
    CheckpointDiffScope scope;
    bool operator==(const Key&) const = default;
  };
  std::mutex mutex_;  // "kept checkpoint diff records lock"
  std::deque<std::pair<Key, std::shared_ptr<const LogicalRecordMap>>> kept_;
};

KeptLogicalRecords& kept_logical_records() {
  static KeptLogicalRecords kept;
  return kept;
}

}  // namespace

Uuid current_endpoint_uuid(const Uuid& generation_uuid, const Sha256Digest& manifest_sha256) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-current-checkpoint-endpoint/1"));
  hasher.update(generation_uuid.span());
  hasher.update(std::span<const uint8_t>(manifest_sha256));
  return uuid_v8_from_digest(hasher.finish());
}

Result<DiffEndpoint> resolve_diff_endpoint(const std::filesystem::path& project_root,
                                           const std::optional<std::string>& name, bool paging) {
  if (!name) {
    KW_ASSIGN_OR_RETURN(storage::GenerationHandle current,
                        storage::resolve_current_generation(project_root));
    const Uuid uuid = current_endpoint_uuid(current.generation_uuid, current.manifest_sha256);
    return DiffEndpoint{uuid, std::nullopt, std::move(current)};
  }
  auto pinned = pin_checkpoint_generation(project_root, *name);
  if (!pinned) {
    if (paging && pinned.error().is_project(ProjectErrorCode::kCheckpointNotFound)) {
      return fail(KwError::api(ApiErrorCode::kPageSnapshotGone,
                               "checkpoint diff endpoint no longer exists"));
    }
    return fail(pinned.error());
  }
  const Uuid uuid = pinned->record.checkpoint_uuid;
  return DiffEndpoint{uuid, std::move(pinned->record), std::move(pinned->generation)};
}

Result<std::shared_ptr<arrow::RecordBatch>> diff_checkpoint_records(
    const DiffEndpoint& from, const DiffEndpoint& to, CheckpointDiffScope scope,
    const Uuid& request_binding, const invocation::PageRequest& page) {
  const CancellationToken* token = page.cancellation;
  KW_ASSIGN_OR_RETURN(const auto from_kept, kept_logical_records().get(from, scope, token));
  KW_ASSIGN_OR_RETURN(const auto to_kept, kept_logical_records().get(to, scope, token));
  const LogicalRecordMap& from_records = *from_kept;
  const LogicalRecordMap& to_records = *to_kept;
  // Both maps are in key order, so one merge pass visits the key union once.
  std::vector<RecordDiffRow> rows;
  auto f = from_records.begin();
  auto t = to_records.begin();
  while (f != from_records.end() || t != to_records.end()) {
    KW_TRY(check_cancelled(token));
    const bool take_from =
        t == to_records.end() || (f != from_records.end() && f->first <= t->first);
    const bool take_to =
        f == from_records.end() || (t != to_records.end() && t->first <= f->first);
    RecordDiffRow row;
    row.key = take_from ? &f->first : &t->first;
    if (take_from && take_to) {
      if (f->second.record_fingerprint != t->second.record_fingerprint) {
        row.from = &f->second;
        row.to = &t->second;
        row.record_uuid = f->second.record_uuid ? f->second.record_uuid : t->second.record_uuid;
        rows.push_back(row);
      }
    } else if (take_from) {
      row.from = &f->second;
      row.record_uuid = f->second.record_uuid;
      rows.push_back(row);
    } else {
      row.to = &t->second;
      row.record_uuid = t->second.record_uuid;
      rows.push_back(row);
    }
    if (take_from) ++f;
    if (take_to) ++t;
  }
  const uint64_t total = rows.size();
  // Asked for the row before the window only, which is put at its rank first.
  const RowDigestAt cursor_digest = [&](uint64_t i) -> Result<Sha256Digest> {
    std::nth_element(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(i), rows.end(),
                     row_less);
    return row_digest(rows[i]);
  };
  const Uuid binding = page_binding(from, to);
  KW_ASSIGN_OR_RETURN(const invocation::PageWindow window,
                      resolve_diff_page_window(kCheckpointDiffRecordsOperation, request_binding,
                                               page, binding, total, cursor_digest));
  order_window(rows, window.start, window.end);
  // The window is in place now, and the next token names its last row.
  const RowDigestAt window_digest = [&](uint64_t i) -> Result<Sha256Digest> {
    return row_digest(rows[i]);
  };
  KW_ASSIGN_OR_RETURN(const auto next,
                      next_page_token(kCheckpointDiffRecordsOperation, request_binding, binding,
                                      page.limit, window, total, window_digest));
  const int64_t count = static_cast<int64_t>(window.end - window.start);
  arrow::StringBuilder scopes, families, kinds;
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::FixedSizeBinaryBuilder identities(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder from_prints(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder to_prints(arrow::fixed_size_binary(32));
  const auto fingerprint = [](const LogicalRecordValue* side) {
    return side ? std::optional<Sha256Digest>(side->record_fingerprint) : std::nullopt;
  };
  for (uint64_t i = window.start; i < window.end; ++i) {
    const auto& row = rows[i];
    KW_DIFF_ARROW(scopes.Append(row.key->scope));
    KW_DIFF_ARROW(families.Append(row.key->record_family_id));
    KW_DIFF_ARROW(row.record_uuid ? uuids.Append(row.record_uuid->bytes().data())
                                  : uuids.AppendNull());
    KW_DIFF_ARROW(identities.Append(row.key->record_identity_fingerprint.data()));
    KW_DIFF_ARROW(kinds.Append(std::string(row.change_kind())));
    KW_TRY(append_optional_digest(from_prints, fingerprint(row.from)));
    KW_TRY(append_optional_digest(to_prints, fingerprint(row.to)));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(9);
  KW_ASSIGN_OR_RETURN(columns[0], uuid_column(from.endpoint_uuid, count));
  KW_ASSIGN_OR_RETURN(columns[1], uuid_column(to.endpoint_uuid, count));
  KW_DIFF_ARROW(scopes.Finish(&columns[2]));
  KW_DIFF_ARROW(families.Finish(&columns[3]));
  KW_DIFF_ARROW(uuids.Finish(&columns[4]));
  KW_DIFF_ARROW(identities.Finish(&columns[5]));
  KW_DIFF_ARROW(kinds.Finish(&columns[6]));
  KW_DIFF_ARROW(from_prints.Finish(&columns[7]));
  KW_DIFF_ARROW(to_prints.Finish(&columns[8]));
  const std::vector<std::shared_ptr<arrow::Field>> fields = {
      arrow::field("from_checkpoint_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("to_checkpoint_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("scope", arrow::utf8(), false),
      arrow::field("record_family_id", arrow::utf8(), false),
      arrow::field("record_uuid", arrow::fixed_size_binary(16), true),
      arrow::field("record_identity_fingerprint", arrow::fixed_size_binary(32), false),
      arrow::field("change_kind", arrow::utf8(), false),
      arrow::field("from_record_fingerprint", arrow::fixed_size_binary(32), true),
      arrow::field("to_record_fingerprint", arrow::fixed_size_binary(32), true),
  };
  return build_contract_batch("checkpoint_record_diff", fields, columns, next);
}

Result<std::shared_ptr<arrow::RecordBatch>> diff_checkpoint_summary(
    const DiffEndpoint& from, const DiffEndpoint& to, CheckpointDiffScope scope,
    const Uuid& request_binding, const invocation::PageRequest& page) {
  const auto from_parts = participants_by_scope(from.generation, scope);
  const auto to_parts = participants_by_scope(to.generation, scope);
  std::vector<ParticipantKey> keys;
  for (const auto& [key, _] : from_parts) keys.push_back(key);
  for (const auto& [key, _] : to_parts) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const RowDigestAt digest_at = [&](uint64_t i) -> Result<Sha256Digest> {
    const auto& [s, c, f] = keys[i];
    const std::string_view parts[] = {s, c, f};
    return sort_tuple_digest(parts);
  };
  const Uuid binding = page_binding(from, to);
  KW_ASSIGN_OR_RETURN(const invocation::PageWindow window,
                      resolve_diff_page_window(kCheckpointDiffSummaryOperation, request_binding,
                                               page, binding, keys.size(), digest_at));
  KW_ASSIGN_OR_RETURN(const auto next,
                      next_page_token(kCheckpointDiffSummaryOperation, request_binding, binding,
                                      page.limit, window, keys.size(), digest_at));
  const int64_t count = static_cast<int64_t>(window.end - window.start);
  arrow::StringBuilder scopes, capabilities, families, kinds;
  arrow::UInt64Builder from_rows, to_rows;
  arrow::FixedSizeBinaryBuilder from_schema(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder to_schema(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder from_content(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder to_content(arrow::fixed_size_binary(32));
  using Summary = storage::ParticipantSummary;
  auto side = [](const auto& parts, const ParticipantKey& key) -> const Summary* {
    const auto found = parts.find(key);
    return found == parts.end() ? nullptr : &found->second;
  };
  for (uint64_t i = window.start; i < window.end; ++i) {
    const auto& key = keys[i];
    const auto* a = side(from_parts, key);
    const auto* b = side(to_parts, key);
    std::string_view kind;
    if (a == nullptr) {
      kind = "added";
    } else if (b == nullptr) {
      kind = "removed";
    } else {
      const bool same = a->capability_id == b->capability_id &&
                        a->record_family_id == b->record_family_id && a->encoding == b->encoding &&
                        a->schema_fingerprint == b->schema_fingerprint &&
                        a->row_count == b->row_count && a->content_sha256 == b->content_sha256 &&
                        a->record_version == b->record_version &&
                        a->capability_version == b->capability_version;
      kind = same ? "unchanged" : "modified";
    }
    KW_DIFF_ARROW(scopes.Append(std::get<0>(key)));
    KW_DIFF_ARROW(capabilities.Append(std::get<1>(key)));
    KW_DIFF_ARROW(families.Append(std::get<2>(key)));
    KW_DIFF_ARROW(kinds.Append(std::string(kind)));
    KW_DIFF_ARROW(a ? from_rows.Append(a->row_count) : from_rows.AppendNull());
    KW_DIFF_ARROW(b ? to_rows.Append(b->row_count) : to_rows.AppendNull());
    auto digest = [](const Summary* p, const Sha256Digest Summary::*member) {
      return p ? std::optional<Sha256Digest>(p->*member) : std::nullopt;
    };
    KW_TRY(append_optional_digest(from_schema, digest(a, &Summary::schema_fingerprint)));
    KW_TRY(append_optional_digest(to_schema, digest(b, &Summary::schema_fingerprint)));
    KW_TRY(append_optional_digest(from_content, digest(a, &Summary::content_sha256)));
    KW_TRY(append_optional_digest(to_content, digest(b, &Summary::content_sha256)));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(12);
  KW_ASSIGN_OR_RETURN(columns[0], uuid_column(from.endpoint_uuid, count));
  KW_ASSIGN_OR_RETURN(columns[1], uuid_column(to.endpoint_uuid, count));
  KW_DIFF_ARROW(scopes.Finish(&columns[2]));
  KW_DIFF_ARROW(capabilities.Finish(&columns[3]));
  KW_DIFF_ARROW(families.Finish(&columns[4]));
  KW_DIFF_ARROW(kinds.Finish(&columns[5]));
  KW_DIFF_ARROW(from_rows.Finish(&columns[6]));
  KW_DIFF_ARROW(to_rows.Finish(&columns[7]));
  KW_DIFF_ARROW(from_schema.Finish(&columns[8]));
  KW_DIFF_ARROW(to_schema.Finish(&columns[9]));
  KW_DIFF_ARROW(from_content.Finish(&columns[10]));
  KW_DIFF_ARROW(to_content.Finish(&columns[11]));
  const std::vector<std::shared_ptr<arrow::Field>> fields = {
      arrow::field("from_checkpoint_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("to_checkpoint_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("scope", arrow::utf8(), false),
      arrow::field("capability_id", arrow::utf8(), false),
      arrow::field("record_family_id", arrow::utf8(), false),
      arrow::field("change_kind", arrow::utf8(), false),
      arrow::field("from_row_count", arrow::uint64(), true),
      arrow::field("to_row_count", arrow::uint64(), true),
      arrow::field("from_schema_fingerprint", arrow::fixed_size_binary(32), true),
      arrow::field("to_schema_fingerprint", arrow::fixed_size_binary(32), true),
      arrow::field("from_content_sha256", arrow::fixed_size_binary(32), true),
      arrow::field("to_content_sha256", arrow::fixed_size_binary(32), true),
  };
  return build_contract_batch("checkpoint_summary_diff", fields, columns, next);
}

Result<std::shared_ptr<arrow::RecordBatch>> diff_checkpoints(const KnotWright& engine,
                                                             const CheckpointDiffRequest& request) {
  KW_TRY(check_cancelled(request.page.cancellation));
  const Uuid binding = diff_request_binding_uuid(request.from_checkpoint, request.to_checkpoint,
                                                 request.scope, request.detail);
  const auto& root = engine_project_root(engine);
  const bool paging = request.page.after.has_value();
  KW_ASSIGN_OR_RETURN(const DiffEndpoint from,
                      resolve_diff_endpoint(root, request.from_checkpoint, paging));
  KW_ASSIGN_OR_RETURN(const DiffEndpoint to,
                      resolve_diff_endpoint(root, request.to_checkpoint, paging));
  if (request.detail == CheckpointDiffDetail::kRecords) {
    return diff_checkpoint_records(from, to, request.scope, binding, request.page);
  }
  return diff_checkpoint_summary(from, to, request.scope, binding, request.page);
}

}  // namespace kw::api
