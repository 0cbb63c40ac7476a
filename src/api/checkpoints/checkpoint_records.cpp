/*
 * Reads a stored generation's records participant by participant, either to keep sorted identities
 * and fingerprints that two checkpoints can be compared by, or just to check that the records
 * decode and do not repeat. gather_participant picks a reader by capability, and the readers feed
 * a KeptRecordsBuilder, which needs begin, then the adds, then end for a participant. A builder
 * with a SpillArea keeps segments for collect_kept_records and collect_logical_records; one with
 * null holds bare compare keys for check_logical_records, which spreads participants over threads
 * by segment. CheckpointDiffRuns holds collected results behind a mutex for reuse.
 */
#include "api/checkpoints/checkpoint_records.h"

#include <arrow/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/properties.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/checkpoints/checkpoint_graph_diff.h"
#include "api/checkpoints/checkpoint_graph_tables.h"
#include "api/checkpoints/stored_graph_uuids.h"
#include "api/engine/engine.h"
#include "contract/arrow_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "runtime/side_thread.h"
#include "knowledge/canonical_table_digest.h"
#include "knowledge/knowledge_tables.h"
#include "provenance/provenance_set.h"
#include "storage/records/repository_snapshot.h"
#include "storage/workspace/workspace_ontology.h"

namespace kw::api {

namespace {

KwError mismatch(std::string message) {
  return KwError::api(ApiErrorCode::kSchemaMismatch, std::move(message));
}

// A null token means the operation cannot be cancelled.
Status check_cancelled(const CancellationToken* token) {
  if (token != nullptr && token->cancelled()) {
    return fail(KwError::api(ApiErrorCode::kCancelled, "operation was cancelled"));
  }
  return ok();
}

// How one registered table is read: its contract, and the domain its row fingerprints are made in.
// The spec's optional domain is resolved once, when the registry is built, so the readers need no
// fallback of their own.
struct DiffAdapter {
  knowledge::KnowledgeTableSpec spec;
  FingerprintDomain record_domain = FingerprintDomain::kArrowResult;
};

using AdapterRegistry = std::map<std::pair<std::string, std::string>, DiffAdapter>;

// Maps (namespace, table) to an adapter; gather_participant looks it up with a participant's
// capability and record family. A spec without key columns is refused because a record's identity
// is the digest of those columns. A second spec under the same pair is refused too, since the map
// would otherwise drop it without a word.
Result<AdapterRegistry> build_adapter_registry() {
  // The knowledge list already holds the epistemic and valid-time tables.
  std::vector<knowledge::KnowledgeTableSpec> specs = knowledge::knowledge_table_specs();
  for (auto& spec : provenance::provenance_table_specs()) specs.push_back(std::move(spec));
  AdapterRegistry registry;
  for (auto& spec : specs) {
    if (spec.unique_key_columns.empty()) {
      return fail(mismatch("checkpoint diff adapter has no identity fields"));
    }
    // The key's strings and the domain are copied out here, before `spec` is moved into the
    // adapter and can no longer be relied on.
    std::pair<std::string, std::string> key{std::string(spec.namespace_name),
                                            std::string(spec.table)};
    const FingerprintDomain domain =
        spec.fingerprint_domain.value_or(FingerprintDomain::kArrowResult);
    if (!registry.emplace(std::move(key), DiffAdapter{std::move(spec), domain}).second) {
      return fail(mismatch("duplicate checkpoint diff adapter registration"));
    }
  }
  return registry;
}

// Gives the first manifest entry that matches, or null. The pointer goes into the generation's
// manifest, so it must not be used after that manifest is gone.
const storage::ParticipantDescriptor* find_descriptor(const storage::GenerationHandle& generation,
                                                      std::string_view capability,
                                                      std::string_view family) {
  for (const auto& d : generation.manifest->participants) {
    if (d.capability_id == capability && d.record_family_id == family) return &d;
  }
  return nullptr;
}

// Digests a batch in two steps: the canonical digest of its content, then a fingerprint of that
// digest under `domain`. The domain enters only at the second step, which is why
// record_fingerprint can start from a table digest made elsewhere. An error of either step becomes
// a validation error with the same text.
Result<Sha256Digest> digest_rows(FingerprintDomain domain,
                                 std::shared_ptr<arrow::RecordBatch> batch) {
  const std::shared_ptr<arrow::RecordBatch> one[] = {std::move(batch)};
  auto table = knowledge::canonical_table_digest(one);
  if (!table) return fail(KwError::validation(table.error().to_string()));
  auto fingerprint = canonical_fingerprint(domain, kCanonicalContractVersion, *table);
  if (!fingerprint) return fail(KwError::validation(fingerprint.error().to_string()));
  return *fingerprint;
}

// `unreadable`, when not empty, is the whole error of a table that does not read.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_checkpoint_batches(
    std::string_view bytes, const CancellationToken* token, std::string_view unreadable) {
  const auto parquet_error = [unreadable](const arrow::Status& status) {
    return unreadable.empty() ? checkpoint_parquet_error(status)
                              : KwError::validation(std::string(unreadable));
  };
  parquet::ArrowReaderProperties properties;
  // Bounds a batch to 4096 rows, and with it the work between two looks at the token: a table of
  // 10000 rows takes at least three batches and so at least three checks.
  properties.set_batch_size(4096);
  parquet::arrow::FileReaderBuilder builder;
  if (auto st = builder.Open(borrowed_buffer_reader(bytes)); !st.ok()) {
    return fail(parquet_error(st));
  }
  builder.properties(properties);
  std::unique_ptr<parquet::arrow::FileReader> reader;
  if (auto st = builder.Build(&reader); !st.ok()) return fail(parquet_error(st));
  auto opened = reader->GetRecordBatchReader();
  if (!opened.ok()) return fail(parquet_error(opened.status()));
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (auto st = (*opened)->ReadNext(&batch); !st.ok()) return fail(parquet_error(st));
    // Arrow marks the end of the stream with an OK status and a null batch, so this test has to
    // come after the status and before the batch is kept.
    if (!batch) break;
    out.push_back(std::move(batch));
    KW_TRY(check_cancelled(token));
  }
  return out;
}

