// cypher_value_access (x[k] with a key or index per row), cypher_static_value_access (x.key on a
// value whose shape is known only per row) and cypher_entity_properties (properties(x)).

#include "rel/functions/value_access_functions.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <limits>

#include "contract/type_name.h"
#include "plan/edge_property_names.h"
#include "rel/functions/cypher_function.h"
#include "rel/temporal/temporal_component_kernels.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/functions/function_families.h"
#include "rel/functions/row_kernels.h"
#include "rel/values/dynamic_access.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/value_kind.h"
#include "rel/functions/debug_text.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;

// One array of `type` from per-row values; a null of another type is a null row.
RelResult<ArrayPtr> assemble(const TypePtr& type, const std::vector<ScalarPtr>& rows) {
  std::unique_ptr<arrow::ArrayBuilder> b;
  REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), type, &b));
  REL_ARROW_TRY(b->Reserve(static_cast<int64_t>(rows.size())));
  for (const auto& v : rows) {
    if (!v || scalar_is_null(*v)) {
      REL_ARROW_TRY(b->AppendNull());
    } else if (v->type->Equals(*type)) {
      REL_ARROW_TRY(b->AppendScalar(*v));
    } else if (is_het_value_type(type.get())) {
      // A plain value (a temporal value's component) among values of mixed kinds.
      const auto temporal = temporal_types_within({type});
      const auto depth = het_list_depth(*type);
      auto encoded = temporal && depth ? values_to_arrow_array({v}, *depth, *temporal) : std::nullopt;
      if (!encoded || !(*encoded)->type()->Equals(*type)) {
        return rel_fail(EngineError::execution("a value of type " + type_name(*v->type) +
                                               " cannot be held beside values of mixed kinds"));
      }
      REL_ARROW_ASSIGN_OR_RETURN(auto cell, (*encoded)->GetScalar(0));
      REL_ARROW_TRY(b->AppendScalar(*cell));
    } else {
      auto cast = v->CastTo(type);
      if (!cast.ok()) return rel_fail(relational::from_arrow_status(cast.status()));
      REL_ARROW_TRY(b->AppendScalar(**cast));
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b->Finish(&out));
  return out;
}

// Key `keys[i]` of a map, node or relationship.
RelResult<ScalarPtr> struct_field(const arrow::StructArray& s, const arrow::Array& keys, int64_t i) {
  if (s.IsNull(i) || keys.IsNull(i)) return ScalarPtr();
  KW_ASSIGN_OR_RETURN(auto read, read_scalar(keys, i));
  const auto k = normalize_het_scalar(read);
  if (scalar_is_null(*k)) return ScalarPtr();
  const auto key = access_key_text(*k);
  if (!key) return rel_fail(access_key_error(*k));
  const int f = keyed_member_field(*s.type(), *key);
  // A key known only as the rows are read never reaches an entity's identity, as on the entity
  // itself.
  if (f < 0 || is_entity_identity_field(*s.type(), s.type()->field(f)->name())) {
    return ScalarPtr();
  }
  return read_scalar(*s.field(f), i);
}

// A value of mixed kinds that holds no list or map gives null for a null row, and refuses any
// other row as a subscript of a scalar is refused: its result is of the Null type.
RelResult<TypePtr> value_access_type(const arrow::DataType* container) {
  if (container != nullptr && is_het_value_type(container) && !has_het_value_fields(*container) &&
      !has_field(*container, "__het_map") && !has_field(*container, "__het_list")) {
    return arrow::null();
  }
  return dynamic_access_result_type(container);
}

