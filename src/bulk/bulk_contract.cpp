#include "bulk/bulk_contract.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "bulk/bulk_property_columns.h"
#include "bulk/bulk_text_check.h"
#include "contract/hashing/sha256.h"
#include "contract/type_name.h"
#include "ontology/ontology_handle.h"
#include "ontology/value_type_columns.h"
#include "relational/parallel.h"
#include "storage/properties/reserved_names.h"
#include "storage/topology/columnar_input.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/table_schemas.h"

namespace kw::bulk {
namespace {

using Batches = std::span<const std::shared_ptr<arrow::RecordBatch>>;

struct RequiredField {
  std::string_view name;
  bool is_uuid;  // FixedSizeBinary(16), else Utf8
  bool nullable;
};

constexpr RequiredField kNodeFields[] = {{"node_uuid", true, true}, {"label", false, false}};
constexpr RequiredField kEdgeFields[] = {{"edge_uuid", true, true},
                                         {"rel_type", false, false},
                                         {"source_uuid", true, false},
                                         {"target_uuid", true, false}};

// Both kinds give a row's label or relation type in their second field.
constexpr int kNameField = 1;

std::span<const RequiredField> required_fields(EntityKind kind) {
  if (kind == EntityKind::kNode) return kNodeFields;
  return kEdgeFields;
}

std::shared_ptr<arrow::DataType> required_type(const RequiredField& f) {
  return f.is_uuid ? arrow::fixed_size_binary(16) : arrow::utf8();
}

bool metadata_is_canonical(const arrow::Schema& schema, std::string_view kind) {
  const auto& meta = schema.metadata();
  if (!meta || meta->size() != 3) return false;
  const auto want = bulk_contract_metadata(kind);
  for (int64_t i = 0; i < want->size(); ++i) {
    const int found = meta->FindKey(want->key(i));
    if (found < 0 || meta->value(found) != want->value(i)) return false;
  }
  return true;
}

BulkValidationResult<void> check_one_schema(EntityKind kind, uint64_t batch,
                                            const arrow::Schema& schema) {
  const auto fail = [&](std::string message) {
    return std::unexpected(BulkValidationError::at_batch(
        batch, kind, BulkReasonCode::kSchemaMismatch, std::move(message)));
  };
  if (!metadata_is_canonical(schema, to_text(kind))) {
    return fail("contract version/kind/order metadata is not canonical");
  }
  const auto required = required_fields(kind);
  if (schema.num_fields() < static_cast<int>(required.size())) {
    return fail("required topology fields are missing");
  }
  for (size_t j = 0; j < required.size(); ++j) {
    const auto& want = required[j];
    const auto& field = *schema.field(static_cast<int>(j));
    const auto type = required_type(want);
    if (field.name() != want.name || !field.type()->Equals(*type) ||
        field.nullable() != want.nullable) {
      auto e = BulkValidationError::at_batch(
          batch, kind, BulkReasonCode::kSchemaMismatch,
          "field " + std::to_string(j) + " must be " + std::string(want.name) + ": " +
              type_name(*type) + " nullable=" + (want.nullable ? "true" : "false"));
      e.field = std::string(want.name);
      return std::unexpected(std::move(e));
    }
  }
  const int first = static_cast<int>(required.size());
  for (int i = first + 1; i < schema.num_fields(); ++i) {
    if (!(schema.field(i - 1)->name() < schema.field(i)->name())) {
      return fail("property fields must be unique and lexicographically ordered");
    }
  }
  for (int i = first; i < schema.num_fields(); ++i) {
    const auto& field = *schema.field(i);
    if (!is_bulk_identifier(field.name())) {
      auto e = BulkValidationError::without_location(kind, BulkReasonCode::kInvalidIdentifier,
                                                     "property name is not a valid identifier");
      e.field = field.name();
      return std::unexpected(std::move(e));
    }
    if (auto r = storage::check_property_name(field.name(), kind == EntityKind::kEdge); !r) {
      auto e = BulkValidationError::without_location(kind, BulkReasonCode::kReservedField,
                                                     r.error().message());
      e.field = field.name();
      return std::unexpected(std::move(e));
    }
    if (auto r = check_property_column_type(kind, field.name(), *field.type()); !r) return r;
  }
  return {};
}

std::string_view uuid_column_of(EntityKind kind) {
  return kind == EntityKind::kNode ? "node_uuid" : "edge_uuid";
}
std::string_view name_column_of(EntityKind kind) {
  return kind == EntityKind::kNode ? "label" : "rel_type";
}

// Reads a version-7 UUID cell. `derive` gives the UUID of a null cell, or nullopt to refuse it.
template <typename Derive>
BulkValidationResult<Uuid> read_uuid_cell(const arrow::FixedSizeBinaryArray& column,
                                          int64_t row, EntityKind kind, uint64_t ordinal,
                                          std::string_view field, Derive&& derive) {
  const auto fail = [&](std::string_view message) {
    return std::unexpected(BulkValidationError::at_row(
        ordinal, std::string(field), std::string(message), kind, BulkReasonCode::kInvalidUuid));
  };
  if (column.IsNull(row)) {
    std::optional<Uuid> derived = derive();
    if (!derived) return fail("endpoint UUID cannot be null");
    return *derived;
  }
  if (column.byte_width() != 16) return fail("invalid UUID bytes");
  Uuid::Bytes bytes;
  std::copy_n(column.GetValue(row), 16, bytes.begin());
  if ((bytes[6] >> 4) != 7) return fail("value must be UUIDv7");
  return Uuid(bytes);
}

struct Columns {
  const arrow::FixedSizeBinaryArray* uuid = nullptr;
  const arrow::StringArray* name = nullptr;
  const arrow::FixedSizeBinaryArray* source = nullptr;
  const arrow::FixedSizeBinaryArray* target = nullptr;
};

BulkValidationResult<Columns> take_columns(EntityKind kind, const arrow::RecordBatch& batch) {
  Columns out;
  const auto not_field = [&](std::string_view field, std::string_view message) {
    auto e = BulkValidationError::without_location(kind, BulkReasonCode::kSchemaMismatch,
                                                   std::string(message));
    e.field = std::string(field);
    return std::unexpected(std::move(e));
  };
  const auto binary = [&](std::string_view field) -> const arrow::FixedSizeBinaryArray* {
    const auto column = batch.GetColumnByName(std::string(field));
    if (!column || column->type_id() != arrow::Type::FIXED_SIZE_BINARY) return nullptr;
    return static_cast<const arrow::FixedSizeBinaryArray*>(column.get());
  };
  const auto text = [&](std::string_view field) -> const arrow::StringArray* {
    const auto column = batch.GetColumnByName(std::string(field));
    if (!column || column->type_id() != arrow::Type::STRING) return nullptr;
    return static_cast<const arrow::StringArray*>(column.get());
  };
  constexpr std::string_view kNotBinary = "field is not FixedSizeBinary(16)";
  constexpr std::string_view kNotUtf8 = "field is not Utf8";
  if (!(out.uuid = binary(uuid_column_of(kind))))
    return not_field(uuid_column_of(kind), kNotBinary);
  if (!(out.name = text(name_column_of(kind)))) return not_field(name_column_of(kind), kNotUtf8);
  if (kind == EntityKind::kEdge) {
    if (!(out.source = binary("source_uuid"))) return not_field("source_uuid", kNotBinary);
    if (!(out.target = binary("target_uuid"))) return not_field("target_uuid", kNotBinary);
  }
  return out;
}

// The outcome of the row checks that depend only on a row's type name (the property columns
// are the same for every batch), computed once per distinct name.
using NameOutcome = std::optional<BulkValidationError>;

NameOutcome check_type_name(EntityKind kind, std::string_view name, const arrow::Schema& schema,
                            int property_offset, const BulkOntologyContext& ctx) {
  const std::string field(name_column_of(kind));
  const auto error = [&](std::string f, std::string message, BulkReasonCode code) {
    return BulkValidationError::at_row(0, std::move(f), std::move(message), kind, code);
  };
  if (!is_bulk_identifier(name)) {
    return error(field, "invalid identifier", BulkReasonCode::kInvalidIdentifier);
  }
  // Type names become table file names: refuse any that could not be one before any work.
  if (auto r = storage::require_user_table_name(name, kind == EntityKind::kNode ? "label"
                                                                                : "relation type");
      !r) {
    return error(field, r.error().message(), BulkReasonCode::kInvalidIdentifier);
  }
  if (!ctx.strict) return std::nullopt;
  const bool node = kind == EntityKind::kNode;
  std::optional<uint32_t> type_id;
  if (ctx.ontology) {
    type_id = node ? ctx.ontology->entity_type_id(name) : ctx.ontology->relation_type_id(name);
  }
  if (!type_id) {
    return error(field,
                 node ? "unknown strict ontology entity type"
                      : "unknown strict ontology relationship type",
                 BulkReasonCode::kUnknownOntologyType);
  }
  for (int i = property_offset; i < schema.num_fields(); ++i) {
    const auto& column = *schema.field(i);
    const auto decl = node ? ctx.ontology->resolve_entity_property(*type_id, column.name())
                           : ctx.ontology->relation_property(*type_id, column.name());
    if (!decl) {
      return error(column.name(),
                   node ? "property is not declared for strict entity type"
                        : "property is not declared for strict relationship type",
                   BulkReasonCode::kUnknownOntologyProperty);
    }
    if (!ontology::plain_column_holds(decl->type, column.type()->id())) {
      return error(column.name(),
                   "property type " + type_name(*column.type()) +
                       " does not match strict ontology type " +
                       type_name(*storage::property_value_arrow_type(decl->type)),
                   BulkReasonCode::kPropertyTypeMismatch);
    }
    if (!decl->nullable && column.nullable()) {
      return error(column.name(), "nullable field violates non-null strict ontology property",
                   BulkReasonCode::kNullabilityMismatch);
    }
  }
  return std::nullopt;
}

// Type names are short: a loop kept inline costs less than a call into the C library per row.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

class NameChecks final {
 public:
  NameChecks(EntityKind kind, const arrow::Schema& schema, int offset,
             const BulkOntologyContext& ctx)
      : kind_(kind), schema_(schema), offset_(offset), ctx_(ctx) {}

