// Inspecting the workspace's derived adjacency index, and the graph-native search-index verbs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/analyst/paths_verb.h"
#include "api/engine/engine.h"
#include "api/write/write_coordinator.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/adjacency/adjacency_validation.h"
#include "storage/text/text_generation_room.h"
#include "storage/vectors/vector_search_limits.h"

namespace kw::api {

struct AdjacencyInspection {
  storage::AdjacencyFreshnessReport artifact;
  Uuid project_generation_uuid;
};

// Under the read slot and the shared adjacency visibility lock.
Result<AdjacencyInspection> inspect_adjacency(const KnotWright& engine);

// Rebuilds the whole adjacency index in a staging directory beside the workspace, validates it,
// swaps it in and publishes the workspace; a failed publication puts the prior index back.
// Holds the exclusive write slot and the exclusive adjacency visibility lock throughout.
Result<AdjacencyInspection> rebuild_adjacency(const KnotWright& engine,
                                              const std::optional<CancellationToken>& cancellation);
Result<AdjacencyInspection> index_adjacency(const KnotWright& engine);
// Only the label "adjacency" is accepted.
Status index_by_label(const KnotWright& engine, std::string_view label);

// "[MissingCsr { rel: \"KNOWS\", direction: Out }, ...]"
std::string adjacency_issues_text(const std::vector<storage::AdjacencyValidationIssue>& issues);

struct VectorIndexOrder {
  NodeSelector node;
  std::vector<float> vector;
  std::string space;
};

// The vector form of the index verb: stores the node's vector in the vector artifact of the
// label and space and publishes the workspace, under the exclusive write slot. A failure leaves
// the workspace as it was.
Status index_search_label(const KnotWright& engine, std::string_view label,
                          const VectorIndexOrder& order);
// The same under other bounds and another generation room than the workspace's own.
Status index_search_label(const KnotWright& engine, std::string_view label,
                          const VectorIndexOrder& order, const storage::VectorSearchLimits& limits,
                          const storage::GenerationRoom& room);

}  // namespace kw::api
