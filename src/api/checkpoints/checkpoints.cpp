/*
 * Creates, deletes and lists named checkpoints through a registry in the project's checkpoints
 * directory. Both mutations start with begin_checkpoint_mutation, look for an earlier use of the
 * operation UUID, change the registry in memory and then commit it. A failure before the commit
 * therefore drops the change along with the in-memory copy. The functions that take an engine
 * supply its project root, and its clock where one is needed, and return Arrow tables.
 */
#include "api/checkpoints/checkpoints.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "api/checkpoints/checkpoint_tables.h"
#include "contract/hashing/sha256.h"
#include "storage/checkpoints/checkpoint_spaces.h"
#include "storage/checkpoints/registry_commit.h"
#include "storage/project/generation_handle.h"
#include "storage/project/recovery/generation_reclaim.h"
#include "storage/project/machine_files.h"

namespace kw::api {

namespace fs = std::filesystem;

namespace {

// Each misuse of an operation UUID in this code ends in this one error code; only the message
// tells the cases apart.
KwError conflict(std::string message) {
  return KwError::project(ProjectErrorCode::kIdempotencyConflict, std::move(message));
}

KwError revision_overflow() {
  return KwError::project(ProjectErrorCode::kResourceLimit, "checkpoint registry revision overflow");
}

// A clock failure comes back as a storage error with the clock's own message, so callers can pass
// it straight on.
Result<int64_t> read_clock(const SystemClock& clock) {
  auto now = clock.now_micros();
  if (!now) return fail(KwError::storage(now.error().message()));
  return *now;
}

// Copies the shared pointer while the guard is held. The copy keeps the clock alive once the guard
// is gone, so a mutation does not hold the clock's lock while it works.
Result<std::shared_ptr<SystemClock>> engine_clock(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_clock());
  return *guard;
}

}  // namespace

const fs::path& engine_project_root(const KnotWright& engine) { return engine.generation.root; }

// The order of steps matters. The locks come before anything in the checkpoints directory is
// touched, recovery comes before the read so that the registry is not read with a commit half
// done, and the sweep comes last because it needs the UUIDs of the active checkpoints.
Result<CheckpointMutation> begin_checkpoint_mutation(const fs::path& project_root) {
  KW_ASSIGN_OR_RETURN(fs::path root, storage::resolve_project_root(project_root));
  KW_ASSIGN_OR_RETURN(storage::CheckpointLockGuard guard, storage::lock_checkpoint_mutation(root));
  KW_ASSIGN_OR_RETURN(fs::path dir, storage::ensure_machine_directory(root, "checkpoints"));
  KW_TRY(storage::recover_checkpoint_registry_txn(dir));
  KW_ASSIGN_OR_RETURN(storage::Registry registry, storage::read_checkpoint_registry(dir));
  std::vector<Uuid> active;
  for (const auto& record : registry.active) active.push_back(record.checkpoint_uuid);
  storage::sweep_checkpoint_spaces(dir, active);
  // The guard moves into the result, so the locks last as long as the CheckpointMutation does. A
  // caller must keep that object until its commit has finished.
  return CheckpointMutation{std::move(root), std::move(dir), std::move(guard), std::move(registry)};
}