  const NameOutcome& check(std::string_view name) {
    if (last_ && same_name(last_->first, name)) return last_->second;
    auto it = memo_.find(name);
    if (it == memo_.end()) {
      it = memo_.emplace(name, check_type_name(kind_, name, schema_, offset_, ctx_)).first;
    }
    last_ = &*it;
    return it->second;
  }

 private:
  EntityKind kind_;
  const arrow::Schema& schema_;
  int offset_;
  const BulkOntologyContext& ctx_;
  std::unordered_map<std::string_view, NameOutcome> memo_;
  const std::pair<const std::string_view, NameOutcome>* last_ = nullptr;
};

// Identities are checked and derived in chunks of this many rows on Arrow's CPU pool; each
// chunk writes its own rows, so no result depends on how the chunks are shared out.
constexpr uint64_t kRowChunk = uint64_t{1} << 16;

size_t row_threads() {
  return static_cast<size_t>(std::max(1, arrow::GetCpuThreadPoolCapacity()));
}

// A UUID as two words, compared as its bytes are only for equality: the repeat check needs no
// order between distinct keys.
struct RepeatKey {
  uint64_t first;
  uint64_t second;
  friend bool operator==(const RepeatKey&, const RepeatKey&) = default;
  friend auto operator<=>(const RepeatKey&, const RepeatKey&) = default;
};

// Keys are checked for repeats in this many buckets.
constexpr size_t kBucketBits = 10;

// Every input bit moves every output bit: the slot bits do not follow a few bytes of the key.
uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

// Whether a bucket holds two equal keys. A table of indices sized for the bucket answers in one
// pass while it stays in the cache; keys that crowd one probe sequence (crafted input) send the
// bucket to a sort, whose cost does not depend on the keys. `slot_hash` spreads keys over it.
template <typename Key, typename SlotHash>
bool bucket_repeats(Key* keys, size_t n, std::vector<uint32_t>& table, SlotHash&& slot_hash) {
  constexpr size_t kMaxProbe = 32;
  if (n < 2) return false;
  if (n <= UINT32_MAX - 1) {
    size_t capacity = 16;
    while (capacity < 2 * n) capacity <<= 1;
    const size_t mask = capacity - 1;
    table.assign(capacity, 0);  // 0 is empty; slots hold index + 1
    bool crowded = false;
    for (size_t i = 0; i < n && !crowded; ++i) {
      const Key& k = keys[i];
      size_t slot = static_cast<size_t>(slot_hash(k)) & mask;
      for (size_t probe = 0;; ++probe, slot = (slot + 1) & mask) {
        if (probe == kMaxProbe) {
          crowded = true;
          break;
        }
        const uint32_t held = table[slot];
        if (held == 0) {
          table[slot] = static_cast<uint32_t>(i + 1);
          break;
        }
        if (keys[held - 1] == k) return true;
      }
    }
    if (!crowded) return false;
  }
  std::sort(keys, keys + n);
  return std::adjacent_find(keys, keys + n) != keys + n;
}

// Whether two of `limit` keys are equal. The keys are scattered into buckets (per chunk counts,
// then each chunk to its own places), and each bucket, small enough for the cache, is checked on
// its own: no comparison sort of the whole input.
template <typename Key, typename KeyOf, typename BucketOf, typename SlotHash>
bool scattered_repeats(uint64_t limit, KeyOf&& key_of, BucketOf&& bucket_of,
                       SlotHash&& slot_hash) {
  constexpr size_t kBuckets = size_t{1} << kBucketBits;
  const size_t chunks = static_cast<size_t>((limit + kRowChunk - 1) / kRowChunk);
  std::vector<uint32_t> counts(chunks * kBuckets, 0);
  relational::parallel_ranges(limit, kRowChunk, [&](uint64_t from, uint64_t to) {
    uint32_t* mine = counts.data() + (from / kRowChunk) * kBuckets;
    for (uint64_t i = from; i < to; ++i) ++mine[bucket_of(key_of(i))];
  });
  // Bucket b starts after every smaller bucket; inside it, chunks follow one another.
  std::vector<uint64_t> offsets(chunks * kBuckets);
  std::vector<uint64_t> bucket_starts(kBuckets + 1, 0);
  uint64_t at = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    bucket_starts[b] = at;
    for (size_t c = 0; c < chunks; ++c) {
      offsets[c * kBuckets + b] = at;
      at += counts[c * kBuckets + b];
    }
  }
  bucket_starts[kBuckets] = at;
  // Every slot is written by the scatter: not zeroed first on one thread.
  const auto scattered = std::make_unique_for_overwrite<Key[]>(static_cast<size_t>(limit));
  relational::parallel_ranges(limit, kRowChunk, [&](uint64_t from, uint64_t to) {
    uint64_t* next = offsets.data() + (from / kRowChunk) * kBuckets;
    for (uint64_t i = from; i < to; ++i) {
      const Key k = key_of(i);
      scattered[next[bucket_of(k)]++] = k;
    }
  });
  std::vector<uint8_t> repeats(kBuckets, 0);
  (void)relational::parallel_for(kBuckets, row_threads(), [&](size_t b) -> relational::RelStatus {
    thread_local std::vector<uint32_t> table;
    repeats[b] = bucket_repeats(scattered.get() + bucket_starts[b],
                                static_cast<size_t>(bucket_starts[b + 1] - bucket_starts[b]),
                                table, slot_hash)
                     ? 1
                     : 0;
    return {};
  });
  return std::find(repeats.begin(), repeats.end(), 1) != repeats.end();
}

// Whether two of the first `limit` identities are equal. Their 64-bit fingerprints are checked
// first, moving half the bytes; only a repeated fingerprint, which distinct identities give
// almost never (or crafted ones on purpose, at no more than twice the cost), has the identities
// themselves checked.
bool any_repeat(std::span<const Uuid> uuids, uint64_t limit) {
  using Key = RepeatKey;
  const auto key_of = [&](uint64_t i) {
    Key k;
    std::memcpy(&k.first, uuids[i].bytes().data(), 8);
    std::memcpy(&k.second, uuids[i].bytes().data() + 8, 8);
    return k;
  };
  const auto fingerprint = [](const Key& k) { return mix64(k.first ^ mix64(k.second)); };
  // One chunk's keys fit the cache: a plain sort beats the buckets' set-up.
  if (limit <= kRowChunk) {
    std::vector<Key> keys(limit);
    for (uint64_t i = 0; i < limit; ++i) keys[i] = key_of(i);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }
  const bool fingerprints_repeat = scattered_repeats<uint64_t>(
      limit, [&](uint64_t i) { return fingerprint(key_of(i)); },
      [](uint64_t f) { return static_cast<size_t>(f >> (64 - kBucketBits)); },
      [](uint64_t f) { return f; });
  if (!fingerprints_repeat) return false;
  return scattered_repeats<Key>(
      limit, key_of,
      [](const Key& k) {
        const uint64_t mixed = (k.first ^ k.second) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(mixed >> (64 - kBucketBits));
      },
      fingerprint);
}

// The smallest row ordinal below `limit` whose UUID occurred at an earlier row, or `limit`.
uint64_t first_repeat(std::span<const Uuid> uuids, uint64_t limit) {
  // Time-ordered identities often arrive already increasing: then none repeats, without a sort.
  uint64_t increasing = 1;
  while (increasing < limit && uuids[increasing - 1] < uuids[increasing]) ++increasing;
  if (increasing >= limit) return limit;
  if (!any_repeat(uuids, limit)) return limit;
  std::vector<uint64_t> order(limit);
  for (uint64_t i = 0; i < limit; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return uuids[a] != uuids[b] ? uuids[a] < uuids[b] : a < b;
  });
  uint64_t first = limit;
  for (uint64_t i = 1; i < limit; ++i) {
    if (uuids[order[i]] == uuids[order[i - 1]]) first = std::min(first, order[i]);
  }
  return first;
}

