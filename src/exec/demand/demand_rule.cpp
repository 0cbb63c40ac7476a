/*
 * Lets a plan with a row limit and expansions stop reading early. The rule looks down from the
 * root for a limit and, if an expansion can be reached as well, rebuilds the path to it, hands the
 * expansion a demand and a cell, and puts a guard on top. At run time the guard counts the rows
 * leaving the plan and cancels the cell once enough have gone out. Guard and expansions must hold
 * the same cell, or the cancel would not reach them.
 */
#include "exec/demand/demand_rule.h"

#include <arrow/api.h>

#include <limits>

#include "exec/operators/expand_exec.h"
#include "relational/logical_plan.h"
#include "relational/physical/operators.h"

namespace kw::exec {
namespace {

namespace rel = relational;

class GuardStream final : public rel::RecordBatchStream {
 public:
  GuardStream(rel::StreamPtr input, std::shared_ptr<DemandCell> cell, uint64_t cancel_after)
      : schema_(input->schema()), input_(std::move(input)), cell_(std::move(cell)),
        cancel_after_(cancel_after) {}
  ~GuardStream() override {
    // A stream dropped halfway still has its input and cancels here, before the members are
    // destroyed. After `stop` the input is gone and the cell already cancelled.
    if (input_ != nullptr) cell_->cancel();
  }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  rel::RelResult<std::shared_ptr<arrow::RecordBatch>> next() override {
    // Reached after the limit or the end of input. The batch that met the limit was handed out
    // without waiting, so the wait for running reads happens on this call.
    if (finished_) {
      cell_->wait_idle();
      return std::shared_ptr<arrow::RecordBatch>();
    }
    if (input_ == nullptr) return std::shared_ptr<arrow::RecordBatch>();
    auto batch = input_->next();
    if (!batch) {
      // finished_ stays false after an error, so a later call returns the end of the stream
      // without waiting.
      stop();
      return batch;
    }
    if (*batch == nullptr) {
      // The input is dropped before the wait: a permit it still owned would keep wait_idle from
      // returning.
      stop();
      finished_ = true;
      cell_->wait_idle();
      return batch;
    }
    // Batches are never cut. With cancel_after 10 and batches of 6 rows, the first leaves the
    // total at 6; the second brings it to 12, goes out whole and cancels. The total lives in the
    // cell, so streams of several partitions add to the same one.
    if (cell_->add_delivered(static_cast<uint64_t>((*batch)->num_rows())) >= cancel_after_) {
      stop();
      finished_ = true;
    }
    return batch;
  }

 private:
  void stop() {
    cell_->cancel();
    input_.reset();
  }

