/*
 * Converts catalog entries to a seven-column Arrow batch and back. Columns are found by position,
 * so the check table, the schema, the builders and the decoder must all keep the same order.
 * Decoding checks column count, then types, then nulls, and only after that casts the arrays and
 * reads rows. One bad column or row rejects the whole batch, so a caller never gets a partly
 * filled catalog.
 */
#include <arrow/api.h>

#include <array>
#include <string>

#include "contract/arrow_status.h"
#include "ir/runtime_catalog.h"

namespace kw::ir {

namespace {

constexpr int kColumnCount = 7;

// Expected type of one column and the complete error text to report when it differs.
struct ColumnCheck {
  arrow::Type::type type;
  const char* message;
};

// Indexed by column position. The type id alone cannot express the microsecond unit that the
// timestamp messages mention; column_type_matches tests it separately.
constexpr std::array<ColumnCheck, kColumnCount> kColumnChecks = {{
    {arrow::Type::STRING, "runtime_catalog col 0 (entry_kind) not Utf8"},
    {arrow::Type::STRING, "runtime_catalog col 1 (name) not Utf8"},
    {arrow::Type::UINT32, "runtime_catalog col 2 (runtime_id) not UInt32"},
    {arrow::Type::UINT64, "runtime_catalog col 3 (observation_count) not UInt64"},
    {arrow::Type::TIMESTAMP, "runtime_catalog col 4 (first_seen) not TimestampMicrosecond"},
    {arrow::Type::TIMESTAMP, "runtime_catalog col 5 (last_seen) not TimestampMicrosecond"},
    {arrow::Type::STRING, "runtime_catalog col 6 (owner_label) not Utf8"},
}};

// One entry shorter than the column count, because the last column, owner_label, may hold nulls.
constexpr std::array<const char*, kColumnCount - 1> kRequiredNames = {
    "entry_kind", "name", "runtime_id", "observation_count", "first_seen", "last_seen"};

// The cast is valid because the id has already matched. The unit is compared but the time zone is
// not, so a microsecond timestamp without "UTC" passes while a millisecond one fails.
bool column_type_matches(const arrow::DataType& type, const ColumnCheck& check) {
  if (type.id() != check.type) return false;
  if (check.type != arrow::Type::TIMESTAMP) return true;
  return static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO;
}

std::shared_ptr<arrow::Schema> make_schema() {
  const auto micros_utc = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  return arrow::schema({
      arrow::field("entry_kind", arrow::utf8(), false),
      arrow::field("name", arrow::utf8(), false),
      arrow::field("runtime_id", arrow::uint32(), false),
      arrow::field("observation_count", arrow::uint64(), false),
      arrow::field("first_seen", micros_utc, false),
      arrow::field("last_seen", micros_utc, false),
      arrow::field("owner_label", arrow::utf8(), true),
  });
}

// Builder failures can only be allocation failures.
Result<std::shared_ptr<arrow::RecordBatch>> build_batch(
    const std::vector<RuntimeCatalogEntry>& entries) {
  const auto& schema = runtime_catalog_schema();
  arrow::StringBuilder kinds;
  arrow::StringBuilder names;
  arrow::UInt32Builder ids;
  arrow::UInt64Builder counts;
  // A timestamp's unit and zone are part of its type, so these builders take it from the schema;
  // the positions 4 and 5 must follow make_schema.
  arrow::TimestampBuilder first_seen(schema->field(4)->type(), arrow::default_memory_pool());
  arrow::TimestampBuilder last_seen(schema->field(5)->type(), arrow::default_memory_pool());
  arrow::StringBuilder owners;
  for (const RuntimeCatalogEntry& entry : entries) {
    // The kind is stored as text, and from_record_batch must be able to parse that text back.
    KW_ARROW_TRY(kinds.Append(std::string(entry_kind_text(entry.kind))));
    KW_ARROW_TRY(names.Append(entry.name));
    KW_ARROW_TRY(ids.Append(entry.runtime_id));
    KW_ARROW_TRY(counts.Append(entry.observation_count));
    KW_ARROW_TRY(first_seen.Append(entry.first_seen));
    KW_ARROW_TRY(last_seen.Append(entry.last_seen));
    // A missing owner becomes a null, which stays distinct from an owner that is an empty string.
    if (entry.owner_label) {
      KW_ARROW_TRY(owners.Append(*entry.owner_label));
    } else {
      KW_ARROW_TRY(owners.AppendNull());
    }
  }
  // The row count passed to Make is the number of entries, so each builder must have received
  // exactly one value or null per entry. The indexes repeat the schema order.
  std::vector<std::shared_ptr<arrow::Array>> columns(kColumnCount);
  KW_ARROW_TRY(kinds.Finish(&columns[0]));
  KW_ARROW_TRY(names.Finish(&columns[1]));
  KW_ARROW_TRY(ids.Finish(&columns[2]));
  KW_ARROW_TRY(counts.Finish(&columns[3]));
  KW_ARROW_TRY(first_seen.Finish(&columns[4]));
  KW_ARROW_TRY(last_seen.Finish(&columns[5]));
  KW_ARROW_TRY(owners.Finish(&columns[6]));
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(entries.size()),
                                  std::move(columns));
}

}  // namespace

