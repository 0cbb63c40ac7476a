// The physical plan of a prepared read, kept for its next executions. A plan is kept only when
// its parameter values sit in it as literals whose value nothing else depends on: a later
// execution writes its own values into those literals and runs the plan as built. One execution
// holds the plan at a time; another one meanwhile plans its own.
#pragma once

#include <arrow/type_fwd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relational/logical_plan.h"
#include "relational/physical/execution_plan.h"

namespace kw::exec::driver {

// The scalars one execution binds to its parameters, by name.
using ParameterScalars = std::map<std::string, std::shared_ptr<arrow::Scalar>>;

class KeptPhysicalPlan final {
 public:
  struct Lease {
    relational::ExecPlanPtr plan;
    std::shared_ptr<arrow::Schema> schema;
    std::unique_lock<std::mutex> held;
  };

  // The kept plan with `values` written into it, if one is kept for this batch size and thread
  // count, no other execution holds it, and every value fits the literal it replaces.
  std::optional<Lease> take(const ParameterScalars& values, size_t batch_size, size_t threads);

  // Keeps `physical` (built from `bound`, which `optimized` optimises; `values` bound into it)
  // when nothing in it depends on the values but the literals that hold them, and hands it back
  // held for the execution that built it.
  std::optional<Lease> offer(const ParameterScalars& values, const relational::LogicalPlan& bound,
             const relational::LogicalPlan& optimized, relational::ExecPlanPtr physical,
             std::shared_ptr<arrow::Schema> schema, size_t batch_size, size_t threads);

 private:
  std::mutex mutex_;  // "kept plan lock": held by the execution running the plan
  bool refused_ = false;
  relational::ExecPlanPtr plan_;
  std::shared_ptr<arrow::Schema> schema_;
  size_t batch_size_ = 0;
  size_t threads_ = 0;
  // The literal objects of the plan that hold each parameter's value.
  std::vector<std::pair<std::string, std::shared_ptr<arrow::Scalar>>> cells_;
};

// Whether a fresh value of this kind can be written into a kept literal.
bool writable_parameter_scalar(const arrow::Scalar& scalar);

}  // namespace kw::exec::driver
