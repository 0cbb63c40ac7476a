#include "storage/project/recovery/generation_reclaim.h"
#include "runtime/fork_safe_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "storage/project/journal.h"
#include "storage/project/machine_files.h"
#include "storage/project/manifest_rules.h"
#include "storage/project/project_checks.h"
#include "storage/project/publication.h"
#include "storage/project/reclaim_removal.h"
#include "storage/project/recovery/recovery.h"
#include "storage/project/seen_journal_files.h"
#include "storage/project/storage_errors.h"
#include "storage/project/streamed_participant.h"
#include "storage/records/checkpoint_registry.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

class ReclaimSettings final {
 public:
  void add(const std::string& root, uint32_t keep) {
    const std::lock_guard lock(mutex_);
    settings_.emplace(root, keep);
  }
  void remove(const std::string& root, uint32_t keep) {
    const std::lock_guard lock(mutex_);
    const auto [first, last] = settings_.equal_range(root);
    for (auto it = first; it != last; ++it) {
      if (it->second == keep) {
        settings_.erase(it);
        return;
      }
    }
  }
  std::optional<uint32_t> of(const std::string& root) {
    const std::lock_guard lock(mutex_);
    std::optional<uint32_t> out;
    const auto [first, last] = settings_.equal_range(root);
    for (auto it = first; it != last; ++it) out = std::max(out.value_or(0), it->second);
    return out;
  }

 private:
  runtime::ForkSafeMutex mutex_;  // "reclaim settings lock"
  std::multimap<std::string, uint32_t> settings_;
};

ReclaimSettings& reclaim_settings() {
  static ReclaimSettings instance;
  return instance;
}
[[maybe_unused]] ReclaimSettings& g_reclaim_settings_at_load = reclaim_settings();

// A journal that was read as PUBLISHED, or ABORTED without a revert, names nothing a reclaim
// must keep, and every later change of it is a new file: remembering such files spares each
// reclaim from reading every journal again.
SeenJournalFiles& idle_journals() {
  static SeenJournalFiles instance;
  return instance;
}
[[maybe_unused]] SeenJournalFiles& g_idle_journals_at_load = idle_journals();

bool canonical_uuid_name(const std::string& name) {
  const auto parsed = Uuid::parse(name);
  return parsed && uuid_text(*parsed) == name;
}

// What the journals ask to keep: generations by name, and the parents down to which the chain
// from CURRENT must stay readable.
struct JournalNeeds {
  std::set<std::string> generations;
  std::set<std::string> chain_parents;
};

Result<JournalNeeds> read_journal_needs(const fs::path& root,
                                       const std::optional<std::string>& published_journal) {
  JournalNeeds needs;
  auto listing = list_journal_directory(root / "transactions", idle_journals());
  if (!listing) {
    if (listing.error().code == ENOENT) return needs;
    return fail(storage_error_from_io(listing.error()));
  }
  for (const auto& entry : listing->entries) {
    // Gone since the listing, or known to ask for nothing: the name is not even looked at.
    if (entry.published || !entry.identity || idle_journals().contains(*entry.identity)) continue;
    const std::string& name = entry.name;
    if (!name.ends_with(".json") || !canonical_uuid_name(name.substr(0, name.size() - 5))) {
      continue;
    }
    // This write's own journal, committed PUBLISHED under the writer lock still held: the file
    // listed under its name is that record.
    if (published_journal && name == *published_journal) {
      listing->remember_published(idle_journals(), entry);
      idle_journals().insert(*entry.identity);
      continue;
    }
    const fs::path path = root / "transactions" / name;
    auto journal = read_journal_if_present(path);
    // A journal that cannot be read may still name anything: nothing is reclaimed.
    if (!journal) return fail(journal.error());
    if (!*journal) continue;
    const JournalRecord& record = **journal;
    if (record.phase == JournalPhase::kPublished) {
      listing->remember_published(idle_journals(), entry);
    }
    if (record.phase == JournalPhase::kPublished ||
        (record.phase == JournalPhase::kAborted && !record.revert)) {
      idle_journals().insert(*entry.identity);
      continue;
    }
    if (record.revert) needs.generations.insert(record.revert->source_generation_uuid);
    if (record.phase == JournalPhase::kAborted) continue;
    needs.generations.insert(record.generation_uuid);
    if (record.parent_generation_uuid) {
      needs.generations.insert(*record.parent_generation_uuid);
      needs.chain_parents.insert(*record.parent_generation_uuid);
    }
  }
  return needs;
}

