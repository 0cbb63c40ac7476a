#include "api/repository/repository_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/repository/repository_fixture.h"
#include "contract/hashing/sha256.h"
#include "storage/project/file_io.h"
#include "storage/records/partial_file.h"
#include "storage/records/repository_snapshot.h"

namespace kw::api::repository_layout_test {
namespace {

using repository_testing::outcome;
using repository_testing::Repository;
namespace fs = std::filesystem;

const std::string kBlock =
    "# knotwright: managed data (do not edit)\n/.knotwright/state/\n/.knotwright/imports/\n"
    "/.knotwright/exports/\n# knotwright: end managed data\n";

std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(ManagedGitignore, RewritesKeepUserLinesAndPutTheBlockLast) {
  struct Case {
    std::string name;
    std::string old_text;
    std::string expected;  // empty: refused as malformed
  };
  const std::vector<Case> cases = {
      {"none", "", kBlock},
      {"no final newline", "node_modules", "node_modules\n\n" + kBlock},
      {"crlf", "a\r\nb\r\n", crlf("a\nb\n\n" + kBlock)},
      {"one crlf among lf", "a\nb\r\nc\n", crlf("a\nb\nc\n\n" + kBlock)},
      {"block in the middle", "a\n\nb\n" + kBlock + "c\n\n\n", "a\n\nb\nc\n\n" + kBlock},
      {"trailing spaces stay", "a\n  \n\n", "a\n  \n\n" + kBlock},
      {"marker with a trailing space is a user line",
       "# knotwright: managed data (do not edit) \n",
       "# knotwright: managed data (do not edit) \n\n" + kBlock},
      {"already canonical", "a\n\n" + kBlock, "a\n\n" + kBlock},
      {"two begins", kBlock + "# knotwright: managed data (do not edit)\n", ""},
      {"begin alone", "# knotwright: managed data (do not edit)\n", ""},
      {"end first",
       "# knotwright: end managed data\n# knotwright: managed data (do not edit)\n", ""},
  };
  for (const auto& c : cases) {
    const auto text = managed_gitignore_text(c.old_text);
    if (c.expected.empty()) {
      EXPECT_EQ(outcome(text), "KW_VALIDATION: malformed KnotWright managed .gitignore block")
          << c.name;
      continue;
    }
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.expected) << c.name;
    EXPECT_EQ(*managed_gitignore_text(*text), *text) << c.name << " (again)";
  }
}

TEST(ManagedGitignore, RewriteKeepsThePermissionsAndWritesNothingUnchanged) {
  Repository repo(false);
  repo.write(".gitignore", "a\n");
  ::chmod((repo.root() / ".gitignore").c_str(), 0600);
  EXPECT_EQ(*write_gitignore_if_changed(repo.root() / ".gitignore", "a\n", "a\n"), false);
  EXPECT_EQ(*write_gitignore_if_changed(repo.root() / ".gitignore", "a\n", "b\n"), true);
  EXPECT_EQ(repo.read(".gitignore"), "b\n");
  struct stat info {};
  ::stat((repo.root() / ".gitignore").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(repo.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(storage::kPartialFilePrefix))
        << entry.path();
  }
}

TEST(RepositoryInit, LaysOutTheRepositoryOnceAndThenChangesNothing) {
  Repository repo;
  EXPECT_EQ(kDefaultConfigTemplate.size(), 418u);
  const auto first = initialize_repository(repo.context());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created_config);
  EXPECT_TRUE(first->ignore_changed);
  EXPECT_EQ(first->state, repo.root() / ".knotwright/state");
  EXPECT_EQ(repo.read(".knotwright/knotwright.yaml"), kDefaultConfigTemplate);
  EXPECT_EQ(repo.read(".gitignore"), kBlock);
  for (const char* dir : {".knotwright/ontology", ".knotwright/schemas", ".knotwright/seeds",
                          ".knotwright/migrations", ".knotwright/imports", ".knotwright/exports",
                          ".knotwright/state/CURRENT"}) {
    EXPECT_TRUE(repo.exists(dir)) << dir;
  }
  const std::string current = repo.read(".knotwright/state/CURRENT");
  const auto second = initialize_repository(repo.context());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->created_config);
  EXPECT_FALSE(second->ignore_changed);
  EXPECT_EQ(repo.read(".knotwright/state/CURRENT"), current);

  // Removal takes the runtime state only; a new initialisation starts a fresh project there.
  EXPECT_EQ(outcome(remove_repository_state(repo.context(), false)),
            "KW_VALIDATION: remove requires explicit confirmation");
  EXPECT_TRUE(repo.exists(".knotwright/state/CURRENT"));
  const auto removed = remove_repository_state(repo.context(), true);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->removed);
  EXPECT_FALSE(repo.exists(".knotwright/state"));
  EXPECT_TRUE(repo.exists(".knotwright/knotwright.yaml"));
  EXPECT_TRUE(repo.exists(".knotwright/imports"));
  EXPECT_EQ(repo.read(".gitignore"), kBlock);
  EXPECT_FALSE(remove_repository_state(repo.context(), true)->removed);
  ASSERT_TRUE(initialize_repository(repo.context()));
  EXPECT_TRUE(repo.exists(".knotwright/state/CURRENT"));
}