BulkValidationResult<void> check_batch_arrays(EntityKind kind, Batches batches) {
  for (size_t k = 0; k < batches.size(); ++k) {
    if (!batches[k]->Validate().ok()) {
      return std::unexpected(BulkValidationError::at_batch(
          k, kind, BulkReasonCode::kSchemaMismatch, "Arrow array does not match its schema"));
    }
  }
  return {};
}

BulkValidationError located(const BulkValidationError& e, uint64_t ordinal) {
  BulkValidationError out = e;
  out.row_ordinal = ordinal;
  return out;
}

// Calls `visit(batch, row, ordinal)` for the ordinals [from, to) in order until it returns false.
template <typename Visit>
void walk_rows(const BulkRows& rows, uint64_t from, uint64_t to, Visit&& visit) {
  if (from >= to) return;
  auto [k, r] = rows.locate(from);
  for (uint64_t ordinal = from; ordinal < to; ++ordinal, ++r) {
    while (r == rows.batches[k]->num_rows()) {
      ++k;
      r = 0;
    }
    if (!visit(k, r, ordinal)) return;
  }
}

// The first failure a piece of the rows found, if any.
using PieceFailure = std::optional<std::pair<uint64_t, BulkValidationError>>;

// The failure of the smallest ordinal; pieces are in ordinal order.
const PieceFailure& earliest(std::span<const PieceFailure> failures) {
  for (const auto& f : failures) {
    if (f) return f;
  }
  return failures.front();
}