RelResult<ArrayPtr> value_access_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_value_access", a, 2));
  KW_ASSIGN_OR_RETURN(auto type, value_access_type(a[0]->type().get()));
  const auto& c = *a[0];
  std::vector<ScalarPtr> rows;
  rows.reserve(static_cast<size_t>(n));
  if (c.type_id() == arrow::Type::NA) {
    rows.resize(static_cast<size_t>(n));
  } else if (is_list_like_type(*c.type())) {
    KW_TRY(value_access_list_row(a, {0, n}, rows));
  } else if (c.type_id() == arrow::Type::STRUCT && has_het_value_fields(*c.type())) {
    KW_TRY(value_access_variant_row(a, {0, n}, rows));
  } else if (c.type_id() == arrow::Type::STRUCT && is_het_value_type(c.type().get())) {
    KW_TRY(value_access_het_row(a, {0, n}, rows));
  } else if (c.type_id() == arrow::Type::STRUCT) {
    KW_TRY(value_access_struct_row(a, {0, n}, rows));
  } else {
    return rel_fail(EngineError::execution(
        "dynamic subscript requires a list or map/entity struct, got " + type_name(*c.type())));
  }
  return assemble(type, rows);
}

// Its result field is named after the function and built from the container's field.
class ValueAccess final : public CypherFunction {
 public:
  ValueAccess()
      : CypherFunction(
            "cypher_value_access", Signature::exact(2),
            [](const relational::DataTypes& types) {
              return value_access_type(types.empty() ? nullptr : types[0].get());
            },
            value_access_body) {}
};

// `x.key` over a column of tagged maps, every present row a map, as one gather of the entries'
// values: reading each row as a scalar rebuilds its map's type, which costs microseconds a row.
// Nothing when some row is another kind of value, or a value the gather does not read as the
// per-row road does; that road then answers.
RelResult<std::optional<ArrayPtr>> gathered_map_values(const arrow::Array& column,
                                                       const std::string& key,
                                                       const TypePtr& expected) {
  const std::optional<ArrayPtr> none;
  const auto& type = *column.type();
  if (!is_het_value_type(&type) || has_field(type, "__het_value_" + std::to_string(kHetTagMap))) {
    return none;
  }
  const auto& rows = static_cast<const arrow::StructArray&>(column);
  const int tag_index = struct_field_index(type, "__het_tag");
  const int map_index = struct_field_index(type, "__het_map");
  if (tag_index < 0 || map_index < 0) return none;
  const auto tags = rows.field(tag_index);
  const auto maps = rows.field(map_index);
  if (tags->type_id() != arrow::Type::INT8 || maps->type_id() != arrow::Type::LIST) return none;
  const auto& lists = static_cast<const arrow::ListArray&>(*maps);
  if (lists.values()->type_id() != arrow::Type::STRUCT) return none;
  const auto& entries = static_cast<const arrow::StructArray&>(*lists.values());
  const int key_index = struct_field_index(*entries.type(), "__het_mkey");
  const int value_index = struct_field_index(*entries.type(), "__het_mval");
  if (key_index < 0 || value_index < 0) return none;
  const auto keys = entries.field(key_index);
  const auto values = entries.field(value_index);
  if (keys->type_id() != arrow::Type::STRING || !values->type()->Equals(*expected)) return none;
  const auto& key_text = static_cast<const arrow::StringArray&>(*keys);
  const auto& tag_values = static_cast<const arrow::Int8Array&>(*tags);
  arrow::Int64Builder positions;
  REL_ARROW_TRY(positions.Reserve(column.length()));
  for (int64_t r = 0; r < column.length(); ++r) {
    if (column.IsNull(r)) {
      positions.UnsafeAppendNull();
      continue;
    }
    if (tag_values.Value(r) != kHetTagMap || lists.IsNull(r)) return none;
    // A key given twice names no one value.
    int64_t found = -1;
    int matches = 0;
    for (int64_t e = lists.value_offset(r); e < lists.value_offset(r + 1); ++e) {
      if (key_text.GetView(e) == key) {
        found = e;
        ++matches;
      }
    }
    if (matches == 1) {
      positions.UnsafeAppend(found);
    } else {
      positions.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> indices;
  REL_ARROW_TRY(positions.Finish(&indices));
  relational::ensure_compute();
  auto taken = arrow::compute::Take(*values, *indices);
  if (!taken.ok()) return rel_fail(relational::from_arrow_status(taken.status()));
  return std::optional<ArrayPtr>(*std::move(taken));
}

class StaticValueAccess final : public relational::ScalarFunction, public DebugTextSource {
 public:
  StaticValueAccess(std::string key, bool subscript) : key_(std::move(key)), subscript_(subscript) {}
  std::string name() const override { return "cypher_static_value_access"; }
  std::string debug_text() const override {
    return record_debug_text("CypherStaticValueAccess",
                             {{"key", quoted_debug_text(key_)},
                              {"signature", signature_debug_text(sig_)}});
  }
  const Signature& signature() const override { return sig_; }
  RelResult<TypePtr> return_type(const relational::DataTypes& types) const override {
    return static_access_result_type(types.empty() ? nullptr : types[0].get(), key_);
  }
  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& args) const override {
    if (args.args.size() != 1) return rel_fail(EngineError::internal("cypher_static_value_access expects 1 argument"));
    KW_ASSIGN_OR_RETURN(auto arr, relational::to_array(args.args[0], args.num_rows));
    KW_ASSIGN_OR_RETURN(auto type, return_type({arr->type()}));
    KW_ASSIGN_OR_RETURN(auto gathered, gathered_map_values(*arr, key_, type));
    if (gathered) return arrow::Datum(std::move(*gathered));
    std::vector<ScalarPtr> rows;
    rows.reserve(static_cast<size_t>(args.num_rows));
    KW_TRY(static_value_access_row({arr}, key_, type, {0, args.num_rows}, rows, subscript_));
    KW_ASSIGN_OR_RETURN(auto out, assemble(type, rows));
    return arrow::Datum(out);
  }
  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const StaticValueAccess*>(&other);
    return o != nullptr && o->key_ == key_ && o->subscript_ == subscript_;
  }
  size_t hash_value() const override { return std::hash<std::string>()("cypher_static_value_access:" + key_); }

 private:
  std::string key_;
  bool subscript_ = false;
  Signature sig_ = Signature::exact(1);
};

