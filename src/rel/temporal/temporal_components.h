#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rel/temporal/temporal_model.h"

// Named components of temporal values. Names are exact and case-sensitive; an unknown name
// gives none, which callers turn into a null.
namespace kw::rel {

// year, month, day, week, weekYear, weekDay, ordinalDay, quarter, dayOfQuarter.
std::optional<int64_t> date_component(int64_t epoch_day, std::string_view name);
bool is_date_field_name(std::string_view name);

// hour, minute, second, millisecond, microsecond, nanosecond of a time of day (reduced
// modulo one day first).
std::optional<int64_t> time_component(int64_t nanos, std::string_view name);

// epochSeconds and epochMillis of a local date and time at an offset; none also when the
// value does not fit 64 bits.
std::optional<int64_t> epoch_component(int64_t epoch_day, int64_t nanos, int32_t offset,
                                       std::string_view name);

// timezone (the zone name when there is one, else the offset text) and offset.
std::optional<std::string> zone_component(int32_t offset, const std::optional<std::string>& zone,
                                          std::string_view name);

std::optional<int64_t> duration_component(const Duration& duration, std::string_view name);

}  // namespace kw::rel
