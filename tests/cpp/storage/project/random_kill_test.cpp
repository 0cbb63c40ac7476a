// A short run of the random-kill loop; bench/cpp/store_random_kill_bench.cpp runs it longer.
#include <gtest/gtest.h>

#include "storage/project/random_kill_loop.h"

namespace kw::storage::random_kill_test {
namespace {

TEST(RandomKillTest, TwoWritersAndAReaderSurviveKillsAtRandomMoments) {
  const random_kill::Report report = random_kill::run(120, 20261217, 20'000);
  std::string failures;
  for (const auto& f : report.failures) failures += f + "\n";
  EXPECT_TRUE(report.failures.empty()) << failures;
  EXPECT_GT(report.published, 1u);
}

}  // namespace
}  // namespace kw::storage::random_kill_test
