/*
 * Counts the rows of an expansion per group of its attached columns without building those rows.
 * group_count_through_adjacency recognises an aggregation over plain projections over such an
 * expansion and keeps the matched plan as a fallback. At execution, group_counts walks the
 * adjacency once to count rows per node row, groups the reached node rows weighted by those
 * counts, then walks the adjacency again to put the groups in first-reached order; both walks read
 * the same Reach. An absent result from group_counts means the fallback plan runs instead, while a
 * batch without rows is a real answer.
 */
#include "exec/operators/expand_group_count_exec.h"

#include <arrow/api.h>
#include <arrow/compute/row/grouper.h>
#include <arrow/util/bit_util.h>

#include <algorithm>

#include "exec/operators/cancellation_point.h"
#include "exec/operators/expand_count_exec.h"
#include "exec/operators/expand_reach.h"
#include "exec/operators/never_null.h"
#include "relational/expr_typing.h"
#include "relational/functions/function.h"
#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"
#include "relational/parallel.h"
#include "relational/physical/physical_expr.h"
#include "relational/row_encoding.h"

namespace kw::exec {
namespace {

namespace rel = relational;
namespace cp = arrow::compute;

// Turns the engine's Result into the relational layer's RelResult, wrapping the error, so that the
// KW_ macros can pass either kind of failure up from one function.
template <typename T>
rel::RelResult<T> as_rel(Result<T> result) {
  if (!result) return rel::rel_fail(engine_error(std::move(result).error()));
  return std::move(*result);
}

// Contiguous ranges of the sources holding about equal numbers of list entries, so that the
// skewed degrees of a graph do not leave one task with most of the work; none when a range
// would list more entries than a task's 32-bit counters hold.
std::optional<std::vector<size_t>> balanced_ranges(const Reach& reach,
                                                   const std::vector<uint64_t>& sources,
                                                   size_t threads) {
  // Prefix sums of the list lengths: before[i] is the number of entries listed by the sources
  // ahead of i, so any range's load is one subtraction.
  std::vector<uint64_t> before(sources.size() + 1, 0);
  for (size_t i = 0; i < sources.size(); ++i) {
    before[i + 1] = before[i] + reach.adjacency.list_of(sources[i]).size();
  }
  const uint64_t entries = before.back();
  // At least one task, no more than there are threads or sources, unless the entries need more:
  // one task per 2^31 entries leaves each 32-bit counter room for a range that overshoots its
  // target by a long list.
  const size_t tasks = std::max<size_t>(
      {size_t{1}, std::min(threads, sources.size()), static_cast<size_t>(entries >> 31) + 1});
  std::vector<size_t> bounds{0};
  for (size_t t = 1; t < tasks; ++t) {
    // Dividing first keeps the product from overflowing; the remainder falls to the last range.
    // With degrees 1, 9, 1, 1 and two tasks, before is 0, 1, 10, 11, 12 and the target 6, so the
    // cut lands at source 2 and the ranges hold 10 and 2 entries. A source's list is never split.
    const uint64_t target = entries / tasks * t;
    const auto at = static_cast<size_t>(
        std::lower_bound(before.begin(), before.end(), target) - before.begin());
    // Several targets can fall inside one long list and give the same cut. The bounds then repeat
    // and some ranges are empty, which reach_counts has to accept.
    bounds.push_back(std::clamp(at, bounds.back(), sources.size()));
  }
  bounds.push_back(sources.size());
  for (size_t t = 0; t + 1 < bounds.size(); ++t) {
    // All entries of a range may reach the same node row, so the range's entry total is the bound
    // for a single counter. A single huge list can still exceed it, whatever the number of tasks.
    if (before[bounds[t + 1]] - before[bounds[t]] > UINT32_MAX) return std::nullopt;
  }
  return bounds;
}

// How many rows of the expansion reach each node row. Each task counts a range of the sources in an array of its own; the arrays are
// summed afterwards, in task order.
rel::RelResult<std::vector<uint64_t>> reach_counts(const Reach& reach,
                                                   const std::vector<uint64_t>& sources,
                                                   const std::vector<size_t>& bounds,
                                                   size_t rows, size_t threads) {
  const size_t tasks = bounds.size() - 1;
  std::vector<std::vector<uint32_t>> counts(tasks);
  KW_TRY(rel::parallel_for(tasks, threads, [&](size_t t) -> rel::RelStatus {
    const size_t begin = bounds[t];
    const size_t end = bounds[t + 1];
    // The array stays unallocated for an empty range, and the summing step below recognises it by
    // that.
    if (begin == end) return {};
    counts[t].assign(rows, 0);
    uint32_t* mine = counts[t].data();
    if (reach.plain) {
      for (size_t i = begin; i < end; ++i) {
        if (auto st = cancellation_point(); !st) return rel::rel_fail(engine_error(st.error()));
        for (const auto& [edge, neighbour] : reach.adjacency.list_of(sources[i])) {
          // Only valid for plain reaches, where id p + 1 sits in row p. An id of 0 wraps to the
          // largest uint64_t, so the one comparison below rejects both 0 and ids past the table.
          const uint64_t row = neighbour - 1;
          if (row >= rows) {
            return rel::rel_fail(engine_error(KwError::execution(
                "Expand reached unknown destination node_id " + std::to_string(neighbour))));
          }
          ++mine[row];
        }
      }
      return {};
    }
    for (size_t i = begin; i < end; ++i) {
      Status done = cancellation_point();
      // Self-loops, label tests and sparse ids are handled by each_destination, so the counts
      // match the rows the expansion would produce.
      if (done) done = reach.each_destination(sources[i], [&](uint64_t row) { ++mine[row]; });
      if (!done) return rel::rel_fail(engine_error(done.error()));
    }
    return {};
  }));
  std::vector<uint64_t> total(rows, 0);
  constexpr size_t kSumChunk = 1 << 16;
  // Rounded up, so 70000 rows make two chunks, the second covering rows 65536 to 69999. Each chunk
  // writes its own part of the total, so the tasks need no lock, and the sums are 64-bit because
  // several 32-bit counters add up.
  const size_t chunks = (rows + kSumChunk - 1) / kSumChunk;
  KW_TRY(rel::parallel_for(chunks, threads, [&](size_t k) -> rel::RelStatus {
    const size_t end = std::min(rows, (k + 1) * kSumChunk);
    for (size_t t = 0; t < tasks; ++t) {
      if (counts[t].empty()) continue;
      const uint32_t* theirs = counts[t].data();
      for (size_t r = k * kSumChunk; r < end; ++r) total[r] += theirs[r];
    }
    return {};
  }));
  return total;
}

// Groups that few are met early in a walk of the rows in order; more are met per range of the
// sources at once.
constexpr size_t kFewGroups = 4096;

// The groups the expansion's rows reach, in the order of the first row reaching each.
rel::RelResult<std::vector<uint32_t>> first_reached(const Reach& reach,
                                                    const std::vector<uint64_t>& sources,
                                                    const std::vector<size_t>& bounds,
                                                    const std::vector<int32_t>& group_of_row,
                                                    size_t groups, size_t threads) {
  // Per range: the groups met in it, in the order first met there.
  const size_t tasks = groups <= kFewGroups ? 1 : bounds.size() - 1;
  // A single task walks all the sources in order and can stop as soon as every group is met, which
  // suits few groups. Otherwise each range keeps its own list, to be merged below.
  std::vector<std::vector<uint32_t>> met_in(tasks);
  KW_TRY(rel::parallel_for(tasks, threads, [&](size_t t) -> rel::RelStatus {
    const size_t begin = tasks == 1 ? 0 : bounds[t];
    const size_t end = tasks == 1 ? sources.size() : bounds[t + 1];
    auto& order = met_in[t];
    std::vector<uint8_t> met(groups, 0);
    // The stop is tested between sources only; a list once begun is walked to its end, with
    // repeated groups ignored.
    for (size_t i = begin; i < end && order.size() < groups; ++i) {
      Status done = cancellation_point();
      if (done) done = reach.each_destination(sources[i], [&](uint64_t row) {
        const int32_t g = group_of_row[row];
        if (g < 0 || met[static_cast<size_t>(g)] != 0) return;
        met[static_cast<size_t>(g)] = 1;
        order.push_back(static_cast<uint32_t>(g));
      });
      if (!done) return rel::rel_fail(engine_error(done.error()));
    }
    return {};
  }));
  // The ranges are contiguous and in source order, so a group's first row lies in the lowest range
  // that met it. Appending only the groups not yet seen therefore gives the sequential order: [2,
  // 0] followed by [0, 1, 2] yields [2, 0, 1].
  std::vector<uint32_t> order = std::move(met_in[0]);
  std::vector<uint8_t> met(groups, 0);
  for (const uint32_t g : order) met[g] = 1;
  for (size_t t = 1; t < tasks; ++t) {
    for (const uint32_t g : met_in[t]) {
      if (met[g] != 0) continue;
      met[g] = 1;
      order.push_back(g);
    }
  }
  // Every group was formed from a node row with a count above zero, and this walk visits the same
  // rows, so a shortfall means the two walks disagree.
  if (order.size() != groups) {
    return rel::rel_fail(rel::EngineError::internal("a counted group was not reached"));
  }
  return order;
}

rel::RelResult<ArrayPtr> int64_array(std::vector<int64_t> values) {
  // The length is read before the vector is moved into the buffer, which then owns the values.
  const auto n = static_cast<int64_t>(values.size());
  return ArrayPtr(std::make_shared<arrow::Int64Array>(n, arrow::Buffer::FromVector(std::move(values))));
}

// Row positions as a take index; negative ones are nulls.
rel::RelResult<ArrayPtr> picks_array(std::vector<int64_t> rows, bool with_nulls) {
  const auto n = static_cast<int64_t>(rows.size());
  std::shared_ptr<arrow::Buffer> validity;
  // The bitmap starts with all bits clear, so only the valid positions are set: rows 4, -1, 0 give
  // valid, null, valid. Without a bitmap Arrow treats every slot as valid, so the caller must pass
  // true when any row is negative.
  if (with_nulls) {
    auto made = arrow::AllocateEmptyBitmap(n);
    if (!made.ok()) return rel::rel_fail(rel::from_arrow_status(made.status()));
    validity = std::move(*made);
    for (int64_t i = 0; i < n; ++i) {
      if (rows[static_cast<size_t>(i)] >= 0) arrow::bit_util::SetBit(validity->mutable_data(), i);
    }
  }
  return ArrayPtr(std::make_shared<arrow::Int64Array>(
      n, arrow::Buffer::FromVector(std::move(rows)), std::move(validity)));
}

// What group_counts needs from the operator: `keys` are column positions in the attached plan, and
// `schema` holds the group columns in that order followed by the count.
struct GroupInputs {
  ExpandConfig config;
  std::vector<size_t> keys;
  std::shared_ptr<arrow::Schema> schema;
};

// The grouped counts as one batch of `schema`, or none when the attached rows repeat a key.
rel::RelResult<std::optional<BatchPtr>> group_counts(const GroupInputs& in,
                                                     const rel::ExecPlanPtr& input,
                                                     const AttachedColumns& attached,
                                                     const rel::TaskContextPtr& context) {
  // The attached rows, the per-node counts and the groups are held until the counts are out.
  rel::MemoryReservation held = context->reserve_memory();
  KW_ASSIGN_OR_RETURN(auto attached_batches, collect_input_batches(attached.plan, context));
  KW_ASSIGN_OR_RETURN(auto attached_rows,
                      rel::concat_batches(attached.plan->schema(), attached_batches));
  attached_batches.clear();
  KW_TRY(held.grow_for(*attached_rows));
  // A result with no rows, as opposed to an absent optional, which sends execute to the fallback
  // plan.
  const auto empty = [&]() -> rel::RelResult<std::optional<BatchPtr>> {
    KW_ASSIGN_OR_RETURN(auto none, rel::concat_batches(in.schema, {}));
    return std::optional<BatchPtr>(std::move(none));
  };
  // Reach borrows the node rows and the label mask from `tables`, so `tables` must stay alive for
  // as long as the adjacency is walked.
  Reach reach;
  reach.both = in.config.direction == kDirBoth;
  ExpandTables tables;
  KW_ASSIGN_OR_RETURN(reach.nodes, as_rel(expand_node_rows(in.config, tables)));
  // Without a node table the expansion produces no row.
  if (reach.nodes == nullptr) return empty();
  if (!in.config.dst_labels.empty() && !tables.dst_all) reach.dst_ok = &tables.dst_ok;
  const auto uuids = reach.nodes->batch->GetColumnByName("node_uuid");
  if (uuids == nullptr ||
      attached.key >= static_cast<size_t>(attached_rows->num_columns())) {
    return rel::rel_fail(rel::EngineError::internal("Expand: attached columns have no key"));
  }
  // Gives, per node row, the attached row with its node_uuid, or a negative value for none. A
  // repeated key has no such single row, since the left join would then emit several rows per
  // destination. That case returns before the input is read.
  KW_ASSIGN_OR_RETURN(const auto kept_match,
                      rel::shared_unique_key_match(
                          *attached_rows->column(static_cast<int>(attached.key)), *uuids));
  const auto& matched = *kept_match;  // shared with the kept match, not copied
  if (!matched) return std::optional<BatchPtr>();
  KW_ASSIGN_OR_RETURN(auto sources, read_source_ids(input, in.config.source_column, context));
  if (sources.empty()) return empty();
  KW_ASSIGN_OR_RETURN(reach.adjacency,
                      as_rel(open_adjacency(*in.config.adjacency, in.config.rel_type_name,
                                            in.config.direction)));
  const auto rows = static_cast<size_t>(reach.nodes->batch->num_rows());
  const AdjacencyCsr* csr = reach.adjacency.csr();
  // The direct id-to-row path needs dense ids, no label mask and a CSR. When both directions are
  // read it also needs a graph without self-loops, since those would be listed twice and counted
  // twice.
  reach.plain = reach.nodes->dense && reach.nodes->ids != nullptr && reach.dst_ok == nullptr &&
                csr != nullptr && (!reach.both || !csr->self_loops);
  const auto bounds = balanced_ranges(reach, sources, context->threads());
  if (!bounds) return std::optional<BatchPtr>();
  // A count per node row in each range's task and the total, then the reached rows' three
  // columns and each row's group.
  const uint64_t tasks = bounds->size() > 1 ? bounds->size() - 1 : 1;
  // Grown before the arrays are allocated. With 1000 node rows and 4 tasks this is 1000 * (16 + 8
  // + 24 + 4) = 52000 bytes.
  KW_TRY(held.grow(static_cast<uint64_t>(rows) * (tasks * sizeof(uint32_t) + sizeof(uint64_t) +
                                                  3 * sizeof(int64_t) + sizeof(int32_t))));
  KW_ASSIGN_OR_RETURN(auto counts,
                      reach_counts(reach, sources, *bounds, rows, context->threads()));

  // The node rows reached, with their attached rows (null where none matched: a left join
  // gives such a row nulls) and their counts.
  std::vector<int64_t> reached;
  std::vector<int64_t> weights;
  std::vector<int64_t> picked;
  bool unmatched = false;
  reached.reserve(rows);
  weights.reserve(rows);
  picked.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    // Rows nobody reaches must be left out here, or they would create groups with a count of zero
    // that the aggregation over the rows never returns.
    if (counts[r] == 0) continue;
    reached.push_back(static_cast<int64_t>(r));
    weights.push_back(static_cast<int64_t>(counts[r]));
    picked.push_back((*matched)[r]);
    unmatched = unmatched || picked.back() < 0;
  }
  // Swapping with an empty vector releases the memory at once; clear() would keep the capacity.
  std::vector<uint64_t>().swap(counts);
  if (reached.empty()) return empty();
  KW_ASSIGN_OR_RETURN(auto picks, picks_array(std::move(picked), unmatched));
  std::vector<arrow::Datum> keys;
  std::vector<arrow::TypeHolder> types;
  for (const size_t k : in.keys) {
    // Unmatched destinations take a null key here, so they are grouped under null like the rows of
    // the left join.
    KW_ASSIGN_OR_RETURN(auto column, rel::take(attached_rows->column(static_cast<int>(k)), picks));
    KW_ASSIGN_OR_RETURN(column, rel::canonical_group_keys(column));
    // The type is read after the keys are made canonical, because the grouper is built for the
    // arrays it will consume.
    types.emplace_back(column->type());
    keys.emplace_back(std::move(column));
  }
  auto made = cp::Grouper::Make(types);
  if (!made.ok()) return rel::rel_fail(rel::from_arrow_status(made.status()));
  auto grouper = std::move(*made);
  const cp::ExecBatch batch(keys, static_cast<int64_t>(reached.size()));
  auto ids = grouper->Consume(cp::ExecSpan(batch));
  if (!ids.ok()) return rel::rel_fail(rel::from_arrow_status(ids.status()));
  // `group` points into this array, so it must outlive the loop that reads the ids.
  const auto id_array = ids->make_array();
  const uint32_t* group = static_cast<const arrow::UInt32Array&>(*id_array).raw_values();
  const size_t groups = grouper->num_groups();
  uint64_t key_bytes = 0;
  for (const auto& k : keys) key_bytes += rel::array_memory_size(*k.make_array());
  KW_TRY(held.grow(key_bytes + static_cast<uint64_t>(groups) * (32 + 2 * sizeof(int64_t))));
  std::vector<int64_t> sums(groups, 0);
  // -1 marks node rows without a group; first_reached skips them.
  std::vector<int32_t> group_of_row(rows, -1);
  for (size_t i = 0; i < reached.size(); ++i) {
    // A group's count is the sum over its node rows, not their number: two rows reached 5 and 2
    // times in one group give 7.
    sums[group[i]] += weights[i];
    group_of_row[static_cast<size_t>(reached[i])] = static_cast<int32_t>(group[i]);
  }
  // The grouper saw the keys in node row order, so its numbering is not the output order. If the
  // first source reaches a row of group 1 before one of group 0, the order is [1, 0].
  KW_ASSIGN_OR_RETURN(auto order, first_reached(reach, sources, *bounds, group_of_row, groups,
                                                context->threads()));
  auto uniques = grouper->GetUniques();
  if (!uniques.ok()) return rel::rel_fail(rel::from_arrow_status(uniques.status()));
  std::vector<int64_t> positions(order.begin(), order.end());
  std::vector<int64_t> counted;
  counted.reserve(order.size());
  for (const uint32_t g : order) counted.push_back(sums[g]);
  // The unique keys come in group id order. Taking them by this index, and filling `counted` from
  // the same order, keeps each key beside its own count.
  KW_ASSIGN_OR_RETURN(auto by_first, int64_array(std::move(positions)));
  arrow::ArrayVector columns;
  for (size_t k = 0; k < in.keys.size(); ++k) {
    KW_ASSIGN_OR_RETURN(auto values,
                        rel::to_array(uniques->values[k], static_cast<int64_t>(groups)));
    KW_ASSIGN_OR_RETURN(auto ordered, rel::take(values, by_first));
    columns.push_back(std::move(ordered));
  }
  KW_ASSIGN_OR_RETURN(auto count_column, int64_array(std::move(counted)));
  columns.push_back(std::move(count_column));
  KW_ASSIGN_OR_RETURN(auto grouped_batch,
                      rel::batch_cast_to(in.schema, static_cast<int64_t>(groups), std::move(columns)));
  return std::optional<BatchPtr>(std::move(grouped_batch));
}

// --- recognising the plan shape ---

// The sources without a left join whose right columns nothing above reads, and the rows whose
// keys must then be unique.
std::pair<rel::ExecPlanPtr, std::optional<AttachedColumns>> group_sources(
    const rel::ExecPlanPtr& input) {
  // An input without such a join comes back unchanged and with no keys, so execute has no
  // uniqueness to check.
  auto split = without_unread_join(input);
  if (!split) return {input, std::nullopt};
  return {std::move(split->sources), std::move(split->keyed)};
}

}  // namespace

