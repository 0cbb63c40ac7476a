// cypher_list_plus (Cypher's + with a list operand) and cypher_dynamic_het_list (a list literal
// whose items differ in type).

#include <arrow/api.h>

#include <limits>

#include "rel/functions/cypher_function.h"
#include "rel/functions/function_families.h"
#include "rel/functions/het_list_steps.h"
#include "rel/values/array_cast.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/mixed_values.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;

// Keeps first-seen order and drops repeats by exact type equality. Order counts: encode_variants
// tags a value with the position of its type, and between two matches the earlier one wins.
void add_once(std::vector<TypePtr>& types, const TypePtr& t) {
  for (const auto& x : types) {
    if (x->Equals(*t)) return;
  }
  types.push_back(t);
}

// Used both as the function's declared typing and by list_plus_body on the actual arrays, so the
// planned and the built type come from one rule. There are three outcomes: a list of mixed values,
// a list of one entity struct, or a list of variants. list_plus_items has to be able to encode
// each of them.
RelResult<TypePtr> list_plus_result_type(const relational::DataTypes& types) {
  if (types.size() != 2) return rel_fail(EngineError::plan("cypher_list_plus takes two arguments"));
  const std::vector<TypePtr> collected = list_plus_element_types(types);
  bool entity = false;
  for (const auto& t : collected) entity = entity || is_entity_struct(*t);
  // Values no value of mixed kinds holds (a map holding a node) keep their types as variants.
  const bool variants = entity || !mixed_shape(collected).variants.empty();
  if (!variants) {
    // Temporal values among the elements are carried as a list literal carries them.
    const auto temporal = temporal_types_within({types[0], types[1]});
    const uint32_t depth = operands_het_depth(*types[0], *types[1]);
    return arrow::list(arrow::field(
        "item", temporal ? het_value_type_carrying(depth, *temporal) : het_value_type(depth),
        true));
  }
  if (!collected.empty() && is_entity_struct(*collected[0])) {
    bool same = true;
    // Every element type has to match the first one, whose exact type then becomes the item type.
    // A single mismatch sends the whole sum on to the variants below.
    for (const auto& t : collected) same = same && struct_types_match(*collected[0], *t);
    if (same) return arrow::list(arrow::field("item", collected[0], true));
  }
  std::vector<TypePtr> gathered;
  // The left operand goes first, so its types are gathered ahead of the right one's.
  for (const auto& operand : {types[0], types[1]}) {
    const TypePtr t = element_type(operand);
    // An operand of untyped nulls asks for no variant. If nothing else is gathered either, the
    // null type added at the end is the only one.
    if (t->id() == arrow::Type::NA) continue;
    if (has_het_value_fields(*t)) {
      // A list of variants is opened up, and each of its kinds joins the new set singly beside
      // those of the other operand.
      for (const auto& v : operand_element_types(operand)) {
        // A null row adds no element of its own kind: a null item fits any variant.
        if (v->id() != arrow::Type::NA) add_once(gathered, v);
      }
    } else if (is_het_value_type(t.get())) {
      // Its lists and maps stay values of mixed kinds; its scalars take their plain variants.
      if (het_list_depth(*t).value_or(0) > 0) add_once(gathered, t);
      // One mixed type can add up to five entries: with a list depth above 0 and all four scalar
      // fields it gives itself, then int64, float64, utf8 and boolean. add_once drops those
      // already gathered.
      if (has_field(*t, "__het_int")) add_once(gathered, arrow::int64());
      if (has_field(*t, "__het_float")) add_once(gathered, arrow::float64());
      if (has_field(*t, "__het_str")) add_once(gathered, arrow::utf8());
      if (has_field(*t, "__het_bool")) add_once(gathered, arrow::boolean());
    } else {
      add_once(gathered, t);
    }
  }
  if (gathered.empty()) gathered.push_back(arrow::null());
  return het_variant_list_type(gathered);
}

