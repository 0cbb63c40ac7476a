// Directory listing without a DIR stream: `opendir` allocates a 32 KiB buffer each time, which
// costs more than the listing itself in the checks a text query repeats for every call.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kw::storage {

// A directory opened for listing, closed with the object; `fd()` is -1 with `errno` set when it
// could not be opened. Like `opendir`, a link to a directory is followed.
class DirFd final {
 public:
  explicit DirFd(const char* path) : fd_(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Calls `each(name)` for every entry of the directory open at `fd` but "." and "..", in the
// file system's order, while it returns true; 0 at the end, `kDirListingStopped` when `each`
// stopped it, else the errno of the failed read.
inline constexpr int kDirListingStopped = -1;
template <typename Each>
int for_each_dir_entry(int fd, Each&& each) {
  alignas(struct dirent64) char buffer[8192];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != ".." && !each(name)) return kDirListingStopped;
    }
  }
}

}  // namespace kw::storage
