#pragma once

#include <optional>
#include <string>
#include <string_view>

// Canonical texts of constant temporal texts, used to fold constructor calls: each trims,
// parses and re-emits, keeping the precision the time was written with; absent when the text
// does not parse or is not of the kind.
namespace kw::rel {

std::optional<std::string> normalize_date_text(std::string_view text);
// Rejects a text with an offset part.
std::optional<std::string> normalize_local_time_text(std::string_view text);
// Requires an offset part.
std::optional<std::string> normalize_time_text(std::string_view text);
// Requires 'T'; rejects an offset part.
std::optional<std::string> normalize_local_datetime_text(std::string_view text);
// Requires an offset, a bracketed zone, or both.
std::optional<std::string> normalize_datetime_text(std::string_view text);
std::optional<std::string> normalize_duration_text(std::string_view text);

}  // namespace kw::rel
