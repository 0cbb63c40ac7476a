#include "api/checkpoints/checkpoint_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "knowledge/knowledge_participants.h"
#include "provenance/provenance_set.h"
#include "storage/project/publication_request.h"
#include "storage/project/project_test_util.h"

namespace kw::api::checkpoint_records_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::TempDir;

const knowledge::KnowledgeTableSpec& lineage_spec() {
  static const auto specs = provenance::provenance_table_specs();
  return specs[1];
}

std::array<uint8_t, 16> uuid_bytes(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = n;
  b[6] = 0x80;
  b[8] = 0x80;
  return b;
}

// Lineage rows: each gives its lineage UUID byte and its ordinal.
std::shared_ptr<arrow::RecordBatch> lineage_rows(const std::vector<std::pair<uint8_t, uint32_t>>& rows) {
  arrow::FixedSizeBinaryBuilder lineage(arrow::fixed_size_binary(16)), prov(arrow::fixed_size_binary(16)),
      subject(arrow::fixed_size_binary(16));
  arrow::StringBuilder kind, role;
  arrow::UInt32Builder ordinal, version;
  for (const auto& [id, ord] : rows) {
    EXPECT_TRUE(lineage.Append(uuid_bytes(id).data()).ok());
    EXPECT_TRUE(prov.Append(uuid_bytes(200).data()).ok());
    EXPECT_TRUE(subject.Append(uuid_bytes(201).data()).ok());
    EXPECT_TRUE(kind.Append("node").ok());
    EXPECT_TRUE(role.Append("subject").ok());
    EXPECT_TRUE(ordinal.Append(ord).ok());
    EXPECT_TRUE(version.Append(1).ok());
  }
  return arrow::RecordBatch::Make(
      lineage_spec().schema, static_cast<int64_t>(rows.size()),
      {*lineage.Finish(), *prov.Finish(), *subject.Finish(), *kind.Finish(), *role.Finish(),
       *ordinal.Finish(), *version.Finish()});
}

// A generation directory with hand-made participants, read through an in-memory manifest.
struct Generation {
  TempDir dir;
  storage::GenerationManifest manifest;

  storage::ParticipantDescriptor& add(storage::RequestParticipant participant) {
    auto descriptor = storage::describe_participant(participant);
    const fs::path path = dir.path() / "participants" / descriptor.relative_path;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << participant.bytes;
    manifest.participants.push_back(descriptor);
    return manifest.participants.back();
  }
  storage::ParticipantDescriptor& add_lineage(std::shared_ptr<arrow::RecordBatch> batch) {
    return add(*knowledge::write_participant_parquet(lineage_spec(), batch));
  }
  storage::GenerationHandle handle() const {
    storage::GenerationHandle h;
    h.root = dir.path();
    h.generation_dir = dir.path();
    h.manifest = std::make_shared<const storage::GenerationManifest>(manifest);
    return h;
  }
};

Result<LogicalRecordMap> collect(const Generation& g, CheckpointDiffScope scope,
                                 const CancellationToken* token = nullptr) {
  return collect_logical_records(g.handle(), scope, token);
}

TEST(LogicalRecordsTest, TableRowsBecomeRecordsKeyedByIdentity) {
  Generation g;
  g.add_lineage(lineage_rows({{2, 0}, {1, 0}}));
  const auto first = collect(g, CheckpointDiffScope::kProvenance);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  std::vector<Uuid> uuids;
  for (const auto& [key, value] : *first) {
    EXPECT_EQ(key.scope, "provenance");
    EXPECT_EQ(key.record_family_id, "lineage");
    ASSERT_TRUE(value.record_uuid);
    uuids.push_back(*value.record_uuid);
  }
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(uuids, (std::vector<Uuid>{Uuid(uuid_bytes(1)), Uuid(uuid_bytes(2))}));
  const auto again = collect(g, CheckpointDiffScope::kAll);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), first->size());
  EXPECT_TRUE(std::equal(first->begin(), first->end(), again->begin(), [](const auto& a, const auto& b) {
    return a.first == b.first && a.second.record_fingerprint == b.second.record_fingerprint;
  }));
  // Out of scope: nothing is read.
  const auto other = collect(g, CheckpointDiffScope::kKnowledge);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST(LogicalRecordsTest, ParticipantContractFailures) {
  struct Case {
    std::string name;
    std::function<void(Generation&)> build;
    std::string code;
    std::string message;  // a prefix
  };
  const std::vector<Case> cases = {
      {"row limit exceeded", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).row_count = 1'000'001; },
       "KW_SCHEMA_MISMATCH", "checkpoint diff contract mismatch for provenance@lineage"},
      {"row limit met, count differs", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).row_count = 1'000'000; },
       "KW_SCHEMA_MISMATCH", "checkpoint participant row count does not match its manifest"},
      {"one row more than the manifest", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}, {2, 0}})).row_count = 1; },
       "KW_SCHEMA_MISMATCH", "checkpoint participant row count does not match its manifest"},
      {"other encoding", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).encoding = "json"; },
       "KW_SCHEMA_MISMATCH", "checkpoint diff contract mismatch for provenance@lineage"},
      {"other record version", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).record_version = 2; },
       "KW_SCHEMA_MISMATCH", "checkpoint diff contract mismatch for provenance@lineage"},
      {"duplicate identity", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}, {1, 5}})); },
       "KW_SCHEMA_MISMATCH", "checkpoint participant has duplicate logical identity"},
      {"unknown family", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).record_family_id = "other"; },
       "KW_SCHEMA_MISMATCH", "no logical checkpoint diff adapter for provenance@other"},
      {"not parquet", [](Generation& g) {
         auto p = *knowledge::write_participant_parquet(lineage_spec(), lineage_rows({{1, 0}}));
         p.bytes = "not a parquet file";
         p.content_sha256.reset();
         g.add(std::move(p));
       }, "KW_VALIDATION", "invalid checkpoint parquet: "},
      {"other workspace family", [](Generation& g) {
         storage::RequestParticipant p;
         p.capability_id = "workspace";
         p.capability_version = 1;
         p.record_family_id = "mystery";
         p.record_version = 1;
         p.bytes = "{}";
         g.add(std::move(p));
       }, "KW_SCHEMA_MISMATCH", "unregistered workspace checkpoint diff participant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Generation g;
    c.build(g);
    const auto records = collect(g, CheckpointDiffScope::kAll);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().code(), c.code);
    EXPECT_EQ(records.error().message().substr(0, c.message.size()), c.message);
  }
}

