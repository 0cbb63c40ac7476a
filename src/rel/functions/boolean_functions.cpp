// cypher_and, cypher_or, cypher_xor and the string predicates cypher_starts_with,
// cypher_ends_with, cypher_contains.

#include <arrow/api.h>
#include <arrow/compute/api_scalar.h>

#include <cstring>
#include <string_view>

#include "rel/functions/cypher_function.h"
#include "rel/functions/function_families.h"
#include "rel/functions/function_types.h"
#include "rel/functions/row_kernels.h"
#include "rel/values/het_value.h"
#include "rel/values/value_text.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;

using BoolKind = BoolOpKind;
using StringKind = StringPredicateKind;

// Three-valued logic, with an empty optional standing for null. The operand that settles the
// answer is looked for before null is: false AND null meets the first test and gives false, while
// true AND null passes it and gives null. OR mirrors this with true.
std::optional<bool> bool_table(BoolKind kind, std::optional<bool> l, std::optional<bool> r) {
  switch (kind) {
    case BoolKind::kAnd:
      if ((l && !*l) || (r && !*r)) return false;
      if (!l || !r) return std::nullopt;
      return true;
    case BoolKind::kOr:
      if ((l && *l) || (r && *r)) return true;
      if (!l || !r) return std::nullopt;
      return false;
    case BoolKind::kXor:
      // No single operand settles XOR, so one null is enough to make the result null.
      if (!l || !r) return std::nullopt;
      return *l != *r;
  }
  return std::nullopt;
}

// Has three outcomes: an empty optional for null, the value for a Boolean, and a plan error for
// any other kind. Normalizing comes first because the null and type tests must see the value held
// in a heterogeneous row, not its wrapper.
RelResult<std::optional<bool>> boolean_operand(const ScalarPtr& s0) {
  const ScalarPtr s = normalize_het_scalar(s0);
  if (scalar_is_null(*s)) return std::optional<bool>();
  if (s->type->id() == arrow::Type::BOOL) {
    return std::optional<bool>(static_cast<const arrow::BooleanScalar&>(*s).value);
  }
  return rel_fail(EngineError::plan("expected boolean operand, got " + scalar_debug_text(*s)));
}

std::optional<bool> bool_at(const arrow::BooleanArray& a, int64_t i) {
  if (a.IsNull(i)) return std::nullopt;
  return a.Value(i);
}

// An untyped all-null column counts as Boolean here, so a literal null operand does not force the
// slower scalar route in bool_op_body.
bool is_null_or_bool(const arrow::Array& a) {
  return a.type_id() == arrow::Type::BOOL || a.type_id() == arrow::Type::NA;
}

// Both branches append exactly one entry per row into space reserved once for n rows, which is
// what makes the unchecked appends valid. The first branch can skip boolean_operand because its
// column types rule out a value of the wrong kind.
CypherBody bool_op_body(BoolKind kind, std::string name) {
  return [kind, name](const std::vector<ArrayPtr>& a, int64_t n) -> RelResult<ArrayPtr> {
    KW_TRY(expect_args(name, a, 2));
    arrow::BooleanBuilder b;
    REL_ARROW_TRY(b.Reserve(n));
    if (is_null_or_bool(*a[0]) && is_null_or_bool(*a[1])) {
      // Plain Boolean (or all-null) operands need no scalar reading.
      auto as_bool = [](const ArrayPtr& x, int64_t i) -> std::optional<bool> {
        // The type test must precede the cast: an all-null array is not a BooleanArray and has no
        // value bits to read.
        if (x->type_id() == arrow::Type::NA) return std::nullopt;
        return bool_at(static_cast<const arrow::BooleanArray&>(*x), i);
      };
      for (int64_t i = 0; i < n; ++i) {
        const auto v = bool_table(kind, as_bool(a[0], i), as_bool(a[1], i));
        if (v) {
          b.UnsafeAppend(*v);
        } else {
          b.UnsafeAppendNull();
        }
      }
    } else {
      KW_TRY(bool_op_row(a, static_cast<uint8_t>(kind), {0, n}, b));
    }
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(b.Finish(&out));
    return out;
  };
}