// The elements of the non-list operand's row: a list value's items, else the value itself.
std::vector<ScalarPtr> value_elements(const ScalarPtr& v) {
  // A list is opened one level only: the value [1, [2]] gives two elements, 1 and [2].
  if (auto items = scalar_list_values(*v)) {
    std::vector<ScalarPtr> out;
    for (int64_t k = 0; k < items->length(); ++k) {
      auto s = items->GetScalar(k);
      out.push_back(s.ok() ? *s : std::make_shared<arrow::NullScalar>());
    }
    return out;
  }
  return {v};
}

// Builds the struct array by hand: child 0 is the tag column and child i + 1 holds variant i, each
// with one slot per item. The values are normalized first, then each gets a tag, then one column
// is built per variant. The item type must be a struct of variants, which list_plus_items checks
// before its static_cast.
RelResult<std::shared_ptr<arrow::Array>> encode_variants(const arrow::StructType& item,
                                                         const std::vector<ScalarPtr>& items) {
  // An element of an operand that is itself a list of variants is placed by the value it holds.
  std::vector<ScalarPtr> values;
  values.reserve(items.size());
  for (const auto& v : items) values.push_back(normalize_het_scalar(v));
  const std::vector<TypePtr> types = het_value_field_types(item);
  // Tags are int8, so positions run from 0 to 127 and 128 variants are the most that fit.
  if (types.size() > 128) {
    return rel_fail(EngineError::execution("+ joins values of more than 128 kinds"));
  }
  // A variant of values of mixed kinds takes the values no other variant has the type of.
  std::optional<size_t> mixed;
  std::optional<uint32_t> mixed_depth;
  // The loop stops once mixed is set, so a second variant of this sort is treated like an ordinary
  // one.
  for (size_t i = 0; i < types.size() && !mixed; ++i) {
    if (is_het_value_type(types[i].get()) && !has_het_value_fields(*types[i])) {
      mixed = i;
      mixed_depth = het_list_depth(*types[i]);
    }
  }
  arrow::Int8Builder tags;
  // The tag stored per element, and the tag whose field receives its value: none (-1) for a
  // value of no variant's exact type, which stays null.
  std::vector<int8_t> filled;
  std::vector<bool> valid;
  for (const auto& v : values) {
    std::optional<size_t> tag;
    // The first match wins, whether exact or only a struct match, so field order decides between
    // two candidates.
    for (size_t i = 0; i < types.size(); ++i) {
      if (v->type->Equals(*types[i]) || struct_types_match(*v->type, *types[i])) {
        tag = i;
        break;
      }
    }
    const bool exact = tag && v->type->Equals(*types[*tag]);
    // The depth is worked out only when it can matter: the value has no exact variant and there is
    // a mixed one of known depth. With a mixed depth of 2, a value of depth 1 moves to the mixed
    // variant, while one of depth 3 keeps whatever the loop above found.
    const auto depth = exact || !mixed || !mixed_depth ? std::nullopt : value_depth(v);
    if (depth && *depth <= *mixed_depth) tag = mixed;
    REL_ARROW_TRY(tags.Append(static_cast<int8_t>(tag.value_or(0))));
    // tag is known to be set right of the &&, so comparing it with an empty mixed gives false
    // rather than two empties counting as equal.
    const bool held = tag && (exact || tag == mixed);
    filled.push_back(held ? static_cast<int8_t>(*tag) : int8_t{-1});
    // Validity follows the item itself, not its tag: a null item still gets a tag, because the tag
    // column needs a slot for every element.
    valid.push_back(!scalar_is_null(*v));
  }
  arrow::ArrayVector children;
  std::shared_ptr<arrow::Array> tag_array;
  REL_ARROW_TRY(tags.Finish(&tag_array));
  children.push_back(tag_array);
  // Children have to follow the order of types, since the tags are positions in it.
  for (size_t i = 0; i < types.size(); ++i) {
    if (i == mixed) {
      const auto column = het_child_by_tag(filled, values, static_cast<int8_t>(i),
                                           std::make_shared<arrow::NullScalar>());
      auto encoded = values_to_arrow_array(column, *mixed_depth);
      if (!encoded) {
        return rel_fail(
            EngineError::execution("+ cannot hold one of its values in a list of mixed kinds"));
      }
      // A stored column's values of mixed kinds may lay out their fields otherwise.
      KW_ASSIGN_OR_RETURN(auto held, cast_array_to_type(*encoded, types[i]));
      children.push_back(std::move(held));
      continue;
    }
    // AppendScalars takes only scalars of the builder's own type, so the gaps are filled with
    // nulls of types[i] and not with the untyped null used for the mixed variant. This is also why
    // a value must match exactly to be filled in here.
    const auto column =
        het_child_by_tag(filled, values, static_cast<int8_t>(i), arrow::MakeNullScalar(types[i]));
    std::unique_ptr<arrow::ArrayBuilder> b;
    REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), types[i], &b));
    REL_ARROW_TRY(b->AppendScalars(column));
    std::shared_ptr<arrow::Array> col;
    REL_ARROW_TRY(b->Finish(&col));
    children.push_back(col);
  }
  arrow::TypedBufferBuilder<bool> vb;
  for (bool x : valid) REL_ARROW_TRY(vb.Append(x));
  std::shared_ptr<arrow::Buffer> bitmap;
  REL_ARROW_TRY(vb.Finish(&bitmap));
  return std::make_shared<arrow::StructArray>(item.GetSharedPtr(), static_cast<int64_t>(values.size()), children,
                                              bitmap);
}

