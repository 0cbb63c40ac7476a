/*
 * Builds project roots whose creation stopped part way, then runs reset_interrupted_generation or
 * open_or_create_project on them and checks the outcome. The refusal tables snapshot the tree
 * first and compare it afterwards, so a refusal that deletes or adds something fails as surely as
 * a wrong message. The remaining tests follow the successful path: a reset reduces the root to one
 * bare generation, and a later open finishes the creation under that generation's UUID. Trees with
 * a complete marker come from lay_out, while those with a missing or partial marker are built by
 * hand.
 */
#include <gtest/gtest.h>

#include "storage/project/recovery/interrupted_init.h"
#include "storage/project/project_open.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::interrupted_init_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The newline is part of the marker: a recovered FORMAT file is compared with these exact bytes.
constexpr std::string_view kMarker = "knotwright-project/v1\n";
// The two UUIDs differ in their last digit alone, so kHigh sorts after kLow and counts as the
// newer generation in the reset test.
const std::string kLow = "01890000-0000-7000-8000-000000000001";
const std::string kHigh = "01890000-0000-7000-8000-000000000002";

// A root as an interrupted creation leaves it: marker, one generation with `files` in it.
void lay_out(const fs::path& root, const std::vector<std::string>& files) {
  // Written on each call, so a second call over the same root adds files and leaves the marker
  // with the same bytes. The unreadable-entry test relies on this to add its extra files.
  write_file(root / "FORMAT", kMarker);
  for (const auto& f : files) {
    // A trailing slash asks for an empty directory with its parents. Other names become files, and
    // write_file is relied on to make the missing directories above them.
    if (f.ends_with("/")) {
      fs::create_directories(root / f);
    } else {
      write_file(root / f, "partial");
    }
  }
}

// FORMAT is complete in these trees, so the refusal has to come from the layout beneath it. Each
// message names the level at which the check stopped.
TEST(InterruptedInitTest, LayoutsThatAreRefusedAndLeftAlone) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string message;
  };
  // Ends in a slash, so g alone is a directory for lay_out and g + "extra" is a file inside it.
  const std::string g = "generations/" + kLow + "/";
  const std::vector<Case> cases = {
      {"unknown root file", {g + "participants/", "notes.txt"},
       "uninitialized project contains unknown root entries"},
      {"no generations", {}, "uninitialized generations directory is invalid"},
      {"empty generations", {"generations/"}, "uninitialized project has no private generation"},
      {"upper-case generation", {"generations/01890000-0000-7000-8000-00000000000A/"},
       "uninitialized generation UUID is invalid"},
      {"not a UUID", {"generations/abc/"}, "uninitialized generation UUID is invalid"},
      {"extra entry in a generation",
       {g + "lease.lock", g + "manifest.json", g + "participants/", g + "extra"},
       "uninitialized generation contains unknown entries"},
      {"manifest is a directory", {g + "manifest.json/"}, "uninitialized generation file is invalid"},
      {"workspace with only the ontology", {g + "participants/workspace/ontology.json"},
       "uninitialized workspace contains unknown entries"},
      {"other participant", {g + "participants/knowledge/"},
       "uninitialized participants contain unknown entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    lay_out(dir.path(), c.files);
    const auto before = testing::tree(dir.path());
    EXPECT_TRUE(testing::fails_with(open_or_create_project(dir.path()),
                                    "KW_UNSUPPORTED_PROJECT_FORMAT", c.message));
    EXPECT_EQ(testing::tree(dir.path()), before);
  }
  TempDir many;
  lay_out(many.path(), {});
  // Seventeen names, ending in 00 to 16. The decimal digits are also valid hex, so the names are
  // well-formed UUIDs and the count alone is at fault.
  for (int i = 0; i < 17; ++i) {
    // A name takes 12 + 36 + 1 = 49 characters plus the terminator, which fits in 64.
    char name[64];
    std::snprintf(name, sizeof(name), "generations/01890000-0000-7000-8000-0000000000%02d/", i);
    fs::create_directories(many.path() / name);
  }
  EXPECT_TRUE(testing::fails_with(reset_interrupted_generation(many.path()),
                                  "KW_UNSUPPORTED_PROJECT_FORMAT",
                                  "uninitialized project contains too many private generations"));
}

