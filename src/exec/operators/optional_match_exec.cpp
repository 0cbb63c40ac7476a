/*
 * Joins an outer input with an optional one so that each outer row appears at least once, with
 * nulls in the optional columns where nothing matches. OptionalMatchExec collects both sides and
 * passes them to optional_match_join, which indexes the inner rows by key, builds two parallel
 * lists of row numbers and takes the output columns through them. Key positions and kept inner
 * columns are plain indexes into the children's schemas, so both children must keep their column
 * layout.
 */
#include "exec/operators/optional_match_exec.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "plan/optional_match_node.h"
#include "relational/functions/function_util.h"
#include "relational/row_encoding.h"

namespace kw::exec {
namespace {

namespace rel = relational;

// A null part equals only a null part: an outer row whose optional variable is null meets
// the optional rows computed from that null. Other values than identities compare by their
// row encoding.
using KeyPart = std::variant<std::monostate, uint64_t, std::array<uint8_t, 16>, std::string>;
using Key = std::vector<KeyPart>;

// The key columns of a batch, those of other types than identities replaced by their encoding.
Result<std::vector<ArrayPtr>> key_columns(const arrow::RecordBatch& batch,
                                          const std::vector<size_t>& cols) {
  std::vector<ArrayPtr> out;
  out.reserve(cols.size());
  for (const size_t c : cols) {
    ArrayPtr array = batch.column(static_cast<int>(c));
    const auto id = array->type_id();
    // Identity columns are compared by their raw values and need no encoding; key_of then has to
    // deal with just these two types and the binary types.
    if (id != arrow::Type::UINT64 && id != arrow::Type::FIXED_SIZE_BINARY) {
      KW_ASSIGN_OR_RETURN(array, as_execution(rel::encode_rows(*array)));
    }
    out.push_back(std::move(array));
  }
  return out;
}

// Builds one row's key with its parts in join key order. Parts of different kinds are never equal,
// so a UInt64 on one side does not match a UUID on the other.
Result<Key> key_of(const std::vector<ArrayPtr>& cols, int64_t row) {
  Key key;
  key.reserve(cols.size());
  for (const auto& column : cols) {
    const auto& array = *column;
    // An array of Arrow's null type carries no validity bitmap, so its type is tested as well as
    // the row.
    if (array.type_id() == arrow::Type::NA || array.IsNull(row)) {
      key.emplace_back(std::monostate{});
    } else if (array.type_id() == arrow::Type::UINT64) {
      key.emplace_back(static_cast<const arrow::UInt64Array&>(array).Value(row));
    } else if (array.type_id() == arrow::Type::FIXED_SIZE_BINARY) {
      const auto view = static_cast<const arrow::FixedSizeBinaryArray&>(array).GetView(row);
      // The copy below reads exactly 16 bytes, so another width has to be refused before it.
      if (view.size() != 16) {
        return fail(KwError::execution("optional join key is not a 16-byte UUID"));
      }
      std::array<uint8_t, 16> bytes{};
      std::copy_n(view.data(), 16, bytes.begin());
      key.emplace_back(bytes);
    } else if (array.type_id() == arrow::Type::BINARY) {
      key.emplace_back(std::string(static_cast<const arrow::BinaryArray&>(array).GetView(row)));
    } else if (array.type_id() == arrow::Type::LARGE_BINARY) {
      key.emplace_back(
          std::string(static_cast<const arrow::LargeBinaryArray&>(array).GetView(row)));
    } else {
      return fail(KwError::execution("optional join key has an unsupported type"));
    }
  }
  return key;
}

}  // namespace

// The output follows outer row order, and an outer row's matches follow inner row order. Outer
// keys [5, 9] against inner keys [9, 9] give outer rows [0, 1, 1] and inner rows [null, 0, 1].
Result<BatchPtr> optional_match_join(const JoinKeys& join_keys,
                                     const std::vector<size_t>& inner_keep_idx,
                                     const std::shared_ptr<arrow::Schema>& output,
                                     const std::shared_ptr<arrow::Schema>& outer_schema,
                                     const std::shared_ptr<arrow::Schema>& inner_schema,
                                     const BatchVector& outer_batches,
                                     const BatchVector& inner_batches) {
  KW_ASSIGN_OR_RETURN(auto outer, concat_or_empty(outer_schema, outer_batches));
  KW_ASSIGN_OR_RETURN(auto inner, concat_or_empty(inner_schema, inner_batches));
  std::vector<size_t> outer_cols, inner_cols;
  for (const auto& [o, i] : join_keys) {
    outer_cols.push_back(o);
    inner_cols.push_back(i);
  }
  // An ordered map works with the comparison that vectors and variants already have, so the key
  // needs no hash function.
  std::map<Key, std::vector<uint64_t>> index;
  KW_ASSIGN_OR_RETURN(const auto inner_keys, key_columns(*inner, inner_cols));
  KW_ASSIGN_OR_RETURN(const auto outer_keys, key_columns(*outer, outer_cols));
  // Without keys every inner row matches every outer row, so there is nothing to index.
  if (!join_keys.empty()) {
    for (int64_t row = 0; row < inner->num_rows(); ++row) {
      KW_ASSIGN_OR_RETURN(auto key, key_of(inner_keys, row));
      // Rows are added in ascending order, which gives each outer row its matches in inner order.
      index[std::move(key)].push_back(static_cast<uint64_t>(row));
    }
  }
  arrow::UInt32Builder outer_idx, inner_idx;
  // Adds one output row to both lists, which must stay equal in length because entry n of each
  // describes output row n. The entries are 32-bit, so row numbers pass through row_index_u32, and
  // a failure there ends the join.
  const auto append = [&](uint64_t o, std::optional<uint64_t> i) -> Status {
    KW_ASSIGN_OR_RETURN(auto orow, row_index_u32(o));
    if (auto st = outer_idx.Append(orow); !st.ok()) return fail(execution_error(st));
    if (!i) {
      // A null index makes take produce a null in each kept inner column, which is how an
      // unmatched outer row is filled.
      if (auto st = inner_idx.AppendNull(); !st.ok()) return fail(execution_error(st));
      return {};
    }
    KW_ASSIGN_OR_RETURN(auto irow, row_index_u32(*i));
    if (auto st = inner_idx.Append(irow); !st.ok()) return fail(execution_error(st));
    return {};
  };
  for (int64_t row = 0; row < outer->num_rows(); ++row) {
    const auto o = static_cast<uint64_t>(row);
    if (join_keys.empty()) {
      // Two outer rows and three inner rows give six output rows; with no inner rows each outer
      // row still comes out once, filled with nulls.
      if (inner->num_rows() == 0) KW_TRY(append(o, std::nullopt));
      for (int64_t i = 0; i < inner->num_rows(); ++i) KW_TRY(append(o, static_cast<uint64_t>(i)));
      continue;
    }
    KW_ASSIGN_OR_RETURN(const auto key, key_of(outer_keys, row));
    // The lookup uses find and not the subscript operator, which would insert an empty entry for a
    // missing key and hide that the row has no match.
    const auto it = index.find(key);
    if (it == index.end()) {
      KW_TRY(append(o, std::nullopt));
      continue;
    }
    for (const uint64_t i : it->second) KW_TRY(append(o, i));
  }
  ArrayPtr outer_take, inner_take;
  if (auto st = outer_idx.Finish(&outer_take); !st.ok()) return fail(execution_error(st));
  if (auto st = inner_idx.Finish(&inner_take); !st.ok()) return fail(execution_error(st));
  // All outer columns come first, then the inner columns in the order of inner_keep_idx; the
  // output schema must list them the same way.
  KW_ASSIGN_OR_RETURN(auto columns, take_columns(*outer, outer_take));
  for (const size_t k : inner_keep_idx) {
    // The index comes from the plan, so it is checked against the real column count before the
    // column is read.
    if (k >= static_cast<size_t>(inner->num_columns())) {
      return fail(KwError::execution("OptionalMatch inner_keep_idx " + std::to_string(k) +
                                     " out of range (" + std::to_string(inner->num_columns()) +
                                     " inner columns)"));
    }
    KW_ASSIGN_OR_RETURN(auto taken,
                        as_execution(rel::take(inner->column(static_cast<int>(k)), inner_take)));
    columns.push_back(std::move(taken));
  }
  // The row count is taken from the index list and not from a column, so it holds even when there
  // are no columns.
  return make_batch(output, outer_take->length(), std::move(columns));
}

OptionalMatchExec::OptionalMatchExec(rel::ExecPlanPtr outer, rel::ExecPlanPtr optional,
                                     JoinKeys join_keys, std::vector<size_t> inner_keep_idx,
                                     std::shared_ptr<arrow::Schema> schema)
    : outer_(std::move(outer)), optional_(std::move(optional)), join_keys_(std::move(join_keys)),
      inner_keep_idx_(std::move(inner_keep_idx)),
      props_(single_partition_properties(std::move(schema))) {}

std::shared_ptr<const OptionalMatchExec> OptionalMatchExec::from_node(
    const plan::OptionalMatchNode& node, rel::ExecPlanPtr outer, rel::ExecPlanPtr optional) {
  return std::make_shared<OptionalMatchExec>(std::move(outer), std::move(optional),
                                             node.join_keys, node.inner_keep_idx,
                                             node.schema()->to_arrow());
}

rel::RelResult<rel::ExecPlanPtr> OptionalMatchExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.size() < 2) {
    return rel::rel_fail(rel::EngineError::internal("OptionalMatchExec needs two children"));
  }
  // Only the children are replaced. The join keys, kept columns and declared schema carry over, so
  // the new children must have the same column positions as the old.
  auto copy = std::make_shared<OptionalMatchExec>(*this);
  copy->outer_ = std::move(children[0]);
  copy->optional_ = std::move(children[1]);
  return copy;
}

