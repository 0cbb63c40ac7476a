/*
 * Turns each input row into one output row per element of its list, with the kept input columns
 * repeated in front; a row whose list is null or empty gives nothing. The stream made by execute
 * reads input as its consumer asks and follows one of two paths. A range() call that yields a
 * plain integer column is walked number by number, stopping and resuming between calls through
 * UnwindState. Other expressions are evaluated to list arrays, one input batch at a time, and
 * their elements joined together. The state holds the read position, so each stream needs its own.
 */
#include "exec/operators/unwind_exec.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "plan/unwind_node.h"
#include "rel/functions/range_bounds.h"
#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"
#include "relational/physical/physical_expr.h"

namespace kw::exec {

namespace rel = relational;

// Gathers, in step, the row number for each element and a slice of elements for each list, so that
// the taken columns and the joined elements line up. For the lists [1, 2], null, [3] the row
// numbers are 0, 0, 2 and the elements 1, 2, 3.
Result<BatchPtr> unwind_batches(const rel::Expr& list_expr, const rel::PlanSchema& logical,
                                const std::shared_ptr<arrow::Schema>& input_schema,
                                const std::shared_ptr<arrow::Schema>& output_schema,
                                const std::vector<int>& kept, const BatchVector& input) {
  KW_ASSIGN_OR_RETURN(auto batch, concat_or_empty(input_schema, input));
  KW_ASSIGN_OR_RETURN(auto expr, as_execution(rel::create_physical_expr(list_expr, logical)));
  KW_ASSIGN_OR_RETURN(auto value, as_execution(rel::evaluate_to_array(*expr, *batch)));
  const auto empty = [&] { return concat_or_empty(output_schema, {}); };
  // A list expression that is an untyped null has no list type to unwind; it counts as no elements
  // and not as an error.
  if (value->type_id() == arrow::Type::NA) return empty();
  if (value->type_id() != arrow::Type::LIST) {
    return fail(KwError::execution("UNWIND expression must evaluate to a list, got " +
                                   rel::type_display(*value->type())));
  }
  const auto& lists = static_cast<const arrow::ListArray&>(*value);
  // Input rows without columns passed on (the statement's start) need no row numbers.
  const bool repeats_columns = !kept.empty();
  std::vector<uint32_t> rows;
  std::vector<ArrayPtr> slices;
  int64_t unwound = 0;
  for (int64_t i = 0; i < lists.length(); ++i) {
    if (lists.IsNull(i) || lists.value_length(i) == 0) continue;
    // Take positions are 32-bit, so the row number goes through a checked conversion instead of a
    // plain cast.
    KW_ASSIGN_OR_RETURN(auto row, row_index_u32(static_cast<uint64_t>(i)));
    if (repeats_columns) rows.insert(rows.end(), static_cast<size_t>(lists.value_length(i)), row);
    unwound += lists.value_length(i);
    // Slicing per list, instead of using the child array whole, leaves out values that lie under a
    // null list or outside the array's offsets.
    slices.push_back(lists.value_slice(i));
  }
  if (unwound == 0) return empty();
  std::vector<ArrayPtr> columns;
  if (repeats_columns) {
    KW_ASSIGN_OR_RETURN(auto take, u32_array(rows));
    auto passed = batch->SelectColumns(kept);
    if (!passed.ok()) return fail(KwError::execution(passed.status().message()));
    KW_ASSIGN_OR_RETURN(columns, take_columns(**passed, take));
  }
  KW_ASSIGN_OR_RETURN(auto elements, as_execution(rel::concat_arrays(slices, lists.value_type())));
  // One output column beyond the kept ones means the element goes out as it is, even if it is a
  // struct. Otherwise its fields are spread out: with 2 kept columns, 3 output fields take the
  // first branch and 6 take the second, which then needs a struct of 4 fields to fill the schema.
  if (output_schema->num_fields() == static_cast<int>(kept.size()) + 1) {
    columns.push_back(std::move(elements));
  } else {
    if (elements->type_id() != arrow::Type::STRUCT) {
      return fail(KwError::execution("UNWIND entity output requires a struct element, got " +
                                     rel::type_display(*elements->type())));
    }
    const auto& structs = static_cast<const arrow::StructArray&>(*elements);
    // A null element is null in every column: its fields hold whatever the list left there, a
    // zero identity that would read as an entity of no type.
    for (int c = 0; c < structs.num_fields(); ++c) {
      // GetFlattenedField merges the struct's own null bitmap into the child, which plain field
      // access does not do.
      auto child = structs.GetFlattenedField(c);
      if (!child.ok()) return fail(KwError::execution(child.status().message()));
      columns.push_back(std::move(*child));
    }
  }
  return make_batch(output_schema, unwound, std::move(columns));
}

// The input schema is read through the member input_, since the parameter of that role has already
// been moved from; input_ therefore has to be initialised first.
UnwindExec::UnwindExec(rel::ExecPlanPtr input, rel::Expr list_expr,
                       rel::SchemaPtr input_logical_schema, std::shared_ptr<arrow::Schema> schema,
                       std::vector<int> kept)
    : input_(std::move(input)), list_expr_(std::move(list_expr)),
      input_schema_(input_->schema()), input_logical_schema_(std::move(input_logical_schema)),
      kept_(std::move(kept)), props_(single_partition_properties(std::move(schema))) {}

std::shared_ptr<const UnwindExec> UnwindExec::from_node(const plan::UnwindNode& node,
                                                        rel::ExecPlanPtr input) {
  const auto& in = *node.input.schema();
  // These are positions in the logical input, later used to select columns from the physical
  // batches, so both must have the same column order. With columns a, b, c and b dropped, kept is
  // 0, 2.
  std::vector<int> kept;
  for (size_t i = 0; i < in.size(); ++i) {
    if (std::find(node.dropped.begin(), node.dropped.end(), in.column(i)) == node.dropped.end()) {
      kept.push_back(static_cast<int>(i));
    }
  }
  return std::make_shared<UnwindExec>(std::move(input), node.list_expr, node.input.schema(),
                                      node.schema()->to_arrow(), std::move(kept));
}

rel::RelResult<rel::ExecPlanPtr> UnwindExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("UnwindExec needs one child"));
  }
  // The kept positions, expression and properties carry over unchanged, so the new child has to
  // offer the same column layout. Its schema is read again because the list path uses it to join
  // the input batches.
  auto copy = std::make_shared<UnwindExec>(*this);
  copy->input_ = std::move(children[0]);
  copy->input_schema_ = copy->input_->schema();
  return copy;
}

