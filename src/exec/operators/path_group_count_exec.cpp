/*
 * Counts the paths of a chain of expansions per group of its start rows, without producing a row
 * per path. At planning time, a grouped row count whose keys trace back to plain start columns is
 * wrapped in the operator, which keeps the original plan beside the chain. On execution the
 * attached and keyed rows are checked first, and a repeated key hands the work to that original
 * plan. Otherwise the starts are collected, grouped, counted through one shared PathCounter and
 * put in order of their first start with a path. A group's number indexes every per-group vector
 * and the rows of the unique keys, so these have to stay parallel.
 */
#include "exec/operators/path_group_count_exec.h"

#include <arrow/api.h>
#include <arrow/compute/row/grouper.h>

#include <algorithm>
#include <numeric>

#include "exec/operators/expand_exec.h"
#include "exec/operators/never_null.h"
#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"
#include "relational/parallel.h"
#include "relational/physical/operators.h"
#include "relational/physical/physical_expr.h"
#include "relational/row_encoding.h"

namespace kw::exec {
namespace {

namespace rel = relational;
namespace cp = arrow::compute;

// Carries an error of the engine's own result type over into the relational one, so that the
// functions here can return early with a single error type.
template <typename T>
rel::RelResult<T> rel_result(Result<T> result) {
  if (!result) return rel::rel_fail(engine_error(std::move(result).error()));
  return std::move(*result);
}

// Groups counted on one thread each once there are more groups than this; fewer are counted one
// after another, each on every thread.
constexpr size_t kGroupsInParallel = 8;

// Entry g of both vectors and row g of the unique keys describe the same group, and sources[g][i]
// was read from row rows[g][i]. A group whose start ids are all null keeps its key row but has two
// empty vectors.
struct GroupedStarts {
  std::vector<std::vector<uint64_t>> sources;  // per group, the start ids in row order
  std::vector<std::vector<int64_t>> rows;      // per group, the row of each start
  BatchPtr uniques;                            // the group keys, one row per group
};

// The start rows that have a start id, grouped by the key columns.
rel::RelResult<GroupedStarts> group_starts(const BatchPtr& starts, size_t id_column,
                                           const std::vector<size_t>& keys) {
  GroupedStarts out;
  // Both the position and the type are checked before the array is used, because the static_cast
  // below does no check of its own.
  if (id_column >= static_cast<size_t>(starts->num_columns()) ||
      starts->column(static_cast<int>(id_column))->type_id() != arrow::Type::UINT64) {
    return rel::rel_fail(engine_error(KwError::execution(
        "expected UInt64 column at index " + std::to_string(id_column))));
  }
  const auto& ids =
      static_cast<const arrow::UInt64Array&>(*starts->column(static_cast<int>(id_column)));
  std::vector<arrow::Datum> columns;
  std::vector<arrow::TypeHolder> types;
  for (const size_t k : keys) {
    // The grouper sees the column as canonical_group_keys returns it, and its unique keys come
    // back in that type. This is why the result is cast to the output schema at the very end.
    KW_ASSIGN_OR_RETURN(auto column, rel::canonical_group_keys(starts->column(static_cast<int>(k))));
    types.emplace_back(column->type());
    columns.emplace_back(std::move(column));
  }
  auto made = cp::Grouper::Make(types);
  if (!made.ok()) return rel::rel_fail(rel::from_arrow_status(made.status()));
  auto grouper = std::move(*made);
  // The span passed to Consume refers to this batch without owning it, so the batch has to stay
  // alive through that call.
  const cp::ExecBatch batch(columns, starts->num_rows());
  auto group_ids = grouper->Consume(cp::ExecSpan(batch));
  if (!group_ids.ok()) return rel::rel_fail(rel::from_arrow_status(group_ids.status()));
  const auto id_array = group_ids->make_array();
  const uint32_t* group = static_cast<const arrow::UInt32Array&>(*id_array).raw_values();
  const size_t groups = grouper->num_groups();
  out.sources.resize(groups);
  out.rows.resize(groups);
  for (int64_t r = 0; r < ids.length(); ++r) {
    // The group number was given out before this test, so a row without a start id still creates
    // its group. With keys a, a, b and ids 5, null, 7 the sources become [5], [7] and the rows
    // [0], [2].
    if (ids.IsNull(r)) continue;
    out.sources[group[r]].push_back(ids.Value(r));
    out.rows[group[r]].push_back(r);
  }
  auto uniques = grouper->GetUniques();
  if (!uniques.ok()) return rel::rel_fail(rel::from_arrow_status(uniques.status()));
  arrow::ArrayVector values;
  arrow::FieldVector fields;
  // The unique keys come out in group number order. The names k0, k1 serve this intermediate batch
  // alone, whose columns are read by position.
  for (size_t k = 0; k < keys.size(); ++k) {
    KW_ASSIGN_OR_RETURN(auto array,
                        rel::to_array(uniques->values[k], static_cast<int64_t>(groups)));
    fields.push_back(arrow::field("k" + std::to_string(k), array->type()));
    values.push_back(std::move(array));
  }
  out.uniques = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(groups),
                                         std::move(values));
  return out;
}

// first_row means something only when paths is above zero; otherwise it keeps its default 0, which
// is also a valid row number, so paths has to be tested first.
struct GroupCount {
  uint64_t paths = 0;
  int64_t first_row = 0;  // the first start row with a path
};

// The group's paths, and its first start with one: every later start is counted alone only
// when an earlier one has none.
Result<GroupCount> count_group(const PathCounter& counter, const std::vector<uint64_t>& sources,
                               const std::vector<int64_t>& rows, size_t threads) {
  GroupCount out;
  KW_ASSIGN_OR_RETURN(out.paths, counter.count(sources, threads));
  // Without a path there is no first row to look for, and the search below relies on at least one
  // start having one.
  if (out.paths == 0) return out;
  for (size_t i = 0; i < sources.size(); ++i) {
    // The last start is not counted alone: if the group has paths and the earlier starts have
    // none, they must be its own. With sources 4, 9, 6 at rows 0, 3, 5, where 4 has no path and 9
    // has two, the search stops at 9 and first_row is 3. A group with one start needs no second
    // count.
    if (i + 1 < sources.size()) {
      KW_ASSIGN_OR_RETURN(const uint64_t alone, counter.count({sources[i]}, 1));
      if (alone == 0) continue;
    }
    out.first_row = rows[i];
    break;
  }
  return out;
}

// The length is read before the vector is moved into the buffer, which then owns the values. No
// null bitmap is passed, so every entry counts as valid.
rel::RelResult<ArrayPtr> int64_array(std::vector<int64_t> values) {
  const auto n = static_cast<int64_t>(values.size());
  return ArrayPtr(
      std::make_shared<arrow::Int64Array>(n, arrow::Buffer::FromVector(std::move(values))));
}

rel::RelResult<BatchPtr> grouped_counts(const CountedChain& chain, const std::vector<size_t>& keys,
                                        const std::shared_ptr<arrow::Schema>& schema,
                                        const rel::TaskContextPtr& context) {
  KW_ASSIGN_OR_RETURN(auto batches, collect_input_batches(chain.sources, context));
  // One batch gives row numbers that run over the whole input, which the later comparison of first
  // rows across groups depends on.
  KW_ASSIGN_OR_RETURN(auto starts, rel::concat_batches(chain.sources->schema(), batches));
  batches.clear();
  KW_ASSIGN_OR_RETURN(auto grouped,
                      group_starts(starts, chain.hops[0].config.source_column, keys));
  const size_t groups = grouped.sources.size();
  std::vector<GroupCount> counted(groups);
  // With no groups the counter is never opened, and the steps below run on empty vectors to give a
  // result of zero rows.
  if (groups > 0) {
    KW_ASSIGN_OR_RETURN(auto counter, rel_result(PathCounter::open(chain.hops)));
    const size_t threads = context->threads();
    // Threads go either to the groups or to the count inside one group, not to both, so they do
    // not multiply. With 9 groups, several are counted at once on one thread each; with 8, they
    // are counted in turn and each count gets all the threads.
    const bool each_alone = groups > kGroupsInParallel;
    KW_TRY(rel::parallel_for(groups, each_alone ? threads : 1, [&](size_t g) -> rel::RelStatus {
      // Each task writes only its own slot of a vector sized beforehand, so the writes need no
      // lock.
      KW_ASSIGN_OR_RETURN(counted[g], rel_result(count_group(counter, grouped.sources[g],
                                                             grouped.rows[g],
                                                             each_alone ? 1 : threads)));
      return {};
    }));
  }
  std::vector<size_t> order;
  for (size_t g = 0; g < groups; ++g) {
    // A group without paths would have no rows in the expanded chain, so it must not appear with a
    // count of 0.
    if (counted[g].paths > 0) order.push_back(g);
  }
  // A start row belongs to exactly one group, so no two first rows are equal and the unstable sort
  // still gives one fixed order. If groups 0 and 2 first have a path at rows 4 and 1 and group 1
  // has none, the order is 2, 0.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return counted[a].first_row < counted[b].first_row;
  });
  std::vector<int64_t> positions;
  std::vector<int64_t> counts;
  for (const size_t g : order) {
    positions.push_back(static_cast<int64_t>(g));
    counts.push_back(static_cast<int64_t>(counted[g].paths));
  }
  // Keys and counts are both laid out in this order; taking the keys by any other positions would
  // pair them with the wrong counts.
  KW_ASSIGN_OR_RETURN(auto picks, int64_array(std::move(positions)));
  arrow::ArrayVector columns;
  for (size_t k = 0; k < keys.size(); ++k) {
    KW_ASSIGN_OR_RETURN(auto ordered,
                        rel::take(grouped.uniques->column(static_cast<int>(k)), picks));
    columns.push_back(std::move(ordered));
  }
  KW_ASSIGN_OR_RETURN(auto count_column, int64_array(std::move(counts)));
  columns.push_back(std::move(count_column));
  // The key columns come first and the count last, matching the schema by position.
  return rel::batch_cast_to(schema, static_cast<int64_t>(order.size()), std::move(columns));
}

