// A generation as the logical records a checkpoint diff compares: graph nodes and edges, the
// workspace files, and one record per row of every registered knowledge, epistemic, valid-time
// and provenance table, each participant checked against its family's registered contract.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <compare>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/checkpoints/checkpoint_tables.h"
#include "api/checkpoints/kept_record.h"
#include "api/checkpoints/sorted_runs.h"
#include "contract/cancellation.h"
#include "contract/error.h"
#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "storage/project/generation_handle.h"
#include "knowledge/table_spec.h"
#include "storage/project/publication/participants.h"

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

// The records of one (scope, family): sorted by its order, no identity twice.
struct RecordSegment {
  std::string scope;
  std::string family;
  RecordOrder order = RecordOrder::kIdentity;
  bool any_uuid = false;
  SortedRun<KeptRecord> records;
};

// A generation's records under one scope, its segments in (scope, family) order.
struct KeptRecords {
  std::vector<RecordSegment> segments;
};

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
// The same records kept as sorted runs: at most one run's size of them in memory, the rest in
// files of `spill`.
Result<KeptRecords> collect_kept_records(const storage::GenerationHandle& generation,
                                         CheckpointDiffScope scope,
                                         const CancellationToken* cancellation,
                                         const std::shared_ptr<SpillArea>& spill,
                                         bool graph_records = true,
                                         const KnotWright* graph_engine = nullptr,
                                         std::string_view unreadable_source = {});
// The same records under every scope checked and let go, with the same errors in the same order:
// nothing is kept or spilled, only the keys that find a repeated identity are held while a
// family is read. The families are checked at once on up to `threads` threads (0: every usable
// core); the error answered is the one of the first participant that fails, at any count.
Status check_logical_records(const storage::GenerationHandle& generation,
                             const CancellationToken* cancellation, bool graph_records = true,
                             const KnotWright* graph_engine = nullptr,
                             std::string_view unreadable_source = {}, size_t threads = 0);
// Every record of the kept runs as one map; for small generations.
Result<LogicalRecordMap> collect_logical_records(const storage::GenerationHandle& generation,
                                                 CheckpointDiffScope scope,
                                                 const CancellationToken* cancellation,
                                                 bool graph_records = true,
                                                 const KnotWright* graph_engine = nullptr,
                                                 std::string_view unreadable_source = {});

// The records of one batch of a family's table whose schema was checked already: identity and
// record fingerprints of each row, its UUID when the family has a UUID column.
using KeptRecordSink = std::function<Status(const KeptRecord&)>;
Status collect_batch_records(const knowledge::KnowledgeTableSpec& spec,
                             FingerprintDomain record_domain, const arrow::RecordBatch& batch,
                             const CancellationToken* cancellation, const KeptRecordSink& sink);
// The same records digested one row at a time, each row a table of its own: the form the
// batch's digests must equal, and the one that names a failing row's error.
Status collect_batch_records_by_row(const knowledge::KnowledgeTableSpec& spec,
                                    FingerprintDomain record_domain,
                                    const arrow::RecordBatch& batch,
                                    const CancellationToken* cancellation,
                                    const KeptRecordSink& sink);
// The same into a map, refusing an identity it holds already.
Status collect_batch_records(const knowledge::KnowledgeTableSpec& spec,
                             FingerprintDomain record_domain, const arrow::RecordBatch& batch,
                             std::string_view scope, const CancellationToken* cancellation,
                             LogicalRecordMap& out);

// The kept records of the endpoints an engine compared last, and the spill area their files
// live in (going with the engine). A published generation never changes, so its records under
// one scope are named by its root, UUID and manifest digest: the next page of a diff merges
// them again instead of reading every participant again.
class CheckpointDiffRuns final {
 public:
  Result<std::shared_ptr<const KeptRecords>> get(const storage::GenerationHandle& generation,
                                                  CheckpointDiffScope scope,
                                                  const CancellationToken* cancellation);
  const std::shared_ptr<SpillArea>& spill_area() const { return area_; }
  // What a comparison of two kept generations found, kept for its next pages under `key` (its
  // endpoints and scope); only the comparison paged last is kept.
  std::shared_ptr<const void> compared(const std::string& key);
  void keep_compared(std::string key, std::shared_ptr<const void> found);

 private:
  struct Key {
    std::string root;
    Uuid generation_uuid;
    Sha256Digest manifest_sha256;
    CheckpointDiffScope scope;
    bool operator==(const Key&) const = default;
  };
  std::shared_ptr<SpillArea> area_ = std::make_shared<SpillArea>();
  std::mutex mutex_;  // "kept checkpoint diff records lock"
  std::deque<std::pair<Key, std::shared_ptr<const KeptRecords>>> kept_;
  std::pair<std::string, std::shared_ptr<const void>> compared_;
};

}  // namespace kw::api
