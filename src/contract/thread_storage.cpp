#include "contract/thread_storage.h"

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "contract/fork_safe_mutex.h"

namespace kw {

namespace {

thread_local volatile int t_warmed = 0;

// Enough for every module with thread-local storage a process of ours loads; more are left cold.
constexpr size_t kMaxTlsModules = 256;

struct TlsModule {
  size_t id;
  const void* image;  // the values the block starts with, then zeros up to `bytes`
  size_t image_bytes;
  size_t bytes;
  size_t align;
  bool taken;  // this thread has its block already
};

struct TlsModules {
  size_t count = 0;
  TlsModule modules[kMaxTlsModules];
};

int note_tls_module(dl_phdr_info* info, size_t, void* data) {
  auto* list = static_cast<TlsModules*>(data);
  if (info->dlpi_tls_modid == 0 || list->count >= kMaxTlsModules) return 0;
  TlsModule module{info->dlpi_tls_modid, nullptr, 0, 0, 1, info->dlpi_tls_data != nullptr};
  for (size_t i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_TLS) continue;
    module.image = reinterpret_cast<const void*>(info->dlpi_addr + header.p_vaddr);
    module.image_bytes = header.p_filesz;
    module.bytes = header.p_memsz;
    module.align = std::max<size_t>(header.p_align, 1);
  }
  list->modules[list->count++] = module;
  return 0;
}

// The C library reads its list of modules under a lock that a fork neither takes nor resets: a
// fork while another thread reads it would leave the child's first read (its first thread start)
// waiting for good. So every read of ours is held apart from forks; null only while the library
// is still loading, before any thread of ours can run beside a fork.
ForkSafeMutex* const g_module_list_read = new ForkSafeMutex(ForkSafeMutex::Order::kInnermost);

// The blocks are taken once the module list is released: taking one may need the loader's
// locks again.
void list_tls_modules(TlsModules& list) {
  const auto apart = g_module_list_read == nullptr
                         ? std::unique_lock<ForkSafeMutex>()
                         : std::unique_lock<ForkSafeMutex>(*g_module_list_read);
  ::dl_iterate_phdr(&note_tls_module, &list);
}

// What the C library asks its allocator for when it gives a thread a module's block: the block,
// and room to align it where malloc's own alignment is not enough.
size_t block_allocation(const TlsModule& module) {
  const bool malloc_aligned = (module.align & (module.align - 1)) == 0 &&
                              module.align <= alignof(std::max_align_t);
  return std::max<size_t>(module.bytes + (malloc_aligned ? 0 : module.align - 1), 1);
}

// The C library's lookup of a module's thread-local block, which gives the calling thread its
// block first when it has none yet (the same call compiled code makes on first touch).
extern "C" void* __tls_get_addr(void* index);

struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};

void take_tls_block(size_t module) {
  TlsIndex index{module, 0};
  static_cast<void>(__tls_get_addr(&index));
}

#if defined(__x86_64__) && defined(__GLIBC__)

// The C library's per-thread table of blocks, one entry per module id; the word before entry 1
// counts the entries, and an entry whose block was never given points at all ones. The table
// sits one word into the thread's control block.
struct DtvEntry {
  void* block;
  void* to_free;  // what the C library frees when the thread ends or the module is unloaded
};

DtvEntry* thread_dtv() {
  DtvEntry* dtv;
  asm volatile("movq %%fs:8, %0" : "=r"(dtv));
  return dtv;
}

