/*
 * Drives run_text_artifact_publication against small graphs in temporary directories and checks
 * which version it leaves on disk and hands back. A test writes a graph, publishes an index for
 * it, then changes one thing, such as the graph, a version's files, the writer lock or a request
 * flag, and publishes again. The published flag and the version directory tell reuse from rebuild,
 * while a search for a chosen word shows which text a version was built from. Table tests that
 * touch the disk give each case its own directory, so damage or a held lock does not reach the
 * next case.
 */
#include "storage/text/text_publication.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_file_write.h"
#include "storage/temp_dir.h"
#include "storage/text/text_test_graph.h"
#include "storage/search/search_publication.h"
#include "storage/text/text_format.h"
#include "storage/text/text_query.h"
#include "storage/text/text_search.h"
#include "storage/text/text_source_snapshot.h"
#include "storage/text/text_version_identity.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::text_publication_test {
namespace {

namespace fs = std::filesystem;

using text_testing::uuid;
using text_testing::write_graph;

// The key is built for the name Doc whatever label id is passed, so a request for label 9
// addresses the same artifact directory as one for label 1 and differs in label_id alone.
TextPublicationRequest request_for(const fs::path& root, std::vector<std::string> properties,
                                   uint32_t label = 1) {
  TextPublicationRequest r;
  r.workspace = root;
  r.search_root = root;
  r.key = canonical_text_key("Doc", std::span<const std::string>(properties)).value();
  r.label_id = label;
  return r;
}

// Lists the .build- directories of an artifact, which tells whether a build is under way or has
// left something behind. The directory iterator throws when the artifact directory does not exist,
// so a call has to wait until publication has created it.
std::vector<std::string> build_dirs(const fs::path& artifact) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(artifact)) {
    if (e.path().filename().string().starts_with(".build-")) out.push_back(e.path().string());
  }
  return out;
}

// One request goes through five runs: first build, reuse, forced replacement, rebuild after a
// graph write and rebuild over a broken pointer. Their order matters, since each run judges the
// version that the run before left as current.
TEST(TextPublicationTest, PublishReuseAndRebuild) {
  const testing::TempDir root;
  write_graph(root.path(), "apple");
  auto request = request_for(root.path(), {"title"});
  const fs::path artifact = search_artifact_dir(root.path(), request.key);

  const auto first = run_text_artifact_publication(request);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->published);
  EXPECT_EQ(first->attempts, 1);
  EXPECT_TRUE(fs::exists(first->version.version_dir / "manifest.json"));
  // The marker belongs to the empty form. Label 1 has text here, so it must be absent.
  EXPECT_FALSE(fs::exists(first->version.version_dir / "empty-text-v1.marker"));

  const auto again = run_text_artifact_publication(request);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(again->published);
  EXPECT_EQ(again->version.version_dir, first->version.version_dir);
  EXPECT_TRUE(build_dirs(artifact).empty());

  request.replace = true;
  const auto replaced = run_text_artifact_publication(request);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_TRUE(replaced->published);
  EXPECT_NE(replaced->version.version_dir, first->version.version_dir);
  // Cleared so that the two rebuilds below have to come from the stale source and the broken
  // pointer; with the flag left set they would publish anyway.
  request.replace = false;

  write_graph(root.path(), "apple crumble");
  const auto stale = run_text_artifact_publication(request);
  ASSERT_TRUE(stale) << stale.error().to_string();
  EXPECT_TRUE(stale->published);
  // The longer title must move the fingerprint. Comparing with the first version is enough,
  // because the replacement in between was built from the same graph.
  EXPECT_NE(stale->version.manifest.source_fingerprint, first->version.manifest.source_fingerprint);

  // A damaged pointer is rebuilt over, not reported.
  std::ofstream(artifact / "current.json") << "{not json";
  const auto repaired = run_text_artifact_publication(request);
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_TRUE(repaired->published);
}

