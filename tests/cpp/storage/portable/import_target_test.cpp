/*
 * Tests which directories an import may write into, and that the directory chosen stays the same
 * one until publication. Opening a target creates it if it is missing and yields a root to work
 * through; preparing then classifies the contents as empty, as a pristine project, or refuses
 * them. check_import_target_unmoved later compares the caller's path with the directory opened.
 * The tests follow that order, changing the file system either before the open or between the open
 * and the last check.
 */
#include "storage/portable/import_target.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "storage/portable/portable_test_util.h"
#include "storage/project/project_open.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::import_target_test {
namespace {

namespace fs = std::filesystem;
using testing::fails_with;
using testing::TempDir;
using testing::write_file;

const Uuid kKey = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-0000000000a1").value();
// Differs from the fixed project's generation UUID, so a generation directory with this name
// counts as a second one.
const Uuid kImported = Uuid::parse("0191d3b2-7c3e-5a10-8b2c-0000000000a2").value();

// The target opened and looked at, as an import does; `opened` keeps the directory open.
Result<ImportTarget> prepare(const fs::path& target, std::optional<OpenedImportTarget>& opened) {
  KW_ASSIGN_OR_RETURN(opened, open_import_target(target));
  return prepare_import_target(*opened, kImported, kKey);
}

// For tests that look only at the result: the opened directory is closed again on return.
Result<ImportTarget> prepare(const fs::path& target) {
  std::optional<OpenedImportTarget> opened;
  return prepare(target, opened);
}

// kRefused and kNotADirectory share an error code and are told apart by their message: the first
// is about a directory's contents, the second about the target itself.
enum class Expect { kEmpty, kPristine, kRefused, kNotADirectory };

TEST(ImportTargetTest, WhichTargetsAreAccepted) {
  struct Case {
    std::string name;
    // Returns void so that ASSERT_TRUE can be used inside; a failed assertion there leaves only
    // the lambda, not the test.
    std::function<void(const fs::path&)> make;  // builds the target at the path
    Expect expect;
  };
  const auto project = [](const fs::path& p) { portable_testing::make_fixed_project(p); };
  const std::vector<Case> cases = {
      {"missing, with missing ancestors", [](const fs::path&) {}, Expect::kEmpty},
      {"empty directory", [](const fs::path& p) { fs::create_directories(p); }, Expect::kEmpty},
      {"one unrelated file", [](const fs::path& p) { write_file(p / "notes.txt", "x"); }, Expect::kRefused},
      {"a file", [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         write_file(p, "x");
       }, Expect::kNotADirectory},
      {"new project", project, Expect::kPristine},
      {"new project, reopened", [&](const fs::path& p) {
         project(p);
         ASSERT_TRUE(open_or_create_project(p));
         fs::create_directories(p / "locks");
         write_file(p / "locks" / "writer.lock", "");
       }, Expect::kPristine},
      {"store directories without committed state", [&](const fs::path& p) {
         project(p);
         // Empty store directories and lock files hold no state, so the project still counts as
         // pristine. The refused cases below differ by little: a registry instead of a lock in
         // checkpoints, or one file in staging.
         for (const char* d : {"staging", "trash", "transactions", "locks/transactions"}) fs::create_directories(p / d);
         write_file(p / "checkpoints" / "checkpoints.lock", "");
         write_file(p / "locks" / "transactions" / (kKey.to_string() + ".lock"), "");
       }, Expect::kPristine},
      {"a checkpoint registry", [&](const fs::path& p) {
         project(p);
         write_file(p / "checkpoints" / "registry.json", "{}\n");
       }, Expect::kRefused},
      {"a file left in staging", [&](const fs::path& p) {
         project(p);
         write_file(p / "staging" / "x", "x");
       }, Expect::kRefused},
      {"an unknown directory", [&](const fs::path& p) {
         project(p);
         fs::create_directories(p / "extra");
       }, Expect::kRefused},
      {"a second generation directory", [&](const fs::path& p) {
         project(p);
         // Refused even though the directory is empty and carries the UUID about to be imported.
         fs::create_directories(p / "generations" / kImported.to_string());
       }, Expect::kRefused},
      {"a file beside the workspace records", [&](const fs::path& p) {
         project(p);
         // The stray file lies deep inside the one valid generation, so a check of the top-level
         // names alone would miss it.
         const fs::path ws = p / "generations" / portable_testing::fixed_generation_uuid().to_string() /
                             "participants" / "workspace";
         write_file(ws / "extra.json", "{}");
       }, Expect::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    // None of the ancestors exist yet, so the case that makes nothing shows that the open creates
    // the whole chain.
    const fs::path target = dir.path() / "a" / "b" / "target";
    c.make(target);
    std::optional<OpenedImportTarget> opened;
    const auto prepared = prepare(target, opened);
    switch (c.expect) {
      case Expect::kEmpty:
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        EXPECT_TRUE(std::holds_alternative<ImportTargetEmpty>(*prepared));
        EXPECT_TRUE(fs::is_directory(target));
        break;
      case Expect::kPristine:
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        ASSERT_TRUE(std::holds_alternative<ImportTargetPristine>(*prepared));
        EXPECT_EQ(std::get<ImportTargetPristine>(*prepared).current.generation_uuid,
                  portable_testing::fixed_generation_uuid());
        break;
      case Expect::kRefused:
        EXPECT_TRUE(fails_with(prepared, "KW_UNSUPPORTED_PROJECT_FORMAT",
                               "portable import target must be empty or pristine"));
        break;
      case Expect::kNotADirectory:
        EXPECT_TRUE(fails_with(prepared, "KW_UNSUPPORTED_PROJECT_FORMAT",
                               "portable import target is linked or not a directory"));
        break;
    }
  }
}

// The opened target is worked in through its descriptor where descriptor paths lead to it, and
// the caller's path is checked against it again before publication.
TEST(ImportTargetTest, OpenedOnceAndCheckedAgain) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> change;  // after the open; the target is dir/a/t
    std::string error;                                // empty: still the opened directory
    std::string opened_now;  // where the opened directory is after the change; empty: removed
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, "", "a/t"},
      {"parent swapped for a link", [](const fs::path& d) {
         // The path a/t still leads to a real directory afterwards, but through a link and to
         // other/t; the opened one is now a-moved/t.
         fs::rename(d / "a", d / "a-moved");
         fs::create_directories(d / "other" / "t");
         fs::create_directory_symlink(d / "other", d / "a");
       }, "portable import target has a symbolic-link path component", "a-moved/t"},
      {"target replaced by a new directory", [](const fs::path& d) {
         // No link is involved here: path and type match as before, and only the identity of the
         // directory differs.
         fs::rename(d / "a" / "t", d / "a" / "t-moved");
         fs::create_directories(d / "a" / "t");
       }, "portable import target was replaced during the import", "a/t-moved"},
      {"target removed", [](const fs::path& d) { fs::remove(d / "a" / "t"); },
       "portable import target was replaced during the import", ""},
  };
  for (const bool by_path : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (by_path ? ", by path" : ", by descriptor"));
      const TempDir dir;
      std::optional<ScopedDescriptorRootsUnusable> unusable;
      // Emplaced only for the by-path round; it lives to the end of the iteration, so it covers
      // both the open and the later check.
      if (by_path) unusable.emplace();
      auto opened = open_import_target(dir.path() / "a" / "t");
      ASSERT_TRUE(opened) << opened.error().to_string();
      EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "t"));
      if (by_path || !fs::is_directory("/proc/self/fd")) {
        EXPECT_FALSE(opened->by_descriptor);
        EXPECT_EQ(opened->root, dir.path() / "a" / "t");
      } else {
        EXPECT_TRUE(opened->by_descriptor);
        EXPECT_TRUE(is_descriptor_root(opened->root));
      }
      c.change(dir.path());
      const Status unmoved = check_import_target_unmoved(*opened);
      if (c.error.empty()) {
        EXPECT_TRUE(unmoved) << unmoved.error().to_string();
      } else {
        EXPECT_TRUE(fails_with(unmoved, "KW_UNSUPPORTED_FILESYSTEM", c.error));
      }
      // A removed directory takes no new entries, and a root held by path would follow the path to
      // its new place, so both are left out.
      if (opened->by_descriptor && !c.opened_now.empty()) {
        // Whatever the path now leads to, the root is still the directory opened.
        write_file(opened->root / "marker", "x");
        EXPECT_TRUE(fs::exists(dir.path() / c.opened_now / "marker"));
        EXPECT_FALSE(fs::exists(dir.path() / "other" / "t" / "marker"));
      }
    }
  }
}

