/*
 * Measures the span between two temporal operands in months, days, seconds or a mix of them. In
 * the seconds mode, one date is enough: operand_to_utc places each side in UTC with help from the
 * other, and the instants are subtracted. In the other modes, two dated operands are compared by
 * their local readings, or in UTC when both have offsets. What remains is compared by clock alone.
 * Differences are formed in 128 bits, and seconds_of and whole_days refuse those that do not fit
 * when narrowed.
 */
#include "rel/temporal/duration_between.h"

#include <limits>

#include "rel/temporal/calendar.h"
#include "rel/temporal/duration_amounts.h"
#include "rel/temporal/time_zone.h"

namespace kw::rel {

namespace {

using Wide = __int128;

// Arithmetic wraps at 64 bits, as all temporal arithmetic does.
int64_t wrap(Wide v) { return static_cast<int64_t>(v); }

bool fits(Wide v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// seconds = floor(delta / 10⁹), nanos = delta floored-mod 10⁹; a span of seconds beyond 64
// bits is refused, never wrapped.
relational::RelResult<Duration> seconds_of(Wide delta) {
  // Flooring keeps nanos in 0 … 999,999,999 for negative spans too: a delta of -1 gives -1 seconds
  // and 999,999,999 nanos.
  const Wide seconds = floor_div_wide(delta, kNanosPerSecond);
  if (!fits(seconds)) return relational::rel_fail(duration_overflow_error());
  return Duration{0, 0, static_cast<int64_t>(seconds), wrap(delta - seconds * kNanosPerSecond)};
}

// Truncates towards zero, unlike seconds_of: -36 hours is -1 day.
relational::RelResult<int64_t> whole_days(Wide nanos) {
  const Wide days = nanos / kNanosPerDay;
  if (!fits(days)) return relational::rel_fail(duration_overflow_error());
  return static_cast<int64_t>(days);
}

// The offset is in seconds east of UTC, so it is subtracted. The floored carry keeps the time
// within one day: day 10 at 00:30 with offset 3,600 becomes day 9 at 23:30.
UtcDateTime to_utc(int64_t day, int64_t time, int32_t offset) {
  const Wide u = static_cast<Wide>(time) - static_cast<Wide>(offset) * kNanosPerSecond;
  const Wide carry = floor_div_wide(u, kNanosPerDay);
  return {wrap(day + carry), wrap(u - carry * kNanosPerDay)};
}

}  // namespace

int64_t months_between(int64_t d1, int64_t t1, int64_t d2, int64_t t2) {
  const YearMonthDay a = ymd_of_epoch_day(d1);
  const YearMonthDay b = ymd_of_epoch_day(d2);
  int64_t n = wrap((static_cast<Wide>(b.year) - a.year) * 12 +
                   (static_cast<int64_t>(b.month) - static_cast<int64_t>(a.month)));
  // The calendar difference n ignores the day and time, so it can overshoot by one month; s is
  // where n months from d1 lands, to be checked against the target.
  const int64_t s = add_months_to_epoch_day(d1, n);
  const bool forward = d1 < d2 || (d1 == d2 && t1 <= t2);
  if (forward) {
    // 15 January to 14 March starts at n = 2, but 15 March is past the target, so one month is
    // left.
    if (s > d2 || (s == d2 && t2 < t1)) n -= 1;
  } else if (s < d2 || (s == d2 && t1 < t2)) {
    // Backwards, the correction goes up towards zero: 15 March to 20 January turns -2 into -1.
    n += 1;
  }
  return n;
}

std::optional<UtcDateTime> operand_to_utc(const TemporalOperand& a, const TemporalOperand& b) {
  if (!a.date && !b.date) return std::nullopt;
  const int64_t date = a.date ? *a.date : *b.date;
  int32_t offset = 0;
  if (a.offset) {
    offset = *a.offset;
  } else if (!b.zone) {
    offset = b.offset.value_or(0);
  } else {
    // The zone is resolved at this operand's own local time, because its offset there may differ
    // from the one at the companion's time.
    const TimeOfDayParts p = parts_of_nanos(a.time);
    const std::optional<int32_t> zoned =
        zone_offset_at_local(date, p.hour, p.minute, p.second, p.nanosecond, *b.zone);
    if (!zoned) return std::nullopt;
    offset = *zoned;
  }
  return to_utc(date, a.time, offset);
}

relational::RelResult<std::optional<Duration>> duration_between(const TemporalOperand& from,
                                                               const TemporalOperand& to,
                                                               DurationBetweenMode mode) {
  const bool dated = from.date && to.date;
  if (mode == DurationBetweenMode::kInSeconds && (from.date || to.date)) {
    const std::optional<UtcDateTime> f = operand_to_utc(from, to);
    const std::optional<UtcDateTime> t = operand_to_utc(to, from);
    if (!f || !t) return std::nullopt;
    const Wide delta = (static_cast<Wide>(t->epoch_day) - f->epoch_day) * kNanosPerDay +
                       (static_cast<Wide>(t->nanos) - f->nanos);
    KW_ASSIGN_OR_RETURN(const Duration out, seconds_of(delta));
    return out;
  }
  if (dated && mode != DurationBetweenMode::kInSeconds) {
    UtcDateTime f{*from.date, from.time};
    UtcDateTime t{*to.date, to.time};
    // With an offset on one side only, both stay as local readings.
    if (from.offset && to.offset) {
      f = to_utc(f.epoch_day, f.nanos, *from.offset);
      t = to_utc(t.epoch_day, t.nanos, *to.offset);
    }
    if (mode == DurationBetweenMode::kInMonths) {
      return Duration{months_between(f.epoch_day, f.nanos, t.epoch_day, t.nanos), 0, 0, 0};
    }
    if (mode == DurationBetweenMode::kInDays) {
      const Wide r = (static_cast<Wide>(t.nanos) - f.nanos) +
                     (static_cast<Wide>(t.epoch_day) - f.epoch_day) * kNanosPerDay;
      KW_ASSIGN_OR_RETURN(const int64_t days, whole_days(r));
      return Duration{0, days, 0, 0};
    }
    const int64_t months = months_between(f.epoch_day, f.nanos, t.epoch_day, t.nanos);
    // The days and seconds are measured from the start moved by the whole months, so the parts do
    // not overlap.
    const int64_t s = add_months_to_epoch_day(f.epoch_day, months);
    const Wide r = (static_cast<Wide>(t.nanos) - f.nanos) +
                   (static_cast<Wide>(t.epoch_day) - s) * kNanosPerDay;
    // The remainder has the sign of r and pairs with the truncated days below: -36 hours gives -1
    // day and -43,200 seconds.
    KW_ASSIGN_OR_RETURN(Duration out, seconds_of(r % kNanosPerDay));
    out.months = months;
    KW_ASSIGN_OR_RETURN(out.days, whole_days(r));
    return out;
  }
  // At least one side has no date here, so there are no months or days to count.
  if (mode == DurationBetweenMode::kInMonths || mode == DurationBetweenMode::kInDays) {
    return Duration{};
  }
  Wide delta = static_cast<Wide>(to.time) - from.time;
  if (from.offset && to.offset) {
    // UTC is local time minus offset, hence from minus to: 12:00 at +01:00 to 12:00 at +00:00 is
    // 3,600 seconds.
    delta += (static_cast<Wide>(*from.offset) - *to.offset) * kNanosPerSecond;
  }
  KW_ASSIGN_OR_RETURN(const Duration out, seconds_of(delta));
  return out;
}

}  // namespace kw::rel
