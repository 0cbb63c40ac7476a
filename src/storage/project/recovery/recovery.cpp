#include "storage/project/recovery/recovery.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "storage/project/recovery/generation_reclaim.h"
#include "storage/project/journal.h"
#include "storage/project/machine_files.h"
#include "storage/project/project_checks.h"
#include "storage/project/publication.h"
#include "storage/project/reclaim_removal.h"
#include "storage/project/seen_journal_files.h"
#include "storage/project/storage_errors.h"
#include "storage/project/streamed_participant.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

bool is_unfinished(JournalPhase phase) {
  return phase != JournalPhase::kPublished && phase != JournalPhase::kAborted;
}

bool is_atomic_write_name(std::string_view name) { return name.starts_with(".atomicwrite"); }

// A journal file found settled (PUBLISHED, or ABORTED with nothing left behind) stays settled
// until it is replaced: remembering it spares every later writer lock of this process from
// reading all journals again.
SeenJournalFiles& settled_journals() {
  static SeenJournalFiles instance;
  return instance;
}
[[maybe_unused]] SeenJournalFiles& g_settled_journals_at_load = settled_journals();

struct OrphanCandidate {
  Uuid transaction_uuid{};
  JournalRecord journal;
  std::optional<JournalFileIdentity> identity;  // as seen before it was read
};

// Every generation named on the parent chain from CURRENT; `complete` when the chain was read
// to its root, so absence from `generations` proves a generation was never committed.
struct Ancestry {
  std::set<std::string> generations;
  bool complete = false;
};

enum class Ownership : uint8_t { kOwned, kOther, kUnknown };
enum class CommitState : uint8_t { kCommitted, kNotCommitted, kUnknown };

class Settler final {
 public:
  Settler(const fs::path& root, const GenerationHandle& current,
          const std::optional<Uuid>& own_transaction)
      : root_(root), current_(current), own_(own_transaction) {}

  Result<size_t> run();

 private:
  Result<JournalListing> list_entries(const fs::path& dir);
  Result<std::vector<std::string>> list_names(const fs::path& dir);
  Status load_candidates(const JournalListing& listing);
  const Ancestry& ancestry();
  size_t unfinished_journals_naming(const std::string& generation) const;
  Ownership owner_of(const fs::path& generation_dir, const JournalRecord& journal) const;
  CommitState commit_state(const JournalRecord& journal);
  Result<bool> settle(const OrphanCandidate& candidate);
  Result<bool> settle_unfinished(const Uuid& transaction_uuid, JournalRecord journal);
  Result<bool> roll_back(const Uuid& transaction_uuid, JournalRecord journal);
  Result<bool> clean_aborted(const Uuid& transaction_uuid, const JournalRecord& journal);
  Status remove_trash_entry(const std::string& generation_text);
  Result<bool> transaction_writers_gone();
  Status remove_scratch(const fs::path& dir, const std::vector<std::string>& names);

  const fs::path& root_;
  const GenerationHandle& current_;
  const std::optional<Uuid>& own_;
  std::vector<OrphanCandidate> candidates_;
  std::optional<Ancestry> ancestry_;
};

Result<JournalListing> Settler::list_entries(const fs::path& dir) {
  auto listing = list_journal_directory(dir, settled_journals());
  if (!listing) {
    if (listing.error().code == ENOENT) return JournalListing{};
    return fail(storage_error_from_io(listing.error()));
  }
  std::sort(listing->entries.begin(), listing->entries.end(),
            [](const IdentifiedEntry& a, const IdentifiedEntry& b) { return a.name < b.name; });
  return std::move(*listing);
}

Result<std::vector<std::string>> Settler::list_names(const fs::path& dir) {
  auto entries = list_directory(dir);
  if (!entries) {
    if (entries.error().code == ENOENT) return std::vector<std::string>();
    return fail(storage_error_from_io(entries.error()));
  }
  std::vector<std::string> names;
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());
  return names;
}