// The item is one concrete type, so each value is appended as it is, as a null, or after a cast.
// One failed cast fails the whole call rather than leaving a null behind.
RelResult<std::shared_ptr<arrow::Array>> encode_plain(const TypePtr& item, const std::vector<ScalarPtr>& values) {
  std::unique_ptr<arrow::ArrayBuilder> b;
  REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), item, &b));
  for (const auto& value : values) {
    // A value of mixed kinds is cast as the plain value it carries.
    const auto v = normalize_het_scalar(value);
    if (v->type->Equals(*item)) {
      REL_ARROW_TRY(b->AppendScalar(*v));
    } else if (scalar_is_null(*v)) {
      // Nulls are caught ahead of the cast, so a null of another type never reaches CastTo.
      REL_ARROW_TRY(b->AppendNull());
    } else {
      auto cast = v->CastTo(item);
      if (!cast.ok()) return rel_fail(relational::from_arrow_status(cast.status()));
      REL_ARROW_TRY(b->AppendScalar(**cast));
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b->Finish(&out));
  return out;
}

// Appending a heterogeneous value to lists of them, copying array ranges instead of converting
// value by value. None when the operands do not have the shapes this needs.
RelResult<std::optional<ArrayPtr>> append_het_value_fast(const ArrayPtr& left, const ArrayPtr& right,
                                                         const TypePtr& result_type, int64_t n) {
  // The casts double as checks: a large or fixed-size list on the left, or a right side that is no
  // struct, gives a null pointer and the general path takes over.
  const auto* list = dynamic_cast<const arrow::ListArray*>(left.get());
  const auto* value = dynamic_cast<const arrow::StructArray*>(right.get());
  if (list == nullptr || value == nullptr || result_type->id() != arrow::Type::LIST) {
    return std::nullopt;
  }
  const TypePtr item = static_cast<const arrow::ListType&>(*result_type).value_type();
  // Ranges are copied below without conversion, so the item types of the left list, the right
  // value and the result must be identical.
  if (!item->Equals(*right->type()) || !item->Equals(*list->value_type()) ||
      !is_het_value_type(item.get())) {
    return std::nullopt;
  }
  // A missing field and a field of another type both end as null here, which again falls back to
  // the general path.
  const auto tags = std::dynamic_pointer_cast<arrow::Int8Array>(value->GetFieldByName("__het_tag"));
  const auto nested = std::dynamic_pointer_cast<arrow::ListArray>(value->GetFieldByName("__het_list"));
  if (tags == nullptr || nested == nullptr) return std::nullopt;
  // A list value on the right is spliced in: its items, one level deeper, are cast up to the
  // item type first.
  ArrayPtr inner;
  // With no nested items at all, an empty slice of the right array supplies an array of the item
  // type without a cast.
  if (nested->values()->length() == 0) {
    inner = right->Slice(0, 0);
  } else {
    // The whole child is cast once, not row by row. Positions in it must stay the same, because
    // the offsets of nested are used on inner below.
    KW_ASSIGN_OR_RETURN(inner, cast_array_to_type(nested->values(), item));
  }
  std::unique_ptr<arrow::ArrayBuilder> builder;
  REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), item, &builder));
  REL_ARROW_TRY(builder->Reserve(list->values()->length() + right->length() + inner->length()));
  // An ArraySpan only borrows its data: list, right and inner have to stay alive until the last
  // slice is appended.
  const arrow::ArraySpan left_items(*list->values()->data());
  const arrow::ArraySpan right_rows(*right->data());
  const arrow::ArraySpan inner_items(*inner->data());
  std::vector<int32_t> offsets{0};
  offsets.reserve(static_cast<size_t>(n) + 1);
  arrow::TypedBufferBuilder<bool> valid;
  int64_t total = 0;
  for (int64_t i = 0; i < n; ++i) {
    // A null operand makes the sum null, as on the general path.
    if (list->IsNull(i) || value->IsNull(i)) {
      // The row still gets an offset, equal to the previous one, so that there are n + 1 of them
      // at the end.
      REL_ARROW_TRY(valid.Append(false));
      offsets.push_back(static_cast<int32_t>(total));
      continue;
    }
    REL_ARROW_TRY(valid.Append(true));
    const int64_t start = list->value_offset(i);
    const int64_t count = list->value_length(i);
    if (start < 0) return rel_fail(EngineError::internal("a list to join has a negative offset"));
    REL_ARROW_TRY(builder->AppendArraySlice(left_items, start, count));
    int64_t added = count;
    // Take a left row of 2 items. A right value tagged as a list and holding 3 items adds all 3,
    // so added is 5. Any other value, such as a scalar or a map, is copied as one item from its
    // own row, so added is 3.
    if (tags->IsValid(i) && tags->Value(i) == kHetTagList && nested->IsValid(i)) {
      const int64_t from = nested->value_offset(i);
      if (from < 0) {
        return rel_fail(relational::from_arrow_status(
            arrow::Status::Invalid("negative heterogeneous-list offset")));
      }
      REL_ARROW_TRY(builder->AppendArraySlice(inner_items, from, nested->value_length(i)));
      added += nested->value_length(i);
    } else {
      REL_ARROW_TRY(builder->AppendArraySlice(right_rows, i, 1));
      added += 1;
    }
    // The total is kept in 64 bits and checked before it is narrowed to an int32 offset.
    total += added;
    if (total > kMaxListValues) {
      return rel_fail(EngineError::execution("+ gives a list longer than one list can hold"));
    }
    offsets.push_back(static_cast<int32_t>(total));
  }
  std::shared_ptr<arrow::Array> child;
  REL_ARROW_TRY(builder->Finish(&child));
  std::shared_ptr<arrow::Buffer> bitmap;
  REL_ARROW_TRY(valid.Finish(&bitmap));
  return std::make_shared<arrow::ListArray>(result_type, n, arrow::Buffer::FromVector(offsets),
                                            child, bitmap);
}

}  // namespace

