/*
 * Forwards statement and stream requests to process-wide callbacks that scoped objects install and
 * put back, all under one mutex. Nested scopes must end in reverse order, since each restores the
 * callback it found when it began.
 */
#include "api/statement_executor.h"

#include <mutex>

namespace kw::api {

namespace {

std::mutex g_driver_mutex;
StatementDriver g_driver;
StreamOpener g_opener;

}  // namespace

Result<StatementOutcome> drive_statement_future(const StatementRequest& request) {
  // Refused before the driver is looked up, so this error comes first even when none is installed.
  if (request.is_write && request.write_target.empty()) {
    return fail(KwError::execution(
        "write statements require a write target; build the session with new_with_target"));
  }
  // Copied under the lock but called after its release, so a driver can itself run statements or
  // install another driver without deadlocking.
  StatementDriver driver;
  {
    std::lock_guard lock(g_driver_mutex);
    driver = g_driver;
  }
  if (driver) return driver(request);
  return fail(KwError::not_implemented("statement execution"));
}

ScopedStatementDriver::ScopedStatementDriver(StatementDriver driver) {
  std::lock_guard lock(g_driver_mutex);
  previous_ = std::exchange(g_driver, std::move(driver));
}

ScopedStatementDriver::~ScopedStatementDriver() {
  std::lock_guard lock(g_driver_mutex);
  g_driver = std::move(previous_);
}

Result<std::shared_ptr<arrow::RecordBatchReader>> open_read_stream(
    const StatementRequest& request) {
  StreamOpener opener;
  {
    std::lock_guard lock(g_driver_mutex);
    opener = g_opener;
  }
  if (opener) return opener(request);
  return fail(KwError::not_implemented("statement streaming"));
}

ScopedStreamOpener::ScopedStreamOpener(StreamOpener opener) {
  std::lock_guard lock(g_driver_mutex);
  previous_ = std::exchange(g_opener, std::move(opener));
}

ScopedStreamOpener::~ScopedStreamOpener() {
  std::lock_guard lock(g_driver_mutex);
  g_opener = std::move(previous_);
}

}  // namespace kw::api
