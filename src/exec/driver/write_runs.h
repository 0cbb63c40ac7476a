// A write clause over rows that meet one entity more than once: the rows go in runs, so that
// each row reads what the rows before it wrote, while a batch of distinct entities stays one pass.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contract/error.h"
#include "exec/driver/run_rows.h"
#include "exec/driver/write_driver.h"

namespace kw::exec::driver {

// The name of a label id; none when it has none.
using LabelName = std::function<std::optional<std::string>(uint32_t)>;

// What the statement reads from a write clause on, besides the bound variables' columns.
struct RunReads {
  // The unqualified columns read from the clause on, and by the clause itself; when unknown,
  // every one.
  std::optional<std::set<std::string>> columns;
  std::optional<std::set<std::string>> clause_columns;
  // The clause reads entities its rows do not hold (a pattern comprehension): a row after any
  // write of its run starts the next one.
  bool unknown_entities = false;
  // With `unknown_entities`, only a write through one of these variables (ids) does so; every
  // write when none.
  std::optional<std::set<uint32_t>> unknown_targets;
  // Clause columns whose entities a row meets only through what earlier rows wrote under these
  // variables (ids); a column not named here meets every write.
  std::map<std::string, std::set<uint32_t>> holder_targets;
  // Makes a run's values of those reads again, over what the runs before it wrote; with it each
  // run's writes are staged before the next run reads.
  std::function<Status(WorkingRows&)> reread;
  // The step itself looks entities up in the graph (a MERGE's pattern) and reads their values
  // there: each run's writes are staged before the next run's step, as with `reread`.
  bool step_reads_graph = false;
  // Unqualified columns the clause alone reads, dropped from each run's rows after its step
  // when the rows go in runs (what the reads made for one run need not join another's).
  std::set<std::string> transient;
  // Names the labels of nodes held inside values after the clause changed them.
  LabelName label_name;
};

struct RunLayout {
  // The first row of each run.
  std::vector<int64_t> starts{0};
  // Some row holds an entity it writes a second time (under another variable, or inside a
  // path, list or map it reads): the row's other holders must read what it wrote.
  bool shared = false;
  // Some row holds, in a value read only after the clause, an entity a row up to it wrote.
  bool stale_after = false;
};

// The runs of the rows: within a run no row meets an entity that an earlier row of the same run
// writes through one of `targets`, whether bound to a variable or held inside a value the
// clause reads. A single run (starting at 0) when nothing repeats.
Result<RunLayout> lay_out_runs(const WorkingRows& rows, const std::vector<ir::VarId>& targets,
                               const RunReads& reads = {});
Result<std::vector<int64_t>> write_run_starts(const WorkingRows& rows,
                                              const std::vector<ir::VarId>& targets,
                                              const RunReads& reads = {});

// Applies `step` run by run in row order; before its step a run's rows take the values earlier
// runs gave their entities, under whichever variable they are bound and inside the values the
// clause reads, and after it each row's other holders of what it wrote take that too; values
// read only by later clauses take, once the runs are done, what the rows up to theirs wrote.
// `step` gets the run's rows (it may change their columns, not their number) and the position
// of the run's first row. The property values the runs' SET items write are staged once, after
// the last run, unless the clause reads the graph again run by run (`RunReads::reread`).
Status apply_in_runs(const WriteContext& context, WorkingRows& rows,
                     const std::vector<ir::VarId>& targets, WriteState& state,
                     const std::function<Status(WorkingRows&, int64_t)>& step,
                     const RunReads& reads = {});

// After a clause whose writes do not depend on what its rows read (REMOVE): the other holders
// of each entity a row wrote, under another variable or inside a value read later, read the
// write from that row on. `before` is the rows as the clause met them.
Status refresh_other_holders(const WorkingRows& before, WorkingRows& rows,
                             const std::vector<ir::VarId>& targets, const RunReads& reads);

}  // namespace kw::exec::driver