// Gives callers outside the anonymous namespace the same typing the registered function uses.
RelResult<TypePtr> list_plus_type(const relational::DataTypes& types) {
  return list_plus_result_type(types);
}

// Chooses the encoder from the item type alone, so item should be the item type of a list that
// list_plus_type returned. The array covers the items of all rows end to end; the caller keeps the
// offsets.
RelResult<ArrayPtr> list_plus_items(const TypePtr& item, const std::vector<ScalarPtr>& values) {
  // Both tests are needed, as a struct of variants has to go on to encode_variants below.
  if (is_het_value_type(item.get()) && !has_het_value_fields(*item)) {
    const auto temporal = temporal_types_within({item});
    // The temporal types are read back from the item type, so the array is encoded with the ones
    // that type carries. An item with none uses the default.
    auto encoded = values_to_arrow_array(values, *value_type_depth(*item),
                                         temporal.value_or(HetTemporalTypes{}));
    if (!encoded) {
      return rel_fail(EngineError::execution("+ cannot hold one of its values in a list of mixed kinds"));
    }
    return *encoded;
  }
  if (has_het_value_fields(*item)) {
    return encode_variants(static_cast<const arrow::StructType&>(*item), values);
  }
  return encode_plain(item, values);
}

namespace {

// The general path reads rows into scalars, joins them in flat and encodes that once at the end.
// For the rows [1] + 2, null + 3 and [4] + 5, flat is 1, 2, 4, 5, the offsets are 0, 2, 2, 4 and
// the middle row is null.
RelResult<ArrayPtr> list_plus_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_list_plus", a, 2));
  const bool left_list = is_list_like_type(*a[0]->type());
  const bool right_list = is_list_like_type(*a[1]->type());
  if (!left_list && !right_list) {
    return rel_fail(EngineError::execution("list + requires at least one list operand"));
  }
  KW_ASSIGN_OR_RETURN(const TypePtr result_type, list_plus_result_type({a[0]->type(), a[1]->type()}));
  // Only a list with a value on its right has a fast path. An empty result means the shapes did
  // not fit, not that the call failed.
  if (left_list && !right_list) {
    KW_ASSIGN_OR_RETURN(auto fast, append_het_value_fast(a[0], a[1], result_type, n));
    if (fast) return std::move(*fast);
  }
  std::vector<ScalarPtr> flat;
  std::vector<int32_t> offsets{0};
  std::vector<bool> valid;
  for (int64_t i = 0; i < n; ++i) {
    std::optional<std::vector<ScalarPtr>> row;
    if (left_list && right_list) {
      KW_ASSIGN_OR_RETURN(auto l, list_row_values(*a[0], i));
      KW_ASSIGN_OR_RETURN(auto r, list_row_values(*a[1], i));
      // If either side is null, row stays unset, and that is what marks the sum as null below.
      if (l && r) {
        row = std::move(*l);
        row->insert(row->end(), r->begin(), r->end());
      }
    } else {
      // Exactly one operand is a list at this point, so 1 - list_side is the other one.
      const size_t list_side = left_list ? 0 : 1;
      KW_ASSIGN_OR_RETURN(auto items, list_row_values(*a[list_side], i));
      KW_ASSIGN_OR_RETURN(auto other, read_scalar(*a[1 - list_side], i));
      // Normalized ahead of the null test and of value_elements, so both look at the value carried
      // and not at its tagged wrapper.
      const ScalarPtr value = normalize_het_scalar(other);
      // A null operand makes the whole sum null, as it does for every other Cypher operator.
      if (items && !scalar_is_null(*value)) {
        auto extra = value_elements(value);
        if (left_list) {
          row = std::move(*items);
          row->insert(row->end(), extra.begin(), extra.end());
        } else {
          // Operand order is kept: 1 + [2, 3] gives 1, 2, 3, while [2, 3] + 1 gives 2, 3, 1.
          row = std::move(extra);
          row->insert(row->end(), items->begin(), items->end());
        }
      }
    }
    valid.push_back(row.has_value());
    if (row) flat.insert(flat.end(), row->begin(), row->end());
    if (static_cast<int64_t>(flat.size()) > kMaxListValues) {
      return rel_fail(EngineError::execution("+ gives a list longer than one list can hold"));
    }
    offsets.push_back(static_cast<int32_t>(flat.size()));
  }
  const auto& list_type = static_cast<const arrow::ListType&>(*result_type);
  KW_ASSIGN_OR_RETURN(auto child, list_plus_items(list_type.value_type(), flat));
  arrow::TypedBufferBuilder<bool> vb;
  for (bool x : valid) REL_ARROW_TRY(vb.Append(x));
  std::shared_ptr<arrow::Buffer> bitmap;
  REL_ARROW_TRY(vb.Finish(&bitmap));
  return std::make_shared<arrow::ListArray>(result_type, n, arrow::Buffer::FromVector(offsets), child, bitmap);
}

