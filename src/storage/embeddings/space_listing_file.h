// What listings found, kept on disk for the next process: embeddings/.space-listing holds, for
// each space read in full before, the identities of its descriptor, active pointer, manifest and
// vectors file and the bytes of the first three. A new process then confirms each space by a few
// file lookups instead of hashing and decoding its vectors. The file is only a shortcut: one that
// is garbled, stale or from elsewhere is ignored (and rewritten by the next listing), and a space
// whose files differ from it in any way is read in full, errors and all.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "contract/hashing/sha256.h"
#include "storage/embeddings/catalog_store.h"

namespace kw::storage {

// The space as the listing file of `root` recorded it, when its files are still those; none
// otherwise.
std::optional<EmbeddingSpaceLineage> find_space_in_listing_file(
    const std::filesystem::path& root, const std::filesystem::path& space_dir,
    const Sha256Digest& compatibility_id);

// A space just read in full as `lineage`: its files are recorded for the next listing file.
void note_space_for_listing_file(const std::filesystem::path& root,
                                 const std::filesystem::path& space_dir,
                                 const EmbeddingSpaceLineage& lineage);

// After a listing of `root` that listed `listed`: the file is written again when it would hold
// something it does not. Failures are ignored; a listing never fails for its shortcut.
void save_space_listing_file(const std::filesystem::path& root,
                             const std::vector<EmbeddingSpaceLineage>& listed);

}  // namespace kw::storage
