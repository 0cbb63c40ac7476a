/*
 * Tests a property name by itself and against the values a table already holds under it. The
 * collision check walks the property file batch by batch and looks at rows only where a batch's
 * column type differs from the expected one. The set of nodes that limits those rows is asked for
 * at that point, through the caller's callback. Failures to read come back as storage errors,
 * refusals of a name or of a result column as validation errors.
 */
#include "algorithms/framework/write_back_checks.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>

#include "algorithms/framework/selector_text.h"
#include "contract/hashing/fingerprint.h"
#include "contract/type_name.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_value.h"

namespace kw::algorithms {

namespace {

// Compared byte for byte, so "score" is refused here while "Score" is not.
constexpr std::array<std::string_view, 10> kReservedNames = {
    "score",  "community_id", "node_id", "node_uuid", "edge_id",
    "edge_uuid", "src_id",    "dst_id",  "src_uuid",  "dst_uuid"};

}  // namespace

KwError as_storage(const KwError& error) {
  return error.kind() == KwError::Kind::kStorage ? error : KwError::storage(error.to_string());
}

Status validate_write_property_name(std::string_view name) {
  if (is_invalid_selector_text(name) || std::ranges::find(kReservedNames, name) != kReservedNames.end()) {
    return fail(KwError::validation("invalid algorithm write_property name " + quote_literal(name)));
  }
  return ok();
}

namespace {

using UuidSet = std::set<std::array<uint8_t, 16>>;

// The engine's layout of a value of mixed kinds: an Int8 tag, then one field per kind, the
// kind tag n names at field n + 1.
// Told by the whole stored type, never by a field name a user's map could also hold.
const arrow::StructArray* mixed_kinds(const arrow::Array& column) {
  if (column.type_id() != arrow::Type::STRUCT) return nullptr;
  const auto stored = storage::property_column_type_from_arrow(*column.type());
  if (!stored || stored->kind != storage::PropertyColumnType::Kind::kHeterogeneous) {
    return nullptr;
  }
  // Borrowed from `column`: the pointer is good only while that array lives.
  return &static_cast<const arrow::StructArray&>(column);
}

}  // namespace

Result<const arrow::FixedSizeBinaryArray*> node_uuids_of(const arrow::RecordBatch& batch) {
  const auto uuids = batch.GetColumnByName("node_uuid");
  if (uuids == nullptr || uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*uuids->type()).byte_width() != 16) {
    return fail(KwError::storage("graph has malformed node_uuid data"));
  }
  // The batch holds its own reference to the column, so the pointer outlives the local shared_ptr
  // but not the batch.
  return static_cast<const arrow::FixedSizeBinaryArray*>(uuids.get());
}

namespace {

bool holds(const arrow::FixedSizeBinaryArray* ids, const UuidSet* holders, int64_t row) {
  // Tested first: without a holder set `ids` is null too and must not be read.
  if (holders == nullptr) return true;
  // A null UUID passes node_uuids_of, so it is met here; such a row belongs to none of the
  // holders.
  if (ids->IsNull(row)) return false;
  std::array<uint8_t, 16> uuid;
  std::memcpy(uuid.data(), ids->GetValue(row), 16);
  return holders->contains(uuid);
}

// The type of a value the counted rows hold in `column` other than `expected`, if any: the
// column's own type, or for a column of mixed kinds the kind a counted row holds.
Result<std::shared_ptr<arrow::DataType>> other_kind_held(const arrow::RecordBatch& batch,
                                                         const arrow::Array& column,
                                                         const arrow::DataType& expected,
                                                         const UuidSet* holders) {
  const arrow::FixedSizeBinaryArray* ids = nullptr;
  if (holders != nullptr) {
    KW_ASSIGN_OR_RETURN(ids, node_uuids_of(batch));
  }
  const auto* mixed = mixed_kinds(column);
  const auto* tags =
      mixed == nullptr ? nullptr : static_cast<const arrow::Int8Array*>(mixed->field(0).get());
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    // A null is no value, and a row of another label's node does not count.
    if (column.IsNull(row) || !holds(ids, holders, row)) continue;
    // A plain column has one type, already known to differ from `expected`, so the first counted
    // value settles it.
    if (tags == nullptr) return column.type();
    if (tags->IsNull(row)) continue;
    // Tag 0 reads field 1. With four fields the tags 0 to 2 are valid; tag 3 gives 4, past the
    // end, and tag -1 gives 0, the tag field itself, so both are refused.
    const int at = tags->Value(row) + 1;
    if (at < 1 || at >= mixed->num_fields()) {
      return fail(KwError::storage("graph has malformed mixed-kind property data"));
    }
    const auto& kind = mixed->field(at);
    // Rows of the expected kind do not collide, but a later row may, so the scan goes on.
    if (kind->IsNull(row) || kind->type()->Equals(expected)) continue;
    return kind->type();
  }
  // A null type with a good status means that no counted row collides, as in a column of nulls.
  return std::shared_ptr<arrow::DataType>();
}

}  // namespace

Status check_write_property_collision(const std::filesystem::path& workspace,
                                      std::string_view table, std::string_view property,
                                      const arrow::DataType& expected,
                                      const HolderSource& holders) {
  auto batches = storage::read_property_file(workspace, table);
  if (!batches) return fail(as_storage(batches.error()));
  for (const auto& batch : *batches) {
    const int index = batch->schema()->GetFieldIndex(std::string(property));
    if (index < 0) continue;
    const auto& field = batch->schema()->field(index);
    // Equal types settle the batch without a look at its rows or a call of `holders`.
    if (field->type()->Equals(expected)) continue;
    // Stays null without a callback, and then every row counts. The callback runs again for each
    // differing batch, and the set it points to must live through that batch's scan.
    const UuidSet* counted = nullptr;
    if (holders) {
      KW_ASSIGN_OR_RETURN(counted, holders());
    }
    KW_ASSIGN_OR_RETURN(const auto other,
                        other_kind_held(*batch, *batch->column(index), expected, counted));
    if (other == nullptr) continue;
    return fail(KwError::validation("write_property " + quote_literal(property) +
                                    " collides with existing " + type_name(*other) + " data"));
  }
  return ok();
}

Result<std::set<std::array<uint8_t, 16>>> node_uuid_set(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  std::set<std::array<uint8_t, 16>> out;
  for (const auto& batch : batches) {
    const auto column = batch->GetColumnByName("node_uuid");
    // Nulls are refused here, unlike in node_uuids_of, so the loop below can read every row
    // without a null test.
    if (column == nullptr || column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16 ||
        column->null_count() > 0) {
      return fail(KwError::validation(
          "algorithm result \"node_uuid\" must be non-null FixedSizeBinary(16)"));
    }
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
    for (int64_t row = 0; row < uuids.length(); ++row) {
      std::array<uint8_t, 16> uuid;
      std::memcpy(uuid.data(), uuids.GetValue(row), 16);
      // Repeated UUIDs collapse, so the set may be smaller than the number of rows.
      out.insert(uuid);
    }
  }
  return out;
}

}  // namespace kw::algorithms
