// Pretty JSON with the layout removed, so tests can state the content on one line.
#pragma once

#include <string>
#include <string_view>

namespace kw::ir::json::testing {

inline std::string without_layout(std::string_view pretty) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (const char c : pretty) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

}  // namespace kw::ir::json::testing
