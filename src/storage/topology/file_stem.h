#pragma once

#include <string_view>

#include "contract/error.h"

namespace kw::storage {

inline constexpr size_t kMaxFileStemBytes = 255;

// Labels and relation types become file names; only a plain stem may, so that no name can
// reach outside its table directory: non-empty, at most 255 bytes, not "." or "..", and
// without "/", "\" or NUL.
bool is_plain_file_stem(std::string_view name);

// `is_plain_file_stem` as a check: a storage error naming the refused table key.
Status require_plain_file_stem(std::string_view name);

}  // namespace kw::storage
