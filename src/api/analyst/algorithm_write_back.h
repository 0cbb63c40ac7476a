// Writes one value column of an algorithm result back onto the label's nodes as a property,
// through the same statement road as a Cypher SET, so it is published as a new generation.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string_view>

#include <arrow/type_fwd.h>

#include "api/engine/engine.h"
#include "api/write/write_coordinator.h"
#include "contract/error.h"
#include "storage/properties/property_updates.h"

namespace kw::api {

enum class WriteBackKind : uint8_t { kRank, kCluster };

// One property assignment per result row: the row's node mapped to {property: value}.
using WriteBackAssignments = storage::PropertyUpdateSet;

// Row by row, each row checked whole before the next: a 16-byte UUID, not seen before, a node
// of `graph_nodes`, and for rank a finite score. `values` is Float64 for rank, Int64 for
// cluster.
Result<WriteBackAssignments> build_write_back_assignments(
    WriteBackKind kind, std::string_view property, uint64_t row_count,
    const arrow::FixedSizeBinaryArray& node_uuids, const arrow::Array& values,
    const std::set<std::array<uint8_t, 16>>& graph_nodes);

// Strict mode refuses a property the label does not declare, with the refusal of a statement
// that sets it on the label's nodes; the other modes take any name.
Status check_write_property_declared(const KnotWright& engine, std::string_view label,
                                     std::string_view property);

struct ResolvedLabel;

// Refuses a property the label's nodes already hold as another kind, in any table the label's
// properties are read from. In "_untyped", which every label's nodes share while no ontology
// types the tables, only the label's own nodes' values count.
Status check_write_property_kind(const KnotWright& engine, const ResolvedLabel& resolved,
                                 std::string_view property, const arrow::DataType& expected);

// `value_column` is "community_id" (Int64) or a Float64 column such as "score". Every check
// runs before anything is written; a result without rows writes and publishes nothing.
Status write_algorithm_node_property(const KnotWright& engine, std::string_view label,
                                     std::string_view property, const arrow::RecordBatch& result,
                                     std::string_view value_column);

// The same under a write slot the caller already holds, taken before the algorithm read the
// graph so that no other writer comes between the run and its write-back. `kind_checked`: the
// caller ran check_write_property_kind under that slot, which nothing since can have changed.
Status write_algorithm_node_property(const KnotWright& engine, const WriteSlot& slot,
                                     std::string_view label, std::string_view property,
                                     const arrow::RecordBatch& result,
                                     std::string_view value_column, bool kind_checked = false);

}  // namespace kw::api
