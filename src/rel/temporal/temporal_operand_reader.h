#pragma once

#include <cstdint>
#include <optional>

#include <arrow/type_fwd.h>

#include "rel/temporal/temporal_model.h"

namespace kw::rel {

// One cell of a temporal column as a `TemporalOperand`; none for a null row, a row whose
// needed children are null, or an array that holds no temporal values. A Time64(ns) column is
// a LocalTime, a struct is classified by its fields (Date, DateTime, Time, else LocalDateTime).
std::optional<TemporalOperand> read_temporal_operand(const arrow::Array& array, int64_t row);

}  // namespace kw::rel
