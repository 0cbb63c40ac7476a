#include "bulk/bulk_receipt.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <array>

#include "bulk/bulk_property_columns.h"
#include "contract/arrow_status.h"
#include "contract/fingerprint.h"
#include "contract/sha256.h"

namespace kw::bulk {
namespace {

KwError arrow_error(const arrow::Status& status) {
  return KwError::execution(status.ToString());
}

Result<std::shared_ptr<arrow::Array>> uuid_column(std::span<const Uuid> uuids) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  if (auto st = builder.Reserve(static_cast<int64_t>(uuids.size())); !st.ok()) {
    return std::unexpected(arrow_error(st));
  }
  for (const auto& u : uuids) {
    if (auto st = builder.Append(u.bytes().data()); !st.ok()) {
      return std::unexpected(arrow_error(st));
    }
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder.Finish(&out); !st.ok()) return std::unexpected(arrow_error(st));
  return out;
}

Result<std::shared_ptr<arrow::Array>> repeated_uuid(const Uuid& uuid, size_t n) {
  std::vector<Uuid> copies(n, uuid);
  return uuid_column(copies);
}

Result<std::shared_ptr<arrow::Array>> text_column(std::span<const std::string_view> texts) {
  arrow::StringBuilder builder;
  for (const auto t : texts) {
    if (auto st = builder.Append(t); !st.ok()) return std::unexpected(arrow_error(st));
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder.Finish(&out); !st.ok()) return std::unexpected(arrow_error(st));
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> build_receipt(EntityKind kind, const BulkRows& rows,
                                                          const Uuid& operation_uuid,
                                                          const Uuid& generation_uuid) {
  const auto& schema = bulk_receipt_schema();
  const size_t n = rows.size();
  const auto length = static_cast<int64_t>(n);
  arrow::UInt64Builder ordinals;
  if (auto st = ordinals.Reserve(length); !st.ok()) return std::unexpected(arrow_error(st));
  for (uint64_t i = 0; i < n; ++i) ordinals.UnsafeAppend(i);
  std::shared_ptr<arrow::Array> ordinal_array;
  if (auto st = ordinals.Finish(&ordinal_array); !st.ok()) {
    return std::unexpected(arrow_error(st));
  }
  std::vector<std::string_view> kinds(n, to_text(kind));
  KW_ASSIGN_OR_RETURN(auto kind_array, text_column(kinds));
  KW_ASSIGN_OR_RETURN(auto entity_array, uuid_column(rows.entity_uuids));
  KW_ASSIGN_OR_RETURN(auto names, text_column(rows.names));
  auto null_text = arrow::MakeArrayOfNull(arrow::utf8(), length);
  auto null_uuid = arrow::MakeArrayOfNull(arrow::fixed_size_binary(16), length);
  if (!null_text.ok()) return std::unexpected(arrow_error(null_text.status()));
  if (!null_uuid.ok()) return std::unexpected(arrow_error(null_uuid.status()));
  std::shared_ptr<arrow::Array> sources = *null_uuid;
  std::shared_ptr<arrow::Array> targets = *null_uuid;
  if (kind == EntityKind::kEdge) {
    KW_ASSIGN_OR_RETURN(sources, uuid_column(rows.source_uuids));
    KW_ASSIGN_OR_RETURN(targets, uuid_column(rows.target_uuids));
  }
  KW_ASSIGN_OR_RETURN(auto operations, repeated_uuid(operation_uuid, n));
  KW_ASSIGN_OR_RETURN(auto generations, repeated_uuid(generation_uuid, n));
  const bool node = kind == EntityKind::kNode;
  return arrow::RecordBatch::Make(
      schema, length,
      {ordinal_array, kind_array, entity_array, node ? names : *null_text,
       node ? *null_text : names, sources, targets, operations, generations});
}

}  // namespace

const std::shared_ptr<arrow::Schema>& bulk_receipt_schema() {
  static const auto schema = arrow::schema(
      {
          arrow::field("row_ordinal", arrow::uint64(), false),
          arrow::field("entity_kind", arrow::utf8(), false),
          arrow::field("entity_uuid", arrow::fixed_size_binary(16), false),
          arrow::field("label", arrow::utf8(), true),
          arrow::field("rel_type", arrow::utf8(), true),
          arrow::field("source_uuid", arrow::fixed_size_binary(16), true),
          arrow::field("target_uuid", arrow::fixed_size_binary(16), true),
          arrow::field("operation_uuid", arrow::fixed_size_binary(16), false),
          arrow::field("publication_generation_uuid", arrow::fixed_size_binary(16), false),
      },
      bulk_contract_metadata("receipt"));
  return schema;
}

Result<std::shared_ptr<arrow::RecordBatch>> build_bulk_node_receipt(
    const BulkRows& rows, const Uuid& operation_uuid, const Uuid& publication_generation_uuid) {
  return build_receipt(EntityKind::kNode, rows, operation_uuid, publication_generation_uuid);
}

Result<std::shared_ptr<arrow::RecordBatch>> build_bulk_edge_receipt(
    const BulkRows& rows, const Uuid& operation_uuid, const Uuid& publication_generation_uuid) {
  return build_receipt(EntityKind::kEdge, rows, operation_uuid, publication_generation_uuid);
}

namespace {

// Appends the hashed text of the rows [from, to); false when a cell cannot be read.
bool render_rows(EntityKind kind, const BulkRows& rows, uint64_t from, uint64_t to,
                 std::string& out) {
  if (from >= to) return true;
  const char zero = '\0';
  auto [k, r] = rows.locate(from);
  const arrow::RecordBatch* batch = nullptr;
  std::vector<const arrow::Array*> columns;
  std::vector<std::string_view> names;
  for (uint64_t ordinal = from; ordinal < to; ++ordinal, ++r) {
    while (batch == nullptr || r == batch->num_rows()) {
      if (batch != nullptr) {
        ++k;
        r = 0;
      }
      batch = rows.batches[k].get();
      columns.clear();
      names.clear();
      for (int f = 0; f < batch->num_columns(); ++f) {
        columns.push_back(batch->column(f).get());
        names.push_back(batch->schema()->field(f)->name());
      }
    }
    char ordinal_bytes[8];  // little-endian
    for (int i = 0; i < 8; ++i) ordinal_bytes[i] = static_cast<char>(ordinal >> (8 * i));
    out.append(ordinal_bytes, 8);
    const auto& uuid = rows.entity_uuids[ordinal].bytes();
    out.append(reinterpret_cast<const char*>(uuid.data()), 16);
    out.append(rows.names[ordinal]);
    out.push_back(zero);
    if (kind == EntityKind::kEdge) {
      out.append(reinterpret_cast<const char*>(rows.source_uuids[ordinal].bytes().data()), 16);
      out.append(reinterpret_cast<const char*>(rows.target_uuids[ordinal].bytes().data()), 16);
    }
    for (int f = rows.property_offset; f < batch->num_columns(); ++f) {
      out.append(names[static_cast<size_t>(f)]);
      out.push_back(zero);
      if (!append_cell_debug_text(*columns[static_cast<size_t>(f)], r, out)) return false;
      out.push_back(zero);
    }
  }
  return true;
}

}  // namespace

Result<Uuid> derive_bulk_publication_uuid(EntityKind kind, const Uuid& operation_uuid,
                                          const BulkRows& rows, const BulkWorkers& workers) {
  Sha256Hasher hasher;
  hasher.update(kind == EntityKind::kNode ? std::string_view("knotwright-bulk-node-publication/1")
                                          : std::string_view("knotwright-bulk-edge-publication/1"));
  hasher.update(operation_uuid.span());
  // The rows go in blocks: each round renders one block per piece, then the blocks are hashed
  // in row order, so the digest is the same with any number of pieces and memory stays bounded.
  constexpr uint64_t kBlockRows = 16384;
  const uint64_t total = rows.size();
  const int pieces = workers.pieces();
  std::array<std::string, 2> texts;
  for (auto& t : texts) t.reserve(1 << 20);
  for (uint64_t start = 0; start < total; start += kBlockRows * static_cast<uint64_t>(pieces)) {
    std::array<bool, 2> rendered = {true, true};
    workers.run([&](int piece) {
      const auto p = static_cast<size_t>(piece);
      texts[p].clear();
      const uint64_t from = std::min(total, start + kBlockRows * p);
      rendered[p] = render_rows(kind, rows, from, std::min(total, from + kBlockRows), texts[p]);
    });
    for (size_t p = 0; p < static_cast<size_t>(pieces); ++p) {
      if (!rendered[p]) {
        return std::unexpected(KwError::execution("Arrow array does not match its schema"));
      }
      hasher.update(std::string_view(texts[p]));
    }
  }
  return uuid_v8_from_digest(hasher.finish());
}

}  // namespace kw::bulk
