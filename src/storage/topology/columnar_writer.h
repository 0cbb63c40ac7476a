// The writer's side of the columnar entry: the builder's columnar groups staged as table files
// without a property map or a property value per row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "contract/error.h"
#include "storage/topology/columnar_input.h"
#include "storage/topology/staged_files.h"
#include "storage/topology/topology_builder.h"

namespace kw::storage {

// New rows are appended to the stored nodes table (this write's staged version first), and each
// group's properties to its property table. Appending never rewrites a stored column; when a
// stored property column's type cannot hold the new values, that one table is rebuilt the way
// the per-entity road builds it. A lone group marked `grown_as_rows` grows stored tables as the
// per-entity road does instead (see `table_growth.h`), so both write the same files.
Status write_columnar_nodes(const std::filesystem::path& root, bool typed_tables,
                            int64_t timestamp, std::vector<ColumnarNodeGroup> groups,
                            StagedList& staged);

// The same for edges; `deltas`, when given, receives each written edge for the adjacency index.
Status write_columnar_edges(const std::filesystem::path& root, bool typed_tables,
                            int64_t timestamp, std::vector<ColumnarEdgeGroup> groups,
                            StagedList& staged, std::vector<EdgeDelta>* deltas);

}  // namespace kw::storage
