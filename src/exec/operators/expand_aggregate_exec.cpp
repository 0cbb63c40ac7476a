#include "exec/operators/expand_aggregate_exec.h"

#include <arrow/api.h>
#include <arrow/compute/row/grouper.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "exec/operators/cancellation_point.h"
#include "exec/operators/expand_count_exec.h"
#include "exec/operators/expand_reach.h"
#include "exec/operators/never_null.h"
#include "relational/expr_typing.h"
#include "relational/functions/function.h"
#include "relational/functions/function_util.h"
#include "relational/parallel.h"
#include "relational/physical/physical_expr.h"
#include "relational/row_encoding.h"

namespace kw::exec {
namespace {
namespace hop_aggregate {

namespace rel = relational;
namespace cp = arrow::compute;

template <typename T>
rel::RelResult<T> as_rel(Result<T> result) {
  if (!result) return rel::rel_fail(engine_error(std::move(result).error()));
  return std::move(*result);
}

rel::RelStatus as_rel_status(const Status& status) {
  if (!status) return rel::rel_fail(engine_error(status.error()));
  return {};
}

// Rows gathered and fed to the accumulators at once: small enough to stay in cache.
constexpr size_t kChunkRows = 1 << 14;
// Source rows per task when their degrees are read.
constexpr size_t kDegreeSlice = 1 << 16;
// Rows of the group keys the grouper takes at once.
constexpr int64_t kGroupSlice = 1 << 16;

rel::RelResult<ArrayPtr> u32_indices(std::vector<uint32_t> values) {
  const auto n = static_cast<int64_t>(values.size());
  return ArrayPtr(
      std::make_shared<arrow::UInt32Array>(n, arrow::Buffer::FromVector(std::move(values))));
}

// Node rows as take indices into the attached rows: -1 (no attached row) is a null.
rel::RelResult<ArrayPtr> attached_indices(const std::vector<int64_t>& match) {
  arrow::Int64Builder builder;
  auto st = builder.Reserve(static_cast<int64_t>(match.size()));
  for (const int64_t at : match) {
    if (at < 0) {
      builder.UnsafeAppendNull();
    } else {
      builder.UnsafeAppend(at);
    }
  }
  ArrayPtr out;
  if (st.ok()) st = builder.Finish(&out);
  if (!st.ok()) return rel::rel_fail(rel::from_arrow_status(st));
  return out;
}

struct HopInputs {
  const ExpandConfig* config = nullptr;
  const std::vector<size_t>* keys = nullptr;
  const std::vector<rel::PhysicalAggregate>* aggregates = nullptr;
  const std::vector<HopArgument>* arguments = nullptr;
  std::shared_ptr<arrow::Schema> schema;
};

// The sources of one group range and the accumulators their rows feed.
struct GroupTask {
  size_t first_group = 0;
  size_t end_group = 0;
  std::vector<std::unique_ptr<rel::GroupsAccumulator>> accumulators;
  std::vector<ArrayPtr> results;
};

// Everything the walk reads, shared by the tasks.
struct Walk {
  const Reach* reach = nullptr;
  const arrow::RecordBatch* sources = nullptr;
  std::vector<ArrayPtr> by_node;  // per argument of an attached column: its values by node row
  const std::vector<HopArgument>* arguments = nullptr;
  // The source rows that produce rows and their ids, by group, each group's in input order.
  const std::vector<uint32_t>* rows = nullptr;
  const std::vector<uint64_t>* ids = nullptr;
  const std::vector<size_t>* offsets = nullptr;  // per group: its run in `rows`
};

// How far ahead of the source walked the next sources' lists are fetched: groups take their
// sources from all over the adjacency, so each list is a miss the walk would otherwise wait on.
constexpr size_t kOffsetsAhead = 16;
constexpr size_t kEntriesAhead = 8;

// Feeds the rows of the task's groups, group by group, each in input order.
rel::RelStatus run_task(const Walk& walk, GroupTask& task) {
  const size_t groups = task.end_group - task.first_group;
  bool needs_sources = false;
  bool needs_nodes = false;
  for (const auto& a : *walk.arguments) {
    needs_sources = needs_sources || a.side == HopArgument::Side::kSource;
    needs_nodes = needs_nodes || a.side == HopArgument::Side::kAttached;
  }
  std::vector<uint32_t> group_ids;
  std::vector<uint32_t> source_rows;
  std::vector<uint32_t> node_rows;
  group_ids.reserve(kChunkRows);
  if (needs_sources) source_rows.reserve(kChunkRows);
  if (needs_nodes) node_rows.reserve(kChunkRows);
  const auto flush = [&]() -> rel::RelStatus {
    if (group_ids.empty()) return {};
    const auto n = static_cast<int64_t>(group_ids.size());
    ArrayPtr at_sources;
    ArrayPtr at_nodes;
    if (needs_sources) {
      KW_ASSIGN_OR_RETURN(at_sources, u32_indices(source_rows));
    }
    if (needs_nodes) {
      KW_ASSIGN_OR_RETURN(at_nodes, u32_indices(node_rows));
    }
    for (size_t i = 0; i < walk.arguments->size(); ++i) {
      const auto& a = (*walk.arguments)[i];
      std::vector<ArrayPtr> values;
      if (a.side == HopArgument::Side::kSource) {
        const auto& column = walk.sources->column(static_cast<int>(a.column));
        KW_ASSIGN_OR_RETURN(auto v, rel::take(column, at_sources));
        values.push_back(std::move(v));
      } else if (a.side == HopArgument::Side::kAttached) {
        KW_ASSIGN_OR_RETURN(auto v, rel::take(walk.by_node[i], at_nodes));
        values.push_back(std::move(v));
      }
      KW_TRY(task.accumulators[i]->update(values, group_ids.data(), n, groups));
    }
    group_ids.clear();
    source_rows.clear();
    node_rows.clear();
    return {};
  };
  const auto& reach = *walk.reach;
  const auto& rows = *walk.rows;
  const auto& ids = *walk.ids;
  const AdjacencyCsr* csr = reach.plain ? reach.adjacency.csr() : nullptr;
  const size_t last = (*walk.offsets)[task.end_group];
  for (size_t g = task.first_group; g < task.end_group; ++g) {
    const auto local = static_cast<uint32_t>(g - task.first_group);
    for (size_t k = (*walk.offsets)[g]; k < (*walk.offsets)[g + 1]; ++k) {
      KW_TRY(as_rel_status(cancellation_point()));
      const uint32_t row = rows[k];
      const uint64_t source = ids[k];
      if (csr != nullptr) {
        const uint64_t* at = csr->offsets.data();
        if (k + kOffsetsAhead < last) __builtin_prefetch(at + ids[k + kOffsetsAhead]);
        if (k + kEntriesAhead < last) {
          const auto* ahead = csr->entries.data() + at[ids[k + kEntriesAhead]];
          __builtin_prefetch(ahead);
          __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64);
        }
        const AdjacencyEntry* entry = csr->entries.data() + at[source];
        const AdjacencyEntry* end = csr->entries.data() + at[source + 1];
        // A hub's list is fed a chunk at a time.
        while (entry != end) {
          const size_t n =
              std::min(kChunkRows - group_ids.size(), static_cast<size_t>(end - entry));
          group_ids.insert(group_ids.end(), n, local);
          if (needs_sources) source_rows.insert(source_rows.end(), n, row);
          if (needs_nodes) {
            for (const auto* stop = entry + n; entry != stop; ++entry) {
              node_rows.push_back(static_cast<uint32_t>(entry->second - 1));
            }
          } else {
            entry += n;
          }
          if (group_ids.size() >= kChunkRows) KW_TRY(flush());
        }
      } else {
        KW_TRY(as_rel_status(reach.each_destination(source, [&](uint64_t node_row) {
          group_ids.push_back(local);
          if (needs_sources) source_rows.push_back(row);
          if (needs_nodes) node_rows.push_back(static_cast<uint32_t>(node_row));
        })));
      }
      if (group_ids.size() >= kChunkRows) KW_TRY(flush());
    }
  }
  KW_TRY(flush());
  for (auto& acc : task.accumulators) {
    KW_ASSIGN_OR_RETURN(auto v, acc->evaluate(groups));
    task.results.push_back(std::move(v));
  }
  return {};
}

// How many rows the expansion of each source row produces.
rel::RelResult<std::vector<uint64_t>> degrees(const Reach& reach, const arrow::UInt64Array& ids,
                                              size_t threads) {
  const auto n = static_cast<size_t>(ids.length());
  std::vector<uint64_t> out(n, 0);
  const size_t slices = (n + kDegreeSlice - 1) / kDegreeSlice;
  KW_TRY(rel::parallel_for(slices, threads, [&](size_t s) -> rel::RelStatus {
    const size_t end = std::min(n, (s + 1) * kDegreeSlice);
    for (size_t i = s * kDegreeSlice; i < end; ++i) {
      if (ids.IsNull(static_cast<int64_t>(i))) continue;
      if (reach.plain) {
        out[i] = reach.adjacency.list_of(ids.Value(static_cast<int64_t>(i))).size();
        continue;
      }
      KW_TRY(as_rel_status(cancellation_point()));
      uint64_t d = 0;
      KW_TRY(as_rel_status(
          reach.each_destination(ids.Value(static_cast<int64_t>(i)), [&](uint64_t) { ++d; })));
      out[i] = d;
    }
    return {};
  }));
  return out;
}

// Contiguous ranges of the groups holding about equal numbers of rows.
std::vector<size_t> group_bounds(const std::vector<uint64_t>& rows_of_group, size_t tasks) {
  uint64_t total = 0;
  for (const uint64_t r : rows_of_group) total += r;
  std::vector<size_t> bounds{0};
  uint64_t upto = 0;
  const size_t groups = rows_of_group.size();
  for (size_t g = 0; g < groups; ++g) {
    upto += rows_of_group[g];
    const uint64_t target = total / tasks * bounds.size();
    if (upto >= target && bounds.size() < tasks && g + 1 < groups) bounds.push_back(g + 1);
  }
  bounds.push_back(groups);
  return bounds;
}

// Whether the expansion reads its destinations' rows: for attached columns, labels, or columns
// other than the destination's id, which the adjacency holds.
bool reads_node_rows(const ExpandConfig& config, bool attached) {
  const auto& names = config.columns->node;
  return attached || !config.dst_labels.empty() ||
         std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return name != "node_id"; });
}

