// The fixed orders storage puts lists in before it acts on them, so equal inputs always give the
// same file-system calls, digests and index files.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kw::storage {

// Component by component; a prefix first; names by unsigned bytes.
std::weak_ordering compare_build_paths(const std::filesystem::path& a,
                                       const std::filesystem::path& b);
// Deeper paths first; equal depths are equal whatever the names.
std::weak_ordering compare_build_depth(const std::filesystem::path& a,
                                       const std::filesystem::path& b);
// Unsigned bytes, a prefix first; no collation.
std::strong_ordering compare_source_part_names(std::string_view a, std::string_view b);
std::strong_ordering compare_identity_member_keys(std::string_view a, std::string_view b);

struct AdjacencyEntry {
  uint64_t listed_node = 0;
  uint64_t edge = 0;
  uint64_t other_node = 0;
};
// By listed node, then edge; the other end never decides.
std::weak_ordering compare_adjacency_entries(const AdjacencyEntry& a, const AdjacencyEntry& b);

}  // namespace kw::storage