// Every block this thread lacks, from allocations of our own that a refusal can answer, filled
// as the C library fills them and put where it looks: the C library, which can only end the
// process when its own allocation is refused, then finds each block given. Granting an
// allocation and handing it back just before the C library asks for its own would not do: any
// other thread may take that room in between. False, with nothing installed or thread-local
// touched, when one is refused or the table has no entry for a module.
bool take_every_tls_block_if_granted() {
  TlsModules list;
  list_tls_modules(list);
  // A module loaded since this thread's table was last brought up to date has no entry in it
  // yet: a lookup of a block the thread has (the C library's own, at least) brings the table up
  // to date and gives no block. A table too short grows then, from room granted just before.
  const auto lacking = std::find_if(list.modules, list.modules + list.count,
                                    [](const TlsModule& m) { return !m.taken; });
  const auto held = std::find_if(list.modules, list.modules + list.count,
                                 [](const TlsModule& m) { return m.taken; });
  if (lacking != list.modules + list.count && held != list.modules + list.count) {
    size_t top = 0;
    for (size_t i = 0; i < list.count; ++i) top = std::max(top, list.modules[i].id);
    if (top > reinterpret_cast<const size_t*>(thread_dtv())[-2]) {
      // The C library's new table: an entry per module and a few to spare, and two words.
      void* room = std::malloc((top + 16) * sizeof(DtvEntry));
      if (room == nullptr) return false;
      std::free(room);
    }
    take_tls_block(held->id);
  }
  DtvEntry* const dtv = thread_dtv();
  const size_t entries = reinterpret_cast<const size_t*>(dtv)[-2];
  void* const unallocated = reinterpret_cast<void*>(~uintptr_t{0});
  void* granted[kMaxTlsModules] = {};
  bool refused = false;
  for (size_t i = 0; i < list.count && !refused; ++i) {
    const TlsModule& module = list.modules[i];
    if (module.taken) continue;
    if (module.id > entries || dtv[module.id].block != unallocated) {
      refused = true;
      break;
    }
    granted[i] = std::malloc(block_allocation(module));
    refused = granted[i] == nullptr;
  }
  if (refused) {
    for (void* block : granted) std::free(block);
    return false;
  }
  for (size_t i = 0; i < list.count; ++i) {
    if (granted[i] == nullptr) continue;
    const TlsModule& module = list.modules[i];
    const uintptr_t at = reinterpret_cast<uintptr_t>(granted[i]);
    auto* block = reinterpret_cast<unsigned char*>((at + module.align - 1) & ~(module.align - 1));
    std::memcpy(block, module.image, module.image_bytes);
    std::memset(block + module.image_bytes, 0, module.bytes - module.image_bytes);
    dtv[module.id] = DtvEntry{block, granted[i]};
  }
  return true;
}

#else

// Elsewhere the blocks are taken right after allocations of their sizes were granted and handed
// back: a refusal is answered here, though another thread may still take that room in between.
bool take_every_tls_block_if_granted() {
  TlsModules list;
  list_tls_modules(list);
  void* granted[kMaxTlsModules];
  for (size_t i = 0; i < list.count; ++i) {
    granted[i] = std::malloc(block_allocation(list.modules[i]));
    if (granted[i] == nullptr) {
      for (size_t j = 0; j < i; ++j) std::free(granted[j]);
      return false;
    }
  }
  for (size_t i = 0; i < list.count; ++i) {
    std::free(granted[i]);
    take_tls_block(list.modules[i].id);
  }
  return true;
}

#endif

// Room for the pages the C library maps for a thread's first allocations when no arena can be
// made for it (a MiB at once), beside the blocks mapped on their own.
size_t reserve_bytes() {
  TlsModules modules;
  list_tls_modules(modules);
  size_t bytes = size_t{1} << 20;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t i = 0; i < modules.count; ++i) {
    bytes += (block_allocation(modules.modules[i]) / page + 2) * page;
  }
  return bytes;
}

// This module's thread-locals with destructors are recorded here when first constructed, not
// with the C library, which allocates a record for each and ends the process when it cannot.
// The records live in this module's own block, which a thread takes with its storage, and run
// at the thread's end from a thread-specific key set at the same time.
struct ThreadExitCall {
  void (*run)(void*);
  void* object;
};
constexpr size_t kThreadExitCalls = 128;
thread_local ThreadExitCall t_exit_calls[kThreadExitCalls];
thread_local size_t t_exit_count = 0;

void run_thread_exit_calls(void*) {
  // Last constructed, first destroyed; a destructor may construct another thread-local.
  while (t_exit_count > 0) {
    const ThreadExitCall call = t_exit_calls[--t_exit_count];
    call.run(call.object);
  }
}

struct ThreadExitKey {
  pthread_key_t key{};
  bool made = false;
};

const ThreadExitKey& thread_exit_key() {
  static const ThreadExitKey key = [] {
    ThreadExitKey made;
    made.made = ::pthread_key_create(&made.key, &run_thread_exit_calls) == 0;
    return made;
  }();
  return key;
}

