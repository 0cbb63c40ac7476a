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

// The pieces as one column when their types differ only in the struct fields some lack (read
// null there) or in lists of nulls alone; none otherwise.
std::shared_ptr<arrow::Array> concatenate_conformed(const arrow::ArrayVector& pieces);

// Appends one value of the builder's type, a list or map holding only nulls included.
arrow::Status append_value(arrow::ArrayBuilder& builder, const arrow::Scalar& value);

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
