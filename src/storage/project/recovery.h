// Settling transactions whose writer died between PREPARING and PUBLISHED. A transaction whose
// generation CURRENT already names is completed (journal PUBLISHED); any other is rolled back:
// its private generation goes to trash/ by one rename and is then removed, its attempt
// directory is removed, and its journal reads ABORTED, so the same transaction can be retried.
#pragma once

#include <filesystem>

#include "contract/error.h"
#include "storage/project/generation_handle.h"

namespace kw::storage {

// The caller holds locks/writer.lock and `current` was opened under it. A transaction whose
// own lock is held elsewhere (an optimistic writer still staging) is left alone, unless the
// caller says it holds that lock itself.
Status recover_transaction(const std::filesystem::path& root, const Uuid& transaction_uuid,
                           const GenerationHandle& current, bool transaction_lock_held = false);

// Takes the writer lock without waiting (busy: nothing done) and settles every unfinished
// journal of the project; removes leftover scratch directories of atomic replacements.
// Returns the number of transactions settled.
Result<size_t> recover_interrupted_transactions(const std::filesystem::path& root);

}  // namespace kw::storage
