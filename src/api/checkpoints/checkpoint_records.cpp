#include "api/checkpoints/checkpoint_records.h"

#include <arrow/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/properties.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "api/checkpoints/checkpoint_graph_diff.h"
#include "contract/arrow_bytes.h"
#include "contract/fingerprint.h"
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

Status check_cancelled(const CancellationToken* token) {
  if (token != nullptr && token->cancelled()) {
    return fail(KwError::api(ApiErrorCode::kCancelled, "operation was cancelled"));
  }
  return ok();
}

struct DiffAdapter {
  knowledge::KnowledgeTableSpec spec;
  FingerprintDomain record_domain = FingerprintDomain::kArrowResult;
};

using AdapterRegistry = std::map<std::pair<std::string, std::string>, DiffAdapter>;

Result<AdapterRegistry> build_adapter_registry() {
  // The knowledge list already holds the epistemic and valid-time tables.
  std::vector<knowledge::KnowledgeTableSpec> specs = knowledge::knowledge_table_specs();
  for (auto& spec : provenance::provenance_table_specs()) specs.push_back(std::move(spec));
  AdapterRegistry registry;
  for (auto& spec : specs) {
    if (spec.unique_key_columns.empty()) {
      return fail(mismatch("checkpoint diff adapter has no identity fields"));
    }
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

const storage::ParticipantDescriptor* find_descriptor(const storage::GenerationHandle& generation,
                                                      std::string_view capability,
                                                      std::string_view family) {
  for (const auto& d : generation.manifest->participants) {
    if (d.capability_id == capability && d.record_family_id == family) return &d;
  }
  return nullptr;
}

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
    if (!batch) break;
    out.push_back(std::move(batch));
    KW_TRY(check_cancelled(token));
  }
  return out;
}

Status collect_table_records(const storage::GenerationHandle& generation,
                             const storage::ParticipantSummary& participant,
                             const DiffAdapter& adapter, std::string_view scope,
                             const CancellationToken* token, std::string_view unreadable_source,
                             LogicalRecordMap& out) {
  const auto& spec = adapter.spec;
  const std::string label = participant.capability_id + "@" + participant.record_family_id;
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
  KW_ASSIGN_OR_RETURN(const auto batches,
                      read_checkpoint_batches(loaded.bytes, token, unreadable));
  uint64_t rows = 0;
  for (const auto& batch : batches) rows += static_cast<uint64_t>(batch->num_rows());
  if (rows != participant.row_count) {
    return fail(mismatch(std::string(unreadable_source.empty() ? "checkpoint"
                                                               : unreadable_source) +
                         " participant row count does not match its manifest"));
  }
  const auto& expected = spec.schema->fields();
  for (const auto& batch : batches) {
    const auto& fields = batch->schema()->fields();
    const bool same = fields.size() == expected.size() &&
                      std::equal(fields.begin(), fields.end(), expected.begin(),
                                 [](const auto& a, const auto& b) { return a->Equals(*b); });
    if (!same) return fail(mismatch("checkpoint participant Arrow schema is incompatible"));
    KW_TRY(collect_batch_records(spec, adapter.record_domain, *batch, scope, token, out));
  }
  return ok();
}

Status collect_workspace_record(const storage::GenerationHandle& generation,
                                const storage::ParticipantSummary& participant,
                                std::string_view scope, LogicalRecordMap& out) {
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
  LogicalRecordKey key{std::string(scope), family, sha256("workspace:" + family)};
  out.insert_or_assign(std::move(key), LogicalRecordValue{std::nullopt, sha256(loaded.bytes)});
  return ok();
}

void insert_graph_records(std::string_view scope, std::string_view family,
                          const std::vector<LogicalGraphRecord>& records, LogicalRecordMap& out) {
  for (const auto& record : records) {
    LogicalRecordKey key{std::string(scope), std::string(family),
                         sha256(record.record_uuid.span())};
    out.insert_or_assign(std::move(key),
                         LogicalRecordValue{record.record_uuid, record.record_fingerprint});
  }
}

}  // namespace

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
    ParticipantKey key{std::string(name), participant.capability_id, participant.record_family_id};
    out.insert_or_assign(std::move(key), std::move(participant));
  }
  return out;
}

