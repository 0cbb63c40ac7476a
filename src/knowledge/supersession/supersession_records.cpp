/*
 * Checks, sorts and converts assertion supersessions between records, Arrow batches and canonical
 * bytes. Rows decoded from batches and unions built by a merge both end in the same validation, so
 * what they return has passed the field, uniqueness and cycle checks and stands in one fixed
 * order. Encoding and hashing do not validate; they take the records as given. One list of the
 * UUID fields drives checking, decoding, encoding and hashing, and its order must agree with the
 * column names and with the registered descriptor.
 */
#include "knowledge/supersession/supersession_records.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "knowledge/record_contract.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kTable = "assertion_supersessions";
constexpr std::string_view kFamily = "assertion_supersession";
constexpr std::string_view kVersionLabel = "assertion_supersession.contract_version";
constexpr std::string_view kSchemaLabel = "assertion_supersession.schema";
constexpr std::string_view kIdentity = "supersession_uuid";
constexpr std::string_view kColumnMismatch = "column type mismatch";
constexpr uint64_t kPerTableNumber = 778;
constexpr size_t kUuidColumns = 6;
// Position c means the same column here, in uuids_of and in schema fields 0 to 5. Decoding reads
// by position and uses these names for its errors, so an entry moved here alone would blame the
// wrong field.
constexpr std::array<std::string_view, kUuidColumns> kUuidColumnNames = {
    "supersession_uuid", "prior_assertion_uuid", "replacement_assertion_uuid",
    "status_event_uuid", "reasoning_uuid",       "provenance_uuid"};

// The static is built on the first call and lives until the program ends, so the schema and
// fingerprint references handed out further down stay valid.
const RegisteredFamily& family() {
  // Registered under the family's record domain, not the schema domain: stored participants
  // carry this fingerprint, so the domain is part of the stored format.
  static const RegisteredFamily registered = register_family(
      "assertion_supersession/1|supersession_uuid:fixed[16]:required|prior_assertion_uuid:"
      "fixed[16]:required|replacement_assertion_uuid:fixed[16]:required|status_event_uuid:"
      "fixed[16]:required|reasoning_uuid:fixed[16]:required|provenance_uuid:fixed[16]:required|"
      "recorded_at:timestamp_us_utc:required|contract_version:u32:required",
      "assertion-supersession", FingerprintDomain::kAssertionSupersession);
  return registered;
}

// The six UUID fields in column order, writable through a non-const record.
template <typename Record>
auto uuids_of(Record& r) {
  using Field = std::conditional_t<std::is_const_v<Record>, const Uuid, Uuid>;
  // The array points into `r` and must not outlive it. A const array still allows writing through
  // its pointers, which is how decode_batch fills a fresh record.
  return std::array<Field*, kUuidColumns>{&r.supersession_uuid,
                                          &r.prior_assertion_uuid,
                                          &r.replacement_assertion_uuid,
                                          &r.status_event_uuid,
                                          &r.reasoning_uuid,
                                          &r.provenance_uuid};
}

// The constructor's checks, in its order.
std::optional<KnowledgeError> check_fields(const AssertionSupersession& r) {
  const auto uuids = uuids_of(r);
  // Stops one short of the column count: indexes 0 to 4 are the UUIDv7 fields, and index 5, the
  // provenance, gets only the presence test below.
  for (size_t i = 0; i + 1 < kUuidColumns; ++i) {
    if (auto error = require_version_7(kUuidColumnNames[i], *uuids[i])) return error;
  }
  if (auto error = require_present("provenance_uuid", r.provenance_uuid)) return error;
  // An assertion replacing itself is refused here as a field error, so a validated record reaches
  // has_cycle without a self-loop.
  if (r.replacement_assertion_uuid == r.prior_assertion_uuid) {
    return KnowledgeError::invalid_field("replacement_assertion_uuid",
                                         "must differ from prior_assertion_uuid");
  }
  return std::nullopt;
}

