/*
 * Turns write modes into their text names and back, and checks the limits on write options.
 * KnotWright::open runs the check before it touches any path, so a bad option creates nothing.
 */
#include "api/engine/engine_options.h"

namespace kw::api {

std::string_view write_mode_name(WriteMode mode) {
  switch (mode) {
    case WriteMode::kQueuedWriter:
      return "queued_writer";
    case WriteMode::kOptimisticMultiWriter:
      return "optimistic_multi_writer";
    case WriteMode::kSingleWriter:
      break;
  }
  return "single_writer";
}

std::optional<WriteMode> parse_write_mode(std::string_view name) {
  // Matching goes through write_mode_name, so the spellings live in one place; a mode missing from
  // this list would have a name that never parses.
  for (const WriteMode mode :
       {WriteMode::kSingleWriter, WriteMode::kQueuedWriter, WriteMode::kOptimisticMultiWriter}) {
    if (write_mode_name(mode) == name) return mode;
  }
  return std::nullopt;
}

Result<WriteOptions> validate_write_options(const WriteOptions& options) {
  if (options.write_queue_capacity == 0 || options.write_queue_capacity > 65536) {
    return fail(KwError::validation("write_queue_capacity must be between 1 and 65536"));
  }
  // Zero passes here, unlike the other two counts.
  if (options.max_rebase_attempts > 32) {
    return fail(KwError::validation("max_rebase_attempts must not exceed 32"));
  }
  if (options.keep_generations == 0) {
    return fail(KwError::validation("keep_generations must be a positive integer"));
  }
  return options;
}

}  // namespace kw::api
