/*
 * Resolves the running executable through /proc, so the working directory does not matter, and
 * keeps the path read beside it for the whole process.
 */
#include "test_data_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kw {

const std::filesystem::path& test_data_dir() {
  static const std::filesystem::path dir = [] {
    const auto file = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                      "kw_tests.data-dir";
    std::ifstream in(file);
    std::string path;
    // A file that cannot be opened also fails getline, so this covers both cases.
    if (!std::getline(in, path) || path.empty()) {
      std::fprintf(stderr, "no test data directory: %s is missing or empty\n", file.c_str());
      std::abort();
    }
    return std::filesystem::path(path);
  }();
  return dir;
}

}  // namespace kw
