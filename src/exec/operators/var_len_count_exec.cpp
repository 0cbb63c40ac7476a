/*
 * Answers a row count over a variable-length expansion from the adjacency lists, without building
 * the rows. `count_var_len_through_adjacency` recognises the plan shape and puts a VarLenCountExec
 * in its place, handing it the original plan as a fallback. On execution the operator first checks
 * that the join keys it left out are unique, and runs the original plan when they are not.
 * Otherwise it reads the source ids and either sums the counts of each path length, for small
 * upper bounds, or lets `count_trails` walk the trails in parallel chunks, with a TrailCounter per
 * chunk.
 */
#include "exec/operators/var_len_count_exec.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

#include "exec/adjacency/adjacency_node_mask.h"
#include "exec/operators/cancellation_point.h"
#include "exec/operators/expand_count_exec.h"
#include "exec/operators/fixed_path_count.h"
#include "exec/operators/never_null.h"
#include "relational/parallel.h"
#include "relational/physical/operators.h"
#include "relational/physical/physical_expr.h"

namespace kw::exec {
namespace {

namespace rel = relational;

// Sources walked by one task.
constexpr size_t kSourceChunk = 64;
// Paths up to this long test their relationships by a scan; longer ones keep a set as well.
constexpr size_t kLinearTrail = 16;

// A depth-first walk kept on explicit stacks instead of recursion, so a long path does not deepen
// the call stack. While a path stands, nodes_ and next_ hold one entry more than edges_, because
// no relationship leads to the source. The config, adjacency and filter are held by reference or
// pointer and must outlive the counter.
class TrailCounter {
 public:
  TrailCounter(const VarLenConfig& config, const AdjacencyLists& adjacency,
               const std::function<Result<bool>(uint64_t)>* admits)
      : config_(config), adjacency_(adjacency), admits_(admits),
        // The last hop of a bounded walk is the node's unused relationships, without a visit:
        // in one direction a relationship on the path is in a node's list exactly when the
        // path left that node by it.
        shortcut_(admits == nullptr && config.direction != kDirBoth && config.max_hops) {}

  // Resets the stacks first, so one counter serves many sources in turn. With a→b and b→c, one
  // direction and bounds 1..2, source a gives 1 on arriving at b, then b's one unused relationship
  // is added by the shortcut: 2.
  Result<uint64_t> count_from(uint64_t source) {
    uint64_t total = 0;
    nodes_.assign(1, source);
    next_.assign(1, 0);
    edges_.clear();
    taken_.clear();
    // The source alone is a path of zero hops, which counts when min_hops is 0.
    KW_TRY(arrive(total));
    while (!next_.empty()) {
      KW_TRY(cancellation_point());
      const uint64_t node = nodes_.back();
      const size_t depth = edges_.size();
      const auto list = adjacency_.list_of(node);
      // A reference into next_, which `push` may reallocate, so it must not be read after a push;
      // the loop breaks off before that could happen.
      size_t& at = next_.back();
      const bool leaves = config_.max_hops && depth == *config_.max_hops;
      if (!leaves && shortcut_ && depth + 1 == *config_.max_hops) {
        uint64_t used = 0;
        // For the path A→B→A, nodes_ is [A, B, A] and depth is 2: A was left once, so used is 1,
        // and a list of 3 entries adds 2.
        for (size_t j = 0; j < depth; ++j) used += nodes_[j] == node ? 1 : 0;
        total += list.size() - used;
        // With the list marked as used up, the loop below does nothing and the node is popped.
        at = list.size();
      }
      bool pushed = false;
      // Without an upper bound, paths still stop growing at UINT16_MAX hops.
      while (!leaves && at < list.size() && depth < UINT16_MAX) {
        const size_t k = at++;
        const auto [edge, neighbour] = list[k];
        if (took(edge)) continue;
        // With both directions walked, a self-loop can stand twice in the list. `took` rejects the
        // second entry only while the first is on the path; once the walk has backtracked, the
        // same trail would be counted again, so an entry whose relationship occurs earlier in the
        // list is skipped.
        if (config_.direction == kDirBoth && neighbour == node &&
            std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k),
                        [edge](const AdjacencyEntry& e) { return e.first == edge; })) {
          continue;
        }
        push(edge, neighbour);
        KW_TRY(arrive(total));
        pushed = true;
        break;
      }
      // Nothing is left to try here; the node before it resumes at its saved position.
      if (!pushed) pop();
    }
    return total;
  }

