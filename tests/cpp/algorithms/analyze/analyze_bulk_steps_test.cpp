// Bodies that charge a known step total at once give the checkpoints, the failures and the
// rows of the bodies that step one item at a time.
#include <gtest/gtest.h>

#include <cmath>

#include <bit>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "algorithms/analyze/analyze_objects.h"
#include "algorithms/structure/dag_topology.h"
#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_lowlink.h"
#include "algorithms/analyze/modularity_score.h"
#include "algorithms/structure/spanning_forest.h"
#include "algorithms/framework/stepped_checkpoint.h"
#include "analyze_test_graph.h"

namespace kw::algorithms::analyze_bulk_steps_test {
namespace {

using testing::key_uuid;
using testing::make_projection;
using Edges = std::vector<std::pair<uint32_t, uint32_t>>;

// What a run leaves to compare: the error text, empty on success; the step count, left at 0 after
// a failure; and the checkpoints used, filled in either way.
struct StepRun {
  std::string status;
  uint64_t count = 0;
  uint64_t checkpoints = 0;
  bool operator==(const StepRun&) const = default;
};

// Charges the same batches either with one after_n call each or with single after calls, on a
// fresh context, so that two runs differ in nothing but `bulk`. The cancel flag is set before the
// first step.
StepRun run_steps(uint64_t stride, uint64_t start, std::string_view overflow,
                  const std::vector<uint64_t>& batches, uint64_t limit, bool cancelled,
                  bool bulk) {
  AlgorithmLimits limits;
  limits.max_iterations = limit;
  auto flag = std::make_shared<std::atomic<bool>>(cancelled);
  const AlgorithmExecutionContext context(limits, flag);
  SteppedCheckpoint steps(context, stride, overflow, start);
  StepRun run;
  for (const uint64_t batch : batches) {
    AlgoStatus st;
    if (bulk) {
      st = steps.after_n(batch);
    } else {
      // Stops at the first failing step, so the single steps end where a failing after_n has to
      // end as well. A batch of 0 makes no call here, and after_n(0) must match that.
      for (uint64_t i = 0; i < batch && st; ++i) st = steps.after();
    }
    if (!st) {
      run.status = st.error().fmt();
      break;
    }
  }
  // The count after a failure is never read again.
  if (run.status.empty()) run.count = steps.count();
  // Read after a failure too: both ways of charging must have used the same number of checkpoints
  // by the time they fail.
  run.checkpoints = context.iterations_used();
  return run;
}

TEST(AnalyzeBulkStepsTest, ChargingManyStepsAtOnceMatchesSingleSteps) {
  struct Case {
    const char* what;
    uint64_t stride;
    uint64_t start;
    std::string_view overflow;
    std::vector<uint64_t> batches;
    uint64_t limit;
    bool cancelled;
  };
  constexpr uint64_t kNoLimit = 1'000'000;
  // The two runs are compared with each other, not with a fixed result. With stride 8 and start 5,
  // the batches 3, 17, 64 and 1 bring the count to 8, 25, 89 and 90: the first lands on a multiple
  // of eight and the third passes eight of them. From UINT64_MAX - 5, a batch of 3 leaves room for
  // two more steps, so the 10 that follow run past the largest count, while a single batch of 5
  // ends exactly on it.
  const std::vector<Case> cases = {
      {"nothing", 4, 0, "", {0, 0}, kNoLimit, false},
      {"inside one stride", 8, 0, "", {3, 4}, kNoLimit, false},
      {"onto a boundary", 8, 0, "", {8}, kNoLimit, false},
      {"across many boundaries", 8, 5, "", {3, 17, 64, 1}, kNoLimit, false},
      {"limit met on the third boundary", 4, 0, "", {5, 30}, 2, false},
      {"limit met exactly at the end", 4, 0, "", {12}, 3, false},
      {"cancelled", 4, 0, "", {1}, kNoLimit, true},
      {"cancelled on a boundary", 4, 3, "", {1}, kNoLimit, true},
      {"saturating near the largest count", 4, UINT64_MAX - 5, "", {3, 10}, kNoLimit, false},
      {"overflow text near the largest count", 4, UINT64_MAX - 5, "counter overflow", {3, 10},
       kNoLimit, false},
      {"overflow text not reached", 4, UINT64_MAX - 5, "counter overflow", {5}, kNoLimit, false},
  };
  for (const auto& c : cases) {
    const StepRun single =
        run_steps(c.stride, c.start, c.overflow, c.batches, c.limit, c.cancelled, false);
    const StepRun bulk =
        run_steps(c.stride, c.start, c.overflow, c.batches, c.limit, c.cancelled, true);
    EXPECT_EQ(single, bulk) << c.what << "\n single: " << single.status << " " << single.count
                            << " " << single.checkpoints << "\n bulk: " << bulk.status << " "
                            << bulk.count << " " << bulk.checkpoints;
  }
}

// Renders a value so that equal text means equal bits for a double: 1.0 gives 3ff0000000000000,
// and 0.0 and -0.0 differ. A UUID shows its first byte and its last three as one number, so a tail
// of 0, 1, 2 reads 258. Kinds not handled here all give "?", so a difference between two of those
// goes unseen.
std::string cell(const AlgorithmValue& value) {
  if (const auto* d = std::get_if<double>(&value)) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<uint64_t>(*d)));
    return text;
  }
  if (const auto* u = std::get_if<uint64_t>(&value)) return std::to_string(*u);
  if (const auto* uuid = std::get_if<UuidBytes>(&value)) {
    return std::to_string((*uuid)[0]) + "." +
           std::to_string((*uuid)[13] * 65536 + (*uuid)[14] * 256 + (*uuid)[15]);
  }
  return "?";
}

