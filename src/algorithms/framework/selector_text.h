#pragma once

#include <string_view>

namespace kw::algorithms {

// Empty, surrounded by Unicode white space, or holding a control character (U+0000..U+001F,
// U+007F..U+009F): the refused form of labels, selectors and parameter names.
bool is_invalid_selector_text(std::string_view text);

}  // namespace kw::algorithms
