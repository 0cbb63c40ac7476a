/*
 * Checks how a graph workspace becomes one Arrow snapshot and comes back: capture walks the
 * directory and makes a row per file, hydration writes the rows into an empty directory, and
 * applying a snapshot clears the directory first. snapshot_of() builds such a table with Arrow's
 * own writer, which gives the tests an independent expectation for captured bytes and a way to
 * make malformed snapshots. The remaining tests cover size, count and memory limits, links and
 * special files, the order of the walk, and how long a workspace directory lives.
 */
#include "storage/workspace/graph_workspace.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "storage/project/project_layout.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::graph_workspace_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::files_under;
using testing::write_file;

// A snapshot table from explicit rows, in the given order and with the given schema.
std::string snapshot_of(const std::vector<std::pair<std::string, std::string>>& rows,
                        std::shared_ptr<arrow::Schema> schema = graph_snapshot_schema()) {
  // Rows go in just as given, with no sorting or path checks, so callers can build duplicate,
  // descending or escaping paths on purpose.
  arrow::StringBuilder paths;
  arrow::BinaryBuilder contents;
  for (const auto& [path, content] : rows) {
    EXPECT_TRUE(paths.Append(path).ok());
    EXPECT_TRUE(contents.Append(content).ok());
  }
  // Make does not validate the columns against the schema, so a schema that differs only in
  // nullability can be put on the same data.
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()),
                                        {*paths.Finish(), *contents.Finish()});
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto writer = *arrow::ipc::MakeFileWriter(sink, schema);
  EXPECT_TRUE(writer->WriteRecordBatch(*batch).ok());
  // Close writes the footer of the IPC file; the buffer is not a complete file before that.
  EXPECT_TRUE(writer->Close().ok());
  return (*sink->Finish())->ToString();
}

TEST(GraphWorkspaceTest, CaptureAndHydrateRoundTripByteForByte) {
  TempDir source;
  write_file(source.path() / "a.d", "dot");
  // The length of 6 is given because the content starts with a NUL byte; built from the literal
  // alone, the string would be empty.
  write_file(source.path() / "a" / "x", std::string("\0\x01zero", 6));
  // This file and the next two are working files, which a capture leaves out.
  write_file(source.path() / "writer.lock", "lock");
  write_file(source.path() / ".lock", "lock");
  write_file(source.path() / ".kw-stage-0001", "stage");
  // The rule about lock names applies to files: a directory named like a lock is still walked.
  write_file(source.path() / "x.lock" / "kept", "inside a directory named like a lock");
  fs::create_directories(source.path() / "empty");

  auto captured = capture_graph_workspace_snapshot(source.path());
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->capability_id, "graph");
  EXPECT_EQ(captured->record_family_id, "snapshot");
  EXPECT_EQ(captured->encoding, ParticipantEncoding::kArrow);
  // Three rows for a.d, a/x and x.lock/kept; the working files and the empty directory add none.
  EXPECT_EQ(captured->row_count, 3u);

  TempDir target;
  ASSERT_TRUE(hydrate_graph_workspace(captured->bytes, target.path()));
  const std::map<std::string, std::string> expected = {
      {"a.d", "dot"}, {"a/x", std::string("\0\x01zero", 6)},
      {"x.lock/kept", "inside a directory named like a lock"}};
  EXPECT_EQ(files_under(target.path()), expected);
  EXPECT_FALSE(fs::exists(target.path() / "empty"));
  // "a.d" sorts before "a/x": the separator comes after the full stop.
  EXPECT_EQ(captured->bytes, snapshot_of({{"a.d", "dot"},
                                          {"a/x", std::string("\0\x01zero", 6)},
                                          {"x.lock/kept", "inside a directory named like a lock"}}));
}

