// The temporal functions: construction, truncation, components and arithmetic over the
// temporal encodings; the bodies are the temporal kernels, row by row over values of mixed kinds.

#include <arrow/api.h>

#include "rel/functions/cypher_function.h"
#include "rel/functions/function_families.h"
#include "rel/temporal/temporal_arith_kernels.h"
#include "rel/temporal/temporal_component_kernels.h"
#include "rel/temporal/temporal_format.h"
#include "rel/temporal/temporal_project_kernels.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/temporal/temporal_truncate_kernels.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel {

namespace {

using relational::RelResult;
using relational::Signature;

using Kernel = RelResult<std::shared_ptr<arrow::Array>> (*)(const std::vector<arrow::Datum>&,
                                                            int64_t);

// Looks at column types, not at rows: one mixed column is enough to take the whole batch off the
// direct path, even when its rows all hold the same kind.
bool any_het_argument(const std::vector<ArrayPtr>& a) {
  for (const ArrayPtr& arg : a) {
    if (is_het_value_type(arg->type().get())) return true;
  }
  return false;
}

// The kernel over each row alone, every argument the plain value that row holds: a value of
// mixed kinds is no temporal value or text the kernel reads, though a row of it may hold one.
RelResult<ArrayPtr> per_plain_row(Kernel kernel, const std::vector<ArrayPtr>& a, int64_t n) {
  // One single-row result per input row, in input order; the first row that fails to read or
  // compute ends the call with its error.
  arrow::ArrayVector rows;
  rows.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::vector<arrow::Datum> row;
    row.reserve(a.size());
    for (const ArrayPtr& arg : a) {
      // The type is settled afresh for each row. A mixed column holding a date, then a text,
      // reaches the kernel as a one-row date array on the first pass and a one-row string array on
      // the second.
      KW_ASSIGN_OR_RETURN(auto raw, read_scalar(*arg, i));
      REL_ARROW_ASSIGN_OR_RETURN(auto one,
                                 arrow::MakeArrayFromScalar(*normalize_het_scalar(raw), 1));
      row.emplace_back(std::move(one));
    }
    // The kernel sees a batch of one, so its row 0 is row i here.
    KW_ASSIGN_OR_RETURN(ArrayPtr out, kernel(row, 1));
    rows.push_back(std::move(out));
  }
  // Arrow cannot concatenate an empty list of arrays, so a batch of no rows goes to the kernel
  // once with the columns as they came, and the kernel supplies the empty result.
  if (rows.empty()) {
    std::vector<arrow::Datum> args(a.begin(), a.end());
    return kernel(args, 0);
  }
  // Concatenation needs equal types, so a kernel must return the same type whatever kind its row
  // held.
  REL_ARROW_ASSIGN_OR_RETURN(auto joined, arrow::Concatenate(rows));
  return joined;
}

// Adapts a kernel, which takes Datums, to the body form CypherFunction calls. The kernel pointer
// is captured by value, so the body does not depend on the table it was taken from.
CypherBody kernel_body(Kernel kernel) {
  return [kernel](const std::vector<ArrayPtr>& a, int64_t n) -> RelResult<ArrayPtr> {
    if (any_het_argument(a)) return per_plain_row(kernel, a, n);
    // The Datums share the arrays' buffers; no row data is copied on this path.
    std::vector<arrow::Datum> args(a.begin(), a.end());
    return kernel(args, n);
  };
}

// The view points into the buffer of the key array, so it must not outlive that array. A key
// column of another type gives none, just as a null key does.
std::optional<std::string_view> key_at(const arrow::Array& keys, int64_t row) {
  if (keys.type_id() != arrow::Type::STRING || keys.IsNull(row)) return std::nullopt;
  return static_cast<const arrow::StringArray&>(keys).GetView(row);
}

