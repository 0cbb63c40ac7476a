#include "rel/expr/builtin_calls.h"

#include <arrow/api.h>

#include <algorithm>
#include <functional>

#include "rel/expr/expr_builders.h"
#include "rel/expr/list_index.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/expr/path_nodes.h"
#include "rel/functions/loop_list_function.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_temporal_clock_function(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const auto dot = lower.find('.');
  if (dot == std::string::npos) return false;
  const std::string_view family = std::string_view(lower).substr(0, dot);
  const std::string_view rest = std::string_view(lower).substr(dot + 1);
  const bool temporal = family == "date" || family == "time" || family == "datetime" ||
                        family == "localtime" || family == "localdatetime";
  return temporal && (rest == "realtime" || rest == "statement" || rest == "transaction");
}

std::shared_ptr<arrow::Scalar> typed_null_for_temporal_function(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const std::string family = lower.substr(0, lower.find('.'));
  auto null_row = [](auto build, auto tag) -> std::shared_ptr<arrow::Scalar> {
    const std::optional<decltype(tag)> row;
    auto array = build(std::span(&row, 1));
    if (!array) return std::make_shared<arrow::NullScalar>();
    auto scalar = (*array)->GetScalar(0);
    return scalar.ok() ? *scalar : std::make_shared<arrow::NullScalar>();
  };
  if (family == "date") return null_row(build_date_struct_array, int64_t{});
  if (family == "time") return time_literal_scalar(std::nullopt);
  if (family == "datetime") return datetime_literal_scalar(std::nullopt);
  if (family == "duration") return duration_literal_scalar(std::nullopt);
  if (family == "localdatetime") {
    return null_row(build_local_datetime_struct_array, LocalDateTimeValue{});
  }
  if (family == "localtime") {
    return arrow::MakeNullScalar(arrow::time64(arrow::TimeUnit::NANO));
  }
  return std::make_shared<arrow::NullScalar>();
}

bool is_single_null_argument(const LowerContext& ctx, const std::vector<ir::ExprId>& args) {
  if (args.size() != 1) return false;
  const auto* lit = ctx.arena[args[0]].get_if<ir::IrExpr::Literal>();
  return lit != nullptr && std::holds_alternative<ir::LiteralValue::Null>(lit->value.value);
}