// Where column `at` of `rows` comes from in the start rows of a chain of `hops` expansions:
// through projections of plain columns and the columns each expansion passes on.
std::optional<size_t> start_column(rel::ExecPlanPtr rows, size_t at, size_t hops) {
  // The walk goes from the last expansion down and stops once the first one is crossed, so
  // projections below that belong to the start rows and are not looked through. Projections
  // renumber the column but use up no hop.
  while (hops > 0) {
    if (const auto* p = dynamic_cast<const rel::ProjectionExec*>(rows.get())) {
      if (at >= p->exprs().size()) return std::nullopt;
      const auto from = rel::column_index(*p->exprs()[at]);
      // A computed expression has no single column behind it, so the trace ends without an answer.
      if (!from) return std::nullopt;
      at = *from;
      rows = p->children()[0];
      continue;
    }
    const auto* e = dynamic_cast<const ExpandExec*>(rows.get());
    // Positions below input_width are the input's columns, unchanged in number. One at or past it
    // is not a start column, so it cannot serve as a key here.
    if (e == nullptr || at >= e->config().input_width) return std::nullopt;
    rows = e->children()[0];
    --hops;
  }
  return at;
}

}  // namespace

// The schema is copied into schema_ and then moved into the properties. This relies on schema_
// being declared before props_, since members are initialised in declaration order.
PathGroupCountExec::PathGroupCountExec(CountedChain chain, std::vector<size_t> keys,
                                       std::shared_ptr<arrow::Schema> schema,
                                       rel::ExecPlanPtr rows)
    : chain_(std::move(chain)), keys_(std::move(keys)), schema_(schema), rows_(std::move(rows)),
      props_(single_partition_properties(std::move(schema))) {}

