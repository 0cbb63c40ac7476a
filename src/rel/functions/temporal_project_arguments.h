#pragma once

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include <memory>
#include <string_view>
#include <vector>

#include "relational/error.h"

// The temporal constructors given a whole value: a map read at run time (a variable, a
// parameter, an unwound value) answers as the same map written into the query, and a value of
// a kind the constructor cannot read is refused, never read as text.
namespace kw::rel {

using ProjectKernel = relational::RelResult<std::shared_ptr<arrow::Array>> (*)(
    const std::vector<arrow::Datum>&, int64_t);

// `kernel` is the evaluation body of the project function of constructor `kind` (date, time,
// localtime, localdatetime or datetime), or of the duration text parser for duration, whose
// maps are read by the duration project function.
relational::RelResult<std::shared_ptr<arrow::Array>> project_whole_values(
    std::string_view kind, ProjectKernel kernel, const std::vector<arrow::Datum>& args,
    int64_t num_rows);

}  // namespace kw::rel
