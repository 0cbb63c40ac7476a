// Removing what nothing can read any more from an embedding space: the generations that are
// neither active nor the one active before it, once no reader holds them, and the build
// directories of publications that are no longer running.
//
// A reader pins the generation it opened with a shared lock on the generation's directory. A
// reclaim tries that lock exclusively, never waiting, and while it holds it moves the directory
// out of generations/ into the space's .staging/, so a reader that gets its lock afterwards finds
// the generation gone and reads active.json again. The process's removal helper makes the moves
// durable before it removes anything inside the trees, so a crash never leaves a torn
// generation in generations/; whatever a killed process left in .staging/ (and any build
// directory) goes at the next publication of the space or open of the project. A space that
// holds nothing published, which only a publication killed while creating the space leaves,
// goes at the next publication of any space or open of the project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "storage/embeddings/embedding_lock.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

inline constexpr std::string_view kEmbeddingStagingDirectory = ".staging";
// Written by a publication that moves an alias onto the space, between the project publication
// and the catalog write, and removed once its generation is active: after a kill, whoever next
// holds the space's lock makes the generation active when the alias came to name the space, and
// only removes the file otherwise.
inline constexpr std::string_view kPendingActivationFile = "pending-activation.json";

// A shared lock that keeps `generation_dir` in generations/ while it is held; none when there is
// no directory there, or when the one locked is no longer the one the path names (reclaimed
// while the lock was being taken).
std::shared_ptr<const EmbeddingLock> pin_embedding_generation(
    const std::filesystem::path& generation_dir);

// Under the space's publication lock: every build directory of the space (no publication runs)
// and whatever a killed reclaim left in .staging/ go to the removal helper, and the replacement
// temporaries of killed writes are removed (the journal's only while its lock is free). Returns
// how many trees went to the helper.
SearchResult<size_t> sweep_embedding_space(const std::filesystem::path& space_dir);

// Under the space's publication lock, right after a publication made `active` the active
// generation in place of `previous` (none: the space had no active generation). Every other
// generation that no reader pins leaves generations/. Returns how many.
SearchResult<size_t> reclaim_embedding_generations(const std::filesystem::path& space_dir,
                                                   const Sha256Digest& active,
                                                   const std::optional<Sha256Digest>& previous);

enum class SpaceSweep : uint8_t {
  // A publication's: only the spaces that hold nothing published.
  kUnpublishedSpaces,
  // An open's: those, and every other space's builds, staged trees and temporaries.
  kEverything,
};

// Every space that holds nothing published, that no alias names, whose publication lock is free
// at once and whose deletion is not under way, is removed: no active.json and no journal, as a
// publication killed while it created the space leaves it (without its space.json, nor any
// generation). With kEverything, every other space whose lock is free at once is swept. A space
// that holds something published keeps its files, whatever else it lost. Either scope removes
// the catalog temporaries a killed writer left, when the catalog lock is free at once. Best
// effort: what stays goes at a later publication or open.
void sweep_embedding_spaces(const std::filesystem::path& root, SpaceSweep scope);

// Under the space's publication lock, by a publication that created the space and stopped before
// its generation was in place: the space goes as a sweep would take it, unless an alias names it
// or something published is there after all. Best effort, like the sweep.
void remove_space_created_by_publication(const std::filesystem::path& root,
                                         const Sha256Digest& compatibility_id);

}  // namespace kw::storage
