/*
 * Turns one-line schema descriptors into Arrow schemas with fingerprints, and supplies the checks,
 * cell readers and batch assembly that record families use. The same descriptor text feeds both
 * the parser and the fingerprint, so a schema and its fingerprint change together. A bad
 * descriptor aborts the process, while bad data comes back as a KnowledgeError. Decoding goes from
 * the schema check through typed columns to single cells, and the plain cell readers rely on the
 * checks made before them.
 */
#include "knowledge/record_contract.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace kw::knowledge {

namespace {

[[noreturn]] void stop(std::string_view message) {
  std::cerr << message << "\n";
  std::abort();
}

// Matches the whole type text exactly, so a new column type needs its line here before a
// descriptor can use it. An unknown text gives null, which schema_of turns into an abort.
std::shared_ptr<arrow::DataType> descriptor_type(std::string_view type) {
  if (type == "fixed[16]") return arrow::fixed_size_binary(16);
  if (type == "fixed[32]") return arrow::fixed_size_binary(32);
  if (type == "utf8") return arrow::utf8();
  if (type == "binary") return arrow::binary();
  if (type == "u32") return arrow::uint32();
  if (type == "f64") return arrow::float64();
  if (type == "timestamp_us_utc") return utc_micros();
  if (type == "list<fixed[16]>") {
    // The item is declared non-nullable, and Arrow's type equality includes that, so a list column
    // with nullable items does not match.
    return arrow::list(arrow::field("item", arrow::fixed_size_binary(16), false));
  }
  return nullptr;
}

// The text before the first bar makes no field. In "x/1|a:u32:required|b:utf8:nullable" the bars
// are at 3 and 18, so the first item is substr(4, 14), "a:u32:required"; the last item runs to the
// end of the text.
std::shared_ptr<arrow::Schema> schema_of(std::string_view descriptor) {
  arrow::FieldVector fields;
  size_t at = descriptor.find('|');
  while (at != std::string_view::npos) {
    const size_t next = descriptor.find('|', at + 1);
    const std::string_view item = descriptor.substr(at + 1, next == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : next - at - 1);
    // In "a:u32:required" the colons are at 1 and 5, so the type is substr(2, 3), "u32". With one
    // colon or none, first equals last and the null type leads to the abort below.
    const size_t first = item.find(':');
    const size_t last = item.rfind(':');
    const auto type = first == last ? nullptr
                                    : descriptor_type(item.substr(first + 1, last - first - 1));
    // Without a colon, last is npos and last + 1 wraps to 0, so this substr stays in range.
    const std::string_view nullability = item.substr(last + 1);
    if (type == nullptr || (nullability != "required" && nullability != "nullable")) {
      stop("malformed knowledge schema descriptor: " + std::string(descriptor));
    }
    fields.push_back(
        arrow::field(std::string(item.substr(0, first)), type, nullability == "nullable"));
    at = next;
  }
  // A descriptor without a bar skips the loop and ends here.
  if (fields.empty()) stop("malformed knowledge schema descriptor: " + std::string(descriptor));
  return arrow::schema(std::move(fields));
}

}  // namespace

RegisteredFamily register_family(std::string_view descriptor, std::string_view prose,
                                 FingerprintDomain domain) {
  return register_family_or_stop(
      descriptor, "registered " + std::string(prose) + " schema is within canonical bounds",
      domain);
}

RegisteredFamily register_family_or_stop(std::string_view descriptor,
                                         std::string_view failure_message,
                                         FingerprintDomain domain) {
  // The fingerprint is taken before the text is parsed, so a descriptor that fails both ways stops
  // with `failure_message`.
  const auto* data = reinterpret_cast<const uint8_t*>(descriptor.data());
  auto digest = canonical_fingerprint(domain, kCanonicalContractVersion,
                                      std::span<const uint8_t>(data, descriptor.size()));
  if (!digest) stop(failure_message);
  return {schema_of(descriptor), *digest};
}

const std::shared_ptr<arrow::DataType>& utc_micros() {
  static const auto type = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  return type;
}

KnowledgeResult<void> check_batch_schema(const arrow::Schema& schema,
                                         const arrow::Schema& registered,
                                         std::string_view label) {
  if (!schema.Equals(registered, /*check_metadata=*/true)) {
    return knowledge_fail(KnowledgeError::invalid_field(label, "schema mismatch"));
  }
  return {};
}

KnowledgeResult<void> check_row_limit(std::string_view table, size_t count) {
  if (count > kKnowledgeRowLimit) {
    return knowledge_fail(KnowledgeError::row_limit(table, count, kKnowledgeRowLimit));
  }
  return {};
}

bool is_uuid_v7(const Uuid& uuid) { return uuid.version() == 7; }

std::optional<KnowledgeError> require_v7(std::string_view field, const Uuid& uuid) {
  // The nil test goes first because a nil UUID would otherwise be reported as "must be UUIDv7".
  if (auto nil = require_present(field, uuid)) return nil;
  return require_version_7(field, uuid);
}

std::optional<KnowledgeError> require_version_7(std::string_view field, const Uuid& uuid) {
  if (!is_uuid_v7(uuid)) return KnowledgeError::invalid_field(field, "must be UUIDv7");
  return std::nullopt;
}

std::optional<KnowledgeError> require_present(std::string_view field, const Uuid& uuid) {
  if (uuid.is_nil()) return KnowledgeError::invalid_field(field, "must not be nil");
  return std::nullopt;
}