using testing::Outcome;

Outcome run(const AlgorithmImplementation& object, const AlgorithmProjection& projection,
            uint64_t max_iterations) {
  return testing::run_member(object, projection, max_iterations, cell);
}

// One unlisted entry past the last row: a layout the kept ranks do not serve, read through the
// UUID lists as before.
AlgorithmProjection off_layout(AlgorithmProjection projection) {
  // The offsets stay as they are, so no row reaches the added entry and the graph itself is
  // unchanged; both layouts must therefore give the same outcome. A projection without entries has
  // none to copy and gets a default one.
  projection.entries.push_back(projection.entries.empty() ? ProjectedEdge{}
                                                          : projection.entries[0]);
  return projection;
}

// A clique, a hub joined to every node of a long path, parallels and loops: the shapes where
// walking from the low-degree end and walking in UUID order part ways.
constexpr uint32_t kHubNodes = 5000;

AlgorithmProjection hub_graph(std::vector<double> weights = {}) {
  Edges edges;
  for (uint32_t a = 0; a < 14; ++a) {
    for (uint32_t b = a + 1; b < 14; ++b) edges.emplace_back(a, b);
  }
  // Nodes 0 to 13 form the clique and 15 to 4999 the path. No edge joins the clique to the rest,
  // so the graph has two components. The hub reaches 4,985 other nodes, while an inner path node
  // has three neighbours.
  const uint32_t hub = 14;
  for (uint32_t v = 15; v < kHubNodes; ++v) {
    edges.emplace_back(hub, v);
    if (v + 1 < kHubNodes) edges.emplace_back(v, v + 1);
  }
  // Both pairs are joined already, so these two are parallels, one in the clique and one on the
  // path. The loops after them sit on a clique node and on the hub.
  edges.emplace_back(3, 4);
  edges.emplace_back(650, 651);
  edges.emplace_back(9, 9);
  edges.emplace_back(hub, hub);
  return make_projection(kHubNodes, edges, false, testing::shuffled_positions(kHubNodes, 5),
                         weights);
}

// The projection without its entry `index`: that relationship is then listed at one end only.
AlgorithmProjection drop_listing(AlgorithmProjection projection, size_t index) {
  projection.entries.erase(projection.entries.begin() + static_cast<std::ptrdiff_t>(index));
  for (auto& offset : projection.offsets) {
    // An offset equal to `index` stays, because the row that begins at the erased slot still
    // begins there. With offsets 0, 2, 5 and index 2 the result is 0, 2, 4: the second row loses
    // one entry and the first keeps both.
    if (offset > index) --offset;
  }
  return projection;
}

PartitionMap by_key(const AlgorithmProjection& projection, uint32_t parts) {
  PartitionMap partition;
  for (const auto& uuid : projection.node_uuids) {
    // The label depends on the UUID bytes alone, so a repeated UUID cannot ask for two labels.
    // Last bytes 1 and 4 make 260, which falls in part 0 of 5.
    partition.emplace(uuid, std::to_string((uuid[14] * 256 + uuid[15]) % parts));
  }
  return partition;
}

