/*
 * Checks find_text_hits from the caller's side: a find builds the index version it needs, reuses
 * it while it still fits, and answers from a new one once the graph or the version's contents
 * change. Answers are compared as node ids or as ids with scores, and reuse is told from rebuild
 * by counting version directories or comparing the current one's path. Several tests take one
 * change at a time from a table and check the find that follows it. A cache shared by a test's
 * finds carries state from one to the next, and finds without it serve as the reference.
 */
#include "storage/text/text_query.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_file_write.h"
#include "storage/search/search_key.h"
#include "storage/temp_dir.h"
#include "storage/text/text_publication.h"
#include "storage/text/text_test_graph.h"
#include "storage/text/text_version_identity.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::text_query_test {
namespace {

namespace fs = std::filesystem;

using text_testing::uuid;
using text_testing::write_graph;

// The label has blanks on both sides while versions_of looks under the bare Doc, so the version
// counts also show that a find trims the label before making its key.
TextFindRequest find_in(const fs::path& root, std::string query, uint64_t limit = 10) {
  TextFindRequest r;
  r.graph_dir = root;
  r.search_root = root;
  r.label = " Doc ";
  r.label_id = 1;
  r.query = std::move(query);
  r.limit = limit;
  return r;
}

// Keeps the order of the hits and reduces each id to its last byte, which is 1 for the node whose
// title the tests choose.
std::vector<uint8_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<uint8_t> ids;
  for (const auto& h : hits) ids.push_back(h.node_uuid[15]);
  return ids;
}

