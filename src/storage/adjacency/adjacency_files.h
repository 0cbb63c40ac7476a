#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "storage/adjacency/csr.h"

namespace kw::storage {

// One manifest row: which CSR file was built from which topology generation.
struct AdjacencyManifestEntry {
  std::string relation_type;
  AdjacencyDirection direction = AdjacencyDirection::kOut;
  uint64_t topology_generation = 0;
  int64_t built_at = 0;  // microseconds since the Unix epoch, UTC
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  bool operator==(const AdjacencyManifestEntry&) const = default;
};

inline constexpr std::string_view kAllRelations = "_all";

std::filesystem::path adjacency_index_dir(const std::filesystem::path& root);
std::filesystem::path adjacency_manifest_path(const std::filesystem::path& root);
// The name is not checked: callers pass "_all", a plain file stem, or a manifest name.
std::filesystem::path adjacency_file_path(const std::filesystem::path& root,
                                          std::string_view relation_type,
                                          AdjacencyDirection direction);

// Arrow IPC file with one batch of `adjacency_list_schema`, replaced whole by a rename.
Status write_csr_file(const std::filesystem::path& path, const CsrAdjacency& csr);
// The length `write_csr_file` gives a CSR of `node_count` rows and `edge_count` entries.
Result<uint64_t> csr_file_size(uint64_t node_count, uint64_t edge_count);
// Reads any number of batches; the result is validated.
Result<CsrAdjacency> read_csr_file(const std::filesystem::path& path);
// Whether the file, mapped and compared buffer by buffer, reads as `csr`: true only when it
// would read back equal to it; false when it differs or could not be compared that way.
bool csr_file_holds(const std::filesystem::path& path, const CsrAdjacency& csr);

Status write_adjacency_manifest(const std::filesystem::path& root,
                                const std::vector<AdjacencyManifestEntry>& entries);
// Entries in file order; a missing manifest gives an empty list.
Result<std::vector<AdjacencyManifestEntry>> read_adjacency_manifest(
    const std::filesystem::path& root);

}  // namespace kw::storage