Status Settler::load_candidates(const JournalListing& listing) {
  for (const auto& entry : listing.entries) {
    if (entry.published || !entry.identity || settled_journals().contains(*entry.identity)) {
      continue;
    }
    const std::string& name = entry.name;
    if (!name.ends_with(".json")) continue;
    const auto transaction = Uuid::parse(std::string_view(name).substr(0, name.size() - 5));
    if (!transaction || uuid_text(*transaction) + ".json" != name) continue;
    const fs::path path = root_ / "transactions" / name;
    // A journal that cannot be read is nobody's to settle; the begin of its transaction
    // reports it.
    auto journal = read_journal_if_present(path);
    if (!journal || !*journal) continue;
    if ((*journal)->phase == JournalPhase::kPublished) {
      settled_journals().insert(*entry.identity);
      listing.remember_published(settled_journals(), entry);
      continue;
    }
    candidates_.push_back(OrphanCandidate{*transaction, std::move(**journal), entry.identity});
  }
  return ok();
}

const Ancestry& Settler::ancestry() {
  if (ancestry_) return *ancestry_;
  Ancestry out;
  out.generations.insert(uuid_text(current_.generation_uuid));
  std::optional<std::string> parent = current_.manifest->parent_generation_uuid;
  while (true) {
    if (!parent) {
      out.complete = true;
      break;
    }
    if (!out.generations.insert(*parent).second) break;  // a cycle: not a valid chain
    const auto bytes =
        read_bounded_file(root_ / "generations" / *parent / "manifest.json", kManifestReadLimit);
    if (!bytes) break;
    const auto manifest = decode_generation_manifest(*bytes);
    if (!manifest || manifest->generation_uuid != *parent) break;
    parent = manifest->parent_generation_uuid;
  }
  ancestry_ = std::move(out);
  return *ancestry_;
}

size_t Settler::unfinished_journals_naming(const std::string& generation) const {
  return static_cast<size_t>(std::count_if(
      candidates_.begin(), candidates_.end(), [&](const OrphanCandidate& c) {
        return is_unfinished(c.journal.phase) && c.journal.generation_uuid == generation;
      }));
}

// The bytes a transaction's manifest starts with: everything before its capability list.
std::string manifest_header(const JournalRecord& journal) {
  GenerationManifest shape;
  shape.generation_uuid = journal.generation_uuid;
  shape.parent_generation_uuid = journal.parent_generation_uuid;
  shape.transaction_uuid = journal.transaction_uuid;
  const std::string encoded = encode_generation_manifest(shape);
  return encoded.substr(0, encoded.find("\"capabilities\":"));
}

Ownership Settler::owner_of(const fs::path& generation_dir, const JournalRecord& journal) const {
  // Before its manifest is whole a generation directory is only ever made by the Direct attempt
  // of the one transaction whose begin found the UUID free.
  const bool sole_claimant = unfinished_journals_naming(journal.generation_uuid) == 1;
  const auto bytes = read_bounded_file(generation_dir / "manifest.json", kManifestReadLimit);
  if (!bytes) {
    return bytes.error().code == ENOENT && sole_claimant ? Ownership::kOwned : Ownership::kUnknown;
  }
  if (const auto manifest = decode_generation_manifest(*bytes); manifest) {
    if (manifest->generation_uuid != journal.generation_uuid) return Ownership::kUnknown;
    return manifest->transaction_uuid == journal.transaction_uuid ? Ownership::kOwned
                                                                  : Ownership::kOther;
  }
  // A manifest cut short while it was written.
  const std::string header = manifest_header(journal);
  if (bytes->starts_with(header)) return Ownership::kOwned;
  if (header.starts_with(*bytes) && sole_claimant) return Ownership::kOwned;
  return Ownership::kUnknown;
}

