/*
 * Checks that remembering verified index versions, file identities and observed selections changes
 * the cost of a text search but not its answer. The tests build the small graph, search it so that
 * an index version is published, and then compare cached with uncached results while the graph or
 * the version directory is altered. Work saved is measured by counting step callbacks. The later
 * tests need no index: they look up a kept selection under varied keys, and walk plain directory
 * trees to see which changes the identities show.
 */
#include "storage/text/text_version_identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/temp_dir.h"
#include "storage/text/text_index_dir.h"
#include "storage/text/text_query.h"
#include "storage/text/text_test_graph.h"
#include "storage/workspace/workspace_rollback.h"

namespace kw::storage::text_version_identity_test {
namespace {

namespace fs = std::filesystem;

using text_testing::write_graph;

// The graph and the search artifacts share one root, so a single temporary directory holds
// everything a test needs.
TextFindRequest find_in(const fs::path& root, std::string query, DecodedFileCache* cache) {
  TextFindRequest r;
  r.graph_dir = root;
  r.search_root = root;
  r.label = "Doc";
  r.label_id = 1;
  r.query = std::move(query);
  // Above the two nodes of the graph, so the limit cannot cut a hit off and hide a difference.
  r.limit = 10;
  r.cache = cache;
  return r;
}

// Puts ids, scores and their order, or the error text, into one string, so that a cached and an
// uncached answer compare in a single EXPECT_EQ. A hit on node 1 starts with "1:"; no hits give an
// empty string.
std::string hits_text(const SearchResult<std::vector<SearchHit>>& hits) {
  if (!hits) return hits.error().to_string();
  std::string out;
  for (const auto& h : *hits) {
    out += std::to_string(h.node_uuid[15]) + ":" + std::to_string(h.score) + " ";
  }
  return out;
}

// Finds the version directory of the published index for label "Doc" and property "title". It
// needs a publication to exist, so a search must have run on this root before.
fs::path current_version(const fs::path& root) {
  const auto key = canonical_text_key("Doc", std::vector<std::string>{"title"}).value();
  const auto loaded = load_search_publication_at(search_artifact_dir(root, key));
  EXPECT_TRUE(loaded && *loaded);
  return (*loaded)->version_dir;
}

TEST(TextVersionIdentityTest, CachedAnswersEqualUncachedOnes) {
  const testing::TempDir root;
  write_graph(root.path(), "apple pie");
  DecodedFileCache cache(1 << 20);
  const std::vector<std::string> queries = {"apple", "pear apple", "nothing"};
  // The second round asks the same queries again, now with entries of the first round in the
  // cache.
  for (int round = 0; round < 2; ++round) {
    for (const auto& q : queries) {
      EXPECT_EQ(hits_text(find_text_hits(find_in(root.path(), q, &cache))),
                hits_text(find_text_hits(find_in(root.path(), q, nullptr))))
          << q;
    }
  }
  // A graph write is seen through the cache.
  write_graph(root.path(), "plum crumble");
  EXPECT_EQ(hits_text(find_text_hits(find_in(root.path(), "crumble", &cache))),
            hits_text(find_text_hits(find_in(root.path(), "crumble", nullptr))));
  // "apple" stood only in the replaced title, so a hit here would come from a stale entry.
  EXPECT_TRUE(find_text_hits(find_in(root.path(), "apple", &cache))->empty());
}

TEST(TextVersionIdentityTest, AVerifiedVersionIsCheckedAgainOnceItChanges) {
  const testing::TempDir root;
  write_graph(root.path(), "apple pie");
  // This search publishes the version that current_version looks up next.
  ASSERT_TRUE(find_text_hits(find_in(root.path(), "apple", nullptr)));
  const fs::path version = current_version(root.path());
  const std::vector<std::string> title = {"title"};
  DecodedFileCache cache(1 << 20);
  int steps = 0;
  // The verifier calls this as it works, so the number of calls stands in for the work done. The
  // counter is captured by reference, which lets each run start again from zero.
  const TextStep count = [&] { ++steps; };
  ASSERT_TRUE(verify_text_index_dir(version, title, TextLimits{}, count, &cache));
  // The cost with an empty cache, against which the later runs are measured.
  const int full = steps;
  steps = 0;
  ASSERT_TRUE(verify_text_index_dir(version, title, TextLimits{}, count, &cache));
  EXPECT_LT(steps, full);  // the walk and the stored UUIDs were not read again

  // Every write first links the workspace's files aside: the version is still known verified,
  // and the graph files the source snapshot is remembered by keep their identity.
  const fs::path nodes = root.path() / "topology" / "nodes.parquet";
  // lstat describes the path itself and does not follow a link. EXPECT is used because ASSERT
  // cannot return from a lambda that gives back a value.
  const auto identity_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return content_identity(path, st);
  };
  const FileIdentity before_link = identity_of(nodes);
  // Another hard link raises a file's link count and updates its change time, so an identity
  // resting on either would differ after this call. The rollback stays in scope, and its links
  // with it, during the checks below.
  const auto rollback = WorkspaceRollback::capture(root.path());
  ASSERT_TRUE(rollback) << rollback.error().to_string();
  EXPECT_EQ(identity_of(nodes), before_link);
  steps = 0;
  ASSERT_TRUE(verify_text_index_dir(version, title, TextLimits{}, count, &cache));
  EXPECT_LT(steps, full);