TEST(AnalyzeBulkStepsTest, RankedBodiesAgreeWithUuidListsOnHubsAndFailures) {
  struct Graph {
    const char* what;
    AlgorithmProjection projection;
  };
  std::vector<Graph> graphs;
  graphs.push_back({"clique and hub", hub_graph()});
  // The higher index goes first, so that 40 still names the same entry after the first removal.
  graphs.push_back({"relationships listed at one end only",
                    drop_listing(drop_listing(hub_graph(), 7000), 40)});
  {
    std::vector<double> weights(2 * kHubNodes, 1.5);
    // Each weight is finite by itself, but the sum of the two is infinity, so a check of single
    // weights does not catch it.
    weights[700] = std::numeric_limits<double>::max();
    weights[701] = std::numeric_limits<double>::max();
    graphs.push_back({"weights whose sum leaves the finite range", hub_graph(weights)});
  }
  {
    std::vector<double> weights(2 * kHubNodes, 2.0);
    // Placed late so that a failure met at this weight has many steps behind it; the checkpoints
    // used up to then are compared as well.
    weights[7000] = -1.0;
    graphs.push_back({"a negative weight late in edge order", hub_graph(weights)});
  }
  {
    std::vector<double> weights(2 * kHubNodes, 1.0);
    weights[8000] = std::numeric_limits<double>::infinity();
    graphs.push_back({"an infinite weight late in listing order", hub_graph(weights)});
  }
  {
    std::vector<double> weights(2 * kHubNodes);
    // Only the values 0 to 6 occur, so among thousands of edges the spanning trees depend on how
    // equal weights are ordered, and both layouts must order them alike.
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<double>(i % 7);
    graphs.push_back({"weights with many ties", hub_graph(weights)});
  }
  {
    // One weight on every listing, but NaN: no two listings of a relationship agree.
    std::vector<double> weights(4 * kHubNodes, std::nan(""));
    graphs.push_back({"every weight NaN", hub_graph(weights)});
  }
  {
    auto p = hub_graph();
    p.node_uuids[p.node_uuids.size() - 1] = p.node_uuids[0];
    // The UUID index has to follow the change, or lookups would still go by the UUID that was
    // overwritten.
    p.index_uuids();
    graphs.push_back({"a repeated node UUID", std::move(p)});
  }
  {
    auto p = hub_graph();
    // Only one listing is changed; the one at the other end keeps its weight.
    p.entries[p.entries.size() / 2].weight = 3.0;
    graphs.push_back({"listings disagree on the weight", std::move(p)});
  }

  struct Member {
    const char* name;
    // Takes the projection because the modularity partition is keyed by the graph's own node
    // UUIDs; the other members ignore it.
    std::function<std::shared_ptr<AlgorithmImplementation>(const AlgorithmProjection&)> make;
  };
  const std::vector<Member> members = {
      {"triangle_count",
       [](const AlgorithmProjection&) { return std::make_shared<TriangleCountObject>(); }},
      {"transitivity",
       [](const AlgorithmProjection&) { return std::make_shared<TransitivityObject>(); }},
      {"modularity",
       [](const AlgorithmProjection& p) {
         return std::make_shared<ModularityObject>(by_key(p, 5));
       }},
      {"minimum_spanning_tree",
       [](const AlgorithmProjection&) {
         return std::make_shared<SpanningForestObject>(false,
                                                       analyze_index::kMinimumSpanningTree);
       }},
      {"maximum_spanning_tree",
       [](const AlgorithmProjection&) {
         return std::make_shared<SpanningForestObject>(true, analyze_index::kMaximumSpanningTree);
       }},
  };
  for (const auto& graph : graphs) {
    const AlgorithmProjection other = off_layout(graph.projection);
    for (const auto& member : members) {
      const auto object = member.make(graph.projection);
      // The first checkpoints, and the last two: a step total off by one stride shows there.
      const uint64_t used = run(*object, other, 1'000'000).checkpoints;
      // A limit of n lets n checkpoints pass. If a run uses 5, a limit of 4 stops it at its last
      // checkpoint and a limit of 5 lets it finish, so `used - 1` and `used` catch a total that is
      // off by one either way.
      for (const uint64_t limit : {uint64_t{1'000'000}, uint64_t{1}, uint64_t{2}, uint64_t{3},
                                   used - 1, used}) {
        const Outcome ranked = run(*object, graph.projection, limit);
        const Outcome listed = run(*object, other, limit);
        EXPECT_EQ(ranked, listed) << graph.what << " / " << member.name << " / limit " << limit
                                  << "\n ranked: " << ranked.text << " " << ranked.checkpoints
                                  << "\n listed: " << listed.text << " " << listed.checkpoints;
      }
    }
  }
}