rel::RelResult<rel::ExecPlanPtr> PathGroupCountExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.size() != 1) {
    return rel::rel_fail(rel::EngineError::internal("PathGroupCountExec needs one child"));
  }
  CountedChain chain = chain_;
  chain.sources = std::move(children[0]);
  return rel::ExecPlanPtr(
      std::make_shared<PathGroupCountExec>(std::move(chain), keys_, schema_, rows_));
}

rel::RelResult<rel::StreamPtr> PathGroupCountExec::execute(size_t partition,
                                                           rel::TaskContextPtr context) const {
  KW_TRY(rel::check_single_partition(*this, partition));
  // The pointers refer to entries inside chain_, so they hold for this call without copying the
  // attached columns.
  std::vector<const AttachedColumns*> checks;
  for (const auto& hop : chain_.hops) {
    if (hop.attached) checks.push_back(&*hop.attached);
  }
  for (const auto& k : chain_.keyed) checks.push_back(&k);
  for (const auto* check : checks) {
    KW_ASSIGN_OR_RETURN(const bool unique, unique_keys(*check, context));
    if (!unique) return rel::execute_stream(rows_, context);
  }
  // The whole count runs here, before a stream is returned, so its errors come from execute and
  // not from a later read.
  KW_ASSIGN_OR_RETURN(auto counted, grouped_counts(chain_, keys_, schema_, context));
  return rel::batch_slices(schema_, std::move(counted),
                           static_cast<int64_t>(context->batch_size()));
}