// The files are read straight into their place in the IPC file; the result must be the very
// bytes Arrow's own writer gives for the same table, whatever the sizes.
TEST(GraphWorkspaceTest, CaptureIsArrowsOwnLayoutForEveryShape) {
  // The extra 5 bytes keep the length off any alignment, and the pattern repeats every 251 bytes,
  // so a block copied to the wrong offset shows up in the comparison.
  std::string large(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) % 251);
  // Read in several pieces, each hashed while the next is read.
  std::string huge(17 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>((i * 89) % 253);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // in byte order of their paths
  };
  // Lengths 5, 0 and 13 add up to 18, which is no multiple of 8, so the padding after the content
  // has to be right too. In the last case the second huge file is the first one shifted by 5
  // bytes, so mixing up the two would be noticed.
  const Case cases[] = {
      {"no files", {}},
      {"only empty files", {{"a", ""}, {"b/c", ""}}},
      {"one byte", {{"x", "1"}}},
      {"unaligned lengths", {{"a", "12345"}, {"b", ""}, {"c", "1234567890123"}}},
      {"large between small", {{"a", "head"}, {"b", large}, {"c", "tail"}}},
      {"larger than one read, around an empty file",
       {{"a", huge}, {"b", ""}, {"c", large}, {"d", huge.substr(5)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, content] : c.files) write_file(dir.path() / path, content);
    auto captured = capture_graph_workspace_snapshot(dir.path());
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->bytes, snapshot_of(c.files));
    ASSERT_TRUE(captured->content_sha256);
    // The digest that comes with the capture must be that of the finished bytes, not merely of the
    // files' contents.
    EXPECT_EQ(*captured->content_sha256, sha256(captured->bytes));
    TempDir back;
    ASSERT_TRUE(hydrate_graph_workspace(captured->bytes, back.path()));
    std::map<std::string, std::string> expected(c.files.begin(), c.files.end());
    EXPECT_EQ(files_under(back.path()), expected);
  }
}

// Past a bound of the snapshot, capture (held in memory or streamed into the project) is refused
// with the resource-limit error naming the size reached and the bound, from the files' sizes
// alone: the sparse files are never read.
TEST(GraphWorkspaceTest, CapturePastABoundIsAResourceLimitWithItsSizes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> files;
    std::string message;
  };
  // The two bounds differ at their edge. A file may have exactly 1073741824 bytes and fails with
  // one more, while the total must stay below its bound: two files of the largest allowed size
  // reach 2 * 1073741824 = 2147483648 and are refused.
  const std::vector<Case> cases = {
      {"one file past its bound",
       {{"a", 5}, {"properties/big.parquet", kSnapshotFileSizeLimit + 1}},
       "graph snapshot file exceeds size limit: a file of the graph has 1073741825 bytes, a "
       "snapshot holds files of at most 1073741824 bytes (1 GiB)"},
      {"files together at the bound",
       {{"a", kSnapshotFileSizeLimit}, {"b", kSnapshotFileSizeLimit}},
       "graph snapshot total size exceeds limit: the graph's files reach 2147483648 bytes, a "
       "snapshot holds less than 2147483648 bytes (2 GiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, size] : c.files) {
      write_file(dir.path() / path, "");
      fs::resize_file(dir.path() / path, size);  // sparse
    }
    TempDir project;
    EXPECT_TRUE(testing::fails_with(capture_graph_workspace_snapshot(dir.path()),
                                    "KW_RESOURCE_LIMIT", c.message));
    EXPECT_TRUE(testing::fails_with(stream_graph_workspace_snapshot(dir.path(), project.path()),
                                    "KW_RESOURCE_LIMIT", c.message));
  }
  // A snapshot of more files than a snapshot may hold is refused as it is restored.
  std::vector<std::pair<std::string, std::string>> rows;
  // Running up to and including the limit gives 100001 rows, one more than allowed.
  for (uint64_t i = 0; i <= kSnapshotFileLimit; ++i) {
    char name[16];
    // Zero padding keeps the names ascending, f0000009 before f0000010; unpadded names would break
    // the path order that hydration also checks.
    std::snprintf(name, sizeof name, "f%07llu", static_cast<unsigned long long>(i));
    rows.emplace_back(name, "");
  }
  TempDir target;
  EXPECT_TRUE(testing::fails_with(
      [&]() -> Result<bool> {
        // KW_TRY returns an error out of the lambda, so `true` is reached only if hydration
        // succeeds.
        KW_TRY(hydrate_graph_workspace(snapshot_of(rows), target.path()));
        return true;
      }(),
      "KW_RESOURCE_LIMIT",
      "graph snapshot file count exceeds limit: the graph has 100001 files, a snapshot holds at "
      "most 100000"));
  EXPECT_TRUE(files_under(target.path()).empty());  // refused before a file was written
}

