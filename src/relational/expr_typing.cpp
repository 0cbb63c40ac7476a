/*
 * Infers the type and nullability of an expression against a schema, and runs the casts and binary
 * operators on Arrow data. Most binary operators are typed by running apply_binary on empty
 * arrays, so planning and execution share one set of rules. Inference walks down the tree and
 * remembers answers at two levels: one entry on each node, keyed by schema serial, and one
 * mutex-guarded map for the whole process, keyed by operator and operand types. The type-joining
 * functions answer a null pointer when two types have no join, which CASE typing turns into a plan
 * error.
 */
#include "relational/expr_typing.h"
#include "relational/value_kind_name.h"

#include "relational/exact_number_compare.h"
#include "runtime/fork_safe_mutex.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "relational/functions/builtin_functions.h"
#include "relational/functions/function.h"
#include "relational/functions/function_util.h"
#include "relational/map_key_mark.h"

namespace kw::relational {

namespace cp = arrow::compute;

namespace {

// True for the operators whose result is Boolean, so AND, OR and the regex matches count as well
// as the orderings. binary_result_type answers Boolean on the strength of this without running a
// kernel, and apply_binary uses it to choose the type of an all-null result.
bool is_comparison(Operator op) {
  switch (op) {
    case Operator::kEq:
    case Operator::kNotEq:
    case Operator::kLt:
    case Operator::kLtEq:
    case Operator::kGt:
    case Operator::kGtEq:
    case Operator::kIsDistinctFrom:
    case Operator::kIsNotDistinctFrom:
    case Operator::kRegexMatch:
    case Operator::kRegexIMatch:
    case Operator::kRegexNotMatch:
    case Operator::kRegexNotIMatch:
    case Operator::kAnd:
    case Operator::kOr:
      return true;
    default:
      return false;
  }
}

// The numbers carry meaning that common_type depends on: among the integers an odd rank is signed
// and an even one unsigned, each width takes two neighbouring ranks, and 9 and above are floats.
// Zero means "not one of these types" and also covers decimals and half floats.
int numeric_rank(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::INT8:
      return 1;
    case arrow::Type::UINT8:
      return 2;
    case arrow::Type::INT16:
      return 3;
    case arrow::Type::UINT16:
      return 4;
    case arrow::Type::INT32:
      return 5;
    case arrow::Type::UINT32:
      return 6;
    case arrow::Type::INT64:
      return 7;
    case arrow::Type::UINT64:
      return 8;
    case arrow::Type::FLOAT:
      return 9;
    case arrow::Type::DOUBLE:
      return 10;
    default:
      return 0;
  }
}

// Runs an Arrow kernel by name, with ensure_compute called before the registry is used. A failed
// status becomes an engine error, so callers can chain calls with KW_ASSIGN_OR_RETURN.
RelResult<arrow::Datum> compute_call(const std::string& name, const std::vector<arrow::Datum>& args,
                             const cp::FunctionOptions* options = nullptr) {
  ensure_compute();
  auto r = cp::CallFunction(name, args, options);
  if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
  return std::move(r).ValueUnsafe();
}

bool is_null_type(const arrow::Datum& d) { return d.type()->id() == arrow::Type::NA; }

bool is_arithmetic(Operator op) {
  return op == Operator::kPlus || op == Operator::kMinus || op == Operator::kMultiply ||
         op == Operator::kDivide || op == Operator::kModulo;
}

// Casts Null-typed operands to the type of the other side so the kernels find a signature.
RelResult<std::pair<arrow::Datum, arrow::Datum>> align_nulls(const arrow::Datum& l,
                                                             const arrow::Datum& r) {
  arrow::Datum a = l;
  arrow::Datum b = r;
  // When both sides are Null neither branch runs and both stay Null, so callers must still test
  // for that case afterwards. The casts here read no values: cast_datum answers a Null-typed input
  // with nulls of the target type before it reaches a kernel.
  if (is_null_type(a) && !is_null_type(b)) {
    KW_ASSIGN_OR_RETURN(a, cast_datum(a, b.type(), false));
  } else if (is_null_type(b) && !is_null_type(a)) {
    KW_ASSIGN_OR_RETURN(b, cast_datum(b, a.type(), false));
  }
  return std::make_pair(std::move(a), std::move(b));
}

// Only the form of `shape` matters, not its type: a scalar gives a null scalar, anything else an
// array of nulls of the same length.
RelResult<arrow::Datum> null_of_length(const std::shared_ptr<arrow::DataType>& type,
                                       const arrow::Datum& shape) {
  if (shape.is_scalar()) return arrow::Datum(arrow::MakeNullScalar(type));
  auto arr = arrow::MakeArrayOfNull(type, shape.length());
  if (!arr.ok()) return rel_fail(from_arrow_status(arr.status()));
  return arrow::Datum(*arr);
}

// Computes the remainder from a division truncated toward zero, so its sign follows the dividend:
// -7 % 3 has quotient -2 and product -6, leaving -1, while 7 % -3 divides by 3 and leaves 1. In
// the floating branch -7.5 % 2 truncates -3.75 to -3 and leaves -1.5.
RelResult<arrow::Datum> modulo(const arrow::Datum& a, const arrow::Datum& b) {
  const bool floating = arrow::is_floating(a.type()->id()) || arrow::is_floating(b.type()->id());
  if (floating) {
    // a - trunc(a / b) * b
    KW_ASSIGN_OR_RETURN(auto q, compute_call("divide", {a, b}));
    KW_ASSIGN_OR_RETURN(auto t, compute_call("trunc", {q}));
    KW_ASSIGN_OR_RETURN(auto m, compute_call("multiply", {t, b}));
    return compute_call("subtract", {a, m});
  }
  // The remainder takes the dividend's sign alone, so dividing by |b| gives the same answer and
  // never overflows: the least integer % -1 is 0. (abs wraps the least integer onto itself,
  // which divides without overflow too.)
  KW_ASSIGN_OR_RETURN(auto divisor, compute_call("abs", {b}));
  // The checked division is the step that meets a zero divisor. The multiply and subtract after it
  // can be unchecked, because quotient times divisor is never larger in magnitude than the
  // dividend.
  KW_ASSIGN_OR_RETURN(auto q, call_arithmetic("divide_checked", {a, divisor}, "%"));
  KW_ASSIGN_OR_RETURN(auto m, compute_call("multiply", {q, divisor}));
  return compute_call("subtract", {a, m});
}

// A scalar pattern goes through one Arrow kernel call for the whole text, while a pattern that
// varies by row is handed to regex_match. A null scalar pattern gives null for every row, whatever
// the text holds and whether or not the match is negated.
RelResult<arrow::Datum> regex(const arrow::Datum& text, const arrow::Datum& pattern, bool icase,
                              bool negate) {
  if (!pattern.is_scalar()) return regex_match(text, pattern, icase, negate, false, pattern.length());
  const auto& ps = *pattern.scalar();
  if (!ps.is_valid) {
    return null_of_length(arrow::boolean(), text);
  }
  std::string pat = ps.ToString();
  cp::MatchSubstringOptions opts(pat, icase);
  KW_ASSIGN_OR_RETURN(auto m, compute_call("match_substring_regex", {text}, &opts));
  // Inverting keeps nulls null, so a null text stays null under the negated operators too instead
  // of counting as a non-match.
  if (negate) return compute_call("invert", {m});
  return m;
}

}  // namespace

