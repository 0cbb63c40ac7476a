#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <map>

#include "rel/expr/expr_lowerers.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/expr/value_shapes.h"
#include "rel/values/het_arrays.h"
#include "rel/values/list_values.h"
#include "rel/values/map_values.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;

std::shared_ptr<arrow::Scalar> fold_constant_struct(const Expr& e) {
  if (const auto* l = e.as<relational::Literal>()) return l->value;
  const auto* call = e.as<relational::ScalarFunctionExpr>();
  if (call == nullptr || call->func->name() != "named_struct" || call->args.size() % 2 != 0) {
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
    if (!value) return nullptr;
    entries.emplace_back(std::string(static_cast<const arrow::StringScalar&>(*name->value).view()),
                         std::move(value));
  }
  return struct_scalar_from_entries(entries);
}

namespace {

std::shared_ptr<arrow::Scalar> list_scalar(const std::shared_ptr<arrow::DataType>& item_type,
                                           const arrow::ScalarVector& values) {
  if (auto nested = list_of_list_scalars(values, item_type)) return nested;
  std::unique_ptr<arrow::ArrayBuilder> builder;
  if (!arrow::MakeBuilder(arrow::default_memory_pool(), item_type, &builder).ok()) return nullptr;
  for (const auto& v : values) {
    const arrow::Status st = v->is_valid ? builder->AppendScalar(*v) : builder->AppendNull();
    if (!st.ok()) return nullptr;
  }
  auto array = builder->Finish();
  if (!array.ok()) return nullptr;
  return std::make_shared<arrow::ListScalar>(*array);
}

}  // namespace

std::shared_ptr<arrow::Scalar> merge_maps(const arrow::ScalarVector& values) {
  std::vector<std::string> keys;
  std::map<std::string, std::shared_ptr<arrow::DataType>, std::less<>> types;
  bool any_map = false;
  for (const auto& v : values) {
    if (v->type->id() == arrow::Type::NA) continue;
    if (!is_plain_map_struct(*v->type)) return nullptr;
    any_map = true;
    for (const auto& f : v->type->fields()) {
      auto it = types.find(f->name());
      if (it == types.end()) {
        keys.push_back(f->name());
        types.emplace(f->name(), f->type());
      } else if (it->second->id() == arrow::Type::NA) {
        it->second = f->type();
      } else if (f->type()->id() != arrow::Type::NA && !f->type()->Equals(*it->second)) {
        return nullptr;
      }
    }
  }
  if (!any_map) return nullptr;
  arrow::FieldVector fields;
  for (const auto& k : keys) fields.push_back(arrow::field(k, types.at(k), true));
  const auto struct_type = arrow::struct_(fields);
  arrow::ScalarVector rows;
  for (const auto& v : values) {
    if (!v->is_valid || v->type->id() == arrow::Type::NA) {
      rows.push_back(arrow::MakeNullScalar(struct_type));
      continue;
    }
    const auto& s = static_cast<const arrow::StructScalar&>(*v);
    arrow::ScalarVector children;
    for (const auto& f : fields) {
      auto child = s.field(f->name());
      std::shared_ptr<arrow::Scalar> cell = arrow::MakeNullScalar(f->type());
      if (child.ok() && (*child)->is_valid) {
        auto cast = (*child)->CastTo(f->type());
        if (cast.ok()) cell = *cast;
      }
      children.push_back(std::move(cell));
    }
    rows.push_back(std::make_shared<arrow::StructScalar>(std::move(children), struct_type));
  }
  return list_scalar(struct_type, rows);
}

namespace {

// Values of several kinds, each as a heterogeneous value deep enough for all of them.
std::shared_ptr<arrow::Scalar> heterogeneous_list(const arrow::ScalarVector& values) {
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

std::shared_ptr<arrow::Scalar> fold_list(const std::vector<Expr>& items) {
  arrow::ScalarVector values;
  for (const auto& item : items) {
    auto v = fold_constant_struct(item);
    if (!v) return nullptr;
    values.push_back(std::move(v));
  }
  std::shared_ptr<arrow::DataType> t;
  for (const auto& v : values) {
    if (v->type->id() != arrow::Type::NA) {
      t = v->type;
      break;
    }
  }
  if (!t) t = arrow::int64();
  bool uniform = true;
  arrow::ScalarVector typed;
  for (const auto& v : values) {
    if (v->type->id() == arrow::Type::NA) {
      typed.push_back(arrow::MakeNullScalar(t));
    } else {
      uniform = uniform && v->type->Equals(*t);
      typed.push_back(v);
    }
  }
  if (uniform) return list_scalar(t, typed);
  if (auto merged = merge_maps(values)) return merged;
  return heterogeneous_list(values);
}

}  // namespace

LowerResult<Expr> lower_list_literal(const LowerContext& ctx, std::vector<Expr> items) {
  if (auto folded = fold_list(items)) return relational::lit(std::move(folded));
  bool same_types = true;
  if (ctx.input_schema) {
    std::shared_ptr<arrow::DataType> first;
    for (const auto& item : items) {
      auto t = item.get_type(*ctx.input_schema);
      if (!t) {
        same_types = true;
        break;
      }
      if (!first) {
        first = *t;
      } else if (!first->Equals(**t)) {
        same_types = false;
      }
    }
  }
  if (same_types) {
    return call_builtin_fn("make_array", std::move(items));
  }
  return call_registered("cypher_dynamic_het_list", std::move(items));
}

}  // namespace kw::rel
