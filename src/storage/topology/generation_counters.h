#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "contract/error.h"
#include "storage/topology/staged_files.h"

namespace kw::storage {

struct GenerationCounters {
  uint64_t topology_generation = 0;
  uint64_t search_generation = 0;
  bool operator==(const GenerationCounters&) const = default;
};

std::filesystem::path generation_counters_path(const std::filesystem::path& workspace);
std::filesystem::path node_table_path(const std::filesystem::path& workspace);
std::filesystem::path edge_table_dir(const std::filesystem::path& workspace);
std::filesystem::path node_property_dir(const std::filesystem::path& workspace);
std::filesystem::path edge_property_dir(const std::filesystem::path& workspace);

// Both 0 without a counters file; a file without "search_generation" has it equal to the
// topology generation.
Result<GenerationCounters> read_generation_counters(const std::filesystem::path& workspace);
Result<uint64_t> read_topology_generation(const std::filesystem::path& workspace);
Result<uint64_t> read_search_generation(const std::filesystem::path& workspace);

// The canonical text of the counters file: {"search_generation":S,"topology_generation":T}.
std::string generation_counters_text(const GenerationCounters& counters);

// Adds one to the chosen counters and replaces the counters file (temporary file, flush,
// rename).
Result<GenerationCounters> advance_generation_counters(const std::filesystem::path& workspace,
                                                       bool advance_topology,
                                                       bool advance_search);

// Puts a write's staged tables in place and advances the counters the change concerns: the
// topology generation for the node table or an edge table, the search generation for the node
// table or a node property table. The new counters file is committed with the tables, as the
// last file of one all-or-nothing commit, so a failure anywhere leaves tables and counters as
// they were, and a reader never sees a new number over old tables. A process that dies between
// the renames leaves the commit marker behind (`topology_workspace_torn`); a torn workspace is
// refused here and by the builder until it is restored. Returns the new topology generation
// when it moved.
Result<std::optional<uint64_t>> commit_topology_files(
    StagedList staged, const std::filesystem::path& workspace,
    TopologyFileOps& ops = TopologyFileOps::system());

}  // namespace kw::storage