// Columns pair with schema fields by position, so there must not be more columns than fields.
// Columns that already have the wanted type are passed on untouched, and one failing cast fails
// the whole batch. The row count is given separately, so a batch without columns still has one.
RelResult<std::shared_ptr<arrow::RecordBatch>> batch_cast_to(
    const std::shared_ptr<arrow::Schema>& schema, int64_t rows,
    std::vector<std::shared_ptr<arrow::Array>> columns) {
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto& want = schema->field(static_cast<int>(c))->type();
    if (!columns[c]->type()->Equals(*want)) {
      KW_ASSIGN_OR_RETURN(auto cast, cast_datum(arrow::Datum(columns[c]), want, false));
      columns[c] = cast.make_array();
    }
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

// `safe` means TRY_CAST here: casting the texts "12", "x", "7" to Int64 fails as a whole when it
// is false and gives 12, null, 7 when it is true. Equal types, null scalars and Null-typed input
// are answered first, so these need no cast kernel between the two types.
RelResult<arrow::Datum> cast_datum(const arrow::Datum& value,
                                   const std::shared_ptr<arrow::DataType>& type, bool safe) {
  if (value.type()->Equals(*type)) return value;
  if (value.is_scalar() && !value.scalar()->is_valid) {
    return arrow::Datum(arrow::MakeNullScalar(type));
  }
  if (value.type()->id() == arrow::Type::NA) return null_of_length(type, value);
  // Starts from Arrow's strict options, which refuse any lossy cast, and then loosens just the
  // truncations below. This is separate from the `safe` parameter, which decides what happens once
  // a cast has failed.
  cp::CastOptions opts = cp::CastOptions::Safe(type);
  // Fractions are truncated toward zero as SQL casts do; overflow still fails.
  opts.allow_float_truncate = true;
  // Temporal and decimal values lose their finer part in the same way: 1500 milliseconds become 1
  // second instead of failing.
  opts.allow_time_truncate = true;
  opts.allow_decimal_truncate = true;
  ensure_compute();
  auto r = cp::Cast(value, opts);
  if (r.ok()) return std::move(r).ValueUnsafe();
  if (!safe) return rel_fail(from_arrow_status(r.status()));
  // Null on failure: cast row by row only when the whole cast fails.
  if (value.is_scalar()) return arrow::Datum(arrow::MakeNullScalar(type));
  const auto arr = value.make_array();
  std::unique_ptr<arrow::ArrayBuilder> builder;
  auto st = arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder);
  if (!st.ok()) return rel_fail(from_arrow_status(st));
  for (int64_t i = 0; i < arr->length(); ++i) {
    auto s = arr->GetScalar(i);
    if (!s.ok()) return rel_fail(from_arrow_status(s.status()));
    // Null rows skip the cast and get a null of the target type directly, so a failure from CastTo
    // always concerns a real value.
    auto c = (*s)->is_valid ? (*s)->CastTo(type) : arrow::Result<std::shared_ptr<arrow::Scalar>>(
                                                       arrow::MakeNullScalar(type));
    // A value that cannot be cast costs only its own row. A builder failure is a different matter
    // and still ends the whole cast with an error, even under `safe`.
    if (c.ok()) {
      st = builder->AppendScalar(**c);
    } else {
      st = builder->AppendNull();
    }
    if (!st.ok()) return rel_fail(from_arrow_status(st));
  }
  std::shared_ptr<arrow::Array> out;
  st = builder->Finish(&out);
  if (!st.ok()) return rel_fail(from_arrow_status(st));
  return arrow::Datum(out);
}