// The property map type: temporal property columns make every level carry their kinds.
RelResult<TypePtr> entity_properties_type(const relational::DataTypes& types) {
  const auto temporal = temporal_types_within(types);
  if (!temporal) return rel_fail(EngineError::plan("properties() entity map holds one temporal kind in two forms"));
  return het_value_type_carrying(3, *temporal);
}

RelResult<ArrayPtr> entity_properties_body(const std::vector<ArrayPtr>& a, int64_t n) {
  relational::DataTypes types;
  for (const auto& arg : a) types.push_back(arg->type());
  const auto temporal = temporal_types_within(types);
  if (!temporal) return rel_fail(EngineError::execution("properties() could not encode entity property map"));
  if (a.size() % 2 == 0) {
    return rel_fail(EngineError::plan("properties() entity map expects present plus key/value pairs"));
  }
  std::vector<ScalarPtr> maps;
  maps.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    KW_ASSIGN_OR_RETURN(auto present, read_scalar(*a[0], i));
    if (scalar_is_null(*present)) {
      maps.push_back(std::make_shared<arrow::NullScalar>());
      continue;
    }
    if (present->type->id() != arrow::Type::BOOL) {
      return rel_fail(EngineError::execution("properties() entity presence must be boolean, got " +
                                             scalar_debug_text(*present)));
    }
    if (!static_cast<const arrow::BooleanScalar&>(*present).value) {
      maps.push_back(std::make_shared<arrow::NullScalar>());
      continue;
    }
    arrow::FieldVector fields;
    arrow::ScalarVector values;
    for (size_t j = 1; j + 1 < a.size(); j += 2) {
      KW_ASSIGN_OR_RETURN(auto k, read_scalar(*a[j], i));
      if (scalar_is_null(*k)) continue;
      const auto key = access_key_text(*k);
      if (!key) return rel_fail(access_key_error(*k));
      KW_ASSIGN_OR_RETURN(auto v, read_scalar(*a[j + 1], i));
      if (scalar_is_null(*v)) continue;
      v = normalize_het_scalar(std::move(v));
      fields.push_back(map_key_field(*key, v->type));
      values.push_back(std::move(v));
    }
    maps.push_back(std::make_shared<arrow::StructScalar>(std::move(values), arrow::struct_(fields)));
  }
  auto out = values_to_arrow_array(maps, 3, *temporal);
  if (!out) return rel_fail(EngineError::execution("properties() could not encode entity property map"));
  return *out;
}