// Compares bytes, so case matters. A one-byte pattern is searched with memchr; longer ones go
// through find, as does a pattern of length zero, which find reports at position 0 and so counts
// as contained.
bool string_test(StringKind kind, std::string_view s, std::string_view p) {
  switch (kind) {
    case StringKind::kStarts:
      return s.starts_with(p);
    case StringKind::kEnds:
      return s.ends_with(p);
    case StringKind::kContains:
      if (p.size() == 1) return std::memchr(s.data(), p[0], s.size()) != nullptr;
      return s.find(p) != std::string_view::npos;
  }
  return false;
}

bool is_text_array(const arrow::Array& a) {
  return a.type_id() == arrow::Type::STRING || a.type_id() == arrow::Type::LARGE_STRING;
}

// Utf8 and LargeUtf8 columns read as views; a heterogeneous column is read row by row.
std::optional<std::string_view> text_view(const arrow::Array& a, int64_t i) {
  // The view points into the array's own buffers and must not outlive it. Callers check
  // is_text_array first, since whatever is not STRING is cast to LargeStringArray below.
  if (a.IsNull(i)) return std::nullopt;
  if (a.type_id() == arrow::Type::STRING) return static_cast<const arrow::StringArray&>(a).GetView(i);
  return static_cast<const arrow::LargeStringArray&>(a).GetView(i);
}

// The one pattern of a column that repeats it on every row, as a constant argument arrives.
std::optional<std::string> repeated_pattern(const arrow::Array& p) {
  // A null anywhere rules the column out, because its row must answer null while the others do
  // not. Length is tested before GetView(0), which needs a first row.
  if (p.type_id() != arrow::Type::STRING || p.length() == 0 || p.null_count() != 0) return std::nullopt;
  const auto& s = static_cast<const arrow::StringArray&>(p);
  const std::string_view first = s.GetView(0);
  // Stops at the first difference, so a column of varied patterns usually costs little; only a
  // truly repeated one is scanned to its end.
  for (int64_t i = 1; i < s.length(); ++i) {
    if (s.GetView(i) != first) return std::nullopt;
  }
  return std::string(first);
}

CypherBody string_predicate_body(StringKind kind, std::string name) {
  return [kind, name](const std::vector<ArrayPtr>& a, int64_t n) -> RelResult<ArrayPtr> {
    KW_TRY(expect_args(name, a, 2));
    if (is_text_array(*a[0])) {
      if (const auto pattern = repeated_pattern(*a[1])) {
        // Indexed by the numeric value of the kind, so the order must stay starts, ends, contains,
        // in step with StringPredicateKind and with the same table in constant_pattern_path.
        static constexpr const char* kKernels[] = {"starts_with", "ends_with", "match_substring"};
        arrow::compute::MatchSubstringOptions opts(*pattern);
        KW_ASSIGN_OR_RETURN(auto d, relational::call_arrow(kKernels[static_cast<int>(kind)], {a[0]}, &opts));
        return d.make_array();
      }
    }
    arrow::BooleanBuilder b;
    REL_ARROW_TRY(b.Reserve(n));
    // Reached for patterns that vary or hold a null, for LargeUtf8 patterns, and for operands that
    // are not plain text columns.
    KW_TRY(string_predicate_row(a, static_cast<uint8_t>(kind), {0, n}, b));
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(b.Finish(&out));
    return out;
  };
}

// A text column against one constant pattern: the compute library's vectorised kernel.
CypherConstantPath constant_pattern_path(StringKind kind) {
  return [kind](const std::vector<arrow::Datum>& a, int64_t) -> RelResult<std::optional<arrow::Datum>> {
    // An empty optional declines the call without failing it; an error is returned only when the
    // kernel itself fails.
    if (a.size() != 2 || !a[0].is_array() || !a[1].is_scalar()) return std::optional<arrow::Datum>();
    const auto& p = *a[1].scalar();
    const auto sid = a[0].type()->id();
    // Validity is checked before the pattern is read, since a null scalar has no text to view.
    if (!p.is_valid || p.type->id() != arrow::Type::STRING ||
        (sid != arrow::Type::STRING && sid != arrow::Type::LARGE_STRING)) {
      return std::optional<arrow::Datum>();
    }
    static constexpr const char* kKernels[] = {"starts_with", "ends_with", "match_substring"};
    arrow::compute::MatchSubstringOptions opts(std::string(static_cast<const arrow::StringScalar&>(p).view()));
    KW_ASSIGN_OR_RETURN(auto d, relational::call_arrow(kKernels[static_cast<int>(kind)], {a[0]}, &opts));
    return std::optional<arrow::Datum>(std::move(d));
  };
}

}  // namespace

