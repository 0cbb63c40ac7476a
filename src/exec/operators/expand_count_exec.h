#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "exec/operators/expand_exec.h"
#include "relational/physical/execution_plan.h"

namespace kw::relational {
struct PhysicalAggregate;
class PhysicalExpr;
}  // namespace kw::relational

namespace kw::exec {

// One step of a counted chain. `unique_from_previous`: the step may not take the relationship
// the step before it took (relationship uniqueness across two hops).
struct CountHop {
  ExpandConfig config;
  bool unique_from_previous = false;
  // Columns the expansion attaches by destination: they keep the row count while their keys are
  // unique, which is checked when the count runs.
  std::optional<AttachedColumns> attached;
};

struct NodeLabelMask;

// The steps of a counted chain (one to three), opened once for any number of counts.
class PathCounter {
 public:
  static Result<PathCounter> open(std::vector<CountHop> hops);
  // The rows the chain produces from `sources` (a source listed twice counts twice).
  Result<uint64_t> count(const std::vector<uint64_t>& sources, size_t threads) const;
  // The same for one step from the ids a label mask holds.
  Result<uint64_t> count(const NodeLabelMask& sources, size_t threads) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// The number of rows one or two expansions above `input` would produce, answered from the
// adjacency (degrees of the sources, destination labels as a mask by node row) without building
// the rows. Its one output row has the schema of the count it replaces.
class ExpandCountExec final : public relational::ExecutionPlan {
 public:
  // `rows`: the count over the rows themselves, run instead when attached columns repeat a key.
  // `keyed`: rows whose keys must be unique for the count to hold (left joins taken out of the
  // input because nothing reads their right side).
  ExpandCountExec(relational::ExecPlanPtr input, std::vector<CountHop> hops,
                  std::shared_ptr<arrow::Schema> schema, relational::ExecPlanPtr rows,
                  std::vector<AttachedColumns> keyed = {});

  std::string name() const override { return "ExpandCountExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override { return {input_}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  bool benefits_from_input_partitioning() const override { return false; }

 private:
  relational::ExecPlanPtr input_;
  std::vector<CountHop> hops_;
  std::shared_ptr<arrow::Schema> schema_;
  relational::ExecPlanPtr rows_;
  std::vector<AttachedColumns> keyed_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

// The source ids of `input`'s rows in row order (rows without one expand to nothing); plain
// columns projected from a filter are read below it.
relational::RelResult<std::vector<uint64_t>> read_source_ids(
    const relational::ExecPlanPtr& input, size_t column, const relational::TaskContextPtr& context);

// Whether no key of the attached rows occurs twice, so attaching them adds no row.
relational::RelResult<bool> unique_keys(const AttachedColumns& attached,
                                        const relational::TaskContextPtr& context);

// The labels a filter asks for when it is nothing but `array_has(type_ids, label)` terms joined
// by AND (appended to `labels`); false for any other filter.
bool labels_of_filter(const relational::PhysicalExpr& predicate, const arrow::Schema& scanned,
                      std::vector<uint32_t>& labels);

// Whether the aggregate counts every row it is given, whatever the rows hold.
bool counts_rows(const relational::PhysicalAggregate& aggregate);

// Count sources with a left join taken out because nothing above reads its right side: the left
// rows stay one for one while the right keys are unique, which the count must check when it runs.
struct UnreadJoin {
  relational::ExecPlanPtr sources;
  AttachedColumns keyed;
};

// `input` split as above when it is a projection of left columns only over such a join on a
// UUID or integer key; none otherwise.
std::optional<UnreadJoin> without_unread_join(const relational::ExecPlanPtr& input);

// A chain of one to three expansions whose rows can be counted from the adjacency: the rows they
// expand, the steps, and rows whose keys must be unique for the count to hold.
struct CountedChain {
  relational::ExecPlanPtr sources;
  std::vector<CountHop> hops;
  std::vector<AttachedColumns> keyed;
};

// `rows` as such a chain (below projections of plain columns), or none.
std::optional<CountedChain> counted_chain(const relational::ExecPlanPtr& rows);

// `plan` answered by an ExpandCountExec when it is a count of every row (no groups, no DISTINCT,
// no filter) over one expansion, or two chained ones, whose columns nobody else reads; none
// otherwise.
std::optional<relational::ExecPlanPtr> count_through_adjacency(const relational::ExecPlanPtr& plan);

}  // namespace kw::exec
