// Fills each "{}" of a message pattern with the next argument (numbers in plain decimal).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace kw::algorithms {

namespace detail {

template <typename T>
std::string message_part(const T& value) {
  // Tested before the arithmetic branch because bool is arithmetic too and would print as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Floating-point values get six decimals: 0.5 becomes "0.500000".
    return std::to_string(value);
  } else {
    return std::string(std::string_view(value));
  }
}

}  // namespace detail

template <typename... Args>
std::string format_message(std::string_view pattern, const Args&... args) {
  std::string out;
  // The extra empty string keeps the array from having zero length when there are no arguments.
  const std::string parts[] = {detail::message_part(args)..., std::string()};
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Once the arguments run out, a further "{}" is copied as it stands; surplus arguments are
    // dropped.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next < sizeof...(Args)) {
      out += parts[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace kw::algorithms
