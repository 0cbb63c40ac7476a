#pragma once

#include <cstdint>
#include <map>

namespace kw::exec {

// Per expansion operator (by ordinal): how many input batches it pulled and their rows.
struct DemandEntry {
  uint64_t calls = 0;
  uint64_t rows = 0;
  bool operator==(const DemandEntry&) const = default;
};

// The process-wide demand statistics, off until switched on.
void set_demand_statistics_enabled(bool enabled);
// Adds one call and the rows to the ordinal's entry when the statistics are on.
void record_demand(uint32_t ordinal, uint64_t rows);
std::map<uint32_t, DemandEntry> demand_statistics_snapshot();
void reset_demand_statistics();

}  // namespace kw::exec