// The compared keys of a segment that is only checked, as machine words: a repeat is found
// by equality alone, so any total order of the words serves.
struct CheckedKeys {
  // A UUID is 16 bytes, two words; an identity is a SHA-256 digest of 32 bytes, four words. The
  // segment's order decides which of the two vectors is filled, and the other stays empty.
  std::vector<std::array<uint64_t, 2>> uuids;
  std::vector<std::array<uint64_t, 4>> identities;
  // How many keys at the front are in order already, as the last sorted_repeats left them. Keys
  // added since then lie behind them, unsorted.
  size_t sorted_uuids = 0;
  size_t sorted_identities = 0;

  void add(RecordOrder order, const KeptRecord& record) {
    if (order == RecordOrder::kUuid) {
      auto& key = uuids.emplace_back();
      // The bytes are copied as they lie, so a word's value depends on the machine's byte order.
      // That can change how the keys sort but not which of them are equal.
      std::memcpy(key.data(), record.uuid.data(), sizeof(key));
    } else {
      auto& key = identities.emplace_back();
      std::memcpy(key.data(), record.identity.data(), sizeof(key));
    }
  }
  // Brings the newly added keys into order and answers whether two keys of the segment are equal,
  // whichever participants they came from. It changes the vectors, so it is called once for each
  // participant, at its end.
  bool repeats(RecordOrder order) {
    return order == RecordOrder::kUuid ? sorted_repeats(uuids, sorted_uuids)
                                       : sorted_repeats(identities, sorted_identities);
  }
  // Keys of earlier participants of the segment are sorted already.
  template <typename Key>
  static bool sorted_repeats(std::vector<Key>& keys, size_t& sorted) {
    // Only the new tail is sorted, then merged with the ordered front. With keys 2 5 | 5 1 and
    // `sorted` at 2, the tail becomes 1 5, the merge gives 1 2 5 5, `sorted` becomes 4, and the
    // neighbours 5 5 are the repeat. On the first call `sorted` is 0 and the merge has nothing to
    // do.
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(sorted);
    // Equal keys are the same bytes, so their order is of no account.
    parallel_stable_sort<Key>(middle, keys.end(), std::less<Key>(),
                              std::max<size_t>(1, runtime::usable_cpu_count()), false);
    std::inplace_merge(keys.begin(), middle, keys.end());
    sorted = keys.size();
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }
};

// Gathers a generation's records segment by segment. Each participant's records are sorted
// (and checked for a repeated identity) when it ends; the segments kept in memory together stay
// within one run size, and the others are spilled. Without a spill area the records are only
// checked: a segment holds just the keys its order compares, and a refused repeat fails at the
// participant's end as it would when kept.
class KeptRecordsBuilder final {
 public:
  explicit KeptRecordsBuilder(std::shared_ptr<SpillArea> spill)
      : spill_(std::move(spill)), run_bytes_(sorted_run_bytes()) {}

  // Whether records are kept or only checked. The constructor's `spill` decides it for the
  // builder's whole life, and collect_graph_records asks it to choose its way of reading.
  bool keeps() const { return spill_ != nullptr; }

  // What a participant brings to its segment: the order its records are compared in, what becomes
  // of two equal entries, and the error to return when a repeat is refused.
  struct Open {
    RecordOrder order;
    EqualEntries equal;
    KwError refused;
  };

  // Starts a participant's records in the segment of (scope, family).
  void begin(std::string_view scope, std::string_view family, Open open) {
    // A second participant with the same scope and family finds the first one's segment and adds
    // to it. The order stays the first one's, since the records already there are sorted by it;
    // the rule for equal entries and its error become those of the participant now starting.
    auto [found, inserted] =
        segments_.try_emplace({std::string(scope), std::string(family)}, Segment{});
    Segment& segment = found->second;
    if (inserted) {
      segment.order = open.order;
    }
    segment.equal = open.equal;
    segment.refused = std::move(open.refused);
    // Elements of a std::map stay where they are when others are inserted, so this pointer holds
    // until end() clears it. take() empties the map and must therefore come after the last end().
    current_ = &segment;
    if (!keeps()) return;
    // The segment's earlier records go back into a sorter, so their bytes leave the resident count
    // before they are moved away; end() counts the segment afresh. Seeding the sorter with them is
    // what lets a repeat between two participants be found.
    resident_bytes_ -= segment.records.resident.size() * sizeof(KeptRecord);
    segment.sorter.emplace(spill_, run_bytes_, KeptRecordLess{segment.order});
    segment.sorter->seed(std::move(segment.records));
    segment.records = {};
  }

  // Needs an open participant, as `current_` is null outside begin() and end(). Once a record with
  // a UUID has come in, the segment's `any_uuid` stays set.
  Status add(const KeptRecord& record) {
    if (record.has_uuid) current_->any_uuid = true;
    if (!keeps()) {
      current_->keys.add(current_->order, record);
      return ok();
    }
    return current_->sorter->add(record);
  }

