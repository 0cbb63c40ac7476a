#pragma once

#include <string>
#include <string_view>


namespace kw::storage {

// The name as a double-quoted string literal with special characters escaped.
std::string quoted_literal(std::string_view text);

}  // namespace kw::storage
