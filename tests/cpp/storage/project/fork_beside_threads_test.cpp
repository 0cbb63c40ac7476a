// A child forked while other threads of its parent draw UUIDs and random names, ask whether a
// path is flushed, hold temporary directories, use the process's caches, read zones or start
// threads finds every lock those need free: a lock a
// parent thread held at the fork would stay held in the child for good.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <date/tz.h>

#include "contract/uuid/uuid.h"
#include "contract/uuid/uuid_many.h"
#include "rel/functions/mixed_item_set.h"
#include "rel/temporal/time_zone.h"
#include "runtime/thread_start.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/written_bytes.h"
#include "storage/embeddings/listed_space_cache.h"
#include "storage/project/file_io.h"
#include "storage/project/machine_files.h"
#include "storage/project/project_test_util.h"
#include "storage/properties/property_identities.h"
#include "storage/workspace/graph_workspace.h"
#include "storage/workspace/workspace_rollback.h"

namespace kw::storage::fork_beside_threads_test {
namespace {

using testing::TempDir;

TEST(ForkBesideThreadsTest, AChildForkedBesideBusyThreadsFindsEveryLockFree) {
  TempDir dir;
  std::shared_ptr<arrow::Array> list;
  arrow::Int64Builder items;
  ASSERT_TRUE(items.Append(1).ok() && items.Finish(&list).ok());
  // With both its files, a space's lookup takes the listed spaces' lock and the listing file's.
  testing::write_file(dir.path() / "space" / "space.json", "{}");
  testing::write_file(dir.path() / "space" / "active.json", "{}");
  std::filesystem::create_directories(dir.path() / "workspace");
  std::vector<std::string> zones;
  for (const date::time_zone& zone : date::get_tzdb().zones) zones.emplace_back(zone.name());
  ASSERT_FALSE(zones.empty());
  std::atomic<size_t> next_zone{0};
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"a v7 UUID", [] { (void)Uuid::new_v7(); }},
      {"v7 UUIDs at once",
       [] {
         std::array<uint8_t, 64> bytes{};
         fill_uuids_v7(bytes);
       }},
      {"random bytes",
       [] {
         std::array<uint8_t, 24> bytes{};
         fill_random(bytes);
       }},
      {"a scratch name", [] { (void)random_alphanumerics(12); }},
      {"a volatile tree", [&] { const VolatileTree tree(dir.path() / "volatile"); }},
      {"a flush's question", [&] { (void)durable_path(dir.path() / "a"); }},
      {"the decoded file cache", [] { DecodedFileCache::shared().forget("/nowhere"); }},
      {"the property identity cache",
       [&] { (void)PropertyIdentityCache::shared().find(dir.path() / "t", TableFileStamp{}); }},
      {"the written bytes", [] { forget_written_bytes("/nowhere"); }},
      {"the live temporary directories",
       [&] { const TemporaryDirectory held(dir.path() / "never-made"); }},
      // The list is made once, before the threads: this asks about its sets, not Arrow's
      // allocator.
      {"a constant list's sets", [&] { (void)rel::mixed_item_set_of(list); }},
      {"the listed spaces",
       [&] {
         (void)find_listed_space(dir.path(), dir.path() / "space", Sha256Digest{});
       }},
      // Past the zone's compiled transitions, where its closing rule is read and kept.
      {"a zone's closing rule",
       [] { (void)rel::zone_offset_at_utc(int64_t{4'102'444'800}, "Europe/Berlin"); }},
      {"a rollback's shared copy",
       [&] { (void)WorkspaceRollback::capture(dir.path() / "workspace"); }},
      // Each zone's own rules are read on first use: the threads go on to zones not read yet.
      {"a zone's first read",
       [&] {
         const std::string& zone = zones[next_zone.fetch_add(1) % zones.size()];
         (void)rel::zone_offset_at_utc(0, zone);
       }},
      // A start a fork meets halfway leaves the child a stack it cannot reuse.
      {"a thread's start",
       [] {
         pthread_t thread;
         if (runtime::start_thread(thread, 0, [] {}) == 0) ::pthread_join(thread, nullptr);
       }},
  };
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> busy;
    for (int t = 0; t < 4; ++t) {
      busy.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          for (const Case& c : cases) c.run();
        }
      });
    }
    std::vector<std::string> stuck;
    for (int child = 0; child < 150 && stuck.size() < 3; ++child) {
      int progress[2];
      if (::pipe(progress) != 0) {
        ADD_FAILURE() << "no pipe";
        break;
      }
      const int status = testing::run_in_child([&] {
        ::close(progress[0]);
        // A child that waits for good is killed: its last step names the lock.
        ::alarm(10);
        for (size_t i = 0; i < cases.size(); ++i) {
          const auto step = static_cast<unsigned char>(i);
          if (::write(progress[1], &step, 1) != 1) return 2;
          cases[i].run();
        }
        return 0;
      });
      ::close(progress[1]);
      unsigned char last = 0;
      unsigned char step = 0;
      while (::read(progress[0], &step, 1) == 1) last = step;
      ::close(progress[0]);
      if (status != 0) {
        stuck.push_back(std::string(cases[last].name) + " (status " + std::to_string(status) +
                        ")");
      }
    }
    stop.store(true);
    EXPECT_EQ(stuck, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kw::storage::fork_beside_threads_test
