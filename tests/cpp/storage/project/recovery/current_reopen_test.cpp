/*
 * Checks when a held generation handle may stand in for a fresh open of CURRENT. One test opens a
 * project, changes at most one thing on disk, and compares what reuse_project_current answers with
 * an open made right after it. The other takes a publication through the writer lock, validation
 * and publish_and_hold_generation, and follows the lease of the handle it returns until that
 * handle is dropped. Leases are probed from outside with a non-blocking flock on lease.lock, so
 * the checks do not rely on the handle's own word.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "storage/project/recovery/current_reopen.h"
#include "storage/project/file_io.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_test_util.h"

namespace kw::storage::current_reopen_test {
namespace {

namespace fs = std::filesystem;
using testing::NewProject;

// Whether anything, in this process or another, holds a lease on the generation.
bool leased(const fs::path& generation_dir) {
  // A flock belongs to the open file description, so probing through a new open conflicts even
  // with a lease this same process holds. A missing lease file counts as not leased.
  const int fd = ::open((generation_dir / "lease.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held lease answer at once instead of blocking the test. If the lock is
  // granted, the close below gives it back.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

// Changes the content but neither the size nor the inode, so a comparison of those two alone would
// miss it. A first byte of '{' (0x7b) would become 'z' (0x7a).
void flip_first_byte(const fs::path& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  char c = 0;
  file.read(&c, 1);
  // A file stream needs a reposition between a read and a write; this one also puts the write back
  // on byte 0.
  file.seekp(0);
  c ^= 1;
  file.write(&c, 1);
}

// A copy of `dir` put in its place behind a link.
void replace_with_link_to_copy(const fs::path& dir) {
  // The copy is a sibling of `dir`, and the old path still leads to the same bytes through the
  // link. Only the file type and the inodes give the swap away.
  const fs::path copy = dir.parent_path() / (dir.filename().string() + "-copy");
  fs::copy(dir, copy, fs::copy_options::recursive);
  fs::remove_all(dir);
  fs::create_symlink(copy, dir);
}

// A kept handle is used again only while nothing an open checks has changed; otherwise the
// answer is exactly that of an open made now: the other generation, or the open's own error.
TEST(CurrentReopenTest, AKeptHandleServesOnlyWhileAnOpenWouldFindTheSame) {
  struct Case {
    const char* name;
    std::function<void(const NewProject&, const GenerationHandle&)> change;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const NewProject&, const GenerationHandle&) {}, true},
      {"another generation published",
       [](const NewProject& p, const GenerationHandle&) {
         ASSERT_TRUE(testing::publish_request(p.root, testing::request_with("other")));
       },
       false},
      {"CURRENT torn",
       [](const NewProject& p, const GenerationHandle&) {
         fs::resize_file(p.root / "CURRENT", 10);
       },
       false},
      {"CURRENT gone",
       [](const NewProject& p, const GenerationHandle&) { fs::remove(p.root / "CURRENT"); },
       false},
      {"manifest changed in place",
       [](const NewProject&, const GenerationHandle& h) {
         flip_first_byte(h.generation_dir / "manifest.json");
       },
       false},
      {"lease.lock removed",
       [](const NewProject&, const GenerationHandle& h) {
         // The held lease keeps its lock on the unlinked file, but no other process can reach that
         // file by name any more.
         fs::remove(h.generation_dir / "lease.lock");
       },
       false},
      {"lease.lock a directory",
       [](const NewProject&, const GenerationHandle& h) {
         fs::remove(h.generation_dir / "lease.lock");
         fs::create_directory(h.generation_dir / "lease.lock");
       },
       false},
      // An open takes a new lease on the new file, and so must the reuse.
      {"lease.lock replaced by another file",
       [](const NewProject&, const GenerationHandle& h) {
         // The new file is another inode, so the lock held on the old one no longer shows to
         // anyone who opens lease.lock.
         fs::remove(h.generation_dir / "lease.lock");
         std::ofstream(h.generation_dir / "lease.lock");
       },
       false},
      {"participants removed",
       [](const NewProject&, const GenerationHandle& h) {
         fs::remove_all(h.generation_dir / "participants");
       },
       false},
      {"participants a link to a copy",
       [](const NewProject&, const GenerationHandle& h) {
         replace_with_link_to_copy(h.generation_dir / "participants");
       },
       false},
      {"generation directory a link to a copy",
       [](const NewProject&, const GenerationHandle& h) {
         replace_with_link_to_copy(h.generation_dir);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject project;
    auto held = open_project_current(project.root);
    ASSERT_TRUE(held) << held.error();
    c.change(project, *held);
    // Reuse is asked before the comparison open, so nothing that open does can influence its
    // answer.
    const auto reused = reuse_project_current(*held);
    if (c.reused) {
      ASSERT_TRUE(reused) << reused.error();
      EXPECT_EQ(reused->lease, held->lease);
      EXPECT_EQ(reused->manifest, held->manifest);
      continue;
    }
    const auto opened = open_project_current(project.root);
    ASSERT_EQ(static_cast<bool>(reused), static_cast<bool>(opened));
    if (!opened) {
      EXPECT_EQ(reused.error().to_string(), opened.error().to_string());
      continue;
    }
    // Even where the generation is the same, success after a change has to come with a lease of
    // its own, not the kept one.
    EXPECT_NE(reused->lease, held->lease);
    EXPECT_EQ(reused->generation_uuid, opened->generation_uuid);
    EXPECT_EQ(reused->manifest_sha256, opened->manifest_sha256);
  }
}

// The published generation handed back is the one an open finds, and it holds the lease from
// the start, without anyone opening lease.lock again; dropping it frees the generation.
TEST(CurrentReopenTest, APublicationHandsBackItsGenerationLeased) {
  NewProject project;
  const auto request = testing::request_with("kept");
  auto begun = acquire_writer_lock(project.root, request);
  ASSERT_TRUE(begun) << begun.error();
  auto validated =
      validate_publication(std::move(std::get<PendingPublication>(*begun)), PublisherCheck{});
  ASSERT_TRUE(validated) << validated.error();
  auto published = publish_and_hold_generation(std::move(*validated));
  ASSERT_TRUE(published) << published.error();
  GenerationHandle& handed = published->generation;
  ASSERT_TRUE(handed.lease);
  EXPECT_EQ(published->receipt.generation_uuid, request.generation_uuid);
  EXPECT_FALSE(published->receipt.replayed);

  auto opened = open_project_current(project.root);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(handed.root, opened->root);
  EXPECT_EQ(handed.generation_dir, opened->generation_dir);
  EXPECT_EQ(handed.generation_uuid, opened->generation_uuid);
  EXPECT_EQ(handed.manifest_sha256, opened->manifest_sha256);
  EXPECT_EQ(handed.manifest_sha256, published->receipt.manifest_sha256);
  EXPECT_EQ(manifest_file_bytes(*handed.manifest), manifest_file_bytes(*opened->manifest));
  // Drops the second handle and its lease; otherwise the probe below could succeed on that lease
  // instead of the handed one.
  opened = fail(KwError::storage("dropped"));

  EXPECT_TRUE(leased(handed.generation_dir));
  EXPECT_TRUE(handed.lease->locks(handed.generation_dir / "lease.lock"));
  {
    // The handle serves as the next base while CURRENT names it.
    const auto reused = reuse_project_current(handed);
    ASSERT_TRUE(reused) << reused.error();
    EXPECT_EQ(reused->lease, handed.lease);
  }
  // `handed` refers into `published`, which the next line overwrites, so the path is copied out
  // first.
  const fs::path dir = handed.generation_dir;
  published = fail(KwError::storage("dropped"));
  EXPECT_FALSE(leased(dir));
}

}  // namespace
}  // namespace kw::storage::current_reopen_test
