/*
 * Turns the result of an algorithm body into an Arrow record batch that matches the catalogue's
 * schema for that algorithm, or into an error saying what did not fit. build_algorithm_output
 * first compares the schema, then the outer dimensions, and only then handles each column, because
 * the column helpers index rows and cast arrays without checking again. Row cells go through one
 * Arrow builder per column, while prebuilt arrays are inspected in place and passed on. Both
 * routes refuse nulls in non-nullable fields, wrong types and non-finite reals, and word those
 * failures alike. The value kinds, column kinds and type texts are tied together by enum order, so
 * a new kind must be added in all of them at the same position.
 */
#include "algorithms/framework/algorithm_output.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include "algorithms/framework/message_format.h"

#include "algorithms/framework/algorithm_output_checks.h"

namespace kw::algorithms {

namespace {


using OutResult = std::expected<std::shared_ptr<arrow::Array>, AlgorithmError>;

// Columns are compared pairwise in order and by count, so a schema with the right columns in
// another order does not match.
bool same_shape(const OutputShape& a, const OutputShape& b) {
  return a.family_flag == b.family_flag &&
         std::ranges::equal(a.columns, b.columns);
}

// Casts the variant's index directly, which works only while AlgorithmValue's alternatives and
// AlgorithmOutputKind keep one order: a uint64_t cell has index 6, and kUInt64 is 6.
AlgorithmOutputKind value_kind(const AlgorithmValue& v) {
  return static_cast<AlgorithmOutputKind>(v.index());
}

// The value kind a column kind accepts.
AlgorithmOutputKind accepted_kind(OutputColumnKind kind) {
  // No column kind stands for null, so the column kinds lie one below the value kinds. The first
  // column kind, 0, maps to value kind 1, just past kNull.
  return static_cast<AlgorithmOutputKind>(static_cast<size_t>(kind) + 1);
}

// Gives Arrow's own failures the same prefix and error kind as a cell of the wrong type, so
// callers handle one kind of failure.
AlgorithmError arrow_failure(const arrow::Status& status) {
  return invalid_output(status.message());
}

// Walks the rows once and feeds the cell at `position` to the builder. Nulls and wrong kinds are
// settled before `append` runs, so the callbacks can call std::get without a check of their own.
// `append` can fail in two ways: an AlgorithmError is returned as it stands, while an Arrow status
// is converted here. With no rows the result is an array of length zero.
template <typename Builder, typename Append>
OutResult build_with(std::unique_ptr<Builder> builder, const OutputColumn& column, size_t position,
                     const std::vector<AlgorithmRow>& rows, Append&& append) {
  for (const auto& row : rows) {
    // Unchecked indexing: build_algorithm_output has already compared the size of each row with
    // the schema's width.
    const auto& value = row[position];
    arrow::Status st;
    if (std::holds_alternative<std::monostate>(value)) {
      if (!column.nullable) {
        return std::unexpected(output_type_mismatch(
            column.name, column_type_text(column.kind), AlgorithmOutputKind::kNull));
      }
      st = builder->AppendNull();
    } else if (value_kind(value) != accepted_kind(column.kind)) {
      // There is no numeric conversion: an int64_t cell in a UInt64 column is refused even when
      // its value would fit.
      return std::unexpected(
          output_type_mismatch(column.name, column_type_text(column.kind), value_kind(value)));
    } else {
      auto appended = append(*builder, value);
      if (!appended) return std::unexpected(std::move(appended).error());
      st = *appended;
    }
    if (!st.ok()) return std::unexpected(arrow_failure(st));
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder->Finish(&out); !st.ok()) return std::unexpected(arrow_failure(st));
  return out;
}

using AppendResult = std::expected<arrow::Status, AlgorithmError>;

// Picks the Arrow builder for the column's kind and hands build_with a callback that appends one
// cell. The callbacks may hold `name` by reference because build_with finishes using them before
// this function returns.
OutResult build_output_column(const OutputColumn& column, size_t position,
                              const std::vector<AlgorithmRow>& rows) {
  auto* pool = arrow::default_memory_pool();
  const std::string name(column.name);
  switch (column.kind) {
    case OutputColumnKind::kUuid:
      return build_with(std::make_unique<arrow::FixedSizeBinaryBuilder>(
                            column_arrow_type(OutputColumnKind::kUuid), pool),
                        column, position, rows, [](auto& b, const AlgorithmValue& v) {
                          return AppendResult(b.Append(std::get<UuidBytes>(v).data()));
                        });
    case OutputColumnKind::kUuidList: {
      // The child builder is shared: the list builder keeps it to finish the array, and the
      // callback keeps it to append items.
      auto values = std::make_shared<arrow::FixedSizeBinaryBuilder>(
          column_arrow_type(OutputColumnKind::kUuid), pool);
      auto builder = std::make_unique<arrow::ListBuilder>(pool, values,
                                                          column_arrow_type(column.kind));
      return build_with(std::move(builder), column, position, rows,
                        [values](auto& b, const AlgorithmValue& v) {
                          // Opens the list slot before its items go in, since Arrow records the
                          // child's current length as the slot's start. Lists of 2 and 3 ids give
                          // the offsets 0, 2, 5; appending items first would put them in the
                          // preceding list.
                          if (auto st = b.Append(); !st.ok()) return AppendResult(st);
                          for (const auto& u : std::get<std::vector<UuidBytes>>(v)) {
                            if (auto st = values->Append(u.data()); !st.ok()) {
                              return AppendResult(st);
                            }
                          }
                          return AppendResult(arrow::Status::OK());
                        });
    }
    case OutputColumnKind::kVector: {
      auto values = std::make_shared<arrow::FloatBuilder>(pool);
      auto builder = std::make_unique<arrow::ListBuilder>(pool, values,
                                                          column_arrow_type(column.kind));
      return build_with(std::move(builder), column, position, rows,
                        [values, &name](auto& b, const AlgorithmValue& v) {
                          const auto& list = std::get<std::vector<float>>(v);
                          // Tested before the slot is opened, so a NaN or an infinity fails the
                          // column with a field message. An empty list passes and becomes an empty
                          // slot, not a null.
                          if (!std::ranges::all_of(list, [](float f) { return std::isfinite(f); })) {
                            return AppendResult(std::unexpected(invalid_output(
                                "field " + name + " contains a non-finite Float32")));
                          }
                          if (auto st = b.Append(); !st.ok()) return AppendResult(st);
                          return AppendResult(
                              values->AppendValues(list.data(), static_cast<int64_t>(list.size())));
                        });
    }
    case OutputColumnKind::kText:
      return build_with(std::make_unique<arrow::StringBuilder>(pool), column, position, rows,
                        [](auto& b, const AlgorithmValue& v) {
                          return AppendResult(b.Append(std::get<std::string>(v)));
                        });
    case OutputColumnKind::kBool:
      return build_with(std::make_unique<arrow::BooleanBuilder>(pool), column, position, rows,
                        [](auto& b, const AlgorithmValue& v) {
                          return AppendResult(b.Append(std::get<bool>(v)));
                        });
    case OutputColumnKind::kUnsignedCount:
      return build_with(std::make_unique<arrow::UInt64Builder>(pool), column, position, rows,
                        [](auto& b, const AlgorithmValue& v) {
                          return AppendResult(b.Append(std::get<uint64_t>(v)));
                        });
    case OutputColumnKind::kSignedId:
      return build_with(std::make_unique<arrow::Int64Builder>(pool), column, position, rows,
                        [](auto& b, const AlgorithmValue& v) {
                          return AppendResult(b.Append(std::get<int64_t>(v)));
                        });
    case OutputColumnKind::kReal:
      return build_with(std::make_unique<arrow::DoubleBuilder>(pool), column, position, rows,
                        [&name](auto& b, const AlgorithmValue& v) {
                          const double d = std::get<double>(v);
                          // A missing number has to arrive as a null cell in a nullable column,
                          // since NaN is refused here just as infinity is.
                          if (!std::isfinite(d)) {
                            return AppendResult(std::unexpected(invalid_output(
                                "field " + name + " contains a non-finite Float64")));
                          }
                          return AppendResult(b.Append(d));
                        });
  }
  // Each case above returns, so this is reached only by a kind that has no case.
  return std::unexpected(invalid_output("unknown column kind"));
}

// The value kind an array of `type` carries, as the row route names it; none for a type no
// column kind uses.
std::optional<AlgorithmOutputKind> array_kind(const arrow::DataType& type) {
  // Arrow's null type belongs to no column kind, so the loop below would not find it.
  if (type.id() == arrow::Type::NA) return AlgorithmOutputKind::kNull;
  // The bound is inclusive and takes kReal as the last column kind; a kind declared after it would
  // be reported as an unknown type.
  for (size_t k = 0; k <= static_cast<size_t>(OutputColumnKind::kReal); ++k) {
    const auto kind = static_cast<OutputColumnKind>(k);
    if (type.Equals(*column_arrow_type(kind))) return accepted_kind(kind);
  }
  return std::nullopt;
}

// The slots of a list column's child that its rows reach.
std::shared_ptr<arrow::Array> reached_items(const arrow::Array& array) {
  // The cast is unchecked, so the caller must have established a list type first.
  const auto& list = static_cast<const arrow::ListArray&>(array);
  // Reading the first offset instead of assuming 0 keeps sliced arrays right. For two rows with
  // offsets 3, 5, 9 the slice starts at 3 and holds 6 items. It is one contiguous run, so items
  // lying under a null row are included.
  const int32_t begin = list.value_offset(0);
  return list.values()->Slice(begin, list.value_offset(list.length()) - begin);
}

// A prebuilt column meets what build_output_column asks of a value: its exact type, no null
// where the field forbids one, finite reals.
OutResult check_output_column(const OutputColumn& column, std::shared_ptr<arrow::Array> array) {
  const std::string name(column.name);
  const std::string_view required = column_type_text(column.kind);
  // This has to come first, because the casts to DoubleArray, ListArray and FloatArray below rely
  // on the exact type. array_kind serves only to name the received type in the message.
  if (!array->type()->Equals(*column_arrow_type(column.kind))) {
    const auto kind = array_kind(*array->type());
    if (!kind) {
      return std::unexpected(invalid_output("field " + name + " requires " +
                                            std::string(required) + ", received an unknown type"));
    }
    return std::unexpected(output_type_mismatch(column.name, required, *kind));
  }
  if (!column.nullable && array->null_count() > 0) {
    return std::unexpected(output_type_mismatch(column.name, required, AlgorithmOutputKind::kNull));
  }
  const auto non_finite = [&](std::string_view type) {
    return std::unexpected(
        invalid_output("field " + name + " contains a non-finite " + std::string(type)));
  };
  switch (column.kind) {
    case OutputColumnKind::kReal: {
      const auto& reals = static_cast<const arrow::DoubleArray&>(*array);
      for (int64_t i = 0; i < reals.length(); ++i) {
        // The value stored under a null slot has no meaning, so it is skipped and cannot fail the
        // column.
        if (reals.IsValid(i) && !std::isfinite(reals.Value(i))) return non_finite("Float64");
      }
      break;
    }
    case OutputColumnKind::kVector:
    case OutputColumnKind::kUuidList: {
      const auto items = reached_items(*array);
      // A nullable list column may have null rows but no null items inside a list. Ruling them out
      // here also lets the float loop read each value without a validity test.
      if (items->null_count() > 0) {
        return std::unexpected(invalid_output("field " + name + " contains a null list item"));
      }
      if (column.kind == OutputColumnKind::kUuidList) break;
      const auto& floats = static_cast<const arrow::FloatArray&>(*items);
      for (int64_t i = 0; i < floats.length(); ++i) {
        if (!std::isfinite(floats.Value(i))) return non_finite("Float32");
      }
      break;
    }
    default: break;
  }
  return array;
}

}  // namespace

AlgorithmOutput empty_output(AlgorithmId id) { return {{}, algorithm_output_columns(id), {}}; }

// The first column's length stands for the whole output, and build_algorithm_output holds the
// other columns to it. If the first pointer is null the count falls back to `rows`.
uint64_t AlgorithmOutput::row_count() const {
  if (columns.empty() || columns.front() == nullptr) return rows.size();
  return static_cast<uint64_t>(columns.front()->length());
}

std::string_view column_type_text(OutputColumnKind kind) {
  static constexpr std::array<std::string_view, 8> kTexts = {
      "FixedSizeBinary(16)", "List<FixedSizeBinary(16)>", "List<Float32>", "Utf8",
      "Boolean",             "UInt64",                    "Int64",         "Float64"};
  // Indexed by the enum's value, so the texts must stay in the order in which the column kinds are
  // declared.
  return kTexts[static_cast<size_t>(kind)];
}

std::shared_ptr<arrow::DataType> column_arrow_type(OutputColumnKind kind) {
  // One instance per kind: a column built with it is checked by identity, and the others
  // compare their type's fingerprint, worked out once, instead of building both again per call.
  static const std::shared_ptr<arrow::DataType> uuid = arrow::fixed_size_binary(16);
  // Uses `uuid` as its item type, so it must be initialised after it. The item field is declared
  // non-nullable, in line with the refusal of null items in check_output_column.
  static const std::shared_ptr<arrow::DataType> uuid_list =
      arrow::list(arrow::field("item", uuid, false));
  static const std::shared_ptr<arrow::DataType> vector =
      arrow::list(arrow::field("item", arrow::float32(), false));
  switch (kind) {
    case OutputColumnKind::kUuid:
      return uuid;
    case OutputColumnKind::kUuidList:
      return uuid_list;
    case OutputColumnKind::kVector:
      return vector;
    case OutputColumnKind::kText:
      return arrow::utf8();
    case OutputColumnKind::kBool:
      return arrow::boolean();
    case OutputColumnKind::kUnsignedCount:
      return arrow::uint64();
    case OutputColumnKind::kSignedId:
      return arrow::int64();
    case OutputColumnKind::kReal:
      return arrow::float64();
  }
  return arrow::null();
}

// Takes the output by value and returns either a complete batch or the first failure met; no
// partial batch gets out. The schema comes from the catalogue, and the one the body supplied is
// only compared with it.
std::expected<std::shared_ptr<arrow::RecordBatch>, AlgorithmError> build_algorithm_output(
    AlgorithmFamily family, uint8_t index, AlgorithmOutput output) {
  const AlgorithmId id{family, index};
  const OutputShape expected = algorithm_output_columns(id);
  // Applies to empty outputs as well, which is why empty_output fills in the catalogue schema.
  if (!same_shape(output.schema, expected)) {
    return std::unexpected(invalid_output("handler returned a non-canonical logical schema"));
  }
  const size_t width = expected.columns.size();
  if (!output.columns.empty()) {
    if (!output.rows.empty()) {
      return std::unexpected(invalid_output("handler returned both rows and columns"));
    }
    if (output.columns.size() != width) {
      return std::unexpected(invalid_output(format_message(
          "handler returned {} columns but schema requires {}", output.columns.size(), width)));
    }
    for (size_t c = 0; c < width; ++c) {
      const auto& array = output.columns[c];
      // A missing array gets length -1, which no row count equals. With a null first column
      // row_count() is 0, since `rows` is empty here, and -1 against 0 still fails.
      const int64_t length = array == nullptr ? -1 : array->length();
      if (length != static_cast<int64_t>(output.row_count())) {
        return std::unexpected(invalid_output(format_message(
            "column {} has {} values but schema requires {}", c, length, output.row_count())));
      }
    }
  }
  // On the prebuilt route `rows` is empty and this loop does nothing. On the row route it is what
  // makes the indexing in build_with valid.
  for (size_t i = 0; i < output.rows.size(); ++i) {
    if (output.rows[i].size() != width) {
      return std::unexpected(invalid_output(format_message(
          "row {} has {} values but schema requires {}", i, output.rows[i].size(), width)));
    }
  }
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (size_t c = 0; c < width; ++c) {
    const auto& column = expected.columns[c];
    // Guards the catalogue itself, not the body's data: a public table must not expose fields with
    // these names, whichever route supplied the values.
    if (column.name == "node_id" || column.name == "edge_id" || column.name == "src_id" ||
        column.name == "dst_id") {
      return std::unexpected(invalid_output("public algorithm schema contains a surrogate field"));
    }
    fields.push_back(arrow::field(std::string(column.name), column_arrow_type(column.kind),
                                  column.nullable));
    // An output with neither rows nor columns takes the row route and yields typed columns of
    // length zero. Prebuilt arrays are passed as copied pointers, so row_count() can still read
    // `output.columns` when the batch is made.
    auto array = output.columns.empty() ? build_output_column(column, c, output.rows)
                                        : check_output_column(column, output.columns[c]);
    if (!array) return std::unexpected(std::move(array).error());
    arrays.push_back(std::move(*array));
  }
  // Keys and values are paired by position, so the two lists must be changed together.
  auto metadata = arrow::key_value_metadata(
      {"knotwright.algorithm", "knotwright.verb", "knotwright.algorithm_schema_version"},
      {std::string(algorithm_name(id)), std::string(family_verb(family)), "1"});
  auto schema = arrow::schema(std::move(fields), std::move(metadata));
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(output.row_count()),
                                        std::move(arrays));
  // Prebuilt columns come with offsets written by hand, so they are checked in full.
  const auto st = output.columns.empty() ? batch->Validate() : batch->ValidateFull();
  if (!st.ok()) return std::unexpected(arrow_failure(st));
  return batch;
}

}  // namespace kw::algorithms
