/*
 * Compares two Arrow schemas by position, so that the same fields in another order count as
 * different.
 */
#include "storage/adjacency/adjacency_schemas.h"

#include <arrow/type.h>

namespace kw::storage {

bool same_fields(const arrow::Schema& found, const arrow::Schema& expected) {
  // Must come before the loop, which would otherwise index past the end of a shorter `expected`.
  if (found.num_fields() != expected.num_fields()) return false;
  for (int i = 0; i < found.num_fields(); ++i) {
    if (!found.field(i)->Equals(*expected.field(i), /*check_metadata=*/true)) return false;
  }
  return true;
}

}  // namespace kw::storage
