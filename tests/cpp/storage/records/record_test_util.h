#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "contract/uuid.h"
#include "test_data_dir.h"

namespace kw::storage::testing {

// A fresh directory removed when the test ends.
class TempDir final {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("kw-records-" + Uuid::new_v4().to_simple_string())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string golden(const std::string& name) {
  return read_file(kw::test_data_dir() / "records" / name);
}

// Replaces the first occurrence of `from` in `text`.
inline std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace kw::storage::testing