// What a member of values of mixed kinds answers properties() with: a node or relationship its
// properties as a map, one it lacks (null) absent; any other member itself.
TypePtr properties_member_type(const TypePtr& member) {
  const bool node = is_node_value_type(*member);
  if (!node && !is_relationship_value_type(*member)) return member;
  arrow::FieldVector fields;
  for (const auto& f : member->fields()) {
    if (is_entity_carrying_field(*member, f->name())) continue;
    fields.push_back(absent_when_null_key_field(
        node ? f->name() : plan::edge_property_name(f->name()), f->type()));
  }
  return arrow::struct_(std::move(fields));
}

RelResult<TypePtr> properties_of_value_type(const relational::DataTypes& t) {
  if (t.empty()) return arrow::null();
  if (!has_het_value_fields(*t[0])) return t[0];
  arrow::FieldVector fields;
  for (const auto& f : t[0]->fields()) {
    fields.push_back(f->name().starts_with("__het_value_")
                         ? f->WithType(properties_member_type(f->type()))
                         : f);
  }
  return arrow::struct_(std::move(fields));
}

// The validity of `of`'s rows as a fresh bitmap (none when no row is null): the children given
// beside it are already sliced to those rows.
RelResult<std::shared_ptr<arrow::Buffer>> rows_validity(const arrow::Array& of) {
  if (of.null_count() == 0) return std::shared_ptr<arrow::Buffer>();
  REL_ARROW_ASSIGN_OR_RETURN(auto bits, arrow::AllocateBitmap(of.length()));
  for (int64_t k = 0; k < of.length(); ++k) {
    arrow::bit_util::SetBitTo(bits->mutable_data(), k, of.IsValid(k));
  }
  return std::shared_ptr<arrow::Buffer>(std::move(bits));
}

RelResult<ArrayPtr> struct_of(const TypePtr& type, const arrow::ArrayVector& children,
                              const arrow::Array& rows) {
  KW_ASSIGN_OR_RETURN(auto validity, rows_validity(rows));
  return std::static_pointer_cast<arrow::Array>(
      std::make_shared<arrow::StructArray>(type, rows.length(), children, std::move(validity)));
}

// The members of the tagged-variant form, each node and relationship as its properties.
RelResult<ArrayPtr> variant_properties(const arrow::StructArray& values, const TypePtr& type) {
  arrow::ArrayVector children;
  for (int i = 0; i < values.num_fields(); ++i) {
    const auto member = values.field(i);
    const auto& wanted = type->field(i)->type();
    if (wanted->Equals(*member->type())) {
      children.push_back(member);
      continue;
    }
    const auto& entities = static_cast<const arrow::StructArray&>(*member);
    arrow::ArrayVector properties;
    for (int f = 0; f < entities.num_fields(); ++f) {
      if (!is_entity_carrying_field(*member->type(), member->type()->field(f)->name())) {
        properties.push_back(entities.field(f));
      }
    }
    KW_ASSIGN_OR_RETURN(auto as_map, struct_of(wanted, properties, entities));
    children.push_back(std::move(as_map));
  }
  return struct_of(type, children, values);
}

// properties() of a value of mixed kinds: every row must hold a map, node or relationship (or
// nothing); a map is its own answer.
RelResult<ArrayPtr> properties_of_value_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_properties_of_value", a, 1));
  for (int64_t i = 0; i < n; ++i) {
    if (a[0]->IsNull(i)) continue;
    KW_ASSIGN_OR_RETURN(auto v, read_scalar(*a[0], i));
    v = normalize_het_scalar(std::move(v));
    if (scalar_is_null(*v) || is_plain_map_struct(*v->type) || is_node_value_type(*v->type) ||
        is_relationship_value_type(*v->type)) {
      continue;
    }
    return rel_fail(EngineError::execution(
        "properties() requires a map, node, relationship, or null, got " +
        value_type_text(*v->type)));
  }
  KW_ASSIGN_OR_RETURN(auto type, properties_of_value_type({a[0]->type()}));
  if (type->Equals(*a[0]->type())) return a[0];
  return variant_properties(static_cast<const arrow::StructArray&>(*a[0]), type);
}

}  // namespace