// Manifests found valid for their directory's name, by file identity: a generation's manifest
// is written once and never changed, so a generation that stays (pinned by a reader, say) is
// not read and decoded again by every later reclaim.
class CheckedManifests final {
 public:
  bool contains(const std::string& name, const JournalFileIdentity& id) {
    const std::lock_guard lock(mutex_);
    const auto it = checked_.find(name);
    return it != checked_.end() && it->second == id;
  }
  void insert(const std::string& name, const JournalFileIdentity& id) {
    const std::lock_guard lock(mutex_);
    if (checked_.size() >= kLimit) checked_.clear();
    checked_[name] = id;
  }
  void erase(const std::string& name) {
    const std::lock_guard lock(mutex_);
    checked_.erase(name);
  }

 private:
  static constexpr size_t kLimit = 4096;
  runtime::ForkSafeMutex mutex_;  // "checked manifests lock"
  std::map<std::string, JournalFileIdentity> checked_;
};

CheckedManifests& checked_manifests() {
  static CheckedManifests* const instance = std::make_unique<CheckedManifests>().release();
  return *instance;
}
[[maybe_unused]] CheckedManifests& g_checked_manifests_at_load = checked_manifests();

// A generation this process has just published was written whole and its manifest read back
// before it went in place: the manifest there now is remembered as checked, so the reclaim that
// removes the generation later does not read and decode it again.
void remember_published_manifest(const fs::path& dir) {
  const fs::path manifest_path = dir / "manifest.json";
  const auto st = stat_no_follow(manifest_path);
  if (st && entry_kind(*st) == EntryKind::kFile) {
    checked_manifests().insert(dir.string(), journal_file_identity(*st));
  }
}