// The shared row loop: `row_checks` runs the kind's checks between the identity read and the
// type-name checks and fills per-row fields. The rows are checked in chunks at once; each chunk
// stops at its first failing row, and the failure of the smallest row wins, so the error is the
// one a single pass in row-then-check order meets.
// `prepare(uuids, limit)` runs once the identities below `limit` are known, before the checks.
template <typename RowChecks, typename Prepare>
BulkValidationResult<BulkRows> run_rows(EntityKind kind, const Uuid& operation_uuid,
                                        Batches batches, const BulkOntologyContext& ctx,
                                        RowChecks&& row_checks,
                                        Prepare&& prepare) {
  BulkRows rows;
  rows.property_offset = static_cast<int>(required_fields(kind).size());
  uint64_t total = 0;
  for (const auto& b : batches) {
    rows.batches.push_back(b);
    rows.batch_starts.push_back(static_cast<int64_t>(total));
    // Ordinals are unsigned 64-bit: an input whose rows do not all get one is refused whole.
    if (__builtin_add_overflow(total, static_cast<uint64_t>(b->num_rows()), &total) ||
        total > static_cast<uint64_t>(INT64_MAX)) {
      return std::unexpected(BulkValidationError::without_location(
          kind, BulkReasonCode::kOrdinalOverflow, "logical row ordinal overflow"));
    }
  }
  if (total == 0) return rows;

  std::vector<Columns> columns;
  for (const auto& b : batches) {
    auto c = take_columns(kind, *b);
    if (!c) return std::unexpected(c.error());
    columns.push_back(*c);
  }

  // Identities first: a failing read at ordinal f ends the input there.
  rows.entity_uuids.resize(total);
  const BulkUuidDeriver deriver(operation_uuid, kind);
  std::vector<PieceFailure> reads(static_cast<size_t>((total + kRowChunk - 1) / kRowChunk));
  relational::parallel_ranges(total, kRowChunk, [&](uint64_t from, uint64_t to) {
    auto [k, r] = rows.locate(from);
    for (uint64_t ordinal = from; ordinal < to;) {
      while (r == rows.batches[k]->num_rows()) {
        ++k;
        r = 0;
      }
      const arrow::FixedSizeBinaryArray& column = *columns[k].uuid;
      // A column that gives no identity at all has every row of this batch derived at once.
      if (column.null_count() == column.length()) {
        const uint64_t m = std::min(to - ordinal, static_cast<uint64_t>(column.length() - r));
        deriver.derive_many(ordinal, static_cast<size_t>(m), rows.entity_uuids.data() + ordinal);
        ordinal += m;
        r += static_cast<int64_t>(m);
        continue;
      }
      auto uuid = read_uuid_cell(column, r, kind, ordinal, uuid_column_of(kind),
                                 [&] { return std::optional<Uuid>(deriver.derive(ordinal)); });
      if (!uuid) {
        reads[static_cast<size_t>(from / kRowChunk)].emplace(ordinal, std::move(uuid.error()));
        break;
      }
      rows.entity_uuids[ordinal] = *uuid;
      ++ordinal;
      ++r;
    }
  });
  const PieceFailure& read_error = earliest(reads);
  const uint64_t limit = read_error ? read_error->first : total;
  const uint64_t repeat = first_repeat(rows.entity_uuids, limit);
  prepare(rows.entity_uuids, limit);

  if (kind == EntityKind::kEdge) {
    // A column the receipt shares needs no copy: it would only be released unread.
    if (!shared_input_identities(rows, "source_uuid")) rows.source_uuids.resize(total);
    if (!shared_input_identities(rows, "target_uuid")) rows.target_uuids.resize(total);
  }
  std::vector<PieceFailure> checks(static_cast<size_t>((limit + kRowChunk - 1) / kRowChunk) + 1);
  relational::parallel_ranges(limit, kRowChunk, [&](uint64_t from, uint64_t to) {
    // Each chunk keeps its own memo: the outcome of a name does not depend on who checks it.
    NameChecks names(kind, *batches[0]->schema(), rows.property_offset, ctx);
    auto& failure = checks[static_cast<size_t>(from / kRowChunk)];
    walk_rows(rows, from, to, [&](size_t k, int64_t r, uint64_t ordinal) {
      const Columns& c = columns[k];
      if (auto checked =
              row_checks(c, k, r, ordinal, rows.entity_uuids[ordinal], ordinal == repeat, rows);
          !checked) {
        failure.emplace(ordinal, std::move(checked.error()));
        return false;
      }
      if (c.name->IsNull(r)) {
        failure.emplace(ordinal, BulkValidationError::at_row(
                                     ordinal, std::string(name_column_of(kind)), "value is null",
                                     kind, BulkReasonCode::kSchemaMismatch));
        return false;
      }
      const std::string_view name = c.name->GetView(r);
      if (const auto& outcome = names.check(name)) {
        failure.emplace(ordinal, located(*outcome, ordinal));
        return false;
      }
      return true;
    });
  });
  // Checks ran only below the first failing read, so theirs come first.
  if (const auto& failed = earliest(checks)) {
    return std::unexpected(failed->second);
  }
  if (read_error) return std::unexpected(read_error->second);
  return rows;
}

