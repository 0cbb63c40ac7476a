#include <gtest/gtest.h>

#include <fstream>

#include "storage/project/file_io.h"
#include "storage/project/generation_handle.h"
#include "storage/project/manifest_rules.h"
#include "storage/project/project_layout.h"
#include "storage/project/project_test_util.h"
#include "storage/project/publication_test_util.h"

namespace kw::storage::current_open_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.string() + ".swap";
  std::ofstream(tmp, std::ios::binary) << bytes;
  fs::rename(tmp, path);
}

// Only a CURRENT that is absent (or names nothing) is an uninitialised project.
TEST(CurrentOpenTest, OnlyAnAbsentCurrentIsUninitialised) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> replace;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); },
       "KW_PROJECT_UNINITIALIZED"},
      {"absent", [](const fs::path&) {}, "KW_PROJECT_UNINITIALIZED"},
      {"link loop", [](const fs::path& p) { fs::create_symlink("CURRENT", p); },
       "KW_PROJECT_CORRUPT"},
      {"link through a file", [](const fs::path& p) { fs::create_symlink("FORMAT/inside", p); },
       "KW_PROJECT_CORRUPT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(create_project_layout(dir.path(), true, std::nullopt));
    fs::remove(dir.path() / "CURRENT");
    c.replace(dir.path() / "CURRENT");
    auto opened = open_project_current(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), c.code) << opened.error();
    if (std::string_view(c.code) == "KW_PROJECT_CORRUPT") {
      EXPECT_EQ(opened.error().message(), "CURRENT is missing, linked, oversized, or unreadable");
    }
  }
}

// A CURRENT that changes between the two reads of every attempt ends the open after 64
// attempts instead of keeping it spinning.
TEST(CurrentOpenTest, AnOpenGivesUpWhenCurrentKeepsChanging) {
  TempDir dir;
  ASSERT_TRUE(create_project_layout(dir.path(), true, std::nullopt));
  const fs::path current = dir.path() / "CURRENT";
  const std::string first = read_all(current);
  ASSERT_TRUE(testing::publish_request(dir.path(), testing::request_with("second")));
  const std::string second = read_all(current);
  ASSERT_NE(first, second);
  int reads = 0;
  {
    ScopedCurrentReadHook hook([&](const fs::path& path) {
      if (path != current) return;
      // Every second read: a publisher replaced CURRENT after the first read of the attempt.
      if (++reads % 2 == 0) write_all(current, read_all(current) == first ? second : first);
    });
    auto opened = open_project_current(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(testing::fails_with(opened, "KW_WRITER_BUSY", "CURRENT kept changing during open"));
  }
  EXPECT_EQ(reads, 128);
  // A publisher that stops lets the next open through.
  EXPECT_TRUE(open_project_current(dir.path()));
}

// CURRENT read while it named a generation that is gone before the reader's lease could keep it
// (a reclaim after two later publications): the open follows CURRENT to where it points now,
// and reports the generation only while CURRENT still names it.
TEST(CurrentOpenTest, AGenerationRetiredBeforeItsLeaseSendsTheOpenAfterCurrent) {
  struct Case {
    const char* name;
    bool current_moved_on;
  };
  const Case cases[] = {{"CURRENT moved on", true}, {"CURRENT still names it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(create_project_layout(dir.path(), true, std::nullopt));
    const fs::path current = dir.path() / "CURRENT";
    auto retired = open_project_current(dir.path());
    ASSERT_TRUE(retired) << retired.error();
    const std::string retired_record = read_all(current);
    const fs::path retired_dir = retired->generation_dir;
    retired = {};
    ASSERT_TRUE(testing::publish_request(dir.path(), testing::request_with("second")));
    const std::string newest_record = read_all(current);
    fs::remove_all(retired_dir);
    int reads = 0;
    ScopedCurrentReadHook hook([&](const fs::path& path) {
      if (path != current) return;
      // The first read sees the retired generation; by the next one CURRENT has moved on.
      ++reads;
      if (reads == 1) write_all(current, retired_record);
      if (reads == 2 && c.current_moved_on) write_all(current, newest_record);
    });
    auto opened = open_project_current(dir.path());
    if (c.current_moved_on) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_NE(opened->generation_dir, retired_dir);
      EXPECT_EQ(read_all(current), newest_record);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(
          testing::fails_with(opened, "KW_PROJECT_CORRUPT", "required directory is missing"));
    }
  }
}

// A manifest decoded once serves every later open of its generation, and only of that one.
TEST(CurrentOpenTest, AValidatedManifestAnswersOnlyForItsOwnBytesAndGeneration) {
  TempDir dir;
  ASSERT_TRUE(create_project_layout(dir.path(), true, std::nullopt));
  auto first = open_project_current(dir.path());
  ASSERT_TRUE(first) << first.error();
  auto second = open_project_current(dir.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->manifest.get(), second->manifest.get());

  const std::string bytes = read_all(first->generation_dir / "manifest.json");
  const Uuid own = first->generation_uuid;
  const Uuid other = Uuid::new_v7();
  std::string torn = bytes.substr(0, bytes.size() / 2);
  struct Case {
    const char* name;
    std::string bytes;
    Uuid uuid;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"its own bytes and generation", bytes, own, true},
      {"its bytes named for another generation", bytes, other, false},
      {"torn bytes", torn, own, false},
      {"torn bytes asked again", torn, own, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load_validated_generation_manifest(c.bytes, sha256(c.bytes), c.uuid);
    EXPECT_EQ(static_cast<bool>(loaded), c.valid);
    if (loaded) {
      EXPECT_EQ(loaded->get(), first->manifest.get());
    }
  }
}

}  // namespace
}  // namespace kw::storage::current_open_test
