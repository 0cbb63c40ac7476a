#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/topology/staged_files.h"
#include "storage/topology/topology_builder.h"

namespace kw::storage {

// Records the edges of a committed topology write for the adjacency index (the adjacency
// module provides it; its errors never fail the write).
using AdjacencyDeltaAppender = std::function<Status(
    const std::filesystem::path& root, uint64_t topology_generation, std::span<const EdgeDelta>)>;

// The nodes table batch of the builder's pending nodes.
Result<std::shared_ptr<arrow::RecordBatch>> topology_nodes_batch(const TopologyBuilder& builder);

// A Timestamp(microsecond, "UTC") array holding the timestamp `count` times.
Result<std::shared_ptr<arrow::Array>> repeated_timestamp_column(int64_t timestamp, int64_t count);

// Drains the builder's pending contents into staged table files: each touched table is read
// (this write's staged version first), the new rows appended, and the whole table staged.
// Property tables keep one row per entity: a record for an entity that already has a row is
// laid over that row. Does not commit.
Status write_topology_generation(TopologyBuilder& builder, StagedList& staged);

// Writes, commits all tables and counters at once, then hands the written edges to the
// adjacency index when one exists and the topology generation moved.
Status flush_topology_builder(TopologyBuilder& builder,
                              const AdjacencyDeltaAppender& append_deltas = {},
                              TopologyFileOps& ops = TopologyFileOps::system());

// The directory and its parents; a failure is a storage error that names the directory.
Status create_dir(const std::filesystem::path& dir);

void update_adjacency_after_write(const std::filesystem::path& root, uint64_t topology_generation,
                                  std::span<const EdgeDelta> deltas,
                                  const AdjacencyDeltaAppender& append_deltas);

}  // namespace kw::storage