// Compares a run without a slot to two runs that share one: the first finds the slot empty, the
// second finds it filled. Text and checkpoints must be the same in all three, also when the limit
// cuts the run short.
TEST(AnalyzeBulkStepsTest, ModularityReadsKeptEdgesWithTheSameSteps) {
  struct Graph {
    const char* what;
    AlgorithmProjection projection;
  };
  std::vector<Graph> graphs;
  graphs.push_back({"clique and hub", hub_graph()});
  {
    auto p = hub_graph();
    p.entries[p.entries.size() / 3].weight = 3.0;
    graphs.push_back({"listings disagree on the weight", std::move(p)});
  }
  for (const auto& graph : graphs) {
    const auto partition = by_key(graph.projection, 5);
    const ModularityObject unkept(partition);
    const uint64_t used = run(unkept, graph.projection, 1'000'000).checkpoints;
    for (const uint64_t limit : {uint64_t{1'000'000}, uint64_t{2}, used - 1}) {
      // A new slot for each limit, since one filled under an earlier limit would leave no first
      // run to test.
      const auto slot = std::make_shared<ModularityEdgeSlot>();
      // The two vectors run in parallel: the label at position i belongs to the UUID at position
      // i.
      const ModularityObject kept(std::make_shared<PartitionColumn>([&] {
                                    PartitionColumn column;
                                    for (const auto& [uuid, label] : partition) {
                                      column.uuids.push_back(uuid);
                                      column.labels.push_back(label);
                                    }
                                    return column;
                                  }()),
                                  slot);
      const Outcome expected = run(unkept, graph.projection, limit);
      const Outcome first = run(kept, graph.projection, limit);
      // Holds for every limit in the list, so the slot is filled even by a run that then fails on
      // its limit, and also where listings disagree on a weight.
      EXPECT_NE(slot->edges, nullptr) << graph.what;
      const Outcome second = run(kept, graph.projection, limit);
      EXPECT_EQ(first, expected) << graph.what << " / limit " << limit;
      EXPECT_EQ(second, expected) << graph.what << " / limit " << limit;
    }
  }
  // A partition that misses a node is refused after a matching one was accepted.
  const auto projection = hub_graph();
  const auto slot = std::make_shared<ModularityEdgeSlot>();
  const auto column = [](const PartitionMap& partition) {
    auto flat = std::make_shared<PartitionColumn>();
    for (const auto& [uuid, label] : partition) {
      flat->uuids.push_back(uuid);
      flat->labels.push_back(label);
    }
    return flat;
  };
  const auto whole = column(by_key(projection, 5));
  auto short_map = by_key(projection, 5);
  // One node of the projection is now without a label.
  short_map.erase(short_map.begin());
  const auto missing = column(short_map);
  // The first round fills the slot and the later two reuse it. Success is read from the text, as
  // execution errors carry the word "failed".
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(ModularityObject(whole, slot), projection, 1'000'000).text.find("failed"),
              std::string::npos);
  }
  // Uses the slot that the accepted partition filled: kept edges must not carry that acceptance
  // over to another partition.
  EXPECT_NE(run(ModularityObject(missing, slot), projection, 1'000'000)
                .text.find("partition mapping must exactly match selection"),
            std::string::npos);
}

TEST(AnalyzeBulkStepsTest, ModularitySlotStaysEmptyWhenATargetLiesOutsideTheNodes) {
  // The slot is filled with only the layout's shape checked; a target outside the nodes is met
  // while ranking, and the run then reads the UUID lists as a run without a slot does.
  struct Case {
    const char* what;
    size_t entry;
  };
  const size_t entries = hub_graph().entries.size();
  const Case cases[] = {
      {"first entry", 0}, {"middle entry", entries / 2}, {"last entry", entries - 1}};
  for (const auto& c : cases) {
    auto projection = hub_graph();
    // Positions run from 0 to size - 1, so this is the first one outside. The partition is built
    // from the node UUIDs and is not touched by it.
    projection.entries[c.entry].target = projection.nodes.size();
    const auto partition = by_key(projection, 5);
    auto column = std::make_shared<PartitionColumn>();
    for (const auto& [uuid, label] : partition) {
      column->uuids.push_back(uuid);
      column->labels.push_back(label);
    }
    const auto slot = std::make_shared<ModularityEdgeSlot>();
    fill_modularity_slot(projection, *slot);
    // Both members must stay null wherever the bad target is met. With the last entry, nearly all
    // the listings may have been read by then, and no partial result may remain.
    EXPECT_EQ(slot->edges, nullptr) << c.what;
    EXPECT_EQ(slot->filled_for, nullptr) << c.what;
    const Outcome expected = run(ModularityObject(partition), projection, 1'000'000);
    // The bad target must surface as the same error after the same checkpoints, whether or not the
    // run has a slot.
    EXPECT_EQ(run(ModularityObject(column, slot), projection, 1'000'000), expected) << c.what;
    EXPECT_NE(expected.text.find("node has no UUID identity"), std::string::npos) << c.what;
  }
}