  std::shared_ptr<arrow::Schema> schema_;
  rel::StreamPtr input_;
  std::shared_ptr<DemandCell> cell_;
  uint64_t cancel_after_;
  bool finished_ = false;
};

// `limit` counts the rows the limit operator must take in, skipped ones included; `cancel_after`
// counts those it lets out. Skip 5 with fetch 10 gives 15 and 10.
struct LimitFound {
  uint64_t limit = 0;
  uint64_t cancel_after = 0;
};

// Operators that the search for a limit and the rewrite may pass through. One not listed ends the
// descent, apart from the left join that demand_inputs admits.
bool transparent(const rel::ExecutionPlan& plan) {
  return dynamic_cast<const rel::GlobalLimitExec*>(&plan) != nullptr ||
         dynamic_cast<const rel::LocalLimitExec*>(&plan) != nullptr ||
         dynamic_cast<const rel::CoalescePartitionsExec*>(&plan) != nullptr ||
         dynamic_cast<const rel::FilterExec*>(&plan) != nullptr ||
         dynamic_cast<const rel::ProjectionExec*>(&plan) != nullptr ||
         dynamic_cast<const rel::RepartitionExec*>(&plan) != nullptr ||
         dynamic_cast<const ExpandExec*>(&plan) != nullptr;
}

// A left join keeps every row of its left side, at least once and in order, while its left side
// streams (the right side is built): a row limit above it bounds what its left side must deliver.
bool is_left_join(const rel::ExecutionPlan& plan) {
  if (dynamic_cast<const rel::HashJoinExec*>(&plan) == nullptr) return false;
  // Mode and join type are read from the explain text, so a change in that wording turns this test
  // false and demand no longer passes the join. The closing comma makes the whole type name match,
  // not just its beginning.
  const std::string prefix = "HashJoinExec: mode=CollectLeft, join_type=" +
                             std::string(rel::join_type_name(rel::JoinType::kLeft)) + ",";
  return plan.explain_line(rel::DisplayFormat::kDefault).starts_with(prefix);
}

std::optional<LimitFound> find_limit(const rel::ExecutionPlan& plan) {
  if (const auto* global = dynamic_cast<const rel::GlobalLimitExec*>(&plan)) {
    // A limit that only skips sets no upper bound, and the search ends here without looking
    // further down.
    if (!global->fetch()) return std::nullopt;
    const uint64_t fetch = *global->fetch();
    const uint64_t skip = global->skip();
    // The sum saturates: skip + fetch could wrap round to a small number and make the demand far
    // too low.
    const uint64_t limit = skip > std::numeric_limits<uint64_t>::max() - fetch
                               ? std::numeric_limits<uint64_t>::max()
                               : skip + fetch;
    return LimitFound{limit, fetch};
  }
  if (!transparent(plan)) return std::nullopt;
  // A fetch built into another operator has no skip beside it, so both numbers are the same.
  if (const auto fetch = plan.fetch()) return LimitFound{*fetch, *fetch};
  const auto children = plan.children();
  if (children.size() == 1) return find_limit(*children[0]);
  return std::nullopt;
}

// The inputs through which demand passes: every input of a transparent operator, the left input
// of a left join.
size_t demand_inputs(const rel::ExecutionPlan& plan) {
  // Callers take the first so many children, so 1 stands for the left input alone.
  if (is_left_join(plan)) return 1;
  return transparent(plan) ? plan.children().size() : 0;
}

// Follows the same inputs as `rewrite`, so an expansion found here is one that the rewrite will
// reach.
bool contains_expand(const rel::ExecutionPlan& plan) {
  if (dynamic_cast<const ExpandExec*>(&plan) != nullptr) return true;
  const auto children = plan.children();
  for (size_t i = 0; i < demand_inputs(plan); ++i) {
    if (contains_expand(*children[i])) return true;
  }
  return false;
}

rel::RelResult<rel::ExecPlanPtr> rewrite(const rel::ExecPlanPtr& plan, uint64_t demand,
                                         const std::shared_ptr<DemandCell>& cell) {
  if (const auto* repartition = dynamic_cast<const rel::RepartitionExec*>(plan.get())) {
    // A round-robin repartition that promises no order is left out of the new plan when an
    // expansion lies below it, and its rewritten input takes its place.
    if (!repartition->preserve_order() &&
        repartition->properties()->partitioning.kind == rel::Partitioning::Kind::kRoundRobinBatch &&
        contains_expand(*repartition->children()[0])) {
      return rewrite(repartition->children()[0], demand, cell);
    }
  }
  const size_t inputs = demand_inputs(*plan);
  // A transparent operator without children goes on, because an expansion that is itself a leaf
  // must still get its demand below.
  if (inputs == 0 && !transparent(*plan)) return plan;
  auto children = plan->children();
  rel::ExecPlanPtr rebuilt = plan;
  if (inputs > 0) {
    for (size_t i = 0; i < inputs; ++i) {
      auto next = rewrite(children[i], demand, cell);
      if (!next) return next;
      children[i] = std::move(*next);
    }
    // The full list of children is handed over; those that demand does not pass to, such as the
    // right side of a left join, are in it unchanged.
    auto replaced = plan->with_new_children(std::move(children));
    if (!replaced) return replaced;
    rebuilt = std::move(*replaced);
  }
  // Tests the rebuilt node, not `plan`, so that the copy with the demand keeps the rewritten
  // children.
  if (const auto* expand = dynamic_cast<const ExpandExec*>(rebuilt.get())) {
    return rel::ExecPlanPtr(expand->with_demand(demand, cell));
  }
  return rebuilt;
}

}  // namespace

DemandGuardExec::DemandGuardExec(rel::ExecPlanPtr input, std::shared_ptr<DemandCell> cell,
                                 uint64_t cancel_after)
    : input_(std::move(input)), cell_(std::move(cell)), cancel_after_(cancel_after) {}

rel::RelResult<rel::ExecPlanPtr> DemandGuardExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("DemandGuardExec needs one child"));
  }
  // The copy keeps the same cell, because the expansions below already hold it.
  return rel::ExecPlanPtr(
      std::make_shared<DemandGuardExec>(std::move(children.back()), cell_, cancel_after_));
}

rel::RelResult<rel::StreamPtr> DemandGuardExec::execute(size_t partition,
                                                        rel::TaskContextPtr context) const {
  // With nothing to deliver the input is not even started, and the stream is empty.
  if (cancel_after_ == 0) return rel::make_memory_stream(schema(), {});
  auto input = input_->execute(partition, std::move(context));
  if (!input) return input;
  return std::make_unique<GuardStream>(std::move(*input), cell_, cancel_after_);
}

std::string DemandGuardExec::explain_line(rel::DisplayFormat) const {
  return "DemandGuardExec: cancel_after=" + std::to_string(cancel_after_);
}

rel::RelResult<rel::ExecPlanPtr> FixedHopDemandRule::optimize(
    rel::ExecPlanPtr plan, const rel::ConfigOptions& config) const {
  const auto found = find_limit(*plan);
  if (!found || !contains_expand(*plan)) return plan;
  auto cell = DemandCell::make();
  // A limit of zero rows is met before any read, so the cell starts out cancelled and gives no
  // permit.
  if (found->cancel_after == 0) cell->cancel();
  // Demand is capped at one batch: with a batch size of 1000, a limit of 15 asks for 15 rows and a
  // limit of 5000 for 1000.
  const uint64_t demand = std::min<uint64_t>(config.execution.batch_size, found->limit);
  auto rewritten = rewrite(plan, demand, cell);
  if (!rewritten) return rewritten;
  return rel::ExecPlanPtr(
      std::make_shared<DemandGuardExec>(std::move(*rewritten), cell, found->cancel_after));
}

}  // namespace kw::exec
