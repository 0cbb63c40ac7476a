/*
 * Looks at single bytes without decoding UTF-8, once the empty and white-space cases are out.
 */
#include "algorithms/framework/selector_text.h"

#include "contract/unicode_text.h"

namespace kw::algorithms {

bool is_invalid_selector_text(std::string_view text) {
  if (text.empty() || has_surrounding_white_space(text)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed, bytes from 0x80 up would compare as below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace kw::algorithms