  // Records that all carry a UUID, as adding each in turn.
  Status add_all(std::span<const KeptRecord> records) {
    if (records.empty()) return ok();
    // Set once for the whole span without looking at `has_uuid`, which is right only while callers
    // pass records that all carry one. The empty span has returned before this, so it cannot set
    // the flag.
    current_->any_uuid = true;
    if (!keeps()) {
      for (const auto& record : records) current_->keys.add(current_->order, record);
      return ok();
    }
    return current_->sorter->add_all(records);
  }

  Status end() {
    Segment& segment = *current_;
    current_ = nullptr;
    if (!keeps()) {
      // The repeat test is skipped where equal entries are allowed, as with workspace records,
      // whose later entry replaces the earlier one.
      if (segment.equal == EqualEntries::kRefuse && segment.keys.repeats(segment.order)) {
        return fail(segment.refused);
      }
      return ok();
    }
    // The limit holds for all segments in memory together, not for each alone. With `run_bytes_`
    // at 100 and 60 resident, a sorter with 30 buffered fits (90), while one with 50 does not
    // (110). A sum equal to the limit still fits.
    const bool fits = resident_bytes_ + segment.sorter->buffered_bytes() <= run_bytes_;
    KW_ASSIGN_OR_RETURN(segment.records,
                        segment.sorter->finish(segment.equal, fits, segment.refused));
    segment.sorter.reset();
    resident_bytes_ += segment.records.resident.size() * sizeof(KeptRecord);
    return ok();
  }

  // Hands over the segments in the map's order, by scope and then family, whatever order the
  // participants came in. The builder is left without segments.
  KeptRecords take() {
    KeptRecords out;
    for (auto& [key, segment] : segments_) {
      RecordSegment kept;
      kept.scope = key.first;
      kept.family = key.second;
      kept.order = segment.order;
      kept.any_uuid = segment.any_uuid;
      kept.records = std::move(segment.records);
      out.segments.push_back(std::move(kept));
    }
    segments_.clear();
    return out;
  }

 private:
  // The state of one (scope, family). When keeping, `sorter` is set between begin() and end(), and
  // `records` holds the sorted result afterwards; when only checking, `keys` takes the place of
  // both. begin() replaces the default order, rule and error before a record can arrive.
  struct Segment {
    RecordOrder order = RecordOrder::kIdentity;
    bool any_uuid = false;
    EqualEntries equal = EqualEntries::kRefuse;
    KwError refused = mismatch("checkpoint participant has duplicate logical identity");
    std::optional<RunSorter<KeptRecord, KeptRecordLess>> sorter;
    SortedRun<KeptRecord> records;
    CheckedKeys keys;
  };
  std::shared_ptr<SpillArea> spill_;
  size_t run_bytes_;
  // Bytes of the records that finished segments hold in memory; spilled records are not counted.
  // begin() and end() must change it in step, or the choice to spill is made on a wrong sum.
  size_t resident_bytes_ = 0;
  std::map<std::pair<std::string, std::string>, Segment> segments_;
  Segment* current_ = nullptr;
};

// When the UUID column is the table's whole key, comparing the 16-byte UUIDs finds the same
// repeats as comparing identities, with shorter keys. This needs a UUID in each record, which
// take_record_uuid ensures by refusing nulls. With a second key column, two rows may share a UUID,
// so the identity is compared instead.
RecordOrder table_record_order(const knowledge::KnowledgeTableSpec& spec) {
  const bool identity_is_uuid = spec.identity_column && spec.unique_key_columns.size() == 1 &&
                                spec.unique_key_columns.front() == *spec.identity_column;
  return identity_is_uuid ? RecordOrder::kUuid : RecordOrder::kIdentity;
}

Status collect_table_records(const storage::GenerationHandle& generation,
                             const storage::ParticipantSummary& participant,
                             const DiffAdapter& adapter, std::string_view scope,
                             const CancellationToken* token, std::string_view unreadable_source,
                             KeptRecordsBuilder& out) {
  const auto& spec = adapter.spec;
  const std::string label = participant.capability_id + "@" + participant.record_family_id;
  // Tested before the participant's bytes are read, so a table of another version, or one whose
  // manifest states more rows than the limit, is refused without being decoded.
  if (participant.encoding != "parquet" || participant.record_version != spec.record_version ||
      participant.capability_version != spec.capability_version ||
      participant.schema_fingerprint != spec.schema_fingerprint ||
      participant.row_count > spec.row_limit) {
    return fail(mismatch(unreadable_source.empty()
                             ? "checkpoint diff contract mismatch for " + label
                             : std::string(unreadable_source) +
                                   " participant contract mismatch for " + label));
  }
  const auto* descriptor =
      find_descriptor(generation, participant.capability_id, participant.record_family_id);
  if (descriptor == nullptr) {
    return fail(mismatch("manifest participant disappeared during checkpoint diff"));
  }
  KW_ASSIGN_OR_RETURN(const storage::LoadedParticipant loaded,
                      storage::read_participant_bytes(generation, *descriptor));
  const std::string unreadable =
      unreadable_source.empty()
          ? std::string()
          : std::string(unreadable_source) + " has an unreadable " + label + " participant";
  // The Parquet reader gets a view of the bytes, so `loaded` has to stay alive while they are
  // read; being declared first, it is destroyed after `batches`.
  KW_ASSIGN_OR_RETURN(const auto batches,
                      read_checkpoint_batches(loaded.bytes, token, unreadable));
  uint64_t rows = 0;
  for (const auto& batch : batches) rows += static_cast<uint64_t>(batch->num_rows());
  // The manifest's row count is what the limit above was tested against, so it has to be true of
  // the decoded table before a segment is begun.
  if (rows != participant.row_count) {
    return fail(mismatch(std::string(unreadable_source.empty() ? "checkpoint"
                                                               : unreadable_source) +
                         " participant row count does not match its manifest"));
  }
  const auto& expected = spec.schema->fields();
  // From here to end() the participant is open, and an error on the way returns without closing
  // it. The builder is then unfit for further use, and the callers here drop it after a failure.
  out.begin(scope, spec.table,
            {table_record_order(spec), EqualEntries::kRefuse,
             mismatch("checkpoint participant has duplicate logical identity")});
  const KeptRecordSink sink = [&out](const KeptRecord& record) { return out.add(record); };
  for (const auto& batch : batches) {
    const auto& fields = batch->schema()->fields();
    // The sizes are compared first because std::equal reads as many expected fields as the batch
    // has. Position counts: the same columns in another order are refused.
    const bool same = fields.size() == expected.size() &&
                      std::equal(fields.begin(), fields.end(), expected.begin(),
                                 [](const auto& a, const auto& b) { return a->Equals(*b); });
    if (!same) return fail(mismatch("checkpoint participant Arrow schema is incompatible"));
    KW_TRY(collect_batch_records(spec, adapter.record_domain, *batch, token, sink));
  }
  return out.end();
}