namespace {

// `type` with every field within it nullable: the form of a nested value that may also come
// from an optional match, which may leave it null.
std::shared_ptr<arrow::DataType> nullable_form(const std::shared_ptr<arrow::DataType>& type) {
  // Only structs and plain lists are rebuilt, at every depth; any other type, large lists
  // included, is returned as it is. A list of struct<a: Int64 not null> becomes a list of
  // struct<a: Int64>, with both the item and `a` nullable.
  if (type->id() == arrow::Type::STRUCT) {
    arrow::FieldVector fields;
    for (const auto& f : type->fields()) {
      // The field's metadata is kept: it tells a user's map from a layout of the same names.
      fields.push_back(arrow::field(f->name(), nullable_form(f->type()), true, f->metadata()));
    }
    return arrow::struct_(std::move(fields));
  }
  if (type->id() == arrow::Type::LIST) {
    const auto& item = static_cast<const arrow::ListType&>(*type).value_field();
    return arrow::list(arrow::field(item->name(), nullable_form(item->type()), true, item->metadata()));
  }
  return type;
}


}  // namespace

// Joins two types that differ only where one side is Null, empty or stricter about nulls, and
// answers a null pointer otherwise. A list of Null beside a list of Int64 recurses into the items,
// finds Null beside Int64 and gives a list of Int64. Numbers are never widened here, because that
// would change the nested values.
std::shared_ptr<arrow::DataType> beside_empty(const std::shared_ptr<arrow::DataType>& a,
                                              const std::shared_ptr<arrow::DataType>& b) {
  if (a->id() == arrow::Type::NA) return b;
  if (b->id() == arrow::Type::NA) return a;
  if (a->id() == arrow::Type::LIST && b->id() == arrow::Type::LIST) {
    // The item's name and metadata come from `a`; only the item type of `b` takes part.
    const auto& item = static_cast<const arrow::ListType&>(*a).value_field();
    auto joined = beside_empty(item->type(), static_cast<const arrow::ListType&>(*b).value_type());
    if (!joined) return nullptr;
    return arrow::list(arrow::field(item->name(), std::move(joined), true, item->metadata()));
  }
  // Field by field, so that a null under a key beside a value under the same key joins as that
  // value's kind ([{a: null}] beside [{a: 1}]); a map and a layout of the same names never join.
  if (a->id() == arrow::Type::STRUCT && b->id() == arrow::Type::STRUCT &&
      a->num_fields() == b->num_fields()) {
    // Fields pair by position, so the same names in another order do not join. Structs with
    // different field counts never get here and go to the comparison at the end.
    arrow::FieldVector fields;
    fields.reserve(static_cast<size_t>(a->num_fields()));
    for (int i = 0; i < a->num_fields(); ++i) {
      const auto& fa = a->field(i);
      const auto& fb = b->field(i);
      // A key one side marks absent-when-null is another meaning of null than a key the other
      // holds as written: joined, one side's null would read as the other's.
      if (fa->name() != fb->name() || is_map_key_field(*fa) != is_map_key_field(*fb) ||
          is_absent_when_null_field(*fa) != is_absent_when_null_field(*fb)) {
        return nullptr;
      }
      auto joined = beside_empty(fa->type(), fb->type());
      if (!joined) return nullptr;
      fields.push_back(arrow::field(fa->name(), std::move(joined), true, fa->metadata()));
    }
    return arrow::struct_(std::move(fields));
  }
  // Both sides are made nullable throughout before they are compared, so a not-null field on one
  // side does not prevent the join. The nullable form is also what is returned, since the result
  // has to hold values from either side.
  return same_marked_type(*nullable_form(a), *nullable_form(b)) ? nullable_form(a) : nullptr;
}

namespace {

// A node, relationship or path anywhere within a value of `type`: no map of several keys holds
// one, as no list of mixed kinds does.
bool holds_entity(const arrow::DataType& type) {
  // The kind is tested before any descent, so an entity is recognised as such and not searched as
  // a struct. Only structs of kind Map are searched; a struct of another kind answers false.
  const std::string kind = value_kind_name(type);
  if (kind == "Node" || kind == "Relationship" || kind == "Path") return true;
  if (type.id() == arrow::Type::LIST) return holds_entity(*type.field(0)->type());
  if (type.id() == arrow::Type::STRUCT && kind == "Map") {
    for (const auto& f : type.fields()) {
      if (holds_entity(*f->type())) return true;
    }
  }
  return false;
}

}  // namespace