std::string PathGroupCountExec::explain_line(rel::DisplayFormat) const {
  std::string out = "PathGroupCountExec: ";
  for (size_t i = 0; i < chain_.hops.size(); ++i) {
    const auto& c = chain_.hops[i].config;
    if (i > 0) out += ", then ";
    out += "rel=" + c.rel_type_name + ", dir=" + std::string(direction_arrow(c.direction));
  }
  out += ", gby=[";
  // The loop stops one field early because the last field is the count, not a key: fields city, n
  // print as gby=[city].
  for (int i = 0; i + 1 < schema_->num_fields(); ++i) {
    if (i > 0) out += ", ";
    out += schema_->field(i)->name();
  }
  return out + "]";
}

std::optional<rel::ExecPlanPtr> path_group_count_through_adjacency(const rel::ExecPlanPtr& plan) {
  const auto* agg = grouped_row_count(plan);
  if (agg == nullptr) return std::nullopt;
  const auto rows = agg->children()[0];
  auto chain = counted_chain(rows);
  if (!chain) return std::nullopt;
  std::vector<size_t> keys;
  for (const auto& g : agg->groups()) {
    const auto at = rel::column_index(*g);
    if (!at) return std::nullopt;
    // The group column is a position in the chain's output; start_column turns it into one in the
    // start rows. A single key that cannot be traced or grouped directly gives up the whole
    // rewrite, as the groups would otherwise be wrong.
    const auto from = start_column(rows, *at, chain->hops.size());
    if (!from || *from >= static_cast<size_t>(chain->sources->schema()->num_fields()) ||
        !rel::groupable_directly(
            *chain->sources->schema()->field(static_cast<int>(*from))->type())) {
      return std::nullopt;
    }
    keys.push_back(*from);
  }
  // The keys were gathered in the order of the aggregation's groups, so they line up with the
  // leading fields of its schema. The plan itself goes in as the one to run when keys repeat.
  return rel::ExecPlanPtr(std::make_shared<PathGroupCountExec>(std::move(*chain), std::move(keys),
                                                               plan->schema(), plan));
}

}  // namespace kw::exec