CommitState Settler::commit_state(const JournalRecord& journal) {
  // CURRENT only ever names a generation after its transaction's DURABLE record.
  if (journal.phase != JournalPhase::kDurable) return CommitState::kNotCommitted;
  if (!journal.generation_manifest_sha256 || !is_digest_hex(*journal.generation_manifest_sha256)) {
    return CommitState::kUnknown;
  }
  const fs::path manifest_path = root_ / "generations" / journal.generation_uuid / "manifest.json";
  const auto bytes = read_bounded_file(manifest_path, kManifestReadLimit);
  const bool written_by_it = [&] {
    if (!bytes || sha256_hex(sha256(*bytes)) != *journal.generation_manifest_sha256) return false;
    const auto manifest = decode_generation_manifest(*bytes);
    return manifest && manifest->transaction_uuid == journal.transaction_uuid &&
           manifest->generation_uuid == journal.generation_uuid;
  }();
  const Ancestry& chain = ancestry();
  if (chain.generations.contains(journal.generation_uuid)) {
    return written_by_it ? CommitState::kCommitted : CommitState::kUnknown;
  }
  if (chain.complete) return CommitState::kNotCommitted;
  // Every generation's parent was CURRENT when it was published, so the chain is the history of
  // CURRENT: had this transaction committed, its generation would lie between CURRENT and its
  // parent. Reclaimed ancestors end the chain early, but never above a parent an unfinished
  // transaction names.
  if (journal.parent_generation_uuid && chain.generations.contains(*journal.parent_generation_uuid)) {
    return CommitState::kNotCommitted;
  }
  return CommitState::kUnknown;
}

Status Settler::remove_trash_entry(const std::string& generation_text) {
  const fs::path trashed = root_ / "trash" / generation_text;
  if (!stat_no_follow(trashed)) return ok();
  if (auto removed = remove_tree(trashed); !removed)
    return fail(storage_error_from_io(removed.error()));
  return sync_machine_directory(root_ / "trash");
}

Result<bool> Settler::roll_back(const Uuid& transaction_uuid, JournalRecord journal) {
  const fs::path generation_dir = root_ / "generations" / journal.generation_uuid;
  const auto st = stat_no_follow(generation_dir);
  if (!st && st.error().code != ENOENT) return fail(storage_error_from_io(st.error()));
  if (st) {
    if (entry_kind(*st) != EntryKind::kDirectory) return false;
    const Ownership owner = owner_of(generation_dir, journal);
    if (owner == Ownership::kUnknown) return false;
    if (owner == Ownership::kOwned) {
      if (ancestry().generations.contains(journal.generation_uuid)) return false;
      // The exclusive lease lock proves no reader has the generation open and keeps new ones
      // out until it has left generations/.
      HeldLock lease;
      const fs::path lease_path = generation_dir / "lease.lock";
      if (const auto lease_st = stat_no_follow(lease_path); lease_st) {
        auto file = open_regular_file(lease_path);
        if (!file) return false;
        auto outcome = try_lock_exclusive(file->get(), lease_path);
        if (!outcome) return fail(storage_error_from_io(outcome.error()));
        if (*outcome == LockOutcome::kBusy) return false;
        lease = HeldLock(PublicationLockKind::kWriter, std::move(*file));
      } else if (lease_st.error().code != ENOENT) {
        return false;
      }
      KW_ASSIGN_OR_RETURN(const fs::path trash, ensure_machine_directory(root_, "trash"));
      KW_TRY(remove_trash_entry(journal.generation_uuid));
      if (auto moved = rename_path(generation_dir, trash / journal.generation_uuid); !moved) {
        return fail(storage_error_from_io(moved.error()));
      }
      KW_TRY(sync_machine_directory(root_ / "generations"));
      KW_TRY(sync_machine_directory(trash));
    }
  }
  KW_TRY(remove_aborted_attempt(root_, transaction_uuid));
  journal.phase = JournalPhase::kAborted;
  journal.generation_manifest_sha256.reset();
  KW_TRY(write_transaction_journal(journal_path(root_, transaction_uuid), journal));
  KW_TRY(remove_trash_entry(journal.generation_uuid));
  return true;
}

