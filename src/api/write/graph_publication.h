// A changed graph workspace becomes a new project generation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "api/query/statement_executor.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "provenance/provenance_participants.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::api {

// Moves the engine to `uuid` under the generation UUID lock, and an unpinned engine's lease
// after it.
Status set_engine_generation(const KnotWright& engine, const Uuid& uuid);

// SHA-256 over `domain`, the operation UUID and, per participant in list order, capability, NUL,
// family, NUL and the SHA-256 of its bytes; as a version-8 UUID.
Uuid derive_domain_generation_uuid(std::string_view domain, const Uuid& operation_uuid,
                                   const std::vector<storage::RequestParticipant>& participants);

// `derive_domain_generation_uuid` under "knotwright-graph-mutation-generation/1".
Uuid derive_mutation_generation_uuid(const Uuid& operation_uuid,
                                     const std::vector<storage::RequestParticipant>& participants);

// Per participant in list order: capability, NUL, family, NUL and the SHA-256 of its bytes.
void hash_request_participants(Sha256Hasher& hasher,
                               const std::vector<storage::RequestParticipant>& participants);

struct ParticipantName {
  std::string_view capability_id;
  std::string_view record_family_id;
};

// The participants of `current` in manifest order, but the `replaced` ones, each as its committed
// file: none is read here, and staging links them into the new generation.
Result<std::vector<storage::RequestParticipant>> carry_over_participants(
    const storage::GenerationHandle& current, std::span<const ParticipantName> replaced);

// The graph snapshot of `current` carried over as it is, when the workspace's files are provably
// the ones captured into it; none otherwise, and the snapshot is then taken again.
Result<std::optional<storage::RequestParticipant>> carry_over_unchanged_snapshot(
    const storage::GenerationHandle& current, const std::filesystem::path& workspace);

// The participants of the new generation: those of `current` but its graph snapshot, then the
// new snapshot, sorted by capability and then family, bytewise.
Result<std::vector<storage::RequestParticipant>> record_statement_provenance(
    const storage::GenerationHandle& current, storage::StagedParticipant snapshot,
    bool provenance_enabled, std::span<const provenance::StatementChange> changes,
    const Uuid& operation_uuid, int64_t timestamp_micros);

// The change list of a statement's mutation log: one change per kind in ascending kind order,
// subjects sorted by UUID bytes; deletions and matched merges read their subjects, the other
// kinds write them.
std::vector<provenance::StatementChange> statement_changes(const MutationLog& mutation_log);

// The runtime catalog into the workspace, where the graph snapshot carries it. The caller holds
// the runtime catalog lock.
Status stage_runtime_catalog_participant(const std::filesystem::path& workspace,
                                         const ir::RuntimeCatalog& catalog);

// Refused with a text ending "project generation changed before graph publication" when the
// project's current generation is not the one the engine last saw.
Status publish_graph_generation(const KnotWright& engine, const MutationLog& mutation_log);
Status publish_graph_workspace(const KnotWright& engine);
// The same with a snapshot streamed ahead of the publication, taken when it holds.
Status publish_graph_workspace(const KnotWright& engine, storage::GraphSnapshotAhead& ahead);
// Refused as `publish_graph_workspace` would be, before anything is written: for an operation
// whose files only its publication should make count.
Status check_graph_publication_base(const KnotWright& engine);

// The same with the caller's operation UUID, new generation UUID and timestamp, checked against
// the caller's expected parent instead of the engine's generation. The operation is known by its
// kind ("bulk-node", "bulk-edge"), operation UUID and generation UUID, so a retry after an
// interrupted attempt completes it instead of conflicting with the journal that attempt left.
Status publish_bulk_graph_generation(const KnotWright& engine, const MutationLog& mutation_log,
                                     std::string_view operation_kind, const Uuid& operation_uuid,
                                     const Uuid& generation_uuid, const Uuid& expected_parent,
                                     int64_t timestamp_micros);
Status publish_bulk_graph_generation(const KnotWright& engine,
                                     std::span<const provenance::StatementChange> changes,
                                     std::string_view operation_kind, const Uuid& operation_uuid,
                                     const Uuid& generation_uuid, const Uuid& expected_parent,
                                     int64_t timestamp_micros);
// The same with the generation UUID asked for only once the snapshot has streamed, so a digest
// that yields it runs beside the stream; its failure ends the publication before anything is
// staged.
Status publish_bulk_graph_generation(const KnotWright& engine,
                                     std::span<const provenance::StatementChange> changes,
                                     std::string_view operation_kind, const Uuid& operation_uuid,
                                     const std::function<Result<Uuid>()>& generation_uuid,
                                     const Uuid& expected_parent, int64_t timestamp_micros);

}  // namespace kw::api
