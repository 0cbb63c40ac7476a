#include "storage/records/search_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "record_test_util.h"

namespace kw::storage::search_file_test {
namespace {

namespace fs = std::filesystem;

void write_in_place(const fs::path& path, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

// A metadata file read again is answered from what was read before only while it is the same
// file: whatever another process does to it in between (a replacement by rename, a rewrite in
// place of the same size, removal, a link in its place, growth past the bound) is seen.
TEST(SearchFileTest, RereadSeesEveryChangeMadeInBetween) {
  enum class Change { kRenamedOver, kRewrittenInPlace, kRemoved, kLinked, kGrown };
  struct Case {
    const char* name;
    bool settled;  // old enough to be remembered after the first read
    Change change;
    std::string expected;  // the second read's bytes, or a text of its error
  };
  const Case cases[] = {
      {"settled, renamed over", true, Change::kRenamedOver, "{\"v\":2}"},
      {"settled, rewritten in place", true, Change::kRewrittenInPlace, "{\"v\":3}"},
      {"fresh, rewritten in place at once", false, Change::kRewrittenInPlace, "{\"v\":3}"},
      {"settled, removed", true, Change::kRemoved, "No such file"},
      {"settled, a link in its place", true, Change::kLinked, "regular file"},
      {"settled, grown past the bound", true, Change::kGrown, "embedding_metadata_bytes"},
  };
  testing::TempDir dir;
  const auto path_of = [&](size_t i) { return dir.path() / ("record-" + std::to_string(i)); };
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].settled) testing::write_file(path_of(i), "{\"v\":1}");
  }
  // Past the window within which a rewrite in place could keep a file's timestamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path path = path_of(i);
    if (!c.settled) testing::write_file(path, "{\"v\":1}");
    for (int read = 0; read < 2; ++read) {
      auto first = read_embedding_metadata_file(path, 64);
      ASSERT_TRUE(first.has_value()) << first.error().to_string();
      EXPECT_EQ(*first, "{\"v\":1}");
    }
    switch (c.change) {
      case Change::kRenamedOver: {
        const fs::path other = dir.path() / "replacement";
        testing::write_file(other, "{\"v\":2}");
        ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        break;
      }
      case Change::kRewrittenInPlace:
        write_in_place(path, "{\"v\":3}");
        break;
      case Change::kRemoved:
        ASSERT_EQ(::unlink(path.c_str()), 0);
        break;
      case Change::kLinked: {
        const fs::path target = dir.path() / "target";
        testing::write_file(target, "{\"v\":1}");
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      }
      case Change::kGrown:
        testing::write_file(path, std::string(100, ' '));
        break;
    }
    auto second = read_embedding_metadata_file(path, 64);
    const std::string got = second ? *second : second.error().to_string();
    if (second) {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace kw::storage::search_file_test
