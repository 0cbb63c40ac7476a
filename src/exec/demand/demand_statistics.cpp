/*
 * Adds up calls and rows per ordinal in one process-wide map under a mutex; switching recording
 * off keeps the totals gathered so far.
 */
#include "exec/demand/demand_statistics.h"
#include "runtime/fork_safe_mutex.h"

#include <atomic>
#include <mutex>

namespace kw::exec {
namespace {

std::atomic<bool> g_enabled{false};
runtime::ForkSafeMutex g_lock;  // "demand stats lock"
std::map<uint32_t, DemandEntry> g_entries;
std::map<uint32_t, DemandEntry>& entries() { return g_entries; }

}  // namespace

void set_demand_statistics_enabled(bool enabled) { g_enabled.store(enabled); }

void record_demand(uint32_t ordinal, uint64_t rows) {
  // Checked before locking, so calls made while disabled skip the mutex; one already past this
  // check still records after a switch-off.
  if (!g_enabled.load()) return;
  std::lock_guard lock(g_lock);
  // An ordinal's first call inserts a zeroed entry; rows 5 then 3 leave calls 2, rows 8.
  auto& entry = entries()[ordinal];
  ++entry.calls;
  entry.rows += rows;
}

std::map<uint32_t, DemandEntry> demand_statistics_snapshot() {
  std::lock_guard lock(g_lock);
  // Returns by value, so the copy is complete before the lock is released.
  return entries();
}

void reset_demand_statistics() {
  std::lock_guard lock(g_lock);
  entries().clear();
}

}  // namespace kw::exec