// Sorted because a directory iterator yields entries in no set order, and the result is compared
// with a sorted list of expected names.
std::vector<std::string> version_names(const fs::path& artifact) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(artifact / "versions")) {
    out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The version a rebuild replaces stays beside the new one for the readers that hold it, unless
// it was found damaged: then nothing of it travels on into later generations.
TEST(TextPublicationTest, AVersionFoundDamagedIsNotKeptAsThePreviousOne) {
  // The damage function gets the artifact directory and the directory of the second version, just
  // before the third publication. previous_kept also decides whether the graph is written once
  // more, so a case with true is rebuilt for staleness and one with false for its damage alone.
  struct Case {
    std::string name;
    std::function<void(const fs::path& artifact, const fs::path& version)> damage;
    bool previous_kept;
  };
  const std::vector<Case> cases = {
      {"the graph moved on", [](const fs::path&, const fs::path&) {}, true},
      {"a flipped byte in an index file",
       [](const fs::path&, const fs::path& version) {
         for (const auto& e : fs::recursive_directory_iterator(version)) {
           // The manifest is passed over so that this case damages index data alone; it has a case
           // of its own below.
           if (!e.is_regular_file() || e.path().filename() == "manifest.json") continue;
           std::fstream file(e.path(), std::ios::in | std::ios::out | std::ios::binary);
           char byte = 0;
           file.read(&byte, 1);
           // A file stream needs a seek between a read and a write, and this one puts the write
           // back on the byte just read. XOR with a nonzero value changes whatever byte is there,
           // for example 0x00 to 0x5a, so the damage cannot cancel out.
           file.seekp(0);
           byte = static_cast<char>(byte ^ 0x5a);
           file.write(&byte, 1);
           return;
         }
         FAIL() << "no index file";
       },
       false},
      {"a damaged manifest",
       [](const fs::path&, const fs::path& version) {
         // The temporary stream truncates the file and closes at the end of the statement, so the
         // broken text is on disk before the next publication reads it.
         std::ofstream(version / "manifest.json") << "{not json";
       },
       false},
      {"a damaged pointer",
       [](const fs::path& artifact, const fs::path&) {
         // The files of the second version stay intact here. It still has to go, since the pointer
         // no longer names it as the version that was current.
         std::ofstream(artifact / "current.json") << "{not json";
       },
       false},
  };
  for (const auto& c : cases) {
    const testing::TempDir root;
    write_graph(root.path(), "apple");
    const auto request = request_for(root.path(), {"title"});
    const fs::path artifact = search_artifact_dir(root.path(), request.key);
    ASSERT_TRUE(run_text_artifact_publication(request)) << c.name;
    write_graph(root.path(), "apple crumble");
    const auto second = run_text_artifact_publication(request);
    ASSERT_TRUE(second) << c.name << ": " << second.error().to_string();
    ASSERT_EQ(version_names(artifact).size(), 2u) << c.name;
    // Without this write an undamaged current version would be reused and nothing published. The
    // damaged cases leave the graph alone, so the damage has to be what triggers the rebuild.
    if (c.previous_kept) write_graph(root.path(), "apple pie");
    c.damage(artifact, second->version.version_dir);
    const auto third = run_text_artifact_publication(request);
    ASSERT_TRUE(third) << c.name << ": " << third.error().to_string();
    ASSERT_TRUE(third->published) << c.name;
    // With versions A and B on disk and C just built, the kept case expects B and C, and the
    // damaged cases expect C alone. A is gone in both.
    std::vector<std::string> expected = {third->version.version_dir.filename()};
    if (c.previous_kept) expected.push_back(second->version.version_dir.filename());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(version_names(artifact), expected) << c.name;
  }
}

TEST(TextPublicationTest, EmptyFormAndUnobservedSelection) {
  const testing::TempDir root;
  write_graph(root.path(), "apple");
  // No node of label 9: the version is the empty form.
  const auto empty = run_text_artifact_publication(request_for(root.path(), {"title"}, 9));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(fs::exists(empty->version.version_dir / "empty-text-v1.marker"));

  auto request = request_for(root.path(), {"summary"});
  // With an explicit selection, a property the label does not carry as a string is an error that
  // names it. The label 9 request above left this flag unset and got an empty version.
  request.explicit_selection = true;
  const auto unobserved = run_text_artifact_publication(request);
  ASSERT_FALSE(unobserved);
  EXPECT_EQ(unobserved.error().to_string(),
            "invalid search property: \"summary\" is not observed as a string for the selected label");
}

// Follows the single retry a build has when the graph changes under it. One write spoils the first
// build, and the second finds the graph at rest and publishes with attempts at 2. A second write,
// or a permit already used up, ends in a concurrent mutation error.
TEST(TextPublicationTest, GraphWritesDuringBuilds) {
  struct Case {
    std::string name;
    int writes;          // builds during which the graph is written
    bool permit;         // the caller's retry is still available
    int attempts;        // 0: ConcurrentMutation
  };
  const Case cases[] = {
      {"one write", 1, true, 2},
      {"one write, retry already spent", 1, false, 0},
      {"a write in both builds", 2, true, 0},
  };
  for (const auto& c : cases) {
    const testing::TempDir root;
    write_graph(root.path(), "apple");
    auto request = request_for(root.path(), {"title"});
    // A mutable copy for each case: publication clears it through the pointer when it takes the
    // retry, so it has to outlive the run.
    bool permit = c.permit;
    request.retry_permit = &permit;
    const fs::path artifact = search_artifact_dir(root.path(), request.key);
    // Each build has a build directory of its own: the first step point seen inside a new one
    // writes the graph while that build reads it.
    int builds = 0;
    std::string last;
    request.on_step = [&] {
      const auto dirs = build_dirs(artifact);
      // Steps before a build directory exists, and further steps inside the one already seen, are
      // passed over, so the counter below counts builds and not step calls.
      if (dirs.empty() || dirs.front() == last) return;
      last = dirs.front();
      // With writes at 1, the first build raises the counter to 1 and the title becomes "apple 1";
      // the second raises it to 2 and leaves the graph alone. The number in the text makes each
      // write differ from the one before.
      if (++builds <= c.writes) write_graph(root.path(), "apple " + std::to_string(builds));
    };
    const auto r = run_text_artifact_publication(request);
    if (c.attempts == 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), SearchStorageError::Kind::kConcurrentMutation) << c.name;
      EXPECT_TRUE(build_dirs(artifact).empty()) << c.name;
      // Nothing was published here before, so a failed run must leave no pointer at all.
      EXPECT_FALSE(fs::exists(artifact / "current.json")) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->attempts, c.attempts) << c.name;
      // The case that succeeds is the one that retried, so the caller must see its permit spent
      // and can tell that no further retry is due.
      EXPECT_FALSE(permit) << c.name;
    }
  }
}