// A retry with the same operation UUID and the same request gets a receipt from the stored record
// and commits nothing new. Those lookups must stay ahead of the name and limit checks: otherwise a
// retry would be refused because its own first run had already taken the name.
Result<storage::CheckpointReceipt> create_project_checkpoint(const fs::path& project_root,
                                                             const CheckpointCreateRequest& request,
                                                             const SystemClock& clock) {
  KW_ASSIGN_OR_RETURN(const std::string name, storage::validate_checkpoint_name(request.name));
  KW_TRY(storage::validate_checkpoint_description(request.description));
  KW_ASSIGN_OR_RETURN(CheckpointMutation m, begin_checkpoint_mutation(project_root));
  storage::Registry& registry = m.registry;

  // The digest covers the validated name, the description and the actor as well as the operation
  // UUID, so a retry that changes only the description is a conflict and not a replay.
  const Sha256Digest digest = storage::checkpoint_create_request_digest(
      request.operation_uuid, name, request.description, request.actor_uuid);
  const std::string digest_text = digest_hex(digest);
  for (const auto& record : registry.active) {
    if (record.create_operation_uuid != request.operation_uuid) continue;
    if (record.create_request_sha256 != digest_text) {
      return fail(conflict("checkpoint operation UUID was reused with different canonical request bytes"));
    }
    return storage::receipt_from_active(record);
  }
  // One UUID may serve only one kind of operation, so a UUID already spent on a delete is refused
  // here.
  for (const auto& tombstone : registry.tombstones) {
    if (tombstone.delete_operation_uuid == request.operation_uuid) {
      return fail(conflict("checkpoint operation UUID was already used by delete_checkpoint"));
    }
  }
  // The checkpoint was created by this operation and deleted since. The retry still gets its
  // create receipt, and the checkpoint is not brought back.
  for (const auto& tombstone : registry.tombstones) {
    if (tombstone.checkpoint.create_operation_uuid != request.operation_uuid) continue;
    if (tombstone.checkpoint.create_request_sha256 != digest_text) {
      return fail(conflict(
          "checkpoint create operation UUID was reused with different canonical request bytes"));
    }
    return storage::receipt_from_tombstone_create(tombstone);
  }
  // Only active records are searched, so the name of a deleted checkpoint does not block a create
  // here.
  const bool taken = std::any_of(registry.active.begin(), registry.active.end(),
                                 [&](const auto& record) { return record.name == name; });
  if (taken) {
    return fail(KwError::project(ProjectErrorCode::kCheckpointExists, "checkpoint name already exists"));
  }
  // With 1023 active checkpoints one more may be added; with 1024 the create is refused.
  if (registry.active.size() >= storage::kMaxActiveCheckpoints) {
    return fail(KwError::project(ProjectErrorCode::kResourceLimit, "active checkpoint limit is 1024"));
  }
  // Resolved only after the replay checks, so a retry does not depend on which generation is
  // current now. The handle stays in scope until the function returns, past the commit that makes
  // the registry name this generation.
  KW_ASSIGN_OR_RETURN(const storage::GenerationHandle current,
                      storage::resolve_current_generation(m.root));
  KW_ASSIGN_OR_RETURN(const int64_t now, read_clock(clock));
  // An unsigned counter at its maximum would wrap to 0 without any error, so the mutation stops
  // before the registry is changed.
  if (registry.revision == std::numeric_limits<uint64_t>::max()) return fail(revision_overflow());

  storage::CheckpointCreate create;
  create.create_operation_uuid = request.operation_uuid;
  create.name = name;
  create.description = request.description;
  create.actor_uuid = request.actor_uuid;
  create.generation_uuid = current.generation_uuid;
  // Stored as hex text, which pin_checkpoint_generation parses back into a digest before it opens
  // the generation.
  create.generation_manifest_sha256 = digest_hex(current.manifest_sha256);
  create.created_at = now;
  KW_ASSIGN_OR_RETURN(const storage::CheckpointRecord record,
                      storage::registry_create_checkpoint(registry, create));
  // Durable before the registry names the checkpoint: a crash between leaves a record no
  // checkpoint names, which a retry of the same operation writes again.
  if (const auto spaces = storage::read_current_spaces(m.root)) {
    // If this write fails the create ends before the commit, so the registry does not come to name
    // a checkpoint whose spaces were read but not stored.
    KW_TRY(storage::write_checkpoint_spaces(m.checkpoints_dir, record.checkpoint_uuid, *spaces));
  }
  KW_TRY(storage::commit_checkpoint_registry(m.checkpoints_dir, registry, request.operation_uuid));
  return storage::receipt_from_active(record);
}

// Follows the same pattern as a create, but leaves a tombstone in the registry. The tombstone
// keeps the deleted record and the delete's own UUID and digest, which is what lets later retries
// of either operation be answered.
Result<storage::CheckpointReceipt> delete_project_checkpoint(const fs::path& project_root,
                                                             const CheckpointDeleteRequest& request,
                                                             const SystemClock& clock) {
  KW_ASSIGN_OR_RETURN(const std::string name, storage::validate_checkpoint_name(request.name));
  KW_ASSIGN_OR_RETURN(CheckpointMutation m, begin_checkpoint_mutation(project_root));
  storage::Registry& registry = m.registry;

  const std::string digest_text = digest_hex(
      storage::checkpoint_delete_request_digest(request.operation_uuid, name, request.actor_uuid));
  // Must run before the name lookup: after a successful delete the name is no longer active, and a
  // retry would otherwise be told that it does not exist.
  for (const auto& tombstone : registry.tombstones) {
    if (tombstone.delete_operation_uuid != request.operation_uuid) continue;
    if (tombstone.delete_request_sha256 != digest_text) {
      return fail(conflict(
          "checkpoint delete operation UUID was reused with different canonical request bytes"));
    }
    return storage::receipt_from_tombstone_delete(tombstone);
  }
  const auto created_by_this = [&](const storage::CheckpointRecord& record) {
    return record.create_operation_uuid == request.operation_uuid;
  };
  // Tombstones are searched too, because the UUID of a create stays spent after its checkpoint is
  // deleted.
  const bool used_by_create =
      std::any_of(registry.active.begin(), registry.active.end(), created_by_this) ||
      std::any_of(registry.tombstones.begin(), registry.tombstones.end(),
                  [&](const auto& t) { return created_by_this(t.checkpoint); });
  if (used_by_create) return fail(conflict("checkpoint operation UUID was already used by checkpoint"));

  const auto found = std::find_if(registry.active.begin(), registry.active.end(),
                                  [&](const auto& record) { return record.name == name; });
  if (found == registry.active.end()) {
    return fail(KwError::project(ProjectErrorCode::kCheckpointNotFound, "checkpoint name does not exist"));
  }
  KW_ASSIGN_OR_RETURN(const int64_t now, read_clock(clock));
  if (registry.revision == std::numeric_limits<uint64_t>::max()) return fail(revision_overflow());
  // The registry call takes a position, so the iterator becomes an index: the third active record
  // gives 2. This holds only while the active list is unchanged since the search.
  KW_ASSIGN_OR_RETURN(
      const storage::CheckpointTombstone tombstone,
      storage::registry_delete_checkpoint(registry,
                                          static_cast<size_t>(found - registry.active.begin()),
                                          request.operation_uuid, request.actor_uuid, now));
  // The commit comes before the spaces file is removed. In the other order, a failed commit would
  // leave a checkpoint active with its spaces record gone.
  KW_TRY(storage::commit_checkpoint_registry(m.checkpoints_dir, registry, request.operation_uuid));
  // Nothing reverts to a deleted checkpoint; a record left behind is only unread.
  (void)storage::remove_file(
      storage::checkpoint_spaces_path(m.checkpoints_dir, tombstone.checkpoint.checkpoint_uuid));
  return storage::receipt_from_tombstone_delete(tombstone);
}

