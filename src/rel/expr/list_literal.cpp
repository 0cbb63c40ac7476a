/*
 * Turns a list written in a statement into one Arrow list value when its items are constants, and
 * into a call that builds the list per row otherwise. Folding starts by reducing each item to a
 * scalar, then tries one item type, joined list types, merged maps and finally a heterogeneous
 * list, in that order. In the folding code a null pointer means that a road does not fit, not that
 * the query is wrong, so the caller goes on to the next one. A Cypher null is different: it is a
 * scalar that holds no value.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>

#include "rel/expr/expr_lowerers.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/expr/value_shapes.h"
#include "rel/values/het_arrays.h"
#include "rel/values/list_values.h"
#include "rel/values/map_mark.h"
#include "rel/values/map_values.h"
#include "relational/expr_typing.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;

// Works by recursion: a literal gives its own value, and a map or struct call folds only if its
// values fold. Arguments alternate between name and value, as in ('a', 1, 'b', 2), so an odd count
// is refused. One name that is not a valid string literal, or one value that is not constant,
// gives up the whole expression.
std::shared_ptr<arrow::Scalar> fold_constant_struct(const Expr& e) {
  if (const auto* l = e.as<relational::Literal>()) return l->value;
  const auto* call = e.as<relational::ScalarFunctionExpr>();
  const bool user_map = call != nullptr && call->func->name() == "cypher_map";
  if (call == nullptr || (!user_map && call->func->name() != "named_struct") ||
      call->args.size() % 2 != 0) {
    return nullptr;
  }
  std::vector<MapEntry> entries;
  for (size_t i = 0; i < call->args.size(); i += 2) {
    const auto* name = call->args[i].as<relational::Literal>();
    if (name == nullptr || name->value->type->id() != arrow::Type::STRING ||
        !name->value->is_valid) {
      return nullptr;
    }
    auto value = fold_constant_struct(call->args[i + 1]);
    // Only a missing pointer stops here. A constant null is a scalar and stays in the map as the
    // key's value.
    if (!value) return nullptr;
    entries.emplace_back(std::string(static_cast<const arrow::StringScalar&>(*name->value).view()),
                         std::move(value));
  }
  return struct_scalar_from_entries(entries, user_map);
}

namespace {

// Expects values already brought to `item_type`; the callers do that before they come here.
std::shared_ptr<arrow::Scalar> list_scalar(const std::shared_ptr<arrow::DataType>& item_type,
                                           const arrow::ScalarVector& values) {
  if (auto nested = list_of_list_scalars(values, item_type)) return nested;
  std::unique_ptr<arrow::ArrayBuilder> builder;
  if (!arrow::MakeBuilder(arrow::default_memory_pool(), item_type, &builder).ok()) return nullptr;
  bool built = true;
  for (const auto& v : values) {
    const arrow::Status st = v->is_valid ? builder->AppendScalar(*v) : builder->AppendNull();
    if (!st.ok()) {
      built = false;
      break;
    }
  }
  if (built) {
    // With no values the loop above does nothing and the result is an empty list of `item_type`.
    auto array = builder->Finish();
    if (!array.ok()) return nullptr;
    return std::make_shared<arrow::ListScalar>(*array);
  }
  // Arrow's builders append no value that holds a list of nulls (a map of `[null]`): the items
  // are joined as one-row arrays instead.
  arrow::ArrayVector parts;
  for (const auto& v : values) {
    auto one = v->is_valid ? arrow::MakeArrayFromScalar(*v, 1) : arrow::MakeArrayOfNull(item_type, 1);
    if (!one.ok()) return nullptr;
    parts.push_back(std::move(*one));
  }
  // Concatenate refuses an empty vector of arrays, so that case ends here.
  if (parts.empty()) return nullptr;
  auto joined = arrow::Concatenate(parts);
  if (!joined.ok()) return nullptr;
  return std::make_shared<arrow::ListScalar>(*joined);
}

}  // namespace

namespace {

// `value` as a value of `type`, a widening of its own type.
std::shared_ptr<arrow::Scalar> conformed(const std::shared_ptr<arrow::Scalar>& value,
                                         const std::shared_ptr<arrow::DataType>& type) {
  // Exactly: a key some maps lack carries a mark the value of a map holding it has not.
  if (value->type->Equals(*type, /*check_metadata=*/true)) return value;
  // Nulls leave before the kinds are told apart, so the list and struct code below reads only
  // values that are there. What is neither equal in type, null nor bound for a list is read as a
  // struct, so callers may pass only such widenings.
  if (scalar_is_null(*value)) return arrow::MakeNullScalar(type);
  if (type->id() == arrow::Type::LIST) {
    const auto items = scalar_list_values(*value);
    const auto& item_type = type->field(0)->type();
    std::unique_ptr<arrow::ArrayBuilder> builder;
    if (!items || !arrow::MakeBuilder(arrow::default_memory_pool(), item_type, &builder).ok()) {
      return nullptr;
    }
    for (int64_t k = 0; k < items->length(); ++k) {
      auto item = items->GetScalar(k);
      if (!item.ok()) return nullptr;
      auto cell = conformed(*item, item_type);
      if (!cell || !builder->AppendScalar(*cell).ok()) return nullptr;
    }
    auto array = builder->Finish();
    if (!array.ok()) return nullptr;
    // The target type is handed over so the list keeps its item field as given instead of one
    // derived from the array.
    return std::make_shared<arrow::ListScalar>(*array, type);
  }
  const auto& s = static_cast<const arrow::StructScalar&>(*value);
  arrow::ScalarVector children;
  // Children follow the order of the target's fields, not the map's own. {b: 2} brought to a
  // struct of a and b becomes {a: null, b: 2}.
  for (const auto& f : type->fields()) {
    auto child = s.field(f->name());
    auto cell = child.ok() ? conformed(*child, f->type()) : arrow::MakeNullScalar(f->type());
    if (!cell) return nullptr;
    children.push_back(std::move(cell));
  }
  return std::make_shared<arrow::StructScalar>(std::move(children), type);
}

}  // namespace

