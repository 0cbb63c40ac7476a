#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "storage/adjacency/csr.h"

namespace kw::storage {

// One finding of `validate_adjacency_index`.
struct AdjacencyValidationIssue {
  enum class Kind : uint8_t { kStaleGeneration, kMissingCsr, kUnreadableCsr, kMismatch };
  Kind kind = Kind::kMismatch;
  uint64_t manifest = 0;  // kStaleGeneration
  uint64_t current = 0;   // kStaleGeneration
  std::string rel;
  AdjacencyDirection direction = AdjacencyDirection::kOut;
  std::string error;  // kUnreadableCsr: the full display text

  static AdjacencyValidationIssue stale_generation(uint64_t manifest, uint64_t current);
  static AdjacencyValidationIssue missing_csr(std::string rel, AdjacencyDirection direction);
  static AdjacencyValidationIssue unreadable_csr(std::string rel, AdjacencyDirection direction,
                                                 std::string error);
  static AdjacencyValidationIssue mismatch(std::string rel, AdjacencyDirection direction);
  bool operator==(const AdjacencyValidationIssue&) const = default;
};

enum class AdjacencyFreshnessState : uint8_t { kCurrent, kMissing, kStale, kIncompatible };
enum class AdjacencyFreshnessReason : uint8_t {
  kNotBuilt,
  kMixedArtifactGeneration,
  kIncompleteDeltaChain,
  kMissingCsr,
  kUnreadableArtifact,
  kContentMismatch,
  kFutureArtifactGeneration,
};
std::string_view freshness_state_name(AdjacencyFreshnessState state);
std::string_view freshness_reason_name(AdjacencyFreshnessReason reason);

struct AdjacencyFreshnessReport {
  AdjacencyFreshnessState state = AdjacencyFreshnessState::kMissing;
  std::optional<AdjacencyFreshnessReason> reason;
  std::optional<uint64_t> artifact_source_generation;
  std::optional<uint64_t> artifact_effective_generation;
  std::optional<std::string> artifact_fingerprint;
  uint64_t source_topology_generation = 0;
  std::string source_topology_fingerprint;
  bool operator==(const AdjacencyFreshnessReport&) const = default;
};

// Order-independent "sha256:<hex>" digest of a multiset of edges.
std::string adjacency_topology_fingerprint(const std::vector<EdgeTriple>& triples);
// The same digest of the edges that out rows (rows keyed by source, `build_csr` order) hold.
std::string adjacency_out_rows_fingerprint(const CsrAdjacency& out_rows);

Result<std::vector<AdjacencyValidationIssue>> validate_adjacency_index(
    const std::filesystem::path& topology_root, const std::filesystem::path& index_root);

Result<AdjacencyFreshnessReport> inspect_adjacency_index(const std::filesystem::path& root);

struct BuiltAdjacencyIndex;
// What `inspect_adjacency_index` reports on the index `built` has just written and checked,
// moved unchanged under `root`, taken from the build instead of reading the topology again.
// Whatever differs from the build (the topology generation, the manifest, a file) is inspected
// in full.
Result<AdjacencyFreshnessReport> inspect_built_adjacency_index(const std::filesystem::path& root,
                                                               const BuiltAdjacencyIndex& built);

}  // namespace kw::storage
