#include "algorithms/framework/write_back_checks.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>

#include "algorithms/framework/selector_text.h"
#include "contract/hashing/fingerprint.h"
#include "contract/type_name.h"
#include "storage/catalog/topology_reads.h"

namespace kw::algorithms {

namespace {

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

// Whether one of `holders` holds a value in `column`; rows without a 16-byte node UUID hold
// nothing the check could name.
bool held_by(const arrow::RecordBatch& batch, const arrow::Array& column,
             const std::set<std::array<uint8_t, 16>>& holders) {
  const auto uuids = batch.GetColumnByName("node_uuid");
  if (uuids == nullptr || uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*uuids->type()).byte_width() != 16) {
    return false;
  }
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    if (column.IsNull(row) || ids.IsNull(row)) continue;
    std::array<uint8_t, 16> uuid;
    std::memcpy(uuid.data(), ids.GetValue(row), 16);
    if (holders.contains(uuid)) return true;
  }
  return false;
}

}  // namespace

Status check_write_property_collision(const std::filesystem::path& workspace,
                                      std::string_view table, std::string_view property,
                                      const arrow::DataType& expected,
                                      const std::set<std::array<uint8_t, 16>>* holders) {
  auto batches = storage::read_property_file(workspace, table);
  if (!batches) return fail(as_storage(batches.error()));
  for (const auto& batch : *batches) {
    const int index = batch->schema()->GetFieldIndex(std::string(property));
    if (index < 0) continue;
    const auto& field = batch->schema()->field(index);
    if (field->type()->Equals(expected)) continue;
    if (holders != nullptr && !held_by(*batch, *batch->column(index), *holders)) continue;
    return fail(KwError::validation("write_property " + quote_literal(property) +
                                    " collides with existing " + type_name(*field->type()) +
                                    " data"));
  }
  return ok();
}

Result<std::set<std::array<uint8_t, 16>>> node_uuid_set(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  std::set<std::array<uint8_t, 16>> out;
  for (const auto& batch : batches) {
    const auto column = batch->GetColumnByName("node_uuid");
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
      out.insert(uuid);
    }
  }
  return out;
}

}  // namespace kw::algorithms