TEST(ImportTargetTest, LinksAndNames) {
  const TempDir dir;
  portable_testing::make_fixed_project(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_TRUE(fails_with(prepare(dir.path() / "link"), "KW_UNSUPPORTED_FILESYSTEM",
                         "portable import target has a symbolic-link path component"));
  EXPECT_TRUE(fails_with(prepare(dir.path() / "link" / "new"),
                         "KW_UNSUPPORTED_FILESYSTEM",
                         "portable import target has a symbolic-link path component"));
  // Opening creates missing directories, so the link has to be found before anything is made;
  // otherwise `new` would appear in the project behind it.
  EXPECT_FALSE(fs::exists(dir.path() / "real" / "new"));
  // The byte 0xff occurs in no valid UTF-8 text.
  write_file(dir.path() / "odd" / "\xff", "x");
  EXPECT_TRUE(fails_with(list_entry_names(dir.path() / "odd"), "KW_UNSUPPORTED_PROJECT_FORMAT",
                         "portable import target contains a non-UTF-8 entry"));
  write_file(dir.path() / "sorted" / "b", "");
  write_file(dir.path() / "sorted" / "B", "");
  write_file(dir.path() / "sorted" / "a", "");
  // Names sort by byte value: B is 0x42, a is 0x61 and b is 0x62, whatever order the directory
  // gives.
  EXPECT_EQ(list_entry_names(dir.path() / "sorted").value(), (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace kw::storage::import_target_test
