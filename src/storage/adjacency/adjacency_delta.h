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

// One relationship created by the write that produced a topology generation.
struct DeltaRow {
  std::string rel_type_name;
  uint64_t edge_id = 0;
  uint64_t src_id = 0;
  uint64_t dst_id = 0;
  bool operator==(const DeltaRow&) const = default;
};

struct AdjacencyDelta {
  uint64_t generation = 0;
  std::vector<DeltaRow> rows;
};

// Chains longer than this are never overlaid; the index is rebuilt instead.
inline constexpr uint64_t kMaxDeltaChain = 64;

std::filesystem::path delta_path(const std::filesystem::path& root, uint64_t generation);
Status write_delta(const std::filesystem::path& root, uint64_t generation,
                   const std::vector<DeltaRow>& rows);
// Ignores every failure, a missing file included.
void remove_delta(const std::filesystem::path& root, uint64_t generation);
Result<AdjacencyDelta> read_delta(const std::filesystem::path& root, uint64_t generation);
// The deltas of base+1 .. target, or nothing when the chain is incomplete, unreadable or longer
// than `kMaxDeltaChain`.
std::optional<std::vector<AdjacencyDelta>> load_deltas(const std::filesystem::path& root,
                                                       uint64_t base_generation,
                                                       uint64_t target_generation);
CsrAdjacency overlay_deltas(const CsrAdjacency& csr, std::string_view relation_type,
                            AdjacencyDirection direction,
                            const std::vector<AdjacencyDelta>& deltas);
// Deletes every delta file of a generation at most `generation`; failures are ignored.
void prune_deltas(const std::filesystem::path& root, uint64_t generation);

}  // namespace kw::storage
