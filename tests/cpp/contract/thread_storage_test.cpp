#include "contract/thread_storage.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kw {
namespace {

// A test module: its block is given lazily, as a module's loaded at run time.
struct TestTlsModule {
  unsigned char* (*set)();
  int* (*counter)();
  unsigned char* (*zeroed)();
  size_t id = 0;
};

TestTlsModule load_test_module(const char* name) {
  const auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << ::dlerror();
  TestTlsModule m{reinterpret_cast<unsigned char* (*)()>(::dlsym(handle, "kw_test_tls_set")),
                  reinterpret_cast<int* (*)()>(::dlsym(handle, "kw_test_tls_counter")),
                  reinterpret_cast<unsigned char* (*)()>(::dlsym(handle, "kw_test_tls_zeroed"))};
  ::dlinfo(handle, RTLD_DI_TLS_MODID, &m.id);
  return m;
}

const TestTlsModule& test_module() {
  static const TestTlsModule module = load_test_module("libkw_test_tls_module.so");
  return module;
}

struct ThreadBlocks {
  size_t missing = 0;          // modules with thread-local storage this thread has no block of
  void* test_block = nullptr;  // this thread's block of the test module, as the C library sees it
  size_t test_module_id = 0;
};

// Reads the C library's view without giving any block.
ThreadBlocks blocks_of_this_thread(size_t test_module_id = test_module().id) {
  ThreadBlocks blocks{0, nullptr, test_module_id};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* b = static_cast<ThreadBlocks*>(data);
        if (info->dlpi_tls_modid == 0) return 0;
        if (info->dlpi_tls_data == nullptr) ++b->missing;
        if (info->dlpi_tls_modid == b->test_module_id) b->test_block = info->dlpi_tls_data;
        return 0;
      },
      &blocks);
  return blocks;
}

// What a thread sees of the test module's storage once it has its block, however given: the
// start values, zeros, the alignment, and the block the C library itself answers with.
void expect_fresh_test_block() {
  const TestTlsModule& m = test_module();
  unsigned char* set = m.set();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(set) % 64, 0u);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(set[i], i < 13 ? i + 1 : 0) << "byte " << i;
  EXPECT_EQ(*m.counter(), 41);
  const unsigned char* zeroed = m.zeroed();
  for (size_t i = 0; i < 256 * 1024; ++i) ASSERT_EQ(zeroed[i], 0) << "byte " << i;
  ++*m.counter();
  set[0] = 99;
  EXPECT_EQ(*m.counter(), 42);
  const ThreadBlocks after = blocks_of_this_thread();
  ASSERT_NE(after.test_block, nullptr);
  EXPECT_LE(reinterpret_cast<uintptr_t>(after.test_block), reinterpret_cast<uintptr_t>(set));
}

// A thread given its storage by the engine holds a block of every module, made as the C library
// would make it and used by it, so that the C library never allocates one (where a refusal ends
// the process); and the thread ends with the C library freeing them as its own. Each way is run
// on many threads, so that a block freed wrongly at a thread's end shows.
TEST(ThreadStorageTest, AThreadGivenItsStorageHoldsEveryBlockAsTheCLibraryWouldMakeIt) {
  test_module();
  enum class Way { kTaken, kStdThread, kPthread, kLazily };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {{"taken on a thread of its own", Way::kTaken},
                        {"started with its storage", Way::kStdThread},
                        {"started with a stack and its storage", Way::kPthread},
                        {"left to the C library", Way::kLazily}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 40; ++round) {
      ThreadBlocks before;
      ThreadBlocks taken;
      bool took = false;
      auto body = [&] {
        taken = blocks_of_this_thread();
        expect_fresh_test_block();
      };
      switch (c.way) {
        case Way::kTaken:
          std::thread([&] {
            before = blocks_of_this_thread();
            took = take_thread_storage();
            body();
          }).join();
          ASSERT_TRUE(took);
          break;
        case Way::kStdThread:
          start_thread_with_storage<std::thread>(body).join();
          break;
        case Way::kPthread: {
          pthread_t thread;
          ASSERT_EQ(start_pthread_with_storage(thread, 1 << 20, body), 0);
          pthread_join(thread, nullptr);
          break;
        }
        case Way::kLazily:
          std::thread([&] {
            before = blocks_of_this_thread();
            body();
          }).join();
          break;
      }
      if (c.way == Way::kTaken || c.way == Way::kLazily) {
        // The fixture holds: a new thread starts without the test module's block.
        EXPECT_EQ(before.test_block, nullptr);
      }
      if (c.way != Way::kLazily) {
        EXPECT_EQ(taken.missing, 0u);
      }
    }
  }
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