// Gives a list of one struct type that covers the keys of the maps, with each map widened to it by
// conformed. A value that is neither a null nor a plain map ends the attempt.
std::shared_ptr<arrow::Scalar> merge_maps(const arrow::ScalarVector& values) {
  std::vector<std::shared_ptr<arrow::DataType>> types;
  for (const auto& v : values) {
    if (v->type->id() != arrow::Type::NA && !is_plain_map_struct(*v->type)) return nullptr;
    types.push_back(v->type);
  }
  // Tells a key held with null from a key the map lacks: for the latter the field lookup fails and
  // the answer is false. `types` and `values` run in step, so one index serves both.
  const auto holds_null = [&](size_t i, const std::string& key) {
    auto child = static_cast<const arrow::StructScalar&>(*values[i]).field(key);
    return child.ok() && scalar_is_null(**child);
  };
  // Where the maps share no type they are left to the road that keeps each map's own keys.
  const auto struct_type = relational::joined_map_type(types, holds_null);
  if (!struct_type) return nullptr;
  arrow::ScalarVector rows;
  for (const auto& v : values) {
    auto row = conformed(v, struct_type);
    if (!row) return nullptr;
    rows.push_back(std::move(row));
  }
  return list_scalar(struct_type, rows);
}

namespace {

// Values of several kinds, each as a heterogeneous value deep enough for all of them.
std::shared_ptr<arrow::Scalar> heterogeneous_list(const arrow::ScalarVector& values) {
  // The deepest value sets the depth for the whole list: depths 0, 2 and 1 give 2.
  uint32_t depth = 0;
  for (const auto& v : values) {
    const auto d = value_type_depth(*v->type);
    if (!d) return nullptr;
    depth = std::max(depth, *d);
  }
  auto array = values_to_arrow_array(values, depth);
  if (!array) return nullptr;
  return std::make_shared<arrow::ListScalar>(*array);
}

}  // namespace

