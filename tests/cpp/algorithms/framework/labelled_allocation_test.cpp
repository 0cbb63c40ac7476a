#include "algorithms/framework/labelled_allocation.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_family.h"
#include "algorithms/analyze/analyze_test_graph.h"
#include "runtime/cpu_pool_threads.h"
#include "runtime/thread_pool.h"

namespace kw::algorithms::labelled_allocation_test {
namespace {

std::string outcome(const AlgoResult<std::vector<uint64_t>>& buffer) {
  if (!buffer) return buffer.error().fmt();
  return std::to_string(buffer->size()) + " of capacity " + std::to_string(buffer->capacity());
}

TEST(LabelledAllocationTest, RefusedBuffersNameTheirLabel) {
  const std::string refused = "C++ algorithm execution failed: test buffer allocation failed";
  struct Case {
    const char* what;
    std::string got;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing asked", outcome(reserved_buffer<uint64_t>(0, "test buffer")), "0 of capacity 0"},
      {"room reserved, nothing stored", outcome(reserved_buffer<uint64_t>(5, "test buffer")),
       "0 of capacity 5"},
      {"filled", outcome(filled_buffer<uint64_t>(3, 7, "test buffer")), "3 of capacity 3"},
      {"more than any vector can hold",
       outcome(reserved_buffer<uint64_t>(UINT64_MAX, "test buffer")), refused},
      {"more than the machine has",
       outcome(filled_buffer<uint64_t>(uint64_t{1} << 56, 0, "test buffer")),
       refused},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A cycle through `n` nodes as `testing::make_projection` lays it out, built in place with every
// list at its final size: nothing is allocated and freed on the way, so the allocator holds no
// free memory the member could take in place of the address space the cap leaves.
AlgorithmProjection cycle_projection(uint32_t n, bool directed) {
  AlgorithmProjection p;
  p.directed = directed;
  p.nodes.reserve(n);
  p.node_uuids.reserve(n);
  p.offsets.reserve(size_t{n} + 1);
  p.entries.reserve(directed ? n : size_t{2} * n);
  p.offsets.push_back(0);
  const auto edge = [&](uint32_t i, uint32_t target) {
    p.entries.push_back({testing::edge_key_uuid(i), 1000 + uint64_t{i}, target, 1.0});
  };
  for (uint32_t k = 0; k < n; ++k) {
    p.nodes.push_back(100 + uint64_t{k});
    p.node_uuids.push_back(testing::key_uuid(k));
    // Edge i runs from i to i + 1; a node's listings go by edge id.
    const uint32_t next = (k + 1) % n;
    const uint32_t before = (k + n - 1) % n;
    if (directed) {
      edge(k, next);
    } else if (before < k) {
      edge(before, before);
      edge(k, next);
    } else {
      edge(k, next);
      edge(before, before);
    }
    p.offsets.push_back(p.entries.size());
  }
  p.index_uuids();
  return p;
}

TEST(LabelledAllocationTest, CycleProjectionIsTheSharedLayout) {
  constexpr uint32_t kNodes = 5;
  std::vector<std::pair<uint32_t, uint32_t>> cycle;
  for (uint32_t i = 0; i < kNodes; ++i) cycle.emplace_back(i, (i + 1) % kNodes);
  for (const bool directed : {true, false}) {
    const auto built = cycle_projection(kNodes, directed);
    const auto shared = testing::make_projection(kNodes, cycle, directed);
    EXPECT_EQ(built.nodes, shared.nodes) << directed;
    EXPECT_EQ(built.node_uuids, shared.node_uuids) << directed;
    EXPECT_EQ(built.offsets, shared.offsets) << directed;
    EXPECT_EQ(built.entries, shared.entries) << directed;
  }
}

// Far below the smallest list the member must be refused (the node UUIDs).
constexpr uint64_t kMostFreeHeld = uint64_t{8} << 20;

// The member runs in a child whose address space is capped 8 MB above what it holds, so every
// list the size of the graph is refused; the child reports the member's failure text. The graph
// is built there, after the start of a process of its own: memory that the test process freed
// earlier, or threads of it are in the middle of, would be free memory that the member's lists
// could take, cap or not.
[[noreturn]] void run_capped(uint8_t member, bool directed, uint32_t nodes,
                             const AlgorithmLimits& limits) {
  PreparedAnalyzeProjection prepared;
  prepared.algorithm = member;
  prepared.directed = directed;
  prepared.projection = cycle_projection(nodes, directed);
  ::malloc_trim(0);
  if (const uint64_t held = ::mallinfo2().fordblks; held >= kMostFreeHeld) {
    const std::string text = "the allocator holds " + std::to_string(held) + " bytes free";
    [[maybe_unused]] const auto written = ::write(2, text.data(), text.size());
    _exit(2);
  }
  // The threads the member may use, started before the cap as an open starts them.
  runtime::keep_idle_pool_threads(runtime::kPoolThreadsAtOpen);
  runtime::start_cpu_pool_threads();
  rlimit cap{};
  cap.rlim_cur = address_space_bytes() + (8u << 20);
  cap.rlim_max = RLIM_INFINITY;
  setrlimit(RLIMIT_AS, &cap);
  auto batch = run_analyze_member(std::move(prepared), limits);
  const std::string text = batch ? "succeeded" : batch.error().message();
  [[maybe_unused]] const auto written = ::write(2, text.data(), text.size());
  _exit(batch ? 1 : 0);
}

// Members over a graph whose working lists do not fit in what is left of the address space fail
// with a labelled message instead of ending the process. The graph's lists (2,000,000 nodes:
// 32 MB of node UUIDs, over 100 MB of edge records) are larger than any free memory the
// allocator holds when the cap is set.
TEST(LabelledAllocationTest, MembersUnderAMemoryCap) {
  constexpr uint32_t kNodes = 2'000'000;
  struct Case {
    uint8_t member;
    bool directed;
    std::string message;  // a regular expression
  };
  const std::vector<Case> cases = {
      {analyze_index::kEulerCircuit, true, "Euler (node|stored-edge) projection allocation failed"},
      {analyze_index::kTriangleCount, false,
       "triangle_count (node|stored-edge) projection allocation failed"},
      {analyze_index::kMinimumSpanningTree, false,
       "minimum_spanning_tree working memory allocation failed"},
  };
  // Each child is a new process running this test up to its case, not a fork of this one.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AlgorithmLimits limits;
  limits.max_iterations = 100'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(analyze_algorithm_name(c.member));
    EXPECT_EXIT(run_capped(c.member, c.directed, kNodes, limits), ::testing::ExitedWithCode(0),
                c.message);
  }
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace kw::algorithms::labelled_allocation_test