TEST(RepositoryInit, RefusesBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::function<void(Repository&)> arrange;
    std::string error;
  };
  const std::string config_with_seeds = [] {
    std::string text(kDefaultConfigTemplate);
    return text.replace(text.find("  seeds: .knotwright/seeds"), 26, "  seeds: ../seeds");
  }();
  const std::vector<Case> cases = {
      {"integration root a link",
       [](Repository& r) {
         fs::create_directory(r.root() / "elsewhere");
         fs::create_directory_symlink(r.root() / "elsewhere", r.root() / ".knotwright");
       },
       "KW_VALIDATION: symlinks are not allowed in managed paths"},
      {".gitignore a link",
       [](Repository& r) {
         r.write("target", "x\n");
         fs::create_symlink(r.root() / "target", r.root() / ".gitignore");
       },
       "KW_VALIDATION: symlinks are not allowed in managed paths"},
      {"invalid configuration",
       [](Repository& r) { r.write(".knotwright/knotwright.yaml", "schema_version: 2\n"); },
       ""},
      {"seeds through ..",
       [&](Repository& r) { r.write(".knotwright/knotwright.yaml", config_with_seeds); },
       "KW_VALIDATION: path must be repository-relative and contained"},
      {"dangling configuration link",
       [](Repository& r) {
         fs::create_directories(r.root() / ".knotwright");
         fs::create_symlink(r.root() / "gone.yaml", r.root() / ".knotwright/knotwright.yaml");
       },
       "KW_VALIDATION: symlinks are not allowed in managed paths"},
      {".gitignore past its bound",
       [](Repository& r) {
         r.write(".gitignore", "a\n");
         fs::resize_file(r.root() / ".gitignore", (uint64_t{64} << 20) + 1);
       },
       "KW_IO: cannot read .gitignore: file exceeds 64 MiB"},
      {"malformed ignore block",
       [](Repository& r) { r.write(".gitignore", "# knotwright: end managed data\n"); },
       "KW_VALIDATION: malformed KnotWright managed .gitignore block"},
      {"tracked parquet",
       [](Repository& r) {
         r.write("data/x.PARQUET", "x");
         ASSERT_EQ(r.commit_all(), 0);
       },
       "KW_VALIDATION: graph data is tracked by Git; untrack it before initialization"},
  };
  for (const auto& c : cases) {
    Repository repo;
    c.arrange(repo);
    const auto before = repo.exists(".knotwright/knotwright.yaml")
                            ? repo.read(".knotwright/knotwright.yaml") : std::string("-");
    const auto result = initialize_repository(repo.context());
    ASSERT_FALSE(result) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(outcome(result), c.error) << c.name;
    }
    EXPECT_FALSE(repo.exists(".knotwright/ontology")) << c.name;
    EXPECT_FALSE(repo.exists(".knotwright/state")) << c.name;
    EXPECT_FALSE(repo.exists("gone.yaml")) << c.name;
    EXPECT_FALSE(repo.exists("elsewhere/state")) << c.name;
    EXPECT_EQ(repo.exists(".knotwright/knotwright.yaml") ? repo.read(".knotwright/knotwright.yaml")
                                                         : std::string("-"),
              before)
        << c.name;
  }
}

