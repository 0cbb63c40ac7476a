// A generation as the logical records a checkpoint diff compares: graph nodes and edges, the
// workspace files, and one record per row of every registered knowledge, epistemic, valid-time
// and provenance table, each participant checked against its family's registered contract.
#pragma once

#include <arrow/type_fwd.h>

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/checkpoints/checkpoint_tables.h"
#include "contract/cancellation.h"
#include "contract/error.h"
#include "contract/fingerprint.h"
#include "contract/sha256.h"
#include "contract/uuid.h"
#include "storage/project/generation_handle.h"
#include "knowledge/table_spec.h"
#include "storage/project/participants.h"

namespace kw::api {

class KnotWright;

struct LogicalRecordKey {
  std::string scope;
  std::string record_family_id;
  Sha256Digest record_identity_fingerprint{};
  friend auto operator<=>(const LogicalRecordKey&, const LogicalRecordKey&) = default;
};

struct LogicalRecordValue {
  std::optional<Uuid> record_uuid;
  Sha256Digest record_fingerprint{};
};

using LogicalRecordMap = std::map<LogicalRecordKey, LogicalRecordValue>;

std::string_view scope_of_participant(std::string_view capability_id,
                                      std::string_view record_family_id);

using ParticipantKey = std::tuple<std::string, std::string, std::string>;
// (scope name, capability, family) of every participant in the scope; a later equal key wins.
std::map<ParticipantKey, storage::ParticipantSummary> participants_by_scope(
    const storage::GenerationHandle& generation, CheckpointDiffScope scope);

// Every logical record of the generation's participants in the scope. Reads only. Without
// `graph_records` the graph snapshot is left out: a caller that verifies the unpacked snapshot
// itself need not decode every node and edge again. With `graph_engine`, an engine already open
// over this generation's unpacked snapshot, the graph is read through it rather than through a
// private engine that would unpack the snapshot again. With `unreadable_source` (a caller that
// is not a checkpoint operation), the texts name what it checks: a table that does not read is
// "{unreadable_source} has an unreadable {capability}@{family} participant" rather than "invalid
// checkpoint parquet: " and the reader's own text, a contract or row count that disagrees is
// "{unreadable_source} participant contract mismatch for {capability}@{family}" and
// "{unreadable_source} participant row count does not match its manifest".
Result<LogicalRecordMap> collect_logical_records(const storage::GenerationHandle& generation,
                                                 CheckpointDiffScope scope,
                                                 const CancellationToken* cancellation,
                                                 bool graph_records = true,
                                                 const KnotWright* graph_engine = nullptr,
                                                 std::string_view unreadable_source = {});

// The records of one batch of a family's table whose schema was checked already: identity and
// record fingerprints of each row, its UUID when the family has a UUID column.
Status collect_batch_records(const knowledge::KnowledgeTableSpec& spec,
                             FingerprintDomain record_domain, const arrow::RecordBatch& batch,
                             std::string_view scope, const CancellationToken* cancellation,
                             LogicalRecordMap& out);

}  // namespace kw::api