size_t versions_of(const fs::path& root) {
  const std::vector<std::string> title = {"title"};
  const auto dir = search_artifact_dir(root, canonical_text_key("Doc", std::span<const std::string>(title)).value()) / "versions";
  // Before the first build there is no such directory, and the iterator below would throw on it.
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(TextQueryTest, BuildsThenReuses) {
  const testing::TempDir root;
  write_graph(root.path(), "apple pie");
  // Nothing was published before, so the find has to build the version itself. The capital letter
  // shows that case does not matter for a match.
  const auto first = find_text_hits(find_in(root.path(), "Apple"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(ids_of(*first), std::vector<uint8_t>{1});
  EXPECT_EQ(versions_of(root.path()), 1u);
  const auto again = find_text_hits(find_in(root.path(), "pear apple"));
  ASSERT_TRUE(again) << again.error().to_string();
  // One matching word is enough: "apple" finds the first node and "pear" the second, both from the
  // version already there.
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(versions_of(root.path()), 1u);
  EXPECT_TRUE(find_text_hits(find_in(root.path(), "nothing"))->empty());
  // A graph write makes the version stale: the next find answers from a new one.
  write_graph(root.path(), "plum");
  EXPECT_EQ(ids_of(find_text_hits(find_in(root.path(), "plum")).value()), std::vector<uint8_t>{1});
}

TEST(TextQueryTest, RefusalsAndEmptyAnswers) {
  const testing::TempDir root;
  write_graph(root.path(), "apple");
  struct Case {
    std::string name;
    TextFindRequest request;
    std::string error;  // empty: no hits
  };
  auto with_label = [&](std::string label, uint32_t id) {
    auto r = find_in(root.path(), "apple");
    r.label = std::move(label);
    r.label_id = id;
    return r;
  };
  // The first three requests name a directory that does not exist, yet their errors speak of the
  // query and the limit, so those checks come before the graph is read. A limit of 10,001 is one
  // past the largest accepted.
  const Case cases[] = {
      {"punctuation only", find_in("/nonexistent", "?!"),
       "invalid search query: analysis produced no alphanumeric tokens"},
      {"limit 0", find_in("/nonexistent", "apple", 0), "invalid search limit: must be greater than zero"},
      {"limit over", find_in("/nonexistent", "apple", 10'001),
       "search resource limit exceeded for text_results: limit 10000"},
      {"blank label", with_label("  ", 1), "invalid search label: must not be empty"},
      {"a label without string properties", with_label("Other", 9), ""},
  };
  for (const auto& c : cases) {
    const auto r = find_text_hits(c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_TRUE(r->empty()) << c.name;
    } else {
      // A find that succeeds gives the empty string here, which cannot equal the expected text, so
      // an unexpected success fails the case.
      EXPECT_EQ(r ? "" : r.error().to_string(), c.error) << c.name;
    }
  }
  // Nothing was built for the label without text.
  EXPECT_EQ(versions_of(root.path()), 0u);
}

TEST(TextQueryTest, WritesBetweenSnapshots) {
  struct Case {
    std::string name;
    int writes;  // reads of the rows during which the graph is written
    bool succeeds;
  };
  const Case cases[] = {{"one write retries", 1, true}, {"two writes fail", 2, false}};
  for (const auto& c : cases) {
    const testing::TempDir root;
    write_graph(root.path(), "apple");
    // The starting graph lacks this word and gets it with the first write, so a hit proves that
    // the retry answered from the changed graph.
    auto request = find_in(root.path(), "plum");
    // How often one read of the rows calls the check; each read's first call writes the graph.
    uint64_t per_read = 0;
    // A trial read on the same graph counts the checks in one read. The count must be at least
    // one, since the check below divides by it.
    ASSERT_TRUE(text_source_rows_checked(root.path(), 1, {}, TextLimits{}, [&]() -> SearchResult<void> {
      ++per_read;
      return {};
    }));
    uint64_t calls = 0;
    int writes = 0;
    request.check = [&]() -> SearchResult<void> {
      // With four checks to a read, calls 0, 4 and 8 would each open one, and the write lands
      // while that read is under way. A case with one write leaves the retry undisturbed; with
      // two, the retry is spoiled as well.
      if (calls++ % per_read == 0 && writes < c.writes) {
        ++writes;
        write_graph(root.path(), "plum " + std::to_string(writes));
      }
      return {};
    };
    const auto r = find_text_hits(request);
    if (c.succeeds) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(ids_of(*r), std::vector<uint8_t>{1}) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), SearchStorageError::Kind::kConcurrentMutation) << c.name;
    }
  }
}

// A version a thread reopens for reuse is opened and checked afresh once one of its files is
// another or holds other bytes, and once the cache has let its verification go.
// Each change against a version reused just after it was published and against one whose
// directory had settled first, which a reuse inspects through the files it holds open.
TEST(TextQueryTest, AReusedVersionFollowsItsFiles) {
  const std::vector<std::string> title = {"title"};
  const auto version_of = [&](const fs::path& root) {
    const auto key = canonical_text_key("Doc", std::span<const std::string>(title)).value();
    // The first value() unwraps the load and the second the publication it may hold, so this works
    // once a find has built a version.
    return load_search_publication_at(search_artifact_dir(root, key)).value().value().version_dir;
  };
  const auto table_of = [](const fs::path& version) {
    for (const auto& e : fs::directory_iterator(version)) {
      if (e.path().filename() == "postlist.glass") return e.path();
    }
    return fs::path();
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& table, DecodedFileCache& cache)> change;
    bool rebuilt;  // a new version answers
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, DecodedFileCache&) {}, false},
      {"the same bytes under a new file",
       [](const fs::path& table, DecodedFileCache&) {
         // Copying and renaming keep the name and the bytes but put another file behind them,
         // while a handle opened earlier still refers to the old one. The rename also removes the
         // temporary name, which matters because an additional file counts as a change.
         fs::copy_file(table, table.string() + ".copy");
         fs::rename(table.string() + ".copy", table);
       },
       false},
      {"other bytes under a new file",
       [](const fs::path& table, DecodedFileCache&) {
         std::ofstream(table.string() + ".copy", std::ios::binary) << "not a table";
         fs::rename(table.string() + ".copy", table);
       },
       true},
      {"a byte changed in place",
       [](const fs::path& table, DecodedFileCache&) {
         // Opened for reading and writing because an output stream alone would truncate the file.
         // The write goes to offset 8292 and the file keeps its identity.
         std::fstream file(table, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(8192 + 100);
         file.put('\x5a');
       },
       true},
      {"cut short", [](const fs::path& table, DecodedFileCache&) {
         fs::resize_file(table, fs::file_size(table) / 2);
       }, true},
      {"a file added",
       [](const fs::path& table, DecodedFileCache&) {
         // No existing file is touched: a version has to match the set of files it was published
         // with, not merely contain them.
         std::ofstream(table.parent_path() / "extra.glass", std::ios::binary) << "x";
       },
       true},
      {"its manifest replaced by other bytes",
       [](const fs::path& table, DecodedFileCache&) {
         const auto manifest = table.parent_path() / "manifest.json";
         std::ofstream(manifest.string() + ".copy", std::ios::binary) << "{}";
         fs::rename(manifest.string() + ".copy", manifest);
       },
       true},
      {"the pointer replaced by the same bytes",
       [](const fs::path& table, DecodedFileCache&) {
         // Three steps up from the table lead through the version directory and versions to the
         // artifact directory, where the pointer lies. The same bytes name the same version, so it
         // stays in use.
         const auto pointer = table.parent_path().parent_path().parent_path() / "current.json";
         fs::copy_file(pointer, pointer.string() + ".copy");
         fs::rename(pointer.string() + ".copy", pointer);
       },
       false},
      {"its mode changed",
       [](const fs::path& table, DecodedFileCache&) {
         // This alters the file's metadata but not its bytes, so the version must not be replaced.
         fs::permissions(table, fs::perms::owner_read | fs::perms::owner_write);
       },
       false},
      {"the cache let go",
       [&](const fs::path& table, DecodedFileCache& cache) {
         // Only the cached verification goes. The files are intact, so the next find checks them
         // again and keeps the directory.
         cache.forget(verified_text_version_key(table.parent_path(), title, TextLimits{}).path);
       },
       false},
  };
  for (const bool settled : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (settled ? ", settled" : ", just published"));
      const testing::TempDir root;
      write_graph(root.path(), "apple pie");
      DecodedFileCache cache(1 << 24);
      auto request = find_in(root.path(), "apple");
      request.cache = &cache;
      ASSERT_EQ(ids_of(find_text_hits(request).value()), std::vector<uint8_t>{1});
      // Past the file system's clock ticks: the version's directory shows any later change.
      if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      // The first find published the version; these two reuse it, so whatever a reuse keeps for
      // the next one is in place before the change is made.
      ASSERT_EQ(ids_of(find_text_hits(request).value()), std::vector<uint8_t>{1});
      ASSERT_EQ(ids_of(find_text_hits(request).value()), std::vector<uint8_t>{1});
      // Noted before the change, as the find after it may move the pointer.
      const fs::path version = version_of(root.path());
      c.change(table_of(version), cache);
      const auto again = find_text_hits(request);
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(ids_of(*again), std::vector<uint8_t>{1});
      // The answer is the same either way, since a damaged version is rebuilt from the unchanged
      // graph; the path alone tells whether that happened.
      EXPECT_EQ(version_of(root.path()) != version, c.rebuilt);
      // The answering version's verification is held by the cache again.
      EXPECT_TRUE(cache.find_derived(
          verified_text_version_key(version_of(root.path()), title, TextLimits{})));
    }
  }
}