// `schema` is copied into schema_ and only then moved into props_. This relies on props_ being
// declared after schema_, as members are initialised in declaration order.
ExpandGroupCountExec::ExpandGroupCountExec(rel::ExecPlanPtr input, ExpandConfig config,
                                           AttachedColumns attached, std::vector<size_t> keys,
                                           std::shared_ptr<arrow::Schema> schema,
                                           rel::ExecPlanPtr rows,
                                           std::optional<AttachedColumns> keyed)
    : input_(std::move(input)), config_(std::move(config)), attached_(std::move(attached)),
      keys_(std::move(keys)), schema_(schema), rows_(std::move(rows)), keyed_(std::move(keyed)),
      props_(single_partition_properties(std::move(schema))) {}

// Expects the children in the order children() lists them: the input, then the attached plan. The
// fallback rows_ and keyed_ are not children and are carried over as they stand.
rel::RelResult<rel::ExecPlanPtr> ExpandGroupCountExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.size() != 2) {
    return rel::rel_fail(rel::EngineError::internal("ExpandGroupCountExec needs two children"));
  }
  AttachedColumns attached = attached_;
  attached.plan = std::move(children[1]);
  return rel::ExecPlanPtr(std::make_shared<ExpandGroupCountExec>(
      std::move(children[0]), config_, std::move(attached), keys_, schema_, rows_, keyed_));
}

