/*
 * Returns no list functions, so builtin_scalar_functions() holds just the other set.
 */
#include <arrow/api.h>

#include "relational/builtin_functions.h"

namespace kw::relational {

std::vector<std::shared_ptr<const ScalarFunction>> builtin_list_functions() { return {}; }

}  // namespace kw::relational