namespace {

// UNWIND of range(): the arguments per input row, and the elements walked a batch at a time, so
// the list is never built whatever its length.
struct RangeUnwind {
  std::vector<rel::PhysicalExprPtr> args;
};

std::optional<RangeUnwind> range_unwind(const rel::Expr& list_expr, const rel::PlanSchema& logical,
                                        size_t kept, const arrow::Schema& output) {
  const auto* call = list_expr.as<rel::ScalarFunctionExpr>();
  // The walk fills an Int64Builder and adds exactly one column, so the output must end in a single
  // int64 field after the kept ones; anything else goes through the list path.
  if (call == nullptr || call->func == nullptr || call->func->name() != "cypher_range" ||
      call->args.size() != 3 || output.num_fields() != static_cast<int>(kept) + 1 ||
      output.field(output.num_fields() - 1)->type()->id() != arrow::Type::INT64) {
    return std::nullopt;
  }
  RangeUnwind out;
  for (const auto& arg : call->args) {
    auto expr = rel::create_physical_expr(arg, logical);
    // A failure here is not reported; the list path builds the whole expression itself and returns
    // its own error.
    if (!expr) return std::nullopt;
    out.args.push_back(std::move(*expr));
  }
  return out;
}

// While bounds is set, row is the row whose range is open and element the next one to emit from
// it. emitted records whether a batch has gone out, so that an empty result can still deliver its
// schema.
struct UnwindState {
  rel::StreamPtr input;
  bool emitted = false;
  // range(): the input batch being walked, its argument columns, the row and element reached.
  BatchPtr batch;
  std::vector<ArrayPtr> args;
  int64_t row = 0;
  std::optional<kw::rel::RangeBounds> bounds;
  uint64_t element = 0;
};

// Up to `limit` rows of the range walk; null when the input has ended.
rel::RelResult<BatchPtr> next_range_rows(UnwindState& state, const RangeUnwind& range,
                                         const std::shared_ptr<arrow::Schema>& schema,
                                         const std::vector<int>& kept, size_t limit) {
  std::vector<uint32_t> rows;
  arrow::Int64Builder values;
  // Each pass takes one step: emit from the open range, close it and open the next row's, or read
  // a batch. With a limit of 4 and ranges 1 to 3 and 10 to 12, the first call gives 1, 2, 3, 10
  // and leaves element at 1; the second resumes with 11, 12.
  while (rows.size() < limit) {
    if (state.bounds && state.element < state.bounds->count) {
      const uint64_t n = std::min<uint64_t>(limit - rows.size(),
                                            state.bounds->count - state.element);
      rows.insert(rows.end(), n, static_cast<uint32_t>(state.row));
      // UnsafeAppend does not check capacity, so exactly the n values appended next are reserved
      // first.
      REL_ARROW_TRY(values.Reserve(static_cast<int64_t>(n)));
      for (uint64_t k = 0; k < n; ++k) values.UnsafeAppend(state.bounds->at(state.element + k));
      state.element += n;
      continue;
    }
    if (state.bounds) {
      state.bounds.reset();
      ++state.row;
    }
    if (state.batch != nullptr && state.row < state.batch->num_rows()) {
      KW_ASSIGN_OR_RETURN(state.bounds,
                          kw::rel::range_bounds(state.args, state.row,
                                            std::numeric_limits<int64_t>::max()));
      state.element = 0;
      // A row without bounds yields nothing and must be stepped over here, because the advance
      // above runs only for an open range. An empty range does get bounds, fails the element test
      // and is closed there.
      if (!state.bounds) ++state.row;
      continue;
    }
    // The rows gathered so far take from this batch, so they go out before the next is read.
    if (!rows.empty()) break;
    KW_ASSIGN_OR_RETURN(auto next, state.input->next());
    if (next == nullptr) {
      state.batch = nullptr;
      break;
    }
    // This limit is what makes the cast of the row number to 32 bits above lossless.
    if (next->num_rows() > 0xFFFFFFFFll) {
      return rel::rel_fail(engine_error(KwError::execution("row index exceeds u32")));
    }
    state.batch = std::move(next);
    state.row = 0;
    state.args.clear();
    // The arguments are evaluated once per batch as whole columns, which range_bounds then reads
    // by row.
    for (const auto& arg : range.args) {
      KW_ASSIGN_OR_RETURN(auto column, rel::evaluate_to_array(*arg, *state.batch));
      state.args.push_back(std::move(column));
    }
  }
  // A null batch marks the end of the input, unlike a batch with no rows.
  if (rows.empty()) return BatchPtr();
  auto take = u32_array(rows);
  if (!take) return rel::rel_fail(engine_error(std::move(take).error()));
  // state.batch is still the batch the row numbers refer to, since the loop leaves before
  // replacing it once rows have been gathered.
  auto passed = state.batch->SelectColumns(kept);
  if (!passed.ok()) {
    return rel::rel_fail(engine_error(KwError::execution(passed.status().message())));
  }
  auto columns = take_columns(**passed, *take);
  if (!columns) return rel::rel_fail(engine_error(std::move(columns).error()));
  ArrayPtr elements;
  REL_ARROW_TRY(values.Finish(&elements));
  columns->push_back(std::move(elements));
  auto out = make_batch(schema, static_cast<int64_t>(rows.size()), std::move(*columns));
  if (!out) return rel::rel_fail(engine_error(std::move(out).error()));
  return std::move(*out);
}

}  // namespace

