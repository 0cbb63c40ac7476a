#pragma once

#include <cstdint>
#include <optional>

#include "rel/temporal/temporal_model.h"
#include "relational/error.h"

// The Duration from one temporal value to another: duration.between, duration.inMonths,
// duration.inDays and duration.inSeconds.
namespace kw::rel {

enum class DurationBetweenMode : uint8_t { kBetween, kInMonths, kInDays, kInSeconds };

struct UtcDateTime {
  int64_t epoch_day = 0;
  int64_t nanos = 0;
  bool operator==(const UtcDateTime&) const = default;
};

// Whole months from (d1, t1) to (d2, t2), counted toward zero, the time of day included.
int64_t months_between(int64_t d1, int64_t t1, int64_t d2, int64_t t2);

// `a` as a UTC instant, borrowing the date, offset or zone it lacks from its companion `b`;
// none when neither has a date or the zone gives no offset at that local time.
std::optional<UtcDateTime> operand_to_utc(const TemporalOperand& a, const TemporalOperand& b);

// Absent only in the seconds mode, when a side cannot be placed in UTC; fails with the
// duration overflow error when days or seconds between far-apart values leave 64 bits.
relational::RelResult<std::optional<Duration>> duration_between(const TemporalOperand& from,
                                                               const TemporalOperand& to,
                                                               DurationBetweenMode mode);

}  // namespace kw::rel