// Built once on first use and then shared; the returned reference stays valid for later calls.
const std::shared_ptr<arrow::Schema>& runtime_catalog_schema() {
  static const std::shared_ptr<arrow::Schema> schema = make_schema();
  return schema;
}

std::shared_ptr<arrow::RecordBatch> RuntimeCatalog::to_record_batch() const {
  auto batch = build_batch(entries_);
  if (batch) return *std::move(batch);
  return arrow::RecordBatch::MakeEmpty(runtime_catalog_schema()).ValueOrDie();
}

Result<RuntimeCatalog> RuntimeCatalog::from_record_batch(const arrow::RecordBatch& batch) {
  // This is a minimum: six columns fail, while an eighth would be ignored. It also keeps the
  // indexed accesses below in range.
  if (batch.num_columns() < kColumnCount) {
    return fail(storage_error("runtime_catalog has " + std::to_string(batch.num_columns()) +
                              " columns, expected 7"));
  }
  // Must come before the static casts further down, which do no checking of their own.
  for (int i = 0; i < kColumnCount; ++i) {
    if (!column_type_matches(*batch.column(i)->type(), kColumnChecks[i])) {
      return fail(storage_error(kColumnChecks[i].message));
    }
  }
  // The row loop reads these columns without testing validity, and the value under a null slot has
  // no meaning, so nulls are refused here. Column 6 is left out because its rows are tested one by
  // one.
  for (int i = 0; i < kColumnCount - 1; ++i) {
    if (batch.column(i)->null_count() > 0) {
      return fail(storage_error("runtime_catalog col " + std::to_string(i) + " (" +
                                kRequiredNames[i] + ") holds a null"));
    }
  }
  const auto& kinds = static_cast<const arrow::StringArray&>(*batch.column(0));
  const auto& names = static_cast<const arrow::StringArray&>(*batch.column(1));
  const auto& ids = static_cast<const arrow::UInt32Array&>(*batch.column(2));
  const auto& counts = static_cast<const arrow::UInt64Array&>(*batch.column(3));
  const auto& first_seen = static_cast<const arrow::TimestampArray&>(*batch.column(4));
  const auto& last_seen = static_cast<const arrow::TimestampArray&>(*batch.column(5));
  const auto& owners = static_cast<const arrow::StringArray&>(*batch.column(6));

  RuntimeCatalog catalog;
  catalog.entries_.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    const std::string_view kind_text = kinds.GetView(row);
    const auto kind = parse_entry_kind(kind_text);
    // An unknown kind is an error rather than a skipped row, since skipping would silently lose
    // the entry and its runtime id.
    if (!kind) {
      return fail(
          storage_error("runtime_catalog: unknown entry_kind '" + std::string(kind_text) + "'"));
    }
    RuntimeCatalogEntry entry;
    entry.name = std::string(names.GetView(row));
    // Only properties carry owners, but a stored owner is kept so a rewrite gives the same rows.
    if (owners.IsValid(row)) entry.owner_label = std::string(owners.GetView(row));
    entry.observation_count = counts.Value(row);
    entry.first_seen = first_seen.Value(row);
    entry.last_seen = last_seen.Value(row);
    entry.runtime_id = ids.Value(row);
    entry.kind = *kind;
    catalog.append(std::move(entry));
  }
  return catalog;
}

}  // namespace kw::ir
