// The weighted modularity (resolution 1) of a given partition of the undirected selection.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "algorithms/analyze/analyze_family.h"
#include "algorithms/analyze/analyze_uuid_graph.h"
#include "algorithms/framework/stepped_checkpoint.h"

namespace kw::algorithms {

// Every edge once, in ascending edge UUID order, from the weighted listings of the projection;
// two listings of one edge UUID must agree on their ends and weight. Each listing is one step
// of `steps`; `member` names the algorithm in the failure texts.
AlgoResult<std::vector<UuidTriple>> collect_weighted_uuid_edges(
    const AlgorithmProjection& projection, SteppedCheckpoint& steps, std::string_view member);

// Every edge of a plain-layout projection once, in edge UUID order, ends as node ranks (the
// lower in the high half of `ends`) with the weight of one of its listings; `consistent` when
// every two listings of one edge UUID agree (their weights then compare equal).
struct RankedModularityEdges {
  struct Record {
    uint64_t ends;
    double weight;
  };
  // One record per edge UUID rank, first written in slices on several threads: held without a
  // zeroing pass. Left empty for edges listed once at each end whose sums are exact in any
  // order: the projection's rows give the sums, and a run that needs the records makes them.
  std::unique_ptr<Record[]> records;
  size_t count = 0;
  bool consistent = true;
  // The first record whose weight is negative or not finite; `count` when none is.
  size_t first_bad_weight = 0;
  // Every weight a whole number and twice their total at most 2^53: every sum of the score is
  // then a whole number below 2^53, exact in any order.
  bool exact_in_any_order = false;
  // Every edge listed exactly once at each of its ends, a loop exactly twice at its node: the
  // projection's rows then hold each node's strength as their total.
  bool once_at_each_end = false;
};

// How a run forms the edge list and the sums over it. Both give the same score bit for bit;
// the edge order is the plain road, kept for tests to hold the other against.
enum class ModularityRoute : uint8_t { kFastest, kEdgeOrder };

// The community of each partition entry (ascending node UUID order), numbered by first
// appearance in that order.
struct ModularityCommunities {
  std::vector<uint64_t> of_node;
  uint64_t count = 0;
};

ModularityCommunities number_communities(const PartitionColumn& partition);

// The ranked edges of one projection, made by the first run over it (or ahead of it) and read
// by later ones (which charge the same steps), and the partition last found to match its nodes
// with that partition's communities. Kept beside the projection it was made from; a run over
// another projection neither reads nor fills it.
struct ModularityEdgeSlot {
  std::mutex mutex;
  const AlgorithmProjection* filled_for = nullptr;
  std::shared_ptr<const RankedModularityEdges> edges;
  std::weak_ptr<const PartitionColumn> matched;
  std::shared_ptr<const ModularityCommunities> communities;
};

// Makes into `slot` what a run over `projection` makes first, when the slot is free or already
// holds `projection`: its ranked edges when its layout is plain. Throws std::bad_alloc when they
// do not fit.
void fill_modularity_slot(const AlgorithmProjection& projection, ModularityEdgeSlot& slot,
                          ModularityRoute route = ModularityRoute::kFastest);

// Records `partition`, read over `projection` itself (so its UUIDs are the projection's), as
// matching the projection's nodes, with its communities; only when the slot holds the
// projection's edges and the projection's node UUIDs are unique.
void note_matching_partition(const AlgorithmProjection& projection, ModularityEdgeSlot& slot,
                             std::shared_ptr<const PartitionColumn> partition,
                             std::shared_ptr<const ModularityCommunities> communities);

class ModularityObject final : public AlgorithmImplementation {
 public:
  explicit ModularityObject(const PartitionMap& partition);
  explicit ModularityObject(std::shared_ptr<const PartitionColumn> partition,
                            std::shared_ptr<ModularityEdgeSlot> edges = nullptr,
                            ModularityRoute route = ModularityRoute::kFastest)
      : partition_(std::move(partition)), edges_(std::move(edges)), route_(route) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  std::shared_ptr<const PartitionColumn> partition_;
  std::shared_ptr<ModularityEdgeSlot> edges_;
  ModularityRoute route_ = ModularityRoute::kFastest;
};

}  // namespace kw::algorithms
