#include "contract/thread_storage.h"

#include <sys/mman.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace kw {

namespace {

thread_local volatile int t_warmed = 0;

// Room for the pages the C library maps for a thread's first allocations when no arena can be
// made for it: its cache, this engine's storage and the C++ runtime's.
constexpr size_t kReserveBytes = size_t{1} << 20;

}  // namespace

void warm_thread_storage() {
  t_warmed = 1;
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
