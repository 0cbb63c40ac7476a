/*
 * Reads both soft limits afresh on each call; one that cannot be read counts as unset.
 */
#include "runtime/memory_cap.h"

#include <sys/resource.h>

namespace kw::runtime {

bool memory_capped() {
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

}  // namespace kw::runtime
