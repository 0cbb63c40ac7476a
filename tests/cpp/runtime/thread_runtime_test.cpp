#include "runtime/side_thread.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_start.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_data_dir.h"

namespace kw::runtime {
namespace {

std::filesystem::path beside_tests(const char* name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// Runs `body` on a thread the engine starts, and waits for it to end.
void on_started_thread(std::function<void()> body) {
  pthread_t thread;
  ASSERT_EQ(start_thread(thread, 0, std::move(body)), 0);
  ::pthread_join(thread, nullptr);
}

// What a thread-local's destructor saw: the order destructors ran in, one digit each.
std::atomic<int> g_destroyed{0};

struct Destroyed {
  explicit Destroyed(int digit) : digit(digit) {}
  ~Destroyed() { g_destroyed = g_destroyed * 10 + digit; }
  int digit;
};

// Constructs another thread-local while destroyed, which must be destroyed in turn.
struct ConstructsOnDestruction {
  ~ConstructsOnDestruction() {
    thread_local Destroyed late(9);
    g_destroyed = g_destroyed * 10 + 5;
  }
};

// Thread-locals are destroyed when their thread ends, the last constructed first, also those
// constructed by a destructor and more than a handful.
TEST(ThreadRuntimeTest, ThreadLocalsAreDestroyedWhenTheirThreadEnds) {
  struct Case {
    const char* name;
    int extra;  // thread-locals beyond the three below; -1: one constructed while destroying
    int destroyed;
  };
  const Case cases[] = {{"three", 0, 321}, {"destroyed while destroying", -1, 32159},
                        {"two hundred more", 200, 321}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_destroyed = 0;
    std::atomic<int> extra_destroyed{0};
    on_started_thread([&] {
      if (c.extra < 0) {
        thread_local ConstructsOnDestruction constructs;
        static_cast<void>(&constructs);
      }
      thread_local Destroyed first(1);
      thread_local Destroyed second(2);
      if (c.extra > 0) {
        struct Counted {
          std::atomic<int>* count = nullptr;
          ~Counted() {
            if (count != nullptr) ++*count;
          }
        };
        thread_local Counted many[200];
        for (auto& counted : many) counted.count = &extra_destroyed;
      }
      thread_local Destroyed third(3);
      static_cast<void>(&first);
      static_cast<void>(&second);
      static_cast<void>(&third);
    });
    EXPECT_EQ(g_destroyed.load(), c.destroyed);
    EXPECT_EQ(extra_destroyed.load(), c.extra > 0 ? 200 : 0);
  }
}

// The main thread's thread-locals are destroyed when the process exits, as any thread's are.
TEST(ThreadRuntimeTest, TheMainThreadsThreadLocalsAreDestroyedAtExit) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    struct Prints {
      int fd;
      ~Prints() { static_cast<void>(::write(fd, "destroyed", 9)); }
    };
    thread_local Prints prints{out[1]};
    static_cast<void>(&prints);
    std::exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[32];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(said, "destroyed");
}

// A library with thread-local storage loaded and unloaded by one thread while the engine starts
// threads and runs pool work on another: nothing of the engine's keeps a view of a library's
// storage that its unloading takes away.
TEST(ThreadRuntimeTest, ALibraryWithThreadLocalsComesAndGoesBesideThreadStarts) {
  // A copy under a path of its own, so that its unloading is not held back by the tests' own.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kw_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto copy = dir / "libkw_test_tls_module_copy.so";
  std::filesystem::copy_file(beside_tests("libkw_test_tls_module.so"), copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::atomic<bool> stop{false};
  std::atomic<int> unloads{0};
  std::atomic<int> wrong{0};
  pthread_t loader;
  ASSERT_EQ(start_thread(loader, 0, [&] {
              while (!stop.load()) {
                void* handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
                if (handle == nullptr) continue;
                auto* counter =
                    reinterpret_cast<int* (*)()>(::dlsym(handle, "kw_test_tls_counter"));
                if (counter != nullptr && *counter() != 41) ++wrong;
                ::dlclose(handle);
                ++unloads;
              }
            }),
            0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int starts = 0;
  while (std::chrono::steady_clock::now() < until) {
    on_started_thread([] {});
    std::vector<SideThread> side;
    for (int i = 0; i < 4; ++i) side.emplace_back([] { thread_local int touched = 1; ++touched; });
    ++starts;
  }
  stop = true;
  ::pthread_join(loader, nullptr);
  std::filesystem::remove_all(dir);
  EXPECT_GT(unloads.load(), 0);
  EXPECT_GT(starts, 0);
  EXPECT_EQ(wrong.load(), 0);
}

// A library with static thread-local storage loaded after the pool's threads started: each of
// them finds the one value the library's code wrote where a lookup through dlsym finds it.
TEST(ThreadRuntimeTest, AStaticThreadLocalLoadedAfterThePoolStartedIsOneValuePerThread) {
  keep_idle_pool_threads(6);
  void* handle = ::dlopen(beside_tests("libkw_test_static_tls_module.so").c_str(),
                          RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto* write = reinterpret_cast<void (*)(int)>(::dlsym(handle, "kw_static_tls_write"));
  ASSERT_NE(write, nullptr);
  // Every pool thread at once: each task waits until all have started, so no two share one.
  const size_t threads = pool_thread_count();
  std::mutex mu;
  std::condition_variable all_in;
  size_t arrived = 0;
  std::vector<std::string> wrong;
  {
    std::vector<SideThread> side;
    for (size_t i = 0; i < threads; ++i) {
      side.emplace_back([&, i] {
        const int before = *static_cast<int*>(::dlsym(handle, "kw_static_tls_value"));
        write(100 + static_cast<int>(i));
        const int after = *static_cast<int*>(::dlsym(handle, "kw_static_tls_value"));
        std::unique_lock lock(mu);
        if (before != 7 || after != 100 + static_cast<int>(i)) {
          wrong.push_back(std::to_string(i) + ": " + std::to_string(before) + " then " +
                          std::to_string(after));
        }
        ++arrived;
        all_in.notify_all();
        all_in.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == threads; });
      });
    }
  }
  EXPECT_EQ(arrived, threads);
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// Every thread of the engine starts through the one start function, which keeps starts apart
// from forks: a start elsewhere in the engine's sources would bypass it.
TEST(ThreadRuntimeTest, NoThreadStartsOutsideTheOneStartFunction) {
  const auto src = test_data_dir().parent_path().parent_path() / "src";
  ASSERT_TRUE(std::filesystem::is_directory(src)) << src;
  const std::regex start(R"(std::thread\b|std::jthread\b|\bpthread_create\b)");
  const auto allowed = std::filesystem::path("runtime") / "thread_start.cpp";
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    const auto rel = std::filesystem::relative(entry.path(), src);
    if (rel == allowed) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (std::regex_search(line, start)) {
        found.push_back(rel.string() + ":" + std::to_string(number));
      }
    }
  }
  EXPECT_EQ(found, std::vector<std::string>{});
}

// A pool thread is kept: work after the first runs on a thread the pool already holds.
TEST(ThreadRuntimeTest, ThePoolKeepsItsThreads) {
  keep_idle_pool_threads(2);
  const size_t before = pool_thread_count();
  for (int i = 0; i < 20; ++i) SideThread([] {}).join();
  EXPECT_EQ(pool_thread_count(), before);
}

}  // namespace
}  // namespace kw::runtime