// Builds one struct type holding the union of the keys of several maps: {a: 1} and {b: 2} give
// keys a and b, each marked absent-when-null because one map lacks it. `holds_null(i, key)` must
// answer for the value whose type is `types[i]`, with Null entries counted in the index though
// they are skipped here. Any type that is neither a struct nor Null, or a list with no struct at
// all, gives a null pointer.
std::shared_ptr<arrow::DataType> joined_map_type(
    const std::vector<std::shared_ptr<arrow::DataType>>& types,
    const std::function<bool(size_t, const std::string&)>& holds_null) {
  arrow::FieldVector fields;
  std::shared_ptr<arrow::DataType> first;
  bool joined = false;
  for (const auto& t : types) {
    if (t->id() == arrow::Type::NA) continue;
    if (t->id() != arrow::Type::STRUCT) return nullptr;
    // Metadata counts: a user's map is told from an engine layout of the same names by it.
    if (first && t->Equals(*first, /*check_metadata=*/true)) continue;
    if (!first) {
      first = t;
      fields = t->fields();
      continue;
    }
    // Maps of one type are one map type whatever they hold; only maps joined may not hold one.
    if (holds_entity(*first) || holds_entity(*t)) return nullptr;
    joined = true;
    for (const auto& f : t->fields()) {
      auto at = std::find_if(fields.begin(), fields.end(),
                             [&](const auto& g) { return g->name() == f->name(); });
      if (at == fields.end()) {
        fields.push_back(map_key_field(f->name(), f->type()));
        continue;
      }
      // A key that both sides have must join without widening, so one key with irreconcilable
      // types makes the whole join fail.
      auto type = beside_empty((*at)->type(), f->type());
      if (!type) return nullptr;
      *at = map_key_field(f->name(), std::move(type));
    }
  }
  if (!first) return nullptr;
  if (joined) fields = user_map_type(fields)->fields();
  // A missing key is stored as a null, so a key that one map lacks and another holds as null could
  // not be told apart afterwards. For {a: null} beside {b: 1}, `a` is lacked by the second and
  // held null by the first, and the join is refused.
  for (auto& field : fields) {
    bool lacked = false;
    bool held_null = false;
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i]->id() == arrow::Type::NA) continue;
      if (static_cast<const arrow::StructType&>(*types[i]).GetFieldIndex(field->name()) < 0) {
        lacked = true;
      } else if (holds_null(i, field->name())) {
        held_null = true;
      }
    }
    if (lacked && held_null) return nullptr;
    if (lacked) field = absent_when_null_key_field(field->name(), field->type());
  }
  // The keys in byte order, as a map written out holds them.
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a->name() < b->name(); });
  return arrow::struct_(std::move(fields));
}

// Finds the type that values of both types can be brought to, or a null pointer when there is
// none. Null gives way to the other side, which lets a caller fold a list of types starting from
// Null.
std::shared_ptr<arrow::DataType> common_type(const std::shared_ptr<arrow::DataType>& a,
                                             const std::shared_ptr<arrow::DataType>& b) {
  if (same_marked_type(*a, *b)) return a;
  if (a->id() == arrow::Type::NA) return b;
  if (b->id() == arrow::Type::NA) return a;
  // Items of a list are not widened the way bare numbers are further down: only Null, empty or
  // nullability differences are reconciled.
  if (a->id() == arrow::Type::LIST && b->id() == arrow::Type::LIST) return beside_empty(a, b);
  // Nested values that differ only in which of their fields may be null or hold nothing: no
  // value changes, so nothing is widened within them.
  if (a->id() == arrow::Type::STRUCT && b->id() == arrow::Type::STRUCT) return beside_empty(a, b);
  const int ra = numeric_rank(a->id());
  const int rb = numeric_rank(b->id());
  if (ra && rb) {
    // One floating side is enough to make the result floating. Float32 beside Int8 gives Float64,
    // because Float32 is kept only when both ranks are 9.
    if (ra >= 9 || rb >= 9) return ra == 9 && rb == 9 ? arrow::float32() : arrow::float64();
    // Parity is the signedness. With the same signedness the higher rank is the wider type, so
    // Int8 (1) beside Int32 (5) gives Int32.
    const bool ua = ra % 2 == 0;
    const bool ub = rb % 2 == 0;
    if (ua == ub) return ra >= rb ? a : b;
    // Mixed signedness: a signed type wide enough, Int64 at most.
    const int hi = std::max(ra, rb);
    // The larger rank alone decides: Int8 with UInt8 has 2 and gives Int16, UInt8 with Int16 has 3
    // and gives Int32, and UInt8 with Int32 has 5 and gives Int64.
    if (hi <= 2) return arrow::int16();
    if (hi <= 4) return arrow::int32();
    return arrow::int64();
  }
  const auto is_str = [](const arrow::DataType& t) {
    return t.id() == arrow::Type::STRING || t.id() == arrow::Type::LARGE_STRING ||
           t.id() == arrow::Type::STRING_VIEW;
  };
  // Strings of different layouts meet at LargeString, whose offsets are 64 bits wide.
  if (is_str(*a) && is_str(*b)) return arrow::large_utf8();
  return nullptr;
}

