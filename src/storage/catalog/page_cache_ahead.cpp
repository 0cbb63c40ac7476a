#include "storage/catalog/page_cache_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace kw::storage {
namespace {

// Small files never start the threads; a large one has this much made ahead of its writer, in
// pieces the threads take in turn.
constexpr uint64_t kStartAfter = uint64_t{64} << 20;
constexpr uint64_t kAhead = uint64_t{64} << 20;
constexpr uint64_t kPiece = uint64_t{4} << 20;
constexpr size_t kThreads = 3;

}  // namespace

PageCacheAhead::PageCacheAhead(int fd) : fd_(fd) {}

PageCacheAhead::~PageCacheAhead() { stop(); }

void PageCacheAhead::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void PageCacheAhead::wrote(uint64_t written) {
  if (broken_ || written < kStartAfter) return;
  const uint64_t target = written + kAhead;
  if (target > extended_) {
    // Read-ahead makes pages only inside the file: its length runs ahead of the writer, which
    // writes over those pages, and `finish` gives the file its real length.
    const uint64_t length = target + kAhead;
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      broken_ = true;
      return;
    }
    extended_ = length;
  }
  if (!started_) {
    started_ = true;
    {
      const std::lock_guard lock(mutex_);
      next_ = written;
    }
    try {
      for (size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { prepare_loop(); });
    } catch (const std::system_error&) {
      // Fewer threads, or none: the writer makes what they do not.
    }
  }
  {
    const std::lock_guard lock(mutex_);
    // Pieces behind the writer would only be made for nothing.
    next_ = std::max(next_, written);
    limit_ = std::max(limit_, target);
  }
  changed_.notify_all();
}

void PageCacheAhead::prepare_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || next_ < limit_; });
    if (stopping_) return;
    const uint64_t from = next_;
    const uint64_t size = std::min(kPiece, limit_ - from);
    next_ += size;
    lock.unlock();
    // A hint: pages it cannot make are made by the write.
    (void)::posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(size),
                          POSIX_FADV_WILLNEED);
    lock.lock();
  }
}

bool PageCacheAhead::finish(uint64_t length) {
  stop();
  if (extended_ == 0) return true;
  return ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

}  // namespace kw::storage
