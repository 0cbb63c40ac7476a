#include "storage/checkpoints/registry_commit.h"

#include <cerrno>
#include <string>

#include "contract/hashing/sha256.h"
#include "storage/project/storage_errors.h"
#include "storage/records/registry_intent.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

Status sync_checkpoints_dir(const fs::path& dir) {
  if (auto synced = sync_directory_io(dir); !synced) {
    return fail(storage_error_from_io(synced.error()));
  }
  return ok();
}

// A staged name left by an earlier attempt of the same transaction is removed; anything but a
// plain file there is refused.
Status clear_stale_registry_temp(const fs::path& path) {
  if (!path_exists(path)) return ok();
  auto st = stat_no_follow(path);
  if (!st) return fail(registry_io_error(st.error()));
  if (entry_kind(*st) != EntryKind::kFile) {
    return fail(registry_corrupt("checkpoint registry temporary path is linked or special"));
  }
  if (auto removed = remove_file(path); !removed) return fail(registry_io_error(removed.error()));
  return ok();
}

Status write_new_file_synced(const fs::path& path, std::string_view bytes) {
  auto file = create_new_file(path);
  if (!file) return fail(registry_io_error(file.error()));
  if (auto w = write_all(file->get(), bytes, path); !w) return fail(registry_io_error(w.error()));
  if (auto f = fsync_file(file->get(), path); !f) return fail(registry_io_error(f.error()));
  return ok();
}

Status rename_into_place(const fs::path& from, const fs::path& to) {
  if (auto r = rename_path(from, to); !r) return fail(registry_io_error(r.error()));
  return ok();
}

// "Cannot be found" for registry.txn.json means ENOENT and nothing else: an intent hidden by a
// refused lookup must not let a reader skip recovery.
Result<bool> intent_present(const fs::path& dir) {
  auto st = stat_no_follow(dir / "registry.txn.json");
  if (st) return true;
  if (st.error().code == ENOENT) return false;
  return fail(registry_io_error(st.error()));
}

}  // namespace

Status commit_checkpoint_registry(const fs::path& dir, const Registry& next,
                                  const Uuid& transaction_uuid) {
  KW_ASSIGN_OR_RETURN(const std::string bytes, encode_checkpoint_registry(next));
  const std::string next_sha256 = digest_hex(sha256(bytes));
  KW_ASSIGN_OR_RETURN(const auto current, read_registry_state(dir));

  RegistryIntent intent;
  intent.transaction_uuid = transaction_uuid;
  if (current) {
    intent.previous_revision = current->revision;
    intent.previous_sha256 = current->sha256;
  }
  intent.next_revision = next.revision;
  intent.next_sha256 = next_sha256;
  intent.registry_temp = registry_temp_name(transaction_uuid);
  intent.checksum_temp = checksum_temp_name(transaction_uuid);

  const fs::path staged_registry = dir / intent.registry_temp;
  const fs::path staged_checksum = dir / intent.checksum_temp;
  KW_TRY(clear_stale_registry_temp(staged_registry));
  KW_TRY(clear_stale_registry_temp(staged_checksum));
  KW_TRY(write_new_file_synced(staged_registry, bytes));
  KW_TRY(write_new_file_synced(staged_checksum, next_sha256 + "\n"));
  KW_TRY(sync_checkpoints_dir(dir));
  KW_TRY(write_registry_intent(dir, intent));
  // From here on the intent is durable: a failure leaves it for the next reader or mutation.
  KW_TRY(rename_into_place(staged_registry, dir / "registry.json"));
  KW_TRY(rename_into_place(staged_checksum, dir / "registry.json.sha256"));
  KW_TRY(sync_checkpoints_dir(dir));
  if (auto removed = remove_file(dir / "registry.txn.json"); !removed) {
    return fail(registry_io_error(removed.error()));
  }
  return sync_checkpoints_dir(dir);
}

// A staged name of any transaction: ".registry.<uuid>.{json,sha256,txn}.next".
bool is_staged_registry_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".registry.";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view rest = name.substr(kPrefix.size());
  if (rest.size() < 36) return false;
  const auto uuid = Uuid::parse(rest.substr(0, 36));
  if (!uuid || uuid->to_string() != rest.substr(0, 36)) return false;
  const std::string_view suffix = rest.substr(36);
  return suffix == ".json.next" || suffix == ".sha256.next" || suffix == ".txn.next";
}

Status recover_checkpoint_registry_txn(const fs::path& dir) {
  KW_TRY(resolve_registry_intent(dir));
  // With no intent left and the mutation locks held no commit is in flight, so staged files a
  // crash left before its intent existed belong to nobody: they are removed here instead of
  // waiting for a retry of the same transaction that may never come.
  auto entries = list_directory(dir);
  if (!entries) {
    if (entries.error().code == ENOENT) return ok();
    return fail(registry_io_error(entries.error()));
  }
  for (const auto& entry : *entries) {
    if (!is_staged_registry_name(entry.name)) continue;
    const fs::path path = dir / entry.name;
    auto st = stat_no_follow(path);
    if (!st || entry_kind(*st) != EntryKind::kFile) continue;
    if (auto removed = remove_file(path); !removed) return fail(registry_io_error(removed.error()));
  }
  return ok();
}

Result<RegistryRead> open_checkpoint_registry_for_read(const fs::path& root, const fs::path& dir) {
  KW_ASSIGN_OR_RETURN(CheckpointReadLock lock, lock_checkpoint_read(root));
  KW_ASSIGN_OR_RETURN(const bool pending, intent_present(dir));
  if (pending) {
    // Never hold the shared lock while asking for the exclusive ones.
    lock.release();
    {
      KW_ASSIGN_OR_RETURN(const CheckpointLockGuard guard, lock_checkpoint_mutation(root));
      KW_TRY(recover_checkpoint_registry_txn(dir));
    }
    KW_ASSIGN_OR_RETURN(lock, lock_checkpoint_read(root));
  }
  KW_ASSIGN_OR_RETURN(Registry registry, read_checkpoint_registry(dir));
  return RegistryRead{std::move(lock), std::move(registry)};
}

}  // namespace kw::storage
