/*
 * Decides which strings may become table file names. The user-name check tests reserved names
 * first and the stem second, so a reserved key gives a validation error and a malformed name a
 * storage error.
 */
#include "storage/topology/file_stem.h"

#include <string>

namespace kw::storage {

bool is_plain_file_stem(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileStemBytes) return false;
  if (name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; the bare literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Status require_plain_file_stem(std::string_view name) {
  if (is_plain_file_stem(name)) return ok();
  return fail(
      KwError::storage("table key is not a plain file name: \"" + std::string(name) + "\""));
}

bool is_reserved_table_key(std::string_view name) {
  return name == "_exploratory" || name == "_untyped" || name == "_all";
}

Status require_user_table_name(std::string_view name, std::string_view what) {
  // Working files of a workspace start so; a table named like one would never be kept.
  if (is_reserved_table_key(name) || name.starts_with(".kw-stage-")) {
    return fail(KwError::validation(std::string(what) + " \"" + std::string(name) +
                                    "\" is a reserved name"));
  }
  return require_plain_file_stem(name);
}

}  // namespace kw::storage
