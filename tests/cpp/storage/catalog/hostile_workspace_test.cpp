// What stands in place of a workspace table or directory decides between "absent" and
// "broken": only nothing at all reads as empty.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "relational/session.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/table_sources.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/test_workspace.h"
#include "storage/topology/topology_writer.h"
#include "storage/topology/workspace_files.h"

namespace kw::storage::hostile_workspace_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::uuid_of;

constexpr int64_t kStamp = 1700000000000000;

// Nodes 1 and 2, one edge of type A, a Person property row and an A property row.
void write_small_graph(const fs::path& root) {
  // Leaves behind the files that the tests below damage: the node table, edges/A.parquet,
  // properties/Person.parquet and generation.json. A failed ASSERT only leaves this helper, and
  // the calling test goes on.
  auto builder = TopologyBuilder::open(root, true, kStamp);
  ASSERT_TRUE(builder) << builder.error();
  builder->add_topology_node(uuid_of(1), 0);
  builder->add_topology_node(uuid_of(2), 0);
  ASSERT_TRUE(builder->add_topology_edge(uuid_of(10), "A", uuid_of(1), uuid_of(2)));
  ASSERT_TRUE(builder->set_node_properties(uuid_of(1), "Person",
                                           {{"name", testing::str_v("ada")}}));
  ASSERT_TRUE(builder->set_edge_properties(uuid_of(10), "A", {{"w", testing::int_v(1)}}));
  ASSERT_TRUE(flush_topology_builder(*builder));
}

// A further write touching every kind of table.
Status write_more(const fs::path& root) {
  // Opens the workspace again instead of starting a new one, so existing tables have to be
  // readable first. The first step that fails ends the write, and its error is returned.
  KW_ASSIGN_OR_RETURN(TopologyBuilder builder, TopologyBuilder::open(root, true, kStamp));
  builder.add_topology_node(uuid_of(3), 0);
  KW_TRY(builder.add_topology_edge(uuid_of(11), "A", uuid_of(3), uuid_of(3)));
  KW_TRY(builder.set_node_properties(uuid_of(3), "Person", {{"name", testing::str_v("bo")}}));
  return flush_topology_builder(builder);
}

using Reader = std::function<bool(const fs::path&)>;

// Whether a scan of the source reads through.
bool scans(const relational::TableProviderPtr& source) {
  const relational::SessionContext ctx;
  auto plan = source->scan(ctx.state(), std::nullopt, {}, std::nullopt);
  // False if either planning or running fails. The order matters, since the plan is dereferenced
  // only once it is known to exist.
  return plan && relational::collect(*plan, ctx.task_ctx()).has_value();
}

// Maps a name to a call that says whether it succeeded, not how many rows it saw, so an absent
// table counts as success. std::map iterates in name order: "advance" comes first and "write"
// last. These two may change the workspace, so a new entry sorted after "write" would see its
// extra node and edge.
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> all = {
      {"nodes", [](const fs::path& r) { return read_topology_nodes(r).has_value(); }},
      {"edges", [](const fs::path& r) { return read_edge_batches(r, "A", true).has_value(); }},
      {"union", [](const fs::path& r) { return read_union_edges(r).has_value(); }},
      {"max_edge_id", [](const fs::path& r) { return max_edge_id(r).has_value(); }},
      {"keyed",
       [](const fs::path& r) {
         // The key set must not be empty: a keyed read without keys returns before it touches the
         // file and would pass on any damage. The same holds for the edge reader below.
         auto keys = std::make_shared<KeySet>(KeySet{1});
         return read_nodes_by_ids(r, keys).has_value();
       }},
      {"keyed_edges",
       [](const fs::path& r) {
         auto keys = std::make_shared<KeySet>(KeySet{1});
         return read_edges_by_ids(r, "A", true, keys).has_value();
       }},
      {"scan_nodes",
       [](const fs::path& r) { return scans(std::make_shared<TopologyNodeTable>(r)); }},
      {"scan_edges", [](const fs::path& r) { return scans(TypedEdgeTable::make(r, "A")); }},
      {"scan_property", [](const fs::path& r) { return scans(PropertyTable::open(r, "Person")); }},
      {"property", [](const fs::path& r) { return read_property_file(r, "Person").has_value(); }},
      {"edge_property",
       [](const fs::path& r) { return read_edge_property_file(r, "A").has_value(); }},
      {"list", [](const fs::path& r) { return list_property_tables(r).has_value(); }},
      {"counters", [](const fs::path& r) { return read_generation_counters(r).has_value(); }},
      {"advance",
       [](const fs::path& r) { return advance_generation_counters(r, false, true).has_value(); }},
      {"builder",
       [](const fs::path& r) { return TopologyBuilder::open(r, true, kStamp).has_value(); }},
      {"write", [](const fs::path& r) { return write_more(r).has_value(); }},
  };
  return all;
}

