/*
 * Keeps one physical plan and runs it again for other parameter values by overwriting, in place,
 * the scalars its literals point to. `offer` accepts a plan only when its parameter values can be
 * overwritten and the optimiser left their literals as they were; a refusal also stands for later
 * offers. `take` checks new values against the kept scalars, writes them and hands the plan out.
 * Both return a lease that carries the mutex, so the values cannot change through `take` while a
 * lease is out.
 */
#include "exec/driver/kept_physical_plan.h"

#include <arrow/scalar.h>
#include <arrow/type.h>

#include <set>
#include <string_view>

namespace kw::exec::driver {

namespace rl = relational;

namespace {

// Operators that read their literals only while they run and keep nothing between runs.
bool reads_literals_when_run(std::string_view name) {
  // A plan with an operator not named here is refused. A name belongs here only if the operator
  // reads its literals afresh on each run: one that copied a value while being built would go on
  // using the old one.
  static const std::set<std::string_view, std::less<>> kNames = {
      "MemoryExec",       "EmptyExec",          "PlaceholderRowExec",   "FilterExec",
      "ProjectionExec",   "GlobalLimitExec",    "LocalLimitExec",       "CoalescePartitionsExec",
      "SortExec",         "HashJoinExec",       "NodeLookupJoinExec",   "IndexedFilterExec"};
  return kNames.contains(name);
}

bool every_operator_reads_literals_when_run(const rl::ExecutionPlan& plan) {
  if (!reads_literals_when_run(plan.name())) return false;
  for (const auto& child : plan.children()) {
    if (!every_operator_reads_literals_when_run(*child)) return false;
  }
  return true;
}

bool mentions_column(const rl::Expr& expr) {
  if (expr.is<rl::Column>()) return true;
  for (const auto& child : expr.children()) {
    if (mentions_column(child)) return true;
  }
  return false;
}

// How often each of `scalars` is held by a literal of the plan; `loose` is set when one sits
// in an expression without columns, which the optimiser may fold into a value of its own.
struct LiteralCount {
  std::map<const arrow::Scalar*, size_t> uses;
  bool loose = false;
};

// `owner` is the nearest enclosing expression that is no alias, null at the top. In `age > $a + 1`
// the owner of `$a` is `$a + 1`, which has no column, so it is loose; in `age > $a` the owner
// names `age`, so it is not.
void count_in_expr(const rl::Expr& expr, const rl::Expr* owner, LiteralCount& out) {
  if (const auto* literal = expr.as<rl::Literal>()) {
    const auto it = out.uses.find(literal->value.get());
    if (it == out.uses.end()) return;
    ++it->second;
    if (owner != nullptr && !mentions_column(*owner)) out.loose = true;
    return;
  }
  // An alias names its expression and changes nothing of it.
  const rl::Expr* next = expr.is<rl::AliasExpr>() ? owner : &expr;
  for (const auto& child : expr.children()) count_in_expr(child, next, out);
}

void count_in_plan(const rl::LogicalPlan& plan, LiteralCount& out) {
  for (const auto& expr : plan.expressions()) count_in_expr(expr, nullptr, out);
  for (const auto& input : plan.inputs()) count_in_plan(input, out);
}

LiteralCount count_literals(const rl::LogicalPlan& plan, const ParameterScalars& values) {
  LiteralCount out;
  // Literals are known by the address of their scalar, so a constant that merely equals a
  // parameter's value is not counted.
  for (const auto& [name, scalar] : values) out.uses.emplace(scalar.get(), 0);
  count_in_plan(plan, out);
  return out;
}

bool write_scalar(arrow::Scalar& cell, const arrow::Scalar& value) {
  switch (cell.type->id()) {
    case arrow::Type::INT64:
      static_cast<arrow::Int64Scalar&>(cell).value =
          static_cast<const arrow::Int64Scalar&>(value).value;
      return true;
    case arrow::Type::DOUBLE:
      static_cast<arrow::DoubleScalar&>(cell).value =
          static_cast<const arrow::DoubleScalar&>(value).value;
      return true;
    case arrow::Type::BOOL:
      static_cast<arrow::BooleanScalar&>(cell).value =
          static_cast<const arrow::BooleanScalar&>(value).value;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Null is refused because `write_scalar` sets the value and leaves validity alone. The types
// listed here must stay the ones it can write.
bool writable_parameter_scalar(const arrow::Scalar& scalar) {
  if (!scalar.is_valid) return false;
  const auto id = scalar.type->id();
  return id == arrow::Type::INT64 || id == arrow::Type::DOUBLE || id == arrow::Type::BOOL;
}

std::optional<KeptPhysicalPlan::Lease> KeptPhysicalPlan::take(const ParameterScalars& values,
                                                             size_t batch_size, size_t threads) {
  // Does not wait: while another lease is out, the caller gets nothing at once.
  std::unique_lock held(mutex_, std::try_to_lock);
  if (!held.owns_lock() || plan_ == nullptr || batch_size != batch_size_ || threads != threads_) {
    return std::nullopt;
  }
  // All values are checked before the first is written, so a mismatch leaves the kept literals
  // untouched.
  for (const auto& [name, cell] : cells_) {
    const auto it = values.find(name);
    if (it == values.end() || !writable_parameter_scalar(*it->second) ||
        !it->second->type->Equals(*cell->type)) {
      return std::nullopt;
    }
  }
  for (const auto& [name, cell] : cells_) write_scalar(*cell, *values.at(name));
  return Lease{plan_, schema_, std::move(held)};
}

std::optional<KeptPhysicalPlan::Lease> KeptPhysicalPlan::offer(
    const ParameterScalars& values, const rl::LogicalPlan& bound, const rl::LogicalPlan& optimized,
    rl::ExecPlanPtr physical, std::shared_ptr<arrow::Schema> schema, size_t batch_size,
    size_t threads) {
  std::unique_lock held(mutex_, std::try_to_lock);
  if (!held.owns_lock() || refused_ || plan_ != nullptr) return std::nullopt;
  const auto refuse = [&] {
    refused_ = true;
    return std::nullopt;
  };
  for (const auto& [name, scalar] : values) {
    if (!writable_parameter_scalar(*scalar)) return refuse();
  }
  if (!every_operator_reads_literals_when_run(*physical)) return refuse();
  const auto before = count_literals(bound, values);
  // For a parameter used once in `bound`, a count of 0 here means its literal is gone and 2 that
  // it was copied; either differs from 1 and refuses the plan.
  const auto after = count_literals(optimized, values);
  // A literal folded away, moved into a value of its own or copied: the plan shows the value.
  if (before.loose || before.uses != after.uses) return refuse();
  cells_.clear();
  for (const auto& [name, scalar] : values) {
    // The kept cells are the scalars of this call's `values`, not copies, so a later `take` writes
    // into them.
    if (after.uses.at(scalar.get()) > 0) cells_.emplace_back(name, scalar);
  }
  plan_ = std::move(physical);
  schema_ = std::move(schema);
  batch_size_ = batch_size;
  threads_ = threads;
  return Lease{plan_, schema_, std::move(held)};
}

}  // namespace kw::exec::driver
