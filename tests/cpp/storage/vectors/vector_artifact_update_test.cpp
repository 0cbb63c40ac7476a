/*
 * Exercises storing one node's vector in the versioned artifact of a label and space: first
 * publication, reuse, replacement, refusal, retry after graph writes, and waiting for the writer
 * lock. The fixture fills a node table in a temporary workspace; index() sends a vector through
 * index_node_vector, and stored() and build_left() read back what the artifact directory then
 * holds. Tests that steer the graph reads call update_vector_artifact with callbacks of their own.
 * All state is on disk, so the order of calls within a test matters: later row counts and times
 * rest on what earlier calls stored.
 */
#include "storage/vectors/vector_artifact_update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "storage/embeddings/vector_snapshot.h"
#include "storage/search/search_publication.h"
#include "storage/search/source_fingerprint.h"
#include "storage/temp_dir.h"
#include "storage/vectors/vector_test_rows.h"

namespace kw::storage::vector_artifact_update_test {
namespace {

namespace fs = std::filesystem;
using vector_testing::node;
using vector_testing::write_nodes;

constexpr uint32_t kDoc = 1;
constexpr uint32_t kMovie = 2;

class VectorArtifactUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { write_graph(0); }

  // Nodes 1-3 carry Doc, 4 Movie; `extra` more Doc nodes make another table.
  void write_graph(uint16_t extra) {
    // Node 3 carries a second label, so a lookup by kDoc has to search the label list, not compare
    // it whole.
    std::vector<std::pair<uint16_t, std::vector<uint32_t>>> nodes = {
        {1, {kDoc}}, {2, {kDoc}}, {3, {kDoc, 7}}, {4, {kMovie}}};
    // Extra ids start at 100, clear of nodes 1-4; `extra` = 2 adds nodes 100 and 101.
    for (uint16_t i = 0; i < extra; ++i) nodes.push_back({static_cast<uint16_t>(100 + i), {kDoc}});
    write_nodes(dir.path(), nodes);
  }

  SearchResult<SearchArtifactOutcome> index(uint16_t id, std::vector<float> vector,
                                            int64_t at = 10, VectorSearchLimits limits = {}) {
    VectorIndexRequest request{"Doc", kDoc, "minilm", node(id), std::move(vector), at};
    return index_node_vector(dir.path(), request, limits);
  }

  fs::path artifact_dir() const {
    return search_artifact_dir(dir.path(), *canonical_vector_key("Doc", "minilm"));
  }

  // What the artifact's current version holds, and whether a build was left behind.
  VectorSnapshotRows stored(uint64_t dimension) const {
    // The result has two layers to check: the outer one for the load itself, the inner one for a
    // publication being there.
    auto current = load_search_publication_at(artifact_dir());
    EXPECT_TRUE(current && *current);
    auto rows = load_vector_snapshot((*current)->version_dir, dimension, {});
    EXPECT_TRUE(rows) << rows.error().to_string();
    return std::move(*rows);
  }

  bool build_left() const {
    // An artifact directory that was never made counts as no build left; iterating over a missing
    // path would throw.
    if (!fs::exists(artifact_dir())) return false;
    for (const auto& entry : fs::directory_iterator(artifact_dir())) {
      if (entry.path().filename().string().starts_with(".build-")) return true;
    }
    return false;
  }