// Its lease file, when a generation directory is found whole: a valid manifest for its own
// UUID, its participants directory and a lease file, opened here (non-blocking, so a FIFO in its
// place cannot hold the open, and never through a link).
std::optional<FileDescriptor> open_complete_generation(const fs::path& dir,
                                                       const std::string& name) {
  const auto st = stat_no_follow(dir);
  if (!st || entry_kind(*st) != EntryKind::kDirectory) return std::nullopt;
  const fs::path manifest_path = dir / "manifest.json";
  const auto manifest_st = stat_no_follow(manifest_path);
  if (!manifest_st || entry_kind(*manifest_st) != EntryKind::kFile) return std::nullopt;
  const JournalFileIdentity identity = journal_file_identity(*manifest_st);
  const std::string key = dir.string();
  if (!checked_manifests().contains(key, identity)) {
    const auto bytes = read_bounded_file(manifest_path, kManifestReadLimit);
    if (!bytes) return std::nullopt;
    if (!load_validated_generation_manifest(*bytes, sha256(*bytes), *Uuid::parse(name))) {
      return std::nullopt;
    }
    // Remembered only when the file read is still the one looked at.
    const auto after = stat_no_follow(manifest_path);
    if (after && journal_file_identity(*after) == identity) {
      checked_manifests().insert(key, identity);
    }
  }
  const auto participants = stat_no_follow(dir / "participants");
  if (!participants || entry_kind(*participants) != EntryKind::kDirectory) return std::nullopt;
  const int fd =
      ::open((dir / "lease.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  FileDescriptor lease(fd);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  return lease;
}

// CURRENT's first `keep` generations, continued down to every parent in `needed`; the whole
// readable chain when some needed parent is not on it.
std::set<std::string> kept_chain(const fs::path& root, const GenerationHandle& current,
                                 uint32_t keep, std::set<std::string> needed) {
  std::set<std::string> chain = {uuid_text(current.generation_uuid)};
  std::vector<std::string> order = {uuid_text(current.generation_uuid)};
  needed.erase(order.front());
  std::optional<std::string> parent = current.manifest->parent_generation_uuid;
  while (parent && (order.size() < keep || !needed.empty())) {
    if (!canonical_uuid_name(*parent) || !chain.insert(*parent).second) break;
    order.push_back(*parent);
    needed.erase(*parent);
    // The last generation kept: what its own parent is matters no more.
    if (order.size() >= keep && needed.empty()) break;
    const auto bytes =
        read_bounded_file(root / "generations" / *parent / "manifest.json", kManifestReadLimit);
    if (!bytes) break;
    const auto manifest = decode_generation_manifest(*bytes);
    if (!manifest || manifest->generation_uuid != *parent) break;
    parent = manifest->parent_generation_uuid;
  }
  return chain;
}


}  // namespace

ReclaimSetting::~ReclaimSetting() { reclaim_settings().remove(root_, keep_); }

std::shared_ptr<const ReclaimSetting> hold_reclaim_setting(const fs::path& root, uint32_t keep) {
  const uint32_t kept = std::max<uint32_t>(keep, 1);
  reclaim_settings().add(root.string(), kept);
  return std::make_shared<const ReclaimSetting>(root.string(), kept);
}

std::optional<uint32_t> reclaim_setting_of(const fs::path& root) {
  return reclaim_settings().of(root.string());
}

namespace {

Result<size_t> reclaim_generations_in(const fs::path& root, const GenerationHandle& current,
                                      uint32_t keep, const PublishedJustNow* published) {
  if (published != nullptr) remember_published_manifest(current.generation_dir);
  // A checkpoint being created, deleted or reverted may be about to name any generation.
  fs::path locks = root / "locks";
  if (published == nullptr) {
    KW_ASSIGN_OR_RETURN(locks, ensure_machine_directory(root, "locks"));
  }
  KW_ASSIGN_OR_RETURN(FileDescriptor checkpoints_lock,
                      open_writer_lock_file(locks / "checkpoints.lock"));
  auto shared = try_lock_shared(checkpoints_lock.get(), locks / "checkpoints.lock");
  if (!shared) return fail(storage_error_from_io(shared.error()));
  if (*shared == LockOutcome::kBusy) return size_t{0};
  const HeldLock checkpoints(PublicationLockKind::kWriter, std::move(checkpoints_lock));

  KW_ASSIGN_OR_RETURN(const Registry registry, read_checkpoint_registry(root / "checkpoints"));
  static const std::optional<std::string> kNoJournal;
  KW_ASSIGN_OR_RETURN(JournalNeeds needs,
                      read_journal_needs(root, published ? published->published_journal
                                                         : kNoJournal));
  std::set<std::string> kept = kept_chain(root, current, keep, needs.chain_parents);
  kept.insert(needs.generations.begin(), needs.generations.end());
  for (const auto& record : registry.active) kept.insert(uuid_text(record.generation_uuid));

  const fs::path generations = root / "generations";
  auto entries = list_directory(generations);
  if (!entries) return fail(storage_error_from_io(entries.error()));
  std::vector<std::string> names;
  for (auto& entry : *entries) {
    if (canonical_uuid_name(entry.name) && !kept.contains(entry.name)) {
      names.push_back(std::move(entry.name));
    }
  }
  if (names.empty()) return size_t{0};
  std::sort(names.begin(), names.end());

  KW_ASSIGN_OR_RETURN(const fs::path staging,
                      ensure_machine_directory(root, fs::path(kStreamStagingDirectory)));
  std::vector<fs::path> staged;
  for (const auto& name : names) {
    const fs::path dir = generations / name;
    auto lease_file = open_complete_generation(dir, name);
    if (!lease_file) continue;
    // Held exclusively until the directory has left generations/: a reader that had opened the
    // lease file gets its lock only then, and finds the generation gone.
    auto outcome = try_lock_exclusive(lease_file->get(), dir / "lease.lock");
    if (!outcome) return fail(storage_error_from_io(outcome.error()));
    if (*outcome == LockOutcome::kBusy) continue;
    const HeldLock lease(PublicationLockKind::kWriter, std::move(*lease_file));
    const fs::path target = staging / (std::string(kReclaimedPrefix) + name);
    KW_TRY(move_into_staging(dir, target));
    checked_manifests().erase(dir.string());
    staged.push_back(target);
  }
  if (staged.empty()) return size_t{0};
  // Nothing waits for the trees to go, nor for the moves to be durable: until they are, a crash
  // leaves the generations whole in generations/, to be reclaimed again.
  const size_t count = staged.size();
  remove_reclaimed_later(generations, std::move(staged));
  return count;
}

}  // namespace

Result<size_t> reclaim_generations(const fs::path& root, const GenerationHandle& current,
                                   uint32_t keep) {
  return reclaim_generations_in(root, current, keep, nullptr);
}

Result<size_t> reclaim_generations(const fs::path& root, const GenerationHandle& current,
                                   uint32_t keep, const PublishedJustNow& published) {
  return reclaim_generations_in(root, current, keep, &published);
}

Result<size_t> reclaim_generations_now(const fs::path& root) {
  const auto keep = reclaim_setting_of(root);
  if (!keep) return size_t{0};
  KW_ASSIGN_OR_RETURN(const fs::path locks, ensure_machine_directory(root, "locks"));
  KW_ASSIGN_OR_RETURN(FileDescriptor file, open_writer_lock_file(locks / "writer.lock"));
  // The settling form, as the recovery of an open takes it: a writer arriving meanwhile waits
  // for this short pass instead of failing busy. Two such passes may meet; each step of one
  // that finds the other's work done fails harmlessly and is left to the next pass.
  auto outcome = try_lock_writer_for_settle(file.get(), locks / "writer.lock");
  if (!outcome) return fail(storage_error_from_io(outcome.error()));
  if (*outcome == LockOutcome::kBusy) return size_t{0};
  const HeldLock writer(PublicationLockKind::kWriter, std::move(file));
  KW_ASSIGN_OR_RETURN(const GenerationHandle current, open_project_current(root));
  // Orphans first: what they settle to decides what they still need.
  KW_TRY(settle_orphaned_transactions(root, current));
  return reclaim_generations(root, current, *keep);
}

bool is_reclaimed_generation(const fs::path& root, const Uuid& generation_uuid) {
  const auto st = stat_no_follow(root / "generations" / uuid_text(generation_uuid));
  return !st && st.error().code == ENOENT;
}

Status finish_interrupted_reclaims(const fs::path& root) {
  const fs::path staging = root / kStreamStagingDirectory;
  auto entries = list_directory(staging);
  if (!entries) {
    if (entries.error().code == ENOENT) return ok();
    return fail(storage_error_from_io(entries.error()));
  }
  std::vector<fs::path> left;
  for (const auto& entry : *entries) {
    if (!entry.name.starts_with(kReclaimedPrefix)) continue;
    if (!canonical_uuid_name(entry.name.substr(kReclaimedPrefix.size()))) continue;
    // One this process handed to its helper goes there; a second remover would only race it.
    if (reclaim_removal_pending(staging / entry.name)) continue;
    left.push_back(staging / entry.name);
  }
  // The helper removes them after the settle returns, as it does the trees a publication
  // reclaims: nothing reads them, and an open need not wait for the file system to free a
  // generation's blocks. A killed reclaim may not have made its moves durable yet: the helper
  // flushes generations/ before anything inside the trees goes.
  remove_reclaimed_later(root / "generations", std::move(left));
  return ok();
}

}  // namespace kw::storage
