/*
 * Publishes a text artifact twice in a temporary workspace and checks when the second publication
 * is held back by the size bounds. The first publication sets a baseline; files are then placed in
 * the workspace or inside the artifact, and the second either moves the current pointer or is
 * refused with the room that was left. Both tests set replace through rebuild_in, so an unchanged
 * graph still leads to a new version and the bounds are reached.
 */
#include "storage/text/text_generation_room.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "storage/search/search_publication.h"
#include "storage/temp_dir.h"
#include "storage/text/text_publication.h"
#include "storage/text/text_test_graph.h"

namespace kw::storage::text_generation_room_test {
namespace {

namespace fs = std::filesystem;

using text_testing::write_graph;

// A sparse file: its size counts, its blocks are never written.
void write_sparse(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Extending an empty file this way leaves a hole, so a size of gigabytes costs almost no disk
  // space.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The room's workspace is overwritten with root, which lets the case table leave that member
// empty. With replace set, publishing an unchanged graph yields a new version; the cases that
// expect the pointer to change depend on it.
TextPublicationRequest rebuild_in(const fs::path& root, GenerationRoom room) {
  TextPublicationRequest r;
  r.workspace = root;
  r.search_root = root;
  r.key = canonical_text_key("Doc", std::vector<std::string>{"title"}).value();
  r.label_id = 1;
  r.replace = true;
  room.workspace = root;
  r.generation_room = room;
  return r;
}

// Returns the raw bytes of the pointer file, so any change to it shows. A file that cannot be
// opened reads as an empty string.
std::string current_pointer(const fs::path& root) {
  const auto key = canonical_text_key("Doc", std::vector<std::string>{"title"}).value();
  std::ifstream in(search_artifact_dir(root, key) / "current.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TextGenerationRoomTest, VersionsPastTheGenerationBoundsAreNotPublished) {
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    std::string name;
    GenerationRoom room;
    uint64_t filler;  // bytes of one more workspace file
    // When set, it is also the limit the refusal must report.
    std::optional<uint64_t> room_left;  // none: the version publishes
  };
  // The last filler is 2147483648 - 32768 = 2147450880 bytes; with the graph and the first version
  // beside it, the refusal reports a room of 0.
  const std::vector<Case> cases = {
      {"default bounds", {}, 0, std::nullopt},
      {"a large graph beside it", {}, kGiB, std::nullopt},
      {"no file may be added", {{}, 5}, 0, 0},
      {"each file at most one byte", {{}, kSnapshotFileLimit, 1}, 0, 1},
      {"the snapshot all but full", {}, 2 * kGiB - 32 * 1024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir root;
    write_graph(root.path(), "apple");
    auto first = run_text_artifact_publication(rebuild_in(root.path(), {}));
    ASSERT_TRUE(first) << first.error().to_string();
    if (c.filler > 0) write_sparse(root.path() / "blobs" / "filler.bin", c.filler);
    // Read after the filler is written, so the second publication is the one step between the two
    // readings.
    const std::string before = current_pointer(root.path());

    auto again = run_text_artifact_publication(rebuild_in(root.path(), c.room));
    if (!c.room_left) {
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_NE(current_pointer(root.path()), before);
      continue;
    }
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), SearchStorageError::Kind::kResourceExhausted);
    EXPECT_EQ(again.error().subject(), "text_index_bytes");
    EXPECT_EQ(again.error().limit(), *c.room_left);
    EXPECT_EQ(current_pointer(root.path()), before);
    // A version lies at versions/<name> under the artifact, so two steps up reach the directory
    // where builds are made.
    const fs::path artifact = first->version.version_dir.parent_path().parent_path();
    // A refusal must take its own build directory away with it, besides leaving the pointer alone.
    for (const auto& e : fs::directory_iterator(artifact)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".build-")) << e.path();
    }
  }
}

// Three publications share one directory. The second must succeed beside 6 GiB of leftovers
// because it removes them; the third must fail over 2 GiB placed in the version the pointer names.
TEST(TextGenerationRoomTest, WhatThePublicationPrunesDoesNotCount) {
  const testing::TempDir root;
  write_graph(root.path(), "apple");
  auto first = run_text_artifact_publication(rebuild_in(root.path(), {}));
  ASSERT_TRUE(first) << first.error().to_string();
  const fs::path artifact = first->version.version_dir.parent_path().parent_path();
  // A crashed build and a version the pointer no longer names: both go once the next publishes.
  write_sparse(artifact / ".build-crash1" / "postlist.glass", 3ull << 30);
  write_sparse(artifact / "versions" / "version-old000" / "postlist.glass", 3ull << 30);
  auto again = run_text_artifact_publication(rebuild_in(root.path(), {}));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(fs::exists(artifact / ".build-crash1"));
  EXPECT_FALSE(fs::exists(artifact / "versions" / "version-old000"));
  // The version the new one replaces stays and counts.
  write_sparse(again->version.version_dir / "filler.bin", 2ull << 30);
  auto refused = run_text_artifact_publication(rebuild_in(root.path(), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "search resource limit exceeded for text_index_bytes: limit 0");
}

}  // namespace
}  // namespace kw::storage::text_generation_room_test