  testing::TempDir dir;
};

// Success gives an empty string, so comparing with an expected message also fails when the call
// unexpectedly succeeds.
std::string failure(const SearchResult<SearchArtifactOutcome>& r) {
  return r ? "" : r.error().to_string();
}

TEST_F(VectorArtifactUpdateTest, PublishesReusesAndReplaces) {
  const auto first = index(2, {0.1f, 0.7f, 0.2f}, 10);
  ASSERT_TRUE(first) << failure(first);
  EXPECT_TRUE(first->published);
  EXPECT_EQ(first->attempts, 1);
  EXPECT_EQ(first->version.manifest.dimension, 3u);
  EXPECT_EQ(first->version.manifest.backend_version, "arrow-parquet-58");
  EXPECT_EQ(first->version.manifest.contract_version, "knotwright_vector_v1");
  EXPECT_TRUE(fs::exists(artifact_dir() / ".writer.lock"));
  EXPECT_EQ(stored(3).size(), 1u);

  // The vector is the same and only the time differs (99 against 10). That is no change: the
  // version directory stays, and so does the stored time of 10.
  const auto same = index(2, {0.1f, 0.7f, 0.2f}, 99);
  ASSERT_TRUE(same) << failure(same);
  EXPECT_FALSE(same->published);
  EXPECT_EQ(same->version.version_dir, first->version.version_dir);
  EXPECT_FALSE(build_left());
  EXPECT_EQ(stored(3).updated_at, std::vector<int64_t>{10});

  // Node 1 arrives after node 2 but sorts before it, which puts node 2 at row 1 in the checks
  // below.
  ASSERT_TRUE(index(1, {1, 0, 0}, 20));
  const auto changed = index(2, {0.5f, 0.5f, 0.5f}, 30);
  ASSERT_TRUE(changed) << failure(changed);
  EXPECT_TRUE(changed->published);
  const auto rows = stored(3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.uuids[1], Uuid(node(2)));
  // Values lie flat, row after row; at dimension 3, row 1 starts at offset 1 * 3 = 3 and runs to
  // the end.
  EXPECT_EQ(std::vector<float>(rows.values.begin() + 3, rows.values.end()),
            (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(rows.updated_at, (std::vector<int64_t>{20, 30}));
  EXPECT_FALSE(build_left());
}

TEST_F(VectorArtifactUpdateTest, RefusalsLeaveTheCurrentVersion) {
  ASSERT_TRUE(index(1, {1, 0, 0, 0}));
  VectorSearchLimits one_row;
  // The artifact already holds one row, so under this limit an insert is refused, while a
  // replacement, which keeps the count at one, still passes.
  one_row.vectors.stored_vectors = 1;
  struct Case {
    const char* name;
    uint16_t node;
    std::vector<float> vector;
    VectorSearchLimits limits;
    std::string message;
  };
  const Case cases[] = {
      {"a Movie node", 4, {1, 0, 0, 0}, {},
       "invalid search node: UUID does not exist with the required label"},
      {"a node not in the table", 9, {1, 0, 0, 0}, {},
       "invalid search node: UUID does not exist with the required label"},
      {"3 against 4 dimensions", 1, {1, 0, 0}, {},
       "invalid search vector: dimension 3 does not match stored dimension 4"},
      {"insert into a full artifact", 2, {1, 0, 0, 0}, one_row,
       "search resource limit exceeded for stored_vectors: limit 1"},
  };
  // Read once before the loop: every refusal is measured against the same version, so a change
  // made by any case shows up.
  const auto before = load_search_publication_at(artifact_dir());
  for (const auto& c : cases) {
    EXPECT_EQ(failure(index(c.node, c.vector, 10, c.limits)), c.message) << c.name;
    EXPECT_EQ(load_search_publication_at(artifact_dir())->value().version_dir,
              (*before)->version_dir)
        << c.name;
    EXPECT_FALSE(build_left()) << c.name;
  }
  const auto replaced = index(1, {0, 1, 0, 0}, 10, one_row);
  EXPECT_TRUE(replaced && replaced->published) << failure(replaced);
}

TEST_F(VectorArtifactUpdateTest, RejectedVectorsTouchNothing) {
  VectorUpdateRequest request;
  // The callbacks return fixed answers and name node 1 as eligible, which leaves the vector as the
  // only thing that can be refused.
  request.source_snapshot = [] {
    return SearchResult<SearchSourceIdentity>(SearchSourceIdentity{});
  };
  request.eligible_set = [] { return SearchResult<EligibleNodes>(EligibleNodes{node(1)}); };
  request.node_uuid = node(1);
  struct Case {
    const char* name;
    std::vector<float> vector;
    std::string message;
  };
  const Case cases[] = {
      {"all zero", {0, 0, 0}, "invalid search vector: norm must be non-zero"},
      {"4097 values", std::vector<float>(4097, 1.0f),
       "search resource limit exceeded for vector_dimensions: limit 4096"},
  };
  for (const auto& c : cases) {
    request.vector = c.vector;
    EXPECT_EQ(failure(update_vector_artifact(dir.path(), "Doc", "minilm", request)), c.message)
        << c.name;
    // The directory's absence shows that the refusal came before anything was created on disk.
    EXPECT_FALSE(fs::exists(dir.path() / "embeddings")) << c.name;
  }
  // The vector is now valid and fits the descriptor's dimension of 1, so the refusal can only come
  // from `replace` being false.
  VectorArtifactDescriptor descriptor;
  descriptor.dimension = 1;
  descriptor.key = *canonical_vector_key("Doc", "minilm");
  descriptor.replace = false;
  request.vector = std::vector<float>{1};
  EXPECT_EQ(failure(run_search_artifact_update(dir.path(), descriptor, {}, request)),
            "search artifact build failed: atomic search updates require replacement mode");
  EXPECT_FALSE(fs::exists(dir.path() / "embeddings"));
}

TEST_F(VectorArtifactUpdateTest, GraphWritesDuringTheAttempts) {
  struct Case {
    const char* name;
    std::vector<int> writes_at;  // source snapshot calls that follow a graph write
    std::string message;         // empty: published by attempt 2
  };
  // Three snapshot calls serve two attempts: call 1 opens the first, call 2 closes it and opens
  // the second, call 3 closes that. A write at call 2 alone costs one retry, as calls 2 and 3 then
  // agree; writes at 2 and 3 spoil both attempts.
  const Case cases[] = {
      {"once", {2}, ""},
      {"twice", {2, 3}, "graph changed during both search publication attempts"},
  };
  // Kept outside the loop so that each write makes a table unlike all earlier ones: 1 extra node
  // in the first case, then 2 and 3 in the second.
  uint16_t extra = 0;
  for (const auto& c : cases) {
    int calls = 0;
    VectorUpdateRequest request;
    request.source_snapshot = [&]() {
      ++calls;
      if (std::find(c.writes_at.begin(), c.writes_at.end(), calls) != c.writes_at.end()) {
        // The write comes before the read below, so this same call already returns the changed
        // graph.
        write_graph(++extra);
      }
      return read_vector_source_snapshot(dir.path(), UINT64_C(1) << 32);
    };
    request.eligible_set = [&] {
      return collect_label_nodes(dir.path(), kDoc, vector_label_scan_bounds({}));
    };
    request.node_uuid = node(3);
    const std::vector<float> vector = {1, 2};
    request.vector = vector;
    const auto r = update_vector_artifact(dir.path(), "Doc", "minilm", request);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << failure(r);
      EXPECT_EQ(r->attempts, 2) << c.name;
      EXPECT_EQ(calls, 3) << c.name;
    } else {
      EXPECT_EQ(failure(r), c.message) << c.name;
      EXPECT_EQ(calls, 3) << c.name;
      EXPECT_FALSE(fs::exists(artifact_dir() / "current.json")) << c.name;
    }
    EXPECT_FALSE(build_left()) << c.name;
    // Without this the second case would find the first one's version, and its check that no
    // current.json exists would fail.
    fs::remove_all(dir.path() / "embeddings");
  }
}

TEST_F(VectorArtifactUpdateTest, PointerToAMissingVersionFails) {
  const auto first = index(1, {1, 0});
  ASSERT_TRUE(first);
  // The pointer file stays while the version it names is gone. The next update has to report that,
  // not start over with an empty artifact.
  fs::remove_all(first->version.version_dir);
  const std::string message = failure(index(2, {1, 0}));
  EXPECT_TRUE(message.starts_with("corrupt primary vector data at " + artifact_dir().string()))
      << message;
  EXPECT_FALSE(build_left());
}

TEST_F(VectorArtifactUpdateTest, VersionPastTheGenerationRoomFails) {
  ASSERT_TRUE(index(1, {1, 0}));
  GenerationRoom room{dir.path()};
  room.total_bytes = 4096;  // far below what the workspace holds already
  VectorIndexRequest request{"Doc", kDoc, "minilm", node(2), {0, 1}, 5};
  const auto r = index_node_vector(dir.path(), request, {}, room);
  EXPECT_TRUE(failure(r).starts_with(
      "search resource limit exceeded for vector_parquet_bytes: limit "))
      << failure(r);
  // The refused version never became current, so node 1's row is still the only one.
  EXPECT_EQ(stored(2).size(), 1u);
  EXPECT_FALSE(build_left());
}

TEST_F(VectorArtifactUpdateTest, AnotherProcessHoldingTheLockIsWaitedFor) {
  // Publishing first makes the artifact directory, in which the child then takes the lock.
  ASSERT_TRUE(index(1, {1, 0}));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = acquire_search_writer_lock(artifact_dir());
    // A byte is sent in either case, so the parent's read returns at once even if the child got no
    // lock.
    const char byte = lock ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    // The hold of 400 ms is far longer than the impatient limit of 50 ms, so the first call below
    // runs out of time while the lock is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has reported, so the parent never competes for the lock before the
  // child has it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  VectorSearchLimits impatient;
  impatient.lock_timing.wait_limit = std::chrono::milliseconds(50);
  const std::string busy = failure(index(2, {0, 1}, 10, impatient));
  EXPECT_TRUE(busy.find("timed out after 50 ms") != std::string::npos) << busy;
  // Same vector as in the call that timed out: `published` being true also shows that the earlier
  // call stored nothing.
  const auto waited = index(2, {0, 1});  // waits out the child's hold
  EXPECT_TRUE(waited && waited->published) << failure(waited);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tells a child that ran to its end from one killed by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stored(2).size(), 2u);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace kw::storage::vector_artifact_update_test
