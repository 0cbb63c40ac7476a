// cypher_to_integer, cypher_to_float, cypher_to_boolean and cypher_to_string.

#include <arrow/api.h>
#include <arrow/compute/cast.h>

#include "rel/functions/cypher_function.h"
#include "rel/functions/function_families.h"
#include "rel/functions/function_types.h"
#include "rel/functions/row_kernels.h"
#include "rel/temporal/temporal_format.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/value_coerce.h"
#include "rel/values/value_kind.h"
#include "rel/values/value_text.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::RelResult;
using relational::Signature;

// Converts columns to integer, float, boolean or text, one output row per input row, with null
// where a value has no conversion. The first three share one loop, conversion_rows, which
// normalises each scalar and applies a converter; conversion_body wraps that loop with the
// argument check and the builder. Text takes its own route through to_string_body, which picks a
// formatter by column type and leaves the remaining types to Arrow's cast. Heterogeneous columns
// go to to_string_het_row, which calls to_string_body back for the temporal values it finds.
template <typename Builder, typename Convert>
relational::RelStatus conversion_rows(const RowArgs& args, RowRange rows, Builder& out,
                                      Convert convert) {
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    KW_ASSIGN_OR_RETURN(auto s, read_scalar(*args[0], i));
    // The normalised scalar is a temporary that is gone after this statement, so convert has to
    // return its result by value and not as a view into the scalar. An error stops the batch; an
    // empty result only makes this row null.
    KW_ASSIGN_OR_RETURN(const auto v, convert(*normalize_het_scalar(std::move(s))));
    if (v) {
      out.UnsafeAppend(*v);
    } else {
      out.UnsafeAppendNull();
    }
  }
  return {};
}

template <typename Builder, typename Kernel>
CypherBody conversion_body(std::string name, Kernel kernel) {
  // The name and kernel are captured by copy because the returned function outlives this call. The
  // reserve before the kernel is required, since conversion_rows appends without checking
  // capacity.
  return [name, kernel](const std::vector<ArrayPtr>& a, int64_t n) -> RelResult<ArrayPtr> {
    KW_TRY(expect_args(name, a, 1));
    Builder b;
    REL_ARROW_TRY(b.Reserve(n));
    KW_TRY(kernel(a, RowRange{0, n}, b));
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(b.Finish(&out));
    return out;
  };
}

