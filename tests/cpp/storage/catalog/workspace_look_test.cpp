/*
 * Checks how long a WorkspaceLook lets directory checks and listings be reused. A look is a scoped
 * object: results found while it lives may serve later calls, and its end drops them. The tests
 * change the directory tree between two calls and see whether the second call notices. Where looks
 * are nested, the outer one decides the lifetime.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/catalog/file_utils.h"
#include "storage/catalog/workspace_fixture.h"
#include "storage/catalog/workspace_look.h"

namespace kw::storage::workspace_look_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A link where a checked directory belongs is refused whenever the check cannot have found a real
// directory at that place within the same look.
TEST(WorkspaceLookTest, ALinkIsRefusedUnlessTheLookFoundARealDirectoryThere) {
  struct Case {
    std::string name;
    // Runs the first check (inside or outside a look, as the case needs), then plants the link
    // and runs the second; returns the second check.
    std::function<Status(const fs::path& root, const std::function<void()>& plant)> run;
  };
  const Case cases[] = {
      {"no look",
       [](const fs::path& root, const std::function<void()>& plant) {
         // This check succeeds on real directories, but with no look alive nothing may carry over
         // to the next one.
         EXPECT_TRUE(check_workspace_dirs(root, "topology/edges").has_value());
         plant();
         return check_workspace_dirs(root, "topology/edges");
       }},
      {"absent at the first check of a look",
       [](const fs::path& root, const std::function<void()>& plant) {
         WorkspaceLook look;
         // Absent directories pass the check. That must not count as having found a real
         // directory, or the link planted next would get through within the same look.
         fs::remove_all(root / "topology");
         EXPECT_TRUE(check_workspace_dirs(root, "topology/edges").has_value());
         plant();
         return check_workspace_dirs(root, "topology/edges");
       }},
      {"a later look",
       [](const fs::path& root, const std::function<void()>& plant) {
         {
           // The inner scope ends this look before the link is planted; the look made afterwards
           // has to check the disk again.
           WorkspaceLook look;
           EXPECT_TRUE(check_workspace_dirs(root, "topology/edges").has_value());
         }
         plant();
         WorkspaceLook look;
         return check_workspace_dirs(root, "topology/edges");
       }},
      {"a look made inside an ended one",
       [](const fs::path& root, const std::function<void()>& plant) {
         {
           WorkspaceLook outer;
           // The check runs while both looks are alive, and both are gone before the link is
           // planted. Nothing the inner one did may outlast the outer one.
           WorkspaceLook inner;
           EXPECT_TRUE(check_workspace_dirs(root, "topology/edges").has_value());
         }
         plant();
         return check_workspace_dirs(root, "topology/edges");
       }},
  };
  for (const auto& c : cases) {
    TempDir ws;
    const fs::path root = ws.path();
    fs::create_directories(root / "topology" / "edges");
    fs::create_directories(root / "elsewhere");
    // The link points to an existing directory inside the same workspace, so it is refused for
    // being a link and not for a missing target. The parent is recreated as a real directory,
    // which leaves edges as the one link on the path.
    const auto plant = [&] {
      fs::remove_all(root / "topology");
      fs::create_directories(root / "topology");
      fs::create_directory_symlink(root / "elsewhere", root / "topology" / "edges");
    };
    const Status second = c.run(root, plant);
    ASSERT_FALSE(second.has_value()) << c.name;
    EXPECT_NE(second.error().message().find("symbolic link"), std::string::npos)
        << c.name << ": " << second.error().message();
    // The looks live inside run, so by now none may be left as current, or it would affect the
    // next case.
    EXPECT_EQ(WorkspaceLook::current(), nullptr) << c.name;
  }
}

TEST(WorkspaceLookTest, AListingIsKeptForItsLookOnly) {
  TempDir ws;
  const fs::path root = ws.path();
  const fs::path dir = root / "topology" / "edges";
  testing::write_text(dir / "a.parquet", "");
  // Each call asks for the listing again, so the result shows whether a kept one was served.
  // Sorting removes the dependence on directory order.
  const auto sorted = [&] {
    auto files = list_parquet_files(root, fs::path("topology") / "edges").value();
    std::sort(files.begin(), files.end());
    return files;
  };
  {
    WorkspaceLook outer;
    {
      WorkspaceLook inner;  // idle: the outer look serves
      EXPECT_EQ(sorted(), std::vector<fs::path>{dir / "a.parquet"});
    }
    testing::write_text(dir / "b.parquet", "");
    // The inner look has ended, yet its listing is still served because the outer look holds it.
    // b.parquet is already on disk but stays unseen until that look ends, so code that adds files
    // during a look cannot expect them in the listing.
    EXPECT_EQ(sorted(), std::vector<fs::path>{dir / "a.parquet"});
  }
  EXPECT_EQ(sorted(), (std::vector<fs::path>{dir / "a.parquet", dir / "b.parquet"}));
}

}  // namespace
}  // namespace kw::storage::workspace_look_test