// Treats a workspace participant as a single record. Its identity comes from the family name alone
// and its fingerprint from the raw bytes, so the same family in two generations has one identity,
// and a change of content shows as another fingerprint. The family's own reader runs first just
// for its checks; what it returns is dropped.
Status collect_workspace_record(const storage::GenerationHandle& generation,
                                const storage::ParticipantSummary& participant,
                                std::string_view scope, KeptRecordsBuilder& out) {
  const auto& family = participant.record_family_id;
  const auto* descriptor = find_descriptor(generation, participant.capability_id, family);
  if (descriptor == nullptr) {
    return fail(mismatch("workspace participant disappeared during checkpoint diff"));
  }
  KW_ASSIGN_OR_RETURN(const storage::LoadedParticipant loaded,
                      storage::read_participant_bytes(generation, *descriptor));
  if (family == "ontology" || family == "configuration") {
    // The two records are read and checked together; either one failing fails both.
    KW_TRY(storage::load_workspace_ontology_state(generation));
  } else if (family == "repository_snapshot") {
    KW_TRY(storage::read_workspace_repository_snapshot(loaded.bytes));
  } else {
    return fail(mismatch("unregistered workspace checkpoint diff participant"));
  }
  KeptRecord record;
  record.identity = sha256("workspace:" + family);
  record.fingerprint = sha256(loaded.bytes);
  // A later record of the same family replaces an earlier one.
  out.begin(scope, family, {RecordOrder::kIdentity, EqualEntries::kKeepLast, mismatch("")});
  KW_TRY(out.add(record));
  return out.end();
}

// The identity of a graph record: the SHA-256 of its UUID, on the processor's SHA instructions
// where it has them (the same digest either way).
Sha256Digest graph_record_identity(const Uuid& uuid) {
  // Built on first use and then shared by the threads that prepare graph records. C++ lets one
  // thread initialise a local static while the others wait.
  static const Sha256WithPrefix no_prefix{std::span<const uint8_t>()};
  return no_prefix.digest(uuid.span());
}

// One graph family only checked: its UUIDs, and whether one repeats.
Status check_graph_family(const KnotWright& engine, bool nodes, const CancellationToken* token) {
  const size_t threads = std::max<size_t>(1, runtime::usable_cpu_count());
  // Straight from the stored tables when nothing but the UUIDs needs reading.
  KW_ASSIGN_OR_RETURN(auto pieces, read_stored_graph_uuids(engine, nodes, token));
  // No pieces is not an error: one empty piece is filled from the record stream instead, and the
  // repeat test below serves both cases.
  if (!pieces) {
    pieces.emplace(1);
    auto& keys = pieces->front();
    // Only the UUIDs are compared, so no record text is built or hashed.
    KW_TRY(stream_logical_graph_family(
        engine, nodes, token,
        [&keys](const LogicalGraphRecord& graph_record) {
          // `keys` is filled without a lock, so this relies on the sink being called by one thread
          // at a time, however many threads build the records.
          auto& key = keys.emplace_back();
          std::memcpy(key.data(), graph_record.record_uuid.span().data(), sizeof(key));
          return ok();
        },
        0, GraphRecordContent::kUuidsOnly));
  }
  if (uuids_repeat(*pieces, threads)) return fail(mismatch("logical graph UUID is duplicated"));
  return ok();
}

