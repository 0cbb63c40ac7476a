/*
 * Builds small projects on disk, harms or shares them in one particular way, and checks what
 * opening them reports. The damage tests take a valid layout, alter one file or directory, and
 * compare both the error code and the full message, so a refusal for some other reason counts as a
 * failure. The later tests follow a successful open: the digest a caller pins, the file lock that
 * lives as long as copies of the handle do, and opens racing with publications. Handles matter
 * throughout, because dropping the last copy is what releases a generation's lease.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "storage/project/generation_handle.h"
#include "storage/project/project_checks.h"
#include "storage/project/project_layout.h"
#include "storage/project/project_open.h"
#include "storage/project/project_test_util.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication_test_util.h"

#include <atomic>
#include <thread>

namespace kw::storage::project_open_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A freshly created valid project plus the text of its two JSON files as first written. Damage
// callbacks derive their altered bytes from these strings, which stay as they were whatever
// happens on disk. `dir` is declared before `root` because `root` is initialized from it.
struct Project {
  TempDir dir;
  fs::path root;
  fs::path generation;
  std::string uuid;
  std::string manifest;
  std::string current;

  // The handle is local, so its lease is gone once construction ends and a test starts with no
  // open handle. The strings are read last, after the layout has put both files in place.
  Project() : root(dir.path()) {
    auto handle = create_project_layout(root, true, std::nullopt);
    EXPECT_TRUE(handle);
    uuid = uuid_text(handle->generation_uuid);
    generation = root / "generations" / uuid;
    manifest = read_file(generation / "manifest.json");
    current = read_file(root / "CURRENT");
  }

  // Rewrites the manifest and points CURRENT at its new digest.
  void set_manifest(const std::string& bytes) const {
    // The digest in CURRENT is computed from the altered bytes, so the digest comparison passes
    // and the checks on the manifest's content are reached. The line written to CURRENT has to
    // stay canonical itself, with no spaces and a final LF, or the open would stop at CURRENT
    // instead.
    write_file(generation / "manifest.json", bytes);
    write_file(root / "CURRENT", "{\"format\":\"knotwright-project\",\"format_version\":1,"
                                 "\"generation_uuid\":\"" + uuid +
                                     "\",\"generation_manifest_sha256\":\"" +
                                     sha256_hex(sha256(bytes)) + "\"}\n");
  }
};

// Changes the first occurrence only. A `from` that is absent fails the test and returns the text
// unchanged, so a case cannot quietly run on undamaged bytes when the file layout changes.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A bad FORMAT marker or an unknown format version is unsupported, a CURRENT that leads nowhere is
// uninitialized, and the remaining damage is corruption. The messages separate cases that share a
// code: 65 bytes in FORMAT read like a missing marker, while a short but wrong text is a marker
// that is not supported.
TEST(ProjectOpenTest, DamagedRootsAreRefusedWithTheirCodes) {
  struct Case {
    std::string name;
    std::function<void(const Project&)> damage;
    std::string code;
    std::string message;
  };
  const std::string kUnsupported = "KW_UNSUPPORTED_PROJECT_FORMAT";
  const std::string kCorrupt = "KW_PROJECT_CORRUPT";
  const std::vector<Case> cases = {
      {"no FORMAT", [](const Project& p) { fs::remove(p.root / "FORMAT"); }, kUnsupported,
       "project root does not contain the supported FORMAT marker"},
      {"FORMAT with CRLF",
       [](const Project& p) { write_file(p.root / "FORMAT", "knotwright-project/v1\r\n"); },
       kUnsupported, "project FORMAT marker is not supported"},
      {"FORMAT without LF",
       [](const Project& p) { write_file(p.root / "FORMAT", "knotwright-project/v1"); },
       kUnsupported, "project FORMAT marker is not supported"},
      {"FORMAT of 65 bytes",
       [](const Project& p) { write_file(p.root / "FORMAT", std::string(65, 'k')); }, kUnsupported,
       "project root does not contain the supported FORMAT marker"},
      {"no CURRENT", [](const Project& p) { fs::remove(p.root / "CURRENT"); },
       "KW_PROJECT_UNINITIALIZED", "project has no committed generation"},
      {"dangling CURRENT link",
       [](const Project& p) {
         // A link whose target does not exist counts as no CURRENT at all, unlike the next case,
         // where the link resolves and is refused for being a link.
         fs::remove(p.root / "CURRENT");
         fs::create_symlink(p.root / "nowhere", p.root / "CURRENT");
       },
       "KW_PROJECT_UNINITIALIZED", "project has no committed generation"},
      {"CURRENT link to a valid file",
       [](const Project& p) {
         // The target holds the exact valid bytes, so the link itself is the only thing left to
         // refuse.
         write_file(p.root / "elsewhere", p.current);
         fs::remove(p.root / "CURRENT");
         fs::create_symlink(p.root / "elsewhere", p.root / "CURRENT");
       },
       kCorrupt, "CURRENT is missing, linked, oversized, or unreadable"},
      {"CURRENT is a directory",
       [](const Project& p) {
         fs::remove(p.root / "CURRENT");
         fs::create_directory(p.root / "CURRENT");
       },
       kCorrupt, "CURRENT is missing, linked, oversized, or unreadable"},
      {"CURRENT of 1025 bytes",
       [](const Project& p) { write_file(p.root / "CURRENT", std::string(1025, ' ')); }, kCorrupt,
       "CURRENT is missing, linked, oversized, or unreadable"},
      {"CURRENT without LF",
       [](const Project& p) { write_file(p.root / "CURRENT", p.current.substr(0, p.current.size() - 1)); },
       kCorrupt, "CURRENT is not one canonical JSON line"},
      {"CURRENT with a space",
       [](const Project& p) { write_file(p.root / "CURRENT", replace(p.current, "\"format\":", "\"format\": ")); },
       kCorrupt, "CURRENT is not canonical JSON"},
      {"CURRENT with an extra key",
       [](const Project& p) { write_file(p.root / "CURRENT", replace(p.current, "{", "{\"x\":1,")); },
       kCorrupt, "CURRENT is invalid JSON"},
      {"CURRENT of format version 2",
       [](const Project& p) {
         // The line is still canonical JSON with the expected keys, so the version decides the
         // outcome, and the code is unsupported rather than corrupt.
         write_file(p.root / "CURRENT", replace(p.current, "\"format_version\":1", "\"format_version\":2"));
       },
       kUnsupported, "project format version is not supported"},
      {"CURRENT UUID in upper case",
       [](const Project& p) {
         std::string upper = p.uuid;
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         write_file(p.root / "CURRENT", replace(p.current, p.uuid, upper));
       },
       kCorrupt, "UUID is not lowercase canonical hyphenated form"},
      {"CURRENT digest of 63 digits",
       [](const Project& p) {
         // The searched text `sha256":"` is 9 characters long, so `at` is the first digit of the
         // digest. Erasing it leaves 63 of 64 digits in otherwise intact JSON.
         const size_t at = p.current.find("sha256\":\"") + 9;
         std::string text = p.current;
         text.erase(at, 1);
         write_file(p.root / "CURRENT", text);
       },
       kCorrupt, "SHA-256 is not 64 lowercase hexadecimal bytes"},
      {"generation directory missing",
       [](const Project& p) { fs::remove_all(p.generation); }, kCorrupt,
       "required directory is missing"},
      {"lease missing", [](const Project& p) { fs::remove(p.generation / "lease.lock"); },
       kCorrupt, "selected generation lease is missing or invalid"},
      {"lease is a directory",
       [](const Project& p) {
         fs::remove(p.generation / "lease.lock");
         fs::create_directory(p.generation / "lease.lock");
       },
       kCorrupt, "selected generation lease is missing or invalid"},
      {"manifest byte flipped",
       [](const Project& p) { write_file(p.generation / "manifest.json", replace(p.manifest, "graph", "graqh")); },
       kCorrupt, "selected generation manifest digest does not match CURRENT"},
      {"manifest missing", [](const Project& p) { fs::remove(p.generation / "manifest.json"); },
       kCorrupt, "selected generation manifest is missing or invalid"},
      {"manifest names another generation",
       [](const Project& p) {
         // Going through set_manifest keeps the digest in CURRENT valid. A plain write would end
         // in the digest mismatch of the flipped-byte case and never compare the UUIDs.
         p.set_manifest(replace(p.manifest, p.uuid, "00000000-0000-7000-8000-000000000000"));
       },
       kCorrupt, "generation manifest UUID does not match CURRENT"},
      {"manifest not canonical",
       [](const Project& p) { p.set_manifest(replace(p.manifest, "[", "[ ")); }, kCorrupt,
       "generation manifest is not canonical JSON"},
      {"participants missing",
       [](const Project& p) { fs::remove_all(p.generation / "participants"); }, kCorrupt,
       "required directory is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project for each case keeps one case's damage from reaching the next.
    Project project;
    c.damage(project);
    // Taken after the damage, since the comparison is about what the opens change. It lists paths,
    // not contents.
    const auto before = testing::tree(project.root);
    EXPECT_TRUE(testing::fails_with(open_project_current(project.root), c.code, c.message));
    // Uninitialized roots are held to the refusal by open_project_current alone;
    // open_or_create_project is not expected to refuse them here.
    if (c.code != "KW_PROJECT_UNINITIALIZED") {
      // The engine's open refuses it too, and removes nothing.
      EXPECT_TRUE(testing::fails_with(open_or_create_project(project.root), c.code, c.message));
      EXPECT_EQ(testing::tree(project.root), before);
    }
  }
}

TEST(ProjectOpenTest, RootsThatAreNotProjects) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  write_file(dir.path() / "foreign" / "notes.txt", "mine");
  const std::string kUnsupported = "KW_UNSUPPORTED_PROJECT_FORMAT";
  EXPECT_TRUE(testing::fails_with(open_or_create_project(dir.path() / "absent"), kUnsupported,
                                  "project root does not exist or is inaccessible"));
  EXPECT_TRUE(testing::fails_with(open_or_create_project(dir.path() / "file"), kUnsupported,
                                  "project root must be a real local directory, not a link"));
  // The link leads to a real directory, yet the root is still refused, so the check looks at the
  // path itself and not at what it resolves to.
  EXPECT_TRUE(testing::fails_with(open_or_create_project(dir.path() / "link"), kUnsupported,
                                  "project root must be a real local directory, not a link"));
  // Named for what they are; neither is opened (a FIFO would block, a device never ends).
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(testing::fails_with(open_or_create_project(dir.path() / "fifo"), kUnsupported,
                                  "project root must be a real local directory, not a FIFO"));
  EXPECT_TRUE(testing::fails_with(open_or_create_project("/dev/zero"), kUnsupported,
                                  "project root must be a real local directory, not a device"));
  EXPECT_TRUE(testing::fails_with(open_or_create_project(dir.path() / "foreign"), kUnsupported,
                                  "project root does not contain the supported FORMAT marker"));
  // The directory was refused with someone else's file in it, and nothing may have been added
  // beside that file, not even a FORMAT marker.
  EXPECT_EQ(testing::tree(dir.path() / "foreign"), std::vector<std::string>{"notes.txt"});
}

TEST(ProjectOpenTest, PinnedGenerationChecksTheGivenDigest) {
  Project project;
  auto handle = open_project_current(project.root);
  ASSERT_TRUE(handle);
  Sha256Digest wrong = handle->manifest_sha256;
  // Flipping one bit guarantees a different digest whatever the byte was. The generation is the
  // right one, so only the digest can cause the refusal.
  wrong[0] ^= 1;
  EXPECT_TRUE(testing::fails_with(
      open_project_generation(project.root, handle->generation_uuid, wrong), "KW_PROJECT_CORRUPT",
      "selected generation manifest digest does not match checkpoint"));
  // The same root spelled with a trailing dot, to be compared with the plain spelling below.
  auto pinned = open_project_generation(project.root / "." , handle->generation_uuid,
                                        handle->manifest_sha256);
  ASSERT_TRUE(pinned) << pinned.error();
  // Path comparison is lexical, and "root/." differs from "root", so equality shows that both
  // opens arrive at one spelling of the root.
  EXPECT_EQ(pinned->root, handle->root);
}

TEST(ProjectOpenTest, LeaseLastsAsLongAsTheLastCopy) {
  Project project;
  const fs::path lease_path = project.generation / "lease.lock";
  // Tells whether nobody holds the lease by trying to take it exclusively. A flock lock belongs to
  // the open file description, so this separate open conflicts with a handle in the same process.
  // Closing the descriptor gives the trial lock back.
  const auto exclusive_free = [&] {
    const int fd = ::open(lease_path.c_str(), O_RDONLY);
    // LOCK_NB makes a held lease return at once; without it the test would wait for a handle that
    // it owns itself.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  {
    auto handle = open_project_current(project.root);
    ASSERT_TRUE(handle);
    std::optional<GenerationHandle> copy = *handle;
    // Assigning an error destroys the handle inside the result, which leaves `copy` as the only
    // owner of the lease.
    handle = fail(KwError::storage("dropped"));
    EXPECT_FALSE(exclusive_free());
    copy.reset();
  }
  EXPECT_TRUE(exclusive_free());
}

}  // namespace
}  // namespace kw::storage::project_open_test

namespace kw::storage::project_open_test {
namespace {

// Readers open while another thread publishes: every open resolves a generation that CURRENT
// named once its lease was held, and its files are complete.
TEST(ProjectOpenTest, OpensStayConsistentWhilePublicationsReplaceCurrent) {
  TempDir dir;
  ASSERT_TRUE(create_project_layout(dir.path(), true, std::nullopt));
  std::atomic<bool> done = false;
  std::thread reader([&] {
    size_t opened = 0;
    // The second condition covers a reader that first runs after all publications are done: it
    // still opens once, so the test cannot pass without a read.
    while (!done || opened == 0) {
      auto handle = open_project_current(dir.path());
      // A failed assertion returns from the lambda only, which ends the reader thread and still
      // lets the join below finish.
      ASSERT_TRUE(handle) << handle.error();
      ASSERT_TRUE(verify_participant_inventory(*handle));
      ++opened;
    }
  });
  // Eight publications with the contents "0" to "7", each replacing CURRENT while the reader is
  // looping.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(testing::publish_request(dir.path(), testing::request_with(std::to_string(i))));
  }
  // Must come before the join, because the reader loops until it sees the flag.
  done = true;
  reader.join();
}

}  // namespace
}  // namespace kw::storage::project_open_test