rel::RelResult<rel::StreamPtr> ExpandGroupCountExec::execute(size_t partition,
                                                             rel::TaskContextPtr context) const {
  KW_TRY(rel::check_single_partition(*this, partition));
  // The join taken out of the input leaves the row count alone only if its keys are unique; a key
  // held twice would have doubled the source's rows. This is settled before any counting, and
  // otherwise the replaced plan runs.
  if (keyed_) {
    KW_ASSIGN_OR_RETURN(const bool unique, unique_keys(*keyed_, context));
    if (!unique) return rel::execute_stream(rows_, context);
  }
  KW_ASSIGN_OR_RETURN(auto counted, group_counts(GroupInputs{config_, keys_, schema_}, input_,
                                                 attached_, context));
  // Reached when the attached rows repeat a key or when one range holds too many entries for the
  // 32-bit counters.
  if (!counted) return rel::execute_stream(rows_, context);
  return rel::batch_slices(schema_, std::move(*counted),
                           static_cast<int64_t>(context->batch_size()));
}

std::string ExpandGroupCountExec::explain_line(rel::DisplayFormat) const {
  std::string out = "ExpandGroupCountExec: rel=" + config_.rel_type_name +
                    ", dir=" + std::string(direction_arrow(config_.direction)) + ", gby=[";
  // The last field is the count, so the loop stops one short and prints the group columns only.
  for (int i = 0; i + 1 < schema_->num_fields(); ++i) {
    if (i > 0) out += ", ";
    out += schema_->field(i)->name();
  }
  return out + "]";
}