// Takes scalars and arrays on either side. The order of the steps matters: the distinct-from
// operators come first because they must answer true or false even for nulls, and the null cases
// come before the kernels, which may have no signature for them. binary_result_type also calls
// this with arrays of length zero, so a change to the type returned for an arithmetic operator
// changes the planned type as well.
RelResult<arrow::Datum> apply_binary(Operator op, const arrow::Datum& left,
                                     const arrow::Datum& right) {
  if (op == Operator::kIsDistinctFrom || op == Operator::kIsNotDistinctFrom) {
    // Equal when both are null or both are equal values; never null.
    KW_ASSIGN_OR_RETURN(auto lr, align_nulls(left, right));
    auto [l, r] = std::move(lr);
    KW_ASSIGN_OR_RETURN(auto ln, compute_call("is_null", {l}));
    KW_ASSIGN_OR_RETURN(auto rn, compute_call("is_null", {r}));
    arrow::Datum eqv;
    // After align_nulls, a Null-typed left side means that both are. The value put in `eqv` then
    // has no effect, since every row is settled by `both`.
    if (is_null_type(l)) {
      eqv = arrow::Datum(std::make_shared<arrow::BooleanScalar>(true));
    } else {
      KW_ASSIGN_OR_RETURN(auto e, is_integer_float_pair(*l.type(), *r.type())
                                      ? compare_integer_float_datums(NumberComparison::kEq, l, r)
                                      : compute_call("equal", {l, r}));
      // Equality with a null is null, and the plain "and" and "or" below would spread it, so it is
      // turned into false first. For 1 beside null: `eqv` false, `both` false, `neither` false, so
      // the result is false and IS DISTINCT FROM inverts it to true.
      KW_ASSIGN_OR_RETURN(eqv, compute_call("coalesce", {e, arrow::Datum(std::make_shared<arrow::BooleanScalar>(false))}));
    }
    // both null -> true; one null -> false; else eqv
    KW_ASSIGN_OR_RETURN(auto both, compute_call("and", {ln, rn}));
    KW_ASSIGN_OR_RETURN(auto either, compute_call("or", {ln, rn}));
    KW_ASSIGN_OR_RETURN(auto neither, compute_call("invert", {either}));
    KW_ASSIGN_OR_RETURN(auto vals, compute_call("and", {neither, eqv}));
    KW_ASSIGN_OR_RETURN(auto res, compute_call("or", {both, vals}));
    if (op == Operator::kIsDistinctFrom) return compute_call("invert", {res});
    return res;
  }
  // A null beside a value no arithmetic kernel takes (a text, a list, a map, a temporal value)
  // is still a null operand, and Cypher's answer is null; beside a number the kernel answers,
  // typed as the number.
  if (is_arithmetic(op) && is_null_type(left) != is_null_type(right)) {
    // The rank decides which path is taken: null + 'abc' is answered here with type Null, while
    // null + 5 goes on to the kernel and comes back as a null Int64.
    const auto& other = is_null_type(left) ? right : left;
    if (numeric_rank(other.type()->id()) == 0) {
      // The shape is taken from a side that is an array, so a scalar null beside a column still
      // yields a full column.
      return null_of_length(arrow::null(), left.is_array() ? left : right);
    }
  }
  KW_ASSIGN_OR_RETURN(auto lr, align_nulls(left, right));
  auto [l, r] = std::move(lr);
  // Both sides are Null here or neither is. A comparison still has to come out as Boolean, so that
  // null = null is a null Boolean that AND and OR accept.
  if (is_null_type(l) && is_null_type(r)) {
    const auto type = is_comparison(op) ? arrow::boolean() : arrow::null();
    return null_of_length(type, l.is_array() ? l : r);
  }
  if (is_comparison(op) && is_integer_float_pair(*l.type(), *r.type())) {
    static constexpr std::pair<Operator, NumberComparison> kComparisons[] = {
        {Operator::kEq, NumberComparison::kEq},   {Operator::kNotEq, NumberComparison::kNotEq},
        {Operator::kLt, NumberComparison::kLt},   {Operator::kLtEq, NumberComparison::kLtEq},
        {Operator::kGt, NumberComparison::kGt},   {Operator::kGtEq, NumberComparison::kGtEq}};
    // Regex matches, AND and OR also pass is_comparison but have no entry in the table, so they
    // fall through to the code below.
    for (const auto& [own, exact] : kComparisons) {
      if (own == op) return compare_integer_float_datums(exact, l, r);
    }
  }
  // In arithmetic an integer met by a float is taken as the nearest float, as Cypher reads it;
  // the kernels' own implicit cast refuses an integer beyond 2^53 that no float holds exactly.
  const auto lt = l.type()->id();
  const auto rt = r.type()->id();
  if (arrow::is_integer(lt) && arrow::is_floating(rt)) {
    // cast_datum allows the loss of precision, so 9007199254740993 becomes 9007199254740992
    // instead of failing. Comparisons of such pairs have already returned above and are not
    // affected by the rounding.
    KW_ASSIGN_OR_RETURN(l, cast_datum(l, arrow::float64(), false));
  } else if (arrow::is_floating(lt) && arrow::is_integer(rt)) {
    KW_ASSIGN_OR_RETURN(r, cast_datum(r, arrow::float64(), false));
  }
  switch (op) {
    case Operator::kEq:
      return compute_call("equal", {l, r});
    case Operator::kNotEq:
      return compute_call("not_equal", {l, r});
    case Operator::kLt:
      return compute_call("less", {l, r});
    case Operator::kLtEq:
      return compute_call("less_equal", {l, r});
    case Operator::kGt:
      return compute_call("greater", {l, r});
    case Operator::kGtEq:
      return compute_call("greater_equal", {l, r});
    // The checked kernels report integer overflow instead of wrapping round, so the largest Int64
    // plus 1 does not turn into a negative number.
    case Operator::kPlus:
      return call_arithmetic("add_checked", {l, r}, "+");
    case Operator::kMinus:
      return call_arithmetic("subtract_checked", {l, r}, "-");
    case Operator::kMultiply:
      return call_arithmetic("multiply_checked", {l, r}, "*");
    case Operator::kDivide:
      return call_arithmetic("divide_checked", {l, r}, "/");
    case Operator::kModulo:
      return modulo(l, r);
    case Operator::kAnd:
      // Kleene logic lets a known side decide: false AND null is false, and true OR null is true.
      // The plain kernels would answer null for both.
      return compute_call("and_kleene", {l, r});
    case Operator::kOr:
      return compute_call("or_kleene", {l, r});
    // Both sides are cast to text first, so a number can be concatenated. EMIT_NULL makes the
    // result null when either side is null, and the last argument of the kernel is the separator.
    case Operator::kStringConcat: {
      KW_ASSIGN_OR_RETURN(auto ls, cast_datum(l, arrow::utf8(), false));
      KW_ASSIGN_OR_RETURN(auto rs, cast_datum(r, arrow::utf8(), false));
      cp::JoinOptions opts(cp::JoinOptions::EMIT_NULL);
      return compute_call("binary_join_element_wise",
                  {ls, rs, arrow::Datum(std::make_shared<arrow::StringScalar>(""))}, &opts);
    }
    case Operator::kRegexMatch:
      return regex(l, r, false, false);
    case Operator::kRegexIMatch:
      return regex(l, r, true, false);
    case Operator::kRegexNotMatch:
      return regex(l, r, false, true);
    case Operator::kRegexNotIMatch:
      return regex(l, r, true, true);
    default:
      break;
  }
  return rel_fail(EngineError::internal("unhandled binary operator"));
}

