#include "bulk/bulk_receipt.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/array/util.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <array>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>

#include "bulk/bulk_property_columns.h"
#include "bulk/repeated_bytes.h"
#include "contract/arrow_status.h"
#include "contract/cancellation.h"
#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "relational/repeated_column.h"

namespace kw::bulk {
namespace {

KwError arrow_error(const arrow::Status& status) {
  return KwError::execution(status.ToString());
}

// A FixedSizeBinary(16) column written straight into its buffer: `Uuid` is its 16 bytes.
static_assert(sizeof(Uuid) == 16 && std::is_trivially_copyable_v<Uuid>);

template <typename Fill>
Result<std::shared_ptr<arrow::Array>> uuid_buffer_column(size_t n, Fill&& fill) {
  KW_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer,
                            arrow::AllocateBuffer(static_cast<int64_t>(n * 16)));
  fill(buffer->mutable_data());
  return std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16),
                                                       static_cast<int64_t>(n), std::move(buffer));
}

Result<std::shared_ptr<arrow::Array>> uuid_column(std::span<const Uuid> uuids) {
  return uuid_buffer_column(uuids.size(), [&](uint8_t* out) {
    if (!uuids.empty()) std::memcpy(out, uuids.data(), uuids.size() * 16);
  });
}

Result<std::shared_ptr<arrow::Array>> repeated_uuid(const Uuid& uuid, size_t n) {
  // A large receipt's operation and generation columns: the same 16 bytes on every row, which
  // the caller seldom reads, so they are not written out per row.
  if (auto mapped = mapped_repeated_bytes(uuid.bytes(), static_cast<int64_t>(n))) {
    return std::make_shared<arrow::FixedSizeBinaryArray>(
        arrow::fixed_size_binary(16), static_cast<int64_t>(n), std::move(mapped));
  }
  return uuid_buffer_column(n, [&](uint8_t* out) {
    for (size_t i = 0; i < n; ++i) std::memcpy(out + 16 * i, uuid.bytes().data(), 16);
  });
}

// The bytes of a column of identities, holding the list they were derived into.
class IdentityListBuffer final : public arrow::Buffer {
 public:
  explicit IdentityListBuffer(RowColumn<Uuid> identities)
      : arrow::Buffer(nullptr, 0), identities_(std::move(identities)) {
    data_ = reinterpret_cast<const uint8_t*>(identities_.data());
    size_ = capacity_ = static_cast<int64_t>(identities_.size() * sizeof(Uuid));
  }

 private:
  RowColumn<Uuid> identities_;
};

std::shared_ptr<arrow::Array> taken_uuid_column(RowColumn<Uuid>& uuids) {
  const auto n = static_cast<int64_t>(uuids.size());
  return std::make_shared<arrow::FixedSizeBinaryArray>(
      arrow::fixed_size_binary(16), n, std::make_shared<IdentityListBuffer>(std::move(uuids)));
}

// The label or relation type of every row: the input's own column when it is one batch.
Result<std::shared_ptr<arrow::Array>> name_column(const BulkRows& rows) {
  arrow::ArrayVector chunks;
  for (size_t k = 0; k < rows.batches.size(); ++k) {
    chunks.push_back(rows.names(k));
  }
  if (chunks.size() == 1) return chunks.front();
  if (chunks.empty()) {
    KW_ARROW_ASSIGN_OR_RETURN(auto empty, arrow::MakeEmptyArray(arrow::utf8()));
    return empty;
  }
  KW_ARROW_ASSIGN_OR_RETURN(auto joined, arrow::Concatenate(chunks));
  return joined;
}

Result<std::shared_ptr<arrow::Array>> identity_column(const BulkRows& rows, const std::string& name,
                                                      std::span<const Uuid> uuids) {
  if (auto given = shared_input_identities(rows, name)) return given;
  return uuid_column(uuids);
}

// One text repeated on every row, laid out without a view per row.
Result<std::shared_ptr<arrow::Array>> repeated_text(std::string_view text, size_t n) {
  if (text.size() * n > static_cast<size_t>(INT32_MAX)) {
    return std::unexpected(KwError::execution("receipt text column exceeds 2 GiB"));
  }
  KW_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> column,
                            relational::repeated_utf8(text, static_cast<int64_t>(n)));
  return column;
}

