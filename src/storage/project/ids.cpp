/*
 * Hashes a file through its descriptor in 64 KiB pieces, starting at the descriptor's present
 * offset and leaving it at the end of the file.
 */
#include "storage/project/ids.h"

#include <unistd.h>

#include <cerrno>

namespace kw::storage {

IoResult<Sha256Digest> sha256_of_fd(int fd) {
  Sha256Hasher hasher;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) break;
    hasher.update(std::string_view(buffer, static_cast<size_t>(got)));
  }
  return hasher.finish();
}

}  // namespace kw::storage