TEST(AnalyzeBulkStepsTest, TrianglesOfAHubAndClique) {
  // C(14, 3) in the clique, one per path edge under the hub; parallels and loops add none.
  const auto projection = hub_graph();
  const AlgorithmExecutionContext context;
  auto count = TriangleCountObject().execute(projection, context);
  ASSERT_TRUE(count) << count.error().fmt();
  // The path from node 15 to node 4999 has 4,984 edges, and each closes one triangle with the hub,
  // which makes 364 + 4,984 = 5,348.
  EXPECT_EQ(cell(count->rows.at(0).at(0)), std::to_string(364 + (kHubNodes - 16)));
}

TEST(AnalyzeBulkStepsTest, LargerGraphsCountAsTheUuidListsDo) {
  // Local clusters, so that there are many triangles to find, and enough relationships to pass
  // many checkpoints.
  Edges edges;
  uint64_t state = 99;
  const auto next = [&] {
    // Unsigned arithmetic wraps, and the start is fixed, so the same graph is built each time. The
    // upper bits are used because the low bits of such a generator repeat after short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  constexpr uint32_t kNodes = 20'000;
  for (uint32_t i = 0; i < 100'000; ++i) {
    const uint32_t a = next() % kNodes;
    // About one edge in four goes to a node drawn from the whole range; the others go 1 to 20
    // nodes ahead, wrapping at the end. From node 19,995 a draw of 9 gives 20,005, which becomes
    // node 5. Such a short edge is never a loop, but a far one can be.
    const uint32_t b = next() % 4 == 0 ? next() % kNodes : (a + 1 + next() % 20) % kNodes;
    edges.emplace_back(a, b);
  }
  const auto projection =
      make_projection(kNodes, edges, false, testing::shuffled_positions(kNodes, 3));
  const AlgorithmProjection other = off_layout(projection);
  for (const auto& object : std::vector<std::shared_ptr<AlgorithmImplementation>>{
           std::make_shared<TriangleCountObject>(), std::make_shared<TransitivityObject>()}) {
    const Outcome ranked = run(*object, projection, 1'000'000);
    const Outcome listed = run(*object, other, 1'000'000);
    EXPECT_EQ(ranked, listed) << "\n ranked: " << ranked.text << " " << ranked.checkpoints
                              << "\n listed: " << listed.text << " " << listed.checkpoints;
  }
}

AlgorithmProjection chain(uint32_t nodes, Edges extra = {}) {
  Edges edges;
  // Written as v + 1 < nodes so that 0 nodes give no edges instead of wrapping below zero.
  for (uint32_t v = 0; v + 1 < nodes; ++v) edges.emplace_back(v, v + 1);
  edges.insert(edges.end(), extra.begin(), extra.end());
  return make_projection(nodes, edges, true);
}

TEST(AnalyzeBulkStepsTest, TopologicalSortChargesOneStepPerItemItMeets) {
  // One checkpoint on entry, then one per 4,096 steps: a step per node and per entry while
  // counting indegrees, a step per node while seeding, and a step per node taken and per entry
  // removed.
  struct Case {
    const char* what;
    AlgorithmProjection projection;
    uint64_t limit;
    std::string expected;
    uint64_t checkpoints;
  };
  AlgorithmProjection outside = chain(3000);
  // In a chain each node but the last has one entry, so entry 2500 belongs to node 2500. The
  // selection ends at node 2999, which puts 5000 outside it.
  outside.entries[2500].target = 5000;
  // 14,998 steps pass 4,096 three times, which with the checkpoint on entry makes 4. Under a limit
  // of two the third checkpoint falls on step 8,192, while seeding, which runs from step 6,000 to
  // 8,999. In the cycle, node 1500 has two incoming edges, from 1499 and 2999; only the first is
  // removed, so nodes 0 to 1499 are taken and no others. Its 12,000 steps pass the stride twice,
  // and the 5,002 of the last case once.
  const std::vector<Case> cases = {
      // 3 * 3000 + 2 * 2999 = 14,998 steps.
      {"a chain", chain(3000), 1000, "3000 rows", 4},
      {"a chain under a limit of two", chain(3000), 2,
       "algorithm iteration limit exceeded: observed 3, limit 2", 3},
      // 6,000 + 3,000 + 1,500 nodes taken and their 1,500 entries: 12,000 steps.
      {"a chain closed into a cycle half way", chain(3000, {{2999, 1500}}), 1000,
       "C++ algorithm execution failed: selected graph contains a cycle", 3},
      // Rows 0..2499 hold 2,500 entries, then 2,501 nodes and the entry itself: 5,002 steps.
      {"an entry outside the selection", std::move(outside), 1000,
       "C++ algorithm execution failed: DAG adjacency references an unselected node", 2},
  };
  for (const auto& c : cases) {
    AlgorithmLimits limits;
    limits.max_iterations = c.limit;
    // A fresh context for each case, because iterations_used adds up over the life of one.
    const AlgorithmExecutionContext context(limits);
    auto output = TopologicalSortObject().execute(c.projection, context);
    const std::string text =
        output ? std::to_string(output->row_count()) + " rows" : output.error().fmt();
    EXPECT_EQ(text, c.expected) << c.what;
    EXPECT_EQ(context.iterations_used(), c.checkpoints) << c.what;
  }
}

TEST(AnalyzeBulkStepsTest, LowLinkRefusesBrokenListingsInItsOrder) {
  // A path 0-1-2-3 with a pendant triangle 3-4-5: nodes 1, 2 and 3 cut, the path edges bridge.
  const Edges edges = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 3}, {4, 4}};
  const auto base = [&] {
    return make_projection(6, edges, false, testing::shuffled_positions(6, 4));
  };
  // Finds the first listing of a relationship only, so a change made through it leaves the listing
  // at the other end as it was. An id that is not there gives the size, which is no valid index.
  const auto entry_of = [](const AlgorithmProjection& p, uint64_t edge_id) {
    for (size_t i = 0; i < p.entries.size(); ++i) {
      if (p.entries[i].edge_id == edge_id) return i;
    }
    return p.entries.size();
  };
  struct Case {
    const char* what;
    AlgorithmProjection projection;
    std::string expected;
  };
  std::vector<Case> cases;
  // The ids follow the order of `edges` from 1000 on, so the bridges are the three path edges. The
  // loop on node 4 changes nothing.
  cases.push_back({"as listed", base(), "123 | 1000 1001 1002"});
  {
    auto p = base();
    // The other listing keeps the id 1002, so one edge UUID now stands for two relationships.
    p.entries[entry_of(p, 1002)].edge_id = 77;
    cases.push_back({"two listings of one UUID name other relationships", std::move(p),
                     "C++ algorithm execution failed: low-link edge UUID has inconsistent "
                     "adjacency entries"});
  }
  {
    auto p = base();
    p.entries[entry_of(p, 1004)].edge_id = 77;
    // Two faults at once: edge 1004 has listings that disagree, and edge 1000 points to position
    // 6, one past the six nodes. The expected text names the endpoint, which fixes which of the
    // two is reported.
    p.entries[entry_of(p, 1000)].target = 6;
    cases.push_back({"an endpoint outside the selection, met before the disagreement is known",
                     std::move(p),
                     "C++ algorithm execution failed: low-link edge endpoint is outside node "
                     "selection"});
  }
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    auto result = analyze_lowlink(c.projection, context);
    std::string text;
    if (!result) {
      text = result.error().fmt();
    } else {
      for (const uint64_t node : result->articulation_points) {
        // The results are node ids, so they are turned back into positions and shown by the last
        // UUID byte. An id that no node has prints 99 and fails the comparison. The nodes are not
        // sorted, so their order is checked as well.
        const auto p = c.projection.position_of(node);
        text += std::to_string(p ? c.projection.node_uuids[*p][15] : 99);
      }
      text += " |";
      auto bridges = result->bridges;
      // Sorted here, so the order in which bridges are returned is not part of the test.
      std::ranges::sort(bridges);
      for (const uint64_t bridge : bridges) {
        text.push_back(' ');
        text.append(std::to_string(bridge));
      }
    }
    EXPECT_EQ(text, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kw::algorithms::analyze_bulk_steps_test
