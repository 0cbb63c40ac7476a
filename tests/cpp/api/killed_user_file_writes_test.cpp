// A writer of a file of the user's (an ontology export, a repository's .gitignore or
// configuration) killed at each of its steps leaves the file whole, old or new, and what it
// left beside it goes with the next write there, while a writer still at work keeps its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "api/ontology/ontology_export_file.h"
#include "api/repository/repository_layout.h"
#include "config/repository_files.h"
#include "storage/project/file_io.h"
#include "storage/records/partial_file.h"
#include "storage/temp_dir.h"

namespace kw::api::killed_user_file_writes_test {
namespace {

namespace fs = std::filesystem;

// A file of the user's beside the target, of the name temporaries once had: never touched.
constexpr const char* kUsersFile = ".tmpAb12Cd";

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

size_t partial_files(const fs::path& dir) {
  size_t n = 0;
  for (const auto& name : names(dir)) n += storage::is_partial_file_name(name);
  return n;
}

std::string contents(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "(absent)";
  return storage::testing::read_file(path);
}

struct Writer {
  const char* name;
  const char* before;  // the target's bytes before the write; null when it is absent
  std::function<bool(const fs::path& target, const std::string& bytes,
                     const std::function<void()>& step)>
      write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> kWriters = {
      {"ontology export", "{\"old\": true}",
       [](const fs::path& target, const std::string& bytes, const std::function<void()>& step) {
         const ExportFault fault = [&](ExportStep) {
           step();
           return 0;
         };
         // Several pieces, so that a kill may come between two of them.
         const ExportProducer produce = [&](const ExportPieceWriter& write) -> Status {
           for (size_t at = 0; at < bytes.size(); at += 4) {
             step();
             KW_TRY(write(std::string_view(bytes).substr(at, 4)));
           }
           return ok();
         };
         return bool(write_ontology_export(target, produce, fault));
       }},
      {"repository .gitignore", "old\n",
       [](const fs::path& target, const std::string& bytes, const std::function<void()>&) {
         return bool(write_gitignore_if_changed(target, "old\n", bytes));
       }},
      {"repository configuration", nullptr,
       [](const fs::path& target, const std::string& bytes, const std::function<void()>&) {
         return bool(config::place_new_file(target, bytes));
       }},
  };
  return kWriters;
}

// The writer in a child killed at its `stop_at`-th step (an I/O step or a piece written), or
// finishing; true when it finished.
bool run_killed_at(const Writer& w, const fs::path& target, const std::string& bytes,
                   int stop_at) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int seen = 0;
    const auto step = [&] {
      if (++seen == stop_at) ::raise(SIGKILL);
    };
    storage::ScopedIoFaultHook hook(
        [&](std::string_view, const fs::path&) -> std::optional<storage::IoError> {
          step();
          return std::nullopt;
        });
    ::_exit(w.write(target, bytes, step) ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return false;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << w.name << " step " << stop_at;
  return true;
}

TEST(KilledUserFileWrites, TheNextWriteRemovesWhatAKilledOneLeft) {
  const std::string next = "{\"next\": \"written whole after the kill\"}\n";
  for (const auto& w : writers()) {
    bool finished = false;
    bool left_one = false;
    for (int stop_at = 1; !finished && stop_at < 200; ++stop_at) {
      storage::testing::TempDir dir;
      const fs::path target = dir.path() / "target.json";
      if (w.before != nullptr) storage::testing::write_file(target, w.before);
      storage::testing::write_file(dir.path() / kUsersFile, "the user's");
      const std::string bytes = "{\"new\": \"the first write, killed part way\"}\n";
      finished = run_killed_at(w, target, bytes, stop_at);
      const std::string now = contents(target);
      EXPECT_TRUE(now == bytes || now == (w.before ? w.before : "(absent)"))
          << w.name << " step " << stop_at << ": " << now;
      left_one = left_one || partial_files(dir.path()) > 0;

      // The next write: the target whole, nothing of the killed writer's beside it.
      const bool placed = w.write(target, next, [] {});
      EXPECT_TRUE(placed || w.before == nullptr) << w.name << " step " << stop_at;
      const std::set<std::string> expected = {"target.json", kUsersFile};
      EXPECT_EQ(names(dir.path()), expected) << w.name << " step " << stop_at;
      EXPECT_EQ(storage::testing::read_file(dir.path() / kUsersFile), "the user's");
      if (w.before != nullptr || now == "(absent)") {
        EXPECT_EQ(contents(target), next) << w.name << " step " << stop_at;
      }
    }
    EXPECT_TRUE(finished) << w.name;
    EXPECT_TRUE(left_one) << w.name << ": no kill left a partial file to remove";
  }
}

// A second process writing into the same directory at the same time keeps its partial file:
// only one nobody holds is taken for a killed writer's.
TEST(KilledUserFileWrites, AWriterAtWorkKeepsItsPartialFile) {
  for (const auto& w : writers()) {
    storage::testing::TempDir dir;
    const fs::path target = dir.path() / "target.json";
    if (w.before != nullptr) storage::testing::write_file(target, w.before);
    int go[2];
    int ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      auto created = storage::create_partial_file(d, dir.path());
      const char mark = created ? 'y' : 'n';
      (void)!::write(ready[1], &mark, 1);
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(0);  // leaves its file, unlocked, as a writer killed there would
    }
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ASSERT_EQ(mark, 'y');
    ASSERT_EQ(partial_files(dir.path()), 1u);
    EXPECT_TRUE(w.write(target, "{\"beside\": 1}\n", [] {})) << w.name;
    EXPECT_EQ(partial_files(dir.path()), 1u) << w.name;
    (void)!::write(go[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (const int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
    if (w.before == nullptr) fs::remove(target);
    EXPECT_TRUE(w.write(target, "{\"after\": 1}\n", [] {})) << w.name;
    EXPECT_EQ(partial_files(dir.path()), 0u) << w.name;
  }
}

}  // namespace
}  // namespace kw::api::killed_user_file_writes_test
