#include "algorithms/analyze/analyze_modularity_cache.h"

#include <cstdio>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/projection/projection_reads.h"
#include "exec/adjacency/adjacency_stamp.h"
#include "exec/adjacency/adjacency_state.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"

namespace kw::algorithms {

namespace {

struct KeptPartition {
  std::string property;
  std::vector<exec::FileStamp> files;
  std::shared_ptr<const PartitionColumn> column;
};

// One value per projection: its edge slot and the partitions read over it, the latest few.
struct KeptModularity {
  std::weak_ptr<const AlgorithmProjection> projection;
  std::shared_ptr<ModularityEdgeSlot> edges = std::make_shared<ModularityEdgeSlot>();
  mutable std::mutex mutex;
  mutable std::vector<KeptPartition> partitions;
};

constexpr size_t kMaxPartitions = 4;

// The node property files as they are now; none when one cannot be inspected (then nothing is
// reused). Taken before the read, so a file replaced during it is seen as changed next time.
std::optional<std::vector<exec::FileStamp>> property_file_stamps(
    const std::filesystem::path& workspace) {
  const auto tables = storage::list_property_tables(workspace);
  if (!tables) return std::nullopt;
  std::vector<exec::FileStamp> files;
  files.reserve(tables->size());
  for (const auto& table : *tables) {
    const auto path = storage::node_property_table_path(workspace, table);
    if (!path) return std::nullopt;
    auto file = exec::stamp_entry(*path);
    if (!file) return std::nullopt;
    file->identity.path = table;
    files.push_back(std::move(*file));
  }
  return files;
}

std::string kept_key(const AlgorithmProjection* projection) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(projection));
  return "analyze modularity inputs\x1f" + std::string(address);
}

// The state's value for this projection, made and kept when there is none.
std::shared_ptr<const KeptModularity> kept_for(
    const exec::AdjacencyState& state,
    const std::shared_ptr<const AlgorithmProjection>& projection) {
  const uint64_t epoch = state.epoch();
  const std::string key = kept_key(projection.get());
  if (auto held = std::static_pointer_cast<const KeptModularity>(state.derived(key));
      held != nullptr && held->projection.lock() == projection) {
    return held;
  }
  auto made = std::make_shared<KeptModularity>();
  made->projection = projection;
  // Counted as it may grow: one ranked record per entry and the communities of a few
  // partitions per node.
  const uint64_t bytes =
      projection->adjacency_entry_count() * sizeof(RankedModularityEdges::Record) +
      projection->node_count() * sizeof(uint64_t) * (1 + kMaxPartitions);
  state.keep_derived(key, made, epoch, bytes);
  return made;
}

}  // namespace

Result<ModularityInputs> kept_modularity_inputs(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    const std::shared_ptr<const AlgorithmProjection>& projection, std::string_view property) {
  ModularityInputs inputs;
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  if (state == nullptr || state->root() != workspace) {
    KW_ASSIGN_OR_RETURN(auto column, read_partition_column(*projection, workspace, property));
    inputs.partition = std::make_shared<const PartitionColumn>(std::move(column));
    return inputs;
  }
  const auto kept = kept_for(*state, projection);
  inputs.edges = kept->edges;
  const auto files = property_file_stamps(workspace);
  if (files) {
    const std::lock_guard lock(kept->mutex);
    for (const auto& held : kept->partitions) {
      if (held.property == property && held.files == *files) {
        inputs.partition = held.column;
        return inputs;
      }
    }
  }
  // The read and the ranked edges a first run would make next are independent: both at once.
  std::optional<Result<PartitionColumn>> read;
  std::shared_ptr<const ModularityCommunities> communities;
  detail::run_together(
      {[&] {
         read.emplace(read_partition_column(*projection, workspace, property));
         if (read->has_value()) {
           communities = std::make_shared<const ModularityCommunities>(number_communities(**read));
         }
       },
       [&] {
         try {
           fill_modularity_slot(*projection, *kept->edges);
         } catch (const std::bad_alloc&) {
           // Left for the run, which meets the same shortage where it always has.
         }
       }});
  if (!read->has_value()) return fail(std::move(*read).error());
  inputs.partition = std::make_shared<const PartitionColumn>(std::move(**read));
  note_matching_partition(*projection, *kept->edges, inputs.partition, std::move(communities));
  if (files) {
    const std::lock_guard lock(kept->mutex);
    auto& partitions = kept->partitions;
    std::erase_if(partitions, [&](const KeptPartition& held) { return held.property == property; });
    if (partitions.size() >= kMaxPartitions) partitions.erase(partitions.begin());
    partitions.push_back({std::string(property), *files, inputs.partition});
  }
  return inputs;
}

}  // namespace kw::algorithms