// The same collection run for an import names the imported generation, not a checkpoint.
TEST(LogicalRecordsTest, ContractFailuresNameTheCallersSource) {
  struct Case {
    std::string name;
    std::function<void(Generation&)> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"row limit exceeded", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).row_count = 1'000'001; },
       "imported generation participant contract mismatch for provenance@lineage"},
      {"other encoding", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).encoding = "json"; },
       "imported generation participant contract mismatch for provenance@lineage"},
      {"one row more than the manifest", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}, {2, 0}})).row_count = 1; },
       "imported generation participant row count does not match its manifest"},
      {"not parquet", [](Generation& g) {
         auto p = *knowledge::write_participant_parquet(lineage_spec(), lineage_rows({{1, 0}}));
         p.bytes = "not a parquet file";
         p.content_sha256.reset();
         g.add(std::move(p));
       }, "imported generation has an unreadable provenance@lineage participant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Generation g;
    c.build(g);
    const auto records = collect_logical_records(g.handle(), CheckpointDiffScope::kAll, nullptr,
                                                 true, nullptr, "imported generation");
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().code(), c.name == "not parquet" ? "KW_VALIDATION" : "KW_SCHEMA_MISMATCH");
    EXPECT_EQ(records.error().message(), c.message);
  }
}

TEST(LogicalRecordsTest, CancellationStopsAtTheFirstParticipantInScope) {
  Generation g;
  g.add_lineage(lineage_rows({{1, 0}}));
  CancellationToken token;
  token.cancel();
  const auto records = collect(g, CheckpointDiffScope::kProvenance, &token);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().message(), "operation was cancelled");
  EXPECT_TRUE(collect(g, CheckpointDiffScope::kGraph, &token));
}

TEST(LogicalRecordsTest, UuidColumnChecks) {
  knowledge::KnowledgeTableSpec spec;
  spec.table = "things";
  spec.unique_key_columns = {"id"};
  spec.identity_column = "id";
  arrow::BinaryBuilder binary;
  ASSERT_TRUE(binary.Append(std::string(16, 'a')).ok());
  arrow::FixedSizeBinaryBuilder fixed(arrow::fixed_size_binary(16));
  ASSERT_TRUE(fixed.AppendNull().ok());
  struct Case {
    std::shared_ptr<arrow::Array> column;
    std::string message;
  };
  const Case cases[] = {
      {*binary.Finish(), "checkpoint diff UUID field id is incompatible"},
      {*fixed.Finish(), "checkpoint diff UUID field id is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", c.column->type())}),
                                                1, {c.column});
    LogicalRecordMap out;
    const auto status = collect_batch_records(spec, FingerprintDomain::kArrowResult, *batch,
                                              "knowledge", nullptr, out);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
  spec.unique_key_columns = {"missing"};
  const auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::utf8())}), 0,
                                              {*arrow::MakeArrayOfNull(arrow::utf8(), 0)});
  LogicalRecordMap out;
  const auto absent = collect_batch_records(spec, FingerprintDomain::kArrowResult, *batch,
                                            "knowledge", nullptr, out);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "checkpoint diff identity field missing is absent");
}

TEST(LogicalRecordsTest, ScopeOfParticipant) {
  struct Case {
    std::string_view capability, family, scope;
  };
  const Case cases[] = {
      {"graph", "snapshot", "graph"},          {"graph", "other", "graph"},
      {"knowledge", "assertions", "knowledge"}, {"epistemic", "reasoning", "epistemic"},
      {"workspace", "configuration", "configuration"}, {"workspace", "ontology", "ontology"},
      {"ontology", "anything", "ontology"},    {"provenance", "events", "provenance"},
      {"valid_time", "assertion_validity_events", "epistemic"},
      {"workspace", "repository_snapshot", "capabilities"},
      {"workspace", "restoration_transition", "capabilities"}, {"search", "x", "capabilities"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope_of_participant(c.capability, c.family), c.scope) << c.capability << "/" << c.family;
  }
}

}  // namespace
}  // namespace kw::api::checkpoint_records_test
