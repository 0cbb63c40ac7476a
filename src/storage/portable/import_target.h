// The directory an import fills: missing or empty, a project that holds nothing but its initial
// generation, or one whose current generation this import's key published already. The target
// is checked and opened in one resolution and stays open for the whole import; the project store
// works inside the opened directory through its descriptor's path, so a component of the
// caller's path swapped for a link after the check never sends the import elsewhere. What the
// import writes there is the store's own layout, never a name taken from the envelope.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/project/file_io.h"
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

// The import target, opened. `root` is where the store works: the descriptor's
// "/proc/self/fd/N/." path, or, where that does not name the opened directory, the checked
// absolute path (then `check_import_target_unmoved` before publication is the guard). Files the
// store writes never record the root, and its messages never name it.
struct OpenedImportTarget {
  std::filesystem::path absolute;  // the caller's path, absolute and normal
  FileDescriptor directory;
  std::filesystem::path root;
  bool by_descriptor = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// Creates a missing target with its missing ancestors, then opens it without following a link
// anywhere on its path.
Result<OpenedImportTarget> open_import_target(const std::filesystem::path& target);

// The caller's path still leads, without a link, to the directory opened: "portable import
// target was replaced during the import" (KW_UNSUPPORTED_FILESYSTEM) otherwise.
Status check_import_target_unmoved(const OpenedImportTarget& target);

// "portable import target was replaced during the import" (KW_UNSUPPORTED_FILESYSTEM).
KwError replaced_import_target_error();

// True when `st` is the opened target directory.
bool is_import_target(const OpenedImportTarget& target, const struct stat& st);

// A project found in the target is recovered first, so the traces of an interrupted import (its
// journal, its locks, its scratch directories) never make the directory unusable.
// `imported_generation` and `transaction_uuid` say which import is asking.
Result<ImportTarget> prepare_import_target(const OpenedImportTarget& target,
                                           const Uuid& imported_generation,
                                           const Uuid& transaction_uuid);

// Test seam: while one lives, descriptor paths count as unusable, as on a system without /proc.
class ScopedDescriptorRootsUnusable final {
 public:
  ScopedDescriptorRootsUnusable();
  ~ScopedDescriptorRootsUnusable();
  ScopedDescriptorRootsUnusable(const ScopedDescriptorRootsUnusable&) = delete;
  ScopedDescriptorRootsUnusable& operator=(const ScopedDescriptorRootsUnusable&) = delete;
};

// True when the tree under `root` is a new project's at `generation`, allowing only the store's
// directories that hold no committed state.
Result<bool> is_pristine_layout(const std::filesystem::path& root, const Uuid& generation,
                                const Uuid& transaction_uuid);

// The names of a directory's entries, ascending by bytes; a name that is not UTF-8 fails.
Result<std::vector<std::string>> list_entry_names(const std::filesystem::path& directory);

}  // namespace kw::storage
