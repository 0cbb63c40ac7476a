#include <arrow/api.h>
#include "relational/value_kind_name.h"
#include <arrow/compute/api.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "relational/functions/builtin_functions.h"
#include "relational/functions/decimal_round.h"
#include "runtime/fork_safe_mutex.h"
#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"
#include "relational/functions/unicode_case.h"

namespace kw::relational {

namespace cp = arrow::compute;

namespace {

using Body = std::function<RelResult<arrow::Datum>(const std::vector<arrow::Datum>&, int64_t)>;

bool is_number_or_null(arrow::Type::type id) {
  return id == arrow::Type::NA || arrow::is_integer(id) || arrow::is_floating(id) ||
         arrow::is_decimal(id);
}


std::shared_ptr<arrow::DataType> text_list_type() {
  return arrow::list(arrow::field("item", arrow::utf8(), true));
}

// What a query writes as a function's arguments: `kinds` names what each must be, 't' a text and
// 'i' an integer, the last letter standing for the arguments past it (empty for a function that
// checks its own); `written` how many a query writes where the lowering adds some of its own
// past them, 0 where it adds none.
struct WrittenArguments {
  WrittenArguments() = default;
  WrittenArguments(const char* letters, size_t count = 0) : kinds(letters), written(count) {}
  std::string_view kinds;
  size_t written = 0;
  // How many of the leading arguments must be numbers; those after are of other kinds.
  size_t numbers = SIZE_MAX;
};

WrittenArguments leading_numbers(size_t count) {
  WrittenArguments w;
  w.numbers = count;
  return w;
}

// A function whose body is a composition of Arrow kernels. Its result type is found by running
// the body over empty arrays; Null-typed arguments are given `null_as` first.
class KernelFunction final : public ScalarFunction {
 public:
  KernelFunction(std::string name, Signature sig, std::shared_ptr<arrow::DataType> null_as, Body body,
                 std::shared_ptr<arrow::DataType> fixed_type = nullptr,
                 WrittenArguments takes = {})
      : name_(std::move(name)),
        sig_(sig),
        null_as_(std::move(null_as)),
        body_(std::move(body)),
        fixed_type_(std::move(fixed_type)),
        takes_(takes) {}

  std::string name() const override { return name_; }
  const Signature& signature() const override { return sig_; }

  std::string query_name() const {
    static constexpr std::pair<std::string_view, std::string_view> kQueryNames[] = {
        {"btrim", "trim"}, {"ltrim", "ltrim"}, {"rtrim", "rtrim"},
        {"character_length", "size"}, {"signum", "sign"}, {"substr", "substring"},
        {"ln", "log"}, {"string_to_array", "split"}};
    for (const auto& [own, query] : kQueryNames) {
      if (name_ == own) return std::string(query);
    }
    return name_;
  }

  static std::string kinds_text(const DataTypes& types) {
    std::string got;
    for (size_t i = 0; i < types.size(); ++i) {
      if (i) got += ", ";
      got += value_kind_name(*types[i]);
    }
    return got;
  }

  // A text function takes texts and integers only where it says: the kernels under it would
  // read a number's digits, or an identity's bytes, as a text. The subject is named alone, as
  // the one-argument functions name it; another argument by the kinds of all of them.
  std::optional<EngineError> refused_kinds(const DataTypes& types) const {
    if (takes_.kinds.empty()) return std::nullopt;
    for (size_t i = 0; i < types.size(); ++i) {
      const auto& t = *types[i];
      if (t.id() == arrow::Type::NA || is_mixed_value_type(t)) continue;
      const char wanted = takes_.kinds[std::min(i, takes_.kinds.size() - 1)];
      const bool text = t.id() == arrow::Type::STRING || t.id() == arrow::Type::LARGE_STRING ||
                        t.id() == arrow::Type::STRING_VIEW;
      if (wanted == 't' ? text : arrow::is_integer(t.id())) continue;
      if (i == 0) {
        return EngineError::plan(query_name() + "() requires a string, got " + value_kind_name(t));
      }
      const size_t shown = takes_.written == 0 ? types.size()
                                                : std::min(types.size(), takes_.written);
      const DataTypes written(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(shown));
      return EngineError::plan(query_name() + "() cannot be called with (" + kinds_text(written) +
                               ")");
    }
    return std::nullopt;
  }

  // No kernel takes the arguments: a query gave a value of the wrong kind. Said in the query's
  // terms, since the kernels under the function are ours to change.
  EngineError argument_kind_error(const DataTypes& types, const EngineError& cause) const {
    const std::string name = query_name();
    const std::string got = kinds_text(types);
    const auto wanted = null_as_ ? null_as_->id() : arrow::Type::NA;
    const char* expects = wanted == arrow::Type::INT64 || wanted == arrow::Type::DOUBLE
                              ? "a number"
                          : wanted == arrow::Type::STRING ? "a string"
                                                          : nullptr;
    // A numeric function names the first argument that is no number, whatever its position.
    if (expects && wanted != arrow::Type::STRING) {
      for (size_t i = 0; i < types.size() && i < takes_.numbers; ++i) {
        const auto& t = types[i];
        if (!is_number_or_null(t->id())) {
          return EngineError::plan(name + "() requires a number, got " + value_kind_name(*t));
        }
      }
    }
    if (expects && types.size() == 1) {
      return EngineError::plan(name + "() requires " + expects + ", got " + got);
    }
    const bool no_kernel = cause.message().find("NotImplemented") != std::string::npos ||
                           cause.message().find("no kernel") != std::string::npos;
    if (no_kernel || expects) {
      return EngineError::plan(name + "() cannot be called with (" + got + ")");
    }
    return EngineError::plan(name + "(): " + statement_message(cause));
  }

  // A text function takes a column of mixed kinds whose rows reach it as texts; which rows do
  // is known only as they come.
  // A pattern match answers null for a row that holds no text, and reads such columns itself.
  bool reads_texts() const {
    return null_as_ && null_as_->id() == arrow::Type::STRING && name_ != "regexp_full_match";
  }

  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& types) const override {
    if (auto refused = refused_kinds(types)) return rel_fail(std::move(*refused));
    if (fixed_type_) return fixed_type_;
    std::vector<arrow::Datum> args;
    for (const auto& t : types) {
      auto type = t->id() == arrow::Type::NA || (reads_texts() && is_mixed_value_type(*t)) ? null_as_ : t;
      auto arr = arrow::MakeArrayOfNull(type, 0);
      if (!arr.ok()) return rel_fail(from_arrow_status(arr.status()));
      args.emplace_back(*arr);
    }
    auto r = body_(args, 0);
    if (!r) return rel_fail(argument_kind_error(types, r.error()));
    return r->type();
  }

