/*
 * Helpers for the record tests that load expected bytes from the test data and make one small edit
 * in a text.
 */
#pragma once

#include <filesystem>
#include <string>

#include "storage/temp_dir.h"
#include "test_data_dir.h"

namespace kw::storage::testing {

inline std::string golden(const std::string& name) {
  return read_file(kw::test_data_dir() / "records" / name);
}

// Replaces the first occurrence of `from` in `text`.
inline std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  // When `from` is absent the text comes back unchanged and nothing fails.
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace kw::storage::testing
