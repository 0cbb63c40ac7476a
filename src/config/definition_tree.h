// Reading a definition tree of the repository, checking every file, and digesting its content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "contract/error.h"

namespace kw::config {

// The most a definition file may hold, and so the configuration file too: each is read whole.
inline constexpr uint64_t kDefinitionFileByteBound = 1'048'576;

enum class DefinitionKind : uint8_t { kMigrations, kOntology, kSchemas, kSeeds };

std::string_view definition_kind_label(DefinitionKind kind);

// Lower-case hex SHA-256 over (relative path, 0, u64 big-endian length, bytes) of every file in
// component-wise path order; independent of the order the file system lists entries in.
Result<std::string> definition_tree_digest(const std::filesystem::path& directory,
                                           DefinitionKind kind);

}  // namespace kw::config