// A caller that checks the graph again after using the version may have the current version
// judged against its discovery snapshot; a build still takes a snapshot under the lock.
TEST(TextPublicationTest, JudgedAtTheDiscoverySnapshot) {
  struct Case {
    std::string name;
    bool discovered_before_write;  // else after it
    bool reuse_at_discovery;
    // The loop takes a string other than the two keywords as the full text of an expected error.
    std::string outcome;  // "reused", "built" or the error
  };
  const Case cases[] = {
      {"reused for an earlier discovery", true, true, "reused"},
      {"an earlier discovery refused under the lock", true, false,
       "stale search artifact: graph changed after text property discovery"},
      {"a stale version rebuilt from a snapshot of its own", false, true, "built"},
      {"a stale version rebuilt without the flag", false, false, "built"},
  };
  for (const auto& c : cases) {
    const testing::TempDir root;
    write_graph(root.path(), "apple");
    auto request = request_for(root.path(), {"title"});
    // Taken on the graph that the first version is built from, so this snapshot matches that
    // version, while the one taken after the write does not. Each case then picks one of the two
    // as its discovery.
    const auto before = snapshot_search_source(root.path(), request.limits.text_source_bytes);
    ASSERT_TRUE(before) << c.name;
    const auto first = run_text_artifact_publication(request);
    ASSERT_TRUE(first) << c.name << ": " << first.error().to_string();
    write_graph(root.path(), "plum");
    const auto after = snapshot_search_source(root.path(), request.limits.text_source_bytes);
    ASSERT_TRUE(after) << c.name;
    request.discovery = c.discovered_before_write ? *before : *after;
    request.reuse_at_discovery = c.reuse_at_discovery;
    const auto r = run_text_artifact_publication(request);
    if (c.outcome != "reused" && c.outcome != "built") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.outcome) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->published, c.outcome == "built") << c.name;
    if (r->published) {
      // Nothing writes the graph after the later snapshot, so a snapshot the build takes for
      // itself has the same fingerprint. A version just built is not handed back opened, unlike a
      // reused one.
      EXPECT_EQ(r->version.manifest.source_fingerprint, after->fingerprint) << c.name;
      EXPECT_FALSE(r->opened) << c.name;
      continue;
    }
    // The reused version comes back opened, and searches as the version it is.
    EXPECT_EQ(r->version.version_dir, first->version.version_dir) << c.name;
    ASSERT_TRUE(r->opened && *r->opened) << c.name;
    const auto hits = search_checked_text_index(**r->opened, r->version.version_dir, "apple", 10,
                                                request.limits);
    ASSERT_TRUE(hits) << c.name << ": " << hits.error().to_string();
    // The graph says "plum" by now, so a hit for "apple" can come from the older version alone.
    ASSERT_EQ(hits->size(), 1u) << c.name;
    EXPECT_EQ(hits->front().node_uuid, uuid(1)) << c.name;
  }
}