// The first find of a label reads its rows and checks its index versions beside the source
// snapshot; with a cache or without, on a fresh process's cache or a warm one, it answers alike.
TEST(TextQueryTest, FirstFindWithAndWithoutCache) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> before;  // what was there before the first find
  };
  const auto built = [](const fs::path& root) {
    // Runs without the loop's cache, so the version is on disk while that cache still knows
    // nothing of it. A failed assertion leaves this lambda, not the test.
    ASSERT_TRUE(find_text_hits(find_in(root, "pie")));
  };
  const Case cases[] = {
      {"no index yet", [](const fs::path&) {}},
      {"a current version", built},
      {"a stale version",
       [&](const fs::path& root) {
         built(root);
         // The query asks for "plum" too, so an answer from the old version would miss a matching
         // word.
         write_graph(root, "plum pie");
       }},
      {"a version of other names beside it",
       [&](const fs::path& root) {
         built(root);
         TextPublicationRequest other;
         other.workspace = root;
         other.search_root = root;
         // The additional name makes a different key, so this version must not be taken for the
         // index over title alone.
         const std::vector<std::string> names = {"title", "zz"};
         other.key = canonical_text_key("Doc", std::span<const std::string>(names)).value();
         other.label_id = 1;
         ASSERT_TRUE(run_text_artifact_publication(other));
       }},
  };
  for (const auto& c : cases) {
    std::vector<std::string> answers;
    // Each setting gets its own graph and two rounds, so a case yields four answers: two without a
    // cache, one on an empty cache and one on the cache that round filled.
    for (const bool cached : {false, true}) {
      const testing::TempDir root;
      write_graph(root.path(), "apple pie");
      c.before(root.path());
      DecodedFileCache cache(16 << 20);
      for (int round = 0; round < 2; ++round) {
        auto request = find_in(root.path(), "pie pear plum");
        if (cached) request.cache = &cache;
        const auto hits = find_text_hits(request);
        ASSERT_TRUE(hits) << c.name << ": " << hits.error().to_string();
        std::string answer;
        for (const auto& h : *hits) {
          answer += std::to_string(h.node_uuid[15]) + ":" + std::to_string(h.score) + " ";
        }
        answers.push_back(answer);
      }
    }
    for (const auto& answer : answers) EXPECT_EQ(answer, answers.front()) << c.name;
    // Four empty answers would also be equal, so a hit is required.
    EXPECT_FALSE(answers.front().empty()) << c.name;
  }
}

