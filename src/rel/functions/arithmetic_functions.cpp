// cypher_add, cypher_subtract, cypher_multiply, cypher_divide, cypher_modulo and cypher_power:
// +, -, *, /, % and ^ where an operand is a heterogeneous value, so that its kind is known only per row. Numbers
// follow the engine's own arithmetic (integer division stays integral, a float divisor of zero
// gives an infinity or NaN as in the typed lowering), temporal values and durations follow the
// temporal operators, and + with a list row joins as the typed + does; any other kind fails the
// query at run time.
// cypher_negate is unary minus over such a value, refused in its own name. cypher_numeric_argument
// and cypher_abs do the same for the numeric built-in functions.

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "rel/functions/cypher_function.h"
#include "rel/functions/function_families.h"
#include "rel/functions/het_list_steps.h"
#include "rel/functions/temporal_arith_functions.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "rel/values/value_text.h"
#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;

constexpr const char* kOperatorText[] = {"+", "-", "*", "/", "%", "^"};
// Indexes into kOperatorText.
constexpr uint8_t kAddOp = 0;
constexpr uint8_t kDivideOp = 3;
constexpr uint8_t kModuloOp = 4;
constexpr uint8_t kPowerOp = 5;
constexpr const char* kCheckedKernels[] = {"add_checked", "subtract_checked", "multiply_checked",
                                           "divide_checked"};

bool is_float_type(const arrow::DataType& t) {
  return t.id() == arrow::Type::DOUBLE || t.id() == arrow::Type::FLOAT;
}

RelResult<ScalarPtr> integer_arith(uint8_t op, int64_t l, int64_t r) {
  // Any integer % -1 is 0, where the quotient of the least integer by -1 would overflow.
  if (op == kModuloOp && r == -1) return std::make_shared<arrow::Int64Scalar>(0);
  const auto left = std::make_shared<arrow::Int64Scalar>(l);
  const auto right = std::make_shared<arrow::Int64Scalar>(r);
  // The checked kernels refuse an overflow and a zero divisor; both are told in plain words.
  const char* kernel = kCheckedKernels[op == kModuloOp ? kDivideOp : op];
  KW_ASSIGN_OR_RETURN(auto d,
                      relational::call_arithmetic(kernel, {left, right}, kOperatorText[op]));
  if (op != kModuloOp) return d.scalar();
  const int64_t q = static_cast<const arrow::Int64Scalar&>(*d.scalar()).value;
  return std::make_shared<arrow::Int64Scalar>(l - q * r);
}

double float_arith(uint8_t op, double l, double r) {
  switch (op) {
    case kAddOp:
      return l + r;
    case 1:
      return l - r;
    case 2:
      return l * r;
    case 3:
      return l / r;
    case kPowerOp:
      return std::pow(l, r);
    default:
      return l - std::trunc(l / r) * r;
  }
}

std::optional<int64_t> as_int64(const arrow::Scalar& s) {
  const auto v = scalar_integer_value(s);
  if (!v || *v < std::numeric_limits<int64_t>::min() || *v > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*v);
}

bool is_text(const arrow::Scalar& s) { return s.type->id() == arrow::Type::STRING; }

// The items of a list row, else the value as the one item + joins to a list.
std::vector<ScalarPtr> list_items_or_value(const ScalarPtr& v) {
  const auto items = scalar_list_values(*v);
  if (!items) return {v};
  std::vector<ScalarPtr> out;
  out.reserve(static_cast<size_t>(items->length()));
  for (int64_t k = 0; k < items->length(); ++k) {
    auto item = items->GetScalar(k);
    out.push_back(item.ok() ? *item : std::make_shared<arrow::NullScalar>());
  }
  return out;
}

// The shape of the result column: the list nesting a sum may need, and the temporal types its
// rows carry.
struct ResultShape {
  uint32_t depth = 0;
  HetTemporalTypes temporal{};
};