// The thread-locals of the engine's code are destroyed when their thread ends, the last
// constructed first, also those constructed by a destructor and more than the thread keeps
// records of itself; their records take no memory when constructed.
TEST(ThreadStorageTest, ThreadLocalsAreDestroyedWhenTheirThreadEnds) {
  struct Case {
    const char* name;
    bool with_storage;
    int extra;  // thread-locals beyond the three below
    int destroyed;
  };
  const Case cases[] = {{"a plain thread", false, 0, 321},
                        {"a thread started with its storage", true, 0, 321},
                        {"destroyed while destroying", true, -1, 32159},
                        {"more than the thread's own records", true, 200, 321}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_destroyed = 0;
    std::atomic<int> extra_destroyed{0};
    auto body = [&] {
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
    };
    if (c.with_storage) {
      start_thread_with_storage<std::thread>(body).join();
    } else {
      std::thread(body).join();
    }
    EXPECT_EQ(g_destroyed.load(), c.destroyed);
    EXPECT_EQ(extra_destroyed.load(), c.extra > 0 ? 200 : 0);
  }
}

// Memory refused to a block leaves the thread as it was, without any block given and able to
// say so, rather than the process ended by the C library.
TEST(ThreadStorageTest, ABlockRefusedItsMemoryLeavesTheThreadWithoutStorage) {
  test_module();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const TestTlsModule large = load_test_module("libkw_test_tls_large_module.so");
    int answer = 0;
    std::thread waiting([&] {
      // The cap is set while this thread waits: its stack is there, its blocks are not.
      while (__atomic_load_n(&answer, __ATOMIC_ACQUIRE) == 0) ::usleep(1000);
      const bool took = take_thread_storage();
      const ThreadBlocks blocks = blocks_of_this_thread(large.id);
      __atomic_store_n(&answer, took ? 2 : blocks.test_block == nullptr ? 3 : 4,
                       __ATOMIC_RELEASE);
    });
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) ::_exit(10);
    std::fclose(statm);
    const rlim_t size = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE);
    const rlimit cap{size + 64 * 1024, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(11);
    __atomic_store_n(&answer, 1, __ATOMIC_RELEASE);
    while (__atomic_load_n(&answer, __ATOMIC_ACQUIRE) == 1) ::usleep(1000);
    const int got = __atomic_load_n(&answer, __ATOMIC_ACQUIRE);
    waiting.join();
    ::_exit(got);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 3) << "2: taken beyond the cap, 4: given though refused";
}

// A thread that took its storage takes that of a module loaded afterwards too: its table of
// blocks, made before the module was there, is brought up to date rather than the thread
// refused its storage for good.
TEST(ThreadStorageTest, AThreadTakesTheStorageOfAModuleLoadedAfterItTookItsOwn) {
  // A copy under a path of its own is a module the process has not loaded yet.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kw_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto copy = dir / "libkw_test_tls_module_copy.so";
  std::filesystem::copy_file(
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libkw_test_tls_module.so",
      copy, std::filesystem::copy_options::overwrite_existing);
  std::mutex mu;
  std::condition_variable changed;
  int step = 0;
  bool first = false;
  bool second = false;
  ThreadBlocks after;
  TestTlsModule loaded;
  std::thread thread([&] {
    first = take_thread_storage();
    std::unique_lock lock(mu);
    step = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return step == 2; });
    second = take_thread_storage();
    after = blocks_of_this_thread(loaded.id);
  });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return step == 1; });
    loaded = load_test_module(copy.c_str());
    step = 2;
    changed.notify_all();
  }
  thread.join();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(after.missing, 0u);
  EXPECT_NE(after.test_block, nullptr);
}

}  // namespace
}  // namespace kw
