/*
 * Finds one type that can hold values of several types, and brings arrays to it. `mixed_shape`
 * decides from the types alone: the single type as it is, a heterogeneous value when every type
 * can be held, or else one variant per type. `to_mixed_type` applies that decision to an array, so
 * arrays meant to end up with one type must be given the same shape. A shape has either `encode`
 * set or `variants` filled, not both; with neither, the array is merely cast.
 */
#include "rel/values/mixed_values.h"

#include <arrow/api.h>

#include <algorithm>
#include <optional>

#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/array_cast.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/scalar_values.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using TypePtr = std::shared_ptr<arrow::DataType>;
using ArrayPtr = std::shared_ptr<arrow::Array>;

bool is_temporal_leaf(const arrow::DataType& t) {
  return t.id() == arrow::Type::TIMESTAMP || t.id() == arrow::Type::TIME64 ||
         is_temporal_struct_type(t);
}

// The nesting a heterogeneous value needs for values of `type`; none when it holds no such
// value (entities, byte strings).
std::optional<uint32_t> holding_depth(const TypePtr& type) {
  if (is_temporal_leaf(*type)) return 0;
  if (has_het_value_fields(*type)) {
    // A heterogeneous value adds no level of its own: it needs what its deepest variant needs, and
    // one variant that cannot be held rules out the whole.
    uint32_t depth = 0;
    for (const auto& v : het_value_variant_types(type)) {
      const auto d = holding_depth(v);
      if (!d) return std::nullopt;
      depth = std::max(depth, *d);
    }
    return depth;
  }
  if (is_list_like_type(*type)) {
    const auto inner = holding_depth(static_cast<const arrow::BaseListType&>(*type).value_type());
    if (!inner) return std::nullopt;
    // Each list is one level: a list of timestamps needs 1, a list of such lists 2.
    return *inner + 1;
  }
  // A map holding a node (or another value no heterogeneous value holds) is not held either.
  if (is_plain_map_struct(*type)) {
    uint32_t depth = 0;
    for (const auto& f : type->fields()) {
      const auto d = holding_depth(f->type());
      if (!d) return std::nullopt;
      depth = std::max(depth, *d);
    }
    return depth + 1;
  }
  return value_type_depth(*type);
}

// One variant per type: every value of the array lands in the variant of the array's type.
RelResult<ArrayPtr> as_variants(const MixedShape& shape, const ArrayPtr& values) {
  size_t tag = 0;
  while (tag < shape.variants.size() && !same_marked_type(*shape.variants[tag], *values->type())) ++tag;
  // A type that is not among the variants has no tag, so the cast has to find a way or fail.
  if (tag == shape.variants.size()) return cast_array_to_type(values, shape.type);
  const int64_t n = values->length();
  arrow::Int8Builder tags;
  REL_ARROW_TRY(
      tags.AppendValues(std::vector<int8_t>(static_cast<size_t>(n), static_cast<int8_t>(tag))));
  // Child 0 is reserved for the tags, so variant i sits at child i + 1. With two variants and
  // three rows of the second, the children are the tags 1, 1, 1, then three nulls, then the values
  // themselves.
  arrow::ArrayVector children(1);
  REL_ARROW_TRY(tags.Finish(&children[0]));
  for (size_t i = 0; i < shape.variants.size(); ++i) {
    if (i == tag) {
      children.push_back(values);
    } else {
      REL_ARROW_ASSIGN_OR_RETURN(auto nulls, arrow::MakeArrayOfNull(shape.variants[i], n));
      children.push_back(std::move(nulls));
    }
  }
  std::shared_ptr<arrow::Buffer> validity;
  // The tag is set on null rows too, so the nulls are repeated on the struct itself; otherwise
  // such a row would read as a present value with a null inside.
  if (values->null_count() > 0) {
    REL_ARROW_ASSIGN_OR_RETURN(validity, arrow::AllocateBitmap(n));
    for (int64_t k = 0; k < n; ++k) {
      arrow::bit_util::SetBitTo(validity->mutable_data(), k, values->IsValid(k));
    }
  }
  return std::static_pointer_cast<arrow::Array>(
      std::make_shared<arrow::StructArray>(shape.type, n, children, validity));
}

}  // namespace

MixedShape mixed_shape(const std::vector<TypePtr>& types) {
  std::vector<TypePtr> distinct;
  for (const auto& t : types) {
    if (t->id() == arrow::Type::NA) continue;
    if (std::ranges::none_of(distinct, [&](const TypePtr& x) { return same_marked_type(*x, *t); })) {
      distinct.push_back(t);
    }
  }
  MixedShape shape;
  if (distinct.empty()) {
    shape.type = arrow::null();
    return shape;
  }
  if (distinct.size() == 1) {
    shape.type = distinct[0];
    return shape;
  }
  // The depth is the largest any of the types needs, so that one encoding fits them all.
  uint32_t depth = 0;
  bool holdable = true;
  for (const auto& t : distinct) {
    const auto d = holding_depth(t);
    holdable = holdable && d.has_value();
    if (d) depth = std::max(depth, *d);
  }
  const auto temporal = temporal_types_within(distinct);
  if (holdable && temporal) {
    shape.encode = true;
    shape.depth = depth;
    shape.temporal = *temporal;
    shape.type = het_value_type_carrying(depth, *temporal);
    return shape;
  }
  // The order in which the types were first met becomes the tag order that `as_variants` writes.
  shape.variants = distinct;
  // The variant struct is taken as the item type of the list type built for these variants.
  shape.type =
      static_cast<const arrow::ListType&>(*het_variant_list_type(distinct)).value_type();
  return shape;
}

RelResult<ArrayPtr> to_mixed_type(const MixedShape& shape, const ArrayPtr& array) {
  if (same_marked_type(*array->type(), *shape.type)) return array;
  // Null types were left out of the shape, so an array of them is handled before the variants are
  // searched.
  if (array->type_id() == arrow::Type::NA) {
    REL_ARROW_ASSIGN_OR_RETURN(auto nulls, arrow::MakeArrayOfNull(shape.type, array->length()));
    return nulls;
  }
  if (!shape.variants.empty()) return as_variants(shape, array);
  if (!shape.encode) return cast_array_to_type(array, shape.type);
  std::vector<ScalarPtr> values;
  values.reserve(static_cast<size_t>(array->length()));
  // The encoder reads a null list or map as the entries its slots hold, so a null row is handed
  // to it as the null value.
  const auto null = std::make_shared<arrow::NullScalar>();
  for (int64_t k = 0; k < array->length(); ++k) {
    if (array->IsNull(k)) {
      values.push_back(null);
      continue;
    }
    KW_ASSIGN_OR_RETURN(auto v, read_scalar(*array, k));
    values.push_back(std::move(v));
  }
  // One value that cannot be encoded fails the whole array; no row is quietly turned into a null.
  auto encoded = values_to_arrow_array(values, shape.depth, shape.temporal);
  if (!encoded) {
    return rel_fail(
        EngineError::execution("a value of mixed kinds cannot carry one of its values"));
  }
  return *encoded;
}

}  // namespace kw::rel