// A list row + any value: the two lists joined, or the value put at that end, as the typed
// lowering of + does.
RelResult<ScalarPtr> list_sum_row(const ScalarPtr& l, const ScalarPtr& r, const ResultShape& shape) {
  std::vector<ScalarPtr> items = list_items_or_value(l);
  const std::vector<ScalarPtr> right = list_items_or_value(r);
  items.insert(items.end(), right.begin(), right.end());
  if (static_cast<int64_t>(items.size()) > kMaxListValues) {
    return rel_fail(EngineError::execution("+ gives a list longer than one list can hold"));
  }
  const auto encoded = shape.depth == 0 ? std::nullopt
                                        : values_to_arrow_array(items, shape.depth - 1, shape.temporal);
  if (!encoded) {
    return rel_fail(EngineError::execution("+ cannot hold one of its values in a list of mixed kinds"));
  }
  return std::make_shared<arrow::ListScalar>(*encoded);
}

// One row: the value, or null when either operand is null.
RelResult<ScalarPtr> arith_row(uint8_t op, const ScalarPtr& l0, const ScalarPtr& r0,
                               const ResultShape& shape) {
  const ScalarPtr l = normalize_het_scalar(l0);
  const ScalarPtr r = normalize_het_scalar(r0);
  if (scalar_is_null(*l) || scalar_is_null(*r)) return ScalarPtr();
  if (op == 0 && (scalar_list_values(*l) || scalar_list_values(*r))) {
    return list_sum_row(l, r, shape);
  }
  // A temporal row answers as the typed temporal operator does.
  if (auto moved = temporal_operator_row(op, l, r)) return std::move(*moved);
  const bool numbers = is_numeric_type_id(l->type->id()) && is_numeric_type_id(r->type->id());
  if (numbers) {
    const auto li = as_int64(*l);
    const auto ri = as_int64(*r);
    // ^ gives a float for integers too, as the typed lowering does.
    if (li && ri && op != kPowerOp) return integer_arith(op, *li, *ri);
    return std::make_shared<arrow::DoubleScalar>(
        float_arith(op, *scalar_to_f64(*l), *scalar_to_f64(*r)));
  }
  // A text joined to a text, number or boolean, as the typed lowering of + does.
  const auto joinable = [](const arrow::Scalar& s) {
    return is_text(s) || is_numeric_type_id(s.type->id()) || s.type->id() == arrow::Type::BOOL;
  };
  if (op == kAddOp && (is_text(*l) || is_text(*r)) && joinable(*l) && joinable(*r)) {
    KW_ASSIGN_OR_RETURN(auto lt, value_to_string(*l));
    KW_ASSIGN_OR_RETURN(auto rt, value_to_string(*r));
    return std::make_shared<arrow::StringScalar>(*lt + *rt);
  }
  // Worded as the typed operator refuses the same operands, the values named by their kinds.
  const std::string kinds = value_kind_text(*l->type) + " and " + value_kind_text(*r->type);
  if (op == kPowerOp || op == kModuloOp) {
    return rel_fail(EngineError::execution(std::string(kOperatorText[op]) +
                                           " requires numeric operands, got " + kinds));
  }
  return rel_fail(EngineError::execution(std::string(kOperatorText[op]) + " cannot be applied to " +
                                         kinds));
}

// The temporal types the operands carry, which the rows of a temporal result take; none for
// operands whose temporal types disagree.
std::optional<HetTemporalTypes> carried_temporal_types(const relational::DataTypes& types) {
  return temporal_types_within({types.begin(), types.end()});
}

bool carries_duration(const relational::DataTypes& types) {
  const auto temporal = carried_temporal_types(types);
  return temporal && (*temporal)[kHetTagDuration - kHetTagDate] != nullptr;
}

// Float64 when no row can be anything else: ^, or a float operand with -, *, / or % (but a
// duration scaled by a float stays a duration). Otherwise a heterogeneous value, since an
// integer, a text or a temporal value may come out per row.
bool float_result(uint8_t op, const relational::DataTypes& types) {
  if (op == kPowerOp) return true;
  if (op == 0 || types.size() != 2 || (op <= 3 && carries_duration(types))) return false;
  return is_float_type(*types[0]) || is_float_type(*types[1]);
}

