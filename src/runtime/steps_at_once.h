// Independent fallible steps run side by side, answering as running them in turn would.
#pragma once

#include <functional>
#include <vector>

#include "contract/error.h"

namespace kw::runtime {

// Runs every step at once, each on a thread of its own where one can be had (the rest on the
// caller's thread), and answers the first step in the list that fails: its failure, or its
// exception raised again here once all are done. The steps must not depend on one another.
Status run_steps_at_once(const std::vector<std::function<Status()>>& steps);

}  // namespace kw::runtime