// A listing that opens but fails on one of its entries: the `read`-th entry read of `dir`.
TEST(InterruptedInitTest, UnreadableEntriesAreRefusedAndLeftAlone) {
  // The directory is relative to the root, with an empty string for the root itself. Reads are
  // counted from one, and `more` adds files to the common tree.
  struct Case {
    std::string dir;
    int read;
    std::string message;
    std::vector<std::string> more = {};
  };
  const std::string g = "generations/" + kLow;
  const std::vector<std::string> files = {g + "/lease.lock", g + "/manifest.json",
                                          g + "/participants/workspace/configuration.json"};
  // The common generation has three entries and its workspace one. Failing a later read therefore
  // needs another file from `more`, such as ontology.json for the second workspace read.
  const std::vector<Case> cases = {
      {"", 1, "uninitialized project layout is unreadable"},
      {"generations", 1, "uninitialized generation entry is unreadable"},
      {g, 2, "uninitialized generation entry is unreadable"},
      // The entry after the third is counted before it is read.
      {g, 4, "uninitialized generation contains unknown entries", {g + "/extra"}},
      {g + "/participants", 1, "uninitialized participant entry is unreadable"},
      {g + "/participants/workspace", 1, "uninitialized workspace entry is unreadable"},
      {g + "/participants/workspace", 2, "uninitialized workspace entry is unreadable",
       {g + "/participants/workspace/ontology.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " read " + std::to_string(c.read));
    TempDir dir;
    lay_out(dir.path(), files);
    lay_out(dir.path(), c.more);
    const auto before = testing::tree(dir.path());
    // Appending an empty path would leave a trailing separator, and the result would no longer
    // equal the root path that the hook receives.
    const fs::path target = c.dir.empty() ? dir.path() : dir.path() / c.dir;
    int reads = 0;
    ScopedIoFaultHook hook(
        [&](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
          // The counter comes last in the condition, so reads of other directories do not advance
          // it. With read = 2 the first entry passes, the second gets EIO and later ones pass
          // again.
          if (kind == "read entry" && path == target && ++reads == c.read) {
            return IoError::from_errno(EIO);
          }
          return std::nullopt;
        });
    EXPECT_TRUE(testing::fails_with(reset_interrupted_generation(dir.path()),
                                    "KW_UNSUPPORTED_PROJECT_FORMAT", c.message));
    EXPECT_EQ(testing::tree(dir.path()), before);
  }
}

TEST(InterruptedInitTest, ResetKeepsTheNewestGenerationAndRecreatesIt) {
  TempDir dir;
  const fs::path root = dir.path();
  for (const auto& uuid : {kLow, kHigh}) {
    lay_out(root, {"generations/" + uuid + "/lease.lock", "generations/" + uuid + "/manifest.json",
                   "generations/" + uuid + "/participants/workspace/configuration.json"});
  }
  // Scratch of an interrupted atomic write at the root. The tree expected below has no such entry,
  // so the reset must clear it as well as the older generation.
  fs::create_directories(root / ".atomicwriteQ1w2E3");
  write_file(root / ".atomicwriteQ1w2E3" / "tmpfile.tmp", "half a CURRENT");
  auto retained = reset_interrupted_generation(root);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(retained->to_string(), kHigh);
  // The lease, manifest and workspace files are gone too: what remains is the marker and an empty
  // participants directory under the newer UUID.
  EXPECT_EQ(testing::tree(root),
            (std::vector<std::string>{"FORMAT", "generations/", "generations/" + kHigh + "/",
                                      "generations/" + kHigh + "/participants/"}));
  // The retained UUID must survive the open, so the finished project carries the identity that the
  // interrupted creation had chosen.
  auto handle = open_or_create_project(root);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->generation_uuid.to_string(), kHigh);
}

TEST(InterruptedInitTest, CreationStoppedBeforeItsMarkerIsRecognised) {
  struct Case {
    std::string name;
    std::optional<std::string> format;  // none: no FORMAT file
    std::vector<std::string> files;
  };
  const std::string g = "generations/" + kLow + "/";
  const std::vector<Case> cases = {
      {"directories only", std::nullopt, {g + "participants/"}},
      {"generation without participants", std::nullopt, {g}},
      {"empty generations", std::nullopt, {"generations/"}},
      {"empty marker", "", {g + "participants/"}},
      {"half a marker", "knotwright-pro", {g + "participants/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // lay_out is not used here because it would write a complete marker.
    for (const auto& f : c.files) fs::create_directories(dir.path() / f);
    // Tests presence, not content: the "empty marker" case holds an empty string and still gets a
    // FORMAT file of zero bytes.
    if (c.format) write_file(dir.path() / "FORMAT", *c.format);
    auto handle = open_or_create_project(dir.path());
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(testing::read_file(dir.path() / "FORMAT"), kMarker);
  }
  // A marker that is not a prefix of ours belongs to something else.
  TempDir foreign;
  // The directories match the "directories only" case above, so the marker's content alone decides
  // between finishing the creation and refusing.
  fs::create_directories(foreign.path() / g / "participants");
  write_file(foreign.path() / "FORMAT", "other-format/v3\n");
  EXPECT_TRUE(testing::fails_with(open_or_create_project(foreign.path()),
                                  "KW_UNSUPPORTED_PROJECT_FORMAT",
                                  "project FORMAT marker is not supported"));
  EXPECT_EQ(testing::read_file(foreign.path() / "FORMAT"), "other-format/v3\n");
}

}  // namespace
}  // namespace kw::storage::interrupted_init_test