// Depth-first search over the prior-to-replacement graph with an explicit stack, so that a
// chain as long as the row limit is checked like a short one. Assertions are numbered in the
// order they first appear and successors kept in input order, which makes the walk the same on
// every run.
bool has_cycle(const std::vector<AssertionSupersession>& records) {
  std::unordered_map<Uuid, uint32_t> node_of;
  // A record brings in at most two new assertions, so this reservation covers the whole numbering.
  node_of.reserve(2 * records.size());
  // The size is read before the insertion, so the first assertion gets 0, and try_emplace leaves a
  // number already given alone. Records A to B and B to C number A, B, C as 0, 1, 2, with `from` =
  // [0, 1] and `to` = [1, 2].
  const auto node = [&](const Uuid& uuid) {
    const auto next = static_cast<uint32_t>(node_of.size());
    return node_of.try_emplace(uuid, next).first->second;
  };
  std::vector<uint32_t> from(records.size());
  std::vector<uint32_t> to(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    from[i] = node(records[i].prior_assertion_uuid);
    to[i] = node(records[i].replacement_assertion_uuid);
  }
  const size_t nodes = node_of.size();
  // Successor lists as one array: those of node v are successors[first[v] .. first[v + 1]).
  std::vector<uint32_t> first(nodes + 1, 0);
  // Counts go one place to the right so that the running sum turns them into start positions.
  // Edges 0-1, 0-2 and 1-2 over three nodes count as [0, 2, 1, 0] and sum to [0, 2, 3, 3]: node 0
  // owns positions 0 and 1, node 1 owns position 2, node 2 owns none.
  for (const uint32_t v : from) ++first[v + 1];
  for (size_t v = 0; v < nodes; ++v) first[v + 1] += first[v];
  std::vector<uint32_t> successors(records.size());
  // A separate write cursor for each node. `first` itself must stay unchanged, because the walk
  // below reads it as the bounds of each list.
  std::vector<uint32_t> fill(first.begin(), first.end() - 1);
  for (size_t i = 0; i < records.size(); ++i) successors[fill[from[i]]++] = to[i];

  // kOnPath marks an assertion on the chain now being followed; kFinished one whose successors
  // have been walked without meeting a cycle. Telling them apart is what permits joins: with A to
  // B, A to C, B to D and C to D, the second arrival at D finds it finished and goes on.
  enum : uint8_t { kUnseen, kOnPath, kFinished };
  std::vector<uint8_t> state(nodes, kUnseen);
  std::vector<std::pair<uint32_t, uint32_t>> path;  // (assertion, next successor position)
  // Each assertion is tried as a root, since the graph may fall into separate pieces and a cycle
  // need not be reachable from the first one.
  for (uint32_t root = 0; root < nodes; ++root) {
    if (state[root] != kUnseen) continue;
    state[root] = kOnPath;
    path.emplace_back(root, first[root]);
    while (!path.empty()) {
      auto& [v, next] = path.back();
      if (next == first[v + 1]) {
        state[v] = kFinished;
        path.pop_back();
        continue;
      }
      // The position moves on before anything is pushed, so returning to this assertion resumes at
      // its next successor. `v` and `next` refer into `path` and may dangle after the emplace_back
      // below, so they must not be used past it.
      const uint32_t w = successors[next++];
      if (state[w] == kOnPath) return true;
      if (state[w] == kUnseen) {
        state[w] = kOnPath;
        path.emplace_back(w, first[w]);
      }
    }
  }
  return false;
}

// Writes six UUIDs of 16 bytes, then 8 and 4 bytes, 108 in total. The digest covers these bytes,
// so changing the order or a width changes the digest of existing records.
CanonicalResult<void> write_record(CanonicalWriter& writer, const AssertionSupersession& r) {
  for (const Uuid* uuid : uuids_of(r)) {
    if (auto step = writer.put_bytes(uuid->span()); !step) return step;
  }
  // The cast keeps the bit pattern of the signed time, so a moment before 1970 is written too: -1
  // becomes 2^64 - 1.
  if (auto step = writer.put_u64(static_cast<uint64_t>(r.recorded_at)); !step) return step;
  return writer.put_u32(r.contract_version);
}

