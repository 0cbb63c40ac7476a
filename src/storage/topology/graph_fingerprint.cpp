/*
 * Reduces the graph tables below a directory to one SHA-256 digest. Table paths are gathered and
 * sorted, then each table is encoded into one shared writer as path, fields, metadata, row count
 * and cells, and the payload is hashed at the end. Counts precede the items they cover, which
 * keeps neighbouring parts apart in the stream. Row order matters to the digest; the order of
 * metadata entries and the split into record batches do not. The first error ends the whole
 * calculation.
 */
#include "storage/topology/graph_fingerprint.h"

#include <algorithm>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "contract/hashing/fingerprint.h"
#include "storage/catalog/parquet_io.h"
#include "storage/project/storage_errors.h"
#include "storage/topology/graph_projection_inputs.h"
#include "storage/topology/graph_table_encoding.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// For the topology tables the list is fixed, so an extra column there leaves the digest unchanged.
// The remaining tables contribute every column in schema order, so adding, renaming or moving one
// changes it.
std::vector<std::string> fingerprinted_fields(const std::string& relative,
                                              const arrow::Schema& schema) {
  if (relative == "topology/nodes.parquet") return {"node_uuid", "type_id", "type_ids"};
  if (relative == "topology/runtime_catalog.parquet") {
    return {"entry_kind", "name", "runtime_id", "owner_label"};
  }
  if (relative.starts_with("topology/edges/")) {
    std::vector<std::string> fields = {"edge_uuid", "src_uuid", "dst_uuid"};
    // Optional: an edge table without this column is encoded with three fields instead of failing
    // as absent.
    if (schema.GetFieldIndex("rel_type_name") >= 0) fields.push_back("rel_type_name");
    return fields;
  }
  std::vector<std::string> fields;
  for (const auto& field : schema.fields()) fields.push_back(field->name());
  return fields;
}

Status encode_table(CanonicalWriter& writer, const fs::path& dir, const fs::path& path) {
  const fs::path relative = path.lexically_relative(dir);
  // A first component of ".." means the table lies outside `dir`; the path goes into the digest,
  // so it has to be relative to `dir`.
  if (relative.empty() || *relative.begin() == "..") {
    return fail(KwError::validation("graph projection path escaped target"));
  }
  const std::string text = relative.generic_string();
  KW_TRY(canonical_put(writer.put_text(text)));

  KW_ASSIGN_OR_RETURN(const auto batches, read_graph_parquet(path));
  if (batches.empty()) return fail(KwError::validation("graph projection table has no schema"));
  std::shared_ptr<arrow::RecordBatch> batch = batches.front();
  // Joined into one batch, so that a single row index serves every column and the batch boundaries
  // leave no trace.
  if (batches.size() > 1) {
    auto table = arrow::Table::FromRecordBatches(batch->schema(), batches);
    if (!table.ok()) return fail(storage_error_from_arrow(table.status()));
    auto combined = (*table)->CombineChunksToBatch();
    if (!combined.ok()) return fail(storage_error_from_arrow(combined.status()));
    batch = *combined;
  }
  const arrow::Schema& schema = *batch->schema();
  arrow::FieldVector fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (const std::string& name : fingerprinted_fields(text, schema)) {
    const int index = schema.GetFieldIndex(name);
    if (index < 0) {
      return fail(KwError::validation("graph fingerprint field " + name + " is absent"));
    }
    fields.push_back(schema.field(index));
    columns.push_back(batch->column(index));
  }

  KW_TRY(canonical_put(writer.put_bytes(std::string_view("KWS1"))));
  if (fields.size() > UINT32_MAX) {
    return fail(KwError::validation("graph field count exceeds UInt32"));
  }
  KW_TRY(canonical_put(writer.put_u32(static_cast<uint32_t>(fields.size()))));
  for (const auto& field : fields) KW_TRY(encode_graph_field(writer, *field));

  std::vector<std::pair<std::string, std::string>> metadata;
  if (const auto& meta = schema.metadata()) {
    for (int64_t i = 0; i < meta->size(); ++i) metadata.emplace_back(meta->key(i), meta->value(i));
  }
  // Sorted by key and then value, so even repeated keys have one fixed order.
  std::sort(metadata.begin(), metadata.end());
  if (metadata.size() > UINT32_MAX) {
    return fail(KwError::validation("graph metadata count exceeds UInt32"));
  }
  KW_TRY(canonical_put(writer.put_u32(static_cast<uint32_t>(metadata.size()))));
  for (const auto& [key, value] : metadata) {
    KW_TRY(canonical_put(writer.put_text(key)));
    KW_TRY(canonical_put(writer.put_text(value)));
  }

  const int64_t rows = batch->num_rows();
  KW_TRY(canonical_put(writer.put_u64(static_cast<uint64_t>(rows))));
  std::vector<std::shared_ptr<arrow::DataType>> types;
  for (size_t c = 0; c < fields.size(); ++c) {
    std::shared_ptr<arrow::DataType> type = fields[c]->type();
    // Dictionary columns are cast to their value type, so cells are encoded as values, not as
    // indices that depend on the dictionary's order. `types` and `columns` change together here;
    // `fields` keeps the stored type.
    if (type->id() == arrow::Type::DICTIONARY) {
      type = static_cast<const arrow::DictionaryType&>(*type).value_type();
      KW_TRY(ensure_compute());
      auto cast = arrow::compute::Cast(*columns[c], type);
      if (!cast.ok()) return fail(storage_error_from_arrow(cast.status()));
      columns[c] = *cast;
    }
    types.push_back(std::move(type));
  }
  // Goes row by row, with the columns in the order of `fields` inside each row; swapping two
  // different rows therefore gives another digest.
  for (int64_t row = 0; row < rows; ++row) {
    for (size_t c = 0; c < fields.size(); ++c) {
      KW_TRY(encode_nullable_value(writer, *types[c], *columns[c], row, fields[c]->nullable()));
    }
  }
  return ok();
}

}  // namespace

Result<Sha256Digest> graph_projection_fingerprint(const fs::path& dir) {
  std::vector<fs::path> tables;
  for (const char* single : {"topology/nodes.parquet", "topology/runtime_catalog.parquet"}) {
    std::error_code ec;
    // A missing single table is left out, and the table count written below is lower for it.
    if (fs::exists(dir / single, ec)) tables.push_back(dir / single);
  }
  for (const char* sub : {"topology/edges", "properties", "edge_properties"}) {
    KW_ASSIGN_OR_RETURN(const auto files, list_graph_parquet_files(dir / sub));
    tables.insert(tables.end(), files.begin(), files.end());
  }
  // Sorting the whole list makes the result independent of the directory listing and of the
  // gathering order above: "edge_properties" comes first, then "properties", then "topology".
  std::sort(tables.begin(), tables.end());

  CanonicalWriter writer;
  KW_TRY(canonical_put(writer.put_bytes(std::string_view("KWGP1"))));
  if (tables.size() > UINT32_MAX) {
    return fail(KwError::validation("graph table count exceeds UInt32"));
  }
  // With no tables the payload is the tag and a count of 0, which is hashed like any other.
  KW_TRY(canonical_put(writer.put_u32(static_cast<uint32_t>(tables.size()))));
  for (const fs::path& table : tables) KW_TRY(encode_table(writer, dir, table));
  auto digest = canonical_fingerprint(FingerprintDomain::kGraphProjection,
                                      kCanonicalContractVersion, writer.payload());
  if (!digest) return fail(canonical_error_to_validation(digest.error()));
  return *digest;
}

}  // namespace kw::storage