relational::RelStatus value_access_list_row(const RowArgs& args, RowRange rows,
                                            std::vector<ScalarPtr>& out) {
  const auto container = ListContainer::of(args[0]);
  if (!container) return rel_fail(EngineError::internal("cypher_value_access: not a list"));
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    KW_ASSIGN_OR_RETURN(auto v, dynamic_list_element(*container, *args[1], i, nullptr));
    out.push_back(std::move(v));
  }
  return {};
}

// A text key on a row holding a list is refused as the same list written out refuses it.
relational::RelStatus refuse_text_index(const arrow::Array& keys, int64_t row) {
  KW_ASSIGN_OR_RETURN(auto read, read_scalar(keys, row));
  const auto key = normalize_het_scalar(read);
  if (!scalar_is_null(*key) && access_key_text(*key)) {
    return rel_fail(EngineError::execution(
        "invalid argument type: list subscript index must be an integer or null"));
  }
  return {};
}

// Integer keys are the common case and never text: their rows need not be read to know.
bool may_hold_text_key(const arrow::Array& keys) {
  const auto id = keys.type_id();
  return id != arrow::Type::NA && !arrow::is_integer(id);
}

relational::RelStatus value_access_het_row(const RowArgs& args, RowRange rows,
                                           std::vector<ScalarPtr>& out) {
  const auto& c = static_cast<const arrow::StructArray&>(*args[0]);
  // A row holding a list is indexed like a list: its items are values one level down, of the
  // type a map's values have.
  const auto tags = std::dynamic_pointer_cast<arrow::Int8Array>(c.GetFieldByName("__het_tag"));
  const auto lists = c.GetFieldByName("__het_list");
  const auto list_container = lists ? ListContainer::of(lists) : std::nullopt;
  const bool text_keys = may_hold_text_key(*args[1]);
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    const bool list_row = list_container && tags && c.IsValid(i) && tags->IsValid(i) &&
                          tags->Value(i) == kHetTagList;
    if (list_row && text_keys) KW_TRY(refuse_text_index(*args[1], i));
    KW_ASSIGN_OR_RETURN(auto v, list_row
                                    ? dynamic_list_element(*list_container, *args[1], i, nullptr)
                                    : dynamic_het_map_value(c, *args[1], i, nullptr));
    out.push_back(std::move(v));
  }
  return {};
}

relational::RelStatus value_access_variant_row(const RowArgs& args, RowRange rows,
                                               std::vector<ScalarPtr>& out) {
  const bool text_keys = may_hold_text_key(*args[1]);
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    KW_ASSIGN_OR_RETURN(auto held, read_scalar(*args[0], i));
    const ScalarPtr v = normalize_het_scalar(std::move(held));
    if (scalar_is_null(*v) || args[1]->IsNull(i)) {
      out.emplace_back();
      continue;
    }
    // The row's member and key as one-row columns, read as a column of that member is.
    REL_ARROW_ASSIGN_OR_RETURN(auto one, arrow::MakeArrayFromScalar(*v, 1));
    const auto key = args[1]->Slice(i, 1);
    if (const auto list = ListContainer::of(one)) {
      if (text_keys) KW_TRY(refuse_text_index(*key, 0));
      KW_ASSIGN_OR_RETURN(auto item, dynamic_list_element(*list, *key, 0, nullptr));
      out.push_back(std::move(item));
    } else if (is_keyed_variant_member(*v->type)) {
      KW_ASSIGN_OR_RETURN(auto value,
                          struct_field(static_cast<const arrow::StructArray&>(*one), *key, 0));
      out.push_back(std::move(value));
    } else {
      return rel_fail(
          EngineError::execution("invalid argument type: dynamic value access requires a map"));
    }
  }
  return {};
}

