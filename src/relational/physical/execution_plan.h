#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relational/config.h"
#include "relational/memory_budget.h"
#include "relational/error.h"

namespace kw::relational {

class FunctionRegistry;
class PhysicalExpr;

// A pull-based stream of record batches. `next` answers a batch, or null at the end; after the
// end or an error every further call answers null.
class RecordBatchStream {
 public:
  virtual ~RecordBatchStream() = default;
  virtual std::shared_ptr<arrow::Schema> schema() const = 0;
  virtual RelResult<std::shared_ptr<arrow::RecordBatch>> next() = 0;
};
using StreamPtr = std::unique_ptr<RecordBatchStream>;

// What one execution sees: the configuration (batch size) and the functions.
class TaskContext final {
 public:
  TaskContext(ConfigOptions config, std::shared_ptr<const FunctionRegistry> registry)
      : config_(std::move(config)),
        registry_(std::move(registry)),
        memory_(std::make_shared<MemoryBudget>(config_.execution.memory_limit_bytes)) {}
  static std::shared_ptr<TaskContext> make_default();

  const ConfigOptions& config() const { return config_; }
  size_t batch_size() const { return config_.execution.batch_size; }
  // The threads an operator may use (at least 1).
  size_t threads() const { return config_.execution.threads == 0 ? 1 : config_.execution.threads; }
  const std::shared_ptr<const FunctionRegistry>& registry() const { return registry_; }
  // The working memory of this execution, shared by all its operators.
  const std::shared_ptr<MemoryBudget>& memory() const { return memory_; }
  MemoryReservation reserve_memory() const { return MemoryReservation(memory_); }

 private:
  ConfigOptions config_;
  std::shared_ptr<const FunctionRegistry> registry_;
  std::shared_ptr<MemoryBudget> memory_;
};
using TaskContextPtr = std::shared_ptr<const TaskContext>;

struct Partitioning {
  enum class Kind : uint8_t { kUnknown, kRoundRobinBatch, kHash, kSingle };
  Kind kind = Kind::kUnknown;
  size_t count = 1;
  std::vector<std::shared_ptr<const PhysicalExpr>> exprs;  // hash keys

  static Partitioning unknown(size_t n = 1) { return {Kind::kUnknown, n, {}}; }
  size_t partition_count() const { return count; }
};

enum class EmissionType : uint8_t { kIncremental, kFinal, kBoth };
enum class Boundedness : uint8_t { kBounded, kUnbounded };

struct PlanProperties {
  std::shared_ptr<arrow::Schema> schema;
  Partitioning partitioning;
  EmissionType emission = EmissionType::kIncremental;
  Boundedness boundedness = Boundedness::kBounded;
};

enum class DisplayFormat : uint8_t { kDefault, kVerbose };

class ExecutionPlan;
using ExecPlanPtr = std::shared_ptr<const ExecutionPlan>;

// A physical operator. Immutable: rebuilding with other children or a row limit makes a new
// operator.
class ExecutionPlan {
 public:
  virtual ~ExecutionPlan() = default;

  virtual std::string name() const = 0;
  virtual const std::shared_ptr<const PlanProperties>& properties() const = 0;
  std::shared_ptr<arrow::Schema> schema() const { return properties()->schema; }
  size_t output_partitions() const { return properties()->partitioning.partition_count(); }
  virtual std::vector<ExecPlanPtr> children() const = 0;
  virtual RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const = 0;
  // A fresh copy for a new execution; by default the operator rebuilt over its own children.
  virtual RelResult<ExecPlanPtr> reset_state() const;
  virtual RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const = 0;
  // One line for EXPLAIN, without indentation.
  virtual std::string explain_line(DisplayFormat format) const = 0;

  // The row limit the operator applies itself, if any.
  virtual std::optional<size_t> fetch() const { return std::nullopt; }
  // A copy that stops after `limit` rows, or null when the operator takes no limit.
  virtual ExecPlanPtr with_fetch(std::optional<size_t> limit) const;
  virtual bool benefits_from_input_partitioning() const { return true; }
  virtual bool maintains_input_order() const { return false; }
};

// Every batch of every partition, concatenated in partition order.
RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> collect(const ExecPlanPtr& plan,
                                                                   TaskContextPtr context);
// Every partition merged into one stream.
RelResult<StreamPtr> execute_stream(const ExecPlanPtr& plan, TaskContextPtr context);
RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> drain(RecordBatchStream& stream);
// As `drain`, each batch counted in `held` (the caller keeps `held` while it keeps the batches).
RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> drain(RecordBatchStream& stream,
                                                                 MemoryReservation& held);

// The indented display of a physical plan, one operator a line; the verbose form adds each
// operator's output schema.
std::string display_physical_plan(const ExecutionPlan& plan,
                                  DisplayFormat format = DisplayFormat::kDefault);

// A stream over batches already in memory.
StreamPtr make_memory_stream(std::shared_ptr<arrow::Schema> schema,
                             std::vector<std::shared_ptr<arrow::RecordBatch>> batches);
// Helper for operators: the internal error "<name> only has partition 0, got <n>".
RelStatus check_single_partition(const ExecutionPlan& plan, size_t partition);

}  // namespace kw::relational