BulkValidationResult<void> check_operation(EntityKind kind, const Uuid& operation_uuid) {
  if (operation_uuid.version() == 7) return {};
  auto e = BulkValidationError::without_location(kind, BulkReasonCode::kInvalidUuid,
                                                 "operation identity must be UUIDv7");
  e.field = "operation_uuid";
  return std::unexpected(std::move(e));
}

BulkValidationError identity_conflict(EntityKind kind, uint64_t ordinal) {
  return BulkValidationError::at_row(ordinal, std::string(uuid_column_of(kind)),
                                     "duplicate or existing UUID", kind,
                                     BulkReasonCode::kIdentityConflict);
}

}  // namespace

BulkValidationResult<void> check_bulk_type_name(EntityKind kind, std::string_view name,
                                                const arrow::Schema& schema,
                                                const BulkOntologyContext& ctx) {
  auto outcome = check_type_name(kind, name, schema,
                                 static_cast<int>(required_fields(kind).size()), ctx);
  if (!outcome) return {};
  // No row carries the name: the refusal names none.
  outcome->row_ordinal.reset();
  return std::unexpected(std::move(*outcome));
}

std::shared_ptr<const arrow::KeyValueMetadata> bulk_contract_metadata(std::string_view kind) {
  return arrow::key_value_metadata(
      {"knotwright.bulk_contract_version", "knotwright.bulk_kind", "knotwright.row_order"},
      {"1", std::string(kind), "logical_input_order"});
}

BulkValidationResult<void> check_bulk_batch_schemas(EntityKind kind, Batches batches) {
  if (batches.empty()) return {};
  const auto& first = *batches[0]->schema();
  for (size_t k = 0; k < batches.size(); ++k) {
    const auto& schema = *batches[k]->schema();
    if (auto r = check_one_schema(kind, k, schema); !r) return r;
    if (k > 0 && !schema.Equals(first, /*check_metadata=*/true)) {
      return std::unexpected(BulkValidationError::at_batch(
          k, kind, BulkReasonCode::kSchemaMismatch, "schema differs from batch 0"));
    }
  }
  return {};
}

void BulkWorkers::run(const std::function<void(int piece)>& work) const {
  if (!run_pair) {
    work(0);
    return;
  }
  run_pair([&] { work(0); }, [&] { work(1); });
}

bool contains(const UuidSet& set, const Uuid& uuid) {
  return std::binary_search(set.begin(), set.end(), uuid);
}

std::shared_ptr<arrow::Array> shared_input_identities(const BulkRows& rows,
                                                      const std::string& name) {
  if (rows.batches.size() != 1 ||
      rows.batches.front()->num_rows() != static_cast<int64_t>(rows.size())) {
    return nullptr;
  }
  auto column = rows.batches.front()->GetColumnByName(name);
  if (!column || column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16 ||
      column->null_count() != 0) {
    return nullptr;
  }
  return column;
}