// Whether this thread's thread-locals are destroyed from the key: setting it may need memory
// once a process has made many keys.
bool thread_exit_key_set() {
  const ThreadExitKey& key = thread_exit_key();
  if (!key.made) return false;
  if (::pthread_getspecific(key.key) != nullptr) return true;
  return ::pthread_setspecific(key.key, &t_exit_count) == 0;
}

}  // namespace

}  // namespace kw

extern "C" int __cxa_thread_atexit_impl(void (*run)(void*), void* object, void* module);

// Calls from this module resolve here before the C++ runtime's own, which hands every record to
// the C library.
extern "C" int __cxa_thread_atexit(void (*run)(void*), void* object, void* module) noexcept {
  using namespace kw;
  if (t_exit_count < kThreadExitCalls && thread_exit_key_set()) {
    t_exit_calls[t_exit_count++] = ThreadExitCall{run, object};
    return 0;
  }
  return __cxa_thread_atexit_impl(run, object, module);
}

namespace kw {

void prepare_process_unwinding() {
  static const bool prepared = [] {
    // An exception through `pthread_once` has the C library load its unwinder link, which then
    // stays for the life of the process.
    std::once_flag once;
    try {
      std::call_once(once, [] { throw 0; });
    } catch (int) {
    }
    return true;
  }();
  static_cast<void>(prepared);
}

bool take_thread_storage() {
  // Nothing thread-local is touched before the blocks are given (not even this module's flag).
  if (!take_every_tls_block_if_granted() || !thread_exit_key_set()) return false;
  t_warmed = 1;
  static_cast<void>(std::uncaught_exceptions());
  return true;
}

size_t thread_storage_bytes() { return reserve_bytes(); }

ThreadStorageReserve::ThreadStorageReserve() {
  const size_t bytes = reserve_bytes();
  void* base = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                      0);
  if (base != MAP_FAILED) {
    base_ = base;
    bytes_ = bytes;
  }
}

ThreadStorageReserve::~ThreadStorageReserve() { release(); }

ThreadStorageReserve::ThreadStorageReserve(ThreadStorageReserve&& other) noexcept
    : base_(other.base_), bytes_(other.bytes_) {
  other.base_ = nullptr;
}

void ThreadStorageReserve::release() {
  if (base_ == nullptr) return;
  ::munmap(base_, bytes_);
  base_ = nullptr;
}

bool ThreadStorageReserve::release_and_warm() {
  release();
  // Another thread may have taken the room back meanwhile: then the blocks are refused here.
  return take_thread_storage();
}

ThreadStorageReserve reserve_thread_storage_or_throw() {
  ThreadStorageReserve reserve;
  if (!reserve.held()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return reserve;
}

namespace {

struct PthreadStart {
  std::function<void()> body;
  ThreadStorageReserve reserve;
  std::mutex mu;
  std::condition_variable changed;
  int state = 0;  // 0 starting, 1 warmed, 2 refused
};

void* pthread_entry(void* arg) {
  auto* start = static_cast<PthreadStart*>(arg);
  const bool warmed = start->reserve.release_and_warm();
  // The body is taken before the starter is told: the starter's frame holds `start`.
  std::function<void()> body = warmed ? std::move(start->body) : nullptr;
  {
    const std::lock_guard lock(start->mu);
    start->state = warmed ? 1 : 2;
    start->changed.notify_all();
  }
  if (body) body();
  return nullptr;
}

}  // namespace

int start_pthread_with_storage(pthread_t& thread, size_t stack_bytes, std::function<void()> body) {
  PthreadStart start{std::move(body), {}, {}, {}, 0};
  if (!start.reserve.held()) return EAGAIN;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return EAGAIN;
  pthread_attr_setstacksize(&attr, stack_bytes);
  const int rc = pthread_create(&thread, &attr, &pthread_entry, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  std::unique_lock lock(start.mu);
  start.changed.wait(lock, [&] { return start.state != 0; });
  if (start.state == 2) {
    lock.unlock();
    pthread_join(thread, nullptr);
    return EAGAIN;
  }
  return 0;
}

}  // namespace kw
