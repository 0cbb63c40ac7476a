// The checks an algorithm write-back runs before it stores a result column as a node property.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string_view>

#include <arrow/type_fwd.h>

#include "contract/error.h"

namespace kw::algorithms {

// A failure of reading the graph's files as a storage error (a storage error as it is).
KwError as_storage(const KwError& error);

// Empty, surrounded by white space, holding a control character, or a result or topology
// column name ("score", "community_id", "node_id", ...).
Status validate_write_property_name(std::string_view name);

// The nodes whose values count, asked for only once a column of another type is met.
using HolderSource = std::function<Result<const std::set<std::array<uint8_t, 16>>*>()>;

// Refuses a property of that name the table's rows already hold as another kind: a column of
// another Arrow type, or in a column of mixed kinds a value of another kind. With `holders`,
// only the rows of these nodes count: the table is shared by every label's nodes, and a value
// only other labels' nodes hold is not the label's.
Status check_write_property_collision(const std::filesystem::path& workspace,
                                      std::string_view table, std::string_view property,
                                      const arrow::DataType& expected,
                                      const HolderSource& holders = {});

// The `node_uuid` column of a node batch, or the storage error of a malformed one.
Result<const arrow::FixedSizeBinaryArray*> node_uuids_of(const arrow::RecordBatch& batch);

// The node UUIDs of node-table batches, each column checked to be a non-null 16-byte UUID.
Result<std::set<std::array<uint8_t, 16>>> node_uuid_set(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

}  // namespace kw::algorithms