  // A tighter bound fails as it would without the cache.
  TextLimits tight;
  // One byte is less than the index takes, so a remembered verification must still apply the
  // limits of the present call.
  tight.text_index_bytes = 1;
  EXPECT_EQ(verify_text_index_dir(version, title, tight, {}, &cache).error().to_string(),
            verify_text_index_dir(version, title, tight, {}, nullptr).error().to_string());

  // An entry added to the version, then a table cut short: both are seen.
  std::ofstream(version / "extra.glass") << "x";
  // Whether an extra entry is acceptable is left open here; the two roads just have to agree.
  EXPECT_EQ(verify_text_index_dir(version, title, TextLimits{}, {}, &cache).has_value(),
            verify_text_index_dir(version, title, TextLimits{}, {}, nullptr).has_value());
  fs::remove(version / "extra.glass");
  // Verifying the restored directory again puts a good result in the cache right before the
  // damage, which makes the check on the shortened table meaningful.
  ASSERT_TRUE(verify_text_index_dir(version, title, TextLimits{}, {}, &cache));
  // Either table will do. If both exist, the one listed last is taken.
  fs::path table;
  for (const auto& e : fs::directory_iterator(version)) {
    if (e.path().filename() == "docdata.glass" || e.path().filename() == "postlist.glass") {
      table = e.path();
    }
  }
  ASSERT_FALSE(table.empty());
  fs::resize_file(table, fs::file_size(table) / 2);
  const auto cached = verify_text_index_dir(version, title, TextLimits{}, {}, &cache);
  const auto uncached = verify_text_index_dir(version, title, TextLimits{}, {}, nullptr);
  // The uncached run comes first, as it proves that the damage is an error at all; the cached run
  // must then report the same text.
  ASSERT_FALSE(uncached);
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error().to_string(), uncached.error().to_string());
}

// An observed explicit selection is found again only for the same graph, label, selection and
// bounds.
TEST(TextVersionIdentityTest, AnObservedSelectionIsKeptForItsSnapshotOnly) {
  DecodedFileCache cache(1 << 20);
  // Nothing is read from this path, which need not exist: the selection is kept and found by the
  // values passed in.
  const fs::path graph = "/graph";
  const SearchSourceIdentity snapshot{"kw-fnv1a256:aa", 3};
  const std::vector<std::string> selection = {"body", "title"};
  keep_observed_text_selection(&cache, graph, 1, snapshot, TextLimits{}, selection);
  TextLimits tighter;
  tighter.text_documents = 5;
  struct Case {
    const char* name;
    fs::path graph;
    uint32_t label;
    SearchSourceIdentity snapshot;
    TextLimits limits;
    std::vector<std::string> selection;
    bool found;
  };
  // The first row is the control. Each further row alters one part of the key and keeps the
  // others, so a part left out of the comparison fails its own row.
  const Case cases[] = {
      {"same", graph, 1, snapshot, {}, selection, true},
      {"graph written", graph, 1, {"kw-fnv1a256:ab", 3}, {}, selection, false},
      {"search generation moved", graph, 1, {"kw-fnv1a256:aa", 4}, {}, selection, false},
      {"other label", graph, 2, snapshot, {}, selection, false},
      {"other project", "/other", 1, snapshot, {}, selection, false},
      {"part of the selection", graph, 1, snapshot, {}, {"body"}, false},
      {"tighter bound", graph, 1, snapshot, tighter, selection, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_observed_text_selection(&cache, c.graph, c.label, c.snapshot, c.limits,
                                           c.selection),
              c.found)
        << c.name;
  }
  // Without a cache nothing is found, and the call is still valid.
  EXPECT_FALSE(find_observed_text_selection(nullptr, graph, 1, snapshot, {}, selection));
}

