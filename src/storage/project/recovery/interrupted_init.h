// Recognising and clearing what an interrupted project creation left behind.
#pragma once

#include <filesystem>
#include <optional>

#include "contract/error.h"
#include "storage/project/ids.h"

namespace kw::storage {

// For a root with a valid FORMAT and no CURRENT: refuses anything a crashed creation cannot
// have left, removes every private generation but the newest, strips the newest back to its
// bare directories and returns its UUID. The caller holds the project-root lock.
Result<Uuid> reset_interrupted_generation(const std::filesystem::path& root);

// For a root without CURRENT whose FORMAT is missing or a proper prefix of the marker (a
// creation stopped before or while writing it): the same inspection, at most one private
// generation; removes the partial marker and returns the generation to re-create, if any.
Result<std::optional<Uuid>> reset_interrupted_creation_before_format(
    const std::filesystem::path& root);

Status reset_generation_directory(const std::filesystem::path& generations, const Uuid& uuid);

}  // namespace kw::storage