// The aggregates as one batch of `schema`, or none when the attached rows repeat a key.
rel::RelResult<std::optional<BatchPtr>> aggregate_hop(
    const HopInputs& in, const rel::ExecPlanPtr& input,
    const std::optional<AttachedColumns>& attached, const rel::TaskContextPtr& context) {
  const auto& config = *in.config;
  rel::MemoryReservation held = context->reserve_memory();
  const auto empty = [&]() -> rel::RelResult<std::optional<BatchPtr>> {
    KW_ASSIGN_OR_RETURN(auto none, rel::concat_batches(in.schema, {}));
    return std::optional<BatchPtr>(std::move(none));
  };
  BatchPtr attached_rows;
  if (attached) {
    KW_ASSIGN_OR_RETURN(auto attached_batches, collect_input_batches(attached->plan, context));
    KW_ASSIGN_OR_RETURN(attached_rows,
                        rel::concat_batches(attached->plan->schema(), attached_batches));
    attached_batches.clear();
    KW_TRY(held.grow_for(*attached_rows));
  }
  Reach reach;
  reach.both = config.direction == kDirBoth;
  ExpandTables tables;
  if (reads_node_rows(config, attached.has_value())) {
    KW_ASSIGN_OR_RETURN(reach.nodes, as_rel(expand_node_rows(config, tables)));
    // Without a node table the expansion produces no row.
    if (reach.nodes == nullptr) return empty();
    if (!config.dst_labels.empty() && !tables.dst_all) reach.dst_ok = &tables.dst_ok;
  }
  std::shared_ptr<const std::optional<std::vector<int64_t>>> kept_match;
  if (attached) {
    const auto uuids = reach.nodes->batch->GetColumnByName("node_uuid");
    if (uuids == nullptr || attached->key >= static_cast<size_t>(attached_rows->num_columns())) {
      return rel::rel_fail(rel::EngineError::internal("Expand: attached columns have no key"));
    }
    KW_ASSIGN_OR_RETURN(kept_match,
                        rel::shared_unique_key_match(
                            *attached_rows->column(static_cast<int>(attached->key)), *uuids));
    if (!*kept_match) return std::optional<BatchPtr>();
  }

  KW_ASSIGN_OR_RETURN(auto source_batches, collect_input_batches(input, context, held));
  KW_ASSIGN_OR_RETURN(auto sources, rel::concat_batches(input->schema(), source_batches));
  source_batches.clear();
  if (sources->num_rows() == 0) return empty();
  if (config.source_column >= static_cast<size_t>(sources->num_columns()) ||
      sources->column(static_cast<int>(config.source_column))->type_id() !=
          arrow::Type::UINT64) {
    return rel::rel_fail(engine_error(KwError::execution(
        "expected UInt64 column at index " + std::to_string(config.source_column))));
  }
  constexpr auto kMaxRows = static_cast<int64_t>(UINT32_MAX);
  if (sources->num_rows() > kMaxRows ||
      (reach.nodes != nullptr && reach.nodes->batch->num_rows() > kMaxRows)) {
    return std::optional<BatchPtr>();
  }
  const auto& ids = static_cast<const arrow::UInt64Array&>(
      *sources->column(static_cast<int>(config.source_column)));
  KW_ASSIGN_OR_RETURN(reach.adjacency,
                      as_rel(open_adjacency(*config.adjacency, config.rel_type_name,
                                            config.direction)));
  const AdjacencyCsr* csr = reach.adjacency.csr();
  // Plain lists name only rows of the node table (when it is read); otherwise each entry is
  // looked up and an unknown one answers the expansion's own error.
  const bool rows_by_id =
      reach.nodes == nullptr ||
      (reach.nodes->dense && reach.nodes->ids != nullptr && reach.dst_ok == nullptr &&
       csr != nullptr &&
       (csr->entries.empty() ||
        (csr->least_neighbour >= 1 &&
         csr->greatest_neighbour <= static_cast<uint64_t>(reach.nodes->batch->num_rows()))));
  reach.plain = rows_by_id && csr != nullptr && (!reach.both || !csr->self_loops);
  const size_t threads = context->threads();
  const auto source_count = static_cast<size_t>(sources->num_rows());
  // Per source: its degree, and for the live ones their row, group and place by group.
  KW_TRY(held.grow(static_cast<uint64_t>(source_count) *
                   (2 * sizeof(uint64_t) + 3 * sizeof(uint32_t))));
  KW_ASSIGN_OR_RETURN(auto degree, degrees(reach, ids, threads));

  // The source rows that produce rows, grouped by their keys.
  std::vector<uint32_t> live;
  live.reserve(source_count);
  for (size_t i = 0; i < source_count; ++i) {
    if (degree[i] > 0) live.push_back(static_cast<uint32_t>(i));
  }
  if (live.empty()) return empty();
  KW_ASSIGN_OR_RETURN(auto live_index, u32_indices(live));
  std::vector<arrow::Datum> keys;
  std::vector<arrow::TypeHolder> types;
  for (const size_t k : *in.keys) {
    KW_ASSIGN_OR_RETURN(auto column, rel::take(sources->column(static_cast<int>(k)), live_index));
    KW_ASSIGN_OR_RETURN(column, rel::canonical_group_keys(column));
    types.emplace_back(column->type());
    keys.emplace_back(std::move(column));
  }
  live_index.reset();
  auto made = cp::Grouper::Make(types);
  if (!made.ok()) return rel::rel_fail(rel::from_arrow_status(made.status()));
  auto grouper = std::move(*made);
  const auto live_count = static_cast<int64_t>(live.size());
  std::vector<uint32_t> group_of(live.size());
  for (int64_t at = 0; at < live_count; at += kGroupSlice) {
    const int64_t n = std::min(kGroupSlice, live_count - at);
    std::vector<arrow::Datum> slice;
    for (const auto& k : keys) slice.emplace_back(k.make_array()->Slice(at, n));
    const cp::ExecBatch batch(slice, n);
    auto ids_of = grouper->Consume(cp::ExecSpan(batch));
    if (!ids_of.ok()) return rel::rel_fail(rel::from_arrow_status(ids_of.status()));
    const auto id_array = ids_of->make_array();
    const uint32_t* g = static_cast<const arrow::UInt32Array&>(*id_array).raw_values();
    std::copy(g, g + n, group_of.begin() + at);
  }
  keys.clear();
  const size_t groups = grouper->num_groups();
  KW_TRY(held.grow(static_cast<uint64_t>(groups) * (32 + 16 * in.aggregates->size())));
  // Groups numbered in the order of their first row, which is the order of their first source.
  constexpr uint32_t kUnnumbered = UINT32_MAX;
  std::vector<uint32_t> renumbered(groups, kUnnumbered);
  std::vector<int64_t> by_first;
  by_first.reserve(groups);
  for (auto& g : group_of) {
    if (renumbered[g] == kUnnumbered) {
      renumbered[g] = static_cast<uint32_t>(by_first.size());
      by_first.push_back(g);
    }
    g = renumbered[g];
  }
  // The live sources by group, each group's in input order, and the rows of each group.
  std::vector<size_t> offsets(groups + 1, 0);
  std::vector<uint64_t> rows_of_group(groups, 0);
  for (size_t i = 0; i < live.size(); ++i) {
    ++offsets[group_of[i] + 1];
    rows_of_group[group_of[i]] += degree[live[i]];
  }
  std::vector<uint64_t>().swap(degree);
  for (size_t g = 0; g < groups; ++g) offsets[g + 1] += offsets[g];
  std::vector<uint32_t> sorted_rows(live.size());
  std::vector<uint64_t> sorted_ids(live.size());
  {
    std::vector<size_t> cursor(offsets.begin(), offsets.end() - 1);
    const uint64_t* raw_ids = ids.raw_values();
    for (size_t i = 0; i < live.size(); ++i) {
      const size_t at = cursor[group_of[i]]++;
      sorted_rows[at] = live[i];
      sorted_ids[at] = raw_ids[live[i]];
    }
  }
  std::vector<uint32_t>().swap(group_of);
  std::vector<uint32_t>().swap(live);

  Walk walk;
  walk.reach = &reach;
  walk.sources = sources.get();
  walk.arguments = in.arguments;
  walk.rows = &sorted_rows;
  walk.ids = &sorted_ids;
  walk.offsets = &offsets;
  walk.by_node.resize(in.arguments->size());
  ArrayPtr to_attached;
  for (size_t i = 0; i < in.arguments->size(); ++i) {
    const auto& a = (*in.arguments)[i];
    if (a.side != HopArgument::Side::kAttached) continue;
    if (to_attached == nullptr) {
      KW_ASSIGN_OR_RETURN(to_attached, attached_indices(**kept_match));
    }
    KW_ASSIGN_OR_RETURN(walk.by_node[i],
                        rel::take(attached_rows->column(static_cast<int>(a.column)), to_attached));
    KW_TRY(held.grow(rel::array_memory_size(*walk.by_node[i])));
  }
  to_attached.reset();

  const size_t task_count = std::min(groups, std::max<size_t>(1, threads * 4));
  const auto bounds = group_bounds(rows_of_group, task_count);
  std::vector<GroupTask> tasks(bounds.size() - 1);
  for (size_t t = 0; t < tasks.size(); ++t) {
    tasks[t].first_group = bounds[t];
    tasks[t].end_group = bounds[t + 1];
    for (const auto& a : *in.aggregates) {
      const rel::AccumulatorArgs args{a.field, a.arg_fields, a.distinct, {}, a.input_schema};
      KW_ASSIGN_OR_RETURN(auto acc, a.func->groups_accumulator(args));
      if (acc == nullptr) {
        return rel::rel_fail(rel::EngineError::internal("aggregate without grouped state"));
      }
      tasks[t].accumulators.push_back(std::move(acc));
    }
  }
  KW_TRY(rel::parallel_for(tasks.size(), threads,
                           [&](size_t t) -> rel::RelStatus { return run_task(walk, tasks[t]); }));

  arrow::ArrayVector columns;
  auto uniques = grouper->GetUniques();
  if (!uniques.ok()) return rel::rel_fail(rel::from_arrow_status(uniques.status()));
  const auto first_order = std::make_shared<arrow::Int64Array>(
      static_cast<int64_t>(groups), arrow::Buffer::FromVector(std::move(by_first)));
  for (size_t k = 0; k < in.keys->size(); ++k) {
    KW_ASSIGN_OR_RETURN(auto values,
                        rel::to_array(uniques->values[k], static_cast<int64_t>(groups)));
    KW_ASSIGN_OR_RETURN(auto ordered, rel::take(values, first_order));
    columns.push_back(std::move(ordered));
  }
  for (size_t i = 0; i < in.aggregates->size(); ++i) {
    arrow::ArrayVector parts;
    for (auto& t : tasks) parts.push_back(std::move(t.results[i]));
    const auto type = parts.front()->type();
    KW_ASSIGN_OR_RETURN(auto joined, rel::concat_arrays(parts, type));
    columns.push_back(std::move(joined));
  }
  KW_ASSIGN_OR_RETURN(auto grouped_batch,
                      rel::batch_cast_to(in.schema, static_cast<int64_t>(groups), std::move(columns)));
  return std::optional<BatchPtr>(std::move(grouped_batch));
}