TEST(RepositoryInit, TrackedDefinitionsPassAndGraphDataIsRefused) {
  struct Case {
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"x.PARQUET", true},
      {"deep/a.SQLite3", true},
      {".knotwright/seeds/materialized/a.yaml", true},
      {".knotwright\\state\\CURRENT", true},
      {".Knotwright/state/x", false},
      {".knotwright/knotwright.yaml", false},
      {".knotwright/ontology/a.yaml", false},
      {".knotwright/seeds/a.yaml", false},
  };
  for (const auto& c : cases) {
    Repository repo;
    repo.write(c.path, "k: v\n");
    ASSERT_EQ(repo.commit_all(), 0) << c.path;
    const auto status = storage::check_graph_data_untracked(repo.root(), true);
    EXPECT_EQ(!status, c.refused) << c.path;
    EXPECT_TRUE(storage::check_graph_data_untracked(repo.root(), false)) << c.path;
  }
}

TEST(GitInspection, FailuresAreReportedNotReadAsACleanTree) {
  Repository plain(false);
  EXPECT_EQ(outcome(storage::check_graph_data_untracked(plain.root(), true)),
            "KW_VALIDATION: unable to inspect the Git index");
  EXPECT_EQ(outcome(storage::read_git_provenance(plain.root(), true)),
            "KW_VALIDATION: unable to inspect Git provenance");
  // Without a git to start, in a child so the test's own search path stays.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PATH", "/nonexistent", 1);
    const auto status = storage::check_graph_data_untracked(plain.root(), true);
    const auto provenance = storage::read_git_provenance(plain.root(), true);
    ::_exit(!status && status.error().code() == "KW_IO" && !provenance &&
                    provenance.error().code() == "KW_IO"
                ? 0
                : 1);
  }
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
}

TEST(RepositoryRemove, RefusesTrackedGraphDataAndLinks) {
  Repository repo;
  ASSERT_TRUE(initialize_repository(repo.context()));
  repo.write("export.parquet", "x");
  ASSERT_EQ(repo.commit_all(), 0);
  EXPECT_EQ(outcome(remove_repository_state(repo.context(), true)),
            "KW_VALIDATION: graph data is tracked by Git; untrack it before initialization");
  EXPECT_TRUE(repo.exists(".knotwright/state/CURRENT"));
  ASSERT_EQ(repo.run("rm -q --cached export.parquet"), 0);
  // The state directory swapped for a link: refused, its target stays whole.
  fs::remove_all(repo.root() / ".knotwright/state");
  fs::create_directory(repo.root() / "precious");
  repo.write("precious/keep", "x");
  fs::create_directory_symlink(repo.root() / "precious", repo.root() / ".knotwright/state");
  EXPECT_EQ(outcome(remove_repository_state(repo.context(), true)),
            "KW_VALIDATION: symlinks are not allowed in managed paths");
  EXPECT_EQ(repo.read("precious/keep"), "x");
}

// A directory swapped for a link after the removal examined it is unlinked, never entered.
TEST(RepositoryRemove, ALinkSwappedInMidRemoveKeepsItsTarget) {
  Repository repo(false);
  ASSERT_TRUE(initialize_repository(repo.context()));
  repo.write(".knotwright/state/zz-a/file", "a");
  repo.write(".knotwright/state/zz-b/file", "b");
  repo.write("precious/keep", "x");
  bool swapped = false;
  storage::ScopedIoFaultHook hook([&](std::string_view kind, const fs::path& path)
                                      -> std::optional<storage::IoError> {
    const std::string name = path.parent_path().filename().string();
    if (swapped || kind != "remove" || (name != "zz-a" && name != "zz-b")) return std::nullopt;
    const fs::path other = path.parent_path().parent_path() / (name == "zz-a" ? "zz-b" : "zz-a");
    fs::remove_all(other);
    fs::create_directory_symlink(repo.root() / "precious", other);
    swapped = true;
    return std::nullopt;
  });
  const auto removed = remove_repository_state(repo.context(), true);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(swapped);
  EXPECT_FALSE(repo.exists(".knotwright/state"));
  EXPECT_EQ(repo.read("precious/keep"), "x");
}

}  // namespace
}  // namespace kw::api::repository_layout_test