namespace {

// Typing an operator runs its kernel on empty arrays, which costs microseconds; a chain of
// thousands of operators is typed again at every level of its lowering, so the answer for each
// operator and pair of operand types is remembered. Types are named by their fingerprints.
struct BinaryTypeKey {
  int op;
  std::string left;
  std::string right;
  bool operator<(const BinaryTypeKey& o) const {
    return std::tie(op, left, right) < std::tie(o.op, o.left, o.right);
  }
};
// An upper bound on the entries; on reaching it the whole map is emptied, which costs some
// repeated typing but no wrong answers.
constexpr size_t kBinaryTypeMemoEntries = 4096;

// An operand as a refusal names it: a user's map is a map to the one who wrote it, whatever
// struct carries it (an empty map has no field to carry the mark).
std::string operand_display(const arrow::DataType& type) { return value_kind_name(type); }
// Guards binary_type_memo. It is held for a lookup or an insertion but not while a kernel runs, so
// two threads may work out the same key; emplace then keeps the first answer.
runtime::ForkSafeMutex binary_type_memo_mutex;
// A null pointer stored under a key is a remembered refusal, not a missing answer.
std::map<BinaryTypeKey, std::shared_ptr<arrow::DataType>> binary_type_memo;

}  // namespace

// AND and OR are the only Boolean operators whose operands are checked here. The others are typed
// as Boolean whatever their operands, so a pair that no comparison kernel takes is refused when
// apply_binary runs on the data.
RelResult<std::shared_ptr<arrow::DataType>> binary_result_type(
    Operator op, const std::shared_ptr<arrow::DataType>& left,
    const std::shared_ptr<arrow::DataType>& right) {
  if (is_comparison(op)) {
    if (op == Operator::kAnd || op == Operator::kOr) {
      for (const auto& t : {left, right}) {
        if (t->id() != arrow::Type::BOOL && t->id() != arrow::Type::NA) {
          return rel_fail(EngineError::plan("Cannot infer common argument type for logical " +
                                            std::string(operator_text(op)) + ": " +
                                            operand_display(*left) + " " +
                                            std::string(operator_text(op)) + " " +
                                            operand_display(*right)));
        }
      }
    }
    return arrow::boolean();
  }
  if (op == Operator::kStringConcat) return arrow::utf8();
  // Shared by the remembered and the fresh refusal, so the message is the same whichever path
  // finds it.
  const auto fail = [&] {
    return rel_fail(EngineError::plan(std::string(operator_text(op)) +
                                      " cannot be applied to " + operand_display(*left) + " and " +
                                      operand_display(*right)));
  };
  // Arrow gives an empty fingerprint for a type it cannot fingerprint. Such types would all share
  // one key, so the memo is bypassed for them.
  BinaryTypeKey key{static_cast<int>(op), left->fingerprint(), right->fingerprint()};
  const bool memo = !key.left.empty() && !key.right.empty();
  if (memo) {
    std::lock_guard lock(binary_type_memo_mutex);
    if (const auto it = binary_type_memo.find(key); it != binary_type_memo.end()) {
      if (!it->second) return fail();
      return it->second;
    }
  }
  auto la = arrow::MakeArrayOfNull(left, 0);
  auto ra = arrow::MakeArrayOfNull(right, 0);
  if (!la.ok() || !ra.ok()) return rel_fail(EngineError::plan("cannot type operands"));
  // With no rows there is no value to overflow or divide by zero, so a failure here comes from the
  // operand types. Its own message is dropped in favour of one that names both operands.
  auto r = apply_binary(op, arrow::Datum(*la), arrow::Datum(*ra));
  std::shared_ptr<arrow::DataType> out = r ? r->type() : nullptr;
  if (memo) {
    std::lock_guard lock(binary_type_memo_mutex);
    if (binary_type_memo.size() >= kBinaryTypeMemoEntries) binary_type_memo.clear();
    binary_type_memo.emplace(std::move(key), out);
  }
  if (!out) return fail();
  return out;
}