bool may_hold_list(const arrow::DataType& t) {
  return is_list_like_type(t) || mixed_may_nest(t);
}

// A sum with a list row holds the items of both operands, or one operand whole beside the
// other's items: deep enough for either. Other operators give scalars.
ResultShape result_shape(uint8_t op, const relational::DataTypes& types) {
  ResultShape shape;
  shape.temporal = carried_temporal_types(types).value_or(HetTemporalTypes{});
  if (op != 0 || types.size() != 2) return shape;
  const uint32_t dl = held_value_depth(*types[0]).value_or(0);
  const uint32_t dr = held_value_depth(*types[1]).value_or(0);
  shape.depth = std::max(dl, dr);
  if (may_hold_list(*types[0])) shape.depth = std::max(shape.depth, dr + 1);
  if (may_hold_list(*types[1])) shape.depth = std::max(shape.depth, dl + 1);
  return shape;
}

// A sum with an operand no value of mixed kinds holds (a list of nodes beside a text): its rows
// are numbers, texts, or lists as + joins them, each kind in a member of its own.
bool sums_by_member(uint8_t op, const relational::DataTypes& types) {
  return op == kAddOp && types.size() == 2 &&
         (!held_value_depth(*types[0]).has_value() || !held_value_depth(*types[1]).has_value());
}

constexpr int8_t kSumInteger = 0;
constexpr int8_t kSumFloat = 1;
constexpr int8_t kSumText = 2;
constexpr int8_t kSumList = 3;

// Beside the four fixed members, one per temporal type the operands carry, tagged as a value of
// mixed kinds tags that kind: a date or duration row sums to a temporal value.
RelResult<TypePtr> member_sum_type(const relational::DataTypes& types) {
  KW_ASSIGN_OR_RETURN(auto list, list_plus_type(types));
  arrow::FieldVector fields{arrow::field("__het_tag", arrow::int8(), false),
                            arrow::field("__het_value_0", arrow::int64(), true),
                            arrow::field("__het_value_1", arrow::float64(), true),
                            arrow::field("__het_value_2", arrow::utf8(), true),
                            arrow::field("__het_value_3", std::move(list), true)};
  const HetTemporalTypes temporal = carried_temporal_types(types).value_or(HetTemporalTypes{});
  for (size_t k = 0; k < temporal.size(); ++k) {
    if (!temporal[k]) continue;
    fields.push_back(
        arrow::field("__het_value_" + std::to_string(kHetTagDate + k), temporal[k], true));
  }
  return arrow::struct_(std::move(fields));
}

RelResult<TypePtr> het_result_type(uint8_t op, const relational::DataTypes& types) {
  if (sums_by_member(op, types)) return member_sum_type(types);
  const ResultShape shape = result_shape(op, types);
  return het_value_type_carrying(shape.depth, shape.temporal);
}