Result<bool> Settler::settle_unfinished(const Uuid& transaction_uuid, JournalRecord journal) {
  switch (commit_state(journal)) {
    case CommitState::kUnknown:
      return false;
    case CommitState::kCommitted:
      KW_TRY(remove_aborted_attempt(root_, transaction_uuid));
      journal.phase = JournalPhase::kPublished;
      KW_TRY(write_transaction_journal(journal_path(root_, transaction_uuid), journal));
      return true;
    case CommitState::kNotCommitted:
      break;
  }
  return roll_back(transaction_uuid, std::move(journal));
}

Result<bool> Settler::clean_aborted(const Uuid& transaction_uuid, const JournalRecord& journal) {
  KW_TRY(remove_trash_entry(journal.generation_uuid));
  KW_TRY(remove_aborted_attempt(root_, transaction_uuid));
  return true;
}

Result<bool> Settler::settle(const OrphanCandidate& candidate) {
  const JournalRecord& journal = candidate.journal;
  const auto generation = Uuid::parse(journal.generation_uuid);
  // A generation UUID that is not canonical text never names a directory of ours.
  if (!generation || uuid_text(*generation) != journal.generation_uuid) return false;
  if (journal.phase == JournalPhase::kAborted &&
      !stat_no_follow(root_ / "trash" / journal.generation_uuid) &&
      !stat_no_follow(root_ / "attempts" / uuid_text(candidate.transaction_uuid))) {
    // Nothing recreates either directory without first rewriting the journal.
    if (candidate.identity) settled_journals().insert(*candidate.identity);
    return false;
  }
  HeldLock owner_lock;
  if (!own_ || *own_ != candidate.transaction_uuid) {
    // A lock file that cannot be opened leaves its transaction to the begin that reuses it.
    auto opened = open_transaction_lock_file(root_, candidate.transaction_uuid);
    if (!opened) return false;
    FileDescriptor file = std::move(*opened);
    // Shared: a settle excludes the transaction's writer, and one that begins meanwhile waits
    // for the settle instead of taking it for another writer of its transaction.
    auto outcome = try_lock_shared(file.get(), root_);
    if (!outcome) return fail(storage_error_from_io(outcome.error()));
    if (*outcome == LockOutcome::kBusy) return false;  // its writer is alive
    owner_lock = HeldLock(PublicationLockKind::kTransaction, std::move(file));
  }
  if (journal.phase == JournalPhase::kAborted) {
    return clean_aborted(candidate.transaction_uuid, journal);
  }
  return settle_unfinished(candidate.transaction_uuid, journal);
}

// A journal's scratch directory belongs to the holder of the writer lock (the caller) or of a
// per-transaction lock; once every per-transaction lock could be taken after the scratch
// directories were listed, none of their writers is left.
Result<bool> Settler::transaction_writers_gone() {
  const fs::path dir = root_ / "locks" / "transactions";
  KW_ASSIGN_OR_RETURN(const auto names, list_names(dir));
  for (const auto& name : names) {
    if (!name.ends_with(".lock")) continue;
    if (own_ && name == uuid_text(*own_) + ".lock") continue;
    auto file = open_writer_lock_file(dir / name);
    if (!file) return false;
    auto outcome = try_lock_shared(file->get(), dir / name);
    if (!outcome || *outcome == LockOutcome::kBusy) return false;
    unlock_ignoring_errors(file->get());
  }
  return true;
}

// A scratch name this process handed to its removal helper (a replaced record's former name)
// goes there; removing it here would only race the helper.
bool stale_scratch(const fs::path& dir, std::string_view name) {
  return is_atomic_write_name(name) && !reclaim_removal_pending(dir / name);
}

Status Settler::remove_scratch(const fs::path& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (stale_scratch(dir, name)) KW_TRY(remove_stale_atomic_write_dir(dir / name));
  }
  return ok();
}

