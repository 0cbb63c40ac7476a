// Cypher's toUpper and toLower by the full Unicode case mappings: one character may become
// several (ß gives SS, ŉ gives ʼN) and a final capital sigma lowers to ς, as the string methods
// of other Cypher engines give them. Arrow's kernels map each code point to one.
#pragma once

#include <arrow/type_fwd.h>

#include "relational/error.h"

namespace kw::relational {

// A text scalar or array in its upper-case (`upper`) or lower-case form, of the same type; text
// of ASCII alone, and any other input, goes through Arrow's kernel of the same name.
RelResult<arrow::Datum> full_case_mapping(const arrow::Datum& text, bool upper);

}  // namespace kw::relational