// --- recognising the plan shape ---

constexpr std::array<std::string_view, 5> kTaken = {"count", "sum", "avg", "min", "max"};

// Where each column of `plan`'s rows comes from below projections of plain columns, and the
// plan below them; none when a projection computes anything.
std::optional<rel::ExecPlanPtr> below_plain_projections(rel::ExecPlanPtr plan,
                                                        std::vector<size_t>& columns) {
  while (const auto* p = dynamic_cast<const rel::ProjectionExec*>(plan.get())) {
    for (auto& c : columns) {
      if (c >= p->exprs().size()) return std::nullopt;
      const auto at = rel::column_index(*p->exprs()[c]);
      if (!at) return std::nullopt;
      c = *at;
    }
    plan = p->children()[0];
  }
  return plan;
}

}  // namespace hop_aggregate
}  // namespace

namespace rel = relational;

ExpandAggregateExec::ExpandAggregateExec(rel::ExecPlanPtr input, ExpandConfig config,
                                         std::optional<AttachedColumns> attached,
                                         std::vector<size_t> keys,
                                         std::vector<rel::PhysicalAggregate> aggregates,
                                         std::vector<HopArgument> arguments,
                                         std::shared_ptr<arrow::Schema> schema,
                                         rel::ExecPlanPtr rows)
    : input_(std::move(input)), config_(std::move(config)), attached_(std::move(attached)),
      keys_(std::move(keys)), aggregates_(std::move(aggregates)),
      arguments_(std::move(arguments)), schema_(schema), rows_(std::move(rows)),
      props_(single_partition_properties(std::move(schema))) {}

