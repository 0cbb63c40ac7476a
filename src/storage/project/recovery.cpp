/*
 * Brings unfinished transactions to PUBLISHED or ABORTED, with CURRENT deciding which. The
 * project-wide pass takes the writer lock, opens CURRENT under it, clears scratch directories and
 * hands unfinished journals one by one to recover_transaction. That takes the transaction's own
 * lock, unless its caller has it, and picks complete or roll_back. Both write the final phase only
 * after the attempt directory is removed, so a crash before that write leaves the journal
 * unfinished for the next pass.
 */
#include "storage/project/recovery.h"

#include <cerrno>
#include <string>

#include "storage/project/journal.h"
#include "storage/project/machine_files.h"
#include "storage/project/project_checks.h"
#include "storage/project/publication.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

KwError io(const IoError& error) { return KwError::storage(error.text); }

bool is_unfinished(JournalPhase phase) {
  return phase != JournalPhase::kPublished && phase != JournalPhase::kAborted;
}

// A generation directory belongs to the transaction unless a decodable manifest names
// another transaction: every published generation has one, and no other writer runs while
// the writer lock is held.
bool generation_belongs_to(const fs::path& generation_dir, const std::string& transaction_text) {
  const auto bytes = read_bounded_file(generation_dir / "manifest.json", kManifestReadLimit);
  if (!bytes) return true;
  const auto manifest = decode_generation_manifest(*bytes);
  return !manifest || manifest->transaction_uuid == transaction_text;
}

// Does nothing when the entry cannot be found, so it can run before the rename, after the ABORTED
// record and again in a later recovery.
Status remove_trash_entry(const fs::path& root, const std::string& generation_text) {
  const fs::path trashed = root / "trash" / generation_text;
  if (!stat_no_follow(trashed)) return ok();
  if (auto removed = remove_tree(trashed); !removed) return fail(io(removed.error()));
  return sync_machine_directory(root / "trash");
}

// The order carries the crash safety: the generation leaves generations/, the journal turns
// ABORTED, and only then is the tree in trash/ deleted for good. Stopped before the journal write,
// the next recovery starts over; stopped after it, the ABORTED branch of recover_transaction
// deletes the leftover.
Status roll_back(const fs::path& root, const Uuid& transaction_uuid, JournalRecord journal) {
  const fs::path generation_dir = root / "generations" / journal.generation_uuid;
  const auto st = stat_no_follow(generation_dir);
  if (st && entry_kind(*st) == EntryKind::kDirectory &&
      generation_belongs_to(generation_dir, journal.transaction_uuid)) {
    KW_ASSIGN_OR_RETURN(const fs::path trash, ensure_machine_directory(root, "trash"));
    // An earlier rollback of this generation may have stopped after its rename, and a directory
    // cannot be renamed onto one that is not empty.
    KW_TRY(remove_trash_entry(root, journal.generation_uuid));
    // One rename takes the half-made generation out of generations/ whatever its state.
    if (auto moved = rename_path(generation_dir, trash / journal.generation_uuid); !moved) {
      return fail(io(moved.error()));
    }
    // Both parents of the rename are flushed before ABORTED is recorded. Otherwise a power loss
    // could bring the directory back under generations/ beside an ABORTED journal, whose branch
    // looks only in trash/.
    KW_TRY(sync_machine_directory(root / "generations"));
    KW_TRY(sync_machine_directory(trash));
  }
  KW_TRY(remove_aborted_attempt(root, transaction_uuid));
  journal.phase = JournalPhase::kAborted;
  journal.generation_manifest_sha256.reset();
  KW_TRY(write_transaction_journal(journal_path(root, transaction_uuid), journal));
  return remove_trash_entry(root, journal.generation_uuid);
}

Status complete(const fs::path& root, const Uuid& transaction_uuid, JournalRecord journal,
                const GenerationHandle& current) {
  KW_TRY(remove_aborted_attempt(root, transaction_uuid));
  journal.phase = JournalPhase::kPublished;
  journal.generation_manifest_sha256 = sha256_hex(current.manifest_sha256);
  return write_transaction_journal(journal_path(root, transaction_uuid), journal);
}

}  // namespace

