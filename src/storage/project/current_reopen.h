// The current generation once more, for a caller that still holds a handle of it.
#pragma once

#include "contract/error.h"
#include "storage/project/generation_handle.h"

namespace kw::storage {

// `held` itself when CURRENT still names its generation with the same manifest digest: its
// lease has kept that generation in place since it was opened, and a generation's files never
// change, so opening it again would read what the handle already holds. Otherwise the current
// generation, opened afresh from the handle's root.
Result<GenerationHandle> reopen_project_current(const GenerationHandle& held);

}  // namespace kw::storage