 private:
  // Counts the path ending at the current node if it is long enough and its last node is admitted.
  // A refused node stays on the path all the same, because longer paths may run through it.
  Status arrive(uint64_t& total) {
    if (edges_.size() < config_.min_hops) return {};
    if (admits_ != nullptr) {
      KW_ASSIGN_OR_RETURN(const bool ok, (*admits_)(nodes_.back()));
      if (!ok) return {};
    }
    ++total;
    return {};
  }
  bool took(uint64_t edge) const {
    if (!taken_.empty()) return taken_.contains(edge);
    return std::find(edges_.begin(), edges_.end(), edge) != edges_.end();
  }
  void push(uint64_t edge, uint64_t node) {
    edges_.push_back(edge);
    // The set is filled on reaching 17 relationships, with all 17 at once; later ones join it
    // singly.
    if (edges_.size() == kLinearTrail + 1) taken_.insert(edges_.begin(), edges_.end());
    if (edges_.size() > kLinearTrail + 1) taken_.insert(edge);
    nodes_.push_back(node);
    next_.push_back(0);
  }
  void pop() {
    nodes_.pop_back();
    next_.pop_back();
    if (edges_.empty()) return;
    if (edges_.size() > kLinearTrail) {
      taken_.erase(edges_.back());
      // Dropping from 17 to 16 relationships must leave the set empty, since `took` reads an empty
      // set as the signal to scan edges_.
      if (edges_.size() == kLinearTrail + 1) taken_.clear();
    }
    edges_.pop_back();
  }

  const VarLenConfig& config_;
  const AdjacencyLists& adjacency_;
  const std::function<Result<bool>(uint64_t)>* admits_;
  const bool shortcut_;
  std::vector<uint64_t> nodes_;  // nodes_[j]: the node the path reached after j hops
  std::vector<size_t> next_;     // per node of the path: the next entry of its list to try
  // edges_[j] leads from nodes_[j] to nodes_[j + 1].
  std::vector<uint64_t> edges_;
  // Empty unless the path is longer than kLinearTrail, when it holds the same relationships as
  // edges_.
  std::unordered_set<uint64_t> taken_;
};

// Bounds short enough to count by per-node path counts rather than walking each trail.
bool by_path_counts(const VarLenConfig& config) {
  return config.max_hops && *config.max_hops <= kCountedHops;
}

// Builds one INT64 value, the type that `count_var_len_through_adjacency` demands of the plan's
// schema.
Result<BatchPtr> count_batch(const std::shared_ptr<arrow::Schema>& schema, uint64_t count) {
  arrow::Int64Builder builder;
  auto st = builder.Append(static_cast<int64_t>(count));
  ArrayPtr column;
  if (st.ok()) st = builder.Finish(&column);
  if (!st.ok()) return fail(execution_error(st));
  return make_batch(schema, 1, {std::move(column)});
}

}  // namespace

Result<uint64_t> count_trails(const VarLenConfig& config, const AdjacencyLists& adjacency,
                              const std::vector<uint64_t>& sources,
                              const std::function<Result<bool>(uint64_t)>* admits,
                              size_t threads) {
  // Rounds up: 130 sources make 3 chunks, the last holding sources 128 and 129. No sources make no
  // chunks and a total of 0.
  const size_t chunks = (sources.size() + kSourceChunk - 1) / kSourceChunk;
  // A slot per chunk lets the tasks add without a lock.
  std::vector<uint64_t> sums(chunks, 0);
  auto st = rel::parallel_for(chunks, threads, [&](size_t c) -> rel::RelStatus {
    if (auto st = cancellation_check(); !st) return rel::rel_fail(engine_error(st.error()));
    TrailCounter counter(config, adjacency, admits);
    const size_t end = std::min(sources.size(), (c + 1) * kSourceChunk);
    for (size_t i = c * kSourceChunk; i < end; ++i) {
      auto n = counter.count_from(sources[i]);
      if (!n) return rel::rel_fail(engine_error(std::move(n).error()));
      sums[c] += *n;
    }
    return {};
  });
  if (!st) return fail(execution_error(st.error()));
  uint64_t total = 0;
  for (const uint64_t s : sums) total += s;
  return total;
}