RelResult<ArrayPtr> sum_by_member(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_ASSIGN_OR_RETURN(const TypePtr type, member_sum_type({a[0]->type(), a[1]->type()}));
  const auto& st = static_cast<const arrow::StructType&>(*type);
  const TypePtr list = st.field(kSumList + 1)->type();
  const TypePtr item = static_cast<const arrow::ListType&>(*list).value_type();
  arrow::Int8Builder tags;
  // Member k is field k + 1; its tag is k for the fixed four and the temporal kind's tag after.
  const int n_members = st.num_fields() - 1;
  std::vector<int8_t> member_tags;
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> members(static_cast<size_t>(n_members));
  for (int k = 0; k < n_members; ++k) {
    const std::string& name = st.field(k + 1)->name();
    member_tags.push_back(static_cast<int8_t>(std::stoi(name.substr(sizeof("__het_value_") - 1))));
    REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), st.field(k + 1)->type(),
                                     &members[static_cast<size_t>(k)]));
  }
  arrow::TypedBufferBuilder<bool> valid;
  for (int64_t i = 0; i < n; ++i) {
    KW_ASSIGN_OR_RETURN(auto l0, read_scalar(*a[0], i));
    KW_ASSIGN_OR_RETURN(auto r0, read_scalar(*a[1], i));
    const ScalarPtr l = normalize_het_scalar(l0);
    const ScalarPtr r = normalize_het_scalar(r0);
    std::optional<int8_t> tag;
    ScalarPtr value;
    if (scalar_is_null(*l) || scalar_is_null(*r)) {
      // A null operand makes the sum null.
    } else if (scalar_list_values(*l) || scalar_list_values(*r)) {
      std::vector<ScalarPtr> items = list_items_or_value(l);
      const std::vector<ScalarPtr> right = list_items_or_value(r);
      items.insert(items.end(), right.begin(), right.end());
      if (static_cast<int64_t>(items.size()) > kMaxListValues) {
        return rel_fail(EngineError::execution("+ gives a list longer than one list can hold"));
      }
      KW_ASSIGN_OR_RETURN(auto encoded, list_plus_items(item, items));
      tag = kSumList;
      value = std::make_shared<arrow::ListScalar>(std::move(encoded), list);
    } else {
      KW_ASSIGN_OR_RETURN(value, arith_row(kAddOp, l, r, ResultShape{}));
      const auto id = value ? value->type->id() : arrow::Type::NA;
      if (id == arrow::Type::INT64) tag = kSumInteger;
      if (id == arrow::Type::DOUBLE) tag = kSumFloat;
      if (id == arrow::Type::STRING) tag = kSumText;
      // A date or duration sum takes the temporal member of its type.
      for (size_t k = kSumList + 1; value && !tag && k < members.size(); ++k) {
        if (st.field(static_cast<int>(k) + 1)->type()->Equals(*value->type)) tag = member_tags[k];
      }
      if (value && !tag) {
        return rel_fail(EngineError::execution(
            "+ cannot hold one of its values beside a list of mixed kinds"));
      }
    }
    REL_ARROW_TRY(tags.Append(tag.value_or(0)));
    REL_ARROW_TRY(valid.Append(tag.has_value()));
    for (size_t k = 0; k < members.size(); ++k) {
      auto& b = *members[k];
      if (tag == member_tags[k]) {
        REL_ARROW_TRY(b.AppendScalar(*value));
      } else {
        REL_ARROW_TRY(b.AppendNull());
      }
    }
  }
  arrow::ArrayVector children(1);
  REL_ARROW_TRY(tags.Finish(&children[0]));
  for (auto& b : members) {
    std::shared_ptr<arrow::Array> member;
    REL_ARROW_TRY(b->Finish(&member));
    children.push_back(std::move(member));
  }
  std::shared_ptr<arrow::Buffer> bitmap;
  REL_ARROW_TRY(valid.Finish(&bitmap));
  return std::make_shared<arrow::StructArray>(type, n, std::move(children), std::move(bitmap));
}

CypherBody arith_body(uint8_t op, std::string name) {
  return [op, name](const std::vector<ArrayPtr>& a, int64_t n) -> RelResult<ArrayPtr> {
    KW_TRY(expect_args(name, a, 2));
    if (sums_by_member(op, {a[0]->type(), a[1]->type()})) return sum_by_member(a, n);
    const ResultShape shape = result_shape(op, {a[0]->type(), a[1]->type()});
    std::vector<ScalarPtr> values;
    values.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      KW_ASSIGN_OR_RETURN(auto l, read_scalar(*a[0], i));
      KW_ASSIGN_OR_RETURN(auto r, read_scalar(*a[1], i));
      KW_ASSIGN_OR_RETURN(auto v, arith_row(op, l, r, shape));
      values.push_back(v ? std::move(v) : std::make_shared<arrow::NullScalar>());
    }
    if (float_result(op, {a[0]->type(), a[1]->type()})) {
      arrow::DoubleBuilder b;
      REL_ARROW_TRY(b.Reserve(n));
      for (const auto& v : values) {
        const auto x = scalar_is_null(*v) ? std::nullopt : scalar_to_f64(*v);
        if (x) {
          b.UnsafeAppend(*x);
        } else {
          b.UnsafeAppendNull();
        }
      }
      std::shared_ptr<arrow::Array> out;
      REL_ARROW_TRY(b.Finish(&out));
      return out;
    }
    auto out = values_to_arrow_array(values, shape.depth, shape.temporal);
    if (!out) return rel_fail(EngineError::internal(name + ": result has no value encoding"));
    return *out;
  };
}

