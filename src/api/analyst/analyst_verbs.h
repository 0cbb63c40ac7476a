// The analyst verbs' shared course: label resolution, adjacency refresh under the visibility
// lock, the family run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "algorithms/rank/rank_family.h"
#include "api/engine/engine.h"
#include "invocation/invocation_descriptor.h"

namespace kw::exec {
class AdjacencyState;
}

namespace kw::api {

// The id of a label that neither the ontology nor the runtime catalog knows.
inline constexpr uint32_t kUnknownLabelId = 4294967295u;

struct ResolvedLabel {
  uint32_t label_id = kUnknownLabelId;

  // The tables the label's nodes may hold their properties in, the first holding a value
  // winning, as a Cypher scan of the label reads them: the label's own, those of the first labels
  // its nodes were stored under (a node of L and M keeps its properties in L's), then
  // "_untyped", where nodes stored while no ontology typed the tables keep theirs.
  std::vector<std::string> tables;
  // The table a write files a node's property in, by the node's first label id, as SET files
  // it; empty while no ontology is adopted, when every write goes to "_untyped".
  std::map<uint32_t, std::string> written_tables;
  const std::vector<std::string>& property_tables() const { return tables; }

  // None for a label nobody knows: it selects no node.
  std::optional<uint32_t> known_id() const {
    return label_id == kUnknownLabelId ? std::nullopt : std::optional(label_id);
  }
};

Result<ResolvedLabel> resolve_algorithm_label(const KnotWright& engine, std::string_view label,
                                              std::string_view word);

// The adjacency an analyst verb reads, refreshed, with the visibility lock held in shared mode
// for as long as this lives.
struct AlgorithmRead {
  std::shared_lock<std::shared_mutex> visibility;
  std::shared_ptr<exec::AdjacencyState> adjacency;
};
Result<AlgorithmRead> open_algorithm_read(const KnotWright& engine);

// The bytes the projections of earlier verb calls may keep: a quarter of the engine's statement
// memory limit.
uint64_t kept_projection_budget(const KnotWright& engine);

// Whether the workspace keeps one edge table per relation type (an ontology is loaded).
bool algorithm_typed_edges(const KnotWright& engine);

// The course rank and cluster share. With a `write_property`: the name is checked, the write
// slot is held from before the graph is read until the write-back, and a clash with existing
// data of another type fails before the run. `run` reads the graph under the adjacency read
// lock; its `value_column` (of `value_type`) is then written back.
using FamilyRun = std::function<Result<std::shared_ptr<arrow::RecordBatch>>(
    const AlgorithmRead&, const ResolvedLabel&)>;
Result<std::shared_ptr<arrow::RecordBatch>> run_family_with_write_back(
    const KnotWright& engine, std::string_view label, std::string_view word,
    const std::optional<std::string>& write_property, std::string_view value_column,
    const arrow::DataType& value_type, const FamilyRun& run);

using RankOptions = algorithms::RankRequest;

Result<std::shared_ptr<arrow::RecordBatch>> rank(const KnotWright& engine, std::string_view label,
                                                 const RankOptions& options);

// The rank descriptor over the current projection; runs nothing.
invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_rank_invocation(
    const KnotWright& engine, std::string_view label, const RankOptions& options);

}  // namespace kw::api
