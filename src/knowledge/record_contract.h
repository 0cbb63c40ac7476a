// What every knowledge record family shares: its schema registered once from its descriptor
// line, the UUID tests, the batch-schema check, the row limit, typed column and cell access
// for decoding, batch assembly for encoding, and the canonical form of an optional float.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/table_spec.h"

namespace kw::knowledge {

inline constexpr uint64_t kKnowledgeRowLimit = 1'000'000;
inline constexpr std::string_view kKnowledgeOwner = "knotwright-knowledge";

// A family's Arrow schema and the fingerprint of its descriptor, made once per process.
struct RegisteredFamily {
  std::shared_ptr<arrow::Schema> schema;
  Sha256Digest fingerprint{};
};

// Builds the schema from `descriptor` ("assertion/1|assertion_uuid:fixed[16]:required|...")
// and fingerprints the descriptor's bytes under `domain`. A fingerprint failure stops the
// process with "registered " + `prose` + " schema is within canonical bounds"; a descriptor
// outside the grammar is a programming error and stops it too. Callers keep the result in a
// function-local static, which gives the once-only, thread-safe registration.
RegisteredFamily register_family(std::string_view descriptor, std::string_view prose,
                                 FingerprintDomain domain = FingerprintDomain::kSchema);
// As `register_family`, for a family whose registration failure has a wording of its own.
RegisteredFamily register_family_or_stop(std::string_view descriptor,
                                         std::string_view failure_message,
                                         FingerprintDomain domain = FingerprintDomain::kSchema);

// timestamp[us, tz=UTC]
const std::shared_ptr<arrow::DataType>& utc_micros();

// Equal field count, names, types, nullability and field metadata, and equal schema metadata;
// otherwise InvalidField (`label`, "schema mismatch").
KnowledgeResult<void> check_batch_schema(const arrow::Schema& schema,
                                         const arrow::Schema& registered, std::string_view label);

// More than the row limit: RowLimit (`table`, count, 1000000).
KnowledgeResult<void> check_row_limit(std::string_view table, size_t count);

// The three UUID tests. `require_v7` is the nil test and then the version test (the
// "knowledge" namespace); `require_version_7` the version test alone (the "epistemic" and
// "valid_time" namespaces, where nil fails as "must be UUIDv7"); `require_present` the nil test.
bool is_uuid_v7(const Uuid& uuid);
std::optional<KnowledgeError> require_v7(std::string_view field, const Uuid& uuid);
std::optional<KnowledgeError> require_version_7(std::string_view field, const Uuid& uuid);
std::optional<KnowledgeError> require_present(std::string_view field, const Uuid& uuid);

// Absent: the byte 0. Present: the byte 1 and the IEEE-754 bits big-endian, with -0.0 written
// as +0.0.
KnowledgeResult<void> put_optional_f64(CanonicalWriter& writer, std::optional<double> value);

// `canonical_fingerprint` of finished canonical bytes, its failure as KnowledgeError::Canonical.
KnowledgeResult<Sha256Digest> content_fingerprint(FingerprintDomain domain,
                                                  const CanonicalWriter& writer);

// Wraps a canonical writer failure.
inline KnowledgeResult<void> canonical_step(const CanonicalResult<void>& step) {
  if (!step) return knowledge_fail(KnowledgeError::canonical(step.error()));
  return {};
}

// A closed value by its text, matched byte for byte: its position among `names`, which lists
// the values in declaration order.
template <typename Enum, size_t N>
std::optional<Enum> parse_closed_value(const std::array<std::string_view, N>& names,
                                       std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// The field's name as a view that outlives the call (registered schemas live for the process).
std::string_view field_name(const arrow::Field& field);

// The column of `batch` named like `field`, as `ArrayType` when its type equals the field's;
// otherwise InvalidField (the column name, `message`).
const arrow::Array* find_typed_column(const arrow::RecordBatch& batch, const arrow::Field& field);
template <typename ArrayType>
KnowledgeResult<const ArrayType*> typed_column(
    const arrow::RecordBatch& batch, const arrow::Field& field,
    std::string_view message = "missing or wrong Arrow type") {
  const arrow::Array* column = find_typed_column(batch, field);
  if (column == nullptr) {
    return knowledge_fail(KnowledgeError::invalid_field(field_name(field), message));
  }
  return static_cast<const ArrayType*>(column);
}

// Cells of fixed-size binary columns; the caller has checked the column's width.
Uuid uuid_cell(const arrow::FixedSizeBinaryArray& column, int64_t row);
Sha256Digest digest_cell(const arrow::FixedSizeBinaryArray& column, int64_t row);

// Decoding a "knowledge"-namespace table: a null in a required column is InvalidField (the
// column, "must not be null"); a UUID cell that is no 16 bytes is "malformed UUID".
KnowledgeResult<void> require_cell(const arrow::Array& column, int64_t row,
                                   std::string_view name);
KnowledgeResult<Uuid> read_required_uuid(const arrow::FixedSizeBinaryArray& column, int64_t row,
                                         std::string_view name);
// Whether no column has a null and every UUID column is 16 bytes wide: then no cell of the batch
// can fail those checks, and a decoder may read its cells without them.
bool cells_all_present(std::initializer_list<const arrow::Array*> columns,
                       std::initializer_list<const arrow::FixedSizeBinaryArray*> uuid_columns);
// Decoding an "epistemic" or "valid_time" table, whose schema check has settled nullability: a
// UUID cell that is no 16 bytes is InvalidField (the column, "invalid UUID bytes").
KnowledgeResult<Uuid> read_uuid_bytes(const arrow::FixedSizeBinaryArray& column, int64_t row,
                                      std::string_view name);

// One table of the list, as a family declares it; the owner, row limit and versions are the
// same for every table.
struct KnowledgeTableRow {
  std::string_view namespace_name;
  std::string_view table;
  const std::shared_ptr<arrow::Schema>& schema;
  const Sha256Digest& schema_fingerprint;
  std::vector<std::pair<std::string_view, uint32_t>> registries;
  std::vector<std::string_view> sort_keys;
  std::vector<std::string_view> unique_keys;
  std::optional<std::string_view> identity;
  uint64_t per_table_number;
  FingerprintDomain domain;
};
KnowledgeTableSpec make_table_spec(KnowledgeTableRow row);

// Finishes the builders (in schema order) into one batch of `schema` and validates it; an
// Arrow failure is KnowledgeError::Arrow.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> assemble_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<arrow::ArrayBuilder* const> builders,
    int64_t rows);

// The idempotent merge of a family without children: `committed` copied, each addition whose
// identity is new appended in input order, one equal to an indexed record (committed or added
// earlier) skipped, any other an IdempotencyConflict naming `identity`. The caller validates
// the result.
template <typename Record, typename IdentityOf>
KnowledgeResult<std::vector<Record>> merge_flat_records(std::span<const Record> committed,
                                                        std::span<const Record> additions,
                                                        IdentityOf identity_of,
                                                        std::string_view identity) {
  std::vector<Record> merged(committed.begin(), committed.end());
  std::unordered_map<Uuid, size_t> index;
  index.reserve(merged.size() + additions.size());
  for (size_t i = 0; i < merged.size(); ++i) index.try_emplace(identity_of(merged[i]), i);
  for (const Record& record : additions) {
    const auto [it, inserted] = index.try_emplace(identity_of(record), merged.size());
    if (inserted) {
      merged.push_back(record);
    } else if (!(merged[it->second] == record)) {
      return knowledge_fail(KnowledgeError::idempotency_conflict(identity));
    }
  }
  return merged;
}

}  // namespace kw::knowledge
