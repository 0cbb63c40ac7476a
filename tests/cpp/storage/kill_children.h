// What the random-kill loops share: children forked to be killed, and the scratch root their
// rounds run under.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "test_scratch.h"

namespace kw::storage::testing {

// `body` in a forked child, which exits 0 once it returns; the parent gets the child's pid.
inline pid_t spawn(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

// A fresh directory named after `prefix`; a memory file system keeps the flushes of hundreds
// of rounds cheap where there is one.
inline std::filesystem::path scratch_root(std::string_view prefix) {
  std::string pattern =
      (test_scratch::memory_base() / (std::string(prefix) + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

}  // namespace kw::storage::testing