// Under an address-space cap smaller than the graph files, capture is refused for want of
// memory, which is the resource-limit error and not an I/O fault. The cap is set in a child.
TEST(GraphWorkspaceTest, CaptureShortOfAddressSpaceIsAResourceLimit) {
  TempDir dir;
  {
    // The temporary stream closes at the end of the statement, so the byte is on file before the
    // resize.
    std::ofstream(dir.path() / "nodes.parquet").put('x');
  }
  fs::resize_file(dir.path() / "nodes.parquet", uint64_t{512} << 20);  // sparse
  // The cap holds for a whole process, so it is set in a child and the other tests keep their
  // address space.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    // The first field of statm is the total program size, in pages.
    std::ifstream("/proc/self/statm") >> pages;
    // The room left is 64 MiB above current use: enough for small allocations, far too little for
    // the 512 MiB file.
    const rlim_t cap = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGE_SIZE) + (rlim_t{64} << 20);
    const struct rlimit limit {cap, RLIM_INFINITY};
    // The child reports through its exit code: 3 when the cap could not be set, 2 when capture
    // succeeded, 1 for a different error, 0 for the expected one. Leaving by _exit also skips
    // destructors, so the child does not remove the temporary directory the parent still uses.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    auto captured = capture_graph_workspace_snapshot(dir.path());
    if (captured) ::_exit(2);
    const std::string_view expected =
        "graph snapshot capture: Cannot allocate memory (os error 12)";
    const bool refused = captured.error().code() == "KW_RESOURCE_LIMIT" &&
                         captured.error().message() == expected;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal, as by a crash when memory runs out, has no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GraphWorkspaceTest, CaptureRefusesLinksAndSpecialFiles) {
  TempDir dir;
  write_file(dir.path() / "sub" / "file", "x");
  // The link points to a regular file inside the same workspace and is refused all the same.
  fs::create_symlink(dir.path() / "sub" / "file", dir.path() / "sub" / "link");
  auto linked = capture_graph_workspace_snapshot(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "graph workspace contains a symbolic link");

  TempDir fifo_dir;
  // A FIFO has no fixed content, and a plain open for reading would block until a writer came.
  ASSERT_EQ(::mkfifo((fifo_dir.path() / "pipe").c_str(), 0600), 0);
  auto fifo = capture_graph_workspace_snapshot(fifo_dir.path());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "graph snapshot contains a non-regular file");
}

TEST(GraphWorkspaceTest, WalkGoesDepthFirstInByteOrderAndRefusesEveryLink) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative paths written with one byte
    std::vector<std::pair<std::string, std::string>> links;  // link name, target (relative)
    std::vector<std::string> expected;  // empty when the walk must fail
  };
  // Order is by byte value, so "B" (0x42) comes before "a" (0x61). Directory a is finished before
  // b is listed: a/y/x, then a/z, then b. The link cases show that neither the kind of target nor
  // its existence matters.
  const std::vector<Case> cases = {
      {"nested directories before later names, working files left out",
       {"b", "a/z", "a/y/x", "a/.kw-stage-commit", "w.lock", "B"},
       {},
       {"B", "a/y/x", "a/z", "b"}},
      {"a link to a directory", {"a/x"}, {{"d", "a"}}, {}},
      {"a dangling link deep down", {"a/b/x"}, {{"a/b/gone", "nowhere"}}, {}},
      {"a link to a file", {"x"}, {{"y", "x"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& file : c.files) write_file(dir.path() / file, "x");
    for (const auto& [name, target] : c.links) {
      // A link may lie in a directory that no file has created yet.
      fs::create_directories((dir.path() / name).parent_path());
      // The target is only stored, never looked up, so the dangling case can name a path that does
      // not exist.
      fs::create_symlink(dir.path() / target, dir.path() / name);
    }
    std::vector<fs::path> found;
    const auto walked = collect_graph_workspace_files(dir.path(), found);
    if (c.expected.empty()) {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().message(), "graph workspace contains a symbolic link");
      continue;
    }
    ASSERT_TRUE(walked) << walked.error().message();
    std::vector<std::string> relative;
    // The walk returns paths that start with the root; it is taken off to compare with the table.
    for (const auto& path : found) relative.push_back(path.lexically_relative(dir.path()));
    EXPECT_EQ(relative, c.expected);
  }
  std::vector<fs::path> found;
  // A missing root is an error, not a workspace without files.
  const auto missing = collect_graph_workspace_files("/nonexistent/knotwright-workspace", found);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("read graph workspace at /nonexistent"),
            std::string::npos)
      << missing.error().message();
}