namespace {
RelResult<std::shared_ptr<arrow::DataType>> infer_type_uncached(const Expr& e,
                                                                const PlanSchema& schema);
}  // namespace

// The entry is loaded once as a whole, so the serial that is checked and the type that is returned
// belong together even if another thread stores a new entry meanwhile. A null pointer means
// nothing is known for this schema.
std::shared_ptr<arrow::DataType> TypeMemo::find(uint64_t schema_serial) const {
  const auto entry = entry_.load(std::memory_order_acquire);
  return entry && entry->schema_serial == schema_serial ? entry->type : nullptr;
}

// Replaces the single entry, so typing one node against two schemas in turn remembers only the
// latest. It is const because nodes are shared as const; entries are never changed once stored.
void TypeMemo::remember(uint64_t schema_serial, std::shared_ptr<arrow::DataType> type) const {
  entry_.store(std::make_shared<const Entry>(Entry{schema_serial, std::move(type)}),
               std::memory_order_release);
}

// Only successes are remembered, so a failing expression is examined again on each call. Correct
// answers rely on two schemas with the same serial being the same schema.
RelResult<std::shared_ptr<arrow::DataType>> infer_type(const Expr& e, const PlanSchema& schema) {
  // Columns and literals answer at once; only trees are worth remembering.
  if (e.is<Column>() || e.is<Literal>()) return infer_type_uncached(e, schema);
  const TypeMemo& memo = e.node().type_memo;
  if (auto known = memo.find(schema.serial())) return known;
  KW_ASSIGN_OR_RETURN(auto type, infer_type_uncached(e, schema));
  memo.remember(schema.serial(), type);
  return type;
}

namespace {

// Does the work for one node and goes back through infer_type for the children, so that each level
// of the tree can use its own memo.
RelResult<std::shared_ptr<arrow::DataType>> infer_type_uncached(const Expr& e,
                                                                const PlanSchema& schema) {
  if (const auto* c = e.as<Column>()) {
    KW_ASSIGN_OR_RETURN(const size_t i, schema.index_of_column(*c));
    return schema.field(i)->type();
  }
  if (const auto* l = e.as<Literal>()) return l->value->type;
  // An untyped placeholder counts as Null, which takes on the other side's type in common_type and
  // align_nulls.
  if (const auto* p = e.as<Placeholder>()) return p->type ? p->type : arrow::null();
  if (const auto* b = e.as<BinaryExpr>()) {
    KW_ASSIGN_OR_RETURN(auto lt, infer_type(b->left, schema));
    KW_ASSIGN_OR_RETURN(auto rt, infer_type(b->right, schema));
    return binary_result_type(b->op, lt, rt);
  }
  // The result is Boolean whatever the children are; they are typed only so that an unknown column
  // or a bad call inside them is reported.
  if (e.is<NotExpr>() || e.is<IsNullExpr>() || e.is<IsNotNullExpr>() || e.is<InListExpr>()) {
    for (const auto& c : e.children()) KW_TRY(infer_type(c, schema));
    return arrow::boolean();
  }
  if (const auto* n = e.as<NegativeExpr>()) {
    // The negative of an unsigned count (a path's length) is a signed integer.
    KW_ASSIGN_OR_RETURN(auto t, infer_type(n->expr, schema));
    if (arrow::is_unsigned_integer(t->id())) return std::shared_ptr<arrow::DataType>(arrow::int64());
    return t;
  }
  if (const auto* c = e.as<CastExpr>()) {
    KW_TRY(infer_type(c->expr, schema));
    return c->type;
  }
  if (const auto* a = e.as<AliasExpr>()) return infer_type(a->expr, schema);
  if (const auto* c = e.as<CaseExpr>()) {
    // Null is the neutral start of the fold: THEN 1 ELSE 2.5 goes from Null to Int64 to Float64.
    // If every branch is null, the CASE itself stays Null.
    std::shared_ptr<arrow::DataType> out = arrow::null();
    // This pass covers the operand and the WHEN conditions, whose types do not enter the result
    // but whose errors must still surface.
    for (const auto& ch : e.children()) KW_TRY(infer_type(ch, schema));
    std::vector<Expr> results;
    for (const auto& wt : c->when_then) results.push_back(wt.then);
    if (c->else_expr) results.push_back(*c->else_expr);
    for (const auto& r : results) {
      KW_ASSIGN_OR_RETURN(auto t, infer_type(r, schema));
      auto ct = common_type(out, t);
      if (!ct) {
        return rel_fail(EngineError::plan("CASE branches have incompatible types " +
                                          value_kind_name(*out) + " and " + value_kind_name(*t)));
      }
      out = ct;
    }
    return out;
  }
  if (const auto* f = e.as<ScalarFunctionExpr>()) {
    if (!f->func) return rel_fail(EngineError::plan("call of a missing function"));
    // Functions are given whole fields, not bare types, because their result may depend on an
    // argument's nullability or metadata. The argument count is checked before the function is
    // asked, so it is not asked about a count its signature refuses.
    Fields fields;
    for (const auto& a : f->args) {
      KW_ASSIGN_OR_RETURN(auto fld, a.to_field(schema));
      fields.push_back(std::move(fld));
    }
    if (!f->func->signature().accepts(fields.size())) {
      return rel_fail(EngineError::plan("Function '" + f->func->name() + "' does not accept " +
                                        std::to_string(fields.size()) + " arguments"));
    }
    KW_ASSIGN_OR_RETURN(auto rf, f->func->return_field_for_call(f->args, fields));
    return rf->type();
  }
  if (const auto* a = e.as<AggregateFunctionExpr>()) {
    if (!a->func) return rel_fail(EngineError::plan("call of a missing aggregate function"));
    Fields fields;
    for (const auto& arg : a->args) {
      // The wildcard has no type and is not counted, so the signature must accept zero arguments
      // for COUNT(*) to pass.
      if (arg.is<WildcardExpr>()) continue;  // COUNT(*)
      KW_ASSIGN_OR_RETURN(auto fld, arg.to_field(schema));
      fields.push_back(std::move(fld));
    }
    // Sort keys and the filter do not influence the result type; they are typed here for their
    // errors alone.
    for (const auto& s : a->order_by) KW_TRY(infer_type(s.expr, schema));
    if (a->filter) KW_TRY(infer_type(*a->filter, schema));
    if (!a->func->signature().accepts(fields.size())) {
      return rel_fail(EngineError::plan("Aggregate function '" + a->func->name() +
                                        "' does not accept " + std::to_string(fields.size()) +
                                        " arguments"));
    }
    KW_ASSIGN_OR_RETURN(auto rf, a->func->return_field(fields));
    return rf->type();
  }
  // A wildcard outside an aggregate's arguments ends up here, as it has no type of its own.
  return rel_fail(EngineError::plan("cannot type expression " + e.to_string()));
}

}  // namespace

