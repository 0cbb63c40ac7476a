#pragma once

#include <cstdint>
#include <optional>

// Proleptic Gregorian calendar with astronomical years over signed 64-bit epoch days
// (1970-01-01 is day 0). Pure integer arithmetic; no calendar library.
namespace kw::rel {

struct YearMonthDay {
  int64_t year = 0;
  uint32_t month = 1;
  uint32_t day = 1;
  bool operator==(const YearMonthDay&) const = default;
};

struct IsoWeek {
  int64_t week_year = 0;
  uint32_t week = 1;
  bool operator==(const IsoWeek&) const = default;
};

// Division and remainder rounding toward minus infinity; `b` > 0.
int64_t floor_div(int64_t a, int64_t b);
int64_t floor_mod(int64_t a, int64_t b);
// The same division in 128 bits, for sums of nanoseconds past the 64-bit range.
__int128 floor_div_wide(__int128 a, __int128 b);

bool is_leap_year(int64_t year);
uint32_t days_in_month(int64_t year, uint32_t month);
uint32_t days_in_year(int64_t year);

// Validated conversion: none unless 1 ≤ month ≤ 12 and the day exists in that month, or when
// the epoch day does not fit 64 bits.
std::optional<int64_t> epoch_day_from_ymd(int64_t year, uint32_t month, uint32_t day);
YearMonthDay ymd_of_epoch_day(int64_t epoch_day);
// None unless 1 ≤ ordinal ≤ the length of the year.
std::optional<int64_t> epoch_day_from_ordinal(int64_t year, uint32_t ordinal);

// 1 = Monday … 7 = Sunday.
uint32_t iso_day_of_week(int64_t epoch_day);
uint32_t iso_weeks_in_year(int64_t week_year);
// None unless 1 ≤ day of week ≤ 7 and 1 ≤ week ≤ the weeks of that week-year.
std::optional<int64_t> epoch_day_from_iso_week(int64_t week_year, uint32_t week,
                                               uint32_t day_of_week);
IsoWeek iso_week_of_epoch_day(int64_t epoch_day);

// The day of month is kept, clamped to the length of the new month. Wraps at 64 bits.
int64_t add_months_to_epoch_day(int64_t epoch_day, int64_t months);

uint32_t quarter_of_month(uint32_t month);
uint32_t ordinal_day_of(int64_t epoch_day);
uint32_t day_of_quarter_of(int64_t epoch_day);

// The epoch days of 1 January of the first and 31 December of the last calendar year that
// zone lookups accept.
int64_t min_calendar_epoch_day();
int64_t max_calendar_epoch_day();
bool in_calendar_range(int64_t epoch_day);

}  // namespace kw::rel