TEST(GraphWorkspaceTest, HydrationRefusesMalformedSnapshots) {
  // Differs from a valid table only in letting `content` be null; the row itself holds no null.
  const auto nullable = arrow::schema({arrow::field("relative_path", arrow::utf8(), false),
                                       arrow::field("content", arrow::binary(), true)});
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Paths must ascend strictly, so one rule, with one message, catches both the descending and the
  // duplicate pair.
  const Case cases[] = {
      {"parent", snapshot_of({{"..", "x"}}), "invalid graph snapshot relative path"},
      {"escape", snapshot_of({{"../x", "x"}}), "invalid graph snapshot relative path"},
      {"absolute", snapshot_of({{"/etc/x", "x"}}), "invalid graph snapshot relative path"},
      {"empty", snapshot_of({{"", "x"}}), "invalid graph snapshot relative path"},
      {"descending", snapshot_of({{"b", "1"}, {"a", "2"}}),
       "graph snapshot paths are duplicate or non-canonical"},
      {"duplicate", snapshot_of({{"a", "1"}, {"a", "2"}}),
       "graph snapshot paths are duplicate or non-canonical"},
      {"nullable content", snapshot_of({{"a", "1"}}, nullable), "graph snapshot schema mismatch"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto hydrated = hydrate_graph_workspace(c.bytes, dir.path());
    ASSERT_FALSE(hydrated) << c.name;
    EXPECT_EQ(hydrated.error().message(), c.message) << c.name;
  }
  TempDir garbage;
  auto not_ipc = hydrate_graph_workspace("not an arrow file", garbage.path());
  ASSERT_FALSE(not_ipc);
  // Only the prefix is fixed here; what follows it is the reader's own account of the failure.
  EXPECT_TRUE(not_ipc.error().message().starts_with("invalid graph snapshot IPC: "));

  TempDir locked;
  write_file(locked.path() / "writer.lock", "");
  // The snapshot is valid and has no rows, so the refusal comes from the target alone. A lock
  // file, which capture would skip, still counts as content here.
  auto occupied = hydrate_graph_workspace(snapshot_of({}), locked.path());
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().message(), "graph workspace must be empty before hydration");

  // A file where a later row needs a directory: the first file stays written.
  TempDir clash;
  // Both paths are valid and in order, so the snapshot passes the checks on its rows; the clash
  // appears only on disk, where "a" is already a file.
  auto clashed = hydrate_graph_workspace(snapshot_of({{"a", "1"}, {"a/b", "2"}}), clash.path());
  ASSERT_FALSE(clashed);
  EXPECT_EQ(clashed.error().code(), "KW_IO");
  EXPECT_TRUE(clashed.error().message().starts_with("create graph snapshot directory at "));
  EXPECT_TRUE(fs::is_regular_file(clash.path() / "a"));
}

TEST(GraphWorkspaceTest, RestoreRemovesEverythingThenHydrates) {
  TempDir outside;
  write_file(outside.path() / "target", "keep me");
  TempDir dir;
  write_file(dir.path() / "topology" / "nodes.parquet", "before");
  auto snapshot = capture_graph_workspace_snapshot(dir.path());
  ASSERT_TRUE(snapshot);

  // From here the workspace gets each kind of change a restore must undo: an overwritten file, an
  // added one, a lock file and a link.
  write_file(dir.path() / "topology" / "nodes.parquet", "after");
  write_file(dir.path() / "new" / "file", "torn");
  write_file(dir.path() / "writer.lock", "");
  fs::create_symlink(outside.path() / "target", dir.path() / "link");
  // Unlike hydration, this accepts a directory that is not empty, lock file included.
  ASSERT_TRUE(apply_graph_workspace_snapshot(snapshot->bytes, dir.path()));
  EXPECT_EQ(files_under(dir.path()),
            (std::map<std::string, std::string>{{"topology/nodes.parquet", "before"}}));
  // symlink_status looks at the link itself; a plain exists() would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
  // Clearing the workspace removes the link without following it, so the file outside stays.
  EXPECT_TRUE(fs::exists(outside.path() / "target"));
}

TEST(GraphWorkspaceTest, WorkspaceDirectoryGoesWithItsLastHolder) {
  TempDir project;
  auto created = create_project_layout(project.path(), true, std::nullopt);
  ASSERT_TRUE(created);
  auto workspace = create_graph_workspace_dir(*created);
  ASSERT_TRUE(workspace) << workspace.error();
  // The path is copied, as it is still needed after the object that owns the directory is gone.
  const fs::path path = (*workspace)->path();
  EXPECT_TRUE(path.filename().string().starts_with("knotwright-graph-workspace-"));
  EXPECT_TRUE(fs::is_empty(path));
  // The copy shares ownership, so dropping the first holder leaves the directory in place; it goes
  // when the copy is reset.
  auto copy = *workspace;
  workspace->reset();
  EXPECT_TRUE(fs::exists(path));
  copy.reset();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kw::storage::graph_workspace_test