Result<size_t> Settler::run() {
  KW_ASSIGN_OR_RETURN(const auto root_names, list_names(root_));
  KW_ASSIGN_OR_RETURN(const auto journals, list_entries(root_ / "transactions"));
  KW_TRY(load_candidates(journals));
  size_t settled = 0;
  for (const auto& candidate : candidates_) {
    KW_ASSIGN_OR_RETURN(const bool done, settle(candidate));
    if (done) ++settled;
  }
  // CURRENT is replaced only under the writer lock, which the caller holds.
  KW_TRY(remove_scratch(root_, root_names));
  KW_TRY(remove_abandoned_streamed_files(root_));
  KW_TRY(finish_interrupted_reclaims(root_));
  KW_ASSIGN_OR_RETURN(const bool writers_gone, transaction_writers_gone());
  if (writers_gone) {
    std::vector<std::string> transaction_names;
    for (const auto& entry : journals.entries) transaction_names.push_back(entry.name);
    KW_TRY(remove_scratch(root_ / "transactions", transaction_names));
  }
  return settled;
}

// Without any lock: whether a settle could have anything to do. Journals found settled are
// remembered as the settle itself does; a journal in flight counts as unsettled, and the
// settle then finds its writer alive.
Result<bool> anything_unsettled(const fs::path& root) {
  auto root_entries = list_directory(root);
  if (!root_entries) return fail(storage_error_from_io(root_entries.error()));
  for (const auto& entry : *root_entries) {
    if (stale_scratch(root, entry.name)) return true;
  }
  if (auto staged = list_directory(root / kStreamStagingDirectory); staged) {
    if (!staged->empty()) return true;
  } else if (staged.error().code != ENOENT) {
    return fail(storage_error_from_io(staged.error()));
  }
  auto journals = list_journal_directory(root / "transactions", settled_journals());
  if (!journals) {
    if (journals.error().code == ENOENT) return false;
    return fail(storage_error_from_io(journals.error()));
  }
  for (const auto& entry : journals->entries) {
    const std::string& name = entry.name;
    if (!name.ends_with(".json")) {
      if (stale_scratch(root / "transactions", name)) return true;
      continue;
    }
    if (entry.published || !entry.identity || settled_journals().contains(*entry.identity)) {
      continue;
    }
    const fs::path path = root / "transactions" / name;
    auto journal = read_journal_if_present(path);
    if (!journal || !*journal) continue;  // the settle skips it too
    const JournalRecord& record = **journal;
    const bool settled =
        record.phase == JournalPhase::kPublished ||
        (record.phase == JournalPhase::kAborted &&
         !stat_no_follow(root / "trash" / record.generation_uuid) &&
         !stat_no_follow(root / "attempts" / std::string_view(name).substr(0, name.size() - 5)));
    if (!settled) return true;
    settled_journals().insert(*entry.identity);
    if (record.phase == JournalPhase::kPublished) {
      journals->remember_published(settled_journals(), entry);
    }
  }
  return false;
}

}  // namespace

Result<size_t> settle_orphaned_transactions(const fs::path& root, const GenerationHandle& current,
                                            const std::optional<Uuid>& own_transaction) {
  Settler settler(root, current, own_transaction);
  return settler.run();
}

Result<size_t> recover_interrupted_transactions(const fs::path& root_in) {
  fs::path root;
  {
    KW_ASSIGN_OR_RETURN(const GenerationHandle probe, open_project_current(root_in));
    root = probe.root;
  }
  // Most opens find nothing to settle and so never touch the writer lock.
  KW_ASSIGN_OR_RETURN(const bool unsettled, anything_unsettled(root));
  if (!unsettled) return size_t{0};
  KW_ASSIGN_OR_RETURN(const fs::path locks, ensure_machine_directory(root, "locks"));
  KW_ASSIGN_OR_RETURN(FileDescriptor file, open_writer_lock_file(locks / "writer.lock"));
  // Shared, so a writer arriving meanwhile waits for this settle instead of failing; opens
  // settle one at a time under the project root lock their caller holds.
  auto outcome = try_lock_writer_for_settle(file.get(), locks / "writer.lock");
  if (!outcome) return fail(storage_error_from_io(outcome.error()));
  if (*outcome == LockOutcome::kBusy) return size_t{0};
  const HeldLock writer(PublicationLockKind::kWriter, std::move(file));
  KW_ASSIGN_OR_RETURN(const GenerationHandle current, open_project_current(root));
  return settle_orphaned_transactions(root, current);
}

}  // namespace kw::storage
