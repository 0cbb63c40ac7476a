/*
 * Drives apply_belief_policy with hand-built snapshot rows, and also checks the canonical policy
 * bytes and the fingerprint of an empty snapshot. The main test is a table: the rows of a case are
 * sealed into a snapshot, resolved under the case's policy against one fixed graph mapping, and
 * compared with either an expected error or the expected node and edge UUIDs. Small integers stand
 * for the entities, and u() turns a kind tag and such a number into a UUID, so a case can be read
 * by its numbers.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/beliefs/belief_projection.h"
#include "knowledge/epistemic/epistemic_snapshot.h"

namespace kw::api::belief_policy_test {
namespace {

using knowledge::AssertionStatus;
using knowledge::EpistemicSnapshotRow;
using knowledge::GraphRefKind;

// Byte 0 carries the kind and byte 15 the number, so UUIDs of one kind sort by number and two
// kinds cannot collide. The 0x70 puts 7 in the version nibble.
Uuid u(uint8_t tag, uint8_t n) {
  Uuid::Bytes b{};
  b[0] = tag;
  b[6] = 0x70;
  b[15] = n;
  return Uuid(b);
}
// The tags must stay distinct: assertion 6 and node 6 differ in byte 0 and nowhere else.
constexpr uint8_t kA = 1;     // assertions
constexpr uint8_t kG = 2;     // groups
constexpr uint8_t kNode = 3;  // graph nodes
constexpr uint8_t kEdge = 4;
constexpr uint8_t kSrc = 5;   // source records

// A nullopt status makes a statusless row. Each assertion names two sources, its own UUID and a
// kSrc one with the same number, and the source count at the end of the policy test relies on
// their being distinct.
EpistemicSnapshotRow assertion(uint8_t n, std::optional<std::string> status,
                               std::vector<Uuid> superseded_by = {}) {
  EpistemicSnapshotRow row;
  row.entity_kind = "assertion";
  row.assertion_uuid = u(kA, n);
  row.status = std::move(status);
  row.superseded_by_assertion_uuids = std::move(superseded_by);
  row.source_record_uuids = {u(kA, n), u(kSrc, n)};
  return row;
}

// The selection is not checked against the members, which lets a case build a group whose selected
// assertion lies outside it, such as group(4, {1}, 3).
EpistemicSnapshotRow group(uint8_t n, std::vector<uint8_t> members, std::optional<uint8_t> selected) {
  EpistemicSnapshotRow row;
  row.entity_kind = "hypothesis_group";
  row.group_uuid = u(kG, n);
  row.question_key = "q" + std::to_string(n);
  for (const uint8_t m : members) row.current_member_assertion_uuids.push_back(u(kA, m));
  if (selected) row.selected_assertion_uuid = u(kA, *selected);
  row.source_record_uuids = {u(kG, n)};
  return row;
}

// Every assertion n refers to node n; assertion 2 to edge 2 instead.
std::vector<BeliefGraphRef> refs() {
  std::vector<BeliefGraphRef> out;
  // The mapping covers assertions 1 to 7 in every case, even those the case has no row for. A
  // reference to an assertion that is not in the snapshot must therefore add nothing to the
  // result.
  for (uint8_t n = 1; n <= 7; ++n) {
    if (n == 2) {
      out.push_back({u(kA, n), u(kEdge, n), GraphRefKind::kEdge});
    } else {
      out.push_back({u(kA, n), u(kNode, n), GraphRefKind::kNode});
    }
  }
  return out;
}

// An assertion can be marked true, false or null here, or be left out of the table altogether.
// Leaving it out is a state of its own, and one case depends on it with assertion 7.
std::shared_ptr<arrow::RecordBatch> valid_table(std::vector<std::pair<uint8_t, std::optional<bool>>> rows) {
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::BooleanBuilder valid;
  arrow::FixedSizeBinaryBuilder fingerprint(arrow::fixed_size_binary(32));
  const std::string digest(32, '\x7e');
  for (const auto& [n, v] : rows) {
    EXPECT_TRUE(uuids.Append(u(kA, n).bytes().data()).ok());
    // An empty optional becomes a null cell, not false.
    EXPECT_TRUE((v ? valid.Append(*v) : valid.AppendNull()).ok());
    EXPECT_TRUE(fingerprint.Append(digest).ok());
  }
  auto schema = arrow::schema({arrow::field("assertion_uuid", arrow::fixed_size_binary(16)),
                               arrow::field("is_valid", arrow::boolean()),
                               arrow::field("result_fingerprint", arrow::fixed_size_binary(32))});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()),
                                  {*uuids.Finish(), *valid.Finish(), *fingerprint.Finish()});
}

// The defaults refuse a supersession branch and demand a selection in each group that has members,
// so a case that wants a milder mode has to name it.
BeliefStatusPolicy policy(std::vector<AssertionStatus> statuses, StatuslessMode statusless,
                          SupersessionBranchMode branches = SupersessionBranchMode::kReject,
                          HypothesisSelectionMode hypotheses =
                              HypothesisSelectionMode::kRequireSelected) {
  return {std::move(statuses), statusless, branches, hypotheses};
}

TEST(BeliefPolicyTest, PolicyModesDecideNodesAndEdges) {
  constexpr auto kSupported = AssertionStatus::kSupported;
  constexpr auto kReject = StatuslessMode::kReject;
  constexpr auto kExclude = StatuslessMode::kExclude;
  constexpr auto kInclude = StatuslessMode::kInclude;
  constexpr auto kBranchReject = SupersessionBranchMode::kReject;
  constexpr auto kLeaves = SupersessionBranchMode::kIncludeAllLeaves;
  constexpr auto kRequire = HypothesisSelectionMode::kRequireSelected;
  constexpr auto kExcludeUnselected = HypothesisSelectionMode::kExcludeUnselectedGroup;
  constexpr auto kAll = HypothesisSelectionMode::kIncludeAllCurrentMembers;
  const auto supported = [] { return std::optional<std::string>("supported"); };
  // a5 is superseded by both a6 and a7: a branch.
  const std::vector<Uuid> branch = {u(kA, 6), u(kA, 7)};
  // Assertion 1 is selected in group 1 and a member, unselected, of group 2.
  const auto g1 = group(1, {1, 3}, 1);
  const auto g2 = group(2, {1, 6}, 6);

  // A null valid means that the case has no valid-time table. When error is set, nodes and edges
  // are left empty and are not looked at.
  struct Case {
    const char* name;
    std::vector<EpistemicSnapshotRow> rows;
    BeliefStatusPolicy policy;
    std::shared_ptr<arrow::RecordBatch> valid;
    std::vector<uint8_t> nodes;
    std::vector<uint8_t> edges;
    std::string error;  // a KW_AMBIGUOUS_PROJECTION message, or empty
  };
  // Some cases traced. With "branch leaves", 5 is superseded by 6 and 7, so it drops out although
  // it is supported, and nodes 6 and 7 remain. With "only the selection survives", 3 passes the
  // statusless gate but is an unselected member of g1, so node 1 is left alone. With "a group
  // without selection loses its members", 1 goes with group 3, while 6 belongs to no group and
  // stays.
  const std::vector<Case> cases = {
      {"statusless reject", {assertion(1, supported()), assertion(3, std::nullopt)},
       policy({kSupported}, kReject), nullptr, {}, {},
       "statusless assertion requires explicit include or exclude policy"},
      {"statusless reject also for a superseded one",
       {assertion(3, std::nullopt, {u(kA, 6)}), assertion(6, supported())},
       policy({kSupported}, kReject), nullptr, {}, {},
       "statusless assertion requires explicit include or exclude policy"},
      {"statusless exclude", {assertion(1, supported()), assertion(3, std::nullopt)},
       policy({kSupported}, kExclude), nullptr, {1}, {}, ""},
      {"statusless include", {assertion(1, supported()), assertion(3, std::nullopt)},
       policy({kSupported}, kInclude), nullptr, {1, 3}, {}, ""},
      {"no statuses, statusless include: statusless leaves only",
       {assertion(1, supported()), assertion(3, std::nullopt)}, policy({}, kInclude), nullptr,
       {3}, {}, ""},
      {"status gate", {assertion(1, supported()), assertion(4, "refuted")},
       policy({kSupported}, kExclude), nullptr, {1}, {}, ""},
      {"edge reference", {assertion(2, supported())}, policy({kSupported}, kExclude), nullptr, {},
       {2}, ""},
      {"branch reject, whatever the status",
       {assertion(5, "refuted", branch), assertion(6, supported()), assertion(7, supported())},
       policy({kSupported}, kExclude, kBranchReject), nullptr, {}, {},
       "supersession branch requires include_all_leaves policy"},
      {"branch leaves",
       {assertion(5, supported(), branch), assertion(6, supported()), assertion(7, supported())},
       policy({kSupported}, kExclude, kLeaves), nullptr, {6, 7}, {}, ""},
      {"require selected: only the selection survives",
       {assertion(1, supported()), assertion(3, std::nullopt), g1},
       policy({kSupported}, kInclude, kBranchReject, kRequire), nullptr, {1}, {}, ""},
      {"require selected: selected in one group, not another",
       {assertion(1, supported()), assertion(3, std::nullopt), assertion(6, supported()), g1, g2},
       policy({kSupported}, kInclude, kBranchReject, kRequire), nullptr, {}, {},
       "assertion has contradictory selections across hypothesis groups"},
      {"exclude unselected: selected in one group, not another",
       {assertion(1, supported()), assertion(3, std::nullopt), assertion(6, supported()), g1, g2},
       policy({kSupported}, kInclude, kBranchReject, kExcludeUnselected), nullptr, {}, {},
       "assertion has contradictory selections across hypothesis groups"},
      {"all current members: no contradiction",
       {assertion(1, supported()), assertion(3, std::nullopt), assertion(6, supported()), g1, g2},
       policy({kSupported}, kInclude, kBranchReject, kAll), nullptr, {1, 3, 6}, {}, ""},
      {"require selected: group without selection",
       {assertion(1, supported()), group(3, {1}, std::nullopt)},
       policy({kSupported}, kExclude, kBranchReject, kRequire), nullptr, {}, {},
       "hypothesis group has no current selected assertion"},
      {"require selected: selection not a member",
       {assertion(1, supported()), group(4, {1}, 3)},
       policy({kSupported}, kExclude, kBranchReject, kRequire), nullptr, {}, {},
       "hypothesis selection is not a current group member"},
      {"require selected: an empty group is fine",
       {assertion(1, supported()), group(5, {}, std::nullopt)},
       policy({kSupported}, kExclude, kBranchReject, kRequire), nullptr, {1}, {}, ""},
      {"exclude unselected: a group without selection loses its members",
       {assertion(1, supported()), assertion(6, supported()), group(3, {1}, std::nullopt)},
       policy({kSupported}, kExclude, kBranchReject, kExcludeUnselected), nullptr, {6}, {}, ""},
      {"a selection the status gate dropped stays dropped",
       {assertion(1, "refuted"), assertion(3, std::nullopt), g1},
       policy({kSupported}, kInclude, kBranchReject, kRequire), nullptr, {}, {}, ""},
      {"valid time: true kept, null, false and unlisted dropped",
       {assertion(1, supported()), assertion(3, std::nullopt), assertion(6, supported()),
        assertion(7, supported())},
       policy({kSupported}, kInclude), valid_table({{1, true}, {3, std::nullopt}, {6, false}}),
       {1}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = knowledge::seal_epistemic_snapshot(c.rows, 1'000);
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto graph = refs();
    auto resolution = apply_belief_policy(**snapshot, c.valid.get(), c.policy, graph);
    if (!c.error.empty()) {
      ASSERT_FALSE(resolution);
      EXPECT_EQ(resolution.error().message(), c.error);
      EXPECT_EQ(resolution.error().code(), "KW_AMBIGUOUS_PROJECTION");
      // A failed resolution holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(resolution) << resolution.error();
    std::vector<Uuid> nodes, edges;
    // The vectors are compared element by element, so order counts as well. The case lists rise by
    // number, which is also UUID order within one kind.
    for (const auto n : c.nodes) nodes.push_back(u(kNode, n));
    for (const auto n : c.edges) edges.push_back(u(kEdge, n));
    EXPECT_EQ(resolution->node_uuids, nodes);
    EXPECT_EQ(resolution->edge_uuids, edges);
    // The fingerprint is present exactly when a valid-time table was passed, whatever rows the
    // table made the policy drop.
    EXPECT_EQ(resolution->valid_time_fingerprint.has_value(), c.valid != nullptr);
    // Every row's sources count, kept or not.
    size_t sources = 0;
    // No source UUID occurs twice within a case, so the sum is also the number of distinct
    // sources. Rows 1, 3 and g1 give 2 + 2 + 1 = 5, although only node 1 is kept.
    for (const auto& row : c.rows) sources += row.source_record_uuids.size();
    EXPECT_EQ(resolution->source_record_uuids.size(), sources);
  }
}

TEST(BeliefPolicyTest, PolicyBytesAreCanonical) {
  // The statuses go in as supported, hypothesis, while the expected bytes hold them in text order,
  // so the encoder has to sort them.
  const auto bytes = belief_projection_policy_bytes(
      policy({AssertionStatus::kSupported, AssertionStatus::kHypothesis}, StatuslessMode::kExclude));
  ASSERT_TRUE(bytes) << bytes.error();
  std::vector<uint8_t> expected = {'K', 'W', 'B', 'P', 0, 0, 0, 1, 0, 0, 0, 2};
  for (const std::string text : {"hypothesis", "supported"}) {
    // Each status is preceded by its length as eight big-endian bytes: "hypothesis" gives seven
    // zero bytes and then 10.
    for (int i = 7; i >= 0; --i) expected.push_back(static_cast<uint8_t>(text.size() >> (8 * i)));
    expected.insert(expected.end(), text.begin(), text.end());
  }
  // The total is 12 bytes of header, 8 + 10 and 8 + 9 for the two statuses, and these 3, which
  // makes 50.
  expected.insert(expected.end(), {1, 0, 0});
  EXPECT_EQ(expected.size(), 50u);
  EXPECT_EQ(bytes->bytes, expected);

  // Two policies that list the same statuses in another order must share one fingerprint.
  const auto reordered = belief_projection_policy_bytes(
      policy({AssertionStatus::kHypothesis, AssertionStatus::kSupported}, StatuslessMode::kExclude));
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->fingerprint, bytes->fingerprint);
  // A repeated status is refused rather than merged into one.
  const auto twice = belief_projection_policy_bytes(
      policy({AssertionStatus::kSupported, AssertionStatus::kSupported}, StatuslessMode::kExclude));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "belief projection status policy contains a duplicate");
}

// Sealing stores the fingerprint as hex text in the schema metadata. Computing it again from the
// sealed batch must give the same value even when there are no rows to hash.
TEST(BeliefPolicyTest, AnEmptySnapshotRecomputesItsSealedFingerprint) {
  auto sealed = knowledge::seal_epistemic_snapshot({}, 5);
  ASSERT_TRUE(sealed) << sealed.error();
  auto fingerprint = snapshot_table_fingerprint(**sealed, "snapshot_fingerprint", false);
  ASSERT_TRUE(fingerprint) << fingerprint.error();
  const auto hex = (*sealed)->schema()->metadata()->Get(
      std::string(knowledge::kSnapshotFingerprintKey));
  ASSERT_TRUE(hex.ok());
  std::string ours;
  // The recomputed fingerprint is raw bytes, so it is spelled in lower-case hex, high nibble
  // first, to match the metadata: 0x7e becomes "7e".
  for (const uint8_t b : *fingerprint) {
    constexpr char kDigits[] = "0123456789abcdef";
    ours += kDigits[b >> 4];
    ours += kDigits[b & 15];
  }
  EXPECT_EQ(ours, *hex);
}

}  // namespace
}  // namespace kw::api::belief_policy_test