void make_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  // The old entry has to go first, because create_symlink fails on an existing path. The target
  // need not exist, which is how the dangling links are made.
  fs::remove_all(link, ec);
  fs::create_symlink(target, link);
}

// Opening a FIFO for reading normally blocks until a writer appears. A reader that opens the path
// before checking its kind would hang the test instead of failing it.
void make_fifo(const fs::path& path) {
  fs::remove_all(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

// Works on directories as well: the whole tree is removed, then a one-byte file takes its name.
void replace_by_file(const fs::path& path) {
  fs::remove_all(path);
  std::ofstream(path) << "x";
}

// Damages a fresh small graph in one way per case and runs all the readers over it. A link to
// /dev/zero never reaches an end of file, so a reader that tried to load it whole would not
// return.
TEST(HostileWorkspaceTest, OnlyAbsenceReadsAsEmpty) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& outside)> damage;
    // The set is exact: readers named here must fail and all others must succeed. A new reader
    // therefore has to be added to each case that should stop it.
    std::set<std::string> failing;
  };
  // "builder" and "write" are listed because opening a builder reads the node table. The counters
  // do not depend on it, so "counters" and "advance" keep working.
  const std::set<std::string> node_readers = {"nodes", "keyed", "scan_nodes", "builder", "write"};
  const std::set<std::string> edge_readers = {"edges",       "union",      "max_edge_id",
                                              "keyed_edges", "scan_edges", "builder",
                                              "write"};
  const std::vector<Case> cases = {
      {"topology is a file", [](auto& r, auto&) { replace_by_file(r / "topology"); },
       {"nodes", "keyed", "scan_nodes", "edges", "union", "max_edge_id", "keyed_edges",
        "scan_edges", "counters", "advance", "builder", "write"}},
      {"topology/edges is a file", [](auto& r, auto&) { replace_by_file(r / "topology/edges"); },
       edge_readers},
      {"properties is a file", [](auto& r, auto&) { replace_by_file(r / "properties"); },
       {"property", "scan_property", "list", "builder", "write"}},
      {"nodes.parquet is a dangling link",
       [](auto& r, auto& o) { make_link(o / "gone.parquet", r / "topology/nodes.parquet"); },
       node_readers},
      {"nodes.parquet links to a table outside",
       [](auto& r, auto& o) {
         // The table is copied out before the link replaces it, so the link leads to a valid
         // table. A refusal can then be due only to the link, not to bad contents.
         fs::copy_file(r / "topology/nodes.parquet", o / "nodes.parquet");
         make_link(o / "nodes.parquet", r / "topology/nodes.parquet");
       },
       node_readers},
      {"nodes.parquet is a directory",
       [](auto& r, auto&) {
         // The file must be removed first, since a directory cannot be created over it.
         fs::remove(r / "topology/nodes.parquet");
         fs::create_directory(r / "topology/nodes.parquet");
       },
       node_readers},
      {"nodes.parquet is a FIFO", [](auto& r, auto&) { make_fifo(r / "topology/nodes.parquet"); },
       node_readers},
      {"nodes.parquet links to /dev/zero",
       [](auto& r, auto&) { make_link("/dev/zero", r / "topology/nodes.parquet"); },
       node_readers},
      {"an edge table is a FIFO", [](auto& r, auto&) { make_fifo(r / "topology/edges/A.parquet"); },
       edge_readers},
      {"topology links outside",
       [](auto& r, auto& o) {
         // This copy has to be recursive because topology contains the edges directory. The copies
         // of edges and properties below hold files only and do without the option.
         fs::copy(r / "topology", o / "topology", fs::copy_options::recursive);
         make_link(o / "topology", r / "topology");
       },
       {"nodes", "keyed", "scan_nodes", "edges", "union", "max_edge_id", "keyed_edges",
        "scan_edges", "counters", "advance", "builder", "write"}},
      {"topology/edges links outside",
       [](auto& r, auto& o) {
         fs::copy(r / "topology/edges", o / "edges");
         make_link(o / "edges", r / "topology/edges");
       },
       edge_readers},
      {"properties links outside",
       [](auto& r, auto& o) {
         fs::copy(r / "properties", o / "properties");
         make_link(o / "properties", r / "properties");
       },
       {"property", "scan_property", "list", "builder", "write"}},
      {"a property table is a dangling link",
       [](auto& r, auto& o) { make_link(o / "gone", r / "properties/Person.parquet"); },
       {"property", "scan_property", "write"}},
      {"generation.json is a FIFO",
       [](auto& r, auto&) { make_fifo(r / "topology/generation.json"); },
       {"counters", "advance", "write"}},
      {"generation.json links to /dev/zero",
       [](auto& r, auto&) { make_link("/dev/zero", r / "topology/generation.json"); },
       {"counters", "advance", "write"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets new directories: the damage is not undone, and "advance" and "write" may
    // alter what is left.
    TempDir ws;
    TempDir outside;
    write_small_graph(ws.path());
    c.damage(ws.path(), outside.path());
    // Taken after the damage, because several cases themselves put files outside. Only changes
    // made by the readers can then show up in the comparison.
    const auto outside_before = testing::workspace_files(outside.path());
    for (const auto& [name, read] : readers()) {
      const bool failing = c.failing.contains(name);
      // An EXPECT lets the remaining readers run after a mismatch. The comparison works both ways:
      // with a FIFO as generation.json "builder" must still succeed, while "write" must fail.
      EXPECT_EQ(read(ws.path()), !failing) << name;
    }
    // Nothing outside the workspace was read as a table or written to.
    EXPECT_EQ(testing::workspace_files(outside.path()), outside_before);
  }
}

// A character device in place of a table: refused before a byte is read.
TEST(HostileWorkspaceTest, DeviceInPlaceOfATable) {
  TempDir ws;
  write_small_graph(ws.path());
  const fs::path nodes = ws.path() / "topology/nodes.parquet";
  fs::remove(nodes);
  // Creating a device node needs a privilege that test runs often lack. The test is then skipped,
  // not failed.
  if (::mknod(nodes.c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) {
    GTEST_SKIP() << "no permission to create a device node";
  }
  const auto read = read_topology_nodes(ws.path());
  ASSERT_FALSE(read.has_value());
  // The text proves that the kind of file was the reason. A reader that tried to parse the device
  // as Parquet would fail too, but with another message.
  EXPECT_NE(read.error().message().find("not a regular file"), std::string::npos);
  EXPECT_FALSE(TopologyBuilder::open(ws.path(), true, kStamp).has_value());
}

// File modes only bind an unprivileged user, so the reads run as one in a forked child.
TEST(HostileWorkspaceTest, NoPermissionIsAnErrorNotAnEmptyTable) {
  TempDir ws;
  write_small_graph(ws.path());
  // Group and others get the execute bit so that the unprivileged child can pass through the
  // workspace directory. Otherwise it could be stopped there and never reach the two locked
  // directories under test.
  fs::permissions(ws.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const char* dir : {"topology", "properties"}) {
    fs::permissions(ws.path() / dir, fs::perms::none);
  }
  // The child reports by exit code, as a failed expectation inside it would not reach the parent:
  // 0 if every read failed as it should, 1 if one got through, 3 if the user could not be
  // switched.
  const int status = testing::wait_status_of_child([&] {
    if (::geteuid() == 0) {
      // Groups are dropped first and the user id last. Once the process is no longer root it may
      // not change its groups, so the reverse order would fail.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        return 3;
      }
    }
    int failures = 0;
    for (const char* name : {"nodes", "union", "max_edge_id", "property", "list", "counters",
                             "builder"}) {
      // Success is the failure here: a read that returns a value has taken a locked directory for
      // an empty one.
      if (readers().at(name)(ws.path())) ++failures;
    }
    return failures == 0 ? 0 : 1;
  });
  // The modes are restored before the checks, because an ASSERT or a skip returns early and the
  // tree could then no longer be entered or removed by an ordinary user.
  for (const char* dir : {"topology", "properties"}) {
    fs::permissions(ws.path() / dir, fs::perms::owner_all);
  }
  // WEXITSTATUS has a meaning only if the child exited normally, so a child killed by a signal
  // must be caught first.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a read without permission passed as empty";
}

}  // namespace
}  // namespace kw::storage::hostile_workspace_test
