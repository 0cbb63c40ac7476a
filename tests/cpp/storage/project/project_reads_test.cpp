// Every read of a project file opens only a regular file without blocking: a fifo that a writer
// keeps open (so a blocking read would wait forever) is refused with the reader's own message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "storage/project/publication/participants.h"
#include "storage/project/recovery_test_util.h"

namespace kw::storage::project_reads_test {
namespace {

namespace fs = std::filesystem;

// The fifo replaces `path` and stays open for writing while `read` runs in a child that an
// alarm ends if it blocks; returns the child's status (0 when `read` gave `message`).
int read_through_fifo(const fs::path& path, const std::function<KwError()>& read,
                      const std::string& message) {
  fs::remove_all(path);
  if (::mkfifo(path.c_str(), 0644) != 0) return -1;
  const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const int status = testing::run_in_child([&] {
    ::alarm(20);
    return read().message() == message ? 0 : 1;
  });
  ::close(writer);
  return status;
}

TEST(ProjectReadsTest, FifosAreRefusedWithoutBlocking) {
  struct Case {
    const char* name;
    std::string relative;  // "{g}" stands for the current generation's directory
    std::string message;
  };
  const Case cases[] = {
      {"FORMAT", "FORMAT", "project root does not contain the supported FORMAT marker"},
      {"CURRENT", "CURRENT", "CURRENT is missing, linked, oversized, or unreadable"},
      {"lease", "{g}/lease.lock", "selected generation lease is missing or invalid"},
      {"manifest", "{g}/manifest.json", "selected generation manifest is missing or invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryScratchDir dir;
    auto created = create_project_layout(dir.path(), true, std::nullopt);
    ASSERT_TRUE(created) << created.error();
    std::string relative = c.relative;
    if (relative.starts_with("{g}")) {
      relative.replace(0, 3, "generations/" + uuid_text(created->generation_uuid));
    }
    const fs::path root = created->root;
    created = fail(KwError::storage("released"));
    const auto open = [&] {
      auto opened = open_project_current(root);
      return opened ? KwError::storage("opened") : opened.error();
    };
    EXPECT_EQ(read_through_fifo(root / relative, open, c.message), 0);
  }
}

TEST(ProjectReadsTest, ParticipantFifoIsRefusedWithoutBlocking) {
  testing::MemoryScratchDir dir;
  auto created = create_project_layout(dir.path(), true, std::nullopt);
  ASSERT_TRUE(created) << created.error();
  auto published = testing::publish_request(created->root, testing::request_with("rows"));
  ASSERT_TRUE(published) << published.error();
  auto handle = open_project_current(created->root);
  ASSERT_TRUE(handle) << handle.error();
  const fs::path participant =
      handle->generation_dir / "participants" / "knowledge" / "assertions.parquet";
  const auto read = [&] {
    auto loaded = find_participant(*handle, "knowledge", "assertions");
    return loaded ? KwError::storage("read") : loaded.error();
  };
  EXPECT_EQ(read_through_fifo(participant, read, "participant is missing, linked, or unreadable"),
            0);
}

}  // namespace
}  // namespace kw::storage::project_reads_test
