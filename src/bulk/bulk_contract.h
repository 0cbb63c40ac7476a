// What a bulk node or edge input must be, and the checks that turn its batches into validated
// rows in logical input order. Rows stay columnar: the batches are kept and each row is known by
// its ordinal; only the identities and type names are gathered per row.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bulk/bulk_errors.h"
#include "contract/hashing/sha256.h"
#include "contract/hashing/sha256_many.h"
#include "contract/unfilled_allocator.h"
#include "contract/uuid/uuid.h"

namespace kw::ontology {
class OntologyHandle;
}
namespace kw::storage {
class NodeIdIndex;
}

namespace kw::bulk {

// `knotwright.bulk_contract_version` "1", `knotwright.bulk_kind` <kind>,
// `knotwright.row_order` "logical_input_order".
std::shared_ptr<const arrow::KeyValueMetadata> bulk_contract_metadata(std::string_view kind);

BulkValidationResult<void> check_bulk_batch_schemas(
    EntityKind kind, std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// A sorted vector of UUIDs, searched by bisection.
using UuidSet = std::vector<Uuid>;
bool contains(const UuidSet& set, const Uuid& uuid);

// Strict checks apply only when `strict` is set; `ontology` may then be null (every row fails).
struct BulkOntologyContext {
  bool strict = false;
  const ontology::OntologyHandle* ontology = nullptr;
};

// The refusal a row naming `name` in its label or relation type column would meet, without a
// row: an input that names its type but carries no row is held to the same name rule. `schema`
// is the input's, its property fields after the required ones.
BulkValidationResult<void> check_bulk_type_name(EntityKind kind, std::string_view name,
                                                const arrow::Schema& schema,
                                                const BulkOntologyContext& ctx);

// How the publication digest may share out an input's rows: `run_pair` runs two pieces of work
// and returns when both are done, the second possibly on another thread. Without it the rows are
// one piece. Results are the same either way. Validation shares its rows out in fixed chunks on
// Arrow's CPU pool whatever is given here; its results and errors never depend on that either.
struct BulkWorkers {
  std::function<void(const std::function<void()>& first, const std::function<void()>& second)>
      run_pair;

  int pieces() const { return run_pair ? 2 : 1; }
  // Runs `work(piece)` for each piece and returns when all are done.
  void run(const std::function<void(int piece)>& work) const;
};

// One value per row; `resize` leaves new rows unwritten.
template <typename T>
using RowColumn = std::vector<T, UnfilledAllocator<T>>;

// The rows of a validated input: row ordinal i lives in batch `batch_of(i)`.
struct BulkRows {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::vector<int64_t> batch_starts;  // first ordinal of each batch
  RowColumn<Uuid> entity_uuids;       // final UUIDs, derived where the cell was null
  RowColumn<Uuid> source_uuids;       // edges only, unless the input's column is shared
  RowColumn<Uuid> target_uuids;       // edges only, unless the input's column is shared
  int property_offset = 0;              // index of the first property field

  size_t size() const { return entity_uuids.size(); }
  // (batch index, row inside it)
  std::pair<size_t, int64_t> locate(uint64_t ordinal) const;
  // The label or relation type column of batch `k`: Utf8 without a null once validated, so a
  // row's name is read where the input holds it.
  std::shared_ptr<arrow::StringArray> names(size_t k) const;
};

// The input's own column of 16-byte identities when it holds exactly the validated values: one
// batch and no null cell (a null cell is where an identity was derived). The receipt then shares
// its buffer, and validation keeps no copy of a shared endpoint column.
std::shared_ptr<arrow::Array> shared_input_identities(const BulkRows& rows,
                                                      const std::string& name);

struct ValidatedBulkNodes {
  BulkRows rows;
  Uuid operation_uuid;
  Uuid generation_uuid;
};

struct ValidatedBulkEdges {
  BulkRows rows;
  Uuid operation_uuid;
  Uuid generation_uuid;
  // The stored node ids of each batch's sources and targets (one UInt64 chunk per batch), kept
  // when the caller's index of the persisted nodes answered the endpoint lookups; empty
  // otherwise. The writer then takes them instead of looking every endpoint up again.
  std::vector<std::shared_ptr<arrow::Array>> source_ids;
  std::vector<std::shared_ptr<arrow::Array>> target_ids;
};

// `existing` holds identities no new node may take (empty unless persisted ones are checked).
BulkValidationResult<ValidatedBulkNodes> validate_bulk_node_batches(
    const Uuid& operation_uuid, const Uuid& generation_uuid,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches, const UuidSet& existing,
    const BulkOntologyContext& ontology, const BulkWorkers& workers = {});

// `persisted_nodes` are always given (in any order: they only fill the endpoint index);
// `persisted_edges` only when persisted identities are checked. `same_request` holds nodes
// validated earlier in the same request. A caller that holds an index of exactly the distinct
// `persisted_nodes` passes it as `persisted_index`, so it is not built again; it may then pass
// no `persisted_nodes` at all, the index standing for them.
BulkValidationResult<ValidatedBulkEdges> validate_bulk_edge_batches(
    const Uuid& operation_uuid, const Uuid& generation_uuid,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    const ValidatedBulkNodes& same_request, const UuidSet& persisted_nodes,
    const UuidSet& persisted_edges, const BulkOntologyContext& ontology,
    const BulkWorkers& workers = {}, const storage::NodeIdIndex* persisted_index = nullptr);

// The persisted nodes an edge validation looks endpoints up in, as the function above takes them.
struct PersistedNodes {
  const UuidSet* nodes = nullptr;
  const storage::NodeIdIndex* index = nullptr;
};
// Asked for once, when the input's own identities are read; none when they could not be read,
// which ends the validation with an error the caller replaces by its own.
using PersistedNodesSource = std::function<std::optional<PersistedNodes>()>;
BulkValidationResult<ValidatedBulkEdges> validate_bulk_edge_batches_deferred(
    const Uuid& operation_uuid, const Uuid& generation_uuid,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    const ValidatedBulkNodes& same_request, const PersistedNodesSource& persisted_nodes,
    const UuidSet& persisted_edges, const BulkOntologyContext& ontology);

// The smallest row ordinal whose identity one of `stored` holds, if any. Rows are looked up in
// chunks at once; the answer is the one a pass in row order gives.
std::optional<uint64_t> first_stored_identity(std::span<const Uuid> uuids,
                                              std::span<const storage::NodeIdIndex* const> stored);

// The UUID a null entity cell stands for: version 7, carrying the operation's timestamp.
Uuid derive_bulk_entity_uuid(const Uuid& operation_uuid, EntityKind kind, uint64_t ordinal);
// The same through a caller's hashing context, reused across rows.
Uuid derive_bulk_entity_uuid(Sha256Hasher& hasher, const Uuid& operation_uuid, EntityKind kind,
                             uint64_t ordinal);

// The same for every row of one load: the part of the hashed message that all its rows share is
// hashed once.
class BulkUuidDeriver final {
 public:
  BulkUuidDeriver(const Uuid& operation_uuid, EntityKind kind);
  Uuid derive(uint64_t ordinal) const;
  // `derive` of the `count` ordinals from `first` on, into `out`; hashed several at a time.
  void derive_many(uint64_t first, size_t count, Uuid* out) const;

 private:
  Uuid operation_uuid_;
  Sha256WithPrefix prefixed_;
  Sha256ManyWithPrefix many_;
};

}  // namespace kw::bulk
