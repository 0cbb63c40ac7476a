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

// The same for a handle kept between operations, outside any lock, where another process may
// have changed the generation's files since: `held` only when, besides CURRENT, the directories
// an open requires are still real directories, lease.lock is still the file its lease locks and
// manifest.json still holds the bytes the handle was decoded from. Anything else opens the
// project afresh, which reports what is wrong in an open's own words.
Result<GenerationHandle> reuse_project_current(const GenerationHandle& held);

}  // namespace kw::storage
