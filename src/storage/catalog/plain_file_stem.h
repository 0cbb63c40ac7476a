#pragma once

#include <string>
#include <string_view>

namespace kw::storage {

// True when `name` can be used as one file-name component: not empty, not "." or "..", no "/",
// "\" or NUL, at most 255 bytes. Labels and relation types become file names only through this
// rule, so no name can reach outside its table directory.
bool is_plain_file_stem(std::string_view name);

// The name as a double-quoted string literal with special characters escaped.
std::string quoted_literal(std::string_view text);

}  // namespace kw::storage
