// Settling transactions whose writer died before its journal reached a final phase.
//
// A transaction is committed when its journal is DURABLE, its generation's manifest has the
// journal's digest and names the transaction, and the generation is CURRENT or an ancestor of
// CURRENT (another writer may have published on top): its journal is completed to PUBLISHED.
// Any other orphaned transaction is rolled back: its journal reads ABORTED, and its private
// generation goes to trash/ by one rename and is then removed, but only when the generation is
// proven to be its own (its manifest names the transaction, or it has no manifest and no other
// unfinished journal names it) and no reader holds a lease on it. What cannot be proven is left
// in place for a later run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "contract/error.h"
#include "storage/project/generation_handle.h"

namespace kw::storage {

// The caller holds locks/writer.lock and `current` was opened under it. Every journal whose
// owner is gone (its per-transaction lock can be taken) is settled, trash/ is emptied of
// ABORTED transactions, and scratch directories of atomic replacements and streamed participant
// files are removed once their writers are gone. `own_transaction` names a transaction whose
// lock the caller holds itself.
// Returns the number of journals settled.
Result<size_t> settle_orphaned_transactions(const std::filesystem::path& root,
                                            const GenerationHandle& current,
                                            const std::optional<Uuid>& own_transaction = {});

// For an opening process, which holds the project root lock: when a look without any lock
// finds something unsettled, takes the writer lock in its settling (shared) form without
// waiting (busy: nothing done, 0) and settles as above.
Result<size_t> recover_interrupted_transactions(const std::filesystem::path& root);

}  // namespace kw::storage