// schema_ copies the pointer, because props_, initialised later, moves it out of the parameter.
VarLenCountExec::VarLenCountExec(rel::ExecPlanPtr input, VarLenConfig config,
                                 std::vector<uint32_t> dst_labels,
                                 std::shared_ptr<arrow::Schema> schema, rel::ExecPlanPtr rows,
                                 std::vector<AttachedColumns> keyed)
    : input_(std::move(input)), config_(std::move(config)), dst_labels_(std::move(dst_labels)),
      schema_(schema), rows_(std::move(rows)), keyed_(std::move(keyed)),
      props_(single_partition_properties(std::move(schema))) {}

rel::RelResult<rel::ExecPlanPtr> VarLenCountExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.size() != 1) {
    return rel::rel_fail(rel::EngineError::internal("VarLenCountExec needs one child"));
  }
  return rel::ExecPlanPtr(std::make_shared<VarLenCountExec>(
      std::move(children[0]), config_, dst_labels_, schema_, rows_, keyed_));
}

rel::RelResult<rel::StreamPtr> VarLenCountExec::execute(size_t partition,
                                                        rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this, partition); !st) return rel::rel_fail(st.error());
  // The check reads rows, so it waits until execution. A key present twice on the right would make
  // the left join repeat a row, which the adjacency count cannot see.
  for (const auto& k : keyed_) {
    KW_ASSIGN_OR_RETURN(const bool unique, unique_keys(k, context));
    if (!unique) return rel::execute_stream(rows_, context);
  }
  // The captures are copies, so the stream does not depend on this operator staying alive.
  return make_once_stream(schema_, [input = input_, config = config_, labels = dst_labels_,
                                    schema = schema_, context]() -> rel::RelResult<BatchPtr> {
    KW_ASSIGN_OR_RETURN(auto sources, read_source_ids(input, config.source_column, context));
    // Called on the spot: the macros inside return from this lambda, and their errors are
    // converted to engine errors in one place after it.
    const auto counted = [&]() -> Result<uint64_t> {
      KW_ASSIGN_OR_RETURN(auto lists,
                          open_adjacency(*config.adjacency, config.rel_type_name, config.direction));
      // Stays null without labels. `ends` is then null as well, which admits any last node and
      // leaves TrailCounter free to use its last-hop shortcut.
      NodeLabelMaskPtr mask;
      if (!labels.empty()) {
        KW_ASSIGN_OR_RETURN(mask, node_label_mask(config.dir, labels));
      }
      const std::function<Result<bool>(uint64_t)> admits = [&](uint64_t node) -> Result<bool> {
        // With no table behind the mask, a node is refused and not reported as unknown.
        if (!mask->table) return false;
        if (!mask->has(node)) {
          return fail(KwError::execution("VarLenExpand reached unknown destination node_id " +
                                         std::to_string(node)));
        }
        return mask->carries(node);
      };
      const NodeAdmits* ends = mask != nullptr ? &admits : nullptr;
      if (!by_path_counts(config)) {
        return count_trails(config, lists, sources, ends, context->threads());
      }
      // Short bounds: the sum of the counts of each length, with the last node of each
      // length admitted.
      uint64_t total = 0;
      // Bounds 1..2 add the one-hop count to the two-hop count. An upper bound below the lower one
      // skips the loop and gives 0.
      for (size_t hops = config.min_hops; hops <= *config.max_hops; ++hops) {
        if (hops == 0) {
          // A path of no hops ends where it starts, so the filter is applied to the source.
          for (const uint64_t s : sources) {
            bool ok = true;
            if (ends != nullptr) {
              KW_ASSIGN_OR_RETURN(ok, (*ends)(s));
            }
            total += ok ? 1 : 0;
          }
          continue;
        }
        std::array<const NodeAdmits*, kCountedHops> at{};
        // Slot j belongs to hop j + 1: for hops = 2 the filter sits in at[1] and at[0] stays null.
        // `by_path_counts` has capped hops at kCountedHops, which keeps the index inside the
        // array.
        at[hops - 1] = ends;
        KW_ASSIGN_OR_RETURN(const uint64_t n,
                            count_fixed_paths(lists, config.direction, hops, sources, at, true,
                                              context->threads()));
        total += n;
      }
      return total;
    }();
    if (!counted) return rel::rel_fail(engine_error(counted.error()));
    auto batch = count_batch(schema, *counted);
    if (!batch) return rel::rel_fail(engine_error(std::move(batch).error()));
    return std::move(*batch);
  });
}

