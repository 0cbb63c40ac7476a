// A short run of the registry kill loop; bench/cpp/registry_kill_bench.cpp runs it longer.
#include <gtest/gtest.h>

#include "storage/checkpoints/registry_kill_loop.h"

namespace kw::storage::registry_kill_test {
namespace {

TEST(RegistryKillTest, TwoWritersAndAReaderSurviveKillsAtEveryKindOfStep) {
  const registry_kill::Report report = registry_kill::run(100, 20261231, 30);
  std::string failures;
  for (const auto& f : report.failures) failures += f + "\n";
  EXPECT_TRUE(report.failures.empty()) << failures;
  EXPECT_EQ(report.rounds, 100u);
  EXPECT_GT(report.revision, 20u);
}

}  // namespace
}  // namespace kw::storage::registry_kill_test
