// Writing one node's vector into the vector artifact of a label and an embedding space: under
// the artifact's writer lock, the current snapshot with the node's row inserted or replaced is
// written whole into a private build and published as a new version. The graph is not locked;
// a write noticed between the two source snapshots costs one new attempt, a second one fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/search/label_scan.h"
#include "storage/search/search_artifact_outcome.h"
#include "storage/search/search_key.h"
#include "storage/search/search_manifest.h"
#include "storage/text/text_generation_room.h"
#include "storage/vectors/vector_search_limits.h"

namespace kw::storage {

struct VectorSnapshotRows;

// The identity a vector artifact's manifest carries.
struct VectorArtifactDescriptor {
  SearchIndexKind index_kind = SearchIndexKind::kVector;
  uint32_t dimension = 0;
  SearchArtifactKey key;
  std::string backend_version = kVectorBackendVersion;
  std::string contract_version = kVectorContractVersion;
  bool replace = true;
};

using SourceSnapshotCallback = std::function<SearchResult<SearchSourceIdentity>()>;
using EligibleSetCallback = std::function<SearchResult<EligibleNodes>()>;

struct VectorUpdateRequest {
  SourceSnapshotCallback source_snapshot;
  EligibleSetCallback eligible_set;
  NodeUuidBytes node_uuid{};
  std::span<const float> vector;
  int64_t updated_at = 0;  // microseconds since the Unix epoch
  VectorSearchLimits limits;
  // When set, a new version must fit the generation this workspace publishes as.
  std::optional<GenerationRoom> generation_room;
};

// Build {"update requested reuse without a current artifact"}.
SearchStorageError reuse_without_current_error();

// Keeps the rows ascending by UUID: inserts a missing row, replaces the vector and stamp of a
// present one; false when the row held these values already (its stamp kept too).
SearchResult<bool> upsert_stored_vector(VectorSnapshotRows& rows, const NodeUuidBytes& node_uuid,
                                        std::span<const float> values, int64_t updated_at,
                                        const VectorLimits& limits);

// `root` is the directory the artifact lies under (the graph workspace).
SearchResult<SearchArtifactOutcome> run_search_artifact_update(
    const std::filesystem::path& root, const VectorArtifactDescriptor& descriptor,
    const WriterLockTiming& timing, const VectorUpdateRequest& request);

// Checks the vector and the names before any file is touched, then runs the update.
SearchResult<SearchArtifactOutcome> update_vector_artifact(const std::filesystem::path& root,
                                                           std::string_view label,
                                                           std::string_view space,
                                                           const VectorUpdateRequest& request);

struct VectorIndexRequest {
  std::string label;
  uint32_t label_id = 0;
  std::string space;
  NodeUuidBytes node_uuid{};
  std::vector<float> vector;
  int64_t updated_at = 0;
};

// The vector form of the index verb over the graph workspace: the source snapshot and the
// label's members read from its node table.
SearchResult<SearchArtifactOutcome> index_node_vector(
    const std::filesystem::path& workspace, const VectorIndexRequest& request,
    const VectorSearchLimits& limits, std::optional<GenerationRoom> generation_room = {});

// The label scan every vector channel runs: the row bound counts the label's members only.
LabelScanBounds vector_label_scan_bounds(const VectorSearchLimits& limits);

}  // namespace kw::storage
