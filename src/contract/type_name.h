// The one spelling of Arrow types in engine messages ("Utf8", "FixedSizeBinary(16)",
// "Timestamp(Microsecond, Some(\"UTC\"))", "List(Int64)"), independent of Arrow's ToString().
#pragma once

#include <string>

#include <arrow/type_fwd.h>

namespace kw {

std::string type_name(const arrow::DataType& type);

}  // namespace kw
