/*
 * Opens a read statement as a lazy reader: the statement is prepared, prepared again under a slot
 * if the catalog moved meanwhile, started on the engine's runtime and then wrapped so that its
 * batches are shaped as they are pulled. The slot that covers the opening is given back when the
 * opening returns. Each later pull takes a read slot of its own from the same coordinator, so a
 * writer can get its turn between two pulls. Errors after the opening reach the consumer as Arrow
 * statuses.
 */
#include "api/query/statement_stream.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <utility>

#include "api/query/bound_statement.h"
#include "api/engine/ontology_adapters.h"
#include "api/query/statement_entry.h"
#include "api/query/statement_executor.h"

namespace kw::api {

namespace {

class FinishedStream final : public arrow::RecordBatchReader {
 public:
  FinishedStream(std::shared_ptr<arrow::RecordBatchReader> inner, QueryResultShaper shaper,
                 std::shared_ptr<WriteCoordinator> coordinator)
      : inner_(std::move(inner)),
        shaper_(std::move(shaper)),
        coordinator_(std::move(coordinator)) {}

  // The shaper's schema and not that of `inner_`, because ReadNext rebuilds the batches under it.
  std::shared_ptr<arrow::Schema> schema() const override { return shaper_.schema; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    // Held in a local, so it is given back on every return path: a consumer that stops pulling for
    // a while keeps no writer waiting.
    auto slot = acquire_read_slot(coordinator_);
    if (!slot) {
      return arrow::Status::Invalid(std::string(slot.error().code()) + ": " +
                                    slot.error().message());
    }
    std::shared_ptr<arrow::RecordBatch> next;
    const arrow::Status read = inner_->ReadNext(&next);
    // Arrow marks the end of a stream by an OK status with a null batch. It is passed on here,
    // since there is nothing to shape.
    if (read.ok() && !next) {
      *batch = nullptr;
      return arrow::Status::OK();
    }
    // A failed read becomes an error item, so shape_stream_item is the one place that decides what
    // the consumer gets for it.
    auto item = read.ok() ? arrow::Result<std::shared_ptr<arrow::RecordBatch>>(std::move(next))
                          : arrow::Result<std::shared_ptr<arrow::RecordBatch>>(read);
    ARROW_ASSIGN_OR_RAISE(*batch, shape_stream_item(shaper_, std::move(item)));
    return arrow::Status::OK();
  }

  arrow::Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<arrow::RecordBatchReader> inner_;
  QueryResultShaper shaper_;
  std::shared_ptr<WriteCoordinator> coordinator_;
};

}  // namespace

arrow::Result<std::shared_ptr<arrow::RecordBatch>> shape_stream_item(
    const QueryResultShaper& shaper, arrow::Result<std::shared_ptr<arrow::RecordBatch>> item) {
  if (!item.ok()) return item.status();
  std::shared_ptr<arrow::RecordBatch> input = std::move(*item);
  auto shaped = shape_result_batch(shaper, input);
  if (!shaped) return arrow::Status::Invalid(shaped.error().message());
  return std::move(*shaped);
}

KwError storage_error_from(const KwError& error) { return KwError::storage(error.to_string()); }

std::shared_ptr<arrow::RecordBatchReader> finish_result_stream(
    std::shared_ptr<arrow::RecordBatchReader> stream, QueryResultShaper shaper,
    std::shared_ptr<WriteCoordinator> coordinator) {
  return std::make_shared<FinishedStream>(std::move(stream), std::move(shaper),
                                          std::move(coordinator));
}

Result<std::shared_ptr<arrow::RecordBatchReader>> open_statement_stream(
    const KnotWright& engine, std::string_view text, const ir::ParameterMap& params) {
  const auto prepare = [&] {
    return prepare_cached_statement(engine, text, params, StatementRoad::kStream);
  };
  KW_ASSIGN_OR_RETURN(auto prepared, prepare());
  // The workspace is read only under a read slot: opening reads the topology files. A statement
  // whose new names lost their ids meanwhile is bound again under that slot, where no write
  // registers names, a few times, so that it never queues behind writers; then under a write
  // slot, where no other statement registers names.
  std::optional<ReadSlot> read_slot;
  // At most one of the two slots is held at a time. Both are declared out here so that the one
  // held lasts through opening the stream and committing the names.
  std::optional<WriteSlot> write_slot;
  {
    KW_ASSIGN_OR_RETURN(auto slot, acquire_read_slot(engine.write_coordinator));
    read_slot.emplace(std::move(slot));
  }
  KW_ASSIGN_OR_RETURN(bool moved, statement_catalog_moved(engine, *prepared));
  for (int tries = 0; moved && tries < kReadRebindTries; ++tries) {
    KW_ASSIGN_OR_RETURN(prepared, prepare());
    KW_ASSIGN_OR_RETURN(moved, statement_catalog_moved(engine, *prepared));
  }
  if (moved) {
    // Given back before the write slot is asked for, so that this call cannot end up waiting for a
    // slot it holds itself.
    read_slot.reset();
    KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
    write_slot.emplace(std::move(slot));
    KW_ASSIGN_OR_RETURN(prepared, prepare());
  }
  // A reference into `prepared`, which therefore must not be assigned again from here on.
  const ir::GraphPlan& plan = *prepared->plan;
  // Counts of SKIP and LIMIT given as parameters are resolved as `execute` resolves them.
  ir::GraphPlan resolved = plan;
  // Works on the copy because the prepared plan is const and shared through the cache, where a
  // later call may bring other counts.
  KW_TRY(resolve_skip_limit_parameters(resolved.ops, params));
  KW_ASSIGN_OR_RETURN(const auto request,
                      engine_statement_request(engine, resolved, params, /*is_write=*/false,
                                               nullptr, &*prepared));
  using Reader = std::shared_ptr<arrow::RecordBatchReader>;
  // The request holds plain pointers to its plan and parameters, so `resolved` and `params` have
  // to stay alive across this call. A failure here returns before any name is committed.
  KW_ASSIGN_OR_RETURN(auto stream,
                      block_on_engine_runtime<Reader>(*engine.runtime, [&]() -> Result<Reader> {
                        return open_read_stream(request);
                      }));
  // An opened stream is a statement that succeeded: its names join the engine's catalog.
  KW_ASSIGN_OR_RETURN(const bool held, commit_statement_names(engine, *prepared));
  KW_TRY(keep_prepared_statement(engine, *prepared, held));
  auto shaper = build_result_shaper(*stream->schema(), engine.live_ontology.mode,
                                    engine.live_ontology.handle, projected_names(plan));
  return finish_result_stream(std::move(stream), std::move(shaper), engine.write_coordinator);
}

Result<StatementStream> execute_stream(const KnotWright& engine, std::string_view text,
                                       const ir::ParameterMap& params) {
  KW_ASSIGN_OR_RETURN(auto stream, open_statement_stream(engine, text, params));
  StatementStream out;
  // Read before the next line moves the reader away.
  out.schema = stream->schema();
  out.stream = std::move(stream);
  out.runtime = engine.runtime;
  return out;
}

}  // namespace kw::api
