/*
 * Converts between calendar dates, ordinal days, ISO weeks and epoch days, where day 0 is
 * 1970-01-01 and the Gregorian rules extend to years before their adoption. The conversions meet
 * in two routines, civil_to_days and ymd_of_epoch_day, which count in 400-year eras whose years
 * start in March. Functions that take date parts check them and return nullopt for an impossible
 * date or a result beyond 64 bits. Nothing is kept between calls.
 */
#include "rel/temporal/calendar.h"

#include <limits>

#include "rel/temporal/temporal_model.h"

namespace kw::rel {

namespace {

using Wide = __int128;

// Days from 0000-03-01 to 1970-01-01.
constexpr Wide kEpochShift = 719'468;
// 400 years of 365 days plus 97 leap days; the calendar repeats exactly after that many.
constexpr Wide kDaysPerEra = 146'097;

// Years and days below this magnitude convert in 64-bit arithmetic; only the rest need the
// (much slower) 128-bit division.
constexpr int64_t kNarrowLimit = int64_t{1} << 40;

// Rounds toward negative infinity where C++ division truncates: -7 / 2 gives -4, not -3. Dates
// before the epoch rely on it.
template <typename T>
T floor_div_t(T a, T b) {
  const T q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

template <typename T>
T civil_to_days_t(T year, uint32_t month, uint32_t day) {
  // Starting the year in March puts the leap day last, so it never shifts a later month. For
  // 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is
  // 0.
  const T y = month <= 2 ? year - 1 : year;
  const T era = floor_div_t<T>(y, 400);
  const T yoe = y - era * 400;
  const T mp = month > 2 ? month - 3 : month + 9;
  const T doy = (153 * mp + 2) / 5 + day - 1;
  const T doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * static_cast<T>(kDaysPerEra) + doe - static_cast<T>(kEpochShift);
}

// Total on every input; the caller checks that the result fits 64 bits.
Wide civil_to_days(Wide year, uint32_t month, uint32_t day) {
  if (year > -kNarrowLimit && year < kNarrowLimit) {
    return civil_to_days_t<int64_t>(static_cast<int64_t>(year), month, day);
  }
  return civil_to_days_t<Wide>(year, month, day);
}

template <typename T>
YearMonthDay days_to_civil_t(T epoch_day) {
  const T z = epoch_day + static_cast<T>(kEpochShift);
  const T era = floor_div_t<T>(z, static_cast<T>(kDaysPerEra));
  const T doe = z - era * static_cast<T>(kDaysPerEra);
  // The divisions take out the leap days before dividing by 365. The last term matters only on an
  // era's final day: 146096 gives 145999 / 365 = 399, where 400 would be outside the era.
  const T yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const T doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const T mp = (5 * doy + 2) / 153;
  const auto day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  const T year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {static_cast<int64_t>(year), month, day};
}

// Must be asked before narrowing, since the cast would silently drop the high bits.
bool fits_i64(Wide v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// Monday is 1 and Sunday 7. Day 0 gives 3 + 1 = 4, a Thursday; day -4 leaves remainder -1, is
// lifted to 6 and gives 7.
uint32_t iso_dow_wide(Wide epoch_day) {
  if (epoch_day > -kNarrowLimit && epoch_day < kNarrowLimit) {
    const int64_t r = (static_cast<int64_t>(epoch_day) + 3) % 7;
    return static_cast<uint32_t>(r < 0 ? r + 7 : r) + 1;
  }
  Wide r = (epoch_day + 3) % 7;
  if (r < 0) r += 7;
  return static_cast<uint32_t>(r) + 1;
}

// Callers pass dates whose epoch day is known to fit (years of valid epoch days).
int64_t civil_to_days_narrow(int64_t year, uint32_t month, uint32_t day) {
  return static_cast<int64_t>(civil_to_days(year, month, day));
}

}  // namespace

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

__int128 floor_div_wide(__int128 a, __int128 b) { return floor_div_t<__int128>(a, b); }

// Pairs with floor_div: the result takes the sign of b, so floor_mod(-7, 2) is 1 and -4 * 2 + 1 is
// -7 again.
int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

bool is_leap_year(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Months outside 1 to 12 fall into the 31-day default, so callers check the month first.
uint32_t days_in_month(int64_t year, uint32_t month) {
  switch (month) {
    case 2:
      return is_leap_year(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

uint32_t days_in_year(int64_t year) { return is_leap_year(year) ? 366 : 365; }

std::optional<int64_t> epoch_day_from_ymd(int64_t year, uint32_t month, uint32_t day) {
  // The conversion itself would accept 30 February and roll it into March, so the day is checked
  // here.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  const Wide days = civil_to_days(year, month, day);
  if (!fits_i64(days)) return std::nullopt;
  return static_cast<int64_t>(days);
}

YearMonthDay ymd_of_epoch_day(int64_t epoch_day) {
  if (epoch_day > -kNarrowLimit && epoch_day < kNarrowLimit) return days_to_civil_t(epoch_day);
  return days_to_civil_t(static_cast<Wide>(epoch_day));
}

std::optional<int64_t> epoch_day_from_ordinal(int64_t year, uint32_t ordinal) {
  if (ordinal < 1 || ordinal > days_in_year(year)) return std::nullopt;
  const Wide days = civil_to_days(year, 1, 1) + ordinal - 1;
  if (!fits_i64(days)) return std::nullopt;
  return static_cast<int64_t>(days);
}

uint32_t iso_day_of_week(int64_t epoch_day) { return iso_dow_wide(epoch_day); }

// A year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year, as 2020 did.
uint32_t iso_weeks_in_year(int64_t week_year) {
  const uint32_t jan1 = iso_dow_wide(civil_to_days(week_year, 1, 1));
  return (jan1 == 4 || (jan1 == 3 && is_leap_year(week_year))) ? 53 : 52;
}

std::optional<int64_t> epoch_day_from_iso_week(int64_t week_year, uint32_t week,
                                               uint32_t day_of_week) {
  if (day_of_week < 1 || day_of_week > 7 || week < 1) return std::nullopt;
  const Wide jan4 = civil_to_days(week_year, 1, 4);
  if (week > iso_weeks_in_year(week_year)) return std::nullopt;
  // 4 January is always in week 1, so stepping back to its Monday finds the week's start. For 1970
  // that is 3 - 6 = -3, or 1969-12-29.
  const Wide monday = jan4 - (iso_dow_wide(jan4) - 1);
  const Wide days = monday + static_cast<Wide>(week - 1) * 7 + (day_of_week - 1);
  if (!fits_i64(days)) return std::nullopt;
  return static_cast<int64_t>(days);
}

IsoWeek iso_week_of_epoch_day(int64_t epoch_day) {
  const Wide thursday =
      static_cast<Wide>(epoch_day) + 4 - static_cast<Wide>(iso_day_of_week(epoch_day));
  // The Thursday of the date's week decides the week-year; its ordinal decides the week.
  const YearMonthDay ymd = ymd_of_epoch_day(static_cast<int64_t>(thursday));
  const Wide jan1 = civil_to_days(ymd.year, 1, 1);
  return {ymd.year, static_cast<uint32_t>((thursday - jan1) / 7 + 1)};
}

int64_t add_months_to_epoch_day(int64_t epoch_day, int64_t months) {
  const YearMonthDay ymd = ymd_of_epoch_day(epoch_day);
  const Wide total = static_cast<Wide>(ymd.year) * 12 + (ymd.month - 1) + months;
  const Wide year = floor_div_wide(total, 12);
  const auto month = static_cast<uint32_t>(total - year * 12 + 1);
  // The day is clamped to the new month, so 31 January plus one month is 28 or 29 February. Leap
  // years repeat every 400 years, so the remainder gives the same month length and fits the cast.
  const uint32_t day = std::min(ymd.day, days_in_month(static_cast<int64_t>(year % 400), month));
  return static_cast<int64_t>(civil_to_days(year, month, day));
}

uint32_t quarter_of_month(uint32_t month) { return (month - 1) / 3 + 1; }

uint32_t ordinal_day_of(int64_t epoch_day) {
  const YearMonthDay ymd = ymd_of_epoch_day(epoch_day);
  return static_cast<uint32_t>(epoch_day - civil_to_days(ymd.year, 1, 1) + 1);
}

uint32_t day_of_quarter_of(int64_t epoch_day) {
  const YearMonthDay ymd = ymd_of_epoch_day(epoch_day);
  // May is in quarter 2, whose first month is (2 - 1) * 3 + 1 = 4, so 1 May is day 31 of its
  // quarter.
  const uint32_t first_month = (quarter_of_month(ymd.month) - 1) * 3 + 1;
  return static_cast<uint32_t>(epoch_day - civil_to_days(ymd.year, first_month, 1) + 1);
}

int64_t min_calendar_epoch_day() { return civil_to_days_narrow(kMinCalendarYear, 1, 1); }
int64_t max_calendar_epoch_day() { return civil_to_days_narrow(kMaxCalendarYear, 12, 31); }

// Both ends are inclusive: 1 January of the first year and 31 December of the last.
bool in_calendar_range(int64_t epoch_day) {
  return epoch_day >= min_calendar_epoch_day() && epoch_day <= max_calendar_epoch_day();
}

}  // namespace kw::rel
