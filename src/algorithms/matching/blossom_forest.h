// The blossom hierarchy of a primal-dual matching as a checked structure: contraction of odd
// cycles, nesting, expansion, the stored leaf cycles and the even paths they give, and the
// blossom side of the duals.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/framework/algorithm_registry.h"
#include "algorithms/matching/matching_objective.h"

namespace kw::algorithms {

// Vertices order before blossoms, then by index.
struct ForestNode {
  enum class Kind : uint8_t { kVertex = 0, kBlossom = 1 };
  Kind kind = Kind::kVertex;
  uint64_t index = 0;

  auto operator<=>(const ForestNode&) const = default;
};

// vertices[0] is the base; edges[i] joins vertices[i] and vertices[(i + 1) mod c].
struct LeafCycle {
  std::vector<uint64_t> vertices;
  std::vector<uint64_t> edges;
};

// edges[i] lies between vertices[i] and vertices[i + 1].
struct BlossomPath {
  std::vector<uint64_t> vertices;
  std::vector<uint64_t> edges;
};

struct Blossom {
  std::optional<uint64_t> parent;
  std::vector<ForestNode> children;  // the base's child first
  std::vector<uint64_t> cycle_edges;
  std::vector<uint64_t> leaves;
  MatchingObjective dual;
  std::optional<LeafCycle> leaf_cycle;
  uint64_t base = 0;
  bool active = true;
};

enum class VertexLabel : uint8_t { kUnlabeled = 0, kOuter = 1, kInner = 2 };

class BlossomForest final {
 public:
  explicit BlossomForest(uint64_t n = 0);

  uint64_t vertex_count() const { return owner_.size(); }
  const std::vector<std::optional<uint64_t>>& owner() const { return owner_; }
  const std::vector<ForestNode>& top_level() const { return top_level_; }
  const std::vector<Blossom>& blossoms() const { return blossoms_; }

  AlgoStatus validate() const;
  AlgoResult<uint64_t> top_level_base(uint64_t v) const;
  AlgoResult<std::optional<BlossomPath>> path_to_top_level_base(uint64_t v) const;
  // The even path from b's base to v, descending through strictly nested blossoms.
  AlgoResult<BlossomPath> blossom_path(uint64_t b, uint64_t v) const;

  // Changes the forest in place; callers work on a copy and adopt it on success.
  AlgoResult<uint64_t> contract(uint64_t base, std::span<const uint64_t> leaf_vertices,
                                std::span<const uint64_t> leaf_edges);
  AlgoResult<std::vector<ForestNode>> expand(uint64_t b);
  // After an augmentation the leaf matched outside b (or exposed) becomes its base: the
  // children turn so that the one holding it comes first, and the leaf cycle starts there.
  AlgoStatus rebase(uint64_t b, uint64_t base);

  // Σ dual of the active blossoms holding both a and b.
  AlgoResult<MatchingObjective> dual_sum(uint64_t a, uint64_t b) const;
  AlgoResult<std::optional<MatchingObjective>> min_inner_half_dual(
      std::span<const VertexLabel> labels) const;
  // All or nothing: the leaf cycles of the inner blossoms expanded at dual zero.
  AlgoResult<std::vector<LeafCycle>> update_duals(std::span<const VertexLabel> labels,
                                                  const MatchingObjective& delta,
                                                  const AlgorithmExecutionContext& context);
  // The same, answering the indices of the expanded blossoms beside their leaf cycles.
  AlgoResult<std::vector<LeafCycle>> update_duals(std::span<const VertexLabel> labels,
                                                  const MatchingObjective& delta,
                                                  const AlgorithmExecutionContext& context,
                                                  std::vector<uint64_t>& expanded_indices);
  AlgoResult<bool> expand_loose_zero_blossoms(std::span<const std::optional<uint64_t>> mates);
  AlgoStatus verify_certificate(std::span<const std::optional<uint64_t>> mates) const;

  // For tests of hostile hierarchies: the records as stored.
  std::vector<Blossom>& mutable_blossoms() { return blossoms_; }

 private:
  bool holds(uint64_t b, uint64_t v) const;
  bool node_holds(const ForestNode& node, uint64_t v) const;
  void sort_top_level();

  std::vector<std::optional<uint64_t>> owner_;
  std::vector<ForestNode> top_level_;
  std::vector<Blossom> blossoms_;
};

}  // namespace kw::algorithms