// Unary minus per row: an integer through the checked kernel (the least one has no negation), a
// float by its sign, so -0.0 stays distinct from 0.0; another kind is refused as unary minus.
RelResult<ArrayPtr> negate_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_negate", a, 1));
  std::vector<ScalarPtr> values;
  values.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    KW_ASSIGN_OR_RETURN(auto raw, read_scalar(*a[0], i));
    const ScalarPtr v = normalize_het_scalar(raw);
    if (scalar_is_null(*v)) {
      values.push_back(std::make_shared<arrow::NullScalar>());
    } else if (!is_numeric_type_id(v->type->id())) {
      return rel_fail(EngineError::execution("unary minus requires a numeric operand, got " +
                                             value_kind_text(*v->type)));
    } else if (const auto x = as_int64(*v)) {
      KW_ASSIGN_OR_RETURN(auto d, relational::call_arithmetic(
                                      "negate_checked",
                                      {std::make_shared<arrow::Int64Scalar>(*x)}, "-"));
      values.push_back(d.scalar());
    } else {
      values.push_back(std::make_shared<arrow::DoubleScalar>(-*scalar_to_f64(*v)));
    }
  }
  auto out = values_to_arrow_array(values, 0);
  if (!out) return rel_fail(EngineError::internal("cypher_negate: result has no value encoding"));
  return *out;
}

// The value of one row as a number, or nothing for null; another kind fails naming `function`.
RelResult<ScalarPtr> numeric_row(const std::string& function, const arrow::Array& a, int64_t i) {
  KW_ASSIGN_OR_RETURN(auto raw, read_scalar(a, i));
  ScalarPtr v = normalize_het_scalar(raw);
  if (scalar_is_null(*v)) return ScalarPtr();
  if (!is_numeric_type_id(v->type->id())) {
    return rel_fail(EngineError::execution(function + "() requires a number, got " +
                                           value_kind_text(*v->type)));
  }
  return v;
}

std::string constant_name(const arrow::Array& names) {
  if (names.length() == 0 || names.IsNull(0) || names.type_id() != arrow::Type::STRING) return {};
  return std::string(static_cast<const arrow::StringArray&>(names).GetView(0));
}

// (value, function name): Float64, so that the engine's own numeric kernel runs on the result.
RelResult<ArrayPtr> numeric_argument_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_numeric_argument", a, 2));
  const std::string function = constant_name(*a[1]);
  arrow::DoubleBuilder b;
  REL_ARROW_TRY(b.Reserve(n));
  for (int64_t i = 0; i < n; ++i) {
    KW_ASSIGN_OR_RETURN(auto v, numeric_row(function, *a[0], i));
    if (v) {
      b.UnsafeAppend(*scalar_to_f64(*v));
    } else {
      b.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// An integer keeps its kind, as abs does over a typed integer column.
RelResult<ArrayPtr> abs_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_abs", a, 1));
  std::vector<ScalarPtr> values;
  values.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    KW_ASSIGN_OR_RETURN(auto v, numeric_row("abs", *a[0], i));
    if (!v) {
      values.push_back(std::make_shared<arrow::NullScalar>());
      continue;
    }
    if (const auto x = as_int64(*v)) {
      KW_ASSIGN_OR_RETURN(auto d, relational::call_arrow("abs_checked",
                                                         {std::make_shared<arrow::Int64Scalar>(*x)}));
      values.push_back(d.scalar());
    } else {
      values.push_back(std::make_shared<arrow::DoubleScalar>(std::fabs(*scalar_to_f64(*v))));
    }
  }
  auto out = values_to_arrow_array(values, 0);
  if (!out) return rel_fail(EngineError::internal("cypher_abs: result has no value encoding"));
  return *out;
}

