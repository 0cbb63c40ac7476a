#include "algorithms/framework/labelled_allocation.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_family.h"
#include "algorithms/analyze/analyze_test_graph.h"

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

// The member runs in a child whose address space is capped 8 MB above what it holds, so every
// list the size of the graph is refused; the child reports the member's failure text.
[[noreturn]] void run_capped(PreparedAnalyzeProjection prepared, const AlgorithmLimits& limits) {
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
// allocator may already hold.
TEST(LabelledAllocationTest, MembersUnderAMemoryCap) {
  constexpr uint32_t kNodes = 2'000'000;
  std::vector<std::pair<uint32_t, uint32_t>> cycle;
  for (uint32_t i = 0; i < kNodes; ++i) cycle.emplace_back(i, (i + 1) % kNodes);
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
  AlgorithmLimits limits;
  limits.max_iterations = 100'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(analyze_algorithm_name(c.member));
    PreparedAnalyzeProjection prepared;
    prepared.algorithm = c.member;
    prepared.directed = c.directed;
    prepared.projection = testing::make_projection(kNodes, cycle, c.directed);
    EXPECT_EXIT(run_capped(std::move(prepared), limits), ::testing::ExitedWithCode(0), c.message);
  }
}

}  // namespace
}  // namespace kw::algorithms::labelled_allocation_test