  RelResult<arrow::Datum> invoke(const ScalarFunctionArgs& a) const override {
    if (reads_texts()) {
      for (size_t i = 0; i < a.args.size(); ++i) {
        if (!is_mixed_value_type(*a.args[i].type())) continue;
        KW_ASSIGN_OR_RETURN(auto narrowed, narrow_mixed_values(a.args[i], a.num_rows));
        ScalarFunctionArgs one_kind = a;
        one_kind.args[i] = std::move(narrowed);
        if (is_mixed_value_type(*one_kind.args[i].type())) return invoke_by_kind(one_kind, i);
        // The rows kept may all be of a kind the function does not take: refused as that value
        // written out is, before a kernel reads it as a text or a number.
        KW_TRY(refuse_narrowed(one_kind, i));
        return invoke(one_kind);
      }
    }
    std::vector<arrow::Datum> args;
    for (const auto& given : a.args) {
      arrow::Datum d = given;
      if (d.type()->id() == arrow::Type::NA) {
        KW_ASSIGN_OR_RETURN(auto c, cast_datum(d, null_as_, false));
        args.push_back(std::move(c));
      } else {
        args.push_back(d);
      }
    }
    return body_(args, a.num_rows);
  }

 private:
  // Argument `at`, narrowed from a column of mixed kinds to the one kind its rows hold, fails as
  // the typed road fails when that kind is not taken; its value is named as written out.
  RelStatus refuse_narrowed(const ScalarFunctionArgs& a, size_t at) const {
    DataTypes types;
    for (const auto& arg : a.args) types.push_back(arg.type());
    if (!refused_kinds(types)) return {};
    const int64_t rows_given = a.args[at].is_scalar() ? 1 : a.num_rows;
    KW_ASSIGN_OR_RETURN(auto held, to_array(a.args[at], rows_given));
    int64_t row = 0;
    while (row < held->length() && held->IsNull(row)) ++row;
    if (row < held->length()) types[at] = written_value_type(*held, row);
    auto refused = refused_kinds(types);
    if (!refused) {
      types[at] = a.args[at].type();
      refused = refused_kinds(types);
    }
    return rel_fail(EngineError::execution(refused->message()));
  }

  // Argument `at` holds values of several kinds: the rows of each kind answer as a column of that
  // kind alone would, and a kind the function does not take is refused in the words it is
  // refused in when written out.
  RelResult<arrow::Datum> invoke_by_kind(const ScalarFunctionArgs& a, size_t at) const {
    KW_ASSIGN_OR_RETURN(auto kinds, mixed_values_by_kind(a.args[at], a.num_rows));
    DataTypes types;
    for (const auto& arg : a.args) types.push_back(arg.type());
    // The first row of a kind the function refuses is refused, named as its value written out.
    std::optional<std::pair<int64_t, std::string>> refused;
    const int64_t rows_given = a.args[at].is_scalar() ? 1 : a.num_rows;
    std::shared_ptr<arrow::Array> held;
    for (const auto& kind : kinds) {
      types[at] = kind.written_type;
      if (return_type(types)) continue;
      KW_ASSIGN_OR_RETURN(auto mask, to_array(kind.rows, rows_given));
      if (!held) {
        KW_ASSIGN_OR_RETURN(held, to_array(a.args[at], rows_given));
      }
      const auto& rows = static_cast<const arrow::BooleanArray&>(*mask);
      int64_t row = 0;
      while (row < rows.length() && !(rows.IsValid(row) && rows.Value(row))) ++row;
      if (row == rows.length() || (refused && refused->first <= row)) continue;
      types[at] = written_value_type(*held, row);
      auto typed = return_type(types);
      if (!typed) {
        refused = {row, typed.error().message()};
      } else {
        types[at] = kind.written_type;
        refused = {row, return_type(types).error().message()};
      }
    }
    if (refused) return rel_fail(EngineError::execution(refused->second));
    types[at] = arrow::null();
    KW_ASSIGN_OR_RETURN(auto out_type, return_type(types));
    const bool scalar = a.args[at].is_scalar();
    KW_ASSIGN_OR_RETURN(arrow::Datum out, null_datum(out_type, scalar ? -1 : a.num_rows));
    for (const auto& kind : kinds) {
      ScalarFunctionArgs part = a;
      part.args[at] = kind.values;
      KW_ASSIGN_OR_RETURN(auto answered, invoke(part));
      if (!answered.type()->Equals(*out_type)) {
        KW_ASSIGN_OR_RETURN(answered, cast_datum(answered, out_type, false));
      }
      KW_ASSIGN_OR_RETURN(out, call_arrow("if_else", {kind.rows, answered, out}));
    }
    return out;
  }

