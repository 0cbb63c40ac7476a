/*
 * Runs the rank verb with the degree algorithm on a three-node graph and checks the table it
 * returns, the refusal of bad labels and property names, and the invocation descriptor prepared
 * from the same arguments. Each test builds its own graph and starts from the same degree options,
 * changing only the option it is about.
 */
#include "api/analyst/analyst_verbs.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "algorithms/rank/rank_degree.h"
#include "exec/graph_fixture.h"

namespace kw::api::analyst_verbs_test {
namespace {

using exec::testing::NodeSpec;
using exec::testing::write_graph;

struct Fixture {
  KnotWright engine;
  uint32_t person = 0;
};

Fixture person_graph() {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(engine);
  Fixture f{std::move(*engine)};
  f.person = *(*f.engine.lock_runtime_catalog())->intern_label("Person");
  storage::PropertyMap props;
  props.emplace("name", storage::PropertyValue::string("ann"));
  // Node 3 has no label, so ranking over Person drops it together with the edge from 1 to 3. One
  // edge remains, from 1 to 2, which gives node 1 a score of 1.0 and node 2, with no outgoing
  // edge, 0.0.
  write_graph(f.engine.graph_workspace_path, 3, {{"KNOWS", 1, 2}, {"KNOWS", 1, 3}}, false,
              {NodeSpec{{f.person}, props}, NodeSpec{{f.person}}, NodeSpec{}});
  return f;
}

RankOptions degree_options() {
  RankOptions options;
  options.algorithm = algorithms::kRankDegreeIndex;
  return options;
}

TEST(AnalystVerbsTest, RankDegreeOverALabel) {
  auto f = person_graph();
  const auto batch = rank(f.engine, "Person", degree_options());
  ASSERT_TRUE(batch) << batch.error().to_string();
  // The node property name follows the fixed columns, although only node 1 has a value for it.
  EXPECT_EQ((*batch)->schema()->field_names(),
            (std::vector<std::string>{"node_uuid", "score", "name"}));
  const auto& scores = static_cast<const arrow::DoubleArray&>(*(*batch)->column(1));
  ASSERT_EQ(scores.length(), 2);
  EXPECT_EQ(scores.Value(0), 1.0);
  EXPECT_EQ(scores.Value(1), 0.0);
  const auto& metadata = *(*batch)->schema()->metadata();
  EXPECT_EQ(metadata.Get("knotwright.verb").ValueOrDie(), "rank");

  // A label that was never interned is not an error; it selects no nodes and gives an empty table.
  const auto unknown = rank(f.engine, "Nobody", degree_options());
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)->num_rows(), 0);
}

TEST(AnalystVerbsTest, LabelAndWritePropertyRefusals) {
  auto f = person_graph();
  // The message shows the newline in escaped form, so the error text stays on one line.
  const auto bad_label = rank(f.engine, "Person\n", degree_options());
  ASSERT_FALSE(bad_label);
  EXPECT_EQ(bad_label.error().message(), "invalid rank label \"Person\\n\"");
  auto options = degree_options();
  options.write_property = "score";
  const auto reserved = rank(f.engine, "Person", options);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message(), "invalid algorithm write_property name \"score\"");
}

TEST(AnalystVerbsTest, PreparedRankDescriptor) {
  auto f = person_graph();
  const auto first = prepare_rank_invocation(f.engine, "Person", degree_options());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(std::string(first->canonical_bytes.begin(), first->canonical_bytes.begin() + 4),
            "KWID");
  // No selector and "*" ask for the same edges, so both must encode to the same bytes; otherwise
  // one request would have two descriptors.
  auto explicit_all = degree_options();
  explicit_all.via = "*";
  const auto again = prepare_rank_invocation(f.engine, "Person", explicit_all);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->canonical_bytes, first->canonical_bytes);
  auto undirected = degree_options();
  undirected.directed = false;
  const auto other = prepare_rank_invocation(f.engine, "Person", undirected);
  ASSERT_TRUE(other);
  // Direction is part of the projection itself, so changing it alters the fingerprint and not just
  // the parameter list.
  EXPECT_NE(other->projection_fingerprint, first->projection_fingerprint);

  // Here the presence of write_property is refused, not its name: preparing an invocation does not
  // accept an option that would store something in the graph.
  auto writing = degree_options();
  writing.write_property = "pr";
  const auto refused = prepare_rank_invocation(f.engine, "Person", writing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid invocation descriptor: rank write_property is not part of a neutral "
            "invocation");
}

}  // namespace
}  // namespace kw::api::analyst_verbs_test
