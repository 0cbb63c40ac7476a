/*
 * Tests the checks made on a path before an export or import touches it: links and non-directories
 * among its components, whether an export may be created there, size limits, and whether a file is
 * still the one seen earlier. Each test lays out real files in a temporary directory and compares
 * what the checks accept or report. check_export_destination returns the parent and the file name
 * separately when it accepts a path.
 */
#include "storage/portable/portable_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "storage/project/project_test_util.h"

namespace kw::storage::portable_paths_test {
namespace {

namespace fs = std::filesystem;
using testing::fails_with;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kFilesystem = "KW_UNSUPPORTED_FILESYSTEM";

// Each path rule, under each label: the label is what the message names.
TEST(PortablePathsTest, ComponentRules) {
  const TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real / "sub");
  write_file(real / "file", "x");
  fs::create_directory_symlink(real, dir.path() / "link");
  fs::create_symlink(real / "file", real / "file-link");
  // The link's target does not exist, so a check that follows links would take the path for
  // missing and accept it.
  fs::create_symlink(dir.path() / "nowhere", real / "dangling");
  struct Case {
    fs::path path;
    std::string code;
    std::string suffix;  // empty: accepted
  };
  // Missing components are accepted, and so is a regular file in last place; a file is refused
  // only where something lies below it, at whatever depth.
  const std::vector<Case> cases = {
      {real / "sub" / "new", "", ""},
      {real / "missing" / "deeper" / "new", "", ""},
      {real / "file", "", ""},
      {dir.path() / "link" / "new", std::string(kFilesystem), " has a symbolic-link path component"},
      {dir.path() / "link", std::string(kFilesystem), " has a symbolic-link path component"},
      {real / "file-link", std::string(kFilesystem), " has a symbolic-link path component"},
      {real / "dangling", std::string(kFilesystem), " has a symbolic-link path component"},
      {real / "file" / "new", std::string(kFilesystem), " has a non-directory ancestor"},
      {real / "file" / "a" / "b", std::string(kFilesystem), " has a non-directory ancestor"},
  };
  for (const auto label : {kExportDestinationLabel, kImportSourceLabel, kImportTargetLabel}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string());
      const auto checked = check_path_components(c.path, label);
      if (c.suffix.empty()) {
        EXPECT_TRUE(checked) << checked.error().to_string();
      } else {
        EXPECT_TRUE(fails_with(checked, c.code, std::string(label) + c.suffix));
      }
    }
  }
}

TEST(PortablePathsTest, ExportDestinations) {
  const TempDir dir;
  fs::create_directories(dir.path() / "empty-dir");
  write_file(dir.path() / "file", "x");
  struct Case {
    fs::path path;
    std::string code;
    std::string message;
  };
  // An empty directory counts as an existing destination, and a missing parent is an error, not
  // something to create.
  const std::vector<Case> cases = {
      {dir.path() / "file", "KW_UNSUPPORTED_PROJECT_FORMAT", "portable export destination already exists"},
      {dir.path() / "empty-dir", "KW_UNSUPPORTED_PROJECT_FORMAT", "portable export destination already exists"},
      {dir.path() / "missing" / "g.kwx", "KW_IO",
       "failed to inspect portable export parent: No such file or directory (os error 2)"},
      {"/", "KW_UNSUPPORTED_FILESYSTEM", "portable export destination has no parent"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(check_export_destination(c.path), c.code, c.message)) << c.path;
  }
  const auto accepted = check_export_destination(dir.path() / "g.kwx").value();
  EXPECT_EQ(accepted.name, "g.kwx");
  EXPECT_EQ(accepted.parent_path, dir.path());

  // A bare file name lies in the working directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto bare = check_export_destination("g.kwx");
  const auto existing = check_export_destination("file");
  // The working directory belongs to the whole process, so it is restored before a failed
  // assertion can leave the test.
  fs::current_path(before);
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->parent_path, dir.path());
  EXPECT_FALSE(existing);
}

TEST(PortablePathsTest, SizeLimitAndSnapshots) {
  // The limit is inclusive: 2^34 bytes pass and one more fails. The value needs more than 32 bits,
  // so narrowing would break the comparison.
  EXPECT_TRUE(check_size_limit(17'179'869'184, 17'179'869'184, "portable envelope"));
  EXPECT_TRUE(fails_with(check_size_limit(17'179'869'185, 17'179'869'184, "portable envelope"),
                         "KW_RESOURCE_LIMIT", "portable envelope exceeds limit"));

  const TempDir dir;
  const fs::path file = dir.path() / "f";
  write_file(file, "abc");
  const FileSnapshot first = file_snapshot(stat_no_follow(file).value());
  // Same size, another file put in its place.
  write_file(dir.path() / "g", "xyz");
  // Both files exist until the rename, so they have different inodes; with both three bytes long,
  // size alone cannot tell them apart.
  fs::rename(dir.path() / "g", file);
  EXPECT_FALSE(same_file_snapshot(first, file_snapshot(stat_no_follow(file).value())));
}

}  // namespace
}  // namespace kw::storage::portable_paths_test