rel::RelResult<rel::ExecPlanPtr> ExpandAggregateExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.size() != (attached_ ? 2 : 1)) {
    return rel::rel_fail(rel::EngineError::internal("ExpandAggregateExec: wrong children"));
  }
  auto attached = attached_;
  if (attached) attached->plan = std::move(children[1]);
  return rel::ExecPlanPtr(std::make_shared<ExpandAggregateExec>(
      std::move(children[0]), config_, std::move(attached), keys_, aggregates_, arguments_,
      schema_, rows_));
}

rel::RelResult<rel::StreamPtr> ExpandAggregateExec::execute(size_t partition,
                                                            rel::TaskContextPtr context) const {
  KW_TRY(rel::check_single_partition(*this, partition));
  const hop_aggregate::HopInputs in{&config_, &keys_, &aggregates_, &arguments_, schema_};
  KW_ASSIGN_OR_RETURN(auto result, hop_aggregate::aggregate_hop(in, input_, attached_, context));
  if (!result) return rel::execute_stream(rows_, context);
  return rel::batch_slices(schema_, std::move(*result),
                           static_cast<int64_t>(context->batch_size()));
}

std::string ExpandAggregateExec::explain_line(rel::DisplayFormat) const {
  std::string out = "ExpandAggregateExec: rel=" + config_.rel_type_name +
                    ", dir=" + std::string(direction_arrow(config_.direction)) + ", gby=[";
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (i > 0) out += ", ";
    out += schema_->field(static_cast<int>(i))->name();
  }
  out += "], aggr=[";
  for (size_t i = 0; i < aggregates_.size(); ++i) {
    if (i > 0) out += ", ";
    out += schema_->field(static_cast<int>(keys_.size() + i))->name();
  }
  return out + "]";
}