std::shared_ptr<arrow::StringArray> BulkRows::names(size_t k) const {
  return std::static_pointer_cast<arrow::StringArray>(batches[k]->column(kNameField));
}

std::pair<size_t, int64_t> BulkRows::locate(uint64_t ordinal) const {
  const auto it = std::upper_bound(batch_starts.begin(), batch_starts.end(),
                                   static_cast<int64_t>(ordinal));
  const size_t batch = static_cast<size_t>(it - batch_starts.begin()) - 1;
  return {batch, static_cast<int64_t>(ordinal) - batch_starts[batch]};
}

namespace {

// The hashed message of a derived identity: a domain text, the operation, the kind and the
// ordinal (big-endian). Everything before the ordinal is the same for every row of a load.
constexpr size_t kDerivedPrefixSize = 54;
using DerivedMessage = std::array<uint8_t, kDerivedPrefixSize + 8>;

DerivedMessage derived_uuid_message(const Uuid& operation_uuid, EntityKind kind,
                                    uint64_t ordinal) {
  DerivedMessage message{};
  constexpr std::string_view kDomain = "knotwright.bulk.generated-uuid.v1";
  std::copy(kDomain.begin(), kDomain.end(), message.begin());
  message[33] = 0;
  std::copy_n(operation_uuid.bytes().begin(), 16, message.begin() + 34);
  const std::string_view kind_text = to_text(kind);
  std::copy(kind_text.begin(), kind_text.end(), message.begin() + 50);
  for (int i = 0; i < 8; ++i) {
    message[54 + i] = static_cast<uint8_t>(ordinal >> (8 * (7 - i)));
  }
  return message;
}

Uuid derived_uuid_of(const Uuid& operation_uuid, const Sha256Digest& d) {
  Uuid::Bytes b;
  std::copy_n(operation_uuid.bytes().begin(), 6, b.begin());
  b[6] = static_cast<uint8_t>(0x70 | (d[0] & 0x0F));
  b[7] = d[1];
  b[8] = static_cast<uint8_t>(0x80 | (d[2] & 0x3F));
  b[9] = d[3];
  std::copy_n(d.begin() + 4, 6, b.begin() + 10);
  return Uuid(b);
}

}  // namespace

Uuid derive_bulk_entity_uuid(const Uuid& operation_uuid, EntityKind kind, uint64_t ordinal) {
  Sha256Hasher hasher;
  return derive_bulk_entity_uuid(hasher, operation_uuid, kind, ordinal);
}

Uuid derive_bulk_entity_uuid(Sha256Hasher& hasher, const Uuid& operation_uuid, EntityKind kind,
                             uint64_t ordinal) {
  const DerivedMessage message = derived_uuid_message(operation_uuid, kind, ordinal);
  hasher.update(std::span<const uint8_t>(message));
  return derived_uuid_of(operation_uuid, hasher.finish());
}

BulkUuidDeriver::BulkUuidDeriver(const Uuid& operation_uuid, EntityKind kind)
    : operation_uuid_(operation_uuid),
      prefixed_(std::span<const uint8_t>(derived_uuid_message(operation_uuid, kind, 0))
                    .first(kDerivedPrefixSize)),
      many_(std::span<const uint8_t>(derived_uuid_message(operation_uuid, kind, 0))
                .first(kDerivedPrefixSize),
            8) {}