TEST(TextVersionIdentityTest, IdentitiesRefuseLinksAndSpecialFiles) {
  const testing::TempDir root;
  fs::create_directories(root.path() / "v" / "sub");
  std::ofstream(root.path() / "v" / "sub" / "a") << "a";
  const auto plain = text_version_identities(root.path() / "v");
  ASSERT_TRUE(plain);
  // The directory itself counts: v, v/sub and v/sub/a make 3.
  EXPECT_EQ(plain->size(), 3u);
  // The link leads to a regular file inside the tree, so it is refused for being a link and not
  // for where it goes.
  fs::create_symlink("sub/a", root.path() / "v" / "link");
  EXPECT_FALSE(text_version_identities(root.path() / "v"));
  // Removed again so that the FIFO is the sole reason for the next refusal.
  fs::remove(root.path() / "v" / "link");
  ASSERT_EQ(::mkfifo((root.path() / "v" / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(text_version_identities(root.path() / "v"));
  EXPECT_FALSE(text_version_identities(root.path() / "missing"));
}

// A directory listed once it had settled is later taken from the names kept for it while it looks
// unchanged: each change to the tree still shows, and links and special files are still refused.
TEST(TextVersionIdentityTest, ASettledVersionStillShowsEachChange) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool refused;  // the walk fails after the change; else it gives other identities
  };
  const auto write = [](const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  const Case cases[] = {
      {"a file added", [&](const fs::path& v) { write(v / "c", "c"); }, false},
      {"a file added below", [&](const fs::path& v) { write(v / "sub" / "c", "c"); }, false},
      {"a file removed", [](const fs::path& v) { fs::remove(v / "a"); }, false},
      {"a file replaced under its name",
       [&](const fs::path& v) {
         // The new file has the same name, size and byte as the old one, so the difference must
         // come from the file's own identity and not from its content.
         write(v / "copy", "a");
         fs::rename(v / "copy", v / "a");
       },
       false},
      {"a file rewritten longer", [&](const fs::path& v) { write(v / "sub" / "b", "bbb"); }, false},
      {"a link added", [](const fs::path& v) { fs::create_symlink("a", v / "sub" / "link"); }, true},
      {"a FIFO added",
       [](const fs::path& v) { ASSERT_EQ(::mkfifo((v / "fifo").c_str(), 0600), 0); }, true},
      {"a subdirectory put in another's place",
       [&](const fs::path& v) {
         // The old directory is moved out of the tree and not deleted. Its inode stays in use, so
         // the new directory cannot be given the same one.
         fs::rename(v / "sub", v.parent_path() / "old-sub");
         fs::create_directory(v / "sub");
         write(v / "sub" / "b", "b");
       },
       false},
      {"a subdirectory a link",
       [](const fs::path& v) {
         // The same files remain reachable below v/sub; what changes is that the entry is now a
         // link.
         fs::rename(v / "sub", v.parent_path() / "sub");
         fs::create_directory_symlink(v.parent_path() / "sub", v / "sub");
       },
       true},
      {"the version a link",
       [](const fs::path& v) {
         // The path passed to the walk is itself the link here, so the top directory has to be
         // checked like the entries below it.
         fs::rename(v, v.parent_path() / "real");
         fs::create_directory_symlink(v.parent_path() / "real", v);
       },
       true},
  };
  // All trees are built before the one sleep, so each has settled when it is first listed and the
  // wait is not repeated per case.
  std::vector<std::unique_ptr<testing::TempDir>> roots;
  for (size_t i = 0; i < std::size(cases); ++i) {
    roots.push_back(std::make_unique<testing::TempDir>());
    const fs::path v = roots.back()->path() / "v";
    fs::create_directories(v / "sub");
    write(v / "a", "a");
    write(v / "sub" / "b", "b");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path v = roots[i]->path() / "v";
    const auto before = text_version_identities(v);
    ASSERT_TRUE(before);
    // v, v/a, v/sub and v/sub/b make 4.
    EXPECT_EQ(before->size(), 4u);
    // This listing can use the names kept by the one before and must agree with it.
    EXPECT_EQ(text_version_identities(v), before);
    c.change(v);
    const auto after = text_version_identities(v);
    if (c.refused) {
      EXPECT_FALSE(after);
    } else {
      ASSERT_TRUE(after);
      // A changed tree still lists without error, so the change has to show in the identities
      // themselves.
      EXPECT_NE(*after, *before);
    }
  }
}

}  // namespace
}  // namespace kw::storage::text_version_identity_test
