/*
 * Follows an adjacency index through its life and checks how inspection and validation judge it at
 * each step. The fixture publishes a small two-type graph at generation 4 and builds the index
 * once; the tests then move the topology on, add or drop deltas, or damage files and the manifest.
 * Inspection gives one state with a reason, while validation gives a list of issues, and the tests
 * compare both on the same root. The last two tests pin down the topology fingerprint that ties an
 * index to its edges.
 */
#include <gtest/gtest.h>

#include <random>

#include "contract/hashing/sha256.h"
#include "storage/adjacency/adjacency_build.h"
#include "storage/adjacency/adjacency_delta.h"
#include "storage/adjacency/adjacency_files.h"
#include "storage/adjacency/adjacency_validation.h"
#include "storage/catalog/workspace_fixture.h"

namespace kw::storage::adjacency_validation_test {
namespace {

namespace fs = std::filesystem;
using testing::EdgeRow;
using testing::TempDir;
using Dir = AdjacencyDirection;
using Issue = AdjacencyValidationIssue;
using State = AdjacencyFreshnessState;
using Reason = AdjacencyFreshnessReason;

// A small graph whose topology a test moves forward generation by generation.
class AdjacencyLifecycleTest : public ::testing::Test {
 protected:
  // Edges 1 and 2 are KNOWS (0 to 1, 1 to 2) and edge 3 is LIKES (2 to 0). The index starts out
  // matching generation 4, so whatever a test sees later comes from its own changes.
  void SetUp() override {
    knows_ = {{1, 0, 1}, {2, 1, 2}};
    likes_ = {{3, 2, 0}};
    publish(4);
    ASSERT_TRUE(build_adjacency_index(root(), 100).has_value());
  }

  const fs::path& root() const { return ws_.path(); }

  // Rewrites both edge files from the current vectors and then sets the generation. It leaves the
  // index and deltas alone, so a test has to write or remove the delta for the new generation
  // itself.
  void publish(uint64_t generation) {
    testing::write_edges(root() / "topology" / "edges" / "KNOWS.parquet", knows_);
    testing::write_edges(root() / "topology" / "edges" / "LIKES.parquet", likes_);
    testing::set_generation(root(), generation);
  }

  // A failed inspection is recorded as a test failure, and the default report lets the test go on
  // instead of reading a value that is not there.
  AdjacencyFreshnessReport inspect() {
    auto report = inspect_adjacency_index(root());
    EXPECT_TRUE(report.has_value()) << report.error();
    return report.value_or(AdjacencyFreshnessReport{});
  }

  std::vector<Issue> validate() {
    auto issues = validate_adjacency_index(root(), root());
    EXPECT_TRUE(issues.has_value()) << issues.error();
    return issues.value_or(std::vector<Issue>{});
  }