// With `taken`, the identities of `rows` (which `taken` points at) become the identity column.
Result<std::shared_ptr<arrow::RecordBatch>> build_receipt(EntityKind kind, const BulkRows& rows,
                                                          const Uuid& operation_uuid,
                                                          const Uuid& generation_uuid,
                                                          RowColumn<Uuid>* taken = nullptr) {
  const auto& schema = bulk_receipt_schema();
  const size_t n = rows.size();
  const auto length = static_cast<int64_t>(n);
  KW_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> ordinal_values,
                            arrow::AllocateBuffer(length * 8));
  auto* ordinal_out = reinterpret_cast<uint64_t*>(ordinal_values->mutable_data());
  for (uint64_t i = 0; i < n; ++i) ordinal_out[i] = i;
  const auto ordinal_array = std::make_shared<arrow::UInt64Array>(length, ordinal_values);
  KW_ASSIGN_OR_RETURN(auto kind_array, repeated_text(to_text(kind), n));
  KW_ASSIGN_OR_RETURN(auto names, name_column(rows));
  auto null_text = arrow::MakeArrayOfNull(arrow::utf8(), length);
  if (!null_text.ok()) return std::unexpected(arrow_error(null_text.status()));
  std::shared_ptr<arrow::Array> sources;
  std::shared_ptr<arrow::Array> targets;
  if (kind == EntityKind::kEdge) {
    KW_ASSIGN_OR_RETURN(sources, identity_column(rows, "source_uuid", rows.source_uuids));
    KW_ASSIGN_OR_RETURN(targets, identity_column(rows, "target_uuid", rows.target_uuids));
  } else {
    // A null column of 16-byte values is backed by zeroed bytes for every row: made only
    // where it is used.
    auto null_uuid = arrow::MakeArrayOfNull(arrow::fixed_size_binary(16), length);
    if (!null_uuid.ok()) return std::unexpected(arrow_error(null_uuid.status()));
    sources = targets = *null_uuid;
  }
  // Taken last: what the rows share with the input is told by their count.
  const std::string identity_name = kind == EntityKind::kNode ? "node_uuid" : "edge_uuid";
  std::shared_ptr<arrow::Array> entity_array = shared_input_identities(rows, identity_name);
  if (entity_array == nullptr) {
    if (taken != nullptr) {
      entity_array = taken_uuid_column(*taken);
    } else {
      KW_ASSIGN_OR_RETURN(entity_array, uuid_column(rows.entity_uuids));
    }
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

void release_shared_endpoint_identities(BulkRows& rows) {
  if (shared_input_identities(rows, "source_uuid")) RowColumn<Uuid>().swap(rows.source_uuids);
  if (shared_input_identities(rows, "target_uuid")) RowColumn<Uuid>().swap(rows.target_uuids);
}

Result<std::shared_ptr<arrow::RecordBatch>> build_bulk_node_receipt(
    const BulkRows& rows, const Uuid& operation_uuid, const Uuid& publication_generation_uuid) {
  return build_receipt(EntityKind::kNode, rows, operation_uuid, publication_generation_uuid);
}

Result<std::shared_ptr<arrow::RecordBatch>> build_bulk_edge_receipt(
    const BulkRows& rows, const Uuid& operation_uuid, const Uuid& publication_generation_uuid) {
  return build_receipt(EntityKind::kEdge, rows, operation_uuid, publication_generation_uuid);
}

Result<std::shared_ptr<arrow::RecordBatch>> build_bulk_node_receipt_taking_identities(
    BulkRows& rows, const Uuid& operation_uuid, const Uuid& publication_generation_uuid) {
  return build_receipt(EntityKind::kNode, rows, operation_uuid, publication_generation_uuid,
                       &rows.entity_uuids);
}

Result<std::shared_ptr<arrow::RecordBatch>> build_bulk_edge_receipt_taking_identities(
    BulkRows& rows, const Uuid& operation_uuid, const Uuid& publication_generation_uuid) {
  return build_receipt(EntityKind::kEdge, rows, operation_uuid, publication_generation_uuid,
                       &rows.entity_uuids);
}

namespace {

// Writes `bytes` at `at`; the end of what was written.
char* put_bytes(char* at, const void* bytes, size_t n) {
  std::memcpy(at, bytes, n);
  return at + n;
}

// Appends the hashed text of the rows [from, to); false when a cell cannot be read. Hashed for
// every row of a load: a row's fixed parts and its scalar cells, whose text has a bound, are
// written in place into room made for them, without a call per piece.
bool render_rows(EntityKind kind, const BulkRows& rows, uint64_t from, uint64_t to,
                 std::string& out) {
  if (from >= to) return true;
  auto [k, r] = rows.locate(from);
  const arrow::RecordBatch* batch = nullptr;
  struct Property {
    const arrow::Array* column;
    std::string_view name;
    bool scalar;
  };
  std::vector<Property> properties;
  std::shared_ptr<arrow::StringArray> type_names;
  // An edge's endpoints are read from the input's columns, which the validated ones equal.
  const arrow::FixedSizeBinaryArray* sources = nullptr;
  const arrow::FixedSizeBinaryArray* targets = nullptr;
  const bool edge = kind == EntityKind::kEdge;
  // Room for the property cells written in place that follow a row's fixed part, before the
  // first cell that is not.
  size_t scalar_room = 0;
  size_t leading_scalars = 0;
  for (uint64_t ordinal = from; ordinal < to; ++ordinal, ++r) {
    while (batch == nullptr || r == batch->num_rows()) {
      if (batch != nullptr) {
        ++k;
        r = 0;
      }
      batch = rows.batches[k].get();
      type_names = rows.names(k);
      properties.clear();
      for (int f = rows.property_offset; f < batch->num_columns(); ++f) {
        const arrow::Array* column = batch->column(f).get();
        properties.push_back({column, batch->schema()->field(f)->name(),
                              is_scalar_debug_text_type(column->type_id())});
      }
      scalar_room = 0;
      leading_scalars = 0;
      while (leading_scalars < properties.size() && properties[leading_scalars].scalar) {
        scalar_room += properties[leading_scalars].name.size() + 2 + kScalarCellTextBound;
        ++leading_scalars;
      }
      if (edge) {
        sources = static_cast<const arrow::FixedSizeBinaryArray*>(
            batch->GetColumnByName("source_uuid").get());
        targets = static_cast<const arrow::FixedSizeBinaryArray*>(
            batch->GetColumnByName("target_uuid").get());
      }
    }
    const std::string_view type_name = type_names->GetView(r);
    const size_t used = out.size();
    const size_t room = 8 + 16 + type_name.size() + 1 + (edge ? 32 : 0) + scalar_room;
    out.resize_and_overwrite(used + room, [&](char* text, size_t) {
      char* at = text + used;
      for (int i = 0; i < 8; ++i) *at++ = static_cast<char>(ordinal >> (8 * i));  // little-endian
      at = put_bytes(at, rows.entity_uuids[ordinal].bytes().data(), 16);
      at = put_bytes(at, type_name.data(), type_name.size());
      *at++ = '\0';
      if (edge) {
        at = put_bytes(at, sources->GetValue(r), 16);
        at = put_bytes(at, targets->GetValue(r), 16);
      }
      for (size_t p = 0; p < leading_scalars; ++p) {
        at = put_bytes(at, properties[p].name.data(), properties[p].name.size());
        *at++ = '\0';
        at = write_scalar_cell_debug_text(*properties[p].column, r, at);
        *at++ = '\0';
      }
      return static_cast<size_t>(at - text);
    });
    for (size_t p = leading_scalars; p < properties.size(); ++p) {
      out.append(properties[p].name);
      out.push_back('\0');
      if (!append_cell_debug_text(*properties[p].column, r, out)) return false;
      out.push_back('\0');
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
  // The rows go in blocks through a small ring: whichever piece is free renders the next block
  // or hashes the oldest rendered one, so hashing (which must follow row order) overlaps the
  // rendering of later blocks. A piece waits only while the other holds a task, so one piece
  // alone, or two run one after the other, still finish; the digest never depends on who did
  // what, and memory stays bounded by the ring.
  constexpr uint64_t kBlockRows = 16384;
  constexpr uint64_t kSlots = 4;
  const uint64_t total = rows.size();
  const uint64_t blocks = (total + kBlockRows - 1) / kBlockRows;
  std::array<std::string, kSlots> texts;
  std::array<bool, kSlots> ready{};
  uint64_t next_render = 0;  // the next block to claim for rendering
  uint64_t next_hash = 0;    // the next block to hash, in row order
  bool hashing = false;
  bool failed = false;
  bool cancelled = false;
  // Read here: the pieces may run on threads that do not belong to the call.
  const CancellationToken* cancellation = CallCancellationScope::current();
  std::mutex mutex;
  std::condition_variable changed;
  workers.run([&](int) {
    std::unique_lock lock(mutex);
    while (!failed && next_hash < blocks) {
      if (cancellation != nullptr && cancellation->cancelled()) {
        failed = cancelled = true;
        changed.notify_all();
        break;
      }
      const uint64_t slot_of_hash = next_hash % kSlots;
      if (!hashing && ready[slot_of_hash]) {
        hashing = true;
        lock.unlock();
        hasher.update(std::string_view(texts[slot_of_hash]));
        lock.lock();
        ready[slot_of_hash] = false;
        hashing = false;
        ++next_hash;
        changed.notify_all();
      } else if (next_render < blocks && next_render < next_hash + kSlots) {
        const uint64_t block = next_render++;
        std::string& text = texts[block % kSlots];
        lock.unlock();
        text.clear();
        const uint64_t from = block * kBlockRows;
        const bool ok = render_rows(kind, rows, from, std::min(total, from + kBlockRows), text);
        lock.lock();
        if (!ok) failed = true;
        ready[block % kSlots] = ok;
        changed.notify_all();
      } else {
        changed.wait(lock);
      }
    }
  });
  if (cancelled) return std::unexpected(call_cancelled_error());
  if (failed) return std::unexpected(KwError::execution("Arrow array does not match its schema"));
  return uuid_v8_from_digest(hasher.finish());
}

}  // namespace kw::bulk