Uuid BulkUuidDeriver::derive(uint64_t ordinal) const {
  std::array<uint8_t, 8> tail;
  for (size_t i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(ordinal >> (8 * (7 - i)));
  return derived_uuid_of(operation_uuid_, prefixed_.digest(tail));
}

void BulkUuidDeriver::derive_many(uint64_t first, size_t count, Uuid* out) const {
  constexpr size_t kBlock = 256;
  std::array<uint8_t, 8 * kBlock> tails;
  std::array<Sha256Digest, kBlock> digests;
  for (size_t done = 0; done < count; done += kBlock) {
    const size_t m = std::min(kBlock, count - done);
    for (size_t j = 0; j < m; ++j) {
      const uint64_t ordinal = first + done + j;
      for (size_t i = 0; i < 8; ++i) {
        tails[8 * j + i] = static_cast<uint8_t>(ordinal >> (8 * (7 - i)));
      }
    }
    many_.digests(tails.data(), m, digests.data());
    for (size_t j = 0; j < m; ++j) out[done + j] = derived_uuid_of(operation_uuid_, digests[j]);
  }
}

std::optional<uint64_t> first_stored_identity(
    std::span<const Uuid> uuids, std::span<const storage::NodeIdIndex* const> stored) {
  static_assert(sizeof(Uuid) == 16 && std::is_trivially_copyable_v<Uuid>);
  const uint64_t total = uuids.size();
  std::vector<uint64_t> firsts(static_cast<size_t>((total + kRowChunk - 1) / kRowChunk), total);
  relational::parallel_ranges(total, kRowChunk, [&](uint64_t from, uint64_t to) {
    constexpr uint64_t kBlock = 4096;
    uint64_t found[kBlock];
    uint64_t& first = firsts[static_cast<size_t>(from / kRowChunk)];
    for (const storage::NodeIdIndex* index : stored) {
      if (index->size() == 0) continue;  // a project without such entities yet
      for (uint64_t at = from; at < std::min(to, first); at += kBlock) {
        const uint64_t m = std::min({kBlock, to - at, first - at});
        index->find_many(reinterpret_cast<const uint8_t*>(uuids.data() + at), m, 16, found);
        const uint64_t* hit = std::find_if(found, found + m, [](uint64_t id) { return id != 0; });
        if (hit != found + m) first = at + static_cast<uint64_t>(hit - found);
      }
    }
  });
  for (const uint64_t first : firsts) {
    if (first < total) return first;
  }
  return std::nullopt;
}

BulkValidationResult<ValidatedBulkNodes> validate_bulk_node_batches(
    const Uuid& operation_uuid, const Uuid& generation_uuid, Batches batches,
    const UuidSet& existing, const BulkOntologyContext& ontology,
    [[maybe_unused]] const BulkWorkers& workers) {
  constexpr EntityKind kind = EntityKind::kNode;
  if (auto r = check_operation(kind, operation_uuid); !r) return std::unexpected(r.error());
  if (auto r = check_bulk_batch_schemas(kind, batches); !r) return std::unexpected(r.error());
  if (auto r = check_batch_arrays(kind, batches); !r) return std::unexpected(r.error());
  if (auto r = check_bulk_text_columns(kind, batches); !r) return std::unexpected(r.error());
  auto rows = run_rows(kind, operation_uuid, batches, ontology,
                       [&](const Columns&, size_t, int64_t, uint64_t ordinal, const Uuid& uuid,
                           bool repeats, BulkRows&) -> BulkValidationResult<void> {
                         if (contains(existing, uuid) || repeats) {
                           return std::unexpected(identity_conflict(kind, ordinal));
                         }
                         return {};
                       },
                       [](std::span<const Uuid>, uint64_t) {});
  if (!rows) return std::unexpected(rows.error());
  return ValidatedBulkNodes{std::move(*rows), operation_uuid, generation_uuid};
}

BulkValidationResult<ValidatedBulkEdges> validate_bulk_edge_batches(
    const Uuid& operation_uuid, const Uuid& generation_uuid, Batches batches,
    const ValidatedBulkNodes& same_request, const UuidSet& persisted_nodes,
    const UuidSet& persisted_edges, const BulkOntologyContext& ontology,
    [[maybe_unused]] const BulkWorkers& workers, const storage::NodeIdIndex* persisted_index) {
  return validate_bulk_edge_batches_deferred(
      operation_uuid, generation_uuid, batches, same_request,
      [&] {
        return std::optional<PersistedNodes>(PersistedNodes{&persisted_nodes, persisted_index});
      },
      persisted_edges, ontology);
}

BulkValidationResult<ValidatedBulkEdges> validate_bulk_edge_batches_deferred(
    const Uuid& operation_uuid, const Uuid& generation_uuid, Batches batches,
    const ValidatedBulkNodes& same_request, const PersistedNodesSource& persisted_source,
    const UuidSet& persisted_edges, const BulkOntologyContext& ontology) {
  constexpr EntityKind kind = EntityKind::kEdge;
  if (auto r = check_operation(kind, operation_uuid); !r) return std::unexpected(r.error());
  if (same_request.generation_uuid != generation_uuid) {
    return std::unexpected(BulkValidationError::without_location(
        kind, BulkReasonCode::kGenerationMismatch,
        "same-request nodes were validated against a different graph generation"));
  }
  if (auto r = check_bulk_batch_schemas(kind, batches); !r) return std::unexpected(r.error());
  if (auto r = check_batch_arrays(kind, batches); !r) return std::unexpected(r.error());
  if (auto r = check_bulk_text_columns(kind, batches); !r) return std::unexpected(r.error());
  // The persisted nodes are first asked for once the identities are read, so a caller may still
  // be reading them until then.
  storage::NodeIdIndex built;
  const storage::NodeIdIndex* index = nullptr;
  bool keep_ids = false;
  // Per batch, sources then targets: every row is written by its lookup before any check reads
  // it, so the flags are not zeroed first on one thread.
  std::vector<RowColumn<uint8_t>> known(2 * batches.size());
  std::vector<std::shared_ptr<arrow::Buffer>> ids;
  bool looked_up = false;
  std::optional<BulkValidationError> unavailable;
  // Endpoint lookups of a whole column at once, so the table's slots are fetched ahead; sources
  // and targets may be looked up at the same time. Ids found in the caller's index are the
  // stored ones and are kept for the writer.
  const auto look_up_endpoints = [&]() -> std::optional<BulkValidationError> {
    looked_up = true;
    const std::optional<PersistedNodes> persisted = persisted_source();
    if (!persisted) {
      return BulkValidationError::without_location(kind, BulkReasonCode::kProjectState,
                                                   "persisted nodes could not be read");
    }
    const UuidSet& persisted_nodes = *persisted->nodes;
    // Two lookups per row: a flat hash table answers them faster than bisection.
    index = persisted->index;
    if (index == nullptr ||
        (!persisted_nodes.empty() && index->size() != persisted_nodes.size()) ||
        !same_request.rows.entity_uuids.empty()) {
      built = storage::NodeIdIndex(persisted_nodes.size() + same_request.rows.entity_uuids.size());
      for (const Uuid& u : persisted_nodes) built.insert(u.bytes(), 1);
      for (const Uuid& u : same_request.rows.entity_uuids) built.insert(u.bytes(), 1);
      index = &built;
    }
    keep_ids = index == persisted->index;
    ids.resize(keep_ids ? known.size() : 0);
    for (size_t slot = 0; slot < ids.size(); ++slot) {
      auto buffer = arrow::AllocateBuffer(batches[slot / 2]->num_rows() * 8);
      if (!buffer.ok()) {
        return BulkValidationError::without_location(kind, BulkReasonCode::kProjectState,
                                                     buffer.status().ToString());
      }
      ids[slot] = *std::move(buffer);
    }
    // One task per chunk of a column's rows; each writes only its own rows.
    struct LookupTask {
      size_t slot;
      const arrow::FixedSizeBinaryArray* values;
      size_t from;
      size_t to;
    };
    std::vector<LookupTask> lookups;
    for (size_t slot = 0; slot < known.size(); ++slot) {
      const auto& batch = batches[slot / 2];
      const auto column = batch->GetColumnByName(slot % 2 == 0 ? "source_uuid" : "target_uuid");
      auto& flags = known[slot];
      flags.resize(static_cast<size_t>(batch->num_rows()));
      if (!column || column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
          static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16) {
        // The schema check refuses such a batch first; the flags still read as unknown.
        std::fill(flags.begin(), flags.end(), uint8_t{0});
        continue;
      }
      const auto* values = static_cast<const arrow::FixedSizeBinaryArray*>(column.get());
      for (size_t from = 0; from < flags.size(); from += kRowChunk) {
        lookups.push_back({slot, values, from, std::min<size_t>(flags.size(), from + kRowChunk)});
      }
    }
    const storage::NodeIdIndex& nodes = *index;
    (void)relational::parallel_for(
        lookups.size(), row_threads(), [&](size_t t) -> relational::RelStatus {
          const LookupTask& task = lookups[t];
          auto& flags = known[task.slot];
          constexpr size_t kBlock = 4096;
          uint64_t block[kBlock];
          uint64_t* kept =
              keep_ids ? reinterpret_cast<uint64_t*>(ids[task.slot]->mutable_data()) : nullptr;
          for (size_t from = task.from; from < task.to; from += kBlock) {
            const size_t m = std::min(kBlock, task.to - from);
            uint64_t* found = kept != nullptr ? kept + from : block;
            nodes.find_many(task.values->GetValue(static_cast<int64_t>(from)), m, 16, found);
            for (size_t i = 0; i < m; ++i) flags[from + i] = found[i] != 0;
          }
          return {};
        });
    return std::nullopt;
  };
  // Whether each new edge identity is a node's, looked up for the whole column at once.
  RowColumn<uint8_t> node_identity;
  const auto find_node_identities = [&](std::span<const Uuid> uuids, uint64_t limit) {
    static_assert(sizeof(Uuid) == 16 && std::is_trivially_copyable_v<Uuid>);
    if ((unavailable = look_up_endpoints())) return;
    node_identity.resize(limit);
    const storage::NodeIdIndex& nodes = *index;
    relational::parallel_ranges(limit, kRowChunk, [&](uint64_t from, uint64_t to) {
      constexpr uint64_t kBlock = 4096;
      uint64_t found[kBlock];
      for (uint64_t at = from; at < to; at += kBlock) {
        const uint64_t m = std::min(kBlock, to - at);
        nodes.find_many(reinterpret_cast<const uint8_t*>(uuids.data() + at), m, 16, found);
        for (uint64_t i = 0; i < m; ++i) node_identity[at + i] = found[i] != 0;
      }
    });
  };
  const auto endpoint = [&](const arrow::FixedSizeBinaryArray& column, size_t batch, int64_t row,
                            uint64_t ordinal, std::string_view field) -> BulkValidationResult<Uuid> {
    auto uuid = read_uuid_cell(column, row, kind, ordinal, field,
                               [] { return std::optional<Uuid>(); });
    if (!uuid) return uuid;
    const auto& flags = known[2 * batch + (field == "source_uuid" ? 0 : 1)];
    if (!flags[static_cast<size_t>(row)]) {
      return std::unexpected(BulkValidationError::at_row(ordinal, std::string(field),
                                                         "endpoint does not exist", kind,
                                                         BulkReasonCode::kMissingEndpoint));
    }
    return uuid;
  };
  auto rows = run_rows(
      kind, operation_uuid, batches, ontology,
      [&](const Columns& c, size_t k, int64_t r, uint64_t ordinal, const Uuid& uuid, bool repeats,
          BulkRows& out) -> BulkValidationResult<void> {
        if (unavailable) return std::unexpected(*unavailable);
        const bool stored_edge = !persisted_edges.empty() && contains(persisted_edges, uuid);
        if (node_identity[ordinal] || stored_edge || repeats) {
          return std::unexpected(identity_conflict(kind, ordinal));
        }
        auto source = endpoint(*c.source, k, r, ordinal, "source_uuid");
        if (!source) return std::unexpected(source.error());
        auto target = endpoint(*c.target, k, r, ordinal, "target_uuid");
        if (!target) return std::unexpected(target.error());
        if (!out.source_uuids.empty()) out.source_uuids[ordinal] = *source;
        if (!out.target_uuids.empty()) out.target_uuids[ordinal] = *target;
        return {};
      },
      find_node_identities);
  // The lookups come before every row in the order of the checks, as their failure does.
  if (!looked_up) unavailable = look_up_endpoints();
  if (unavailable) return std::unexpected(*unavailable);
  if (!rows) return std::unexpected(rows.error());
  ValidatedBulkEdges out{std::move(*rows), operation_uuid, generation_uuid, {}, {}};
  for (size_t slot = 0; slot < ids.size(); ++slot) {
    auto column = std::make_shared<arrow::UInt64Array>(batches[slot / 2]->num_rows(),
                                                       std::move(ids[slot]));
    (slot % 2 == 0 ? out.source_ids : out.target_ids).push_back(std::move(column));
  }
  return out;
}

}  // namespace kw::bulk
