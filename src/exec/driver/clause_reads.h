// What a statement reads from one of its write clauses on: the columns of the working rows its
// remaining clauses name, and the graph reads (pattern comprehensions) the clause's own values
// come from, which a row must make again once earlier rows have written.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "contract/error.h"
#include "exec/driver/write_driver.h"
#include "exec/driver/write_rows.h"
#include "exec/driver/write_runs.h"

namespace kw::exec::driver {

// The columns read from the clause at `position` on (every one when a clause is not known
// well enough to tell), and whether the clause reads values made by a graph read right before
// it; `position` past the plan knows nothing.
RunReads reads_from_clause(const WriteContext& context, size_t position);

// The graph reads right before the clause at `position` whose values the clause itself reads.
std::span<const ir::GraphOp> graph_reads_of_clause(const WriteContext& context, size_t position);

// The graph reads of the clause at `position` its items may change, for the items of one SET
// clause or MERGE action to read what the items before them wrote; no outputs when none.
ItemGraphReads item_graph_reads(const WriteContext& context, WriteState& state, size_t position);

// Whether the graph read at `read`, right before the MERGE at `position`, is read by the MERGE's
// actions alone: its values are made once the pattern is looked up, for the actions to meet
// what the pattern found or created, not before the clause.
bool made_for_merge_actions(const WriteContext& context, size_t position, size_t read);

// The columns of the graph reads right before the MERGE at `position` its actions alone read.
std::set<std::string> merge_action_read_columns(const WriteContext& context, size_t position);

// The rows with the values of `reads` made again over what the statement holds pending.
Status reread_graph_values(const WriteContext& context, WriteState& state,
                           std::span<const ir::GraphOp> reads, WorkingRows& rows);

// `apply_in_runs` for the clause at `position` with what the statement reads from it on; the
// graph reads its values come from are made again run by run, and a row starts a run where
// they may meet an entity an earlier row of the run wrote.
// `step_reads_graph`: the step looks entities up in the graph itself (the whole MERGE clause).
// `waits`: per graph read of the clause, the variables whose writes by an earlier row it waits
// for; every one where none is told.
// `row_by_row`: every row after a write starts a run, whatever the reads may meet.
Status apply_clause_in_runs(const WriteContext& context, WriteState& state, size_t position,
                            WorkingRows& rows, const std::vector<ir::VarId>& targets,
                            const std::function<Status(WorkingRows&, int64_t)>& step,
                            bool step_reads_graph = false, const ReadWaits* waits = nullptr,
                            bool row_by_row = false);

// Per working row, the entities each graph read of the clause at `position` may meet, whatever
// the values the clause writes: (entity, place of the read in plan order).
using ReadFootprints = std::vector<std::vector<std::pair<storage::EntityUuid, size_t>>>;
// None when a read's entities cannot be told.
Result<std::optional<ReadFootprints>> graph_read_footprints(const WriteContext& context,
                                                            WriteState& state, size_t position,
                                                            const WorkingRows& rows);

// The place of the MERGE among the plan's operations; past the plan when it is not one of them.
size_t position_of_merge(const WriteContext& context, const ir::GraphOp::Merge& merge);

}  // namespace kw::exec::driver