  TempDir ws_;
  std::vector<EdgeRow> knows_;
  std::vector<EdgeRow> likes_;
};

TEST_F(AdjacencyLifecycleTest, BuiltExtendedStaleAndRebuilt) {
  AdjacencyFreshnessReport report = inspect();
  EXPECT_EQ(report.state, State::kCurrent);
  EXPECT_EQ(report.reason, std::nullopt);
  EXPECT_EQ(report.artifact_source_generation, 4u);
  EXPECT_EQ(report.artifact_effective_generation, 4u);
  // Equal fingerprints mean the stored rows describe the same edges as the topology files.
  EXPECT_EQ(report.artifact_fingerprint, report.source_topology_fingerprint);
  EXPECT_TRUE(validate().empty());

  // A write that adds an edge records its delta: still current, one generation ahead.
  knows_.push_back({4, 2, 5});
  publish(5);
  // The delta names the same edge as the row just added: id 4 from 2 to 5. The CSR files still
  // hold generation 4, and the delta for 5 carries the effective generation forward.
  ASSERT_TRUE(write_delta(root(), 5, {{"KNOWS", 4, 2, 5}}).has_value());
  report = inspect();
  EXPECT_EQ(report.state, State::kCurrent);
  EXPECT_EQ(report.artifact_source_generation, 4u);
  EXPECT_EQ(report.artifact_effective_generation, 5u);
  EXPECT_TRUE(validate().empty());

  // A delete leaves no delta for its generation: the chain breaks.
  knows_.erase(knows_.begin());
  publish(6);
  // No delta was written for 6, so this also shows that removing an absent one does no harm.
  remove_delta(root(), 6);
  report = inspect();
  EXPECT_EQ(report.state, State::kStale);
  EXPECT_EQ(report.reason, Reason::kIncompleteDeltaChain);
  EXPECT_EQ(report.artifact_effective_generation, std::nullopt);
  // LIKES is missing from the list because its edges did not change. The deleted KNOWS edge shows
  // up in both directions of its own type and again in both "_all" files.
  EXPECT_EQ(validate(), (std::vector<Issue>{Issue::stale_generation(4, 6),
                                            Issue::mismatch("KNOWS", Dir::kOut),
                                            Issue::mismatch("KNOWS", Dir::kIn),
                                            Issue::mismatch("_all", Dir::kOut),
                                            Issue::mismatch("_all", Dir::kIn)}));

  ASSERT_TRUE(build_adjacency_index(root(), 200).has_value());
  // A rebuild takes in the edges that the delta carried, so the old delta file is gone afterwards.
  EXPECT_FALSE(fs::exists(delta_path(root(), 5)));
  report = inspect();
  EXPECT_EQ(report.state, State::kCurrent);
  EXPECT_EQ(report.artifact_source_generation, 6u);
  EXPECT_TRUE(validate().empty());
}

TEST_F(AdjacencyLifecycleTest, LongChainsAreNeverOverlaid) {
  // The deltas are empty so that chain length is the sole thing tested. They cover generations 5
  // to 69, which is 65 steps from the build at 4.
  for (uint64_t g = 5; g <= 4 + 65; ++g) ASSERT_TRUE(write_delta(root(), g, {}).has_value());
  publish(4 + 65);
  const auto report = inspect();
  EXPECT_EQ(report.state, State::kStale);
  EXPECT_EQ(report.reason, Reason::kIncompleteDeltaChain);
  // Generation 68 needs 64 deltas, the longest chain still accepted. The delta for 69 stays on
  // disk, ahead of the topology, and does not disturb the result.
  publish(4 + 64);
  EXPECT_EQ(inspect().state, State::kCurrent);
}

TEST_F(AdjacencyLifecycleTest, DamagedArtifactsAreReported) {
  const auto all_out = adjacency_file_path(root(), "_all", Dir::kOut);
  const auto likes_in = adjacency_file_path(root(), "LIKES", Dir::kIn);
  const auto knows_out = adjacency_file_path(root(), "KNOWS", Dir::kOut);

  fs::remove(likes_in);
  auto report = inspect();
  EXPECT_EQ(report.state, State::kIncompatible);
  EXPECT_EQ(report.reason, Reason::kMissingCsr);
  // Losing an incoming typed file does not cost the artifact its fingerprint, unlike the damaged
  // "_all" outgoing file further down.
  EXPECT_EQ(report.artifact_fingerprint, report.source_topology_fingerprint);
  // Each kind of damage starts from a fresh build, otherwise the earlier fault would decide the
  // reason.
  ASSERT_TRUE(build_adjacency_index(root(), 1).has_value());

  // One neighbour changed in a stored file.
  auto csr = read_csr_file(knows_out).value();
  // The stored neighbour goes from 1 to 2 while offsets and lengths stay valid, so the writer
  // accepts the rows and only a comparison with the topology can notice.
  csr.neighbor_ids[0] += 1;
  ASSERT_TRUE(write_csr_file(knows_out, csr).has_value());
  EXPECT_EQ(validate(), (std::vector<Issue>{Issue::mismatch("KNOWS", Dir::kOut)}));
  report = inspect();
  EXPECT_EQ(report.state, State::kIncompatible);
  EXPECT_EQ(report.reason, Reason::kContentMismatch);
  ASSERT_TRUE(build_adjacency_index(root(), 1).has_value());

  const auto size = fs::file_size(all_out);
  fs::resize_file(all_out, size / 2);
  report = inspect();
  EXPECT_EQ(report.state, State::kIncompatible);
  EXPECT_EQ(report.reason, Reason::kUnreadableArtifact);
  // The generation is still known because the manifest is intact, but the fingerprint cannot be
  // worked out once this file is unreadable.
  EXPECT_EQ(report.artifact_effective_generation, 4u);
  EXPECT_EQ(report.artifact_fingerprint, std::nullopt);
  const auto issues = validate();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, Issue::Kind::kUnreadableCsr);
  EXPECT_TRUE(issues[0].error.starts_with("storage error: invalid CSR file ")) << issues[0].error;

  fs::remove(all_out);
  EXPECT_EQ(inspect().reason, Reason::kMissingCsr);
}

TEST_F(AdjacencyLifecycleTest, ManifestStatesBeforeContent) {
  auto entries = read_adjacency_manifest(root()).value();

  // One entry at 3 beside others at 4 means the files come from different builds. Validation
  // reports the older generation first.
  entries[0].topology_generation = 3;
  ASSERT_TRUE(write_adjacency_manifest(root(), entries).has_value());
  EXPECT_EQ(inspect().reason, Reason::kMixedArtifactGeneration);
  const auto issues = validate();
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues.front(), Issue::stale_generation(3, 4));