// Nodes then relationships, each query's records a segment of its own.
Status collect_graph_records(const KnotWright& engine, std::string_view scope,
                             const CancellationToken* token, KeptRecordsBuilder& out) {
  if (!out.keeps()) {
    // Nothing is kept, so the two families are read at once, each into keys of its own; the
    // nodes' error still comes first, as when they are read in turn.
    KW_TRY(check_cancelled(token));
    // Written by the helper thread, so it is declared before `helper`: locals are destroyed in
    // reverse order, and the helper goes first on an early exit as well.
    Status node_check = ok();
    std::optional<runtime::SideThread> helper;
    try {
      helper.emplace(runtime::SideThread(
          [&] { node_check = check_graph_family(engine, true, token); }));
    } catch (const std::system_error&) {
      // No second thread: in turn.
      KW_TRY(check_graph_family(engine, true, token));
      return check_graph_family(engine, false, token);
    }
    const Status edge_check = check_graph_family(engine, false, token);
    // The helper has to be done before `node_check` is read on the next line. Resetting after the
    // edge check lets both families run side by side until then.
    helper.reset();
    KW_TRY(node_check);
    return edge_check;
  }
  // The two families go into segments of their own, so a node and a relationship with the same
  // UUID are not a repeat. The check above, which makes one call for each family, treats them the
  // same way.
  const std::pair<std::string_view, bool> families[] = {{"nodes", true}, {"edges", false}};
  for (const auto& [family, nodes] : families) {
    KW_TRY(check_cancelled(token));
    out.begin(scope, family,
              {RecordOrder::kUuid, EqualEntries::kRefuse,
               mismatch("logical graph UUID is duplicated")});
    // Each range's kept records, identities included, are made on the thread that built it.
    KeptRecordPieces pieces;
    // May run on several threads at once, so it writes to nothing but `kept`. The builder has no
    // lock and is touched in `take` alone.
    pieces.prepare = [](std::span<const LogicalGraphRecord> graph_records,
                        std::vector<KeptRecord>& kept) {
      kept.reserve(graph_records.size());
      for (const auto& graph_record : graph_records) {
        KeptRecord& record = kept.emplace_back();
        record.uuid = graph_record.record_uuid.bytes();
        record.has_uuid = 1;
        record.identity = graph_record_identity(graph_record.record_uuid);
        record.fingerprint = graph_record.record_fingerprint;
      }
    };
    pieces.take = [&out](std::span<const KeptRecord> kept) { return out.add_all(kept); };
    KW_TRY(stream_logical_graph_family(engine, nodes, token, GraphRecordSink(std::move(pieces))));
    KW_TRY(out.end());
  }
  return ok();
}

}  // namespace

// Maps a participant to the scope it is diffed under. Several capabilities can share one:
// "valid_time" and "epistemic" both give "epistemic", and the workspace's "ontology" family joins
// the "ontology" capability. What no line names falls to the last, so ("workspace",
// "repository_snapshot") gives "capabilities". The views are of string literals and stay valid.
std::string_view scope_of_participant(std::string_view capability, std::string_view family) {
  if (capability == "graph") return "graph";
  if (capability == "knowledge") return "knowledge";
  if (capability == "epistemic") return "epistemic";
  if (capability == "workspace" && family == "configuration") return "configuration";
  if (capability == "workspace" && family == "ontology") return "ontology";
  if (capability == "ontology") return "ontology";
  if (capability == "provenance") return "provenance";
  if (capability == "valid_time") return "epistemic";
  return "capabilities";
}

std::map<ParticipantKey, storage::ParticipantSummary> participants_by_scope(
    const storage::GenerationHandle& generation, CheckpointDiffScope scope) {
  std::map<ParticipantKey, storage::ParticipantSummary> out;
  for (auto& participant : storage::list_participant_summaries(generation)) {
    const std::string_view name =
        scope_of_participant(participant.capability_id, participant.record_family_id);
    if (!scope_matches(scope, name)) continue;
    // The key copies the names it needs before the participant is moved into the map. If two
    // participants have the same key, the later one stays.
    ParticipantKey key{std::string(name), participant.capability_id, participant.record_family_id};
    out.insert_or_assign(std::move(key), std::move(participant));
  }
  return out;
}

namespace {

// Where a batch holds its key columns and its UUIDs. `uuids` points to an array of the batch and
// must not be used after it; it is null when the spec names no UUID column or the batch has no
// rows.
struct BatchColumns {
  std::vector<int> identity;
  const arrow::FixedSizeBinaryArray* uuids = nullptr;
};

Result<BatchColumns> batch_columns(const knowledge::KnowledgeTableSpec& spec,
                                   const arrow::RecordBatch& batch) {
  BatchColumns out;
  for (const auto name : spec.unique_key_columns) {
    // Arrow answers -1 for a name that is absent and for one that occurs more than once, so an
    // ambiguous key column is refused here as well.
    const int index = batch.schema()->GetFieldIndex(std::string(name));
    if (index < 0) {
      return fail(mismatch("checkpoint diff identity field " + std::string(name) + " is absent"));
    }
    out.identity.push_back(index);
  }
  if (spec.identity_column && batch.num_rows() > 0) {
    const std::string name(*spec.identity_column);
    // An absent column comes back as null, and a dynamic_cast of null is null, so a missing column
    // and one of another type end in the same error.
    out.uuids =
        dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch.GetColumnByName(name).get());
    if (out.uuids == nullptr) {
      return fail(mismatch("checkpoint diff UUID field " + name + " is incompatible"));
    }
  }
  return out;
}

// Copies the row's UUID into the record, or leaves the record as it is when the table has no UUID
// column. Nulls are refused, and so is a width other than 16, because the copy reads exactly 16
// bytes.
Status take_record_uuid(const knowledge::KnowledgeTableSpec& spec, const BatchColumns& columns,
                        int64_t row, KeptRecord& record) {
  if (columns.uuids == nullptr) return ok();
  if (columns.uuids->IsNull(row) || columns.uuids->byte_width() != 16) {
    return fail(mismatch("checkpoint diff UUID field " + std::string(*spec.identity_column) +
                         " is invalid"));
  }
  std::copy_n(columns.uuids->GetValue(row), 16, record.uuid.begin());
  record.has_uuid = 1;
  return ok();
}

