#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kw::ir::binder {

// The name parts joined with ".".
std::string full_function_name(const std::vector<std::string>& parts);

// ASCII-only lower-casing: bytes A..Z become a..z, every other byte is kept.
std::string ascii_lower(std::string_view text);

// True when the ASCII-lower-cased name is one of the functions the binder lets through.
bool is_known_function(std::string_view normalised_name);

}  // namespace kw::ir::binder