namespace {

std::vector<Expr> first(std::vector<Expr>& args, size_t n) {
  return std::vector<Expr>(std::make_move_iterator(args.begin()),
                           std::make_move_iterator(args.begin() + static_cast<ptrdiff_t>(n)));
}

using Built = std::optional<LowerResult<Expr>>;
using Row = std::function<Built(const LowerContext&, std::vector<Expr>&)>;

struct TableRow {
  std::string_view name;
  // Positional arguments the row reads. The binder refuses a count a function does not take
  // (function_names.cpp), so only the engine's own calls reach a row with another count.
  size_t takes;
  // The argument counts accepted.
  size_t min_count;
  size_t max_count;
  Row build;
};

constexpr size_t kAny = static_cast<size_t>(-1);

Built simple(std::string_view engine_name, std::vector<Expr> args) {
  return call_builtin_fn(engine_name, std::move(args));
}

// The engine built-in over the first `k` arguments, or over all of them when `k` is kAny.
Row engine(std::string_view engine_name, size_t k = kAny) {
  return [engine_name, k](const LowerContext&, std::vector<Expr>& a) {
    return simple(engine_name, k == kAny ? std::move(a) : first(a, k));
  };
}

bool is_het_operand(const LowerContext& ctx, const Expr& e) {
  const auto t = lowered_expr_type(ctx, e);
  return t && is_het_value_type(t.get());
}

// A numeric built-in of the engine over the first `k` arguments (all when kAny). An argument
// whose kind is known only per row (a heterogeneous value) is read as Float64 row by row first,
// failing on a value that is not a number, since the engine's kernels need one type at planning.
// Arguments past the first `numbers` are not numbers (round()'s mode) and go as they are.
Row numeric(std::string_view cypher_name, std::string_view engine_name, size_t k = kAny,
            size_t numbers = kAny) {
  return [cypher_name, engine_name, k, numbers](const LowerContext& ctx,
                                                std::vector<Expr>& a) -> Built {
    std::vector<Expr> args = k == kAny ? std::move(a) : first(a, k);
    for (size_t i = 0; i < args.size() && i < numbers; ++i) {
      auto& arg = args[i];
      if (!is_het_operand(ctx, arg)) continue;
      auto number = call_registered("cypher_numeric_argument",
                                    {std::move(arg), relational::lit_str(std::string(cypher_name))});
      if (!number) return lower_fail(number.error());
      arg = std::move(*number);
    }
    return simple(engine_name, std::move(args));
  };
}

// A list operand whose kind is known only per row, walked as the list each row holds: a null
// row stays null, and a row of another kind is refused in the words `operation` (the engine's
// list operation under the call) refuses that kind written out in.
void walk_as_list(const LowerContext& ctx, Expr& list, const char* operation) {
  if (is_het_operand(ctx, list)) {
    list = relational::call(list_operand_function(operation), {std::move(list)});
  }
}

// The bounds of a slice (every argument after the list) read as integers row by row where their
// kind is known only per row: the slice's index arithmetic needs one integer type at planning.
LowerResult<bool> slice_bounds(const LowerContext& ctx, std::vector<Expr>& a) {
  walk_as_list(ctx, a[0], "a list slice");
  for (size_t i = 1; i < a.size(); ++i) {
    if (!is_het_operand(ctx, a[i])) continue;
    KW_ASSIGN_OR_RETURN(a[i], call_registered("cypher_slice_bound", {std::move(a[i])}));
  }
  return true;
}

// The library's Cypher function over the first argument.
Row library(std::string_view cypher_name) {
  return [cypher_name](const LowerContext&, std::vector<Expr>& a) -> Built {
    return call_registered(cypher_name, first(a, 1));
  };
}

Built path_fixed_length(std::vector<Expr>& args) {
  const auto* column = args[0].as<relational::Column>();
  if (column == nullptr) return std::nullopt;
  return relational::case_when(
      std::nullopt,
      {{edge_uuid_present(column->flat_name()),
        relational::lit(std::make_shared<arrow::UInt64Scalar>(1))}},
      relational::lit_null(arrow::uint64()));
}

Built path_struct(std::vector<Expr>& args) {
  auto value = call_builtin_fn("named_struct", {relational::lit_str("nodes"), args[0],
                                                relational::lit_str("relationships"), args[1]});
  if (!value) return lower_fail(value.error());
  return case_when_else(relational::is_not_null(args[0]), std::move(*value));
}

Built abs(const LowerContext& ctx, std::vector<Expr>& a) {
  // A per-row value keeps an integer an integer, so the result is per-row too.
  if (is_het_operand(ctx, a[0])) return call_registered("cypher_abs", first(a, 1));
  return simple("abs", first(a, 1));
}

Built sign(const LowerContext& ctx, std::vector<Expr>& a) {
  auto s = numeric("sign", "signum", 1)(ctx, a);
  if (!s || !*s) return s;
  // NaN has no sign; a plain cast would turn it into the smallest integer.
  Expr nan = relational::binary(**s, relational::Operator::kNotEq, **s);
  return relational::case_when(std::nullopt, {{std::move(nan), relational::lit_i64(0)}},
                               relational::cast(std::move(**s), arrow::int64()));
}

// The length of a path value (one taken from a list, not a path variable) is the number of
// its relationships.
Built length(const LowerContext& ctx, std::vector<Expr>& a) {
  const auto t = lowered_expr_type(ctx, a[0]);
  // A user's map with a key `relationships` is no path.
  if (t && t->id() == arrow::Type::STRUCT && !is_user_map_type(*t) &&
      static_cast<const arrow::StructType&>(*t).GetFieldByName("relationships") != nullptr) {
    auto relationships =
        call_builtin_fn("get_field", {std::move(a[0]), relational::lit_str("relationships")});
    if (!relationships) return lower_fail(relationships.error());
    return simple("array_length", {std::move(*relationships)});
  }
  // Said for length() itself: the list length under it would name size().
  if (t && t->id() == arrow::Type::STRUCT && !is_het_value_type(t.get())) {
    return lower_fail(LowerError::invalid_argument_type("length() requires a path or a list"));
  }
  // A path among values of mixed kinds is no list to walk: its rows count its relationships.
  if (t && has_het_value_fields(*t) &&
      std::ranges::any_of(het_value_variant_types(t),
                          [](const auto& member) { return is_path_type(*member); })) {
    return call_registered("cypher_length_of_value", first(a, 1));
  }
  walk_as_list(ctx, a[0], "size()");
  return simple("array_length", first(a, 1));
}

Built element_at(const LowerContext& ctx, std::vector<Expr>& a, int64_t position) {
  walk_as_list(ctx, a[0], "a list index");
  return simple("array_element", {std::move(a[0]), relational::lit_i64(position)});
}

// One row per name; `build` reads the arguments after the count checks.
const std::vector<TableRow>& table() {
  using Args = std::vector<Expr>;
  using Ctx = LowerContext;
  static const std::vector<TableRow> kRows = {
      {"abs", 1, 0, kAny, [](const Ctx& ctx, Args& a) { return abs(ctx, a); }},
      {"ceil", 1, 0, kAny, numeric("ceil", "ceil", 1)},
      {"floor", 1, 0, kAny, numeric("floor", "floor", 1)},
      {"sqrt", 1, 0, kAny, numeric("sqrt", "sqrt", 1)},
      {"exp", 1, 0, kAny, numeric("exp", "exp", 1)},
      // One argument is the natural logarithm; two are a base and a value.
      {"log", 1, 1, 1, numeric("log", "ln", 1)},
      {"log", 2, 2, kAny, numeric("log", "log", 2)},
      {"log10", 1, 0, kAny, numeric("log10", "log10", 1)},
      {"power", 2, 0, kAny, numeric("power", "power", 2)},
      {"round", 0, 0, kAny, numeric("round", "round", kAny, 2)},
      {"rand", 0, 0, 0, engine("random")},
      {"sign", 1, 1, 1, [](const Ctx& ctx, Args& a) { return sign(ctx, a); }},
      {"upper", 1, 0, kAny, engine("upper", 1)},
      {"toupper", 1, 0, kAny, engine("upper", 1)},
      {"lower", 1, 0, kAny, engine("lower", 1)},
      {"tolower", 1, 0, kAny, engine("lower", 1)},
      {"trim", 0, 0, kAny, engine("btrim")},
      {"ltrim", 0, 0, kAny, engine("ltrim")},
      {"rtrim", 0, 0, kAny, engine("rtrim")},
      {"replace", 3, 0, kAny, engine("replace", 3)},
      {"concat", 0, 0, kAny, engine("concat")},
      {"string.concat", 0, 0, kAny, engine("concat")},
      {"char_length", 1, 0, kAny, engine("character_length", 1)},
      {"character_length", 1, 0, kAny, engine("character_length", 1)},
      {"split", 2, 2, 2,
       [](const Ctx&, Args& a) {
         a.push_back(relational::lit_null(arrow::utf8()));
         return simple("string_to_array", std::move(a));
       }},
      {"substring", 2, 2, 3,
       [](const Ctx&, Args& a) -> Built { return lower_substring(std::move(a)); }},
      {"coalesce", 1, 1, kAny, engine("coalesce")},
      {"length", 1, 0, kAny, [](const Ctx& ctx, Args& a) { return length(ctx, a); }},
      {"size", 1, 0, kAny, library("cypher_size")},
      {"head", 1, 0, kAny, [](const Ctx& ctx, Args& a) { return element_at(ctx, a, 1); }},
      {"last", 1, 0, kAny, [](const Ctx& ctx, Args& a) { return element_at(ctx, a, -1); }},
      {"tail", 1, 1, 1,
       [](const Ctx& ctx, Args& a) {
         walk_as_list(ctx, a[0], "tail()");
         return simple("array_pop_front", first(a, 1));
       }},
      {"range", 2, 2, 3,
       [](const Ctx&, Args& a) -> Built {
         if (a.size() == 2) a.push_back(relational::lit_i64(1));
         return call_registered("cypher_range", std::move(a));
       }},
      {"type", 1, 0, kAny, library("cypher_relationship_type")},
      {"tostring", 1, 0, kAny, library("cypher_to_string")},
      {"tointeger", 1, 0, kAny, library("cypher_to_integer")},
      {"tofloat", 1, 0, kAny, library("cypher_to_float")},
      {"toboolean", 1, 0, kAny, library("cypher_to_boolean")},
      {"_subscript", 2, 0, kAny,
       [](const Ctx&, Args& a) {
         return simple("array_element", {std::move(a[0]), lower_list_index(std::move(a[1]))});
       }},
      {"_slice", 3, 0, kAny,
       [](const Ctx& ctx, Args& a) -> Built {
         KW_TRY(slice_bounds(ctx, a));
         return lower_list_slice(std::move(a[0]), std::move(a[1]), std::move(a[2]));
       }},
      {"_slice_from_start", 2, 0, kAny,
       [](const Ctx& ctx, Args& a) -> Built {
         KW_TRY(slice_bounds(ctx, a));
         return lower_list_slice(std::move(a[0]), std::nullopt, std::move(a[1]));
       }},
      {"_slice_to_end", 2, 0, kAny,
       [](const Ctx& ctx, Args& a) -> Built {
         KW_TRY(slice_bounds(ctx, a));
         return lower_list_slice(std::move(a[0]), std::move(a[1]), std::nullopt);
       }},
      {"_path_struct", 2, 0, kAny, [](const Ctx&, Args& a) { return path_struct(a); }},
      {"_path_nodes", 2, 0, kAny,
       [](const Ctx& ctx, Args& a) -> Built {
         return lower_path_nodes(ctx, std::move(a[0]), std::move(a[1]));
       }},
      {"_path_fixed_length", 1, 0, kAny, [](const Ctx&, Args& a) { return path_fixed_length(a); }},
  };
  return kRows;
}

}  // namespace

std::optional<LowerResult<Expr>> lower_builtin_call(const LowerContext& ctx,
                                                    std::string_view name,
                                                    std::vector<Expr> args) {
  const std::string lower = ascii_lower(name);
  for (const auto& row : table()) {
    if (row.name != lower) continue;
    if (args.size() < row.takes || args.size() < row.min_count ||
        (row.max_count != kAny && args.size() > row.max_count)) {
      continue;
    }
    return row.build(ctx, args);
  }
  return std::nullopt;
}

}  // namespace kw::rel
