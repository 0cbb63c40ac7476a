#pragma once

#include <cstdint>
#include <filesystem>

#include "contract/error.h"

namespace kw::storage {

// The `topology_generation` of root/topology/generation.json; 0 when the file is missing.
// An unreadable or malformed file is a storage error.
Result<uint64_t> read_topology_generation(const std::filesystem::path& root);

}  // namespace kw::storage