Status recover_transaction(const fs::path& root, const Uuid& transaction_uuid,
                           const GenerationHandle& current, bool transaction_lock_held) {
  KW_ASSIGN_OR_RETURN(auto journal, read_journal_if_present(journal_path(root, transaction_uuid)));
  if (!journal) return ok();
  if (journal->phase == JournalPhase::kAborted) {
    // A crash after the ABORTED record may have left the trashed generation behind.
    if (!Uuid::parse(journal->generation_uuid)) return ok();
    return remove_trash_entry(root, journal->generation_uuid);
  }
  if (!is_unfinished(journal->phase)) return ok();
  const auto generation = Uuid::parse(journal->generation_uuid);
  // The journal's own text becomes a directory name under generations/ and trash/, so only the
  // exact spelling uuid_text gives is accepted.
  if (!generation || uuid_text(*generation) != journal->generation_uuid) {
    return fail(corrupt("transaction journal has an invalid generation UUID"));
  }
  // Declared outside the block so that the lock lasts until complete or roll_back has returned.
  HeldLock own_lock;
  if (!transaction_lock_held) {
    KW_ASSIGN_OR_RETURN(FileDescriptor file, open_transaction_lock_file(root, transaction_uuid));
    auto outcome = try_lock_exclusive(file.get(), root);
    if (!outcome) return fail(io(outcome.error()));
    if (*outcome == LockOutcome::kBusy) return ok();  // its writer is alive
    own_lock = HeldLock(PublicationLockKind::kTransaction, std::move(file));
  }
  // If the journal names generation G and CURRENT names G too, the switch took place and only the
  // journal lagged behind; with any other generation in CURRENT, G is rolled back.
  if (current.generation_uuid == *generation) {
    return complete(root, transaction_uuid, std::move(*journal), current);
  }
  return roll_back(root, transaction_uuid, std::move(*journal));
}

Result<size_t> recover_interrupted_transactions(const fs::path& root_in) {
  // This first open serves only to find the root. CURRENT may move before the lock is taken, so
  // the handle used for settling is opened again under it.
  KW_ASSIGN_OR_RETURN(const GenerationHandle probe, open_project_current(root_in));
  const fs::path root = probe.root;
  KW_ASSIGN_OR_RETURN(const fs::path locks, ensure_machine_directory(root, "locks"));
  KW_ASSIGN_OR_RETURN(FileDescriptor file, open_writer_lock_file(locks / "writer.lock"));
  auto outcome = try_lock_exclusive(file.get(), locks / "writer.lock");
  if (!outcome) return fail(io(outcome.error()));
  if (*outcome == LockOutcome::kBusy) return size_t{0};
  const HeldLock writer(PublicationLockKind::kWriter, std::move(file));
  KW_ASSIGN_OR_RETURN(const GenerationHandle current, open_project_current(root));

  for (const fs::path& dir : {root, root / "transactions"}) {
    auto entries = list_directory(dir);
    if (!entries) {
      if (entries.error().code == ENOENT) continue;
      return fail(io(entries.error()));
    }
    for (const auto& entry : *entries) KW_TRY(remove_stale_atomic_write_dir(dir / entry.name));
  }
  auto journals = list_directory(root / "transactions");
  if (!journals) {
    if (journals.error().code == ENOENT) return size_t{0};
    return fail(io(journals.error()));
  }
  size_t settled = 0;
  for (const auto& entry : *journals) {
    if (!entry.name.ends_with(".json")) continue;
    const auto transaction = Uuid::parse(entry.name.substr(0, entry.name.size() - 5));
    if (!transaction || uuid_text(*transaction) + ".json" != entry.name) continue;
    auto journal = read_journal_if_present(root / "transactions" / entry.name);
    // A journal that is gone or cannot be read is passed over, so it does not keep the others from
    // being settled.
    if (!journal || !*journal || !is_unfinished((*journal)->phase)) continue;
    KW_TRY(recover_transaction(root, *transaction, current));
    ++settled;
  }
  return settled;
}

}  // namespace kw::storage
