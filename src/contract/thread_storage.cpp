#include "contract/thread_storage.h"

#include <link.h>
#include <sys/mman.h>

#include <cerrno>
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
};

int note_tls_module(dl_phdr_info* info, size_t, void* data) {
  auto* modules = static_cast<TlsModules*>(data);
  if (info->dlpi_tls_modid != 0 && modules->count < kMaxTlsModules) {
    modules->ids[modules->count++] = info->dlpi_tls_modid;
  }
  return 0;
}

// Every loaded module's block, not only ours: Arrow's libraries and the C++ runtime's are touched
// first by whatever task a pool thread runs, which may be the first to meet a refused allocation.
void take_every_tls_block() {
  TlsModules modules;
  // The blocks are taken once the module list is released: taking one may need the loader's
  // locks again.
  ::dl_iterate_phdr(&note_tls_module, &modules);
  for (size_t i = 0; i < modules.count; ++i) {
    TlsIndex index{modules.ids[i], 0};
    static_cast<void>(__tls_get_addr(&index));
  }
}

// Room for the pages the C library maps for a thread's first allocations when no arena can be
// made for it: its cache, this engine's storage and the C++ runtime's.
constexpr size_t kReserveBytes = size_t{1} << 20;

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

ThreadStorageReserve::ThreadStorageReserve() {
  void* base = ::mmap(nullptr, kReserveBytes, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base != MAP_FAILED) base_ = base;
}

ThreadStorageReserve::~ThreadStorageReserve() { release(); }

ThreadStorageReserve::ThreadStorageReserve(ThreadStorageReserve&& other) noexcept
    : base_(other.base_) {
  other.base_ = nullptr;
}

void ThreadStorageReserve::release() {
  if (base_ == nullptr) return;
  ::munmap(base_, kReserveBytes);
  base_ = nullptr;
}

void ThreadStorageReserve::release_and_warm() {
  release();
  warm_thread_storage();
}

ThreadStorageReserve reserve_thread_storage_or_throw() {
  ThreadStorageReserve reserve;
  if (!reserve.held()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return reserve;
}

}  // namespace kw