relational::RelStatus value_access_struct_row(const RowArgs& args, RowRange rows,
                                              std::vector<ScalarPtr>& out) {
  const auto& c = static_cast<const arrow::StructArray&>(*args[0]);
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    KW_ASSIGN_OR_RETURN(auto v, struct_field(c, *args[1], i));
    out.push_back(std::move(v));
  }
  return {};
}

relational::RelStatus static_value_access_row(const RowArgs& args, const std::string& key,
                                              const TypePtr& expected, RowRange rows,
                                              std::vector<ScalarPtr>& out, bool subscript) {
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    out.emplace_back();
    KW_ASSIGN_OR_RETURN(auto v, read_scalar(*args[0], i));
    if (auto d = decode_het_scalar(*v)) v = *d;
    if (scalar_is_null(*v)) continue;
    const auto id = v->type->id();
    if (subscript && (is_temporal_struct_type(*v->type) || id == arrow::Type::TIME64 ||
                      id == arrow::Type::TIMESTAMP || id == arrow::Type::DATE32)) {
      // A temporal value written out takes no subscript; its components are read as x.year.
      return rel_fail(EngineError::execution(
          "invalid argument type: subscript requires a list, map, node, relationship, or null"));
    }
    // A temporal value among values of mixed kinds answers its component, and nothing for a
    // key that names none: its layout's fields are no keys of it.
    if (temporal_value_component_type(*v->type, key)) {
      REL_ARROW_ASSIGN_OR_RETURN(auto one, arrow::MakeArrayFromScalar(*v, 1));
      if (auto part = temporal_value_component(*one, key, 0)) {
        if (!scalar_is_null(**part)) out.back() = std::move(*part);
        continue;
      }
    }
    if (is_temporal_struct_type(*v->type)) continue;
    // As the same path read alone is refused.
    if (is_path_type(*v->type)) {
      return rel_fail(EngineError::execution(
          subscript ? "invalid argument type: subscript requires a list, map, node, relationship, "
                      "or null"
                    : "property access is not valid on a path value"));
    }
    if (v->type->id() != arrow::Type::STRUCT && subscript) {
      // As the same value written out refuses a text key: a list takes an index only.
      return rel_fail(EngineError::execution(
          is_list_like_type(*v->type)
              ? "invalid argument type: list subscript index must be an integer or null"
              : "invalid argument type: subscript requires a list, map, node, relationship, or null"));
    }
    if (v->type->id() != arrow::Type::STRUCT) {
      return rel_fail(EngineError::execution("invalid argument type: property access `" + key +
                                             "` requires a map or graph element"));
    }
    const auto& s = static_cast<const arrow::StructScalar&>(*v);
    const int f = keyed_member_field(*v->type, key);
    if (f < 0 || static_cast<size_t>(f) >= s.value.size()) continue;
    const auto& x = s.value[static_cast<size_t>(f)];
    if (x->type->Equals(*expected)) {
      out.back() = x;
    } else if (!scalar_is_null(*x)) {
      return rel_fail(EngineError::execution("property `" + key +
                                             "` has incompatible runtime type " +
                                             type_name(*x->type) + "; expected " +
                                             type_name(*expected)));
    }
  }
  return {};
}

std::shared_ptr<const relational::ScalarFunction> static_value_access_function(std::string key,
                                                                               bool subscript) {
  return std::make_shared<StaticValueAccess>(std::move(key), subscript);
}

ScalarFunctions value_access_functions() {
  return {
      std::make_shared<ValueAccess>(),
      std::make_shared<CypherFunction>("cypher_entity_properties", Signature::any(1),
                                       entity_properties_type, entity_properties_body),
      map_function(),
      std::make_shared<CypherFunction>(
          "cypher_properties_of_value", Signature::exact(1), properties_of_value_type,
          properties_of_value_body),
  };
}

}  // namespace kw::rel
