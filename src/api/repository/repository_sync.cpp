/*
 * Compares digests of the repository's declared inputs with the snapshot stored in the committed
 * generation and, on a difference, publishes a generation that holds a new snapshot.
 * sync_repository inspects the working tree, opens the current generation and returns early for a
 * check or a match. Otherwise it hands the open generation to publish_repository_sync, which
 * carries the other participants over, stages the new set and publishes it on top of the
 * generation that was compared. The tree is inspected again during validation, because nothing
 * here locks it against edits.
 */
#include "api/repository/repository_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "api/write/graph_publication.h"
#include "config/config_validation.h"
#include "config/definition_tree.h"
#include "config/repository_files.h"
#include "config/repository_snapshot_checks.h"
#include "config/resolved_config.h"
#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "storage/project/generation_handle.h"
#include "storage/project/recovery/generation_reclaim.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication/workspace_participants.h"

namespace kw::api {
namespace fs = std::filesystem;

namespace {

// Keeps the generation open beside its decoded snapshot, so a publication builds on the same
// generation the comparison used. An empty snapshot means that the generation has no such
// participant, which sync_repository treats as drift.
struct RecordedSnapshot final {
  storage::GenerationHandle generation;
  std::optional<storage::WorkspaceRepositorySnapshot> snapshot;
};

Result<RecordedSnapshot> read_recorded_snapshot(const config::RepositoryContext& context) {
  RecordedSnapshot recorded;
  KW_ASSIGN_OR_RETURN(recorded.generation, storage::open_project_current(context.state_dir));
  KW_TRY(storage::verify_participant_inventory(recorded.generation));
  KW_ASSIGN_OR_RETURN(const auto participant,
                      storage::find_participant(recorded.generation, "workspace",
                                                "repository_snapshot"));
  if (participant) {
    KW_ASSIGN_OR_RETURN(recorded.snapshot,
                        storage::read_workspace_repository_snapshot(participant->bytes));
  }
  return recorded;
}

// The operation and actor UUIDs are not compared: the same inputs published by someone else still
// count as recorded. The lists compare element by element, so this relies on
// inspect_repository_snapshot producing a fixed order.
bool records(const storage::WorkspaceRepositorySnapshot& snapshot,
             const RepositorySnapshotInputs& inputs) {
  return snapshot.resolved_config_sha256 == inputs.resolved_config_sha256 &&
         snapshot.definitions == inputs.definitions && snapshot.sources == inputs.sources &&
         snapshot.git == inputs.git;
}

KwError idempotency_conflict(std::string message) {
  return KwError::project(ProjectErrorCode::kIdempotencyConflict, std::move(message));
}

Uuid derive_sync_generation_uuid(const Uuid& operation_uuid,
                                 const std::vector<storage::RequestParticipant>& participants) {
  return derive_domain_generation_uuid(kRepositorySyncGenerationDomain, operation_uuid,
                                       participants);
}

Result<RepositorySyncOutcome> publish_repository_sync(const config::RepositoryContext& context,
                                                      storage::GenerationHandle committed,
                                                      const RepositorySnapshotInputs& inputs,
                                                      const Uuid& operation_uuid,
                                                      const std::optional<Uuid>& actor_uuid) {
  storage::WorkspaceRepositorySnapshot snapshot;
  snapshot.contract_version = 1;
  snapshot.resolved_config_sha256 = inputs.resolved_config_sha256;
  snapshot.definitions = inputs.definitions;
  snapshot.sources = inputs.sources;
  snapshot.git = inputs.git;
  snapshot.operation_uuid = operation_uuid;
  snapshot.actor_uuid = actor_uuid;
  KW_ASSIGN_OR_RETURN(storage::RequestParticipant staged,
                      storage::workspace_repository_snapshot_participant(snapshot));
  // The hex digest is taken now because `staged` is moved into the participant list below, while
  // the check before publication still needs it.
  staged.content_sha256 = sha256(staged.bytes);
  const std::string snapshot_sha256 = digest_hex(*staged.content_sha256);

  // The other participants are taken over as their committed files, by link, never read.
  const std::array<ParticipantName, 1> replaced = {
      ParticipantName{"workspace", "repository_snapshot"}};
  KW_ASSIGN_OR_RETURN(std::vector<storage::RequestParticipant> participants,
                      carry_over_participants(committed, replaced));
  participants.push_back(std::move(staged));
  // The snapshot was appended last, so the list is put in order by capability, then record family,
  // before the generation UUID is derived from it. For example, (workspace, a) comes before
  // (workspace, repository_snapshot).
  std::stable_sort(participants.begin(), participants.end(), [](const auto& a, const auto& b) {
    if (a.capability_id != b.capability_id) return a.capability_id < b.capability_id;
    return a.record_family_id < b.record_family_id;
  });

  // Copied out because `committed` is emptied before staging, and the receipt and parent checks
  // need the UUID after that.
  const Uuid prior = committed.generation_uuid;
  // A repository that only syncs has no engine holding a reclaim setting for it: the sync holds
  // the default one, so its publication reclaims as an engine's write does.
  const auto reclaim_setting =
      storage::hold_reclaim_setting(committed.root, storage::kDefaultKeepGenerations);
  storage::PublicationRequest publication;
  publication.transaction_uuid = operation_uuid;
  // Derived while the local list still holds the participants; just below they are moved into the
  // request. The capabilities likewise have to be read before the handle is dropped.
  publication.generation_uuid = derive_sync_generation_uuid(operation_uuid, participants);
  publication.capabilities = storage::list_capabilities(committed);
  publication.participants = std::move(participants);
  // The store takes its own lease on the generation it builds on.
  committed = storage::GenerationHandle{};

  RepositorySyncOutcome outcome;
  outcome.status = RepositorySyncStatus::kPublished;
  outcome.prior_generation_uuid = prior;
  outcome.requested_operation_uuid = operation_uuid;
  outcome.snapshot_operation_uuid = operation_uuid;
  outcome.snapshot_actor_uuid = actor_uuid;
  outcome.inputs = inputs;

  auto staging = storage::stage_participant_file(context.state_dir, publication);
  if (!staging) {
    // The journal knows this operation with other content: the key was reused after the
    // repository changed, which is no replay.
    if (staging.error().is_project(ProjectErrorCode::kIdempotencyConflict)) {
      return fail(idempotency_conflict(
          "repository sync operation UUID was reused with different repository inputs"));
    }
    return fail(staging.error());
  }
  // Staging yields either a receipt, which ends the sync without publishing, or a transaction to
  // carry on with. A receipt is accepted only if it names the generation that was opened as
  // current; an operation whose generation has since been superseded fails instead of being
  // reported as the present state.
  if (auto* receipt = std::get_if<storage::PublicationReceipt>(&*staging)) {
    if (receipt->generation_uuid != prior) return fail(config::sync_generation_not_authoritative());
    outcome.generation_uuid = receipt->generation_uuid;
    outcome.idempotent_replay = receipt->replayed;
    return outcome;
  }
  // The callbacks capture locals of this function by reference, so they must not be kept beyond
  // it.
  storage::PublisherContext checks;
  checks.before_parent_check = [&](const storage::PublicationTransaction& transaction) {
    return config::check_repository_snapshot_participant(transaction.participants,
                                                         snapshot_sha256);
  };
  checks.parent_changed = [] {
    return KwError::validation("project generation changed before repository sync publication");
  };
  // Inspects the inputs a second time and refuses on a difference. If an edit changes the digest
  // of the schemas directory after the first inspection, the two results no longer match, and the
  // snapshot would otherwise record a state that the tree has left.
  checks.after_parent_check = [&](const storage::PublicationTransaction&) -> Status {
    KW_ASSIGN_OR_RETURN(const RepositorySnapshotInputs again, inspect_repository_snapshot(context));
    if (!(again == inputs)) {
      return fail(KwError::validation("repository definitions changed during sync"));
    }
    return ok();
  };
  KW_ASSIGN_OR_RETURN(
      auto validated,
      storage::validate_staged_publication(
          std::move(std::get<storage::PublicationTransaction>(*staging)), prior, checks));
  KW_ASSIGN_OR_RETURN(const storage::PublicationReceipt published,
                      storage::publish_generation(std::move(validated)));
  outcome.generation_uuid = published.generation_uuid;
  outcome.idempotent_replay = published.replayed;
  return outcome;
}

}  // namespace

std::string_view repository_sync_status_name(RepositorySyncStatus status) {
  switch (status) {
    case RepositorySyncStatus::kInSync:
      return "in_sync";
    case RepositorySyncStatus::kDrift:
      return "drift";
    case RepositorySyncStatus::kPublished:
      return "published";
  }
  return "drift";
}

Result<RepositorySnapshotInputs> inspect_repository_snapshot(
    const config::RepositoryContext& context) {
  KW_ASSIGN_OR_RETURN(const config::ProjectConfig project_config,
                      config::load_project_config(context));
  RepositorySnapshotInputs inputs;
  {
    KW_ASSIGN_OR_RETURN(const nlohmann::json resolved,
                        config::build_resolved_config(project_config));
    auto digest = config::resolved_config_sha256(resolved);
    if (!digest) {
      return fail(KwError::validation("cannot encode resolved config: " +
                                      std::string(digest.error().message())));
    }
    inputs.resolved_config_sha256 = std::move(*digest);
  }
  // The pointers refer into project_config, which outlives the loop. The order of this table
  // becomes the order of inputs.definitions, and stored snapshots are compared with it position by
  // position, so reordering the rows would make unchanged repositories report drift.
  const std::array<std::pair<config::DefinitionKind, const std::string*>, 4> kinds = {{
      {config::DefinitionKind::kMigrations, &project_config.project.migrations},
      {config::DefinitionKind::kOntology, &project_config.project.ontology},
      {config::DefinitionKind::kSchemas, &project_config.project.schemas},
      {config::DefinitionKind::kSeeds, &project_config.project.seeds},
  }};
  for (const auto& [kind, declared] : kinds) {
    KW_ASSIGN_OR_RETURN(const fs::path directory,
                        config::resolve_repository_path(context, *declared));
    KW_ASSIGN_OR_RETURN(const auto info, config::stat_if_present(directory));
    // A missing path and a path that is not a directory are both refused here, so neither reaches
    // the digest as though it were an empty tree.
    if (!info || !S_ISDIR(info->st_mode)) {
      return fail(KwError::validation("declared definition directory is missing: " + *declared));
    }
    KW_ASSIGN_OR_RETURN(std::string digest, config::definition_tree_digest(directory, kind));
    inputs.definitions.push_back(storage::WorkspaceRepositoryDefinitionDigest{
        std::string(config::definition_kind_label(kind)), std::move(digest)});
  }
  for (const config::Source& source : project_config.sources) {
    inputs.sources.push_back(storage::WorkspaceRepositorySourceDigest{source.id, source.sha256});
  }
  // Sorting by id keeps the order in the configuration file out of this list: sources b, a and a,
  // b give the same result.
  std::stable_sort(inputs.sources.begin(), inputs.sources.end(),
                   [](const auto& a, const auto& b) { return a.source_id < b.source_id; });
  KW_ASSIGN_OR_RETURN(inputs.git, storage::read_git_provenance(context.root, context.git));
  return inputs;
}

Result<RepositorySyncOutcome> sync_repository(const config::RepositoryContext& context,
                                              const RepositorySyncRequest& request) {
  KW_ASSIGN_OR_RETURN(const RepositorySnapshotInputs inputs, inspect_repository_snapshot(context));
  KW_ASSIGN_OR_RETURN(RecordedSnapshot recorded, read_recorded_snapshot(context));

  RepositorySyncOutcome outcome;
  outcome.prior_generation_uuid = recorded.generation.generation_uuid;
  outcome.generation_uuid = recorded.generation.generation_uuid;
  outcome.inputs = inputs;
  if (recorded.snapshot) {
    outcome.snapshot_operation_uuid = recorded.snapshot->operation_uuid;
    outcome.snapshot_actor_uuid = recorded.snapshot->actor_uuid;
  }

  // Matching inputs end here without a publication, even under a new operation UUID; the snapshot
  // UUIDs then still name the operation that recorded them.
  if (recorded.snapshot && records(*recorded.snapshot, inputs)) {
    outcome.status = RepositorySyncStatus::kInSync;
    if (request.check) return outcome;
    outcome.requested_operation_uuid = request.operation_uuid;
    if (request.operation_uuid && *request.operation_uuid == recorded.snapshot->operation_uuid) {
      // A repeated UUID counts as a replay only with the same actor. An absent actor differs from
      // a present one, so a retry that leaves out the original actor is a conflict.
      if (request.actor_uuid != recorded.snapshot->actor_uuid) {
        return fail(idempotency_conflict(
            "repository sync operation UUID was reused with a different actor identity"));
      }
      outcome.idempotent_replay = true;
    }
    return outcome;
  }

  // Reached for a differing snapshot and for none at all. A check returns drift as a successful
  // result, so callers have to look at the status.
  outcome.status = RepositorySyncStatus::kDrift;
  if (request.check) return outcome;
  if (!request.operation_uuid) {
    return fail(KwError::validation("sync drift requires an explicit operation UUID"));
  }
  if (request.operation_uuid->is_nil()) {
    return fail(KwError::validation("sync operation UUID must not be nil"));
  }
  if (request.actor_uuid && request.actor_uuid->is_nil()) {
    return fail(KwError::validation("sync actor UUID must not be nil"));
  }
  return publish_repository_sync(context, std::move(recorded.generation), inputs,
                                 *request.operation_uuid, request.actor_uuid);
}

}  // namespace kw::api
