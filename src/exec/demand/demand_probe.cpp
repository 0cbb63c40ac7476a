/*
 * Wraps an operator so that the rows of each batch it yields are reported under a fixed ordinal,
 * while the batches pass through unchanged. DemandProbeExec is the plan node; executing it wraps
 * the input's stream in a ProbeStream, which does the reporting as batches are pulled.
 */
#include "exec/demand/demand_probe.h"

#include <arrow/record_batch.h>

#include <limits>

#include "exec/demand/demand_statistics.h"

namespace kw::exec {

namespace rel = relational;

namespace {

class ProbeStream final : public rel::RecordBatchStream {
 public:
  ProbeStream(rel::StreamPtr input, uint64_t ordinal)
      : schema_(input->schema()), input_(std::move(input)), ordinal_(ordinal) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  rel::RelResult<std::shared_ptr<arrow::RecordBatch>> next() override {
    auto batch = input_->next();
    // The statistics name operators by 32-bit ordinals; a larger one is not counted.
    if (batch && *batch != nullptr && ordinal_ <= std::numeric_limits<uint32_t>::max()) {
      // Errors and the null batch that ends the stream are passed on without a record; a batch of
      // zero rows is recorded as 0.
      record_demand(static_cast<uint32_t>(ordinal_), static_cast<uint64_t>((*batch)->num_rows()));
    }
    return batch;
  }

 private:
  // Must stay declared before input_: members are initialised in declaration order, and the
  // constructor reads the schema from `input` before moving it away.
  std::shared_ptr<arrow::Schema> schema_;
  rel::StreamPtr input_;
  uint64_t ordinal_;
};

}  // namespace

DemandProbeExec::DemandProbeExec(rel::ExecPlanPtr input, uint64_t ordinal, uint8_t mode,
                                 uint8_t input_side)
    : input_(std::move(input)), ordinal_(ordinal), mode_(mode), input_side_(input_side) {}

rel::RelResult<rel::ExecPlanPtr> DemandProbeExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("DemandProbeExec needs one child"));
  }
  return rel::ExecPlanPtr(std::make_shared<DemandProbeExec>(std::move(children.back()), ordinal_,
                                                            mode_, input_side_));
}

// Gives a new node over the same input_ with the same settings; the input is shared, not reset
// here.
rel::RelResult<rel::ExecPlanPtr> DemandProbeExec::reset_state() const {
  return with_new_children({input_});
}

rel::RelResult<rel::StreamPtr> DemandProbeExec::execute(size_t partition,
                                                        rel::TaskContextPtr context) const {
  auto input = input_->execute(partition, std::move(context));
  // A failure to start the input is returned as it is, and no stream is wrapped.
  if (!input) return input;
  return rel::StreamPtr(std::make_unique<ProbeStream>(std::move(*input), ordinal_));
}

std::string DemandProbeExec::explain_line(rel::DisplayFormat) const {
  return "DemandProbeExec: ordinal=" + std::to_string(ordinal_) +
         ", input_side=" + std::to_string(input_side_);
}

}  // namespace kw::exec