// Answers false only where a null is ruled out, and true when in doubt. Unlike types, these
// answers are not remembered.
RelResult<bool> infer_nullable(const Expr& e, const PlanSchema& schema) {
  if (const auto* c = e.as<Column>()) {
    KW_ASSIGN_OR_RETURN(const size_t i, schema.index_of_column(*c));
    return schema.field(i)->nullable();
  }
  if (const auto* l = e.as<Literal>()) return !l->value->is_valid;
  if (e.is<IsNullExpr>() || e.is<IsNotNullExpr>()) return false;
  if (const auto* b = e.as<BinaryExpr>()) {
    // Matches apply_binary, where these two operators give true or false even when an operand is
    // null.
    if (b->op == Operator::kIsDistinctFrom || b->op == Operator::kIsNotDistinctFrom) return false;
    // Division and modulo are reported as nullable even when neither operand is, so the operands
    // are not looked at.
    if (b->op == Operator::kDivide || b->op == Operator::kModulo) return true;
    KW_ASSIGN_OR_RETURN(const bool l, infer_nullable(b->left, schema));
    KW_ASSIGN_OR_RETURN(const bool r, infer_nullable(b->right, schema));
    return l || r;
  }
  if (const auto* n = e.as<NotExpr>()) return infer_nullable(n->expr, schema);
  if (const auto* n = e.as<NegativeExpr>()) return infer_nullable(n->expr, schema);
  if (const auto* a = e.as<AliasExpr>()) return infer_nullable(a->expr, schema);
  if (const auto* c = e.as<CastExpr>()) {
    // A TRY_CAST can turn a non-null value into null, so the operand's own nullability proves
    // nothing.
    if (c->safe) return true;
    return infer_nullable(c->expr, schema);
  }
  if (const auto* a = e.as<AggregateFunctionExpr>()) {
    if (!a->func) return rel_fail(EngineError::plan("call of a missing aggregate function"));
    Fields fields;
    for (const auto& arg : a->args) {
      if (arg.is<WildcardExpr>()) continue;  // COUNT(*)
      KW_ASSIGN_OR_RETURN(auto fld, arg.to_field(schema));
      fields.push_back(std::move(fld));
    }
    KW_ASSIGN_OR_RETURN(auto rf, a->func->return_field(fields));
    return rf->nullable();
  }
  if (e.is<ScalarFunctionExpr>()) {
    KW_ASSIGN_OR_RETURN(auto rf, e.to_field(schema));
    return rf->nullable();
  }
  // CASE, IN lists and placeholders, among others, have no rule above and are taken to be
  // nullable.
  return true;
}

}  // namespace kw::relational
