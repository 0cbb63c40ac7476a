/*
 * Reshapes a record batch to a declared schema, one declared field at a time. Each column is found
 * by name, then filled with nulls, shared as stored, rendered as text cell by cell, or cast by
 * Arrow. Whichever way it came, it must pass the same null check before it joins the result.
 */
#include "storage/catalog/declared_columns.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "storage/properties/property_decode.h"
#include "storage/properties/property_text.h"

namespace kw::storage {

namespace {

// Text form of every cell, for declared LargeUtf8 columns stored in another type.
Result<std::shared_ptr<arrow::Array>> as_large_text(const arrow::Field& field,
                                                    const arrow::Array& array) {
  arrow::LargeStringBuilder builder;
  for (int64_t row = 0; row < array.length(); ++row) {
    arrow::Status st;
    // Nulls stay null instead of becoming text, so the caller's not-null check still counts them.
    if (array.IsNull(row)) {
      st = builder.AppendNull();
    } else {
      KW_ASSIGN_OR_RETURN(const PropertyValue value, decode_property_cell(field, array, row));
      st = builder.Append(property_value_text(value));
    }
    if (!st.ok()) return fail(KwError::execution(st.ToString()));
  }
  std::shared_ptr<arrow::Array> out;
  const arrow::Status st = builder.Finish(&out);
  if (!st.ok()) return fail(KwError::execution(st.ToString()));
  return out;
}

KwError mismatch(const std::string& column, const std::string& why) {
  return KwError::plan("Mismatch between schema and batches: column " + column + " " + why);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> conform_to_declared(
    const std::shared_ptr<arrow::RecordBatch>& batch,
    const std::shared_ptr<arrow::Schema>& declared) {
  const int64_t rows = batch->num_rows();
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<size_t>(declared->num_fields()));
  for (const auto& field : declared->fields()) {
    // The index is also -1 for a name the batch holds more than once, so that column is filled
    // with nulls too.
    const int index = batch->schema()->GetFieldIndex(field->name());
    std::shared_ptr<arrow::Array> column;
    if (index < 0) {
      auto nulls = arrow::MakeArrayOfNull(field->type(), rows);
      if (!nulls.ok()) return fail(KwError::execution(nulls.status().ToString()));
      column = *nulls;
    } else {
      const auto& stored = batch->column(index);
      if (stored->type()->Equals(*field->type())) {
        column = stored;
      } else if (field->type()->id() == arrow::Type::LARGE_STRING &&
                 stored->type()->id() != arrow::Type::STRING) {
        KW_ASSIGN_OR_RETURN(column, as_large_text(*batch->schema()->field(index), *stored));
      } else {
        // Plain Utf8 declared as LargeUtf8 comes here too. The default cast options are the
        // checked ones: an int64 300 declared int8 fails instead of wrapping.
        auto cast = arrow::compute::Cast(*stored, field->type());
        if (!cast.ok()) return fail(mismatch(field->name(), "cannot take its declared type"));
        column = *cast;
      }
    }
    // Checked after all the branches, so a missing column declared not null fails here unless the
    // batch has no rows.
    if (!field->nullable() && column->null_count() > 0) {
      return fail(mismatch(field->name(), "is declared not null"));
    }
    columns.push_back(std::move(column));
  }
  // The row count is passed on its own, so it survives a declared schema without fields.
  return arrow::RecordBatch::Make(declared, rows, std::move(columns));
}

}  // namespace kw::storage
