#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "storage/properties/property_value.h"

namespace kw::storage::testing {

// A fresh directory under the system temporary directory, removed again at the end.
class TempDir final {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kw_topology_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline EntityUuid uuid_of(uint8_t n) {
  EntityUuid uuid{};
  uuid[15] = n;
  uuid[0] = 0x10;
  return uuid;
}

inline PropertyValue int_v(int64_t v) { return PropertyValue::integer(v); }
inline PropertyValue float_v(double v) { return PropertyValue::floating(v); }
inline PropertyValue str_v(std::string v) { return PropertyValue::string(std::move(v)); }
inline PropertyValue bool_v(bool v) { return PropertyValue::boolean(v); }
inline PropertyValue date_v(int64_t days) { return PropertyValue(DateValue{days}); }
inline PropertyValue list_v(std::vector<PropertyValue> items) {
  return PropertyValue::list(std::move(items));
}

}  // namespace kw::storage::testing