rel::RelResult<rel::StreamPtr> UnwindExec::execute(size_t partition,
                                                   rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this,
      partition); !st) return rel::rel_fail(st.error());
  // Rows go out as each input batch is unwound, so memory follows a batch, not the result.
  auto state = std::make_shared<UnwindState>();
  KW_ASSIGN_OR_RETURN(state->input, rel::execute_stream(input_, context));
  auto range = range_unwind(list_expr_, *input_logical_schema_, kept_.size(), *schema());
  // A limit of 0 would keep the range walk from ever entering its loop, and its null result would
  // read as the end of the input.
  const size_t limit = std::max<size_t>(1, context->batch_size());
  // The function holds its own copy of the node and a share of the state, so the stream does not
  // depend on this operator staying alive.
  auto next = [self = std::make_shared<UnwindExec>(*this), state, range = std::move(range),
               limit]() -> rel::RelResult<BatchPtr> {
    for (;;) {
      BatchPtr out;
      if (range) {
        KW_ASSIGN_OR_RETURN(out,
                            next_range_rows(*state, *range, self->schema(), self->kept_, limit));
      } else {
        KW_ASSIGN_OR_RETURN(auto batch, state->input->next());
        if (batch != nullptr) {
          auto unwound = unwind_batches(self->list_expr_, *self->input_logical_schema_,
                                        self->input_schema_, self->schema(), self->kept_,
                                        {batch});
          if (!unwound) return rel::rel_fail(engine_error(std::move(unwound).error()));
          out = std::move(*unwound);
          // Batches that unwind to nothing are skipped, and the next one is read at once instead
          // of handing an empty batch on.
          if (out->num_rows() == 0) continue;
        }
      }
      // If the input ends before anything went out, one empty batch is sent so the consumer still
      // sees the schema; the call after that returns null.
      if (out == nullptr) {
        if (state->emitted) return BatchPtr();
        state->emitted = true;
        auto empty = concat_or_empty(self->schema(), {});
        if (!empty) return rel::rel_fail(engine_error(std::move(empty).error()));
        return std::move(*empty);
      }
      state->emitted = true;
      return out;
    }
  };
  return rel::StreamPtr(std::make_unique<rel::FnStream>(schema(), std::move(next)));
}

std::string UnwindExec::explain_line(rel::DisplayFormat) const {
  return "UnwindExec: list=" + list_expr_.to_string();
}

std::string UnwindExec::debug_text() const {
  return "UnwindExec { list_expr: " + list_expr_.to_string() + " }";
}

}  // namespace kw::exec
