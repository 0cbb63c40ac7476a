#include "storage/workspace/known_file_contents.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/temp_dir.h"

namespace kw::storage::known_file_contents_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void put(const fs::path& path, const std::string& bytes) { testing::write_file(path, bytes); }

// The same bytes under a new identity are still the version; other bytes, or another set of
// files, are not, whatever their times say.
TEST(KnownFileContentsTest, TellsUnchangedFromDamaged) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    KnownContents want;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, KnownContents::kSame},
      {"rewritten with the same bytes", [](const fs::path& d) { put(d / "a.glass", "alpha"); },
       KnownContents::kSame},
      {"one byte flipped, times put back",
       [](const fs::path& d) {
         struct stat st {};
         ::stat((d / "a.glass").c_str(), &st);
         put(d / "a.glass", "alphA");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, (d / "a.glass").c_str(), times, 0);
       },
       KnownContents::kChanged},
      {"a file added", [](const fs::path& d) { put(d / "extra", ""); }, KnownContents::kChanged},
      {"a file removed", [](const fs::path& d) { fs::remove(d / "sub" / "b"); },
       KnownContents::kChanged},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path version = dir.path() / "versions" / "v";
    put(version / "a.glass", "alpha");
    put(version / "sub" / "b", "beta");
    EXPECT_EQ(check_known_contents(version), KnownContents::kUnknown) << c.name;
    remember_known_contents(version);
    c.change(version);
    EXPECT_EQ(check_known_contents(version), c.want) << c.name;
  }
}

// A directory is known under every spelling of its path with the same lexically normal form,
// whichever spelling remembered it.
TEST(KnownFileContentsTest, AnySpellingOfTheDirectory) {
  const std::vector<std::string> spellings = {"versions/v", "versions/./v",
                                              "versions/../versions/v", "versions//v",
                                              "./versions/v"};
  for (const auto& remembered : spellings) {
    TempDir dir;
    put(dir.path() / "versions" / "v" / "a.glass", "alpha");
    remember_known_contents(dir.path().string() + "/" + remembered);
    for (const auto& checked : spellings) {
      EXPECT_EQ(check_known_contents(dir.path().string() + "/" + checked), KnownContents::kSame)
          << remembered << " then " << checked;
    }
    EXPECT_EQ(check_known_contents(dir.path() / "versions"), KnownContents::kUnknown);
  }
}

TEST(KnownFileContentsTest, RestoredVersionsAreRemembered) {
  TempDir dir;
  const fs::path version = dir.path() / "indexes" / "search" / "text" / "k" / "versions" / "v1";
  put(version / "postlist.glass", "postings");
  remember_restored_index_versions(dir.path());
  EXPECT_EQ(check_known_contents(version), KnownContents::kSame);
  EXPECT_EQ(check_known_contents(dir.path() / "indexes"), KnownContents::kUnknown);
}

// Digests taken before a restore is confirmed are remembered only when asked, and stand for the
// bytes read then: a file changed in between leaves the version changed, not the same.
TEST(KnownFileContentsTest, RestoredVersionsDigestedFirstAndRememberedAfter) {
  struct Case {
    std::string name;
    bool change_between;
    KnownContents want;
  };
  const std::vector<Case> cases = {{"unchanged", false, KnownContents::kSame},
                                   {"changed in between", true, KnownContents::kChanged}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path version = dir.path() / "indexes" / "search" / "text" / "k" / "versions" / "v1";
    put(version / "postlist.glass", "postings");
    const auto digested = digest_restored_index_versions(dir.path());
    EXPECT_EQ(check_known_contents(version), KnownContents::kUnknown) << c.name;
    if (c.change_between) put(version / "postlist.glass", "other postings");
    remember_restored_index_versions(*digested);
    EXPECT_EQ(check_known_contents(version), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kw::storage::known_file_contents_test
