#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "contract/cancellation.h"
#include "record_test_util.h"
#include "storage/records/git_process.h"

namespace kw::storage::git_time_limit_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ScopedTimeLimit final {
 public:
  explicit ScopedTimeLimit(const char* seconds) {
    if (const char* old = std::getenv(kGitTimeLimitVariable)) previous_ = old;
    ::setenv(kGitTimeLimitVariable, seconds, 1);
  }
  ~ScopedTimeLimit() {
    if (previous_) {
      ::setenv(kGitTimeLimitVariable, previous_->c_str(), 1);
    } else {
      ::unsetenv(kGitTimeLimitVariable);
    }
  }
  ScopedTimeLimit(const ScopedTimeLimit&) = delete;
  ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A git reading an index that is a FIFO waits until something writes to it: the run ends by the
// time limit or by the caller's cancellation, and no git is left waiting on the FIFO.
TEST(GitTimeLimitTest, AGitThatDoesNotAnswerIsStopped) {
  const TempDir dir;
  const fs::path repo = dir.path() / "repo";
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  const fs::path index = repo / ".git" / "index";
  fs::remove(index);
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  struct Case {
    std::string name;
    const char* limit;
    bool cancelled;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"time limit", "0.2", false, "KW_IO",
       "storage error: git did not answer within 0.2 s in the repository " + repo.string() +
           " and was stopped; a FIFO or device among the files git reads, or a stalled file "
           "system, keeps it waiting (KNOTWRIGHT_GIT_TIMEOUT sets how many seconds git may take)"},
      {"cancelled call", "600", true, "KW_CANCELLED", "KW_CANCELLED: operation was cancelled"},
  };
  for (const auto& c : cases) {
    const ScopedTimeLimit limit(c.limit);
    CancellationToken token;
    if (c.cancelled) token.cancel();
    const CallCancellationScope scope(&token);
    const GitOutput run = run_git(repo, {"ls-files", "-z"});
    ASSERT_TRUE(run.refused) << c.name;
    EXPECT_EQ(run.refused->code(), c.code) << c.name;
    EXPECT_EQ(run.refused->to_string(), c.message) << c.name;
    // A FIFO opens for writing without blocking only while a reader has it open or waits for it.
    const int writer = ::open(index.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(writer, -1) << c.name << ": a git still waits on the FIFO";
    EXPECT_EQ(errno, ENXIO) << c.name;
    if (writer >= 0) ::close(writer);
  }
}

}  // namespace
}  // namespace kw::storage::git_time_limit_test
