// Room in the page cache made ahead of a large sequential write, by threads beside the writer.
// A page the write is the first to touch costs it the system's allocation and zeroing of that
// page on the writer's one thread, under the file's lock; on a machine whose fresh memory is slow
// to touch that made the writer the slowest step of a large table write. Pages read in over the
// unwritten end of the file are made on other threads, so the write finds them there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/side_thread.h"

namespace kw::storage {

class PageCacheAhead final {
 public:
  // `fd` is the file being written from its start, at the descriptor's position.
  explicit PageCacheAhead(int fd);
  ~PageCacheAhead();
  PageCacheAhead(const PageCacheAhead&) = delete;
  PageCacheAhead& operator=(const PageCacheAhead&) = delete;

  // The writer has written the file's first `written` bytes: room is made ahead of them. On the
  // writer's thread only.
  void wrote(uint64_t written);
  // The file ends after `length` bytes, all written: what was made ahead past them goes. False
  // when the file could not be cut back to that length.
  bool finish(uint64_t length);

 private:
  void prepare_loop();
  void stop();

  int fd_;
  bool started_ = false;
  bool broken_ = false;  // nothing more is made ahead
  uint64_t extended_ = 0;  // the length the file was given ahead of the writer
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ = 0;   // the start of the next piece to make
  uint64_t limit_ = 0;  // pieces are made up to here
  bool stopping_ = false;
  std::vector<runtime::SideThread> threads_;
};

}  // namespace kw::storage