// Appends to `out` without judging the values. Rows read before a failure stay in `out`, and the
// caller drops the whole vector on an error.
KnowledgeResult<void> decode_batch(const arrow::RecordBatch& batch,
                                   std::vector<AssertionSupersession>& out) {
  const arrow::Schema& schema = *assertion_supersession_schema();
  // Must come before the column access below, which relies on fixed positions: 0 to 5 for the
  // UUIDs, 6 for the time, 7 for the version.
  if (auto st = check_batch_schema(*batch.schema(), schema, kSchemaLabel); !st) return st;
  using Fsb = arrow::FixedSizeBinaryArray;
  std::array<const Fsb*, kUuidColumns> uuid_columns{};
  for (size_t c = 0; c < kUuidColumns; ++c) {
    auto column = typed_column<Fsb>(batch, *schema.field(static_cast<int>(c)), kColumnMismatch);
    if (!column) return knowledge_fail(column.error());
    uuid_columns[c] = *column;
  }
  auto recorded_at = typed_column<arrow::TimestampArray>(batch, *schema.field(6), kColumnMismatch);
  if (!recorded_at) return knowledge_fail(recorded_at.error());
  auto contract = typed_column<arrow::UInt32Array>(batch, *schema.field(7), kColumnMismatch);
  if (!contract) return knowledge_fail(contract.error());

  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    AssertionSupersession r;
    const auto uuids = uuids_of(r);
    for (size_t c = 0; c < kUuidColumns; ++c) {
      auto uuid = read_uuid_bytes(*uuid_columns[c], row, kUuidColumnNames[c]);
      if (!uuid) return knowledge_fail(uuid.error());
      *uuids[c] = *uuid;
    }
    r.recorded_at = (*recorded_at)->Value(row);
    // The version is taken as stored, so that validate_supersessions can refuse an unsupported
    // one.
    r.contract_version = (*contract)->Value(row);
    out.push_back(r);
  }
  return {};
}

}  // namespace

// Checks only what one record can show; duplicates and cycles need validate_supersessions.
// `recorded_at` is accepted as it is, zero and negative values included.
KnowledgeResult<AssertionSupersession> AssertionSupersession::make(
    const Uuid& supersession_uuid, const Uuid& prior_assertion_uuid,
    const Uuid& replacement_assertion_uuid, const Uuid& status_event_uuid,
    const Uuid& reasoning_uuid, const Uuid& provenance_uuid, int64_t recorded_at) {
  AssertionSupersession r{supersession_uuid, prior_assertion_uuid, replacement_assertion_uuid,
                          status_event_uuid, reasoning_uuid,       provenance_uuid,
                          recorded_at,       1};
  if (auto error = check_fields(r)) return knowledge_fail(std::move(*error));
  return r;
}

KnowledgeResult<std::vector<AssertionSupersession>> validate_supersessions(
    std::vector<AssertionSupersession> records) {
  // Runs before the sets are reserved, so an oversized input is refused before memory is set aside
  // for it.
  if (auto st = check_row_limit(kTable, records.size()); !st) return knowledge_fail(st.error());
  std::unordered_set<Uuid> identities;
  std::unordered_set<Uuid> status_events;
  identities.reserve(records.size());
  status_events.reserve(records.size());
  for (const auto& r : records) {
    // `make` sets version 1, but a decoded row or a record filled in directly can hold another.
    if (r.contract_version != 1) {
      return knowledge_fail(KnowledgeError::invalid_field(kVersionLabel, "unsupported version"));
    }
    if (auto error = check_fields(r)) return knowledge_fail(std::move(*error));
    if (!identities.insert(r.supersession_uuid).second) {
      return knowledge_fail(KnowledgeError::duplicate_identity(kIdentity));
    }
    if (!status_events.insert(r.status_event_uuid).second) {
      return knowledge_fail(KnowledgeError::duplicate_identity("status_event_uuid"));
    }
  }
  // Needs the whole set: A to B and B to A each pass the field checks and only together close a
  // cycle.
  if (has_cycle(records)) {
    return knowledge_fail(KnowledgeError::invalid_field(kFamily, "cycle detected"));
  }
  // Identities are unique by now, so no two records tie and the same set ends in the same order
  // whatever order it came in. Times and identities (5, b), (3, c), (5, a) become (3, c), (5, a),
  // (5, b).
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
    return a.supersession_uuid < b.supersession_uuid;
  });
  return records;
}

KnowledgeResult<std::vector<AssertionSupersession>> merge_supersessions(
    std::span<const AssertionSupersession> committed,
    std::span<const AssertionSupersession> additions) {
  auto merged = merge_flat_records(
      committed, additions, [](const AssertionSupersession& r) { return r.supersession_uuid; },
      kIdentity);
  if (!merged) return knowledge_fail(merged.error());
  // The row limit and the sort apply to the union as well, so two inputs that each fit can still
  // exceed the limit together.
  return validate_supersessions(std::move(*merged));
}