// The caller must have reserved room for rows.end - rows.begin entries, as the appends do not
// check capacity. Rows {2, 5} read operands 2, 3 and 4 and append three entries. A failing row
// returns at once, leaving the earlier ones in the builder.
relational::RelStatus bool_op_row(const RowArgs& args, uint8_t kind, RowRange rows,
                                  arrow::BooleanBuilder& out) {
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    KW_ASSIGN_OR_RETURN(auto ls, read_scalar(*args[0], i));
    KW_ASSIGN_OR_RETURN(auto rs, read_scalar(*args[1], i));
    // Both operands are checked before the result is formed: false AND 'x' still fails.
    KW_ASSIGN_OR_RETURN(const auto l, boolean_operand(ls));
    KW_ASSIGN_OR_RETURN(const auto r, boolean_operand(rs));
    const auto v = bool_table(static_cast<BoolKind>(kind), l, r);
    if (v) {
      out.UnsafeAppend(*v);
    } else {
      out.UnsafeAppendNull();
    }
  }
  return {};
}

// Needs the same reservation as bool_op_row but treats bad operands differently: a row without a
// string on either side, or one that cannot be read, becomes null instead of failing the query.
relational::RelStatus string_predicate_row(const RowArgs& args, uint8_t kind, RowRange rows,
                                           arrow::BooleanBuilder& out) {
  const auto test = static_cast<StringKind>(kind);
  // Both columns must be text for the view route, because text_view casts without checking; one
  // heterogeneous column sends every row through scalars.
  const bool plain_text = is_text_array(*args[0]) && is_text_array(*args[1]);
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    if (plain_text) {
      const auto s = text_view(*args[0], i);
      const auto p = text_view(*args[1], i);
      if (s && p) {
        out.UnsafeAppend(string_test(test, *s, *p));
      } else {
        out.UnsafeAppendNull();
      }
      continue;
    }
    auto ss = args[0]->GetScalar(i);
    auto ps = args[1]->GetScalar(i);
    std::optional<std::string> s;
    std::optional<std::string> p;
    if (ss.ok() && ps.ok()) {
      s = scalar_string_value(*ss);
      p = scalar_string_value(*ps);
    }
    if (s && p) {
      out.UnsafeAppend(string_test(test, *s, *p));
    } else {
      out.UnsafeAppendNull();
    }
  }
  return {};
}

ScalarFunctions boolean_functions() {
  const auto boolean = fixed_type(arrow::boolean());
  ScalarFunctions out;
  const std::pair<const char*, BoolKind> bools[] = {
      {"cypher_and", BoolKind::kAnd}, {"cypher_or", BoolKind::kOr}, {"cypher_xor", BoolKind::kXor}};
  for (const auto& [name, kind] : bools) {
    out.push_back(std::make_shared<CypherBoolOp>(kind, name, Signature::exact(2), boolean,
                                                 bool_op_body(kind, name)));
  }
  const std::pair<const char*, StringKind> strings[] = {{"cypher_starts_with", StringKind::kStarts},
                                                        {"cypher_ends_with", StringKind::kEnds},
                                                        {"cypher_contains", StringKind::kContains}};
  for (const auto& [name, kind] : strings) {
    // The kind is given to the function object, the body and the constant path alike. All three
    // must get the same one, or the answer would depend on how the pattern arrives.
    out.push_back(std::make_shared<CypherStringPredicate>(kind, name, Signature::exact(2), boolean,
                                                          string_predicate_body(kind, name),
                                                          constant_pattern_path(kind)));
  }
  return out;
}

}  // namespace kw::rel
