#include "contract/thread_storage.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

// The C library's lookup of a module's thread-local block, which gives the calling thread its
// block first when it has none yet (the same call compiled code makes on first touch).
extern "C" void* __tls_get_addr(void* index);

namespace kw {

namespace {

thread_local volatile int t_warmed = 0;

struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};

// Enough for every module with thread-local storage a process of ours loads; more are left cold.
constexpr size_t kMaxTlsModules = 256;

struct TlsModules {
  size_t count = 0;
  size_t ids[kMaxTlsModules];
  // What the C library asks its allocator for when it gives a thread this module's block: the
  // block, and room to align it where malloc's own alignment is not enough.
  size_t bytes[kMaxTlsModules];
};

int note_tls_module(dl_phdr_info* info, size_t, void* data) {
  auto* modules = static_cast<TlsModules*>(data);
  if (info->dlpi_tls_modid == 0 || modules->count >= kMaxTlsModules) return 0;
  size_t bytes = 0;
  for (size_t i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_TLS) continue;
    bytes = header.p_memsz;
    if (header.p_align > alignof(std::max_align_t)) bytes += header.p_align;
  }
  modules->ids[modules->count] = info->dlpi_tls_modid;
  modules->bytes[modules->count] = bytes;
  ++modules->count;
  return 0;
}

// The blocks are taken once the module list is released: taking one may need the loader's
// locks again.
void list_tls_modules(TlsModules& modules) { ::dl_iterate_phdr(&note_tls_module, &modules); }

void take_tls_block(size_t module) {
  TlsIndex index{module, 0};
  static_cast<void>(__tls_get_addr(&index));
}

// Every loaded module's block, not only ours: Arrow's libraries and the C++ runtime's are touched
// first by whatever task a pool thread runs, which may be the first to meet a refused allocation.
void take_every_tls_block() {
  TlsModules modules;
  list_tls_modules(modules);
  for (size_t i = 0; i < modules.count; ++i) take_tls_block(modules.ids[i]);
}

// Every block, each only after an allocation of its size was granted and handed back just
// before: a refusal comes here, where it can be answered, rather than inside the C library. The
// blocks are asked for all at once first, as the largest (a numerical library's, of a hundred
// KiB and more) are mapped on their own and need room beside the arena's. False, with nothing
// thread-local touched, when one is refused.
bool take_every_tls_block_if_granted() {
  TlsModules modules;
  list_tls_modules(modules);
  void* granted[kMaxTlsModules];
  for (size_t i = 0; i < modules.count; ++i) {
    granted[i] = std::malloc(std::max<size_t>(modules.bytes[i], 1));
    if (granted[i] == nullptr) {
      for (size_t j = 0; j < i; ++j) std::free(granted[j]);
      return false;
    }
  }
  for (size_t i = 0; i < modules.count; ++i) {
    std::free(granted[i]);
    take_tls_block(modules.ids[i]);
  }
  return true;
}

// Room for the pages the C library maps for a thread's first allocations when no arena can be
// made for it (a MiB at once), beside the blocks mapped on their own.
size_t reserve_bytes() {
  TlsModules modules;
  list_tls_modules(modules);
  size_t bytes = size_t{1} << 20;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t i = 0; i < modules.count; ++i) bytes += (modules.bytes[i] / page + 2) * page;
  return bytes;
}

}  // namespace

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

void warm_thread_storage() {
  t_warmed = 1;
  take_every_tls_block();
  static_cast<void>(std::uncaught_exceptions());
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
  // Another thread may have taken the room back meanwhile; nothing thread-local is touched
  // before the blocks are granted (not even this module's own flag).
  if (!take_every_tls_block_if_granted()) return false;
  t_warmed = 1;
  static_cast<void>(std::uncaught_exceptions());
  return true;
}

ThreadStorageReserve reserve_thread_storage_or_throw() {
  ThreadStorageReserve reserve;
  if (!reserve.held()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return reserve;
}

}  // namespace kw
