#include "storage/topology/file_stem.h"

#include <string>

namespace kw::storage {

bool is_plain_file_stem(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileStemBytes) return false;
  if (name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Status require_plain_file_stem(std::string_view name) {
  if (is_plain_file_stem(name)) return ok();
  return fail(KwError::storage("table key is not a plain file name: \"" + std::string(name) + "\""));
}

}  // namespace kw::storage
