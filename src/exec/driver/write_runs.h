// A write clause over rows that meet one entity more than once: the rows go in runs, so that
// each row reads what the rows before it wrote, while a batch of distinct entities stays one pass.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "contract/error.h"
#include "exec/driver/write_driver.h"

namespace kw::exec::driver {

// The first row of each run: within a run no row binds an entity that an earlier row of the
// same run writes through one of `targets`. A single run (starting at 0) when nothing repeats.
Result<std::vector<int64_t>> write_run_starts(const WorkingRows& rows,
                                              const std::vector<ir::VarId>& targets);

// Applies `step` run by run in row order; before its step a run's rows take the values earlier
// runs gave their entities, under whichever variable they are bound. `step` gets the run's rows
// (it may change their columns, not their number) and the position of the run's first row. The
// property values the runs' SET items write are staged once, after the last run.
Status apply_in_runs(const WriteContext& context, WorkingRows& rows,
                     const std::vector<ir::VarId>& targets, WriteState& state,
                     const std::function<Status(WorkingRows&, int64_t)>& step);

// One column from per-row values of possibly several kinds: their one type, else a column of
// heterogeneous values; none when no column holds them all.
std::shared_ptr<arrow::Array> column_of_values(
    const std::vector<std::shared_ptr<arrow::Scalar>>& values);

// The parts' rows one after another under one schema: a column a part lacks reads null there,
// and parts whose values differ in kind join as one column of heterogeneous values.
Result<WorkingRows> concatenate_rows(const std::vector<WorkingRows>& parts);

}  // namespace kw::exec::driver