Result<std::shared_ptr<arrow::RecordBatch>> checkpoint(const KnotWright& engine,
                                                       const CheckpointCreateRequest& request) {
  KW_ASSIGN_OR_RETURN(const auto clock, engine_clock(engine));
  KW_ASSIGN_OR_RETURN(const auto receipt,
                      create_project_checkpoint(engine_project_root(engine), request, *clock));
  return build_checkpoint_receipt(receipt);
}

Result<std::shared_ptr<arrow::RecordBatch>> delete_checkpoint(const KnotWright& engine,
                                                              const CheckpointDeleteRequest& request) {
  KW_ASSIGN_OR_RETURN(const auto clock, engine_clock(engine));
  // The mutation's locks are released when this call returns, so the reclaim below does not run
  // under them.
  KW_ASSIGN_OR_RETURN(const auto receipt,
                      delete_project_checkpoint(engine_project_root(engine), request, *clock));
  // The deleted checkpoint's generation may now be unreachable; the delete itself has
  // succeeded whatever becomes of this.
  if (const auto root = storage::resolve_project_root(engine_project_root(engine))) {
    (void)storage::reclaim_generations_now(*root);
  }
  return build_checkpoint_receipt(receipt);
}

Result<std::shared_ptr<arrow::RecordBatch>> list_checkpoints(const KnotWright& engine,
                                                             const invocation::PageRequest& page) {
  // Cancellation is optional. It is tested before any work and again once the table is built, so a
  // request cancelled in between returns no page.
  if (page.cancellation != nullptr) KW_TRY(invocation::check_cancellation(*page.cancellation));
  KW_ASSIGN_OR_RETURN(const fs::path root,
                      storage::resolve_project_root(engine_project_root(engine)));
  std::vector<storage::CheckpointRecord> active;
  {
    // The shared lock is held only while the registry is read.
    KW_ASSIGN_OR_RETURN(auto read, storage::open_checkpoint_registry_for_read(
                                       root, storage::checkpoints_directory(root)));
    active = std::move(read.registry.active);
  }
  // Computed from the whole active list and not from one page, then given to both the window
  // lookup and the next token, which ties a token to the list it was issued for.
  const Uuid page_binding = list_page_binding_uuid(active);
  const Uuid request_binding = checkpoint_list_request_binding();
  std::vector<Sha256Digest> cursors;
  cursors.reserve(active.size());
  // One cursor is made for each record in the same order, so the window's positions fit both
  // `cursors` and `active`. The UUID is part of the cursor, so two checkpoints that used the same
  // name at different times can be told apart.
  for (const auto& record : active) {
    const std::string_view uuid_bytes(reinterpret_cast<const char*>(record.checkpoint_uuid.span().data()),
                                      16);
    const std::array<std::string_view, 2> tuple = {record.name, uuid_bytes};
    cursors.push_back(sort_tuple_digest(tuple));
  }
  KW_ASSIGN_OR_RETURN(const auto window,
                      resolve_diff_page_window(kCheckpointListOperation, request_binding, page,
                                               page_binding, cursors));
  const auto token = next_page_token(kCheckpointListOperation, request_binding, page_binding,
                                     page.limit, window, cursors);
  // The window is half open: start 20 and end 30 select the ten records at positions 20 to 29.
  KW_ASSIGN_OR_RETURN(auto table,
                      build_checkpoint_list_table(
                          std::span<const storage::CheckpointRecord>(active).subspan(
                              window.start, window.end - window.start),
                          token));
  if (page.cancellation != nullptr) KW_TRY(invocation::check_cancellation(*page.cancellation));
  return table;
}

}  // namespace kw::api
