/*
 * Checks that managed paths stay below the repository root without passing through links, and that
 * a project directory resolves to its canonical form.
 */
#include "config/repository_paths.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace kw::config::repository_paths_test {
namespace {

namespace fs = std::filesystem;

TEST(RepositoryPaths, ContainmentIsByComponentAndRefusesLinks) {
  const testing::TempDir repo;
  fs::create_directories(repo.root() / "real");
  fs::create_directory_symlink(repo.root() / "real", repo.root() / "linked");
  // The root's own text is a prefix of this path, so a plain string comparison would wrongly
  // accept it.
  const fs::path sibling = repo.root().string() + "sibling";
  // Paths need not exist to be accepted. The link is refused although it leads inside the
  // repository, and real/.. is refused although it would only lead back to the root, which is
  // accepted by itself.
  const struct {
    fs::path candidate;
    std::string error;
  } cases[] = {
      {repo.root(), ""},
      {repo.root() / "real" / "x" / "y", ""},
      {repo.root() / "missing" / "linked", ""},
      {repo.root() / "linked" / "missing", "symlinks are not allowed in managed paths"},
      {sibling / "x", "path escapes repository root"},
      {repo.root().parent_path(), "path escapes repository root"},
      {repo.root() / "missing" / ".." / ".." / "x", "path escapes repository root"},
      {repo.root() / "real" / "..", "path escapes repository root"},
  };
  for (const auto& c : cases) {
    const Status status = ensure_contained_path(repo.root(), c.candidate);
    EXPECT_EQ(status ? "" : status.error().message(), c.error) << c.candidate;
  }
}

TEST(RepositoryPaths, CanonicalProjectDirectory) {
  const testing::TempDir repo;
  repo.write("file", "x");
  const auto canonical = canonical_project_directory(repo.root() / "." );
  ASSERT_TRUE(canonical);
  // Comparing with the canonical root keeps this valid when the temporary directory is itself
  // reached through a link.
  EXPECT_EQ(*canonical, fs::canonical(repo.root()));
  const auto file = canonical_project_directory(repo.root() / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "project directory must be a directory");
  const auto missing = canonical_project_directory(repo.root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "KW_IO");
}

}  // namespace
}  // namespace kw::config::repository_paths_test
