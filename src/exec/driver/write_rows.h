// Shared steps of the write clauses: the working rows as a single batch, the identities bound in
// them, running a plan and making the statement's new entities visible to later scans.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "exec/driver/write_driver.h"
#include "rel/lowerer/write_helpers.h"

namespace kw::exec::driver {

// The table name under which the working rows are scanned.
inline constexpr std::string_view kWorkingTable = "__kw_working";
inline constexpr uint8_t kNodeSubject = 0;
inline constexpr uint8_t kEdgeSubject = 1;

// The qualifier of a variable's columns in the working rows.
std::string qualifier_of(ir::VarId var);
Result<StatementRows> execute_logical(const StatementSession& session,
                                      const relational::LogicalPlan& plan);
// One batch, so that arrays evaluated over the rows line up with them.
Result<std::shared_ptr<arrow::RecordBatch>> single_batch(const WorkingRows& rows);
// The non-null node or relationship UUIDs bound to `var`, in row order.
std::vector<storage::EntityUuid> uuids_of(const WorkingRows& rows, ir::VarId var);
// Puts the statement's parameter values, as made once for it, into the computed property
// expressions of a pattern.
Status bind_computed_parameters(
    rel::ResolvedCreateSpecs& specs, const relational::SchemaPtr& schema,
    const std::map<std::string, std::shared_ptr<arrow::Scalar>>& scalars);
// Refuses a reserved or NUL-holding property name written by a CREATE or MERGE pattern.
Status check_pattern_property_names(const ir::GraphPlan& plan);
// Moves the statement's new entities into its staged tables, for a clause that rewrites those
// tables; nothing is published.
Status stage_created(WriteState& state);
Result<std::shared_ptr<arrow::Array>> take_rows(const std::shared_ptr<arrow::Array>& column,
                                                const std::vector<int64_t>& rows);
// The names of the columns a CREATE or MERGE of `specs` adds under its variables' qualifiers.
std::set<std::string> added_column_names(const rel::ResolvedCreateSpecs& specs);
// Gives every unqualified working column named in `avoid` the name "__kw_scalar_" followed by its
// position, and points the variables bound to it there: the working schema refuses an
// unqualified column named like a qualified one. Tells whether anything was renamed.
Result<bool> rename_shadowed_scalar_columns(WorkingRows& rows, const std::set<std::string>& avoid,
                                            rel::VarNames& bindings);
// A plan limited to no row, or one that only counts the working rows, answered without running
// it; none for any other plan.
Result<std::optional<StatementRows>> answer_without_running(const relational::LogicalPlan& plan,
                                                            const WorkingRows& rows);
// Keeps of the columns a CREATE added only those of the variables later clauses use.
Status drop_unused_created_columns(WorkingRows& rows, const rel::ResolvedCreateSpecs& specs,
                                   const std::set<uint32_t>& live);
// The graph reads (pattern comprehensions) a write clause's values come from that the clause's
// own items may change: an item reading one after another item of the clause wrote reads it
// made again over what that item wrote, as it would were the items clauses of their own.
// A pass of items makes again only the reads its items take that an earlier pass wrote a property
// of: the clause's items write properties alone, its labels come after them.
struct ItemGraphReads {
  struct Read {
    uint32_t output = 0;
    // The properties the read sees of the entities it meets; every one where it takes an entity
    // whole or names a property only at run time.
    std::set<std::string> properties;
    bool every_property = false;
    // It sees the labels of nodes it meets.
    bool labels = false;
    // The earlier reads (places in `reads`) whose values it takes.
    std::vector<size_t> needs;
  };
  std::vector<Read> reads;
  // A read whose values the statement takes after the clause too: the reads are all made again
  // whenever one is, as the clause leaves them for what comes after it.
  bool all_together = false;
  // Makes the values of the reads at the given places (in plan order) again over what the
  // statement holds pending.
  std::function<Status(WorkingRows&, const std::vector<size_t>&)> reread;
  Status reread_all(WorkingRows& rows) const;
};
// Per graph read of a clause (in plan order), the variables whose writes by an earlier row it
// waits for; every one where none is told.
using ReadWaits = std::vector<std::optional<std::set<uint32_t>>>;
// The SET clause at `position` whose items read graph reads: pass by pass, each over all the
// rows in runs of its own, as the passes would go written as clauses of their own.
Status apply_set_clause_in_passes(const WriteContext& context, WriteState& state,
                                  size_t position, const ir::GraphOp::Set& set,
                                  WorkingRows& rows, const ItemGraphReads& graph_reads);
// The property and map items of a SET clause or MERGE action list as its passes place them.
struct SetItemPlaces {
  struct Item {
    size_t pass = 0;
    ir::VarId target;
    // The property it writes; none for a map item, which may write any.
    std::optional<std::string> prop;
    // The graph reads (places) its value takes.
    std::vector<size_t> taken;
  };
  size_t passes = 0;
  std::vector<Item> items;
};
SetItemPlaces set_item_places(const WriteContext& context, const ir::GraphOp::Set& set,
                              const WorkingRows& rows, const ItemGraphReads& graph_reads);
// How MERGE actions whose items read graph reads keep each row after the rows before it.
enum class MergeActionOrder {
  // Pass by pass (ON CREATE's passes, then ON MATCH's, each over its rows) answers as row by
  // row: no row meets, in what a pass reads, an entity a later row writes in an earlier pass or
  // an earlier row writes in a later one, and no entity's property is written in an order the
  // passes would turn round.
  kPasses,
  // Some row does: the rows go one by one.
  kRowByRow,
  // No read the items take can meet another row's writes (none is made again, or the clause's
  // sets are staged once after its runs): runs as the rows' entities lay them out.
  kRuns,
};
// The order told without looking at the rows' entities; none when they must be looked at.
std::optional<MergeActionOrder> merge_action_order_without_rows(
    const WriteState& state, const std::vector<bool>& was_created, int64_t length,
    const ItemGraphReads& graph_reads, bool writes_labels);
// `rows` hold the reads made after the pattern was looked up. A list's label items go before
// its property items, over all its rows.
Result<MergeActionOrder> merge_action_order(const WriteContext& context, WriteState& state,
                                                size_t position, const ir::GraphOp::Set& on_create,
                                                const ir::GraphOp::Set& on_match,
                                                const std::vector<bool>& was_created,
                                                const WorkingRows& rows,
                                                const ItemGraphReads& graph_reads);
Status apply_set_op(const WriteContext& context, const ir::GraphOp::Set& set, WorkingRows& rows,
                    WriteState& state, const ItemGraphReads* graph_reads = nullptr);
// Stages the SET items a clause in runs wrote, once, from the last row of each written entity.
Status stage_deferred_sets(const WriteContext& context, const WorkingRows& rows,
                           WriteState& state);
// REMOVE of property items: the operator writes, the rows' columns become null.
Status execute_remove_clause(const WriteContext& context, const ir::GraphOp& op,
                             const ir::GraphOp::Remove& remove, WorkingRows& rows,
                             WriteState& state);
// SET n:L (add) or REMOVE n:L: rewrites the stored nodes' label lists and the rows' type_ids.
Status apply_label_items(const std::vector<ir::LabelItem>& items, bool add, WorkingRows& rows,
                         WriteState& state);
Status execute_delete_clause(const WriteContext& context, const ir::GraphOp& op,
                             const ir::GraphOp::Delete& del, WorkingRows& rows,
                             WriteState& state);
// Evaluates one write expression over the working rows: one array as long as the rows.
Result<std::shared_ptr<arrow::Array>> evaluate_over_rows(const WriteContext& context,
                                                         ir::ExprId expr,
                                                         const WorkingRows& rows);
// The working rows as a scan under their qualifiers.
Result<relational::LogicalPlan> working_rows_plan(const WorkingRows& rows);
// Lowers `ops` onto the working rows, parameters bound.
Result<relational::LogicalPlan> lower_over_rows(const WriteContext& context,
                                                std::span<const ir::GraphOp> ops,
                                                const WorkingRows& rows);
Status execute_merge_clause(const WriteContext& context, const ir::GraphOp::Merge& merge,
                            WorkingRows& rows, WriteState& state);

}  // namespace kw::exec::driver
