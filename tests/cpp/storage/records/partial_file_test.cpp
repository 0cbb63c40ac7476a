/*
 * Checks which leftovers are cleared when a partial file is created in a directory. Each case lays
 * one entry, then a single create_partial_file call runs beside them all, and the names that
 * remain are compared with what each case expects. An entry goes only if it is a regular file, has
 * the exact name form and is not locked. The last steps follow the new file itself, which stays
 * while its hold is kept and goes once that is released.
 */
#include "storage/records/partial_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "contract/uuid/uuid.h"
#include "record_test_util.h"

namespace kw::storage::partial_file_test {
namespace {

namespace fs = std::filesystem;

// Lists entries by their own names without following links, so a link and its target count
// separately.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What lies in the directory under a name, and whether a write beside it removes it.
struct Case {
  const char* what;
  std::function<std::string(const fs::path& dir)> lay;  // gives the name it laid
  bool removed;
};

TEST(PartialFileTest, AWriteRemovesOnlyWhatAKilledWriterLeft) {
  // Keeps the locking descriptors open to the end: closing one would release its lock and make
  // that file look abandoned.
  std::vector<int> held;
  const std::vector<Case> cases = {
      {"a killed writer's partial file",
       [](const fs::path& dir) {
         // Each call gives a fresh name, so cases that share the directory do not overwrite each
         // other's entries.
         const std::string name = new_partial_file_name();
         testing::write_file(dir / name, "{\"partial\":");
         return name;
       },
       true},
      {"an empty one, killed before its first write",
       [](const fs::path& dir) {
         const std::string name = new_partial_file_name();
         testing::write_file(dir / name, "");
         return name;
       },
       true},
      {"one a live writer holds locked",
       [&](const fs::path& dir) {
         const std::string name = new_partial_file_name();
         testing::write_file(dir / name, "at work");
         const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
         // A flock belongs to the open file description, so this lock conflicts with one tried
         // through another open, even in the same process. LOCK_NB makes a failure show at once
         // instead of waiting.
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         held.push_back(fd);
         return name;
       },
       false},
      {"a name that only looks like ours",
       [](const fs::path& dir) {
         testing::write_file(dir / ".kw-partial-notes", "the user's");
         return std::string(".kw-partial-notes");
       },
       false},
      {"our prefix over an upper-case UUID",
       [](const fs::path& dir) {
         std::string id = Uuid::new_v4().to_string();
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         const std::string name = std::string(kPartialFilePrefix) + id;
         testing::write_file(dir / name, "the user's");
         return name;
       },
       false},
      {"a temporary of the old generic form",
       [](const fs::path& dir) {
         testing::write_file(dir / ".tmpAb12Cd", "the user's");
         return std::string(".tmpAb12Cd");
       },
       false},
      {"a link of our name",
       [](const fs::path& dir) {
         const std::string name = new_partial_file_name();
         testing::write_file(dir / "linked", "the user's");
         // The target is relative to the link's directory, so the link resolves to the regular
         // file laid just before. Neither may be removed; the target is looked for separately
         // below.
         EXPECT_EQ(::symlink("linked", (dir / name).c_str()), 0);
         return name;
       },
       false},
      {"a FIFO of our name",
       [](const fs::path& dir) {
         const std::string name = new_partial_file_name();
         EXPECT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
         return name;
       },
       false},
      {"a directory of our name",
       [](const fs::path& dir) {
         const std::string name = new_partial_file_name();
         fs::create_directory(dir / name);
         return name;
       },
       false},
  };
  testing::TempDir dir;
  std::vector<std::pair<const Case*, std::string>> laid;
  // Everything is laid before the one create call. The pointers into `cases` stay valid because
  // that vector is const and does not grow.
  for (const auto& c : cases) laid.emplace_back(&c, c.lay(dir.path()));
  const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  auto created = create_partial_file(d, dir.path());
  ASSERT_TRUE(created) << created.error().text;
  const auto after = names(dir.path());
  for (const auto& [c, name] : laid) {
    // Compares both ways: an entry that should go but stays fails, and so does one that should
    // stay but goes.
    EXPECT_EQ(after.count(name) == 0, c->removed) << c->what;
  }
  EXPECT_TRUE(after.count("linked"));
  EXPECT_TRUE(is_partial_file_name(created->name));
  EXPECT_TRUE(after.count(created->name));
  // The new file is held: a second write beside it keeps it.
  created->file.reset();
  // The file's own handle is closed by now but the hold is not, so the hold alone must protect the
  // name.
  remove_abandoned_partial_files(d);
  EXPECT_TRUE(names(dir.path()).count(created->name));
  // With the hold released, the same file is like one a killed writer left, and the next cleaning
  // removes it.
  created->hold.reset();
  remove_abandoned_partial_files(d);
  EXPECT_FALSE(names(dir.path()).count(created->name));
  ::close(d);
  for (const int fd : held) ::close(fd);
}

}  // namespace
}  // namespace kw::storage::partial_file_test