// [1, null, 2] takes int64 from its first typed item, types the null to match and is uniform. [1,
// 'a'] is not uniform, holds neither lists nor maps, and ends as a heterogeneous list.
std::shared_ptr<arrow::Scalar> fold_list_values(const arrow::ScalarVector& values) {
  std::shared_ptr<arrow::DataType> t;
  for (const auto& v : values) {
    if (v->type->id() != arrow::Type::NA) {
      t = v->type;
      break;
    }
  }
  // A list of nulls alone, or of nothing, has no item kind, as the same list passed has none.
  if (!t) t = arrow::null();
  bool uniform = true;
  arrow::ScalarVector typed;
  for (const auto& v : values) {
    if (v->type->id() == arrow::Type::NA) {
      typed.push_back(arrow::MakeNullScalar(t));
    } else {
      uniform = uniform && same_marked_type(*v->type, *t);
      typed.push_back(v);
    }
  }
  if (uniform) return list_scalar(t, typed);
  // Lists that differ only where one holds nothing ([[], [1]]) are lists of one item kind.
  if (std::ranges::all_of(values, [](const auto& v) {
        return v->type->id() == arrow::Type::NA || v->type->id() == arrow::Type::LIST;
      })) {
    std::shared_ptr<arrow::DataType> joined = arrow::null();
    for (const auto& v : values) {
      // Once two types cannot be joined, `joined` is null and the remaining values are passed
      // over.
      if (joined) joined = relational::beside_empty(joined, v->type);
    }
    arrow::ScalarVector rows;
    for (const auto& v : values) {
      if (!joined) break;
      auto row = conformed(v, joined);
      if (!row) break;
      rows.push_back(std::move(row));
    }
    // A short `rows` means that some value could not be widened; the roads below then get the
    // untouched `values`.
    if (joined && rows.size() == values.size()) return list_scalar(joined, rows);
  }
  if (auto merged = merge_maps(values)) return merged;
  return heterogeneous_list(values);
}

namespace {

std::shared_ptr<arrow::Scalar> fold_list(const std::vector<Expr>& items) {
  arrow::ScalarVector values;
  for (const auto& item : items) {
    auto v = fold_constant_struct(item);
    if (!v) return nullptr;
    values.push_back(std::move(v));
  }
  return fold_list_values(values);
}

}  // namespace

// Items that do not fold are judged by their types against the input schema. Matching types, or
// lists with a common type, go to make_array; other mixtures go to the function that builds a
// heterogeneous list at run time.
LowerResult<Expr> lower_list_literal(const LowerContext& ctx, std::vector<Expr> items) {
  if (auto folded = fold_list(items)) return relational::lit(std::move(folded));
  bool same_types = true;
  std::shared_ptr<arrow::DataType> first;
  std::vector<bool> untyped_null(items.size(), false);
  // Lists that differ only where one holds nothing ([e, o] with e = []) are lists of one kind.
  std::shared_ptr<arrow::DataType> joined = arrow::null();
  if (ctx.input_schema) {
    for (size_t i = 0; i < items.size(); ++i) {
      auto t = items[i].get_type(*ctx.input_schema);
      if (!t) {
        // One item without a known type undoes what was learned so far: with `first` empty no cast
        // is added, and make_array gets the items as they stand.
        same_types = true;
        first = nullptr;
        break;
      }
      // A null item is a missing value of the others' kind, as it is in a list written out.
      if ((*t)->id() == arrow::Type::NA) {
        untyped_null[i] = true;
      } else if (!first) {
        first = *t;
      } else if (!same_marked_type(*first, **t)) {
        same_types = false;
      }
      if (joined) {
        const bool list_or_null =
            (*t)->id() == arrow::Type::LIST || (*t)->id() == arrow::Type::NA;
        // An item that is neither a list nor null clears `joined` for good, so a `joined` that
        // survives the loop proves the items are all lists or nulls.
        joined = list_or_null ? relational::common_type(joined, *t) : nullptr;
      }
    }
  }
  if (!same_types && first && first->id() == arrow::Type::LIST && joined) {
    for (auto& item : items) item = relational::cast(std::move(item), joined);
    return call_builtin_fn("make_array", std::move(items));
  }
  if (same_types) {
    if (first) {
      // [x, null] with x an int64 casts the null to int64. When all the items are null, `first` is
      // empty and they stay untyped.
      for (size_t i = 0; i < items.size(); ++i) {
        if (untyped_null[i]) items[i] = relational::cast(std::move(items[i]), first);
      }
    }
    return call_builtin_fn("make_array", std::move(items));
  }
  return call_registered("cypher_dynamic_het_list", std::move(items));
}

}  // namespace kw::rel
