/*
 * Builds the literal in one pass over the bytes, escaping quotes, backslashes and ASCII control
 * bytes and copying the rest unchanged, so UTF-8 sequences come through intact.
 */
#include "storage/catalog/quoted_literal.h"

#include <cstdio>

namespace kw::storage {

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof(buf), "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kw::storage