// The leading byte keeps an absent value apart from a present 0.0: the first takes one byte, the
// second nine.
KnowledgeResult<void> put_optional_f64(CanonicalWriter& writer, std::optional<double> value) {
  if (!value) return canonical_step(writer.put_u8(0));
  if (auto step = canonical_step(writer.put_u8(1)); !step) return step;
  // Both zeros compare equal but differ in the sign bit, so writing one form gives equal values
  // equal bytes. A NaN compares unequal and keeps its bits.
  const double v = *value == 0.0 ? 0.0 : *value;
  return canonical_step(writer.put_u64(std::bit_cast<uint64_t>(v)));
}

KnowledgeResult<Sha256Digest> content_fingerprint(FingerprintDomain domain,
                                                  const CanonicalWriter& writer) {
  auto digest = canonical_fingerprint(domain, kCanonicalContractVersion, writer.payload());
  if (!digest) return knowledge_fail(KnowledgeError::canonical(digest.error()));
  return *digest;
}

// The view points into the field's own string and is valid only while the field lives.
std::string_view field_name(const arrow::Field& field) { return field.name(); }

const arrow::Array* find_typed_column(const arrow::RecordBatch& batch,
                                      const arrow::Field& field) {
  // Arrow gives null for a name that is missing or occurs twice. The type test is what makes the
  // static_cast in typed_column valid, and the returned pointer belongs to the batch.
  const auto& column = batch.GetColumnByName(field.name());
  if (!column || !column->type()->Equals(*field.type())) return nullptr;
  return column.get();
}

// Tests neither null nor width: it copies as many bytes as a Uuid holds, so a null cell would
// yield whatever bytes its slot contains.
Uuid uuid_cell(const arrow::FixedSizeBinaryArray& column, int64_t row) {
  Uuid::Bytes bytes;
  std::copy_n(column.GetValue(row), bytes.size(), bytes.begin());
  return Uuid(bytes);
}

Sha256Digest digest_cell(const arrow::FixedSizeBinaryArray& column, int64_t row) {
  Sha256Digest digest;
  std::copy_n(column.GetValue(row), digest.size(), digest.begin());
  return digest;
}

KnowledgeResult<void> require_cell(const arrow::Array& column, int64_t row,
                                   std::string_view name) {
  if (column.IsNull(row)) {
    return knowledge_fail(KnowledgeError::invalid_field(name, "must not be null"));
  }
  return {};
}

KnowledgeResult<Uuid> read_required_uuid(const arrow::FixedSizeBinaryArray& column, int64_t row,
                                         std::string_view name) {
  if (auto present = require_cell(column, row, name); !present) {
    return knowledge_fail(present.error());
  }
  if (column.byte_width() != static_cast<int32_t>(Uuid::Bytes{}.size())) {
    return knowledge_fail(KnowledgeError::invalid_field(name, "malformed UUID"));
  }
  return uuid_cell(column, row);
}

// The second list is tested for width only, so a UUID column must stand in both lists to have its
// nulls counted.
bool cells_all_present(std::initializer_list<const arrow::Array*> columns,
                       std::initializer_list<const arrow::FixedSizeBinaryArray*> uuid_columns) {
  for (const auto* column : columns) {
    if (column->null_count() != 0) return false;
  }
  for (const auto* column : uuid_columns) {
    if (column->byte_width() != static_cast<int32_t>(Uuid::Bytes{}.size())) return false;
  }
  return true;
}

// Unlike read_required_uuid, this does not look for a null.
KnowledgeResult<Uuid> read_uuid_bytes(const arrow::FixedSizeBinaryArray& column, int64_t row,
                                      std::string_view name) {
  if (column.byte_width() != static_cast<int32_t>(Uuid::Bytes{}.size())) {
    return knowledge_fail(KnowledgeError::invalid_field(name, "invalid UUID bytes"));
  }
  return uuid_cell(column, row);
}

// The row comes by value so that its three lists can be moved out. Its schema and fingerprint are
// references and must stay alive during the call.
KnowledgeTableSpec make_table_spec(KnowledgeTableRow row) {
  KnowledgeTableSpec spec;
  spec.namespace_name = row.namespace_name;
  spec.table = row.table;
  spec.schema = row.schema;
  spec.closed_value_registries = std::move(row.registries);
  spec.sort_keys = std::move(row.sort_keys);
  spec.unique_key_columns = std::move(row.unique_keys);
  spec.owner = kKnowledgeOwner;
  spec.schema_fingerprint = row.schema_fingerprint;
  spec.identity_column = row.identity;
  spec.per_table_number = row.per_table_number;
  spec.row_limit = kKnowledgeRowLimit;
  spec.fingerprint_domain = row.domain;
  return spec;
}

KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> assemble_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<arrow::ArrayBuilder* const> builders,
    int64_t rows) {
  std::vector<std::shared_ptr<arrow::Array>> columns(builders.size());
  for (size_t i = 0; i < builders.size(); ++i) {
    // Finish resets a builder, so a failure part-way leaves the earlier builders empty.
    if (auto st = builders[i]->Finish(&columns[i]); !st.ok()) {
      return knowledge_fail(KnowledgeError::arrow(st));
    }
  }
  auto batch = arrow::RecordBatch::Make(schema, rows, std::move(columns));
  // Make does not check its arguments; this compares column lengths and types with the schema and
  // examines the values, UTF-8 included.
  if (auto st = batch->ValidateFull(); !st.ok()) return knowledge_fail(KnowledgeError::arrow(st));
  return batch;
}

}  // namespace kw::knowledge