// Rows the caller read at discovery serve the build only under the snapshot they were read in
// and for the key's own names; a build that takes them is left verified in the cache.
TEST(TextPublicationTest, DiscoveredRowsServeOnlyTheirSnapshot) {
  // The word "sentinel" does not occur in the graph. A hit for it proves that the rows handed in
  // were indexed, and a hit for "apple" that the build read the graph itself.
  struct Case {
    std::string name;
    bool with_discovery;
    std::vector<std::string> row_names;
    std::string found;  // the word the published version holds
  };
  const Case cases[] = {
      {"taken", true, {"title"}, "sentinel"},
      {"without a discovery snapshot", false, {"title"}, "apple"},
      {"read for other names", true, {"body", "title"}, "apple"},
  };
  for (const auto& c : cases) {
    const testing::TempDir root;
    write_graph(root.path(), "apple");
    DecodedFileCache cache(1 << 20);
    auto request = request_for(root.path(), {"title"});
    request.cache = &cache;
    if (c.with_discovery) {
      const auto snapshot = snapshot_search_source(root.path(), request.limits.text_source_bytes);
      ASSERT_TRUE(snapshot) << c.name;
      request.discovery = *snapshot;
    }
    TextSourceRows rows;
    // These names are compared with those of the key: rows read for body and title do not serve a
    // key for title, even though the document below has a title.
    rows.properties = c.row_names;
    rows.documents.push_back(TextDocument{uuid(1), {{"title", "sentinel"}}});
    // The request holds a pointer, so the rows have to stay alive until the publication returns.
    request.discovered_rows = &rows;
    const auto r = run_text_artifact_publication(request);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    const fs::path version = r->version.version_dir;
    // The lookup key is made from the version directory, the properties and the limits, so it
    // needs the same values the publication worked with to find the entry.
    EXPECT_NE(cache.find_derived(verified_text_version_key(version, request.key.properties,
                                                           request.limits)),
              nullptr)
        << c.name;
    auto checked = open_checked_text_index(version, request.key.properties, request.limits, {});
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().to_string();
    const auto hits = search_checked_text_index(*checked, version, c.found, 10, request.limits);
    ASSERT_TRUE(hits) << c.name << ": " << hits.error().to_string();
    EXPECT_EQ(hits->size(), 1u) << c.name;
  }
}

// An error that concerns the current version's own files or age asks for a rebuild; cancellation,
// a lock failure or an I/O error does not. Exhausted limits fall on both sides, told apart by
// name: the pointer and manifest sizes lead to a rebuild, the document count does not.
TEST(TextPublicationTest, RebuildDecisions) {
  struct Case {
    SearchStorageError error;
    bool rebuild;
  };
  const Case cases[] = {
      {SearchStorageError::missing("/a"), true},
      {SearchStorageError::corrupt_manifest("/a", "x"), true},
      {SearchStorageError::corrupt_derived_index("/a", "x"), true},
      {SearchStorageError::incompatible_manifest("/a", 2, 1), true},
      {SearchStorageError::stale("x"), true},
      {SearchStorageError::resource_exhausted("current_pointer_bytes", 1), true},
      {SearchStorageError::resource_exhausted("manifest_bytes", 1), true},
      {SearchStorageError::resource_exhausted("text_documents", 1), false},
      {SearchStorageError::cancelled(), false},
      {SearchStorageError::lock("/a", "x"), false},
      {SearchStorageError::io("op", "/a", "x"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artifact_needs_rebuild(c.error), c.rebuild) << c.error.to_string();
  }
  TextLimits limits;
  // Default limits give a wait of 30 seconds polled every 25 ms, which is about 1200 tries before
  // giving up.
  const auto timing = text_writer_lock_timing(limits);
  EXPECT_EQ(timing.wait_limit, std::chrono::seconds(30));
  EXPECT_EQ(timing.poll_interval, std::chrono::milliseconds(25));
}

// A current version is reused without the writer lock: a caller that judges it at its own
// discovery snapshot is not held up by a publisher holding the lock. Anything else still waits
// for the lock.
TEST(TextPublicationTest, ReuseAtDiscoveryTakesNoLock) {
  struct Case {
    std::string name;
    bool reuse_at_discovery;
    bool replace;
    bool stale;  // the graph written after the version was built
    std::string outcome;  // "reused", or "lock" for a wait that timed out
  };
  const Case cases[] = {
      {"current version reused", true, false, false, "reused"},
      {"judged under the lock", false, false, false, "lock"},
      {"replacement waits for the lock", true, true, false, "lock"},
      {"stale version waits for the lock", true, false, true, "lock"},
  };
  for (const auto& c : cases) {
    const testing::TempDir root;
    write_graph(root.path(), "apple");
    auto request = request_for(root.path(), {"title"});
    const auto first = run_text_artifact_publication(request);
    ASSERT_TRUE(first) << c.name << ": " << first.error().to_string();
    if (c.stale) write_graph(root.path(), "plum");
    // Taken after the optional write, so the discovery matches the graph in each case. In the
    // stale case it is the version that no longer matches, which rules out reuse without the lock.
    const auto snapshot = snapshot_search_source(root.path(), request.limits.text_source_bytes);
    ASSERT_TRUE(snapshot) << c.name;
    request.discovery = *snapshot;
    request.reuse_at_discovery = c.reuse_at_discovery;
    request.replace = c.replace;
    // A wait of 50 ms polled every 5 ms lets the lock cases time out quickly instead of after the
    // default 30 seconds.
    request.limits.lock_wait_seconds = 0;
    request.limits.lock_wait_nanos = 50'000'000;
    request.limits.lock_poll_nanos = 5'000'000;
    const fs::path artifact = search_artifact_dir(root.path(), request.key);
    // Held to the end of the loop body, so it covers the whole run below. It is taken after the
    // first publication, which has to get the lock itself.
    const auto held = acquire_search_writer_lock(artifact);
    ASSERT_TRUE(held) << c.name;
    const auto r = run_text_artifact_publication(request);
    if (c.outcome == "lock") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), SearchStorageError::Kind::kLock) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    // Success while the lock is held elsewhere is what shows that this path does not wait for it.
    EXPECT_FALSE(r->published) << c.name;
    EXPECT_EQ(r->version.version_dir, first->version.version_dir) << c.name;
    ASSERT_TRUE(r->opened && *r->opened) << c.name;
  }
}

