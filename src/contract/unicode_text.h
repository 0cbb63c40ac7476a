// The Unicode properties that name rules check: NFC, White_Space, Alphabetic and the numeric
// general categories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

// Code points of well-formed UTF-8; nullopt for anything else.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);

// The NFC form of well-formed UTF-8; nullopt for anything else.
std::optional<std::string> to_nfc(std::string_view text);
bool is_nfc(std::string_view text);

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// U+0000..U+001F and U+007F..U+009F.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// True when the text begins or ends with a White_Space character.
bool has_surrounding_white_space(std::string_view text);

}  // namespace kw
