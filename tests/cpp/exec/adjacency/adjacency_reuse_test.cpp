/*
 * Checks when adjacency data read from a workspace may be reused and when it must be dropped. A
 * stamp summarises the files the adjacency comes from; the state keeps its maps and derived values
 * while a refresh finds the stamp unchanged, and discards them otherwise. The tests change files
 * between two calls, then compare stamps, edges or the addresses of the returned maps. Equal
 * addresses mean a kept map, and a different address means a new one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "exec/adjacency/adjacency_stamp.h"
#include "exec/adjacency/adjacency_state.h"
#include "exec/graph_fixture.h"
#include "storage/adjacency/adjacency_build.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/catalog/workspace_look.h"
#include "storage/topology/generation_counters.h"

namespace kw::exec::adjacency_reuse_test {
namespace {

namespace fs = std::filesystem;
using testing::EdgeSpec;
using testing::TempDir;
using testing::write_graph;

// Node 3 has no outgoing edge, so an appended edge from 3 to 1 shows at once whether a map is new.
const std::vector<EdgeSpec> kGraph = {{"KNOWS", 1, 2}, {"KNOWS", 2, 3}};

// Puts `from` in place of `to` the way the store does: a new file renamed over the old one.
void replace_file(const fs::path& from, const fs::path& to) {
  // The copy is made beside the target so that the rename stays within one file system and swaps
  // the file in a single step.
  const fs::path temporary = to.string() + ".incoming";
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
  fs::rename(temporary, to);
}

// The directory must not be empty, as its first entry is dereferenced. With several entries the
// order is unspecified, so which one comes back is open.
fs::path only_file(const fs::path& dir) {
  fs::directory_iterator it(dir);
  EXPECT_NE(it, fs::directory_iterator());
  return it->path();
}

TEST(AdjacencyStampTest, ChangesWithTheFilesAnAdjacencyIsReadFrom) {
  // The change receives the workspace under test first and a second workspace to take files from
  // next.
  struct Case {
    std::string name;
    std::function<void(const fs::path&, const fs::path&)> change;
    bool changed;
  };
  storage::PropertyMap weight;
  weight.emplace("w", storage::PropertyValue::floating(2.0));
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&, const fs::path&) {}, false},
      {"relationships appended",
       [](const fs::path& root, const fs::path&) {
         testing::append_edges(root, {{"KNOWS", 3, 1}});
       },
       true},
      {"edge property table replaced",
       [](const fs::path& root, const fs::path& other) {
         const fs::path from = only_file(storage::edge_property_dir(other));
         replace_file(from, storage::edge_property_dir(root) / from.filename());
       },
       true},
      {"adjacency index built",
       [](const fs::path& root, const fs::path&) {
         // A failing assertion leaves only the lambda, not the test around it.
         ASSERT_TRUE(storage::build_adjacency_index(root, 1).has_value());
       },
       true},
      {"node property table added",
       [](const fs::path& root, const fs::path&) {
         // Node properties are not part of an adjacency, so this must leave the stamp alone. The
         // content of the copied table does not matter here.
         fs::create_directories(storage::node_property_dir(root));
         fs::copy_file(only_file(storage::edge_property_dir(root)),
                       storage::node_property_dir(root) / "N.parquet");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir other;
    write_graph(dir.path(), 3, {{"KNOWS", 1, 2, weight}, {"KNOWS", 2, 3, weight}});
    // The second workspace has the same edges with another weight, so its property table has
    // different content but describes the same topology.
    storage::PropertyMap heavier;
    heavier.emplace("w", storage::PropertyValue::floating(7.0));
    write_graph(other.path(), 3, {{"KNOWS", 1, 2, heavier}, {"KNOWS", 2, 3, heavier}});
    const auto before = workspace_stamp(dir.path());
    ASSERT_TRUE(before.has_value());
    c.change(dir.path(), other.path());
    const auto after = workspace_stamp(dir.path());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*before != *after, c.changed);
  }
}

TEST(AdjacencyStampTest, SymbolicLinksAreStampedNotFollowed) {
  TempDir dir;
  TempDir outside;
  write_graph(dir.path(), 2, {{"KNOWS", 1, 2}});
  // The directory has to go first, since a link cannot be created over an existing path.
  fs::remove_all(storage::edge_property_dir(dir.path()));
  fs::create_symlink(outside.path(), storage::edge_property_dir(dir.path()));
  const auto before = workspace_stamp(dir.path());
  ASSERT_TRUE(before.has_value());
  // A file appearing behind the link is outside the workspace and outside the stamp.
  fs::copy_file(storage::node_table_path(dir.path()), outside.path() / "KNOWS.parquet");
  // The link itself is unchanged, so the stamp must be too; following it would make the new file
  // count.
  EXPECT_EQ(workspace_stamp(dir.path()), before);
}

// The names are long as well as many: 300 of them come to about 12,500 bytes.
std::vector<std::string> many_tables(size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back("relation_type_with_a_long_name_" + std::to_string(i) + ".parquet");
  }
  return names;
}

// A read inside a look takes the stamp's listing of the edge tables in place of its own: it must
// be the listing the directory gives, whatever else lies there.
TEST(AdjacencyStampTest, AReadAfterTheStampListsWhatTheDirectoryHolds) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
  };
  const std::vector<Case> cases = {
      {"exploratory only", {}, {}},
      {"typed tables beside it", {"KNOWS.parquet", "LIKES.parquet"}, {}},
      {"names that are not tables", {".parquet", "a.parquet.tmp", "b.PARQUET", "notes"}, {}},
      {"a directory named as a table", {}, {"old.parquet", "sub"}},
      {"more entries than one read of the directory returns", many_tables(300), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_graph(dir.path(), 3, {{"KNOWS", 1, 2}});
    const fs::path edges = storage::topology_edges_dir(dir.path());
    // From the second file on, the directory holds several entries and the source may be an
    // earlier copy, which has the same bytes.
    for (const auto& name : c.files) fs::copy_file(only_file(edges), edges / name);
    for (const auto& name : c.dirs) fs::create_directories(edges / name);
    const fs::path relative = fs::path("topology") / "edges";
    // Both answers are taken before the look exists, so they come from the directory itself and
    // can serve as the reference.
    const auto own = storage::list_parquet_files(dir.path(), relative).value();
    const auto typed = storage::has_typed_edge_tables(dir.path()).value();
    // The look must be open before the stamp is taken and stay open during the reads below, which
    // are meant to use what the stamp listed.
    storage::WorkspaceLook look;
    ASSERT_TRUE(workspace_stamp(dir.path()).has_value());
    EXPECT_EQ(storage::list_parquet_files(dir.path(), relative).value(), own);
    EXPECT_EQ(storage::has_typed_edge_tables(dir.path()).value(), typed);
    for (const auto& file : own) {
      EXPECT_EQ(storage::looked_file_identity(file), storage::regular_file_identity(file))
          << file;
    }
    // This name is a directory in one case and absent in the others; neither is a regular file, so
    // there is no identity.
    EXPECT_EQ(storage::looked_file_identity(edges / "old.parquet"), std::nullopt);
  }
}

// A state's first load takes its stamp's word that no index is there; one that is there loads.
TEST(AdjacencyReuseTest, AFirstLoadFindsTheIndexItsStampSaw) {
  struct Case {
    std::string name;
    bool built;
    bool loaded;
  };
  const std::vector<Case> cases = {{"no index", false, false}, {"index built", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_graph(dir.path(), 3, kGraph);
    if (c.built) {
      ASSERT_TRUE(storage::build_adjacency_index(dir.path(), 1).has_value());
    }
    const AdjacencyState state(dir.path(), false);
    const auto snapshot = state.snapshot();
    // The pointer is null when the snapshot holds another alternative, which is why it is tested
    // before the usable flag is read.
    const auto* loaded = std::get_if<AdjacencyState::Loaded>(&snapshot);
    EXPECT_EQ(loaded != nullptr && loaded->usable, c.loaded);
    EXPECT_EQ(std::holds_alternative<AdjacencyState::NoIndex>(snapshot), !c.built);
  }
}

TEST(AdjacencyReuseTest, RefreshKeepsMapsUntilTheTopologyChanges) {
  // The same rules must hold whether the maps come from a built index or straight from the
  // topology tables.
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "from topology");
    TempDir dir;
    write_graph(dir.path(), 3, kGraph);
    if (indexed) {
      ASSERT_TRUE(storage::build_adjacency_index(dir.path(), 1).has_value());
    }
    AdjacencyState state(dir.path(), false);
    auto first = state.adjacency_for("*", kDirOut);
    ASSERT_TRUE(first.has_value());
    state.refresh_if_stale();
    auto again = state.adjacency_for("*", kDirOut);
    ASSERT_TRUE(again.has_value());
    // The same address shows that the refresh kept the map and did not build an equal one.
    EXPECT_EQ(first->get(), again->get());

    // In the indexed run the index was built before this edge, so answering from it alone would
    // miss node 3.
    testing::append_edges(dir.path(), {{"KNOWS", 3, 1}});
    state.refresh_if_stale();
    auto after = state.adjacency_for("*", kDirOut);
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    // The lookup below needs the key to be there, so its absence ends the test here.
    ASSERT_TRUE((*after)->contains(3));
    EXPECT_EQ((*after)->at(3), (AdjacencyList{{3, 1}}));
  }
}

TEST(AdjacencyReuseTest, ASeededStampStandsForTheFirstLoadAndLaterChangesShow) {
  // The second half of a pair is the neighbour. A node without outgoing edges may be missing from
  // the map, so that is tested first.
  const auto reaches = [](const AdjacencyMapPtr& map, uint64_t from, uint64_t to) {
    if (!map->contains(from)) return false;
    return std::ranges::any_of(map->at(from), [&](const auto& pair) { return pair.second == to; });
  };
  struct Case {
    std::string name;
    bool changed_before_load;
  };
  const std::vector<Case> cases = {
      {"unchanged until the load", false},
      {"changed between the stamp and the load", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_graph(dir.path(), 3, kGraph);
    const auto seed = workspace_stamp(dir.path());
    ASSERT_TRUE(seed.has_value());
    AdjacencyState state(dir.path(), false);
    state.seed_stamp(*seed);
    // The edge arrives after the stamp was taken, so the first load already reads it while the
    // state still holds the older stamp.
    if (c.changed_before_load) testing::append_edges(dir.path(), {{"KNOWS", 3, 1}});
    auto first = state.adjacency_for("*", kDirOut);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(reaches(*first, 3, 1), c.changed_before_load);
    // In the changed case the files no longer match the seed, so the state is dropped although the
    // loaded map was up to date. That costs a rebuild but cannot leave old data in place.
    state.refresh_if_stale();
    auto again = state.adjacency_for("*", kDirOut);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(reaches(*again, 3, 1), c.changed_before_load);
    // Kept only when the files are as the seed says; a change it missed drops the state.
    EXPECT_EQ(first->get() == again->get(), !c.changed_before_load);

    // A further change after the seeded load must show up in both cases.
    testing::append_edges(dir.path(), {{"KNOWS", 1, 3}});
    state.refresh_if_stale();
    auto after = state.adjacency_for("*", kDirOut);
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_TRUE(reaches(*after, 1, 3));
  }
}

TEST(AdjacencyReuseTest, DerivedValuesGoWithTheCacheAndLateOnesAreRefused) {
  TempDir dir;
  write_graph(dir.path(), 3, kGraph);
  AdjacencyState state(dir.path(), false);
  ASSERT_TRUE(state.adjacency_for("*", kDirOut).has_value());
  const auto value = std::make_shared<const int>(7);

  // The epoch is read before the value is stored and handed back with it, which tells the state
  // which version of the workspace the value belongs to.
  const uint64_t epoch = state.epoch();
  state.keep_derived("k", value, epoch);
  state.refresh_if_stale();
  EXPECT_EQ(state.derived("k"), value);

  // A value read before the workspace changed arrives after the refresh dropped the cache.
  const uint64_t before_change = state.epoch();
  testing::append_edges(dir.path(), {{"KNOWS", 3, 1}});
  state.refresh_if_stale();
  // The refresh removed the derived value along with the maps, without being asked about the key.
  EXPECT_EQ(state.derived("k"), nullptr);
  // The epoch is the one from before the change, so the value is refused and the key stays empty.
  state.keep_derived("k", value, before_change);
  EXPECT_EQ(state.derived("k"), nullptr);

  state.keep_derived("k", value, state.epoch());
  // An explicit invalidation drops the value even though no file changed since it was kept.
  state.invalidate();
  EXPECT_EQ(state.derived("k"), nullptr);
}

TEST(AdjacencyReuseTest, OnlyTheLatestDerivedValuesAreKept) {
  TempDir dir;
  write_graph(dir.path(), 3, kGraph);
  AdjacencyState state(dir.path(), false);
  const auto value = std::make_shared<const int>(1);
  // "a" is kept again after "b", so "b" is the oldest when the fifth key arrives.
  for (const char* key : {"a", "b", "c", "a", "d", "e"}) {
    // Four values fit. After a, b, c, a, d the order from oldest is b, c, a, d, and e pushes out
    // b.
    state.keep_derived(key, value, state.epoch());
  }
  EXPECT_EQ(state.derived("b"), nullptr);
  // Reading counts as use, so this loop also sets the order to a, c, d, e.
  for (const char* key : {"a", "c", "d", "e"}) EXPECT_EQ(state.derived(key), value) << key;
  // "a" is asked for again, so "c" is the one to go when "f" arrives.
  EXPECT_EQ(state.derived("a"), value);
  // The read just before moved "a" to the end, leaving c, d, e, a; without it "a" would be dropped
  // here.
  state.keep_derived("f", value, state.epoch());
  EXPECT_EQ(state.derived("c"), nullptr);
  for (const char* key : {"a", "d", "e", "f"}) EXPECT_EQ(state.derived(key), value) << key;
}

}  // namespace
}  // namespace kw::exec::adjacency_reuse_test
