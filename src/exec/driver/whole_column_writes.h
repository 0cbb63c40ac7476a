// When a CREATE hands its new entities to the builder as whole columns rather than one by one,
// and what the statement around a clause asks of the clause's bookkeeping.
#pragma once

#include <cstddef>
#include <span>

#include "contract/error.h"
#include "exec/create_kernels.h"
#include "exec/driver/write_driver.h"

namespace kw::exec::driver {

// Whether a write clause follows the operation at `position` (every one counts when the
// position is unknown).
bool writes_after(const ir::GraphPlan& plan, size_t position);
bool has_delete(const ir::GraphPlan& plan);
// How many steps of the plan set properties: a SET's property items together are one step and
// each of its map items another, and so are a MERGE's ON CREATE and ON MATCH actions.
size_t property_set_steps(const ir::GraphPlan& plan);

// Whether the CREATE's new nodes go to the builder as whole columns rather than one by one. Only
// where both roads give the same files, rows and counters: nothing of this statement is pending
// in the builder, and no later clause of it writes to what the builder holds. Stored tables grow
// as the row road grows them, so the graph may hold nodes of any label already.
Result<bool> creates_whole_columns(const WriteContext& context, const CreatePattern& create,
                                   const WorkingRows& rows,
                                   std::span<const ComputedPropertyColumns> computed,
                                   WriteState& state, size_t position);

// The same for the relationships a CREATE makes between matched nodes; stored tables of their
// type grow as the row road grows them.
Result<bool> creates_whole_edge_columns(const WriteContext& context, const CreatePattern& create,
                                        const NodeBindings& bindings, const WorkingRows& rows,
                                        std::span<const ComputedPropertyColumns> computed,
                                        WriteState& state, size_t position);

}  // namespace kw::exec::driver