std::optional<rel::ExecPlanPtr> aggregate_through_adjacency(const rel::ExecPlanPtr& plan) {
  const auto* agg = dynamic_cast<const rel::AggregateExec*>(plan.get());
  if (agg == nullptr || agg->groups().empty() || agg->aggregates().empty()) return std::nullopt;
  const auto input = agg->children()[0];
  // Columns of the aggregate's input: the group keys, then one per aggregate argument.
  std::vector<size_t> columns;
  for (const auto& g : agg->groups()) {
    const auto at = rel::column_index(*g);
    if (!at) return std::nullopt;
    columns.push_back(*at);
  }
  std::vector<bool> counts_all;
  for (const auto& a : agg->aggregates()) {
    if (a.func == nullptr || a.distinct || a.filter || !a.order_by.empty() ||
        std::find(hop_aggregate::kTaken.begin(), hop_aggregate::kTaken.end(), a.func->name()) ==
            hop_aggregate::kTaken.end()) {
      return std::nullopt;
    }
    const bool all = counts_rows(a, input);
    counts_all.push_back(all);
    if (all) continue;
    if (a.args.size() != 1) return std::nullopt;
    const auto at = rel::column_index(*a.args[0]);
    if (!at) return std::nullopt;
    columns.push_back(*at);
  }
  auto below = hop_aggregate::below_plain_projections(input, columns);
  if (!below) return std::nullopt;
  const auto* expand = dynamic_cast<const ExpandExec*>(below->get());
  if (expand == nullptr || expand->fetch() || expand->cancel() != nullptr ||
      (expand->attached() && expand->attached()->join == nullptr)) {
    return std::nullopt;
  }
  const auto& c = expand->config();
  // Relationship columns other than the dense id would read the edge table.
  if (!c.columns || c.edge_prop_count != 0 || !c.distinct_columns.empty() ||
      std::any_of(c.columns->edge.begin(), c.columns->edge.end(),
                  [](const std::string& name) { return name != "edge_id"; })) {
    return std::nullopt;
  }
  const auto expand_input = expand->children()[0];
  if (static_cast<size_t>(expand_input->schema()->num_fields()) != c.input_width) {
    return std::nullopt;
  }
  const size_t own = c.input_width + c.columns->edge.size() + c.columns->node.size();
  const auto& attached = expand->attached();
  const auto attached_width =
      attached ? static_cast<size_t>(attached->plan->schema()->num_fields()) : size_t{0};
  if (static_cast<size_t>(c.schema->num_fields()) != own + attached_width) return std::nullopt;
  const size_t key_count = agg->groups().size();
  std::vector<size_t> keys;
  for (size_t k = 0; k < key_count; ++k) {
    const size_t at = columns[k];
    // Keys of the start node only: keys of the destination are grouped by another operator.
    if (at >= c.input_width ||
        !rel::groupable_directly(*expand_input->schema()->field(static_cast<int>(at))->type())) {
      return std::nullopt;
    }
    keys.push_back(at);
  }
  std::vector<HopArgument> arguments;
  size_t next = key_count;
  for (const bool all : counts_all) {
    if (all) {
      arguments.push_back({});
      continue;
    }
    const size_t at = columns[next++];
    if (at < c.input_width) {
      arguments.push_back({HopArgument::Side::kSource, at});
    } else if (at >= own && at < own + attached_width) {
      arguments.push_back({HopArgument::Side::kAttached, at - own});
    } else {
      return std::nullopt;
    }
  }
  // Every aggregate taken must keep a grouped state the walk can feed.
  for (const auto& a : agg->aggregates()) {
    const rel::AccumulatorArgs args{a.field, a.arg_fields, a.distinct, {}, a.input_schema};
    auto acc = a.func->groups_accumulator(args);
    if (!acc || *acc == nullptr) return std::nullopt;
  }
  return rel::ExecPlanPtr(std::make_shared<ExpandAggregateExec>(
      expand_input, c, attached, std::move(keys), agg->aggregates(), std::move(arguments),
      plan->schema(), plan));
}

}  // namespace kw::exec
