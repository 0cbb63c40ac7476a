// A temporary directory removed at scope exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_scratch.h"

namespace kw::config::testing {

// Owns one freshly made directory for the life of the object. It cannot be copied, since two
// owners would both remove the same path.
class TempDir final {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X characters in place, so the pattern has to be a writable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "kw_config_XXXXXX").string();
    root_ = std::filesystem::path(mkdtemp(pattern.data()));
  }
  ~TempDir() { test_scratch::remove(root_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Creates the parent directories first, because an ofstream does not. An existing file is
  // replaced, and binary mode keeps the bytes as given.
  void write(const std::string& relative, const std::string& bytes) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kw::config::testing