  // All entries agree on 9 while the topology is at 4, so the reason is an index from the future
  // and not a mixed one.
  for (auto& e : entries) e.topology_generation = 9;
  ASSERT_TRUE(write_adjacency_manifest(root(), entries).has_value());
  auto report = inspect();
  EXPECT_EQ(report.state, State::kIncompatible);
  EXPECT_EQ(report.reason, Reason::kFutureArtifactGeneration);
  EXPECT_EQ(report.artifact_source_generation, 9u);

  // A manifest that exists but lists nothing is unreadable to inspection, whereas a removed
  // manifest means not built. Validation returns no issues for either, so an empty list alone does
  // not show that an index is usable.
  ASSERT_TRUE(write_adjacency_manifest(root(), {}).has_value());
  EXPECT_EQ(inspect().reason, Reason::kUnreadableArtifact);
  EXPECT_TRUE(validate().empty());

  testing::write_text(adjacency_manifest_path(root()), "torn");
  EXPECT_EQ(inspect().reason, Reason::kUnreadableArtifact);

  fs::remove(adjacency_manifest_path(root()));
  report = inspect();
  EXPECT_EQ(report.state, State::kMissing);
  EXPECT_EQ(report.reason, Reason::kNotBuilt);
  EXPECT_EQ(report.artifact_source_generation, std::nullopt);
  EXPECT_TRUE(validate().empty());
}

TEST(AdjacencyFingerprintTest, IgnoresOrderButCountsDuplicates) {
  const std::vector<EdgeTriple> a = {{0, 1, 2}, {3, 4, 5}};
  const std::vector<EdgeTriple> b = {{3, 4, 5}, {0, 1, 2}};
  EXPECT_EQ(adjacency_topology_fingerprint(a), adjacency_topology_fingerprint(b));
  // Edge 4 from 3 to 5 is listed twice on the right; a fingerprint over a set of edges would miss
  // that.
  EXPECT_NE(adjacency_topology_fingerprint(a),
            adjacency_topology_fingerprint({{0, 1, 2}, {3, 4, 5}, {3, 4, 5}}));
  const std::string empty = adjacency_topology_fingerprint({});
  EXPECT_TRUE(empty.starts_with("sha256:"));
  // Seven characters of prefix, then 32 digest bytes as two hex digits each.
  EXPECT_EQ(empty.size(), 7u + 64u);
}

// The digest of the domain, a zero byte and each triple's three ids as little-endian 64-bit
// values in out-row order, over enough triples to span several of the hasher's pieces.
TEST(AdjacencyFingerprintTest, IsTheDigestOfTheOutRowsInOrder) {
  std::mt19937_64 random(11);
  std::vector<EdgeTriple> triples(10'000);
  for (size_t i = 0; i < triples.size(); ++i) {
    // Sources stay below 977 because the CSR built below has a row for each key up to the highest
    // source; an unbounded 64-bit source would need an enormous offsets array. Targets can be
    // unbounded since only the outgoing direction is built. About ten edges share each source, so
    // the edge id order matters.
    triples[i] = {random() % 977, random(), random()};
  }
  std::vector<EdgeTriple> ordered = triples;
  std::sort(ordered.begin(), ordered.end(), [](const EdgeTriple& a, const EdgeTriple& b) {
    return std::tie(a.src_id, a.edge_id, a.dst_id) < std::tie(b.src_id, b.edge_id, b.dst_id);
  });
  std::string bytes = "knotwright/adjacency-topology/v1";
  // Appended as a character, because a zero inside a string literal would end the text there.
  bytes += '\0';
  for (const EdgeTriple& t : ordered) {
    for (const uint64_t value : {t.src_id, t.edge_id, t.dst_id}) {
      // Lowest byte first by shifting, whatever the byte order of the machine: 0x0102 becomes 02,
      // 01 and six zero bytes.
      for (int i = 0; i < 8; ++i) bytes += static_cast<char>(value >> (8 * i));
    }
  }
  std::string expected = "sha256:";
  for (const uint8_t byte : sha256(bytes)) {
    // High half first, so the byte 0xa5 is written as "a5".
    expected += "0123456789abcdef"[byte >> 4];
    expected += "0123456789abcdef"[byte & 0xf];
  }
  EXPECT_EQ(adjacency_topology_fingerprint(triples), expected);
  // Outgoing rows already have the hashed order, so the fingerprint of a stored index can be taken
  // from its rows without the original triples.
  EXPECT_EQ(adjacency_out_rows_fingerprint(build_csr(triples, AdjacencyDirection::kOut)),
            expected);
}

}  // namespace
}  // namespace kw::storage::adjacency_validation_test
