#include "api/write/graph_publication.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "contract/cancellation.h"
#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "runtime/memory_cap.h"
#include "runtime/side_thread.h"
#include "ir/runtime_catalog_file.h"
#include "storage/project/recovery/current_reopen.h"
#include "storage/project/file_io.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"
#include "storage/project/streamed_participant.h"
#include "storage/records/canonical_json.h"
#include "storage/records/generation_manifest.h"
#include "storage/workspace/captured_workspace.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::api {

namespace {

constexpr std::string_view kMutationDomain = "knotwright-graph-mutation-generation/1";

// Met at the end of a write that may have taken many seconds: what happened and what helps come
// before the text a program matches.
KwError generation_changed() {
  return KwError::validation(
      "another process or engine published to this project meanwhile; open the project again and "
      "run this again: project generation changed before graph publication");
}

// Also when another publication landed while this one waited for the writer lock.
storage::PublisherContext graph_parent_check() {
  storage::PublisherContext context;
  context.parent_changed = generation_changed;
  return context;
}

}  // namespace

Status set_engine_generation(const KnotWright& engine, const Uuid& uuid) {
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    *guard = uuid;
  }
  hold_engine_generation(engine, uuid);
  return ok();
}

Uuid derive_domain_generation_uuid(std::string_view domain, const Uuid& operation_uuid,
                                   const std::vector<storage::RequestParticipant>& participants) {
  Sha256Hasher hasher;
  hasher.update(domain);
  hasher.update(operation_uuid.span());
  hash_request_participants(hasher, participants);
  return uuid_v8_from_digest(hasher.finish());
}

Uuid derive_mutation_generation_uuid(const Uuid& operation_uuid,
                                     const std::vector<storage::RequestParticipant>& participants) {
  return derive_domain_generation_uuid(kMutationDomain, operation_uuid, participants);
}

void hash_request_participants(Sha256Hasher& hasher,
                               const std::vector<storage::RequestParticipant>& participants) {
  static constexpr char kZero[1] = {'\0'};
  for (const auto& p : participants) {
    hasher.update(p.capability_id);
    hasher.update(std::string_view(kZero, 1));
    hasher.update(p.record_family_id);
    hasher.update(std::string_view(kZero, 1));
    hasher.update(std::span<const uint8_t>(storage::participant_content_digest(p)));
  }
}

