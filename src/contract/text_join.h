// Joining texts with a separator: error messages, generated Cypher, managed file blocks.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kw {

// No separator before the first item or after the last; an empty item still takes its place.
// The result is allocated once, at its final length.
std::string join_strings(std::span<const std::string> items, std::string_view separator);
std::string join_str_slices(std::span<const std::string_view> items, std::string_view separator);

}  // namespace kw