// The second step of digest_rows on its own, for digests made in bulk. Both ways of reading a
// batch must wrap a digest alike, or a record's identity would depend on the way it was read.
Result<Sha256Digest> record_fingerprint(FingerprintDomain domain, const Sha256Digest& table) {
  auto fingerprint = canonical_fingerprint(domain, kCanonicalContractVersion, table);
  if (!fingerprint) return fail(KwError::validation(fingerprint.error().to_string()));
  return *fingerprint;
}

}  // namespace

// The slow way: each row is cut out as a table of one row and digested alone, once for its key
// columns and once whole. An error therefore belongs to a definite row, and the rows before it
// have already reached the sink.
Status collect_batch_records_by_row(const knowledge::KnowledgeTableSpec& spec,
                                    FingerprintDomain record_domain,
                                    const arrow::RecordBatch& batch,
                                    const CancellationToken* token, const KeptRecordSink& sink) {
  KW_ASSIGN_OR_RETURN(const BatchColumns columns, batch_columns(spec, batch));
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    // Looks at the token at rows 0, 4096, 8192 and so on, which keeps the check cheap and the wait
    // for a cancel short.
    if (row % 4096 == 0) KW_TRY(check_cancelled(token));
    arrow::FieldVector identity_fields;
    arrow::ArrayVector identity_arrays;
    // The key columns are taken in the order the spec names them, not the order in which they
    // stand in the batch.
    for (const int index : columns.identity) {
      identity_fields.push_back(batch.schema()->field(index));
      identity_arrays.push_back(batch.column(index)->Slice(row, 1));
    }
    auto identity = arrow::RecordBatch::Make(arrow::schema(std::move(identity_fields)), 1,
                                             std::move(identity_arrays));
    KeptRecord record;
    KW_ASSIGN_OR_RETURN(record.identity,
                        digest_rows(FingerprintDomain::kArrowResult, std::move(identity)));
    KW_ASSIGN_OR_RETURN(record.fingerprint, digest_rows(record_domain, batch.Slice(row, 1)));
    KW_TRY(take_record_uuid(spec, columns, row, record));
    KW_TRY(sink(record));
  }
  return ok();
}

// Hands `sink` one record for each row, in row order, and stops at the first error. The identity
// is always made in the kArrowResult domain, while the fingerprint uses the table's own
// `record_domain`.
Status collect_batch_records(const knowledge::KnowledgeTableSpec& spec,
                             FingerprintDomain record_domain, const arrow::RecordBatch& batch,
                             const CancellationToken* token, const KeptRecordSink& sink) {
  KW_ASSIGN_OR_RETURN(const BatchColumns columns, batch_columns(spec, batch));
  KW_TRY(check_cancelled(token));
  // All digests are made before the first call of the sink. The row-by-row way can therefore start
  // again at row 0 without handing a record over twice.
  auto digests = knowledge::canonical_row_digests(batch, columns.identity);
  // A batch that does not encode is taken row by row, which fails at the row and with the text
  // a single record's digest gives.
  if (!digests) return collect_batch_records_by_row(spec, record_domain, batch, token, sink);
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    if (row % 4096 == 0) KW_TRY(check_cancelled(token));
    const auto& digest = (*digests)[static_cast<size_t>(row)];
    KeptRecord record;
    KW_ASSIGN_OR_RETURN(record.identity,
                        record_fingerprint(FingerprintDomain::kArrowResult, digest.key));
    KW_ASSIGN_OR_RETURN(record.fingerprint, record_fingerprint(record_domain, digest.row));
    KW_TRY(take_record_uuid(spec, columns, row, record));
    KW_TRY(sink(record));
  }
  return ok();
}

// Puts the records into a map instead. As `out` may hold earlier batches, a repeat is refused
// across calls too, with (scope, table, identity) as the key. Records added before a failure stay
// in `out`.
Status collect_batch_records(const knowledge::KnowledgeTableSpec& spec,
                             FingerprintDomain record_domain, const arrow::RecordBatch& batch,
                             std::string_view scope, const CancellationToken* token,
                             LogicalRecordMap& out) {
  return collect_batch_records(
      spec, record_domain, batch, token, [&](const KeptRecord& record) -> Status {
        LogicalRecordKey key{std::string(scope), std::string(spec.table), record.identity};
        LogicalRecordValue value{std::nullopt, record.fingerprint};
        if (record.has_uuid) value.record_uuid = Uuid(record.uuid);
        if (!out.emplace(std::move(key), value).second) {
          return fail(mismatch("checkpoint participant has duplicate logical identity"));
        }
        return ok();
      });
}