std::vector<provenance::StatementChange> statement_changes(const MutationLog& mutation_log) {
  using provenance::ProvenanceEventKind;
  std::vector<provenance::StatementChange> out;
  for (const auto& [code, entities] : mutation_log.by_kind) {
    if (entities.empty() || code >= provenance::kProvenanceEventKindCount) continue;
    provenance::StatementChange change;
    change.event_kind = static_cast<ProvenanceEventKind>(code);
    const bool reads = change.event_kind == ProvenanceEventKind::kDelete ||
                       change.event_kind == ProvenanceEventKind::kDetachDelete ||
                       change.event_kind == ProvenanceEventKind::kMergeMatchedNoop;
    // A created relationship reads its endpoint nodes and writes itself.
    const bool endpoints_read = change.event_kind == ProvenanceEventKind::kCreateEdge;
    for (const auto& e : entities) {
      auto& subjects = e.input || reads || (endpoints_read && !e.relationship) ? change.inputs
                                                                                : change.outputs;
      subjects.push_back({e.relationship ? provenance::LineageSubjectKind::kEdge
                                         : provenance::LineageSubjectKind::kNode,
                          e.uuid});
    }
    const auto by_uuid_then_kind = [](const auto& a, const auto& b) {
      return a.uuid != b.uuid ? a.uuid < b.uuid : a.kind < b.kind;
    };
    for (auto* subjects : {&change.inputs, &change.outputs}) {
      // The statement's ledger hands them over in this order as a rule.
      if (!std::is_sorted(subjects->begin(), subjects->end(), by_uuid_then_kind)) {
        std::sort(subjects->begin(), subjects->end(), by_uuid_then_kind);
      }
      subjects->erase(std::unique(subjects->begin(), subjects->end()), subjects->end());
    }
    if (endpoints_read && !mutation_log.ordered_edge_inputs.empty()) {
      const auto& order = mutation_log.ordered_edge_inputs;
      const auto rank = [&](const provenance::ChangeSubject& s) {
        return std::find(order.begin(), order.end(), s.uuid) - order.begin();
      };
      std::stable_sort(change.inputs.begin(), change.inputs.end(),
                       [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    }
    out.push_back(std::move(change));
  }
  return out;
}

namespace {

// The committed participant as a request whose file is linked into the new generation, not read:
// its digest is the manifest's, and the durable step checks the linked file against it before
// anything is published. `inventoried`: the caller has just found the participants tree to hold
// exactly the manifest's files and no link, which is all the path walk would look for.
Result<storage::RequestParticipant> committed_participant(
    const storage::GenerationHandle& current, const storage::ParticipantDescriptor& descriptor,
    bool inventoried = false) {
  std::filesystem::path path;
  if (inventoried) {
    path = current.generation_dir / "participants" / descriptor.relative_path;
  } else {
    KW_ASSIGN_OR_RETURN(path, storage::participant_path(current, descriptor));
  }
  auto digest = storage::parse_sha256_hex(descriptor.content_sha256);
  auto schema = storage::parse_sha256_hex(descriptor.schema_fingerprint);
  auto encoding = storage::parse_participant_encoding(descriptor.encoding);
  if (!digest || !schema) {
    return fail(KwError::validation("committed participant has an invalid digest"));
  }
  if (!encoding) {
    return fail(KwError::validation("committed participant has unsupported encoding"));
  }
  storage::RequestParticipant request;
  request.capability_id = descriptor.capability_id;
  request.capability_version = descriptor.capability_version;
  request.record_family_id = descriptor.record_family_id;
  request.record_version = descriptor.record_version;
  request.encoding = *encoding;
  request.schema_fingerprint = *schema;
  request.row_count = descriptor.row_count;
  request.committed_file =
      storage::CommittedParticipantFile{std::move(path), descriptor.byte_length, *digest};
  return request;
}

Result<std::vector<storage::RequestParticipant>> carry_over(
    const storage::GenerationHandle& current, std::span<const ParticipantName> replaced,
    bool inventoried) {
  std::vector<storage::RequestParticipant> out;
  out.reserve(current.manifest->participants.size() + 3);
  for (const auto& descriptor : current.manifest->participants) {
    const bool skip = std::any_of(replaced.begin(), replaced.end(), [&](const auto& name) {
      return descriptor.capability_id == name.capability_id &&
             descriptor.record_family_id == name.record_family_id;
    });
    if (skip) continue;
    KW_ASSIGN_OR_RETURN(auto request, committed_participant(current, descriptor, inventoried));
    out.push_back(std::move(request));
  }
  return out;
}

Result<std::optional<storage::RequestParticipant>> carry_over_snapshot(
    const storage::GenerationHandle& current, const std::filesystem::path& workspace,
    bool inventoried) {
  for (const auto& descriptor : current.manifest->participants) {
    if (descriptor.capability_id != "graph" || descriptor.record_family_id != "snapshot") continue;
    const auto digest = storage::parse_sha256_hex(descriptor.content_sha256);
    if (!digest || !storage::workspace_holds_snapshot(workspace, *digest, descriptor.byte_length)) {
      return std::nullopt;
    }
    KW_ASSIGN_OR_RETURN(auto request, committed_participant(current, descriptor, inventoried));
    return request;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<storage::RequestParticipant>> carry_over_participants(
    const storage::GenerationHandle& current, std::span<const ParticipantName> replaced) {
  return carry_over(current, replaced, false);
}

Result<std::optional<storage::RequestParticipant>> carry_over_unchanged_snapshot(
    const storage::GenerationHandle& current, const std::filesystem::path& workspace) {
  return carry_over_snapshot(current, workspace, false);
}

namespace {

// The provenance tables of the new generation; none when the project does not record
// provenance.
Result<std::vector<storage::RequestParticipant>> staged_statement_provenance(
    const storage::GenerationHandle& current, bool provenance_enabled,
    std::span<const provenance::StatementChange> changes, const Uuid& operation_uuid,
    int64_t timestamp_micros) {
  if (!provenance_enabled) return std::vector<storage::RequestParticipant>{};
  return provenance::build_statement_provenance(current, changes, operation_uuid, std::nullopt,
                                                timestamp_micros);
}

// The carried participants of `current`, the snapshot and the staged provenance, sorted by
// capability and then family, bytewise.
Result<std::vector<storage::RequestParticipant>> assemble_statement_participants(
    const storage::GenerationHandle& current, storage::StagedParticipant snapshot,
    bool provenance_enabled, std::vector<storage::RequestParticipant> staged_provenance,
    bool inventoried = false) {
  // Only the carried participants are read: the old graph snapshot and provenance tables are
  // replaced, and reading them would make every write cost grow with the graph.
  std::vector<ParticipantName> replaced = {{"graph", "snapshot"}};
  if (provenance_enabled) {
    replaced.push_back({"provenance", "events"});
    replaced.push_back({"provenance", "lineage"});
  }
  KW_ASSIGN_OR_RETURN(auto out, carry_over(current, replaced, inventoried));
  out.push_back(std::move(snapshot));
  for (auto& p : staged_provenance) out.push_back(std::move(p));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.capability_id != b.capability_id) return a.capability_id < b.capability_id;
    return a.record_family_id < b.record_family_id;
  });
  return out;
}

}  // namespace

Result<std::vector<storage::RequestParticipant>> record_statement_provenance(
    const storage::GenerationHandle& current, storage::StagedParticipant snapshot,
    bool provenance_enabled, std::span<const provenance::StatementChange> changes,
    const Uuid& operation_uuid, int64_t timestamp_micros) {
  KW_ASSIGN_OR_RETURN(auto staged,
                      staged_statement_provenance(current, provenance_enabled, changes,
                                                  operation_uuid, timestamp_micros));
  return assemble_statement_participants(current, std::move(snapshot), provenance_enabled,
                                         std::move(staged));
}

Status stage_runtime_catalog_participant(const std::filesystem::path& workspace,
                                         const ir::RuntimeCatalog& catalog) {
  return ir::write_runtime_catalog(workspace, catalog, storage::durable_path(workspace));
}

namespace {

struct PublicationIdentity {
  Uuid operation_uuid;
  std::optional<Uuid> generation_uuid;  // derived from the participants when absent
  int64_t timestamp = 0;
  std::optional<Sha256Digest> operation_fingerprint;  // the request's own when absent
  // Fills in what is known only later, once the snapshot has streamed: a bulk operation's
  // generation comes from a digest of its input that may still be running, and the snapshot
  // does not wait for it.
  std::function<Status(PublicationIdentity&)> complete;
  // False for an operation UUID made for this call alone, which no caller can retry.
  bool replayable = true;
};

constexpr std::string_view kBulkOperationDomain = "knotwright-bulk-graph-operation/1";

// What the caller's input determines of a bulk operation; the staged bytes also carry the
// write time, which a retry after an interrupted attempt does not repeat.
Sha256Digest bulk_operation_fingerprint(std::string_view kind, const Uuid& operation_uuid,
                                        const Uuid& generation_uuid) {
  Sha256Hasher hasher;
  hasher.update(kBulkOperationDomain);
  static constexpr char kZero[1] = {'\0'};
  hasher.update(kind);
  hasher.update(std::string_view(kZero, 1));
  hasher.update(operation_uuid.span());
  hasher.update(generation_uuid.span());
  return hasher.finish();
}

// The current generation to build on: the engine's own handle when it was published or opened
// by the engine and CURRENT still names it (its lease has held it in place since), else the
// project opened afresh.
Result<storage::GenerationHandle> publication_base(const KnotWright& engine,
                                                   const Uuid& expected_parent) {
  if (!engine.pinned && engine.held_generation) {
    storage::GenerationHandle held = engine.held_generation->handle();
    if (held.manifest && held.generation_uuid == expected_parent) {
      return storage::reuse_project_current(held);
    }
  }
  return storage::resolve_current_generation(engine.generation.root);
}

// The engine moves on to the generation just published, keeping its handle for the next
// publication.
Status adopt_published_generation(const KnotWright& engine, storage::GenerationHandle published) {
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    *guard = published.generation_uuid;
  }
  hold_engine_generation(engine, std::move(published));
  return ok();
}

// Captures the workspace, builds the participants and hands them to the project store; the
// engine's generation follows the publication, also one that switched before it failed.
Status publish_workspace(const KnotWright& engine,
                         std::span<const provenance::StatementChange> changes,
                         PublicationIdentity identity, const Uuid& expected_parent,
                         storage::GraphSnapshotAhead* ahead = nullptr) {
  const auto& root = engine.generation.root;
  KW_ASSIGN_OR_RETURN(auto current, publication_base(engine, expected_parent));
  // Taken at every publication, also of a handle kept since the last: the tree may have been
  // changed under it. The carried participants are then found by their paths alone.
  KW_TRY(storage::verify_participant_inventory(current));
  if (current.generation_uuid != expected_parent) {
    return fail(generation_changed());
  }
  KW_ASSIGN_OR_RETURN(auto provenance, storage::find_capability(current, "provenance"));
  const bool provenance_enabled = provenance.has_value();
  // The provenance tables are built while the snapshot streams: neither reads what
  // the other writes. A failure of either is reported as if they had run one after the other,
  // the snapshot first.
  std::optional<Result<std::vector<storage::RequestParticipant>>> staged_provenance;
  std::exception_ptr provenance_thrown;  // raised again here, as if made on this thread
  const auto stage_provenance = [&] {
    try {
      staged_provenance = staged_statement_provenance(current, provenance_enabled, changes,
                                                      identity.operation_uuid, identity.timestamp);
    } catch (...) {
      provenance_thrown = std::current_exception();
    }
  };
  Result<storage::StagedParticipant> snapshot = fail(KwError::execution("snapshot not taken"));
  {
    std::optional<runtime::SideThread> helper;
    // Under a memory cap the tables are built on this thread (see `runtime::memory_capped`).
    if (provenance_enabled && !runtime::memory_capped()) {
      try {
        helper.emplace(runtime::SideThread(stage_provenance));
      } catch (const std::system_error&) {
        // No thread to spare: the tables are built after the snapshot instead.
      }
    }
    KW_ASSIGN_OR_RETURN(auto carried,
                        carry_over_snapshot(current, engine.graph_workspace_path, true));
    std::optional<storage::StagedParticipant> streamed_ahead;
    if (!carried && ahead != nullptr) streamed_ahead = ahead->take(engine.graph_workspace_path);
    if (carried) {
      snapshot = std::move(*carried);
    } else if (streamed_ahead) {
      snapshot = std::move(*streamed_ahead);
    } else {
      snapshot = storage::stream_graph_workspace_snapshot(engine.graph_workspace_path, root);
    }
  }
  if (!snapshot) return fail(snapshot.error());
  // The snapshot takes most of a publication's time; a call cancelled meanwhile stops before
  // anything names the new generation.
  if (CallCancellationScope::requested()) return fail(call_cancelled_error());
  if (identity.complete) KW_TRY(identity.complete(identity));
  if (!staged_provenance && !provenance_thrown) stage_provenance();
  if (provenance_thrown) std::rethrow_exception(provenance_thrown);
  if (!*staged_provenance) return fail(staged_provenance->error());
  // Written to the project on this thread, so the fault seam sees each step, and hashed as they
  // are written; the provenance tables grow with the project's history.
  for (auto& table : **staged_provenance) KW_TRY(storage::stream_participant_bytes(root, table));
  KW_ASSIGN_OR_RETURN(auto participants,
                      assemble_statement_participants(current, std::move(*snapshot),
                                                      provenance_enabled,
                                                      std::move(**staged_provenance), true));
  storage::fill_participant_digests(participants);
  storage::PublicationRequest request;
  request.transaction_uuid = identity.operation_uuid;
  request.capabilities = storage::list_capabilities(current);
  request.generation_uuid = identity.generation_uuid
                                ? *identity.generation_uuid
                                : derive_mutation_generation_uuid(identity.operation_uuid,
                                                                  participants);
  request.participants = std::move(participants);
  request.replayable = identity.replayable;
  const Uuid target = request.generation_uuid;
  // The store begins from the handle the participants were built on rather than opening the
  // project twice more: under its lock the handle stands for the current generation while
  // CURRENT still names it.
  KW_ASSIGN_OR_RETURN(auto staged, storage::stage_participant_file(std::move(current), request,
                                                                   identity.operation_fingerprint));
  if (auto* receipt = std::get_if<storage::PublicationReceipt>(&staged)) {
    return set_engine_generation(engine, receipt->generation_uuid);
  }
  KW_ASSIGN_OR_RETURN(
      auto validated,
      storage::validate_staged_publication(
          std::move(std::get<storage::PublicationTransaction>(staged)), expected_parent,
          graph_parent_check()));
  auto published = storage::publish_and_hold_generation(std::move(validated));
  if (!published) {
    auto now_current = storage::resolve_current_generation(root);
    if (now_current && now_current->generation_uuid == target) {
      KW_TRY(set_engine_generation(engine, target));
    }
    return fail(published.error());
  }
  return adopt_published_generation(engine, std::move(published->generation));
}

Status publish_statement_generation(const KnotWright& engine, const MutationLog& mutation_log,
                                    storage::GraphSnapshotAhead* ahead) {
  PublicationIdentity identity;
  identity.operation_uuid = Uuid::new_v7();
  identity.replayable = false;
  {
    KW_ASSIGN_OR_RETURN(auto clock, engine.lock_clock());
    KW_ASSIGN_OR_RETURN(identity.timestamp, (*clock)->now_micros());
  }
  Uuid expected_parent;
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    expected_parent = *guard;
  }
  return publish_workspace(engine, statement_changes(mutation_log), identity, expected_parent,
                           ahead);
}

}  // namespace