KnowledgeResult<std::vector<AssertionSupersession>> decode_supersessions(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  std::vector<AssertionSupersession> records;
  for (const auto& batch : batches) {
    if (auto st = decode_batch(*batch, records); !st) return knowledge_fail(st.error());
  }
  // Validation waits until the last batch is read, so a duplicate or a cycle spanning two batches
  // is found. No batches give an empty result.
  return validate_supersessions(std::move(records));
}

KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_supersessions(
    std::span<const AssertionSupersession> records) {
  const KnowledgeError construction_failed =
      KnowledgeError::invalid_field(kFamily, "Arrow batch construction failed");
  auto* pool = arrow::default_memory_pool();
  const auto uuid_type = arrow::fixed_size_binary(16);
  std::vector<std::unique_ptr<arrow::FixedSizeBinaryBuilder>> uuid_builders;
  for (size_t c = 0; c < kUuidColumns; ++c) {
    uuid_builders.push_back(std::make_unique<arrow::FixedSizeBinaryBuilder>(uuid_type, pool));
  }
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  const auto n = static_cast<int64_t>(records.size());
  // The status is carried along: after one failed reservation the later ones are skipped and a
  // single test below covers them.
  arrow::Status st = recorded_at.Reserve(n);
  if (st.ok()) st = contract.Reserve(n);
  for (auto& builder : uuid_builders) {
    if (st.ok()) st = builder->Reserve(n);
  }
  if (!st.ok()) return knowledge_fail(construction_failed);
  for (const auto& r : records) {
    const auto uuids = uuids_of(r);
    for (size_t c = 0; c < kUuidColumns; ++c) {
      if (!uuid_builders[c]->Append(uuids[c]->bytes()).ok()) {
        return knowledge_fail(
            KnowledgeError::invalid_field(kUuidColumnNames[c], "invalid UUID width"));
      }
    }
    st = recorded_at.Append(r.recorded_at);
    if (st.ok()) st = contract.Append(r.contract_version);
    if (!st.ok()) return knowledge_fail(construction_failed);
  }
  // The builders must stand in schema order: the six UUIDs, then the time, then the version.
  std::vector<arrow::ArrayBuilder*> builders;
  for (auto& builder : uuid_builders) builders.push_back(builder.get());
  builders.push_back(&recorded_at);
  builders.push_back(&contract);
  auto batch = assemble_batch(assertion_supersession_schema(), builders, n);
  if (!batch) return knowledge_fail(construction_failed);
  return batch;
}

KnowledgeResult<std::vector<uint8_t>> supersession_canonical_bytes(
    const AssertionSupersession& record) {
  CanonicalWriter writer;
  if (auto st = canonical_step(write_record(writer, record)); !st) {
    return knowledge_fail(st.error());
  }
  return std::move(writer).take_payload();
}

KnowledgeResult<Sha256Digest> supersession_digest(std::span<const AssertionSupersession> records,
                                                  const Uuid& supersession_uuid) {
  // A linear search that takes the first match, so each call costs up to the length of `records`;
  // the result is unambiguous only where identities are unique, as they are after validation.
  const auto found = std::find_if(records.begin(), records.end(), [&](const auto& r) {
    return r.supersession_uuid == supersession_uuid;
  });
  if (found == records.end()) {
    return knowledge_fail(KnowledgeError::dangling_reference(kIdentity));
  }
  CanonicalWriter writer;
  if (auto st = canonical_step(write_record(writer, *found)); !st) {
    return knowledge_fail(st.error());
  }
  return content_fingerprint(FingerprintDomain::kAssertionSupersession, writer);
}

const std::shared_ptr<arrow::Schema>& assertion_supersession_schema() {
  return family().schema;
}

const Sha256Digest& assertion_supersession_schema_fingerprint() { return family().fingerprint; }

// The sort keys and the unique column repeat what validate_supersessions enforces, so a change to
// either place must be made in both.
KnowledgeTableSpec assertion_supersession_table_spec() {
  // Carried for the table's readers; no column takes its values from this registry.
  return make_table_spec({"epistemic", kTable, assertion_supersession_schema(),
                          assertion_supersession_schema_fingerprint(),
                          {{"assertion_supersession_policy", 1}},
                          {"recorded_at", "supersession_uuid"},
                          {"supersession_uuid"},
                          "supersession_uuid",
                          kPerTableNumber,
                          FingerprintDomain::kAssertionSupersession});
}

}  // namespace kw::knowledge