Status collect_batch_records(const knowledge::KnowledgeTableSpec& spec,
                             FingerprintDomain record_domain, const arrow::RecordBatch& batch,
                             std::string_view scope, const CancellationToken* token,
                             LogicalRecordMap& out) {
  std::vector<int> identity_columns;
  for (const auto name : spec.unique_key_columns) {
    const int index = batch.schema()->GetFieldIndex(std::string(name));
    if (index < 0) {
      return fail(mismatch("checkpoint diff identity field " + std::string(name) + " is absent"));
    }
    identity_columns.push_back(index);
  }
  const arrow::FixedSizeBinaryArray* uuids = nullptr;
  if (spec.identity_column && batch.num_rows() > 0) {
    const std::string name(*spec.identity_column);
    uuids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch.GetColumnByName(name).get());
    if (uuids == nullptr) {
      return fail(mismatch("checkpoint diff UUID field " + name + " is incompatible"));
    }
  }
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    if (row % 4096 == 0) KW_TRY(check_cancelled(token));
    arrow::FieldVector identity_fields;
    arrow::ArrayVector identity_arrays;
    for (const int index : identity_columns) {
      identity_fields.push_back(batch.schema()->field(index));
      identity_arrays.push_back(batch.column(index)->Slice(row, 1));
    }
    auto identity = arrow::RecordBatch::Make(arrow::schema(std::move(identity_fields)), 1,
                                             std::move(identity_arrays));
    KW_ASSIGN_OR_RETURN(const Sha256Digest identity_fingerprint,
                        digest_rows(FingerprintDomain::kArrowResult, std::move(identity)));
    KW_ASSIGN_OR_RETURN(const Sha256Digest record_fingerprint,
                        digest_rows(record_domain, batch.Slice(row, 1)));
    LogicalRecordValue value{std::nullopt, record_fingerprint};
    if (uuids != nullptr) {
      if (uuids->IsNull(row) || uuids->byte_width() != 16) {
        return fail(mismatch("checkpoint diff UUID field " + std::string(*spec.identity_column) +
                             " is invalid"));
      }
      value.record_uuid = Uuid::from_bytes(std::span<const uint8_t>(uuids->GetValue(row), 16));
    }
    LogicalRecordKey key{std::string(scope), std::string(spec.table), identity_fingerprint};
    if (!out.emplace(std::move(key), value).second) {
      return fail(mismatch("checkpoint participant has duplicate logical identity"));
    }
  }
  return ok();
}

Result<LogicalRecordMap> collect_logical_records(const storage::GenerationHandle& generation,
                                                 CheckpointDiffScope scope,
                                                 const CancellationToken* cancellation,
                                                 bool graph_records,
                                                 const KnotWright* graph_engine,
                                                 std::string_view unreadable_source) {
  KW_ASSIGN_OR_RETURN(const AdapterRegistry registry, build_adapter_registry());
  LogicalRecordMap out;
  for (const auto& participant : storage::list_participant_summaries(generation)) {
    const std::string_view name =
        scope_of_participant(participant.capability_id, participant.record_family_id);
    if (!scope_matches(scope, name)) continue;
    KW_TRY(check_cancelled(cancellation));
    if (participant.capability_id == "workspace") {
      if (participant.record_family_id == "restoration_transition") continue;
      KW_TRY(collect_workspace_record(generation, participant, name, out));
      continue;
    }
    if (participant.capability_id == "graph" && participant.record_family_id == "snapshot") {
      if (!graph_records) continue;
      KW_ASSIGN_OR_RETURN(const LogicalGraphSnapshot graph,
                          graph_engine != nullptr
                              ? collect_logical_graph(*graph_engine, cancellation)
                              : collect_logical_graph(generation, cancellation));
      insert_graph_records(name, "nodes", graph.nodes, out);
      insert_graph_records(name, "edges", graph.edges, out);
      continue;
    }
    const auto adapter =
        registry.find({participant.capability_id, participant.record_family_id});
    if (adapter == registry.end()) {
      return fail(mismatch("no logical checkpoint diff adapter for " + participant.capability_id +
                           "@" + participant.record_family_id));
    }
    KW_TRY(collect_table_records(generation, participant, adapter->second, name, cancellation,
                                 unreadable_source, out));
  }
  return out;
}

}  // namespace kw::api
