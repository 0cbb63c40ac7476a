// The directory an import fills: missing or empty, a project that holds nothing but its initial
// generation, or one whose current generation this import's key published already. The target
// is checked without following a link, then the project store works inside it by path, as in
// every project it opens: what the import writes there is the store's own layout, never a name
// taken from the envelope.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "contract/error.h"
#include "contract/uuid.h"
#include "storage/project/generation_handle.h"

namespace kw::storage {

struct ImportTargetEmpty {};
// `current` is the initial generation, opened: the import publishes on top of exactly it.
struct ImportTargetPristine {
  GenerationHandle current;
};
// The current generation is the one this key's import publishes: a retry answers the receipt.
struct ImportTargetReplay {
  GenerationHandle current;
};
using ImportTarget = std::variant<ImportTargetEmpty, ImportTargetPristine, ImportTargetReplay>;

// Creates a missing target with its missing ancestors. A project found in the target is
// recovered first, so the traces of an interrupted import (its journal, its locks, its
// scratch directories) never make the directory unusable. `imported_generation` and
// `transaction_uuid` say which import is asking.
Result<ImportTarget> prepare_import_target(const std::filesystem::path& target,
                                           const Uuid& imported_generation,
                                           const Uuid& transaction_uuid);

// True when the tree under `root` is a new project's at `generation`, allowing only the store's
// directories that hold no committed state.
Result<bool> is_pristine_layout(const std::filesystem::path& root, const Uuid& generation,
                                const Uuid& transaction_uuid);

// The names of a directory's entries, ascending by bytes; a name that is not UTF-8 fails.
Result<std::vector<std::string>> list_entry_names(const std::filesystem::path& directory);

}  // namespace kw::storage