  std::string name_;
  Signature sig_;
  std::shared_ptr<arrow::DataType> null_as_;
  Body body_;
  std::shared_ptr<arrow::DataType> fixed_type_;
  WrittenArguments takes_;
};

// A numeric kernel over numbers only: the casts inside would otherwise read a number out of a
// text ('2.5') or a Boolean, which no numeric function takes.
// The first `count` arguments are numbers; any after are the body's to check.
RelStatus check_numbers(const std::vector<arrow::Datum>& a, size_t count) {
  for (size_t i = 0; i < a.size() && i < count; ++i) {
    if (!is_number_or_null(a[i].type()->id())) {
      return rel_fail(EngineError::plan("a numeric function was given " +
                                        value_kind_name(*a[i].type())));
    }
  }
  return {};
}

Body numbers_only(Body body, size_t count = SIZE_MAX) {
  return [body = std::move(body), count](const std::vector<arrow::Datum>& a,
                                         int64_t n) -> RelResult<arrow::Datum> {
    KW_TRY(check_numbers(a, count));
    return body(a, n);
  };
}

Body unary(std::string fn) {
  return [fn](const std::vector<arrow::Datum>& a, int64_t) { return call_arrow(fn, {a[0]}); };
}

Body unary_float(std::string fn) {
  return [fn](const std::vector<arrow::Datum>& a, int64_t) -> RelResult<arrow::Datum> {
    arrow::Datum x = a[0];
    if (!arrow::is_floating(x.type()->id())) {
      KW_ASSIGN_OR_RETURN(x, cast_datum(x, arrow::float64(), false));
    }
    return call_arrow(fn, {x});
  };
}

Body string_unary(std::string fn) {
  return [fn](const std::vector<arrow::Datum>& a, int64_t) { return call_arrow(fn, {a[0]}); };
}

Body case_mapping(bool upper) {
  return [upper](const std::vector<arrow::Datum>& a, int64_t) {
    return full_case_mapping(a[0], upper);
  };
}

RelResult<std::string> constant_text(const arrow::Datum& d, std::string_view fn) {
  if (!d.is_scalar()) {
    return rel_fail(EngineError::not_implemented(std::string(fn) + " requires a constant argument"));
  }
  return d.scalar()->is_valid ? d.scalar()->ToString() : std::string();
}

Body trim(std::string ws_fn, std::string chars_fn) {
  return [ws_fn, chars_fn](const std::vector<arrow::Datum>& a, int64_t) -> RelResult<arrow::Datum> {
    if (a.size() == 1) return call_arrow(ws_fn, {a[0]});
    KW_ASSIGN_OR_RETURN(auto chars, constant_text(a[1], "trim"));
    cp::TrimOptions opts(chars);
    return call_arrow(chars_fn, {a[0]}, &opts);
  };
}

// One engine for the process behind a lock, taken once per batch: an engine per thread would
// be thread-local storage of kilobytes, which a thread started short of memory cannot be given.
runtime::ForkSafeMutex random_engine_mutex;
std::mt19937_64& random_engine() {
  static std::mt19937_64 engine(std::random_device{}());
  return engine;
}

RelResult<arrow::Datum> random_body(const std::vector<arrow::Datum>&, int64_t n) {
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  arrow::DoubleBuilder b;
  REL_ARROW_TRY(b.Reserve(n));
  {
    std::lock_guard lock(random_engine_mutex);
    auto& gen = random_engine();
    for (int64_t i = 0; i < n; ++i) b.UnsafeAppend(dist(gen));
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return arrow::Datum(out);
}

RelResult<arrow::Datum> coalesce_body(const std::vector<arrow::Datum>& a, int64_t) {
  std::shared_ptr<arrow::DataType> type = arrow::null();
  for (const auto& d : a) {
    auto ct = common_type(type, d.type());
    if (!ct) {
      return rel_fail(EngineError::plan("coalesce arguments have incompatible types " +
                                        value_kind_name(*type) + " and " + value_kind_name(*d.type())));
    }
    type = ct;
  }
  if (type->id() == arrow::Type::NA) return a[0];
  std::vector<arrow::Datum> cast_args;
  for (const auto& d : a) {
    KW_ASSIGN_OR_RETURN(auto c, cast_datum(d, type, false));
    cast_args.push_back(std::move(c));
  }
  if (cast_args.size() == 1) return cast_args[0];
  return call_arrow("coalesce", cast_args);
}

// Concatenation of texts where a null argument counts as an empty text.
RelResult<arrow::Datum> concat_body(const std::vector<arrow::Datum>& a, int64_t n) {
  std::vector<arrow::Datum> args;
  for (const auto& d : a) {
    KW_ASSIGN_OR_RETURN(auto s, cast_datum(d, arrow::utf8(), false));
    KW_ASSIGN_OR_RETURN(auto f, call_arrow("coalesce", {s, arrow::Datum(std::make_shared<arrow::StringScalar>(""))}));
    args.push_back(std::move(f));
  }
  if (args.empty()) return expand_scalar(std::make_shared<arrow::StringScalar>(""), n);
  args.emplace_back(std::make_shared<arrow::StringScalar>(""));
  return call_arrow("binary_join_element_wise", args);
}

RelResult<arrow::Datum> log_body(const std::vector<arrow::Datum>& a, int64_t) {
  KW_ASSIGN_OR_RETURN(auto base, cast_datum(a[0], arrow::float64(), false));
  KW_ASSIGN_OR_RETURN(auto value, cast_datum(a.size() > 1 ? a[1] : a[0], arrow::float64(), false));
  if (a.size() == 1) return call_arrow("log10", {value});
  KW_ASSIGN_OR_RETURN(auto ln_v, call_arrow("ln", {value}));
  KW_ASSIGN_OR_RETURN(auto ln_b, call_arrow("ln", {base}));
  return call_arrow("divide", {ln_v, ln_b});
}

// Runs `body` once per distinct combination of the values of the argument positions `keyed`
// over the rows that carry it, and puts the results back in row order. `body` gets the first
// argument restricted to those rows and the keyed values as scalars. A null keyed value gives a
// null row of `out_type`. Constant keyed arguments take one vectorised call.
using KeyedBody = std::function<RelResult<arrow::Datum>(
    const arrow::Datum& subject, const std::vector<std::shared_ptr<arrow::Scalar>>& keys)>;

RelResult<arrow::Datum> per_distinct_value(const std::vector<arrow::Datum>& a, int64_t n,
                                           const std::vector<size_t>& keyed,
                                           const std::shared_ptr<arrow::DataType>& out_type,
                                           const KeyedBody& body) {
  bool all_scalar = true;
  for (size_t k : keyed) all_scalar = all_scalar && a[k].is_scalar();
  if (all_scalar) {
    std::vector<std::shared_ptr<arrow::Scalar>> keys;
    for (size_t k : keyed) {
      if (!a[k].scalar()->is_valid) return null_datum(out_type, a[0].is_scalar() ? -1 : n);
      keys.push_back(a[k].scalar());
    }
    return body(a[0], keys);
  }
  KW_ASSIGN_OR_RETURN(auto subject, to_array(a[0], n));
  std::vector<std::shared_ptr<arrow::Array>> key_arrays;
  for (size_t k : keyed) {
    KW_ASSIGN_OR_RETURN(auto arr, to_array(a[k], n));
    key_arrays.push_back(std::move(arr));
  }
  // Rows grouped by the bytes of their keyed values, each value length-prefixed.
  std::map<std::string, std::vector<int64_t>> groups;
  std::vector<int64_t> null_rows;
  for (int64_t i = 0; i < n; ++i) {
    std::string key;
    bool null = false;
    for (const auto& arr : key_arrays) {
      if (arr->IsNull(i)) {
        null = true;
        break;
      }
      auto s = arr->GetScalar(i);
      if (!s.ok()) return rel_fail(from_arrow_status(s.status()));
      const std::string text = (*s)->ToString();
      key += std::to_string(text.size()) + ":" + text;
    }
    if (null) {
      null_rows.push_back(i);
    } else {
      groups[key].push_back(i);
    }
  }
  std::vector<std::shared_ptr<arrow::Array>> parts;
  std::vector<int64_t> order;
  order.reserve(static_cast<size_t>(n));
  for (const auto& [key, rows] : groups) {
    arrow::Int64Builder ib;
    REL_ARROW_TRY(ib.AppendValues(rows));
    std::shared_ptr<arrow::Array> indices;
    REL_ARROW_TRY(ib.Finish(&indices));
    KW_ASSIGN_OR_RETURN(auto part_subject, take(subject, indices));
    std::vector<std::shared_ptr<arrow::Scalar>> keys;
    for (const auto& arr : key_arrays) {
      auto s = arr->GetScalar(rows.front());
      if (!s.ok()) return rel_fail(from_arrow_status(s.status()));
      keys.push_back(*s);
    }
    KW_ASSIGN_OR_RETURN(auto part, body(arrow::Datum(part_subject), keys));
    KW_ASSIGN_OR_RETURN(auto part_array, to_array(part, static_cast<int64_t>(rows.size())));
    if (!part_array->type()->Equals(*out_type)) {
      KW_ASSIGN_OR_RETURN(auto cast, cast_datum(part_array, out_type, false));
      part_array = cast.make_array();
    }
    parts.push_back(std::move(part_array));
    order.insert(order.end(), rows.begin(), rows.end());
  }
  if (!null_rows.empty()) {
    auto nulls = arrow::MakeArrayOfNull(out_type, static_cast<int64_t>(null_rows.size()));
    if (!nulls.ok()) return rel_fail(from_arrow_status(nulls.status()));
    parts.push_back(*nulls);
    order.insert(order.end(), null_rows.begin(), null_rows.end());
  }
  KW_ASSIGN_OR_RETURN(auto all, concat_arrays(parts, out_type));
  std::vector<int64_t> position(static_cast<size_t>(n));
  for (size_t k = 0; k < order.size(); ++k) position[static_cast<size_t>(order[k])] = static_cast<int64_t>(k);
  arrow::Int64Builder pb;
  REL_ARROW_TRY(pb.AppendValues(position));
  std::shared_ptr<arrow::Array> positions;
  REL_ARROW_TRY(pb.Finish(&positions));
  KW_ASSIGN_OR_RETURN(auto out, take(all, positions));
  return arrow::Datum(out);
}

// round(x, digits) and round(x, digits, mode) over one run of rows that share digits and mode.
template <typename ArrowType>
RelResult<arrow::Datum> round_rows(const arrow::Datum& value, int64_t digits, RoundingMode mode,
                                   int64_t n) {
  using Array = arrow::NumericArray<ArrowType>;
  KW_ASSIGN_OR_RETURN(auto x, cast_datum(value, arrow::TypeTraits<ArrowType>::type_singleton(),
                                         false));
  KW_ASSIGN_OR_RETURN(auto values, to_array(x, value.is_scalar() ? 1 : n));
  const auto& in = static_cast<const Array&>(*values);
  arrow::NumericBuilder<ArrowType> b;
  REL_ARROW_TRY(b.Reserve(in.length()));
  if (in.null_count() == 0) {
    const auto* raw = in.raw_values();
    for (int64_t i = 0; i < in.length(); ++i) b.UnsafeAppend(round_decimal(raw[i], digits, mode));
  } else {
    for (int64_t i = 0; i < in.length(); ++i) {
      if (in.IsNull(i)) {
        b.UnsafeAppendNull();
      } else {
        b.UnsafeAppend(round_decimal(in.Value(i), digits, mode));
      }
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  if (!value.is_scalar()) return arrow::Datum(out);
  auto one = out->GetScalar(0);
  if (!one.ok()) return rel_fail(from_arrow_status(one.status()));
  return arrow::Datum(*one);
}

// A float is rounded as the digits it prints in, which its widening to a double would lengthen
// (2.675 as a float is 2.6749999523162842 as a double).
RelResult<arrow::Datum> round_with_digits(const arrow::Datum& value, int64_t digits,
                                          RoundingMode mode, int64_t n) {
  if (value.type()->id() == arrow::Type::FLOAT) {
    return round_rows<arrow::FloatType>(value, digits, mode, n);
  }
  return round_rows<arrow::DoubleType>(value, digits, mode, n);
}

RelResult<arrow::Datum> as_plain_text(const arrow::Datum& value);

bool is_text_or_null(arrow::Type::type id) {
  return id == arrow::Type::NA || id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
         id == arrow::Type::STRING_VIEW;
}

// round(x), round(x, digits) and round(x, digits, mode); the number and the digits are checked
// to be numbers before, the mode is a text.
RelResult<arrow::Datum> round_body(const std::vector<arrow::Datum>& given, int64_t n) {
  const auto out_type = arrow::is_floating(given[0].type()->id())
                            ? given[0].type()
                            : std::shared_ptr<arrow::DataType>(arrow::float64());
  std::vector<arrow::Datum> a = given;
  // A mode out of a list of mixed kinds: the rows that reach here are often all texts.
  if (a.size() == 3 && is_mixed_value_type(*a[2].type())) {
    KW_ASSIGN_OR_RETURN(a[2], narrow_mixed_values(a[2], n));
  }
  if (a.size() == 3 && !is_text_or_null(a[2].type()->id())) {
    // Rows of a null mode may reach here typed as any kind; any other value is no mode. The
    // probe for the result type has no rows: there only the stand-in for a null, a float, is.
    const auto& m = a[2];
    const bool no_value = m.is_scalar()       ? !m.scalar()->is_valid
                          : m.length() > 0    ? m.null_count() == m.length()
                                              : arrow::is_floating(m.type()->id());
    if (!no_value) {
      std::string kinds;
      for (const auto& g : a) {
        kinds += (kinds.empty() ? "" : ", ") + value_kind_name(*g.type());
      }
      return rel_fail(EngineError::plan("round() cannot be called with (" + kinds + ")"));
    }
    return null_datum(out_type, a[0].is_scalar() ? -1 : n);
  }
  const auto as_out = [&](RelResult<arrow::Datum> r) -> RelResult<arrow::Datum> {
    if (!r || r->type()->Equals(*out_type)) return r;
    return cast_datum(*r, out_type, false);
  };
  if (a.size() == 1) return as_out(round_with_digits(a[0], 0, RoundingMode::kHalfUp, n));
  std::vector<arrow::Datum> args{a[0]};
  arrow::Datum whole_digits = a[1];
  if (arrow::is_floating(a[1].type()->id())) {
    // Past ±400 places the answer no longer moves, and a float that far out does not fit the
    // integer it is read as.
    KW_ASSIGN_OR_RETURN(auto wide, cast_datum(a[1], arrow::float64(), false));
    KW_ASSIGN_OR_RETURN(auto clamped,
                        call_arrow("max_element_wise", {wide, arrow::Datum(-400.0)}));
    KW_ASSIGN_OR_RETURN(auto bounded,
                        call_arrow("min_element_wise", {clamped, arrow::Datum(400.0)}));
    // Not-a-number counts no places: the answer is as unknown as for null digits.
    KW_ASSIGN_OR_RETURN(auto nan, call_arrow("is_nan", {wide}));
    KW_ASSIGN_OR_RETURN(whole_digits,
                        call_arrow("if_else", {nan, arrow::Datum(arrow::MakeNullScalar(
                                                       arrow::float64())),
                                               bounded}));
  }
  KW_ASSIGN_OR_RETURN(auto digits, cast_datum(whole_digits, arrow::int64(), false));
  args.push_back(std::move(digits));
  if (a.size() == 3) {
    KW_ASSIGN_OR_RETURN(auto mode, as_plain_text(a[2]));
    if (mode.type()->id() == arrow::Type::NA) {
      KW_ASSIGN_OR_RETURN(mode, cast_datum(mode, arrow::utf8(), false));
    }
    args.push_back(std::move(mode));
  }
  std::vector<size_t> keys{1};
  if (args.size() == 3) keys.push_back(2);
  return per_distinct_value(
      args, n, keys, out_type,
      [&as_out](const arrow::Datum& x,
                const std::vector<std::shared_ptr<arrow::Scalar>>& k) -> RelResult<arrow::Datum> {
        RoundingMode mode = RoundingMode::kHalfUp;
        if (k.size() == 2) {
          const auto& name = static_cast<const arrow::StringScalar&>(*k[1]);
          const auto named = rounding_mode_named(name.view());
          if (!named) {
            return rel_fail(EngineError::execution(
                "round() mode must be one of " + std::string(rounding_mode_names()) + ", got '" +
                std::string(name.view()) + "'"));
          }
          mode = *named;
        }
        return as_out(round_with_digits(x, static_cast<const arrow::Int64Scalar&>(*k[0]).value,
                                        mode, x.is_scalar() ? 1 : x.length()));
      });
}

RelResult<arrow::Datum> power_body(const std::vector<arrow::Datum>& a, int64_t) {
  const bool ints = arrow::is_integer(a[0].type()->id()) && arrow::is_integer(a[1].type()->id());
  if (ints) {
    KW_ASSIGN_OR_RETURN(auto b, cast_datum(a[0], arrow::int64(), false));
    KW_ASSIGN_OR_RETURN(auto e, cast_datum(a[1], arrow::int64(), false));
    return call_arrow("power_checked", {b, e});
  }
  KW_ASSIGN_OR_RETURN(auto b, cast_datum(a[0], arrow::float64(), false));
  KW_ASSIGN_OR_RETURN(auto e, cast_datum(a[1], arrow::float64(), false));
  return call_arrow("power", {b, e});
}

// Cypher's =~ matches the whole text: the pattern is anchored at both ends.
RelResult<arrow::Datum> regexp_full_match_body(const std::vector<arrow::Datum>& a, int64_t n) {
  return regex_match(a[0], a[1], false, false, true, n);
}

// An empty search text is found before every character and at the end: the replacement goes
// there. The kernel would look for it forever.
RelResult<arrow::Datum> replace_empty(const arrow::Datum& text, std::string_view replacement) {
  const bool scalar = text.is_scalar();
  KW_ASSIGN_OR_RETURN(auto values, to_array(text, scalar ? 1 : text.length()));
  const auto& t = static_cast<const arrow::StringArray&>(*values);
  arrow::StringBuilder b;
  std::string out;
  for (int64_t i = 0; i < t.length(); ++i) {
    if (t.IsNull(i)) {
      REL_ARROW_TRY(b.AppendNull());
      continue;
    }
    const std::string_view v = t.GetView(i);
    out.assign(replacement);
    for (size_t k = 0; k < v.size(); ++k) {
      out.push_back(v[k]);
      const bool last_byte = k + 1 == v.size() || (static_cast<unsigned char>(v[k + 1]) & 0xC0) != 0x80;
      if (last_byte) out.append(replacement);
    }
    REL_ARROW_TRY(b.Append(out));
  }
  std::shared_ptr<arrow::Array> result;
  REL_ARROW_TRY(b.Finish(&result));
  if (!scalar) return arrow::Datum(result);
  auto one = result->GetScalar(0);
  if (!one.ok()) return rel_fail(from_arrow_status(one.status()));
  return arrow::Datum(*one);
}

// A text in Arrow's long or view layout as the plain one the text kernels here read; anything
// else as it is.
RelResult<arrow::Datum> as_plain_text(const arrow::Datum& value) {
  const auto id = value.type()->id();
  if (id != arrow::Type::LARGE_STRING && id != arrow::Type::STRING_VIEW) return value;
  auto cast = cp::Cast(value, arrow::utf8());
  if (!cast.ok()) return rel_fail(from_arrow_status(cast.status()));
  return *cast;
}

RelResult<arrow::Datum> replace_body(const std::vector<arrow::Datum>& given, int64_t n) {
  std::vector<arrow::Datum> a;
  for (const auto& arg : given) {
    KW_ASSIGN_OR_RETURN(auto plain, as_plain_text(arg));
    a.push_back(std::move(plain));
  }
  // Texts only: a number's printed form is no text to search, nor one to search for.
  for (const auto& arg : a) {
    if (arg.type()->id() != arrow::Type::STRING) {
      return rel_fail(EngineError::plan("replace() takes texts, got " + value_kind_name(*arg.type())));
    }
  }
  return per_distinct_value(
      a, n, {1, 2}, arrow::utf8(),
      [](const arrow::Datum& text,
         const std::vector<std::shared_ptr<arrow::Scalar>>& k) -> RelResult<arrow::Datum> {
        const auto& search = static_cast<const arrow::StringScalar&>(*k[0]);
        const auto& replacement = static_cast<const arrow::StringScalar&>(*k[1]);
        if (search.value->size() == 0) return replace_empty(text, replacement.view());
        cp::ReplaceSubstringOptions opts(std::string(search.view()), std::string(replacement.view()));
        return call_arrow("replace_substring", {text}, &opts);
      });
}

RelResult<arrow::Datum> to_date_body(const std::vector<arrow::Datum>& a, int64_t) {
  return cast_datum(a[0], arrow::date32(), false);
}

// substr(text, start[, length]) with a one-based start.
RelResult<arrow::Datum> substr_body(const std::vector<arrow::Datum>& a, int64_t n) {
  KW_ASSIGN_OR_RETURN(auto text_d, cast_datum(a[0], arrow::utf8(), false));
  KW_ASSIGN_OR_RETURN(auto text, to_array(text_d, n));
  KW_ASSIGN_OR_RETURN(auto start_d, cast_datum(a[1], arrow::int64(), false));
  KW_ASSIGN_OR_RETURN(auto start, to_array(start_d, n));
  std::shared_ptr<arrow::Array> len;
  if (a.size() > 2) {
    KW_ASSIGN_OR_RETURN(auto len_d, cast_datum(a[2], arrow::int64(), false));
    KW_ASSIGN_OR_RETURN(len, to_array(len_d, n));
  }
  const auto& t = static_cast<const arrow::StringArray&>(*text);
  const auto& s = static_cast<const arrow::Int64Array&>(*start);
  const auto* l = static_cast<const arrow::Int64Array*>(len.get());
  arrow::StringBuilder b;
  for (int64_t i = 0; i < t.length(); ++i) {
    if (t.IsNull(i) || s.IsNull(i) || (l && l->IsNull(i))) {
      REL_ARROW_TRY(b.AppendNull());
      continue;
    }
    const std::string_view v = t.GetView(i);
    // Code point offsets.
    std::vector<size_t> cps;
    for (size_t k = 0; k < v.size(); ++k) {
      if ((static_cast<unsigned char>(v[k]) & 0xC0) != 0x80) cps.push_back(k);
    }
    cps.push_back(v.size());
    const int64_t count = static_cast<int64_t>(cps.size()) - 1;
    int64_t from = s.Value(i);  // one-based
    if (l && l->Value(i) < 0) {
      return rel_fail(EngineError::execution("negative substring length not allowed"));
    }
    // Exclusive, without overflow: a length past the end (the largest integer, say) takes the
    // rest of the text.
    const __int128 end = l ? static_cast<__int128>(from) + l->Value(i) : count + 1;
    int64_t to = static_cast<int64_t>(std::min<__int128>(end, count + 1));
    from = std::max<int64_t>(from, 1);
    to = std::min<int64_t>(to, count + 1);
    if (to <= from) {
      REL_ARROW_TRY(b.Append(""));
    } else {
      REL_ARROW_TRY(b.Append(v.substr(cps[from - 1], cps[to - 1] - cps[from - 1])));
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return arrow::Datum(out);
}

// string_to_array(text, delimiter, null_text): substrings equal to null_text become nulls.
RelResult<arrow::Datum> string_to_array_body(const std::vector<arrow::Datum>& a, int64_t n) {
  const arrow::Datum& subject = a[0];
  KW_ASSIGN_OR_RETURN(auto td, cast_datum(subject, arrow::utf8(), false));
  KW_ASSIGN_OR_RETURN(auto text, to_array(td, n));
  KW_ASSIGN_OR_RETURN(auto dd, cast_datum(a[1], arrow::utf8(), false));
  KW_ASSIGN_OR_RETURN(auto delim, to_array(dd, n));
  std::shared_ptr<arrow::Array> null_text;
  if (a.size() > 2) {
    KW_ASSIGN_OR_RETURN(auto nd, cast_datum(a[2], arrow::utf8(), false));
    KW_ASSIGN_OR_RETURN(null_text, to_array(nd, n));
  }
  const auto& t = static_cast<const arrow::StringArray&>(*text);
  const auto& d = static_cast<const arrow::StringArray&>(*delim);
  const auto* nt = static_cast<const arrow::StringArray*>(null_text.get());
  arrow::StringBuilder values;
  std::vector<int32_t> offsets{0};
  std::vector<bool> valid;
  int32_t count = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (t.IsNull(i)) {
      offsets.push_back(count);
      valid.push_back(false);
      continue;
    }
    const std::string_view s = t.GetView(i);
    std::vector<std::string_view> parts;
    if (d.IsNull(i)) {
      for (size_t k = 0; k < s.size(); ++k) parts.push_back(s.substr(k, 1));
    } else if (d.GetView(i).empty()) {
      if (!s.empty()) parts.push_back(s);
    } else if (!s.empty()) {
      const std::string_view sep = d.GetView(i);
      size_t start = 0;
      while (true) {
        const size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
          parts.push_back(s.substr(start));
          break;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + sep.size();
      }
    }
    for (const auto& p : parts) {
      if (nt && nt->IsValid(i) && nt->GetView(i) == p) {
        REL_ARROW_TRY(values.AppendNull());
      } else {
        REL_ARROW_TRY(values.Append(p));
      }
      ++count;
    }
    offsets.push_back(count);
    valid.push_back(true);
  }
  std::shared_ptr<arrow::Array> v;
  REL_ARROW_TRY(values.Finish(&v));
  arrow::Int32Builder ob;
  REL_ARROW_TRY(ob.AppendValues(offsets));
  std::shared_ptr<arrow::Array> off;
  REL_ARROW_TRY(ob.Finish(&off));
  arrow::TypedBufferBuilder<bool> vb;
  int64_t nulls = 0;
  for (bool x : valid) {
    REL_ARROW_TRY(vb.Append(x));
    nulls += !x;
  }
  std::shared_ptr<arrow::Buffer> bitmap;
  REL_ARROW_TRY(vb.Finish(&bitmap));
  return arrow::Datum(std::make_shared<arrow::ListArray>(text_list_type(), n,
                                                         off->data()->buffers[1], v,
                                                         nulls ? bitmap : nullptr, nulls));
}

RelResult<arrow::Datum> left_right_body(const std::vector<arrow::Datum>& a, int64_t n, bool left) {
  KW_ASSIGN_OR_RETURN(auto text_d, cast_datum(a[0], arrow::utf8(), false));
  KW_ASSIGN_OR_RETURN(auto text, to_array(text_d, n));
  KW_ASSIGN_OR_RETURN(auto k_d, cast_datum(a[1], arrow::int64(), false));
  KW_ASSIGN_OR_RETURN(auto k, to_array(k_d, n));
  const auto& t = static_cast<const arrow::StringArray&>(*text);
  const auto& c = static_cast<const arrow::Int64Array&>(*k);
  arrow::StringBuilder b;
  for (int64_t i = 0; i < t.length(); ++i) {
    if (t.IsNull(i) || c.IsNull(i)) {
      REL_ARROW_TRY(b.AppendNull());
      continue;
    }
    const std::string_view v = t.GetView(i);
    std::vector<size_t> cps;
    for (size_t j = 0; j < v.size(); ++j) {
      if ((static_cast<unsigned char>(v[j]) & 0xC0) != 0x80) cps.push_back(j);
    }
    cps.push_back(v.size());
    const int64_t count = static_cast<int64_t>(cps.size()) - 1;
    int64_t want = c.Value(i);
    if (want < 0) want = std::max<int64_t>(count + want, 0);
    want = std::min(want, count);
    if (left) {
      REL_ARROW_TRY(b.Append(v.substr(0, cps[want])));
    } else {
      REL_ARROW_TRY(b.Append(v.substr(cps[count - want])));
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return arrow::Datum(out);
}

// named_struct('a', x, 'b', y): names must be constant texts.
class NamedStruct final : public ScalarFunction {
 public:
  std::string name() const override { return "named_struct"; }
  const Signature& signature() const override { return sig_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes&) const override {
    return rel_fail(EngineError::internal("named_struct is typed from its argument fields"));
  }
  RelResult<std::shared_ptr<arrow::Field>> return_field_for_call(
      const std::vector<Expr>& args, const Fields& fields) const override {
    if (args.size() % 2 != 0 || args.empty()) {
      return rel_fail(EngineError::plan("named_struct requires an even number of arguments, got " +
                                        std::to_string(args.size())));
    }
    arrow::FieldVector children;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      const auto* l = args[i].as<Literal>();
      if (!l || !l->value->is_valid || (l->value->type->id() != arrow::Type::STRING &&
                                        l->value->type->id() != arrow::Type::LARGE_STRING)) {
        return rel_fail(EngineError::plan("named_struct field names must be constant texts"));
      }
      children.push_back(fields[i + 1]->WithName(l->value->ToString()));
    }
    return arrow::field("named_struct", arrow::struct_(children), false);
  }
  RelResult<arrow::Datum> invoke(const ScalarFunctionArgs& a) const override {
    if (a.args.size() % 2 != 0) {
      return rel_fail(EngineError::plan("named_struct requires an even number of arguments"));
    }
    std::vector<std::shared_ptr<arrow::Array>> children;
    std::vector<std::shared_ptr<arrow::Field>> fields;
    const auto& rt = a.return_field->type();
    for (size_t i = 0; i + 1 < a.args.size(); i += 2) {
      KW_ASSIGN_OR_RETURN(auto arr, to_array(a.args[i + 1], a.num_rows));
      children.push_back(arr);
      fields.push_back(rt->field(static_cast<int>(i / 2)));
    }
    auto r = arrow::StructArray::Make(children, fields);
    if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
    return arrow::Datum(*r);
  }

 private:
  Signature sig_ = Signature::any(2);
};

// get_field(struct, 'name').
class GetField final : public ScalarFunction {
 public:
  std::string name() const override { return "get_field"; }
  const Signature& signature() const override { return sig_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes&) const override {
    return rel_fail(EngineError::internal("get_field is typed from its call expression"));
  }
  RelResult<std::shared_ptr<arrow::Field>> return_field_for_call(
      const std::vector<Expr>& args, const Fields& fields) const override {
    const auto* l = args.size() == 2 ? args[1].as<Literal>() : nullptr;
    if (!l || !l->value->is_valid) {
      return rel_fail(EngineError::plan("get_field requires a constant field name"));
    }
    const std::string key = l->value->ToString();
    const auto& type = fields[0]->type();
    if (type->id() == arrow::Type::NA) return arrow::field(key, arrow::null(), true);
    if (type->id() != arrow::Type::STRUCT) {
      return rel_fail(EngineError::plan("get_field requires a struct, got " + value_kind_name(*type)));
    }
    const auto child = static_cast<const arrow::StructType&>(*type).GetFieldByName(key);
    // A key a map does not hold reads as null, as a missing property does.
    if (!child) return arrow::field(key, arrow::null(), true);
    return child->WithNullable(child->nullable() || fields[0]->nullable());
  }
  RelResult<arrow::Datum> invoke(const ScalarFunctionArgs& a) const override {
    KW_ASSIGN_OR_RETURN(auto name, constant_text(a.args[1], "get_field"));
    if (a.args[0].type()->id() == arrow::Type::NA) {
      return null_datum(a.return_field->type(), a.num_rows);
    }
    KW_ASSIGN_OR_RETURN(auto arr, to_array(a.args[0], a.num_rows));
    if (arr->type_id() != arrow::Type::STRUCT) {
      return rel_fail(EngineError::execution("get_field requires a struct, got " +
                                             type_display(*arr->type())));
    }
    const auto& s = static_cast<const arrow::StructArray&>(*arr);
    const int idx = s.struct_type()->GetFieldIndex(name);
    if (idx < 0) return null_datum(a.return_field->type(), a.num_rows);
    auto r = s.GetFlattenedField(idx);
    if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
    return arrow::Datum(*r);
  }

 private:
  Signature sig_ = Signature::exact(2);
};

}  // namespace

// The texts among `values`, null where a row holds anything else: a pattern matches texts
// only, and a number is no pattern. A column of values of mixed kinds (a struct whose
// `__het_tag` names the field holding each row's value) gives the rows that hold a text. A
// stored column names its fields by position (`__het_value_<tag>`, of whatever kinds it holds),
// so the field a row's tag selects is read first, as when a value is decoded.
RelResult<arrow::Datum> texts_only(const arrow::Datum& given, int64_t n) {
  KW_ASSIGN_OR_RETURN(const arrow::Datum values, as_plain_text(given));
  const auto& type = *values.type();
  if (type.id() == arrow::Type::STRING) return values;
  const auto nulls = [&]() -> RelResult<arrow::Datum> {
    if (values.is_scalar()) return arrow::Datum(arrow::MakeNullScalar(arrow::utf8()));
    auto all_null = arrow::MakeArrayOfNull(arrow::utf8(), values.length());
    if (!all_null.ok()) return rel_fail(from_arrow_status(all_null.status()));
    return arrow::Datum(*all_null);
  };
  if (!is_mixed_value_type(type)) return nulls();
  // The rows holding a text, wherever the column's form keeps them.
  KW_ASSIGN_OR_RETURN(auto kinds, mixed_values_by_kind(values, values.is_scalar() ? 1 : n));
  for (const auto& kind : kinds) {
    if (kind.values.type()->id() == arrow::Type::STRING) return kind.values;
  }
  return nulls();
}

RelResult<arrow::Datum> regex_match(const arrow::Datum& text, const arrow::Datum& pattern, bool icase,
                                    bool negate, bool full, int64_t n) {
  KW_ASSIGN_OR_RETURN(auto subject, texts_only(text, n));
  KW_ASSIGN_OR_RETURN(auto expression, texts_only(pattern, n));
  std::vector<arrow::Datum> args{subject, expression};
  return per_distinct_value(
      args, n, {1}, arrow::boolean(),
      [icase, negate, full](const arrow::Datum& subject,
                            const std::vector<std::shared_ptr<arrow::Scalar>>& k) -> RelResult<arrow::Datum> {
        const std::string p(static_cast<const arrow::StringScalar&>(*k[0]).view());
        cp::MatchSubstringOptions opts(full ? "^(?:" + p + ")$" : p, icase);
        auto matched = call_arrow("match_substring_regex", {subject}, &opts);
        // The pattern as written: the anchors around it are ours.
        if (!matched) return rel_fail(EngineError::execution("invalid regular expression `" + p + "`"));
        auto m = std::move(*matched);
        if (negate) return call_arrow("invert", {m});
        return m;
      });
}

std::vector<std::shared_ptr<const ScalarFunction>> builtin_math_string_functions() {
  const auto f64 = arrow::float64();
  const auto i64 = arrow::int64();
  const auto utf8 = arrow::utf8();
  std::vector<std::shared_ptr<const ScalarFunction>> out;
  auto add = [&](std::string name, Signature sig, std::shared_ptr<arrow::DataType> null_as, Body body,
                 std::shared_ptr<arrow::DataType> fixed = nullptr, WrittenArguments takes = {}) {
    out.push_back(std::make_shared<KernelFunction>(std::move(name), sig, std::move(null_as),
                                                   std::move(body), std::move(fixed), takes));
  };
  add("abs", Signature::exact(1), i64, numbers_only(unary("abs_checked")));
  add("ceil", Signature::exact(1), f64, numbers_only(unary_float("ceil")));
  add("floor", Signature::exact(1), f64, numbers_only(unary_float("floor")));
  add("trunc", Signature::exact(1), f64, numbers_only(unary_float("trunc")));
  add("sqrt", Signature::exact(1), f64, numbers_only(unary_float("sqrt")));
  add("exp", Signature::exact(1), f64, numbers_only(unary_float("exp")));
  add("ln", Signature::exact(1), f64, numbers_only(unary_float("ln")));
  add("log10", Signature::exact(1), f64, numbers_only(unary_float("log10")));
  add("log2", Signature::exact(1), f64, numbers_only(unary_float("log2")));
  add("sin", Signature::exact(1), f64, numbers_only(unary_float("sin")));
  add("cos", Signature::exact(1), f64, numbers_only(unary_float("cos")));
  add("tan", Signature::exact(1), f64, numbers_only(unary_float("tan")));
  add("asin", Signature::exact(1), f64, numbers_only(unary_float("asin")));
  add("acos", Signature::exact(1), f64, numbers_only(unary_float("acos")));
  add("atan", Signature::exact(1), f64, numbers_only(unary_float("atan")));
  add("signum", Signature::exact(1), f64, numbers_only(unary_float("sign")));
  add("log", Signature::any(1), f64, numbers_only(log_body));
  add("round", Signature::any(1), f64, numbers_only(round_body, 2), nullptr, leading_numbers(2));
  add("power", Signature::exact(2), f64, numbers_only(power_body));
  add("random", Signature::exact(0, Volatility::kVolatile), f64, random_body, f64);
  add("upper", Signature::exact(1), utf8, case_mapping(true), nullptr, "t");
  add("lower", Signature::exact(1), utf8, case_mapping(false), nullptr, "t");
  add("reverse", Signature::exact(1), utf8, string_unary("utf8_reverse"), nullptr, "t");
  add("btrim", Signature::any(1), utf8, trim("utf8_trim_whitespace", "utf8_trim"), nullptr, "t");
  add("ltrim", Signature::any(1), utf8, trim("utf8_ltrim_whitespace", "utf8_ltrim"), nullptr, "t");
  add("rtrim", Signature::any(1), utf8, trim("utf8_rtrim_whitespace", "utf8_rtrim"), nullptr, "t");
  add("character_length", Signature::exact(1), utf8, string_unary("utf8_length"), nullptr, "t");
  add("replace", Signature::exact(3), utf8, replace_body, nullptr, "t");
  // split() is given a third argument of its own, which the query never wrote.
  add("string_to_array", Signature::any(2), utf8, string_to_array_body, text_list_type(),
      WrittenArguments("t", 2));
  add("regexp_full_match", Signature::exact(2), utf8, regexp_full_match_body, arrow::boolean());
  add("concat", Signature::any(0), utf8, concat_body, utf8);
  add("to_date", Signature::exact(1), utf8, to_date_body, arrow::date32());
  add("coalesce", Signature::any(1), arrow::null(), coalesce_body);
  add("substr", Signature::any(2), utf8, substr_body, utf8, "ti");
  add("left", Signature::exact(2), utf8,
      [](const std::vector<arrow::Datum>& a, int64_t n) { return left_right_body(a, n, true); },
      utf8, "ti");
  add("right", Signature::exact(2), utf8,
      [](const std::vector<arrow::Datum>& a, int64_t n) { return left_right_body(a, n, false); },
      utf8, "ti");
  out.push_back(std::make_shared<NamedStruct>());
  out.push_back(std::make_shared<GetField>());
  return out;
}

}  // namespace kw::relational
