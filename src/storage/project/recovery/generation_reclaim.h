// Removing the generations that nothing can read any more.
//
// Kept: CURRENT and as many of its ancestors as the root's setting asks (at least CURRENT and
// its parent by default), the ancestors down to the parent of every unfinished transaction (so
// recovery can still tell whether that transaction committed), the generations unfinished
// transactions name, the source of every revert that is not yet published, every generation a
// checkpoint names, and every generation some handle holds a lease on, in any process. Anything
// else that is found whole (a valid manifest for its own UUID, its lease file and participants)
// is moved under staging/ while its lease is held exclusively, and removed from there; recovery
// removes what a killed reclaim left under staging/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "contract/error.h"
#include "storage/project/generation_handle.h"

namespace kw::storage {

inline constexpr uint32_t kDefaultKeepGenerations = 2;
inline constexpr std::string_view kReclaimedPrefix = "reclaim-";

// A root's reclaim setting, in force while any holder keeps it; with several holders of one
// root the largest number of kept generations wins. A root that nobody holds a setting for is
// never reclaimed.
class ReclaimSetting final {
 public:
  ReclaimSetting(std::string root, uint32_t keep) : root_(std::move(root)), keep_(keep) {}
  ~ReclaimSetting();
  ReclaimSetting(const ReclaimSetting&) = delete;
  ReclaimSetting& operator=(const ReclaimSetting&) = delete;

 private:
  std::string root_;
  uint32_t keep_;
};

// `root` is the canonical project root; `keep` at least 1.
std::shared_ptr<const ReclaimSetting> hold_reclaim_setting(const std::filesystem::path& root,
                                                           uint32_t keep);
std::optional<uint32_t> reclaim_setting_of(const std::filesystem::path& root);

// What the publication that has just made `current` CURRENT found and wrote itself in this
// write, under the writer lock it still holds: its reclaim does not look at it again.
struct PublishedJustNow {
  // The name in transactions/ of the journal it committed as PUBLISHED, where it keeps one.
  std::optional<std::string> published_journal;
};

// The caller holds locks/writer.lock exclusively and `current` was opened under it. Skips the
// whole pass while a checkpoint is being created, deleted or reverted (checkpoints.lock held).
// Returns the number of generations removed.
Result<size_t> reclaim_generations(const std::filesystem::path& root,
                                   const GenerationHandle& current, uint32_t keep);
// The same, right after the publication of `current` (the caller took locks/writer.lock in
// locks/, which it found to be a directory of the project).
Result<size_t> reclaim_generations(const std::filesystem::path& root,
                                   const GenerationHandle& current, uint32_t keep,
                                   const PublishedJustNow& published);

// Under the root's setting, if there is one: takes the writer lock in its settling form without
// waiting (a writer holding it reclaims after its own publication) and reclaims. For an open and for work that
// releases a generation without publishing (a deleted checkpoint).
Result<size_t> reclaim_generations_now(const std::filesystem::path& root);

// Whether a generation that was published is gone from generations/: nothing is there under
// its UUID any more.
bool is_reclaimed_generation(const std::filesystem::path& root, const Uuid& generation_uuid);

// Hands what a killed reclaim left under staging/ to the removal helper; the caller holds the
// writer lock.
Status finish_interrupted_reclaims(const std::filesystem::path& root);

}  // namespace kw::storage