// One text per row from `text(row)`; an absent text is a null row.
template <typename Text>
RelResult<ArrayPtr> text_rows(int64_t n, Text text) {
  arrow::StringBuilder b;
  // Reserves row slots only, not bytes for the text, so the loop uses the checked Append, which
  // grows the data buffer as needed.
  REL_ARROW_TRY(b.Reserve(n));
  for (int64_t i = 0; i < n; ++i) {
    const std::optional<std::string> t = text(i);
    if (t) {
      REL_ARROW_TRY(b.Append(*t));
    } else {
      REL_ARROW_TRY(b.AppendNull());
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// Chooses one branch for the whole column by its type, with the specific formats ahead of the
// general cast. Time64 in another unit than nanoseconds skips the first branch and reaches that
// cast, as does a struct matching none of the temporal kinds.
RelResult<ArrayPtr> to_string_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_to_string", a, 1));
  const auto& arr = a[0];
  const auto& type = *arr->type();
  if (type.id() == arrow::Type::TIME64 &&
      static_cast<const arrow::Time64Type&>(type).unit() == arrow::TimeUnit::NANO) {
    const auto& t = static_cast<const arrow::Time64Array&>(*arr);
    return text_rows(n, [&](int64_t i) -> std::optional<std::string> {
      if (t.IsNull(i)) return std::nullopt;
      return format_time_of_day(parts_of_nanos(t.Value(i)));
    });
  }
  // A heterogeneous value is itself stored as a struct, so it is kept out here and handled by its
  // own branch further down.
  if (type.id() == arrow::Type::STRUCT && !is_het_value_type(&type)) {
    const auto& s = static_cast<const arrow::StructArray&>(*arr);
    if (is_date_struct_type(type)) {
      return text_rows(n, [&](int64_t i) -> std::optional<std::string> {
        const auto d = read_date_row(s, i);
        if (!d) return std::nullopt;
        return format_epoch_day(*d);
      });
    }
    if (is_local_datetime_struct_type(type)) {
      return text_rows(n, [&](int64_t i) -> std::optional<std::string> {
        const auto v = read_local_datetime_row(s, i);
        if (!v) return std::nullopt;
        return format_local_datetime(v->epoch_day, v->nanos);
      });
    }
    if (is_time_struct_type(type)) {
      return text_rows(n, [&](int64_t i) -> std::optional<std::string> {
        const auto v = read_time_row(s, i);
        if (!v) return std::nullopt;
        return format_time_with_offset(v->nanos, v->offset);
      });
    }
    if (is_datetime_struct_type(type)) {
      return text_rows(n, [&](int64_t i) -> std::optional<std::string> {
        const auto v = read_datetime_row(s, i);
        if (!v) return std::nullopt;
        return format_datetime(v->epoch_day, v->nanos, v->offset, v->zone);
      });
    }
    if (is_duration_struct_type(type)) {
      return text_rows(n, [&](int64_t i) -> std::optional<std::string> {
        if (s.IsNull(i)) return std::nullopt;
        const auto v = read_duration_row(s, i);
        if (!v) return std::nullopt;
        return format_duration(*v);
      });
    }
  }
  if (is_het_value_type(&type)) {
    arrow::StringBuilder b;
    REL_ARROW_TRY(b.Reserve(n));
    // Each row may hold a different kind of value, so no single formatter fits the column and the
    // choice is made per row.
    KW_TRY(to_string_het_row(a, {0, n}, b));
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(b.Finish(&out));
    return out;
  }
  // Floats take the one float formatter, so 1.0 prints as "1.0" on every path.
  if (type.id() == arrow::Type::DOUBLE || type.id() == arrow::Type::FLOAT) {
    return text_rows(n, [&](int64_t i) -> std::optional<std::string> {
      // The value slot under a null holds no meaningful number, so validity is tested before it is
      // read.
      if (arr->IsNull(i)) return std::nullopt;
      const double x = type.id() == arrow::Type::DOUBLE
                           ? static_cast<const arrow::DoubleArray&>(*arr).Value(i)
                           : static_cast<const arrow::FloatArray&>(*arr).Value(i);
      return format_float_text(x);
    });
  }
  if (is_uuid_type(type)) {
    // Must come before the general cast, which would not produce the textual form of the identity
    // from its 16 bytes.
    const auto& u = static_cast<const arrow::FixedSizeBinaryArray&>(*arr);
    return text_rows(n, [&](int64_t i) -> std::optional<std::string> {
      if (u.IsNull(i)) return std::nullopt;
      return uuid_bytes_text(u.GetView(i));
    });
  }
  // Hands back the input array itself, nulls included, without copying.
  if (type.id() == arrow::Type::STRING) return arr;
  // A kind with no text form is refused where a row holds one; a missing value is null.
  if (arr->null_count() == arr->length()) return text_rows(n, [](int64_t) {
    return std::optional<std::string>();
  });
  // Integers and booleans end here: 42 becomes "42", true becomes "true", and nulls stay null.
  auto cast = arrow::compute::Cast(*arr, arrow::utf8());
  if (!cast.ok()) {
    // A kind with no text form (a list, a map) is the caller's value, not an engine fault.
    if (cast.status().IsNotImplemented()) {
      return relational::rel_fail(relational::EngineError::execution(
          "toString() cannot convert value of type " + value_type_text(type)));
    }
    return relational::rel_fail(relational::from_arrow_status(cast.status()));
  }
  return *cast;
}

}  // namespace

// This and the two functions below differ only in converter and builder. Each appends without
// growing the builder, so a direct caller must reserve room for the rows in its range.
relational::RelStatus to_integer_row(const RowArgs& args, RowRange rows, arrow::Int64Builder& out) {
  return conversion_rows(args, rows, out,
                         [](const arrow::Scalar& s) { return cypher_to_integer_value(s); });
}

relational::RelStatus to_float_row(const RowArgs& args, RowRange rows, arrow::DoubleBuilder& out) {
  return conversion_rows(args, rows, out,
                         [](const arrow::Scalar& s) { return scalar_to_float(s); });
}

relational::RelStatus to_boolean_row(const RowArgs& args, RowRange rows,
                                     arrow::BooleanBuilder& out) {
  return conversion_rows(args, rows, out,
                         [](const arrow::Scalar& s) { return cypher_to_boolean_value(s); });
}

relational::RelStatus to_string_het_row(const RowArgs& args, RowRange rows,
                                        arrow::StringBuilder& out) {
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    KW_ASSIGN_OR_RETURN(auto s, read_scalar(*args[0], i));
    const auto value = normalize_het_scalar(std::move(s));
    const auto& type = *value->type;
    const bool temporal = type.id() == arrow::Type::TIME64 || is_temporal_struct_type(type);
    // Null values skip this block and leave the decision to value_to_string.
    if (value->is_valid && temporal) {
      // A temporal value held in a heterogeneous value prints as the plain value does.
      REL_ARROW_ASSIGN_OR_RETURN(auto one, arrow::MakeArrayFromScalar(*value, 1));
      KW_ASSIGN_OR_RETURN(auto text, to_string_body({one}, 1));
      if (text->type_id() == arrow::Type::STRING && text->IsValid(0)) {
        // Append copies the bytes, which is needed because the one-row text array is destroyed at
        // the end of this iteration.
        REL_ARROW_TRY(out.Append(static_cast<const arrow::StringArray&>(*text).GetView(0)));
        continue;
      }
    }
    KW_ASSIGN_OR_RETURN(auto t, value_to_string(*value));
    if (t) {
      REL_ARROW_TRY(out.Append(*t));
    } else {
      REL_ARROW_TRY(out.AppendNull());
    }
  }
  return {};
}

// For each conversion the builder type must match the declared result type, as Int64Builder does
// int64, because the builder decides the type of the array actually returned. The name is given
// twice: once for the function and once for the argument check inside its body.
ScalarFunctions conversion_functions() {
  return {
      std::make_shared<CypherConversion>(
          ConversionKind::kInteger, "cypher_to_integer", Signature::exact(1), fixed_type(arrow::int64()),
          conversion_body<arrow::Int64Builder>("cypher_to_integer", to_integer_row)),
      std::make_shared<CypherConversion>(
          ConversionKind::kFloat, "cypher_to_float", Signature::exact(1), fixed_type(arrow::float64()),
          conversion_body<arrow::DoubleBuilder>("cypher_to_float", to_float_row)),
      std::make_shared<CypherConversion>(
          ConversionKind::kBoolean, "cypher_to_boolean", Signature::exact(1), fixed_type(arrow::boolean()),
          conversion_body<arrow::BooleanBuilder>("cypher_to_boolean", to_boolean_row)),
      std::make_shared<CypherFunction>("cypher_to_string", Signature::exact(1),
                                       fixed_type(arrow::utf8()), to_string_body),
  };
}

}  // namespace kw::rel