// Zero-based text positions as the engine's one-based ones; the largest integer stays itself.
RelResult<ArrayPtr> shifted_positions(const ArrayPtr& given) {
  ArrayPtr in = given;
  if (in->type_id() != arrow::Type::INT64) {
    const auto options = arrow::compute::CastOptions::Safe(arrow::int64());
    KW_ASSIGN_OR_RETURN(auto cast, relational::call_arrow("cast", {in}, &options));
    in = cast.make_array();
  }
  const auto& v = static_cast<const arrow::Int64Array&>(*in);
  arrow::Int64Builder b;
  REL_ARROW_TRY(b.Reserve(v.length()));
  for (int64_t i = 0; i < v.length(); ++i) {
    if (v.IsNull(i)) {
      b.UnsafeAppendNull();
      continue;
    }
    const int64_t x = v.Value(i);
    b.UnsafeAppend(x == std::numeric_limits<int64_t>::max() ? x : x + 1);
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// The position of substring(): an integer moves to the engine's count; a column of mixed kinds
// moves its integers and keeps the rest, which the text function refuses row by row as it
// refuses them written out; any other kind is passed on for it to refuse by kind.
RelResult<TypePtr> text_start_type(const relational::DataTypes& t) {
  if (t.empty()) return arrow::int64();
  const auto id = t[0]->id();
  if (id == arrow::Type::NA || arrow::is_integer(id)) return arrow::int64();
  return t[0];
}

RelResult<ArrayPtr> text_start_body(const std::vector<ArrayPtr>& a, int64_t) {
  KW_TRY(expect_args("cypher_text_start", a, 1));
  const ArrayPtr& in = a[0];
  const auto id = in->type_id();
  if (id == arrow::Type::NA || arrow::is_integer(id)) return shifted_positions(in);
  if (!relational::is_mixed_value_type(*in->type())) return in;
  // Which member holds the integers depends on the road that mixed the kinds (an entity added
  // to a list holds it past the entity): every integer member of the values moves.
  const auto& st = static_cast<const arrow::StructType&>(*in->type());
  auto data = in->data()->Copy();
  for (int at = 0; at < st.num_fields(); ++at) {
    const auto& field = st.field(at);
    const bool member = field->name() == "__het_int" || field->name().rfind("__het_value_", 0) == 0;
    if (!member || !arrow::is_integer(field->type()->id())) continue;
    KW_ASSIGN_OR_RETURN(auto moved, shifted_positions(arrow::MakeArray(data->child_data[at])));
    if (!moved->type()->Equals(*field->type())) {
      KW_ASSIGN_OR_RETURN(auto back, relational::cast_datum(moved, field->type(), false));
      moved = back.make_array();
    }
    data->child_data[at] = moved->data();
  }
  return arrow::MakeArray(data);
}

}  // namespace

ScalarFunctions arithmetic_functions() {
  ScalarFunctions out;
  const char* names[] = {"cypher_add",    "cypher_subtract", "cypher_multiply",
                         "cypher_divide", "cypher_modulo",   "cypher_power"};
  for (uint8_t op = 0; op <= kPowerOp; ++op) {
    auto return_type = [op](const relational::DataTypes& types) -> RelResult<TypePtr> {
      if (float_result(op, types)) return arrow::float64();
      return het_result_type(op, types);
    };
    out.push_back(std::make_shared<CypherFunction>(names[op], Signature::exact(2), return_type,
                                                   arith_body(op, names[op])));
  }
  out.push_back(std::make_shared<CypherFunction>("cypher_negate", Signature::exact(1),
                                                 fixed_type(het_value_type(0)), negate_body));
  out.push_back(std::make_shared<CypherFunction>("cypher_numeric_argument", Signature::exact(2),
                                                 fixed_type(arrow::float64()),
                                                 numeric_argument_body));
  out.push_back(std::make_shared<CypherFunction>("cypher_abs", Signature::exact(1),
                                                 fixed_type(het_value_type(0)), abs_body));
  out.push_back(std::make_shared<CypherFunction>("cypher_text_start", Signature::exact(1),
                                                 text_start_type, text_start_body));
  return out;
}

}  // namespace kw::rel
