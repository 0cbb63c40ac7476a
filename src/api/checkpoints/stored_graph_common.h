// What the two reads of a generation's stored graph tables share, the fingerprinted record
// stream and the direct read of UUIDs: a UUID table, the property columns both take as the
// query reads them, and the set of nodes a relationship may join.
#pragma once

#include <arrow/array.h>
#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/cancellation.h"
#include "contract/error.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/topology/uuid_table.h"

namespace kw::api {

class KnotWright;

namespace stored_graph {

// A UUID as the stored columns hold it, sixteen bytes in place.
inline storage::EntityUuid uuid_at(const uint8_t* bytes) {
  storage::EntityUuid uuid;
  std::memcpy(uuid.data(), bytes, uuid.size());
  return uuid;
}

struct NoValue {};
using UuidSet = storage::UuidTable<NoValue>;

KwError graph_mismatch(std::string message);

Status check_token(const CancellationToken* token);

bool adopted_ontology(const KnotWright& engine);

// How one stored property column is encoded.
enum class ColumnKind { kInteger, kUnsigned, kFloat, kText, kLargeText, kBool, kList };

struct PropertyColumn {
  std::string key;
  std::shared_ptr<arrow::Array> array;
  ColumnKind kind;
};

// The property columns of one property table's batch in key order; false when a column
// has a type only the query encodes.
bool property_columns(const arrow::RecordBatch& batch, std::string_view key_column,
                      bool edge, std::vector<PropertyColumn>& out);

// Which nodes a relationship may join: it is matched only between two stored nodes. Node ids
// are dense, so a bitmap of them answers the same question within the cache; the UUID set
// serves when an id is missing or the ids are sparse, and is made only then.
class NodeMembership {
 public:
  static Result<NodeMembership> of(const storage::BatchList& nodes);
  bool by_id() const { return by_id_; }
  // Before `has_uuid` is asked, from one thread.
  void need_uuids();
  bool has_uuids() const { return set_.has_value(); }
  bool has_uuid(const uint8_t* uuid) const { return set_->find(uuid_at(uuid)) != nullptr; }
  bool has_id(const arrow::UInt64Array& ids, int64_t row) const {
    return ids.IsValid(row) && ids.Value(row) < ids_.size() && ids_[ids.Value(row)];
  }

 private:
  size_t count_ = 0;
  bool by_id_ = true;
  std::vector<bool> ids_;
  std::vector<const arrow::FixedSizeBinaryArray*> uuids_;
  std::optional<UuidSet> set_;
};

using ColumnTypes = std::map<std::string, std::shared_ptr<arrow::DataType>, std::less<>>;

// Whether one relationship property table's columns read here as the query reads them;
// `column_types` gathers the types of the tables seen so far.
bool edge_columns_handled(const std::vector<std::vector<PropertyColumn>>& columns,
                          const arrow::Schema& union_schema, ColumnTypes& column_types);

// Relationship rows whose records are built together: enough to keep every thread busy, few
// enough to stay a few tens of MiB.
inline constexpr int64_t kPendingRows = int64_t{1} << 18;

}  // namespace stored_graph

}  // namespace kw::api
