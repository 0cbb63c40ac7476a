/*
 * Builds the single-row Arrow receipt of a composite request and checks a recorded one against the
 * same schema. The schema function is the one definition both sides use: the builder must append
 * its columns in that field order, and the checker compares fields and metadata with a fresh copy.
 * Values come only from the request and its identity digest, with no clock or random input.
 */
#include "composite/composite_receipt.h"

#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/util/key_value_metadata.h>

#include <string>
#include <vector>

namespace kw::composite {

namespace {

KwError arrow_error(const arrow::Status& status) { return KwError::execution(status.ToString()); }

// Makes a one-element column whose byte width is the span's length, so 16 bytes give
// fixed_size_binary(16). The span's size must therefore equal the width the schema declares for
// that field.
Result<std::shared_ptr<arrow::Array>> fixed_column(std::span<const uint8_t> bytes) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(static_cast<int>(bytes.size())));
  if (auto s = builder.Append(bytes.data()); !s.ok()) return fail(arrow_error(s));
  auto out = builder.Finish();
  if (!out.ok()) return fail(arrow_error(out.status()));
  return *out;
}

// The builder type fixes the column's Arrow type, so callers name it explicitly to match the
// schema field.
template <typename Builder, typename T>
Result<std::shared_ptr<arrow::Array>> scalar_column(T value) {
  Builder builder;
  if (auto s = builder.Append(value); !s.ok()) return fail(arrow_error(s));
  auto out = builder.Finish();
  if (!out.ok()) return fail(arrow_error(out.status()));
  return *out;
}

}  // namespace

std::shared_ptr<arrow::Schema> composite_receipt_schema() {
  arrow::FieldVector fields = {
      arrow::field("request_identity", arrow::fixed_size_binary(16), false),
      arrow::field("transaction_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("generation_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("content_fingerprint", arrow::fixed_size_binary(32), false),
      arrow::field("contract_version", arrow::uint32(), false),
      arrow::field("graph_mutation_count", arrow::uint64(), false),
  };
  // The section counts follow the six fixed fields, one per name and in the order of
  // kSectionNames. Reordering that list changes the schema, and recorded receipts would then fail
  // the check below.
  for (const auto name : kSectionNames) {
    fields.push_back(arrow::field(std::string(name) + "_count", arrow::uint64(), false));
  }
  auto metadata = arrow::key_value_metadata(
      {"knotwright.composite_contract_version", "knotwright.composite_kind",
       "knotwright.row_order", "knotwright.authorization"},
      {"1", "receipt", "singleton", "pre_staging"});
  return arrow::schema(std::move(fields), std::move(metadata));
}

Result<std::shared_ptr<arrow::RecordBatch>> build_composite_receipt(
    const CompositeTransactionRequest& request) {
  KW_ASSIGN_OR_RETURN(const auto identity, composite_request_identity(request));
  return build_composite_receipt(request, identity);
}

Result<std::shared_ptr<arrow::RecordBatch>> build_composite_receipt(
    const CompositeTransactionRequest& request, const Sha256Digest& identity) {
  // Derived from the operation and the identity digest, so the same request yields the same
  // generation value each time.
  const Uuid generation = composite_generation_uuid(request.operation_uuid, identity);
  std::vector<std::shared_ptr<arrow::Array>> columns;
  KW_ASSIGN_OR_RETURN(auto op, fixed_column(request.operation_uuid.span()));
  // Pushed twice on purpose: request_identity and transaction_uuid both carry the operation's uuid
  // and share one array.
  columns.push_back(op);
  columns.push_back(op);
  KW_ASSIGN_OR_RETURN(auto gen, fixed_column(generation.span()));
  columns.push_back(std::move(gen));
  KW_ASSIGN_OR_RETURN(auto digest, fixed_column(std::span<const uint8_t>(identity)));
  columns.push_back(std::move(digest));
  KW_ASSIGN_OR_RETURN(auto version,
                      (scalar_column<arrow::UInt32Builder>(request.contract_version)));
  columns.push_back(std::move(version));
  KW_ASSIGN_OR_RETURN(auto mutations, (scalar_column<arrow::UInt64Builder>(
                                          static_cast<uint64_t>(request.graph_mutations.size()))));
  columns.push_back(std::move(mutations));
  // counts() must yield its values in the order of kSectionNames, one for each; otherwise counts
  // land under the wrong field names.
  for (const uint64_t count : request.knowledge.counts()) {
    KW_ASSIGN_OR_RETURN(auto column, (scalar_column<arrow::UInt64Builder>(count)));
    columns.push_back(std::move(column));
  }
  // Make does not check the columns against the schema, so agreement in number, order and type
  // rests on the code above.
  return arrow::RecordBatch::Make(composite_receipt_schema(), 1, std::move(columns));
}

Status check_prior_composite_receipt(const arrow::RecordBatch& batch) {
  const auto frozen = composite_receipt_schema();
  const auto& schema = *batch.schema();
  bool same = schema.num_fields() == frozen->num_fields();
  // The field count is compared first and `same` guards the loop, so a batch with fewer or more
  // fields is never indexed out of range.
  for (int i = 0; same && i < schema.num_fields(); ++i) {
    same = schema.field(i)->Equals(*frozen->field(i), /*check_metadata=*/true);
  }
  if (same) {
    const auto& a = schema.metadata();
    const auto& b = frozen->metadata();
    // Equal sizes rule out extra keys, and lookup by key lets the entries stand in any order.
    // Missing metadata counts as a mismatch.
    same = a != nullptr && a->size() == b->size();
    for (int64_t i = 0; same && i < b->size(); ++i) {
      const auto found = a->Get(b->key(i));
      same = found.ok() && *found == b->value(i);
    }
  }
  if (!same) {
    return fail(KwError::validation(
        "composite prior receipt schema does not match the frozen contract"));
  }
  // Zero rows fail here as well as two or more.
  if (batch.num_rows() != 1) {
    return fail(KwError::validation("composite prior receipt must contain exactly one row"));
  }
  return ok();
}

}  // namespace kw::composite