rel::RelResult<rel::StreamPtr> OptionalMatchExec::execute(size_t partition,
                                                          rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this,
      partition); !st) return rel::rel_fail(st.error());
  // The closure holds its own copy of the operator, which shares the children by pointer, so the
  // stream does not depend on this object staying alive.
  return make_once_stream(
      schema(), [self = std::static_pointer_cast<const OptionalMatchExec>(
                     std::make_shared<OptionalMatchExec>(*this)),
                 context]() -> rel::RelResult<BatchPtr> {
        // Both sides are held until joined.
        rel::MemoryReservation held = context->reserve_memory();
        auto outer = collect_input_batches(self->outer_, context, held);
        // A failure on the outer side is returned before the optional side is started.
        if (!outer) return rel::rel_fail(outer.error());
        // No outer row, no output: the optional side is never built.
        const bool rows = std::any_of(outer->begin(), outer->end(),
                                      [](const BatchPtr& b) { return b->num_rows() > 0; });
        // The test is on rows because an outer input may consist of empty batches. With none, the
        // join gets an empty list for the inner side, concatenated under the optional plan's
        // schema, and returns an empty batch with the output schema.
        auto inner = rows ? collect_input_batches(self->optional_, context, held)
                          : rel::RelResult<BatchVector>(BatchVector{});
        if (!inner) return rel::rel_fail(inner.error());
        auto out = optional_match_join(self->join_keys_, self->inner_keep_idx_, self->schema(),
                                       self->outer_->schema(), self->optional_->schema(), *outer,
                                       *inner);
        // The join reports errors in this module's own type, while a stream must report the
        // relational engine's, so they are converted here.
        if (!out) return rel::rel_fail(engine_error(std::move(out).error()));
        return std::move(*out);
      });
}

std::string OptionalMatchExec::explain_line(rel::DisplayFormat) const {
  return "OptionalMatchExec: keys=" + std::to_string(join_keys_.size());
}

std::string OptionalMatchExec::debug_text() const {
  return "OptionalMatchExec { join_keys: " + std::to_string(join_keys_.size()) + " }";
}

}  // namespace kw::exec
