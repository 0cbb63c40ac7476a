#pragma once

#include <filesystem>
#include <vector>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "storage/topology/graph_projection_inputs.h"

namespace kw::storage {

struct GraphSelection {
  UuidSelection node_uuids;
  UuidSelection edge_uuids;
};

struct GraphProjection {
  // The selected nodes plus both endpoints of every selected edge, ascending.
  std::vector<EntityUuid> node_uuids;
  std::vector<EntityUuid> edge_uuids;
  // Endpoints added although not selected.
  std::vector<EntityUuid> implied_node_uuids;
  Sha256Digest fingerprint{};
};

// Copies the selected subgraph of the source workspace, with the endpoints its edges need, their
// property rows, the catalog rows they use and the metadata files, into a target that is missing
// or holds only empty graph state; returns what was projected and its fingerprint. Every check
// comes before the target is touched.
Result<GraphProjection> project_graph(const std::filesystem::path& source,
                                      const std::filesystem::path& target,
                                      const GraphSelection& selection);

Status copy_graph_metadata_file(const std::filesystem::path& source,
                                const std::filesystem::path& target);
Status require_empty_graph_directory(const std::filesystem::path& dir);

}  // namespace kw::storage
