// A project for the knowledge verbs: two nodes joined by one edge, the capabilities enabled, and
// the small readers the tests of each family share.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/engine/capabilities.h"
#include "api/engine/engine_test_util.h"
#include "api/knowledge/assertion_verbs.h"
#include "api/knowledge/knowledge_requests.h"
#include "api/query/statement_entry.h"
#include "invocation/page_tokens.h"
#include "knowledge/knowledge_participants.h"

namespace kw::api::testing {

using Batch = Result<std::shared_ptr<arrow::RecordBatch>>;

inline Uuid uuid_at(const arrow::RecordBatch& batch, const std::string& column, int64_t row = 0) {
  auto array = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(batch.GetColumnByName(column));
  return *Uuid::from_bytes({array->GetValue(row), 16});
}

inline int64_t time_at(const arrow::RecordBatch& batch, const std::string& column,
                       int64_t row = 0) {
  return std::static_pointer_cast<arrow::TimestampArray>(batch.GetColumnByName(column))->Value(row);
}

inline std::vector<std::string> texts(const arrow::RecordBatch& batch, const std::string& column) {
  auto array = std::static_pointer_cast<arrow::StringArray>(batch.GetColumnByName(column));
  std::vector<std::string> out;
  for (int64_t i = 0; i < array->length(); ++i) out.emplace_back(array->GetView(i));
  return out;
}

inline invocation::PageRequest page(uint32_t limit = 100, std::optional<std::string> after = {},
                                    const CancellationToken* cancellation = nullptr) {
  invocation::PageRequest p;
  p.limit = limit;
  p.after = std::move(after);
  p.cancellation = cancellation;
  return p;
}

inline std::optional<std::string> next_token(const arrow::RecordBatch& batch) {
  const auto& metadata = batch.schema()->metadata();
  if (!metadata) return std::nullopt;
  auto value = metadata->Get(std::string(knowledge::kNextPageTokenKey));
  if (!value.ok()) return std::nullopt;
  return *value;
}

inline void expect_error(const Batch& result, const std::string& message, const std::string& code) {
  ASSERT_FALSE(result) << "expected: " << message;
  EXPECT_EQ(result.error().message(), message);
  EXPECT_EQ(result.error().code(), code);
}

// One failing request of a verb: what it changes, and the error it must give.
template <typename Request>
struct RefusalCase {
  const char* name;
  std::function<void(Request&)> edit;
  std::string message;
  std::string code;
};

class KnowledgeProject {
 public:
  TempDir dir;
  KnotWright engine;
  Uuid ada;
  Uuid bob;
  Uuid knows;

  explicit KnowledgeProject(std::vector<ProjectCapability> capabilities =
                                {ProjectCapability::kKnowledge, ProjectCapability::kProvenance,
                                 ProjectCapability::kEpistemic})
      : engine(open(dir, capabilities)) {
    auto created = execute(engine, "CREATE (a:Person)-[r:KNOWS]->(b:Person) RETURN a, r, b");
    EXPECT_TRUE(created) << created.error();
    if (!created) return;
    const auto& row = *created->batches.front();
    ada = entity_uuid(row, "a", "node_uuid");
    knows = entity_uuid(row, "r", "edge_uuid");
    bob = entity_uuid(row, "b", "node_uuid");
  }

  std::filesystem::path root() const { return dir.path(); }
  Uuid current() const { return current_generation(root()); }

  AssertionCreateRequest assertion_request(std::string claim = "ada knows bob",
                                           std::optional<Uuid> actor = std::nullopt) const {
    return {Uuid::new_v7(),
            Uuid::new_v7(),
            std::move(claim),
            {{ada, knowledge::GraphRefKind::kNode, knowledge::GraphRefRole::kSubject, 0},
             {bob, knowledge::GraphRefKind::kNode, knowledge::GraphRefRole::kObject, 0}},
            actor};
  }

  // A committed assertion and the provenance event that created it.
  struct Created {
    Uuid assertion_uuid;
    Uuid provenance_uuid;
    int64_t recorded_at = 0;
  };
  Created create_assertion(std::optional<Uuid> actor = std::nullopt) {
    auto request = assertion_request("claim " + Uuid::new_v4().to_string(), actor);
    auto row = engine.create_assertion(request);
    EXPECT_TRUE(row) << row.error();
    if (!row) return {};
    return {request.assertion_uuid, uuid_at(**row, "provenance_uuid"),
            time_at(**row, "recorded_at")};
  }

  // From now on the engine clock reads `*now`.
  void fix_clock(const std::shared_ptr<int64_t>& now) {
    auto clock = engine.lock_clock();
    ASSERT_TRUE(clock);
    auto fixed = std::make_shared<SystemClock>();
    fixed->reading = [now]() -> Result<int64_t> { return *now; };
    **clock = fixed;
  }

 private:
  static KnotWright open(const TempDir& dir, const std::vector<ProjectCapability>& capabilities) {
    auto e = KnotWright::open(dir.path().string(), {});
    EXPECT_TRUE(e) << e.error();
    for (const auto c : capabilities) {
      EXPECT_TRUE(enable_capability(*e, {c, 1, Uuid::new_v7(), std::nullopt}));
    }
    return std::move(*e);
  }
  static Uuid entity_uuid(const arrow::RecordBatch& row, const std::string& column,
                          const std::string& field) {
    auto entity = std::static_pointer_cast<arrow::StructArray>(row.GetColumnByName(column));
    auto uuids =
        std::static_pointer_cast<arrow::FixedSizeBinaryArray>(entity->GetFieldByName(field));
    return *Uuid::from_bytes({uuids->GetValue(0), 16});
  }
};

}  // namespace kw::api::testing