Status publish_bulk_graph_generation(const KnotWright& engine, const MutationLog& mutation_log,
                                     std::string_view operation_kind, const Uuid& operation_uuid,
                                     const Uuid& generation_uuid, const Uuid& expected_parent,
                                     int64_t timestamp_micros) {
  return publish_bulk_graph_generation(engine, statement_changes(mutation_log), operation_kind,
                                       operation_uuid, generation_uuid, expected_parent,
                                       timestamp_micros);
}

Status publish_bulk_graph_generation(const KnotWright& engine,
                                     std::span<const provenance::StatementChange> changes,
                                     std::string_view operation_kind, const Uuid& operation_uuid,
                                     const Uuid& generation_uuid, const Uuid& expected_parent,
                                     int64_t timestamp_micros) {
  return publish_bulk_graph_generation(
      engine, changes, operation_kind, operation_uuid,
      [&generation_uuid]() -> Result<Uuid> { return generation_uuid; }, expected_parent,
      timestamp_micros);
}

Status publish_bulk_graph_generation(const KnotWright& engine,
                                     std::span<const provenance::StatementChange> changes,
                                     std::string_view operation_kind, const Uuid& operation_uuid,
                                     const std::function<Result<Uuid>()>& generation_uuid,
                                     const Uuid& expected_parent, int64_t timestamp_micros) {
  PublicationIdentity identity{operation_uuid, std::nullopt, timestamp_micros, std::nullopt, {}};
  identity.complete = [&](PublicationIdentity& id) -> Status {
    KW_ASSIGN_OR_RETURN(const Uuid uuid, generation_uuid());
    id.generation_uuid = uuid;
    id.operation_fingerprint = bulk_operation_fingerprint(operation_kind, operation_uuid, uuid);
    return ok();
  };
  return publish_workspace(engine, changes, std::move(identity), expected_parent);
}

Status publish_graph_generation(const KnotWright& engine, const MutationLog& mutation_log) {
  return publish_statement_generation(engine, mutation_log, nullptr);
}

Status publish_graph_workspace(const KnotWright& engine) {
  return publish_statement_generation(engine, MutationLog{}, nullptr);
}

Status publish_graph_workspace(const KnotWright& engine, storage::GraphSnapshotAhead& ahead) {
  return publish_statement_generation(engine, MutationLog{}, &ahead);
}

Status check_graph_publication_base(const KnotWright& engine) {
  Uuid expected_parent;
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    expected_parent = *guard;
  }
  KW_ASSIGN_OR_RETURN(const auto current, publication_base(engine, expected_parent));
  if (current.generation_uuid != expected_parent) return fail(generation_changed());
  return ok();
}

}  // namespace kw::api