namespace {

// One participant's records into `out`; a participant out of the scope, or a restoration
// transition, adds none.
Status gather_participant(const storage::GenerationHandle& generation,
                          const storage::ParticipantSummary& participant,
                          const AdapterRegistry& registry, CheckpointDiffScope scope,
                          const CancellationToken* cancellation, bool graph_records,
                          const KnotWright* graph_engine, std::string_view unreadable_source,
                          KeptRecordsBuilder& out) {
  const std::string_view name =
      scope_of_participant(participant.capability_id, participant.record_family_id);
  // The scope is tested before the adapter is looked up, so a participant without an adapter fails
  // a diff that includes its scope and does not disturb one that leaves it out.
  if (!scope_matches(scope, name)) return ok();
  KW_TRY(check_cancelled(cancellation));
  if (participant.capability_id == "workspace") {
    if (participant.record_family_id == "restoration_transition") return ok();
    return collect_workspace_record(generation, participant, name, out);
  }
  if (participant.capability_id == "graph" && participant.record_family_id == "snapshot") {
    // Returns before an engine is opened, so a caller that wants no graph records does not pay for
    // one.
    if (!graph_records) return ok();
    if (graph_engine != nullptr) return collect_graph_records(*graph_engine, name, cancellation, out);
    // A private pinned engine: no run reconciliation, so nothing is ever published.
    KW_ASSIGN_OR_RETURN(
        const KnotWright engine,
        KnotWright::open_project(generation.root, generation, true, WriteOptions{}));
    return collect_graph_records(engine, name, cancellation, out);
  }
  const auto adapter = registry.find({participant.capability_id, participant.record_family_id});
  if (adapter == registry.end()) {
    return fail(mismatch("no logical checkpoint diff adapter for " + participant.capability_id +
                         "@" + participant.record_family_id));
  }
  return collect_table_records(generation, participant, adapter->second, name, cancellation,
                               unreadable_source, out);
}

// Takes the participants in list order on one builder and stops at the first failure, which leaves
// the builder partly filled.
Status gather_records(const storage::GenerationHandle& generation, CheckpointDiffScope scope,
                      const CancellationToken* cancellation, bool graph_records,
                      const KnotWright* graph_engine, std::string_view unreadable_source,
                      KeptRecordsBuilder& out) {
  KW_ASSIGN_OR_RETURN(const AdapterRegistry registry, build_adapter_registry());
  for (const auto& participant : storage::list_participant_summaries(generation)) {
    KW_TRY(gather_participant(generation, participant, registry, scope, cancellation,
                              graph_records, graph_engine, unreadable_source, out));
  }
  return ok();
}

// The participants that share a segment of records, which must be checked in turn on one
// builder (a later one's repeats are found against the earlier ones' keys): the segment's
// (scope, family), or a group of its own for a participant that begins none.
std::vector<std::vector<size_t>> segment_groups(
    const std::vector<storage::ParticipantSummary>& participants,
    const AdapterRegistry& registry) {
  // For participants 0 (epistemic, T), 1 (graph, snapshot) and 2 (valid_time, T), with T
  // registered for both capabilities, 0 and 2 share the segment (epistemic, T), and the groups are
  // {0, 2} and {1}.
  std::map<std::pair<std::string, std::string>, size_t> group_of;
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < participants.size(); ++i) {
    const auto& participant = participants[i];
    const std::string scope(
        scope_of_participant(participant.capability_id, participant.record_family_id));
    std::optional<std::string> family;
    if (participant.capability_id == "workspace") {
      // The name chosen here must be the one the participant's reader gives to begin(). If they
      // differed, two participants of a segment could land on separate builders, and a repeat
      // between them would go unseen.
      family = participant.record_family_id;
    } else if (participant.capability_id != "graph" ||
               participant.record_family_id != "snapshot") {
      const auto adapter =
          registry.find({participant.capability_id, participant.record_family_id});
      if (adapter != registry.end()) family = adapter->second.spec.table;
    }
    if (!family) {
      // A graph snapshot stands alone because its check compares UUIDs without using the builder's
      // keys. A participant with no adapter stands alone because it fails before it begins a
      // segment.
      groups.push_back({i});
      continue;
    }
    const auto [found, inserted] = group_of.try_emplace({scope, *family}, groups.size());
    if (inserted) groups.emplace_back();
    // Indices are added in rising order, which check_logical_records counts on when it leaves a
    // group at the first index past a known failure.
    groups[found->second].push_back(i);
  }
  return groups;
}

}  // namespace

Result<KeptRecords> collect_kept_records(const storage::GenerationHandle& generation,
                                         CheckpointDiffScope scope,
                                         const CancellationToken* cancellation,
                                         const std::shared_ptr<SpillArea>& spill,
                                         bool graph_records, const KnotWright* graph_engine,
                                         std::string_view unreadable_source) {
  // A builder with a null area only checks, so a caller that passes none gets a fresh area here
  // and still receives its records.
  KeptRecordsBuilder out(spill != nullptr ? spill : std::make_shared<SpillArea>());
  KW_TRY(gather_records(generation, scope, cancellation, graph_records, graph_engine,
                        unreadable_source, out));
  return out.take();
}

