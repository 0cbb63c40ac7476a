// Where the tests keep their scratch, and how they take it away: every test leaves the
// temporary directories as it found them (`make test` runs the tests in fresh ones and checks).
#pragma once

#include <cstdlib>
#include <filesystem>

#include "storage/project/reclaim_removal.h"

namespace kw::test_scratch {

// The base for scratch that whole publications repeat in many times: a memory file system where
// there is one, since the flushes would dominate on a disk. KW_TEST_MEMORY_TMPDIR names another
// (`make test` gives a fresh one, as it does TMPDIR).
inline std::filesystem::path memory_base() {
  if (const char* named = std::getenv("KW_TEST_MEMORY_TMPDIR"); named != nullptr && *named) {
    return named;
  }
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// Removes a scratch tree. This process's removal helper may still be taking away trees and
// retired names in it after the write that handed them over has returned, and a removal that
// meets one of its removals stops half-way: the helper is let finish first.
inline void remove(const std::filesystem::path& path) {
  storage::wait_for_reclaim_removals();
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace kw::test_scratch
