// The threads a flush group's flushes run on. A flush mostly waits for the disk, so a few
// flushes waited for side by side let the file system commit one journal for all of them;
// the threads are made once per process, not once per group.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace kw::storage {

// Flushes every descriptor to the disk, the caller's thread taking its share, and returns once
// all are done; `errors[i]` is the errno of the flush of `fds[i]`, or 0. Where no helper thread
// can be had (none could be started, the process is exiting) the caller flushes them all.
// A forked child never waits for the helpers of its parent: it starts its own.
void flush_side_by_side(std::span<const int> fds, std::span<int> errors);

struct FlushBatch;

// Flushes handed to the helper threads while the caller goes on with work that need not wait
// for them; `wait` (or the destructor) returns once all are done, with their errnos in order.
// Where no helper can be had they are flushed before the constructor returns. The descriptors
// stay open until then.
class StartedFlushes final {
 public:
  StartedFlushes();
  explicit StartedFlushes(std::vector<int> fds);
  StartedFlushes(StartedFlushes&&) noexcept;
  StartedFlushes& operator=(StartedFlushes&&) noexcept;
  ~StartedFlushes();

  std::vector<int> wait();

 private:
  std::unique_ptr<FlushBatch> batch_;
};

}  // namespace kw::storage