// Readers reusing the current version while another thread keeps publishing replacements (each
// pruning the version before last) always answer the same hits; a reader that lost its version
// to a prune at most reports the concurrent change.
TEST(TextPublicationTest, ReadersBesideAPublisher) {
  const testing::TempDir root;
  write_graph(root.path(), "apple pie");
  DecodedFileCache cache(64 << 20);
  TextFindRequest find;
  find.graph_dir = root.path();
  find.search_root = root.path();
  find.label = "Doc";
  find.label_id = 1;
  find.query = "pie pear";
  find.limit = 10;
  find.cache = &cache;
  // This find builds the version and fixes the answer. The graph is not written afterwards, so
  // each replacement indexes the same text and later answers can be compared exactly, scores
  // included.
  const auto expected = find_text_hits(find);
  ASSERT_TRUE(expected) << expected.error().to_string();
  ASSERT_EQ(expected->size(), 2u);

  std::atomic<bool> done = false;
  std::atomic<int> published = 0;
  std::thread publisher([&] {
    auto request = request_for(root.path(), {"title"});
    // Without the flag the current version would be reused, and the thirty rounds would publish
    // nothing.
    request.replace = true;
    request.cache = &cache;
    for (int i = 0; i < 30; ++i) {
      if (run_text_artifact_publication(request)) ++published;
    }
    // Set after the last round, so the reading loop spans all the publications.
    done = true;
  });
  int answered = 0;
  int changed = 0;
  std::vector<std::string> failures;
  // The body runs at least once even if the publisher ends first. A continue jumps to the
  // condition, so a reader that meets nothing but errors still stops once done is set.
  do {
    const auto hits = find_text_hits(find);
    if (!hits) {
      if (hits.error().kind() == SearchStorageError::Kind::kConcurrentMutation) {
        ++changed;
      } else {
        failures.push_back(hits.error().to_string());
      }
      continue;
    }
    ++answered;
    ASSERT_EQ(hits->size(), expected->size());
    for (size_t i = 0; i < hits->size(); ++i) {
      EXPECT_EQ((*hits)[i].node_uuid, (*expected)[i].node_uuid);
      EXPECT_EQ((*hits)[i].score, (*expected)[i].score);
    }
  } while (!done);
  publisher.join();
  // Read after the join, when the count is final. Readers holding a version must not make a
  // publication fail, so all thirty have to succeed.
  EXPECT_EQ(published, 30);
  // The message is evaluated on failure alone, so front() is not called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(answered, 0);
  EXPECT_LE(changed, answered);
  // The artifact stays bounded: the current version and the one before it.
  const fs::path versions =
      search_artifact_dir(root.path(), request_for(root.path(), {"title"}).key) / "versions";
  EXPECT_LE(std::distance(fs::directory_iterator(versions), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace kw::storage::text_publication_test
