#include "api/checkpoints/checkpoint_revert.h"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "api/checkpoints/checkpoint_source.h"
#include "api/checkpoints/checkpoint_tables.h"
#include "api/checkpoints/checkpoints.h"
#include "contract/hashing/sha256.h"
#include "storage/checkpoints/checkpoint_locks.h"
#include "storage/checkpoints/checkpoint_spaces.h"
#include "storage/project/recovery/generation_reclaim.h"
#include "storage/checkpoints/restoration_transition.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"

namespace kw::api {

namespace fs = std::filesystem;

namespace {

// What a revert restores: the values its journal extension records.
struct RevertSource {
  Uuid checkpoint_uuid;
  storage::GenerationHandle generation;
  Uuid prior_current_generation_uuid;
  int64_t restored_at = 0;
  uint64_t registry_revision = 0;
};

Result<Sha256Digest> checkpoint_digest(std::string_view text) {
  auto digest = parse_digest_hex(text);
  if (!digest) return fail(storage::registry_corrupt("checkpoint digest is noncanonical"));
  return *digest;
}

bool by_participant(const storage::RequestParticipant& a, const storage::RequestParticipant& b) {
  if (a.capability_id != b.capability_id) return a.capability_id < b.capability_id;
  return a.record_family_id < b.record_family_id;
}

// Every participant of the source but an old restoration record, each linked from its committed
// file, then the new restoration record.
Result<std::vector<storage::RequestParticipant>> restored_participants(
    const storage::GenerationHandle& source, storage::StagedParticipant restoration) {
  std::vector<storage::RequestParticipant> out;
  for (const auto& descriptor : source.manifest->participants) {
    if (descriptor.capability_id == "workspace" &&
        descriptor.record_family_id == storage::kRestorationTransitionFamily) {
      continue;
    }
    KW_ASSIGN_OR_RETURN(const auto encoding,
                        storage::parse_checkpoint_participant_encoding(descriptor.encoding));
    auto digest = parse_digest_hex(descriptor.content_sha256);
    auto schema = parse_digest_hex(descriptor.schema_fingerprint);
    if (!digest || !schema) {
      return fail(KwError::project(ProjectErrorCode::kProjectCorrupt,
                                   "checkpoint participant digest is invalid"));
    }
    KW_ASSIGN_OR_RETURN(auto path, storage::participant_path(source, descriptor));
    storage::RequestParticipant p;
    p.capability_id = descriptor.capability_id;
    p.capability_version = descriptor.capability_version;
    p.record_family_id = descriptor.record_family_id;
    p.record_version = descriptor.record_version;
    p.encoding = encoding;
    p.schema_fingerprint = *schema;
    p.row_count = descriptor.row_count;
    p.committed_file = storage::CommittedParticipantFile{std::move(path), descriptor.byte_length, *digest};
    out.push_back(std::move(p));
  }
  out.push_back(std::move(restoration));
  std::stable_sort(out.begin(), out.end(), by_participant);
  return out;
}

// The staged inventory is the one asked for, in the store's order.
storage::PublisherContext inventory_check(const std::vector<storage::RequestParticipant>& expected) {
  std::vector<storage::ParticipantDescriptor> described;
  for (const auto& p : expected) described.push_back(storage::describe_participant(p));
  const auto order = [](const storage::ParticipantDescriptor& a, const storage::ParticipantDescriptor& b) {
    return a.relative_path < b.relative_path;
  };
  std::sort(described.begin(), described.end(), order);
  storage::PublisherContext context = storage::parent_check_only("revert");
  context.before_parent_check = [described, order](const storage::PublicationTransaction& t) -> Status {
    auto staged = t.participants;
    std::sort(staged.begin(), staged.end(), order);
    if (staged != described) {
      return fail(KwError::validation("staged revert inventory differs from the checkpoint source"));
    }
    return ok();
  };
  return context;
}

storage::RevertJournalExtension build_extension(const storage::RevertRequest& request,
                                                const RevertSource& source,
                                                const Sha256Digest& request_digest,
                                                const Uuid& restoration_uuid) {
  storage::RevertJournalExtension e;
  e.operation_uuid = request.operation_uuid.to_string();
  e.request_sha256 = digest_hex(request_digest);
  e.checkpoint_uuid = source.checkpoint_uuid.to_string();
  e.checkpoint_name = request.name;
  e.source_generation_uuid = source.generation.generation_uuid.to_string();
  e.source_manifest_sha256 = digest_hex(source.generation.manifest_sha256);
  e.prior_current_generation_uuid = source.prior_current_generation_uuid.to_string();
  e.restored_at = source.restored_at;
  e.reason = request.reason;
  if (request.actor_uuid) e.actor_uuid = request.actor_uuid->to_string();
  e.restoration_uuid = restoration_uuid.to_string();
  e.registry_revision = source.registry_revision;
  return e;
}

// A publication that reported a failure once CURRENT already named its generation did publish:
// the revert answers from CURRENT instead of reporting a committed revert as failed.
Result<storage::PublicationReceipt> publish_or_find(storage::PublicationTransaction validated,
                                                    const fs::path& root, const Uuid& target) {
  auto published = storage::publish_generation(std::move(validated));
  if (published) return published;
  auto current = storage::resolve_current_generation(root);
  if (current && current->generation_uuid == target) {
    return storage::PublicationReceipt{false, Uuid{}, target, current->manifest_sha256};
  }
  return fail(published.error());
}

}  // namespace

Status validate_revert_snapshot(RevertHook& hook, const storage::GenerationHandle& generation) {
  // The facade unpacks the snapshot it will serve; the source checks look at that workspace and
  // read the graph through the facade instead of unpacking the snapshot a second time.
  KW_ASSIGN_OR_RETURN(KnotWright facade,
                      KnotWright::open_project(generation.root, generation, true, hook.write_options,
                                               hook.donor ? &*hook.donor : nullptr));
  KW_TRY(validate_checkpoint_source(generation, &facade));
  hook.replacement.reset();
  hook.replacement.emplace(std::move(facade));
  return ok();
}

Result<RevertOutcome> revert_project_to_checkpoint(const fs::path& project_root,
                                                   const storage::RevertRequest& given,
                                                   const SystemClock& clock, RevertHook& hook) {
  storage::RevertRequest request = given;
  KW_ASSIGN_OR_RETURN(request.name, storage::validate_checkpoint_name(given.name));
  KW_ASSIGN_OR_RETURN(request.reason, storage::validate_revert_reason(given.reason));
  KW_ASSIGN_OR_RETURN(CheckpointMutation m, begin_checkpoint_mutation(project_root));
  const fs::path& root = m.root;
  const Uuid transaction = storage::derive_revert_transaction_uuid(request.operation_uuid);
  KW_ASSIGN_OR_RETURN(storage::GenerationHandle current, storage::resolve_current_generation(root));

  KW_ASSIGN_OR_RETURN(const auto published, storage::find_published_transaction(root, transaction));
  KW_ASSIGN_OR_RETURN(const auto stored, storage::read_journal_revert(root, transaction));
  if (published) {
    if (!stored) {
      return fail(KwError::project(
          ProjectErrorCode::kIdempotencyConflict,
          "revert operation UUID was reused with different canonical request bytes"));
    }
    KW_TRY(storage::check_revert_replay(request, *stored));
    std::optional<storage::GenerationHandle> restored;
    // A revert replayed after its generation was reclaimed answers from its journal alone.
    if (!storage::is_reclaimed_generation(root, published->generation_uuid)) {
      KW_ASSIGN_OR_RETURN(restored, storage::open_pinned_generation(
                                        root, published->generation_uuid,
                                        published->manifest_sha256));
      KW_TRY(validate_revert_snapshot(hook, *restored));
    }
    KW_ASSIGN_OR_RETURN(auto receipt,
                        storage::receipt_from_revert_journal(request.name, request.operation_uuid,
                                                             *stored, published->generation_uuid));
    KW_TRY(storage::hand_off_revert_replay_locks(m.guard));
    const bool still_current = published->generation_uuid == current.generation_uuid;
    return RevertOutcome{std::move(receipt), std::move(restored), still_current};
  }

  RevertSource source;
  if (stored) {
    // Resumed: the interrupted attempt's values, so it publishes under the same identities. The
    // checkpoint need not be active any more.
    KW_ASSIGN_OR_RETURN(source.checkpoint_uuid,
                        storage::parse_revert_journal_uuid(stored->checkpoint_uuid));
    KW_ASSIGN_OR_RETURN(const Uuid generation_uuid,
                        storage::parse_revert_journal_uuid(stored->source_generation_uuid));
    KW_ASSIGN_OR_RETURN(source.prior_current_generation_uuid,
                        storage::parse_revert_journal_uuid(stored->prior_current_generation_uuid));
    KW_ASSIGN_OR_RETURN(const Sha256Digest digest, checkpoint_digest(stored->source_manifest_sha256));
    KW_ASSIGN_OR_RETURN(source.generation,
                        storage::open_pinned_generation(root, generation_uuid, digest));
    source.restored_at = stored->restored_at;
    source.registry_revision = stored->registry_revision;
  } else {
    const auto& active = m.registry.active;
    const auto found = std::find_if(active.begin(), active.end(),
                                    [&](const auto& record) { return record.name == request.name; });
    if (found == active.end()) {
      return fail(KwError::project(ProjectErrorCode::kCheckpointNotFound,
                                   "checkpoint name does not exist"));
    }
    source.checkpoint_uuid = found->checkpoint_uuid;
    KW_ASSIGN_OR_RETURN(const Sha256Digest digest, checkpoint_digest(found->generation_manifest_sha256));
    KW_ASSIGN_OR_RETURN(source.generation,
                        storage::open_pinned_generation(root, found->generation_uuid, digest));
    auto now = clock.now_micros();
    if (!now) return fail(KwError::storage(now.error().message()));
    source.restored_at = *now;
    source.prior_current_generation_uuid = current.generation_uuid;
    source.registry_revision = m.registry.revision;
  }

  const Sha256Digest request_digest = storage::revert_request_digest(
      request.operation_uuid, request.name, source.checkpoint_uuid,
      source.generation.generation_uuid, source.generation.manifest_sha256, request.reason,
      request.actor_uuid);
  const Uuid restoration_uuid =
      storage::derive_restoration_transition_uuid(request.operation_uuid, request_digest);
  const Uuid restored_uuid = storage::derive_restored_generation_uuid(
      transaction, source.checkpoint_uuid, source.generation.generation_uuid,
      source.generation.manifest_sha256, source.prior_current_generation_uuid, source.restored_at,
      request_digest);
  storage::RevertJournalExtension extension =
      build_extension(request, source, request_digest, restoration_uuid);
  if (stored && extension != *stored) {
    return fail(KwError::project(ProjectErrorCode::kIdempotencyConflict,
                                 "revert operation UUID was reused with different canonical request bytes"));
  }

  KW_TRY(validate_revert_snapshot(hook, source.generation));

  storage::RestorationTransition record;
  record.restoration_uuid = restoration_uuid;
  record.checkpoint_uuid = source.checkpoint_uuid;
  record.source_generation_uuid = source.generation.generation_uuid;
  record.source_manifest_sha256 = source.generation.manifest_sha256;
  record.prior_current_generation_uuid = source.prior_current_generation_uuid;
  record.restored_generation_uuid = restored_uuid;
  record.operation_uuid = request.operation_uuid;
  record.actor_uuid = request.actor_uuid;
  record.reason = request.reason;
  record.restored_at = source.restored_at;
  KW_ASSIGN_OR_RETURN(auto restoration, storage::encode_restoration_transition(record));

  storage::PublicationRequest publication;
  publication.transaction_uuid = transaction;
  publication.generation_uuid = restored_uuid;
  publication.capabilities = storage::list_capabilities(source.generation);
  KW_ASSIGN_OR_RETURN(publication.participants,
                      restored_participants(source.generation, std::move(restoration)));

  // What each space serves before the graph goes back: the alignment takes back only a space
  // still serving it, so a publication made meanwhile is neither undone nor marked.
  const auto spaces_before = storage::read_current_spaces(root);

  // writer.lock goes to the publication, which holds it until the new generation is durable and
  // current; the guard keeps only checkpoints.lock from here on.
  KW_ASSIGN_OR_RETURN(storage::FileDescriptor writer, storage::take_writer_lock(m.guard));
  const Uuid parent = current.generation_uuid;
  KW_ASSIGN_OR_RETURN(auto begun, storage::begin_revert_publication(root, std::move(writer),
                                                                    std::move(current), publication,
                                                                    extension));
  storage::PublicationReceipt receipt;
  if (auto* replayed = std::get_if<storage::PublicationReceipt>(&begun)) {
    receipt = *replayed;
  } else {
    KW_ASSIGN_OR_RETURN(
        auto validated,
        storage::validate_staged_publication(std::move(std::get<storage::PendingPublication>(begun)),
                                             parent, inventory_check(publication.participants)));
    KW_ASSIGN_OR_RETURN(receipt, publish_or_find(std::move(validated), root, restored_uuid));
  }

  // Published: nothing from here on may turn the outcome into a failure. The spaces go back
  // with the graph while the checkpoint locks are still held, from what the checkpoint recorded
  // alone. A revert replayed once published returns above without aligning, so no publication
  // made since it is undone; one resumed here aligns only spaces still serving what they did.
  if (auto spaces = storage::read_checkpoint_spaces(m.checkpoints_dir, source.checkpoint_uuid);
      spaces && *spaces && spaces_before) {
    storage::restore_checkpoint_spaces(
        root, **spaces, spaces_before->active,
        hook.replacement ? hook.replacement->graph_workspace_path : fs::path());
  }
  RevertOutcome outcome;
  outcome.receipt.operation = "revert_to_checkpoint";
  outcome.receipt.operation_uuid = request.operation_uuid;
  outcome.receipt.checkpoint_uuid = source.checkpoint_uuid;
  outcome.receipt.name = request.name;
  outcome.receipt.source_generation_uuid = source.generation.generation_uuid;
  outcome.receipt.prior_current_generation_uuid = source.prior_current_generation_uuid;
  outcome.receipt.result_generation_uuid = receipt.generation_uuid;
  outcome.receipt.registry_revision = source.registry_revision;
  outcome.receipt.committed_at = source.restored_at;
  if (auto reopened = storage::open_pinned_generation(root, receipt.generation_uuid,
                                                      receipt.manifest_sha256)) {
    outcome.restored = std::move(*reopened);
  }
  return outcome;
}

Result<std::shared_ptr<arrow::RecordBatch>> revert_to_checkpoint(KnotWright& engine,
                                                                 const storage::RevertRequest& request) {
  if (engine.pinned) {
    return fail(KwError::project(ProjectErrorCode::kReadOnlyView, "checkpoint views are read-only"));
  }
  std::shared_ptr<SystemClock> clock;
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_clock());
    clock = *guard;
  }
  RevertHook hook;
  hook.write_options = engine.write_options;
  if (!engine.graph_workspace_path.empty()) hook.donor = engine.graph_workspace_path;
  KW_ASSIGN_OR_RETURN(RevertOutcome outcome,
                      revert_project_to_checkpoint(engine_project_root(engine), request, *clock, hook));
  auto table = build_checkpoint_receipt(outcome.receipt);
  // A replay whose generation was reclaimed since, or that later work has been published on
  // top of: the engine stays on the project as it is. Taking the revert's generation back would
  // hide that work from its reads and refuse its every later write.
  if (!hook.replacement || !outcome.still_current) return table;

  // The facade validated over the checkpoint's content becomes the engine, under the restored
  // generation's UUID; its write coordinator and caches start fresh.
  KnotWright replacement = std::move(*hook.replacement);
  replacement.pinned = false;
  // No longer the checkpoint's pin: the lease follows the engine's writes from the restored
  // generation on, as for an engine opened on it.
  replacement.held_generation = std::make_shared<HeldGeneration>(Uuid{}, nullptr);
  if (outcome.restored) {
    replacement.held_generation->exchange(outcome.restored->generation_uuid,
                                          std::move(outcome.restored->lease));
    replacement.generation = std::move(*outcome.restored);
  }
  replacement.generation.lease.reset();
  {
    auto [guard, poisoned] = replacement.generation_uuid->lock_mutex();
    static_cast<void>(poisoned);
    *guard = *outcome.receipt.result_generation_uuid;
  }
  hold_engine_generation(replacement, *outcome.receipt.result_generation_uuid);
  replacement.path = engine.path;
  replacement.clock = std::make_shared<NamedMutex<std::shared_ptr<SystemClock>>>(clock);
  replacement.in_memory_root = engine.in_memory_root;
  replacement.reclaim_setting = engine.reclaim_setting;
  replacement.embedding_refresh = engine.embedding_refresh;
  replacement.refresh_worker_active = engine.refresh_worker_active;
  replacement.refresh_worker = engine.refresh_worker;
  replacement.workspace_inconsistent = engine.workspace_inconsistent;
  replacement.refresh_providers = engine.refresh_providers;
  { KnotWright old = std::move(engine); engine = std::move(replacement); }
  // The revert held reclaim off while it ran and the engine it replaced held the generation it
  // left; both are free now. The revert has succeeded whatever becomes of this.
  if (const auto root = storage::resolve_project_root(engine_project_root(engine))) {
    (void)storage::reclaim_generations_now(*root);
  }
  return table;
}

}  // namespace kw::api