Status check_logical_records(const storage::GenerationHandle& generation,
                             const CancellationToken* cancellation, bool graph_records,
                             const KnotWright* graph_engine, std::string_view unreadable_source,
                             size_t threads) {
  KW_ASSIGN_OR_RETURN(const AdapterRegistry registry, build_adapter_registry());
  const auto participants = storage::list_participant_summaries(generation);
  const auto groups = segment_groups(participants, registry);
  // More workers than groups would find nothing to do: with 8 threads and 3 groups, 3 workers run,
  // the caller's thread among them.
  const size_t workers =
      std::min(threads == 0 ? std::max<size_t>(1, runtime::usable_cpu_count()) : threads,
               groups.size());
  const auto gather = [&](size_t i, KeptRecordsBuilder& out) {
    return gather_participant(generation, participants[i], registry, CheckpointDiffScope::kAll,
                              cancellation, graph_records, graph_engine, unreadable_source, out);
  };
  // With no participants there are no groups, so `workers` is 0 and the loop below succeeds at
  // once. One builder can serve all participants here because it keeps their segments apart
  // itself.
  if (workers <= 1) {
    KeptRecordsBuilder out(nullptr);
    for (size_t i = 0; i < participants.size(); ++i) KW_TRY(gather(i, out));
    return ok();
  }
  // Groups are checked at once, each in its participants' order. One participant's check never
  // depends on another group's, so the failure of the earliest participant is the one a check
  // in turn would meet first; a participant after a failure already found need not be read.
  std::mutex lock;  // "checkpoint record check lock"
  // One past the last index stands for no failure yet, so the first real failure is always
  // smaller.
  size_t first_failed = participants.size();
  std::optional<KwError> first_error;
  std::exception_ptr thrown;
  std::atomic<size_t> next_group{0};
  const auto work = [&] {
    try {
      // The atomic counter gives a group to just one worker. Each group gets a new builder, since
      // its segment is shared with no other group and a builder has no lock.
      for (size_t g = next_group++; g < groups.size(); g = next_group++) {
        KeptRecordsBuilder out(nullptr);
        for (const size_t i : groups[g]) {
          {
            const std::lock_guard held(lock);
            // Earlier participants are still read after a failure, as one of them may fail too and
            // then has to win. If 5 fails first, 7 is skipped but 2 is read; should 2 fail, it
            // replaces 5 and its error is the one returned.
            if (i > first_failed) break;
          }
          Status status = gather(i, out);
          if (status) continue;
          const std::lock_guard held(lock);
          // Tested again under the lock, because another worker may have recorded an earlier
          // failure while this participant was being read.
          if (i < first_failed) {
            first_failed = i;
            first_error = std::move(status.error());
          }
          break;
        }
      }
    } catch (...) {
      // An exception must not leave a thread's function, so the first one is stored and thrown
      // again on the caller's thread. The other workers carry on with the groups that remain.
      const std::lock_guard held(lock);
      if (!thrown) thrown = std::current_exception();
    }
  };
  {
    // The block's end destroys the helpers, and they must be done by then: `thrown` and
    // `first_error` are read below without the lock.
    std::vector<runtime::SideThread> helpers;
    for (size_t w = 1; w < workers; ++w) {
      try {
        helpers.emplace_back(runtime::SideThread(work));
      } catch (const std::system_error&) {
        break;  // fewer helpers: the caller's thread takes what they would have
      }
    }
    work();
  }
  // An exception goes before a recorded error, since the worker that threw may have left
  // participants unread and the earliest failure is then not known.
  if (thrown) std::rethrow_exception(thrown);
  if (first_error) return fail(std::move(*first_error));
  return ok();
}

// Flattens the kept segments into one map held in memory. Sorting and spilling bound the
// collection, not this result, which grows with the number of records.
Result<LogicalRecordMap> collect_logical_records(const storage::GenerationHandle& generation,
                                                 CheckpointDiffScope scope,
                                                 const CancellationToken* cancellation,
                                                 bool graph_records,
                                                 const KnotWright* graph_engine,
                                                 std::string_view unreadable_source) {
  KW_ASSIGN_OR_RETURN(const KeptRecords kept,
                      collect_kept_records(generation, scope, cancellation,
                                           std::make_shared<SpillArea>(), graph_records,
                                           graph_engine, unreadable_source));
  LogicalRecordMap out;
  for (const auto& segment : kept.segments) {
    // The cursor merges the segment's sorted records, so it has to compare them in the order they
    // were sorted by. next() must answer true before current() is read.
    RunMerge<KeptRecord, KeptRecordLess> cursor(segment.records, KeptRecordLess{segment.order});
    while (true) {
      KW_ASSIGN_OR_RETURN(const bool more, cursor.next());
      if (!more) break;
      const KeptRecord& record = cursor.current();
      LogicalRecordValue value{std::nullopt, record.fingerprint};
      if (record.has_uuid) value.record_uuid = Uuid(record.uuid);
      out.insert_or_assign(LogicalRecordKey{segment.scope, segment.family, record.identity},
                           value);
    }
  }
  return out;
}

Result<std::shared_ptr<const KeptRecords>> CheckpointDiffRuns::get(
    const storage::GenerationHandle& generation, CheckpointDiffScope scope,
    const CancellationToken* cancellation) {
  // The manifest's hash is part of the key, so a generation whose manifest has changed is
  // collected again instead of being served from the list.
  const Key key{generation.root.string(), generation.generation_uuid, generation.manifest_sha256,
                scope};
  {
    // Held for the lookup alone. Collecting can take long, and calls for other generations or
    // scopes can go on meanwhile.
    const std::lock_guard lock(mutex_);
    for (const auto& [kept_key, records] : kept_) {
      if (kept_key == key) return records;
    }
  }
  // A failed or cancelled collection returns here with nothing stored, so the next call tries
  // again.
  KW_ASSIGN_OR_RETURN(KeptRecords collected,
                      collect_kept_records(generation, scope, cancellation, area_));
  auto records = std::make_shared<const KeptRecords>(std::move(collected));
  const std::lock_guard lock(mutex_);
  // New entries go to the front and a hit moves nothing, so the oldest entry is the one dropped:
  // after A, B and C the list holds C and B. A caller that still has A's pointer keeps those
  // records alive.
  kept_.emplace_front(key, records);
  // Both endpoints of the diff being paged.
  while (kept_.size() > 2) kept_.pop_back();
  return records;
}

// Answers the one comparison kept, or null when the key is another. The type is erased, so the
// caller has to cast back to the type it gave keep_compared.
std::shared_ptr<const void> CheckpointDiffRuns::compared(const std::string& key) {
  const std::lock_guard lock(mutex_);
  return compared_.first == key ? compared_.second : nullptr;
}

// There is a single slot: this replaces the comparison kept before, whatever its key, while
// earlier holders of that result keep theirs.
void CheckpointDiffRuns::keep_compared(std::string key, std::shared_ptr<const void> found) {
  const std::lock_guard lock(mutex_);
  compared_ = {std::move(key), std::move(found)};
}

}  // namespace kw::api