// An argument's position is its int8 tag, so 127 arguments use the tags 0 to 126.
constexpr size_t kMaxHetListArgs = 127;

RelResult<TypePtr> dynamic_het_list_type(const relational::DataTypes& types) {
  if (types.size() > kMaxHetListArgs) {
    return rel_fail(EngineError::plan("heterogeneous list literal exceeds 127 elements"));
  }
  return het_variant_list_type(types);
}

RelResult<ArrayPtr> dynamic_het_list_body(const std::vector<ArrayPtr>& a, int64_t n) {
  // Checked here as well as in the typing, because the tags below are cast to int8 with no test of
  // their own.
  if (a.size() > kMaxHetListArgs) {
    return rel_fail(EngineError::plan("heterogeneous list literal exceeds 127 elements"));
  }
  relational::DataTypes types;
  // Types go in unfiltered, repeats included, because the children built below are one per
  // argument: two integer arguments give two columns, with tags 0 and 1.
  for (const auto& x : a) types.push_back(x->type());
  const auto result_type = het_variant_list_type(types);
  const auto k = static_cast<int64_t>(a.size());
  arrow::Int8Builder tags;
  REL_ARROW_TRY(tags.Reserve(n * k));
  for (int64_t r = 0; r < n; ++r) {
    // Items are laid out row by row, element j of row r at r * k + j. UnsafeAppend checks no
    // capacity and relies on the Reserve of n * k above.
    for (int64_t j = 0; j < k; ++j) tags.UnsafeAppend(static_cast<int8_t>(j));
  }
  std::shared_ptr<arrow::Array> tag_array;
  REL_ARROW_TRY(tags.Finish(&tag_array));
  arrow::ArrayVector children{tag_array};
  for (int64_t j = 0; j < k; ++j) {
    // Element j of row r takes argument j at row r; every other element is null here.
    arrow::Int64Builder idx;
    REL_ARROW_TRY(idx.Reserve(n * k));
    for (int64_t r = 0; r < n; ++r) {
      for (int64_t m = 0; m < k; ++m) {
        // With n = 2 and k = 2, the indices for j = 1 are null, 0, null, 1.
        if (m == j) {
          idx.UnsafeAppend(r);
        } else {
          idx.UnsafeAppendNull();
        }
      }
    }
    std::shared_ptr<arrow::Array> indices;
    REL_ARROW_TRY(idx.Finish(&indices));
    KW_ASSIGN_OR_RETURN(auto col, relational::take(a[static_cast<size_t>(j)], indices));
    children.push_back(col);
  }
  KW_ASSIGN_OR_RETURN(auto bitmap, dynamic_het_list_validity(a, n));
  const auto item_type = static_cast<const arrow::ListType&>(*result_type).value_type();
  auto items = std::make_shared<arrow::StructArray>(item_type, n * k, children, bitmap);
  std::vector<int32_t> offsets;
  // Every row has exactly k items, so the offsets are multiples of k: 0, 3, 6 for two rows of
  // three. With no arguments they are all 0 and each row is an empty list.
  for (int64_t r = 0; r <= n; ++r) offsets.push_back(static_cast<int32_t>(r * k));
  return std::make_shared<arrow::ListArray>(result_type, n, arrow::Buffer::FromVector(offsets), items);
}

// Its result field is named after the function and never null: every row is a list.
class DynamicHetList final : public CypherFunction {
 public:
  DynamicHetList()
      : CypherFunction("cypher_dynamic_het_list", Signature::any(0), dynamic_het_list_type, dynamic_het_list_body) {}
  // The false makes the field non-nullable, which agrees with the body: it gives its list array no
  // validity bitmap, so nulls can occur only among the items.
  RelResult<std::shared_ptr<arrow::Field>> return_field(const relational::Fields& arg_fields) const override {
    relational::DataTypes types;
    for (const auto& f : arg_fields) types.push_back(f->type());
    KW_ASSIGN_OR_RETURN(auto type, dynamic_het_list_type(types));
    return arrow::field("cypher_dynamic_het_list", type, false);
  }
};

}  // namespace

// The list literal has its own class for the sake of return_field; the plus function is fully
// described by its typing and its body.
ScalarFunctions list_plus_functions() {
  return {
      std::make_shared<CypherFunction>("cypher_list_plus", Signature::exact(2), list_plus_result_type,
                                       list_plus_body),
      std::make_shared<DynamicHetList>(),
  };
}

}  // namespace kw::rel
