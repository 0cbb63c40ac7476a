#include <arrow/memory_pool.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "exec/adjacency/adjacency_state.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::projection_idle_memory_test {
namespace {

using exec::testing::TempDir;
using exec::testing::write_graph;

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Touches and frees `bytes` in blocks small enough that both allocators keep them for reuse, as
// the tables a load or a caller dropped are kept.
void leave_idle_pages(uint64_t bytes) {
  constexpr int64_t kBlock = int64_t{64} << 10;
  auto* pool = arrow::default_memory_pool();
  std::vector<uint8_t*> blocks(bytes / kBlock, nullptr);
  for (auto& block : blocks) {
    ASSERT_TRUE(pool->Allocate(kBlock, &block).ok());
    std::memset(block, 1, kBlock);
  }
  for (auto* block : blocks) pool->Free(block, kBlock);
}

// A projection or edge-end build on a miss first hands back what the allocators keep idle, so
// its own memory does not stack on it.
TEST(ProjectionIdleMemoryTest, ABuildHandsBackIdlePagesFirst) {
  struct Case {
    std::string name;
    std::function<bool(const exec::AdjacencyState&, const std::filesystem::path&)> build;
  };
  ProjectionRequest request;
  request.direction = ProjectionDirection::kBoth;
  const std::vector<Case> cases = {
      {"projection",
       [&](const exec::AdjacencyState& state, const std::filesystem::path& root) {
         return share_algorithm_projection(state, root, false, request).has_value();
       }},
      {"edge ends",
       [&](const exec::AdjacencyState& state, const std::filesystem::path& root) {
         return share_listed_edge_ends(state, root, false, request).has_value();
       }},
  };
  constexpr uint64_t kIdle = uint64_t{256} << 20;
  for (const auto& c : cases) {
    TempDir dir;
    write_graph(dir.path(), 4, {{"R", 1, 2}, {"R", 2, 3}, {"R", 3, 4}});
    exec::AdjacencyState state(dir.path(), false);
    leave_idle_pages(kIdle);
    const uint64_t before = resident_bytes();
    ASSERT_TRUE(c.build(state, dir.path())) << c.name;
    const uint64_t after = resident_bytes();
    EXPECT_LT(after + kIdle / 2, before) << c.name << ": " << before << " -> " << after;
  }
}

}  // namespace
}  // namespace kw::algorithms::projection_idle_memory_test
