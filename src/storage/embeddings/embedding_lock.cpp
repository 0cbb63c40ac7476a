/*
 * Turns a lock path into an owned, locked descriptor or an error. The open and the file-type test
 * come first, then the polling loop; on success the descriptor moves into the returned
 * EmbeddingLock, whose destructor and move assignment do the unlocking.
 */
#include "storage/embeddings/embedding_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kw::storage {

namespace {

using E = SearchStorageError;

}  // namespace

std::string lock_timeout_text(const WriterLockWait& wait) {
  // The cast truncates, so a time-out of 1.5 ms reads as 1 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait.timeout).count();
  return "timed out after " + std::to_string(ms) + " ms";
}

EmbeddingLock& EmbeddingLock::operator=(EmbeddingLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other's descriptor replaces it.
    if (fd_.valid()) unlock_ignoring_errors(fd_.get());
    fd_ = std::move(other.fd_);
  }
  return *this;
}

EmbeddingLock::~EmbeddingLock() {
  if (fd_.valid()) unlock_ignoring_errors(fd_.get());
}

SearchResult<EmbeddingLock> acquire_embedding_lock(const std::filesystem::path& path,
                                                   const WriterLockWait& wait,
                                                   const std::string& timeout_text) {
  if (auto fault = io_fault_point("create", path); !fault) {
    return search_fail(E::lock(path, fault.error().text));
  }
  // O_NONBLOCK keeps the open itself from waiting on a special file, which the S_ISREG test then
  // refuses.
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                         0644);
  if (raw < 0) return search_fail(E::lock(path, IoError::from_errno(errno).text));
  FileDescriptor fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return search_fail(E::lock(path, IoError::from_errno(errno).text));
  if (!S_ISREG(st.st_mode)) return search_fail(E::lock(path, "lock path must be a regular file"));
  const auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds slept{0};
  while (true) {
    auto outcome = try_lock_exclusive(fd.get(), path);
    if (!outcome) return search_fail(E::lock(path, outcome.error().text));
    if (*outcome == LockOutcome::kAcquired) return EmbeddingLock(std::move(fd));
    if (wait.check) {
      // The check's own error is passed on unchanged, not wrapped as a lock error.
      if (auto c = wait.check(); !c) return std::unexpected(c.error());
    }
    // With an injected sleep the wait counts the sleeps it asked for, so a test of a 30 s
    // time-out takes no 30 s.
    const auto elapsed = wait.sleep ? slept : std::chrono::steady_clock::now() - start;
    // Tested only after a busy attempt, so a zero time-out still tries once. With an injected
    // sleep, 30 s at 25 ms gives 1200 sleeps and 1201 attempts.
    if (elapsed >= wait.timeout) return search_fail(E::lock(path, timeout_text));
    if (wait.sleep) {
      wait.sleep(wait.poll_interval);
    } else {
      std::this_thread::sleep_for(wait.poll_interval);
    }
    slept += wait.poll_interval;
  }
}

}  // namespace kw::storage