// A search that starts from the source the last one ended on answers, after any change to the
// graph's files, as a search that inspects everything afresh does.
TEST(TextQueryTest, ASearchFromTheLastSourceFollowsTheGraph) {
  // Overwrites a file's contents where a rename would swap in another file. The new bytes come
  // from a scratch graph, at the path relative to two levels up: root/properties/Doc.parquet is
  // filled from properties/Doc.parquet there. A file at another depth would not find its
  // counterpart.
  const auto in_place = [](const fs::path& file, const std::function<void(const fs::path&)>& make) {
    const testing::TempDir scratch;
    make(scratch.path());
    const auto made = scratch.path() / fs::relative(file, file.parent_path().parent_path());
    std::ifstream in(made, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"the table replaced", [](const fs::path& root) { write_graph(root, "apple tart"); }},
      {"the table rewritten in place",
       [&](const fs::path& root) {
         in_place(root / "properties" / "Doc.parquet",
                  [](const fs::path& scratch) { write_graph(scratch, "pear apple"); });
       }},
      {"the table cut short",
       [](const fs::path& root) {
         const auto table = root / "properties" / "Doc.parquet";
         // The find may fail on a table cut in half, and that is an acceptable outcome: the
         // comparison takes the error text as the answer.
         fs::resize_file(table, fs::file_size(table) / 2);
       }},
      {"a table added",
       [](const fs::path& root) {
         fs::copy_file(root / "properties" / "Doc.parquet", root / "properties" / "More.parquet");
       }},
      {"the nodes replaced",
       [](const fs::path& root) {
         // Leaves a single row, for uuid(2), in the node table and the property table as it was,
         // so the change shows in the topology file alone.
         topology_testing::write_node_table(root / "topology" / "nodes.parquet",
                                            {{uuid(2), 2, {1}}});
       }},
  };
  // An error becomes its text, so two finds agree when they fail alike as well as when they return
  // the same ids and scores.
  const auto answer = [](const SearchResult<std::vector<SearchHit>>& hits) {
    if (!hits) return hits.error().to_string();
    std::string out;
    for (const auto& h : *hits) {
      out += std::to_string(h.node_uuid[15]) + ":" + std::to_string(h.score) + " ";
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir root;
    write_graph(root.path(), "apple pie");
    DecodedFileCache cache(16 << 20);
    auto request = find_in(root.path(), "apple pear");
    request.cache = &cache;
    ASSERT_TRUE(find_text_hits(request));
    // The first find builds the version and this one starts from what it left in the cache, the
    // state that each change is tested against.
    ASSERT_TRUE(find_text_hits(request));
    c.change(root.path());
    // Asked before the uncached find, which could otherwise publish a version for the changed
    // graph and hide that the cached search had not noticed the change.
    const auto served = answer(find_text_hits(request));
    EXPECT_EQ(served, answer(find_text_hits(find_in(root.path(), "apple pear"))));
    // And from then on, as the graph now is.
    EXPECT_EQ(answer(find_text_hits(request)), served);
  }
}

}  // namespace
}  // namespace kw::storage::text_query_test