// The zone or offset text of a Time or DateTime: "timezone" gives the zone name when the value
// has one, else the offset; "offset" gives the offset.
RelResult<ArrayPtr> zone_str_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_temporal_zone_str", a, 2));
  arrow::StringBuilder b;
  REL_ARROW_TRY(b.Reserve(n));
  const auto& type = *a[0]->type();
  for (int64_t i = 0; i < n; ++i) {
    // Stays empty for a null or unknown key, a null value or a type that is neither Time nor
    // DateTime; such a row becomes null rather than an error.
    std::optional<std::string> text;
    const auto key = key_at(*a[1], i);
    // The struct test must come before the cast below, which checks nothing itself.
    if (key && (*key == "timezone" || *key == "offset") && type.id() == arrow::Type::STRUCT) {
      const auto& s = static_cast<const arrow::StructArray&>(*a[0]);
      // A Time is answered from its offset alone, so both keys give the same text.
      if (is_time_struct_type(type)) {
        if (const auto t = read_time_row(s, i)) text = format_offset(t->offset, true);
      } else if (is_datetime_struct_type(type)) {
        if (const auto v = read_datetime_row(s, i)) {
          // For a value in zone Europe/Paris, "timezone" gives that name and "offset" the
          // formatted offset; without a zone both give the offset.
          text = (*key == "timezone" && v->zone) ? *v->zone : format_offset(v->offset, true);
        }
      }
    }
    if (text) {
      REL_ARROW_TRY(b.Append(*text));
    } else {
      REL_ARROW_TRY(b.AppendNull());
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

}  // namespace

ScalarFunctions temporal_functions() {
  const auto date = arrow::struct_(storage::date_fields());
  const auto time = arrow::struct_(storage::time_fields());
  const auto local_time = arrow::time64(arrow::TimeUnit::NANO);
  const auto local_datetime = arrow::struct_(storage::local_datetime_fields());
  const auto datetime = arrow::struct_(storage::datetime_fields());
  const auto duration = arrow::struct_(storage::duration_fields());
  // One row of the registration table: the arity and result type declared for a function must
  // agree with the arguments its kernel reads and the array it returns.
  struct Entry {
    const char* name;
    size_t arity;
    CypherReturnType type;
    Kernel kernel;
  };
  // The projection arities follow the slot order that slots_from_map fills: a date is 1 source + 8
  // date keys = 9, a time 1 + 6 time keys + timezone = 8, a local date-time 2 + 8 + 6 = 16, and a
  // date-time one more for its timezone, 17.
  const Entry entries[] = {
      {"cypher_date_project", 9, fixed_type(date), evaluate_date_project},
      {"cypher_time_project", 8, fixed_type(time), evaluate_time_project},
      {"cypher_localtime_project", 7, fixed_type(local_time), evaluate_localtime_project},
      {"cypher_localdatetime_project", 16, fixed_type(local_datetime),
       evaluate_localdatetime_project},
      {"cypher_datetime_project", 17, fixed_type(datetime), evaluate_datetime_project},
      {"cypher_date_truncate", 10, fixed_type(date), evaluate_date_truncate},
      {"cypher_time_truncate", 9, fixed_type(time), evaluate_time_truncate},
      {"cypher_localtime_truncate", 8, fixed_type(local_time), evaluate_localtime_truncate},
      {"cypher_localdatetime_truncate", 16, fixed_type(local_datetime),
       evaluate_localdatetime_truncate},
      {"cypher_datetime_truncate", 17, fixed_type(datetime), evaluate_datetime_truncate},
      {"cypher_date_component", 2, fixed_type(arrow::int64()), evaluate_date_component},
      {"cypher_temporal_component", 2, fixed_type(arrow::int64()), evaluate_temporal_component},
      {"cypher_duration_component", 2, fixed_type(arrow::int64()), evaluate_duration_component},
      {"cypher_duration_between", 3, fixed_type(duration), evaluate_duration_between},
      {"cypher_duration_parse", 1, fixed_type(duration), evaluate_duration_parse},
      {"cypher_duration_project", 10, fixed_type(duration), evaluate_duration_project},
  };
  ScalarFunctions out = temporal_arith_functions();
  // Registered apart from the table because its body already takes arrays and needs no kernel_body
  // around it.
  out.push_back(std::make_shared<CypherFunction>("cypher_temporal_zone_str", Signature::exact(2),
                                                 fixed_type(arrow::utf8()), zone_str_body));
  for (const auto& e : entries) {
    out.push_back(std::make_shared<CypherFunction>(e.name, Signature::exact(e.arity), e.type,
                                                   kernel_body(e.kernel)));
  }
  return out;
}

}  // namespace kw::rel