std::string VarLenCountExec::explain_line(rel::DisplayFormat) const {
  return "VarLenCountExec: rel=" + config_.rel_type_name + ", dir=" +
         std::string(direction_arrow(config_.direction)) + ", hops=" +
         std::to_string(config_.min_hops) + ".." +
         (config_.max_hops ? std::to_string(*config_.max_hops) : std::string("*")) +
         (by_path_counts(config_) ? ", by=path counts" : ", by=trail walk");
}

namespace {

// Steps down through stacked projections. `plain` is cleared when one of them computes something
// other than a column, and is never set back, so the caller can pass the same flag to several
// calls.
rel::ExecPlanPtr below_column_projections(rel::ExecPlanPtr plan, bool& plain) {
  while (const auto* p = dynamic_cast<const rel::ProjectionExec*>(plan.get())) {
    for (const auto& e : p->exprs()) {
      if (!rel::column_index(*e)) plain = false;
    }
    plan = p->children()[0];
  }
  return plan;
}

}  // namespace

// Matches from the top down: an ungrouped aggregate with one row count, projections, an optional
// left join, more projections, an optional label filter, then the expansion. Any other shape
// returns none.
std::optional<rel::ExecPlanPtr> count_var_len_through_adjacency(const rel::ExecPlanPtr& plan) {
  const auto* agg = dynamic_cast<const rel::AggregateExec*>(plan.get());
  if (agg == nullptr || !agg->groups().empty() || agg->aggregates().size() != 1 ||
      !counts_rows(agg->aggregates()[0], agg->children()[0])) {
    return std::nullopt;
  }
  const auto schema = plan->schema();
  if (schema->num_fields() != 1 || schema->field(0)->type()->id() != arrow::Type::INT64) {
    return std::nullopt;
  }
  // Projections of columns keep every row; a left join whose right keys are unique (checked
  // when the count runs) keeps every left row once.
  bool plain = true;
  rel::ExecPlanPtr below = below_column_projections(agg->children()[0], plain);
  std::vector<AttachedColumns> keyed;
  if (const auto* join = dynamic_cast<const rel::HashJoinExec*>(below.get())) {
    // A left join keeps its left rows, so the right side can change the count only by matching a
    // row more than once. One equality key is required because the uniqueness check is given a
    // single key column.
    if (join->join_type() != rel::JoinType::kLeft || join->filter() ||
        join->null_equals_null() || join->on().size() != 1) {
      return std::nullopt;
    }
    const auto& right = join->on()[0].second;
    const auto key = rel::column_index(*right);
    const auto& key_type = *right->data_type();
    const bool uuid_key =
        key_type.id() == arrow::Type::FIXED_SIZE_BINARY &&
        static_cast<const arrow::FixedSizeBinaryType&>(key_type).byte_width() == 16;
    if (!key || (!uuid_key && !arrow::is_integer(key_type.id()))) return std::nullopt;
    const auto kids = join->children();
    // The right side drops out of the count and is kept just for the uniqueness check.
    keyed.push_back(AttachedColumns{kids[1], *key, nullptr});
    below = below_column_projections(kids[0], plain);
  }
  if (!plain) return std::nullopt;
  std::vector<uint32_t> labels;
  const rel::FilterExec* filter = dynamic_cast<const rel::FilterExec*>(below.get());
  rel::ExecPlanPtr walked = filter != nullptr ? filter->children()[0] : below;
  const auto* var_len = dynamic_cast<const VarLenExpandExec*>(walked.get());
  if (var_len == nullptr) return std::nullopt;
  const auto input = var_len->children()[0];
  if (filter != nullptr) {
    // Only a filter on the labels of the destination, which the expansion produced.
    const auto& out = *walked->schema();
    if (!labels_of_filter(*filter->predicate(), out, labels)) return std::nullopt;
    const auto width = input->schema()->num_fields();
    // The expansion puts the input's columns first, so these are the input's fields. A type_ids
    // among them would leave it open whether the filter reads the destination's labels.
    for (int i = 0; i < width; ++i) {
      if (out.field(i)->name() == "type_ids") return std::nullopt;
    }
    // Labels 7, 3, 7 become 3, 7.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  }
  // `plan` itself goes along as the rows to run when the keys turn out not to be unique.
  return rel::ExecPlanPtr(std::make_shared<VarLenCountExec>(
      input, var_len->config(), std::move(labels), schema, plan, std::move(keyed)));
}

}  // namespace kw::exec
