/*
 * Runs a probe node over small inputs to check that rows pass through unchanged, that counting
 * depends on a global switch, and that rebuilt copies keep their settings. Statistics outlive a
 * plan run and are keyed by the probe's ordinal, so the first test resets them before and after
 * its use.
 */
#include "exec/demand/demand_probe.h"

#include <gtest/gtest.h>

#include "exec/demand/demand_statistics.h"
#include "exec/operator_fixture.h"

namespace kw::exec::demand_probe_test {
namespace {

using testing::node_id_input;
using testing::run_plan;
using testing::u64_values;

TEST(DemandProbeExecTest, PassesRowsOnAndCountsThemWhenStatisticsAreOn) {
  const auto probe = std::make_shared<DemandProbeExec>(node_id_input({1, 2, std::nullopt, 4}, 3),
                                                       7, 1, 2);
  reset_demand_statistics();
  EXPECT_EQ(u64_values(run_plan(probe), 0), (std::vector<std::optional<uint64_t>>{1, 2, std::nullopt, 4}));
  // The run above happened with statistics off, so it must leave no entry at all, not even one
  // with a zero count.
  EXPECT_TRUE(demand_statistics_snapshot().empty());

  set_demand_statistics_enabled(true);
  run_plan(probe);
  set_demand_statistics_enabled(false);
  const auto stats = demand_statistics_snapshot();
  // The switch and the table are restored before the assertions because a failing ASSERT returns
  // at once and would leave them set for later tests.
  reset_demand_statistics();
  ASSERT_TRUE(stats.contains(7));
  EXPECT_EQ(stats.at(7), (DemandEntry{2, 4}));
}

TEST(DemandProbeExecTest, RebuildAndResetKeepTheSettings) {
  const auto first = node_id_input({1});
  const auto second = node_id_input({2, 3});
  const DemandProbeExec probe(first, 9, 1, 2);
  EXPECT_EQ(probe.explain_line(relational::DisplayFormat{}), "DemandProbeExec: ordinal=9, input_side=2");

  // A probe cannot be built without an input, so an empty child list comes back as an error.
  auto empty = probe.with_new_children({});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().to_string().find("DemandProbeExec needs one child"), std::string::npos);

  for (auto rebuilt : {probe.with_new_children({first, second}), probe.reset_state()}) {
    ASSERT_TRUE(rebuilt);
    const auto* again = dynamic_cast<const DemandProbeExec*>(rebuilt->get());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ordinal(), 9u);
    EXPECT_EQ(again->mode(), 1);
    EXPECT_EQ(again->input_side(), 2);
  }
  auto swapped = probe.with_new_children({first, second});
  // Of two children the last one becomes the input, whereas reset_state keeps the current child.
  EXPECT_EQ((*swapped)->children().front(), second);
  EXPECT_EQ((*probe.reset_state())->children().front(), first);
}

}  // namespace
}  // namespace kw::exec::demand_probe_test
