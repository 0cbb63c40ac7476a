/*
 * Rewrites temporal texts in canonical form by parsing them into values or parts and passing those
 * to the formatters. Times stay as TimeOfDayParts instead of going through nanoseconds, because
 * that would recompute the precision and shorten "10:00:00" to "10:00". Any part that fails to
 * parse makes the whole result absent.
 */
#include "rel/temporal/temporal_normalize.h"

#include "rel/temporal/temporal_format.h"
#include "rel/temporal/temporal_parse.h"
#include "rel/temporal/time_zone.h"

namespace kw::rel {

std::optional<std::string> normalize_date_text(std::string_view text) {
  const std::optional<int64_t> day = parse_date_text(text);
  if (!day) return std::nullopt;
  return format_epoch_day(*day);
}

std::optional<std::string> normalize_local_time_text(std::string_view text) {
  const auto [time, offset] = split_time_offset(trim_white_space(text));
  // The offset's presence alone decides; its text is not parsed.
  if (offset) return std::nullopt;
  const std::optional<TimeOfDayParts> parts = parse_time_parts(time);
  if (!parts) return std::nullopt;
  return format_time_of_day(*parts);
}

std::optional<std::string> normalize_time_text(std::string_view text) {
  const auto [time, offset_text] = split_time_offset(trim_white_space(text));
  if (!offset_text) return std::nullopt;
  const std::optional<TimeOfDayParts> parts = parse_time_parts(time);
  const std::optional<ParsedOffset> offset = parse_offset_text(*offset_text);
  if (!parts || !offset) return std::nullopt;
  // Seconds of the offset are written only if the text had them and they are not 0.
  return format_time_of_day(*parts) + format_offset(offset->seconds, offset->has_seconds);
}

std::optional<std::string> normalize_local_datetime_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // The date is what precedes the first 'T', and the rest must be a time.
  const size_t t = trimmed.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> day = parse_date_text(trimmed.substr(0, t));
  const auto [time, offset] = split_time_offset(trimmed.substr(t + 1));
  if (!day || offset) return std::nullopt;
  const std::optional<TimeOfDayParts> parts = parse_time_parts(time);
  if (!parts) return std::nullopt;
  return format_epoch_day(*day) + "T" + format_time_of_day(*parts);
}

std::optional<std::string> normalize_datetime_text(std::string_view text) {
  const std::optional<DateTimeTextParts> parsed = parse_datetime_text_parts(text);
  if (!parsed) return std::nullopt;
  const TimeOfDayParts& p = parsed->time;
  ParsedOffset offset;
  if (parsed->offset) {
    // A written offset is used as it stands, with no zone lookup here even if a zone is also
    // given.
    offset = *parsed->offset;
  } else {
    // Without an offset the parser must have delivered a zone, which is dereferenced unchecked.
    // The lookup takes the local wall-clock time, and a failed one makes the text absent.
    const std::optional<int32_t> looked_up =
        zone_offset_at_local(parsed->epoch_day, p.hour, p.minute, p.second, p.nanosecond,
                             *parsed->zone);
    if (!looked_up) return std::nullopt;
    // Seconds are allowed because zone rules can yield them: 1,172 s is written as "+00:19:32".
    offset = ParsedOffset{*looked_up, true};
  }
  std::string out = format_epoch_day(parsed->epoch_day) + "T" + format_time_of_day(p) +
                    format_offset(offset.seconds, offset.has_seconds);
  if (parsed->zone) out += "[" + *parsed->zone + "]";
  return out;
}

std::optional<std::string> normalize_duration_text(std::string_view text) {
  const std::optional<Duration> duration = parse_duration_string(trim_white_space(text));
  if (!duration) return std::nullopt;
  // Months are regrouped on output, so a duration of 14 months is written as "P1Y2M".
  return format_duration(*duration);
}

}  // namespace kw::rel
