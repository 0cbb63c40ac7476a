// A bulk load that fails and then cannot put the graph workspace back leaves the engine refusing
// every later write: the workspace holds rows no generation does.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "api/engine/engine_test_util.h"
#include "api/write/bulk_publication.h"
#include "bulk/bulk_contract.h"
#include "bulk/bulk_errors.h"
#include "storage/project/file_io.h"

namespace kw::api::bulk_restore_poison_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::files_under;
using testing::engine_generation;
using testing::TempDir;

// Both columns hold n rows: the label is the same in each, and node_uuid is null throughout, which
// its nullable field permits.
std::vector<std::shared_ptr<arrow::RecordBatch>> people(int64_t n) {
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                               arrow::field("label", arrow::utf8(), false)},
                              bulk::bulk_contract_metadata("node")->Copy());
  auto label = arrow::MakeArrayFromScalar(arrow::StringScalar("Person"), n).ValueOrDie();
  auto none = arrow::MakeArrayOfNull(arrow::fixed_size_binary(16), n).ValueOrDie();
  return {arrow::RecordBatch::Make(schema, n, {none, label})};
}

TEST(BulkRestorePoisonTest, AFailedRestoreRefusesEveryLaterWrite) {
  bool poisoned_once = false;
  // Every I/O step from the k-th on fails, the restore's included.
  for (int k = 1; k < 120 && !poisoned_once; k += 3) {
    // A new project for each round, since a round may leave its engine refusing writes; k runs 1,
    // 4, 7 and so on.
    TempDir dir;
    auto opened = KnotWright::open(dir.path().string(), {});
    ASSERT_TRUE(opened) << opened.error();
    const KnotWright& engine = *opened;
    ASSERT_TRUE(publish_bulk_nodes(engine, Uuid::new_v7(), people(10)));
    const auto before = files_under(engine.graph_workspace_path);
    const Uuid generation = engine_generation(engine);
    bool restore_refused = false;
    int seen = 0;
    bool written = false;
    {
      storage::ScopedIoFaultHook hook(
          [&](std::string_view kind, const fs::path&) -> std::optional<storage::IoError> {
            // With k = 4, steps one to three pass and the fourth and all later ones fail.
            if (++seen < k) return std::nullopt;
            if (kind == "restore") restore_refused = true;
            return storage::IoError::from_errno(EIO);
          });
      written = publish_bulk_nodes(engine, Uuid::new_v7(), people(10)).has_value();
    }
    // Only a load that failed with the generation unmoved has a workspace to put back; other
    // rounds prove nothing here.
    if (written || engine_generation(engine) != generation) continue;
    // The hook is gone by now, so a refusal here comes from the engine's own state and not from an
    // injected fault.
    auto next = publish_bulk_nodes(engine, Uuid::new_v7(), people(1));
    if (restore_refused) {
      poisoned_once = true;
      ASSERT_FALSE(next) << k;
      const KwError error = bulk::to_kw_error(next.error());
      EXPECT_EQ(error.kind(), KwError::Kind::kLifecycle) << k;
      EXPECT_EQ(error.message(), "graph workspace is inconsistent; reopen the project");
    } else {
      // No restore step was refused, so the workspace must list the files it had after the first
      // load.
      EXPECT_EQ(files_under(engine.graph_workspace_path), before) << k;
    }
  }
  // Without this the test would pass even if no k ever hit a restore step.
  EXPECT_TRUE(poisoned_once);
}

}  // namespace
}  // namespace kw::api::bulk_restore_poison_test