// Declines at the first condition that fails, leaving the caller's plan as it is. The checks
// follow the group columns down from the aggregation to the expansion's attached columns.
std::optional<rel::ExecPlanPtr> group_count_through_adjacency(const rel::ExecPlanPtr& plan) {
  const auto* agg = grouped_row_count(plan);
  if (agg == nullptr) return std::nullopt;
  std::vector<size_t> columns;
  for (const auto& g : agg->groups()) {
    const auto at = rel::column_index(*g);
    if (!at) return std::nullopt;
    columns.push_back(*at);
  }
  // Projections of plain columns keep every row and only move columns.
  rel::ExecPlanPtr below = agg->children()[0];
  // Each projection renames the positions: over a projection of columns [5, 2], group column 1
  // becomes column 2 of the input. A computed expression ends the match even if no group reads it.
  while (const auto* p = dynamic_cast<const rel::ProjectionExec*>(below.get())) {
    std::vector<std::optional<size_t>> from;
    for (const auto& e : p->exprs()) {
      const auto at = rel::column_index(*e);
      if (!at) return std::nullopt;
      from.push_back(at);
    }
    for (auto& c : columns) {
      if (c >= from.size()) return std::nullopt;
      c = *from[c];
    }
    below = p->children()[0];
  }
  const auto* expand = dynamic_cast<const ExpandExec*>(below.get());
  // A row limit would make the aggregation count only some of the expansion's rows, while the
  // adjacency walk counts them all. The attached columns are also needed, as the groups come from
  // them.
  if (expand == nullptr || expand->fetch() || expand->cancel() != nullptr ||
      !expand->attached() || expand->attached()->join == nullptr) {
    return std::nullopt;
  }
  const auto& c = expand->config();
  // Distinct columns drop rows by comparing relationships, a test the adjacency walk does not
  // make. The column list must be known to work out where the attached columns start.
  if (!c.columns || c.edge_prop_count != 0 || !c.distinct_columns.empty()) return std::nullopt;
  // Attached columns come after the input's, edge and node columns. With 3 + 1 + 2 of those and 4
  // attached, the schema must have 10 fields, and group column 7 is attached column 1.
  const size_t own = c.input_width + c.columns->edge.size() + c.columns->node.size();
  const auto& attached = *expand->attached();
  const auto attached_width = static_cast<size_t>(attached.plan->schema()->num_fields());
  if (static_cast<size_t>(c.schema->num_fields()) != own + attached_width) return std::nullopt;
  std::vector<size_t> keys;
  for (const size_t at : columns) {
    // A group column from the input, edge or node part has no value per attached row, so such a
    // plan is declined.
    if (at < own || at >= own + attached_width) return std::nullopt;
    const size_t key = at - own;
    if (!rel::groupable_directly(*attached.plan->schema()->field(static_cast<int>(key))->type())) {
      return std::nullopt;
    }
    keys.push_back(key);
  }
  auto [sources, keyed] = group_sources(expand->children()[0]);
  // The matched plan itself is handed over as the fallback, and its schema becomes the operator's,
  // so both ways of answering give the same columns.
  return rel::ExecPlanPtr(std::make_shared<ExpandGroupCountExec>(
      std::move(sources), c, attached, std::move(keys), plan->schema(), plan, std::move(keyed)));
}

}  // namespace kw::exec
