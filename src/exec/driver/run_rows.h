// The rows of a write clause's runs: columns dropped, values of several kinds as one column,
// and the runs' rows joined again under one schema.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "contract/error.h"
#include "exec/driver/write_driver.h"

namespace kw::exec::driver {

// The rows without the unqualified columns `names` names.
Status drop_columns(WorkingRows& rows, const std::set<std::string>& names);

// One column from per-row values of possibly several kinds: their one type, else a column of
// heterogeneous values; none when no column holds them all.
std::shared_ptr<arrow::Array> column_of_values(
    const std::vector<std::shared_ptr<arrow::Scalar>>& values);

// The parts' rows one after another under one schema: a column a part lacks reads null there;
// parts whose values differ only in what some lack (a struct field, a type of their nulls) join
// as one column of the fuller type, and parts whose values differ in kind as one column of
// heterogeneous values.
Result<WorkingRows> concatenate_rows(const std::vector<WorkingRows>& parts);

}  // namespace kw::exec::driver
