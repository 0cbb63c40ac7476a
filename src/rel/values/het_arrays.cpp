/*
 * Builds the tagged struct column that carries values of different kinds, and answers type
 * questions around it: nesting depth, temporal kinds present, variant members, matching structs.
 * classify turns one scalar into an Encoded; values_to_arrow_array spreads these over parallel
 * columns, then encodes the gathered list items and map values by calling itself at one level
 * less. carrying_fields sets the child order that the builder has to reproduce exactly. The depth
 * passed in bounds the nesting: a non-null list or map met at depth 0 has no encoding, and one
 * such value fails the whole array.
 */
#include "rel/values/het_arrays.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"

namespace kw::rel {

namespace {

constexpr int64_t kMaxOffset = std::numeric_limits<int32_t>::max();

// Temporal tags must form one unbroken run from date to duration, because subtracting the first
// turns a tag into a slot of HetTemporalTypes. A kind tagged outside the run would have no slot.
constexpr int8_t kFirstTemporalTag = kHetTagDate;
constexpr size_t kTemporalKinds = static_cast<size_t>(kHetTagDuration - kHetTagDate + 1);

// The tag of a temporal value's type; none for every other type.
std::optional<int8_t> temporal_tag(const arrow::DataType& type) {
  if (type.id() == arrow::Type::TIME64) return kHetTagLocalTime;
  if (type.id() != arrow::Type::STRUCT) return std::nullopt;
  if (is_date_struct_type(type)) return kHetTagDate;
  if (is_time_struct_type(type)) return kHetTagTime;
  if (is_datetime_struct_type(type)) return kHetTagDateTime;
  if (is_local_datetime_struct_type(type)) return kHetTagLocalDateTime;
  if (is_duration_struct_type(type)) return kHetTagDuration;
  return std::nullopt;
}

// The value as one of the encodable kinds, widened; none when it has no encoding.
struct Encoded {
  // The tag says which of the members below is filled. With null set, the tag stays at its default
  // and none of them counts.
  int8_t tag = 0;
  bool null = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  bool b = false;
  std::vector<ScalarPtr> items;                                // tag 4
  std::vector<std::pair<std::string, ScalarPtr>> entries;      // tag 5
  ScalarPtr temporal;                                          // tags 6 and up
};

std::optional<Encoded> classify(const ScalarPtr& v0, uint32_t depth) {
  ScalarPtr v = normalize_het_scalar(v0);
  // A variant's member may itself be a value of mixed kinds: read through to the plain value.
  for (int level = 0; level < 8 && is_het_value_type(v->type.get()); ++level) {
    v = normalize_het_scalar(v);
  }
  Encoded e;
  // Nulls leave before the kinds are examined, so a null list encodes even at depth 0.
  if (scalar_is_null(*v)) {
    e.null = true;
    return e;
  }
  const auto id = v->type->id();
  if (id == arrow::Type::BOOL) {
    e.tag = kHetTagBool;
    e.b = static_cast<const arrow::BooleanScalar&>(*v).value;
    return e;
  }
  if (id == arrow::Type::DOUBLE || id == arrow::Type::FLOAT) {
    e.tag = kHetTagFloat;
    e.f = *scalar_to_f64(*v);
    return e;
  }
  if (is_integer_type_id(id)) {
    const __int128 x = *scalar_integer_value(*v);
    // An unsigned value above 9223372036854775807 does not fit the int64 column and is refused,
    // not wrapped or rounded.
    if (x > std::numeric_limits<int64_t>::max()) return std::nullopt;
    e.tag = kHetTagInt;
    e.i = static_cast<int64_t>(x);
    return e;
  }
  if (id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW) {
    e.tag = kHetTagStr;
    e.s = v->ToString();
    return e;
  }
  // Tested ahead of the struct branch, since temporal values other than local time are structs and
  // must not be taken for maps.
  if (const auto t = temporal_tag(*v->type)) {
    if (!v->is_valid) {
      e.null = true;
      return e;
    }
    e.tag = *t;
    e.temporal = v;
    return e;
  }
  if (id == arrow::Type::LIST) {
    // Depth counts the levels still allowed: [[1]] needs 2, with the outer list classified at 2,
    // the inner one at 1 and the number at 0.
    if (depth == 0) return std::nullopt;
    e.tag = kHetTagList;
    const auto& items = static_cast<const arrow::ListScalar&>(*v).value;
    for (int64_t k = 0; items && k < items->length(); ++k) {
      auto s = items->GetScalar(k);
      if (!s.ok()) return std::nullopt;
      e.items.push_back(*s);
    }
    return e;
  }
  if (id == arrow::Type::STRUCT) {
    if (depth == 0 || !is_plain_map_struct(*v->type)) return std::nullopt;
    e.tag = kHetTagMap;
    const auto& s = static_cast<const arrow::StructScalar&>(*v);
    for (int f = 0; f < v->type->num_fields(); ++f) {
      ScalarPtr fv = static_cast<size_t>(f) < s.value.size() ? s.value[static_cast<size_t>(f)]
                                                             : std::make_shared<arrow::NullScalar>();
      // A key this map lacks (maps beside it hold it) is no entry of it.
      if (!fv->is_valid && is_absent_when_null_field(*v->type->field(f))) continue;
      // A null in a field without that mark still becomes an entry, so {a: null} keeps its key.
      e.entries.emplace_back(v->type->field(f)->name(), fv);
    }
    return e;
  }
  return std::nullopt;
}

template <typename B>
std::shared_ptr<arrow::Array> finish(B& b) {
  std::shared_ptr<arrow::Array> out;
  if (!b.Finish(&out).ok()) return nullptr;
  return out;
}

std::shared_ptr<arrow::Buffer> validity_buffer(const std::vector<bool>& valid) {
  arrow::TypedBufferBuilder<bool> bb;
  if (!bb.Reserve(static_cast<int64_t>(valid.size())).ok()) return nullptr;
  for (bool x : valid) bb.UnsafeAppend(x);
  std::shared_ptr<arrow::Buffer> out;
  if (!bb.Finish(&out).ok()) return nullptr;
  return out;
}

// One column per carried temporal kind, null on the rows of other kinds.
struct TemporalColumns {
  const HetTemporalTypes& types;
  // A column grows only when its kind turns up, so a vector may be shorter than the rows seen so
  // far until add or finish pads it.
  std::array<std::vector<ScalarPtr>, kTemporalKinds> rows;

  // Rows must arrive in ascending order. With dates at rows 0 and 3, the vector has size 1 after
  // the first, is padded to 3 and reaches 4 with the second. False means that the kind is not
  // carried, or is carried in another type.
  bool add(const Encoded& e, size_t row) {
    if (e.null || e.tag < kFirstTemporalTag) return true;
    const auto k = static_cast<size_t>(e.tag - kFirstTemporalTag);
    if (!types[k] || !types[k]->Equals(*e.temporal->type)) return false;
    rows[k].resize(row, nullptr);
    rows[k].push_back(e.temporal);
    return true;
  }

  // Appends the columns in ascending kind order, the order in which carrying_fields lists their
  // fields. A carried kind without values still yields an all-null column, so the child count
  // matches the type.
  bool finish(size_t n, arrow::ArrayVector& children) {
    for (size_t k = 0; k < kTemporalKinds; ++k) {
      if (!types[k]) continue;
      std::unique_ptr<arrow::ArrayBuilder> b;
      if (!arrow::MakeBuilder(arrow::default_memory_pool(), types[k], &b).ok() ||
          !b->Reserve(static_cast<int64_t>(n)).ok()) {
        return false;
      }
      rows[k].resize(n, nullptr);
      for (const auto& v : rows[k]) {
        if (!(v ? b->AppendScalar(*v) : b->AppendNull()).ok()) return false;
      }
      std::shared_ptr<arrow::Array> out;
      if (!b->Finish(&out).ok()) return false;
      children.push_back(std::move(out));
    }
    return true;
  }
};

arrow::FieldVector carrying_fields(uint32_t depth, const HetTemporalTypes& temporal) {
  auto fields = het_value_fields(depth);
  const bool carries = std::any_of(temporal.begin(), temporal.end(), [](const auto& t) { return t != nullptr; });
  if (!carries) return fields;
  // Nested values may hold temporal kinds too, so the item type and the entry's value type are
  // rebuilt at one depth less with the same kinds. The recursion through het_value_type_carrying
  // ends at depth 0, where this block is skipped.
  if (depth > 0) {
    const auto inner = het_value_type_carrying(depth - 1, temporal);
    fields[6] = fields[6]->WithType(arrow::list(arrow::field("item", inner, true)));
    auto entry = het_map_entry_fields(depth - 1);
    entry[1] = entry[1]->WithType(inner);
    fields[7] = fields[7]->WithType(arrow::list(arrow::field("item", arrow::struct_(entry), true)));
  }
  for (size_t k = 0; k < kTemporalKinds; ++k) {
    if (!temporal[k]) continue;
    // The suffix is the tag and not the slot, so a row's tag leads straight to its column name.
    fields.push_back(arrow::field("__het_value_" + std::to_string(k + kFirstTemporalTag), temporal[k], true));
  }
  return fields;
}

// The first type seen for a kind claims its slot and later ones must equal it. A temporal type
// ends the descent, so its own layout fields are not searched.
bool gather_temporal(const arrow::DataType& type, HetTemporalTypes& out) {
  if (const auto t = temporal_tag(type)) {
    auto& slot = out[static_cast<size_t>(*t - kFirstTemporalTag)];
    if (!slot) slot = type.GetSharedPtr();
    return slot->Equals(type);
  }
  for (const auto& f : type.fields()) {
    if (!gather_temporal(*f->type(), out)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<arrow::DataType> het_value_type_carrying(uint32_t depth, const HetTemporalTypes& temporal) {
  return arrow::struct_(carrying_fields(depth, temporal));
}

// Finding no temporal type gives a result with empty slots, while an absent result means that one
// kind came in two forms. Null pointers among the types are skipped.
std::optional<HetTemporalTypes> temporal_types_within(const std::vector<std::shared_ptr<arrow::DataType>>& types) {
  HetTemporalTypes out;
  for (const auto& t : types) {
    if (t && !gather_temporal(*t, out)) return std::nullopt;
  }
  return out;
}

namespace {

std::shared_ptr<arrow::Buffer> offsets_buffer(const std::vector<int32_t>& offsets) {
  auto buf = arrow::Buffer::FromVector(offsets);
  return buf;
}

}  // namespace

// Encodes the values as one struct array with a row per value. A value that cannot be encoded at
// this depth or with these temporal types makes the whole result absent; there is no partial
// array. An empty input gives a zero-length array of the full type, which the recursion needs when
// no row holds a list or map.
std::optional<std::shared_ptr<arrow::Array>> values_to_arrow_array(const std::vector<ScalarPtr>& values,
                                                                   uint32_t depth,
                                                                   const HetTemporalTypes& temporal_types) {
  const auto n = static_cast<int64_t>(values.size());
  arrow::DoubleBuilder key;
  arrow::Int8Builder tag;
  arrow::Int64Builder ints;
  arrow::DoubleBuilder floats;
  arrow::StringBuilder strs;
  arrow::BooleanBuilder bools;
  // The unchecked appends in the loop depend on these reservations. For strings this reserves
  // slots and not bytes, so that column keeps to checked appends.
  if (!key.Reserve(n).ok() || !tag.Reserve(n).ok() || !ints.Reserve(n).ok() || !floats.Reserve(n).ok() ||
      !strs.Reserve(n).ok() || !bools.Reserve(n).ok()) {
    return std::nullopt;
  }
  std::vector<bool> valid;
  std::vector<bool> list_valid;
  std::vector<bool> map_valid;
  std::vector<int32_t> list_offsets{0};
  std::vector<int32_t> map_offsets{0};
  std::vector<ScalarPtr> list_items;
  std::vector<ScalarPtr> map_values;
  arrow::StringBuilder map_keys;
  TemporalColumns temporal{temporal_types, {}};
  for (const auto& v : values) {
    auto e = classify(v, depth);
    if (!e) return std::nullopt;
    // The size of valid equals the current row's index only until this row is pushed, so the order
    // of these two steps matters.
    if (!temporal.add(*e, valid.size())) return std::nullopt;
    valid.push_back(!e->null);
    // A null row gets tag 0 and not a null tag. The struct's own validity marks the row as null,
    // so the tag must not be read alone.
    tag.UnsafeAppend(e->null ? 0 : e->tag);
    const bool is_num = !e->null && (e->tag == kHetTagInt || e->tag == kHetTagFloat);
    if (is_num) {
      // The key column puts ints and floats on one double scale. Above 2^53 it can round,
      // 9007199254740993 becoming 9007199254740992, while the int column keeps the exact value.
      key.UnsafeAppend(e->tag == kHetTagInt ? static_cast<double>(e->i) : e->f);
    } else {
      key.UnsafeAppendNull();
    }
    if (!e->null && e->tag == kHetTagInt) {
      ints.UnsafeAppend(e->i);
    } else {
      ints.UnsafeAppendNull();
    }
    if (!e->null && e->tag == kHetTagFloat) {
      floats.UnsafeAppend(e->f);
    } else {
      floats.UnsafeAppendNull();
    }
    if (!e->null && e->tag == kHetTagStr) {
      if (!strs.Append(e->s).ok()) return std::nullopt;
    } else {
      if (!strs.AppendNull().ok()) return std::nullopt;
    }
    if (!e->null && e->tag == kHetTagBool) {
      bools.UnsafeAppend(e->b);
    } else {
      bools.UnsafeAppendNull();
    }
    if (depth > 0) {
      const bool is_list = !e->null && e->tag == kHetTagList;
      list_valid.push_back(is_list);
      if (is_list) list_items.insert(list_items.end(), e->items.begin(), e->items.end());
      if (static_cast<int64_t>(list_items.size()) > kMaxOffset) return std::nullopt;
      // For the values [1, 2], 5 and [] the offsets become 0, 2, 2, 2 and the validity true,
      // false, true. A row without a list repeats the offset, and only the validity tells it from
      // an empty list.
      list_offsets.push_back(static_cast<int32_t>(list_items.size()));
      const bool is_map = !e->null && e->tag == kHetTagMap;
      map_valid.push_back(is_map);
      if (is_map) {
        for (auto& [k, mv] : e->entries) {
          if (!map_keys.Append(k).ok()) return std::nullopt;
          map_values.push_back(mv);
        }
      }
      if (static_cast<int64_t>(map_values.size()) > kMaxOffset) return std::nullopt;
      map_offsets.push_back(static_cast<int32_t>(map_values.size()));
    }
  }
  arrow::ArrayVector children{finish(key), finish(tag), finish(ints), finish(floats), finish(strs), finish(bools)};
  const auto fields = carrying_fields(depth, temporal_types);
  if (depth > 0) {
    // The items of all rows are encoded in one call. Passing on the same temporal types gives the
    // child the type that fields[6] declares.
    auto items = values_to_arrow_array(list_items, depth - 1, temporal_types);
    if (!items) return std::nullopt;
    children.push_back(std::make_shared<arrow::ListArray>(fields[6]->type(), n, offsets_buffer(list_offsets),
                                                          *items, validity_buffer(list_valid)));
    auto mvals = values_to_arrow_array(map_values, depth - 1, temporal_types);
    if (!mvals) return std::nullopt;
    auto keys = finish(map_keys);
    const auto entry_type = static_cast<const arrow::ListType&>(*fields[7]->type()).value_type();
    auto entries = std::make_shared<arrow::StructArray>(entry_type, keys->length(), arrow::ArrayVector{keys, *mvals});
    children.push_back(std::make_shared<arrow::ListArray>(fields[7]->type(), n, offsets_buffer(map_offsets), entries,
                                                          validity_buffer(map_valid)));
  }
  if (!temporal.finish(values.size(), children)) return std::nullopt;
  for (const auto& c : children) {
    if (!c) return std::nullopt;
  }
  return std::make_shared<arrow::StructArray>(arrow::struct_(fields), n, children, validity_buffer(valid));
}

bool is_list_like_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::LIST || type.id() == arrow::Type::LARGE_LIST ||
         type.id() == arrow::Type::FIXED_SIZE_LIST;
}

std::shared_ptr<arrow::DataType> element_type(const std::shared_ptr<arrow::DataType>& type) {
  if (is_list_like_type(*type)) return static_cast<const arrow::BaseListType&>(*type).value_type();
  return type;
}

// Levels are counted along __het_list alone, and a struct without a list field of that name counts
// 0. Two such lists nested above a plain tagged struct give 2.
std::optional<uint32_t> het_list_depth(const arrow::DataType& type) {
  if (type.id() != arrow::Type::STRUCT) return std::nullopt;
  const int i = struct_field_index(type, "__het_list");
  if (i < 0 || type.field(i)->type()->id() != arrow::Type::LIST) return 0;
  const auto& list = static_cast<const arrow::ListType&>(*type.field(i)->type());
  const auto inner = het_list_depth(*list.value_type());
  if (!inner) return std::nullopt;
  return *inner + 1;
}

// Measures an actual value, where value_type_depth measures a type. A null gives 0, an empty list
// 1, and both [1, [2]] and {a: [1]} give 2. One item of a kind without a case here leaves the
// whole value without a depth.
std::optional<uint32_t> value_depth(const ScalarPtr& value) {
  if (!value) return std::nullopt;
  const ScalarPtr v = normalize_het_scalar(value);
  if (scalar_is_null(*v)) return 0;
  switch (v->type->id()) {
    case arrow::Type::BOOL:
    case arrow::Type::DOUBLE:
    case arrow::Type::INT64:
    case arrow::Type::STRING:
    case arrow::Type::STRING_VIEW:
    case arrow::Type::LARGE_STRING:
      return 0;
    case arrow::Type::LIST: {
      uint32_t deepest = 0;
      const auto& items = static_cast<const arrow::ListScalar&>(*v).value;
      for (int64_t k = 0; items && k < items->length(); ++k) {
        auto item = items->GetScalar(k);
        if (!item.ok()) return std::nullopt;
        const auto d = value_depth(*item);
        if (!d) return std::nullopt;
        deepest = std::max(deepest, *d);
      }
      return deepest + 1;
    }
    case arrow::Type::STRUCT: {
      if (!is_plain_map_struct(*v->type)) return std::nullopt;
      uint32_t deepest = 0;
      for (const auto& field : static_cast<const arrow::StructScalar&>(*v).value) {
        const auto d = value_depth(field);
        if (!d) return std::nullopt;
        deepest = std::max(deepest, *d);
      }
      return deepest + 1;
    }
    default:
      return std::nullopt;
  }
}

std::optional<uint32_t> value_type_depth(const arrow::DataType& type, bool temporal_as_scalar) {
  const auto id = type.id();
  if (id == arrow::Type::NA || id == arrow::Type::BOOL || is_numeric_type_id(id) || id == arrow::Type::STRING ||
      id == arrow::Type::LARGE_STRING) {
    return 0;
  }
  if (temporal_as_scalar &&
      (id == arrow::Type::TIME64 || is_temporal_struct_type(type) || is_duration_struct_type(type))) {
    return 0;
  }
  if (is_list_like_type(type)) {
    const auto inner =
        value_type_depth(*static_cast<const arrow::BaseListType&>(type).value_type(), temporal_as_scalar);
    if (!inner) return std::nullopt;
    return *inner + 1;
  }
  // A tagged variant holds its members' values: a member list of maps needs their depth.
  if (has_het_value_fields(type)) {
    // The variant adds no level of its own; its depth is that of the deepest member. Members of
    // int64 and a list of lists of int64 give 2.
    uint32_t d = 0;
    for (const auto& f : type.fields()) {
      if (!f->name().starts_with("__het_value_")) continue;
      const auto fd = value_type_depth(*f->type(), temporal_as_scalar);
      if (!fd) return std::nullopt;
      d = std::max(d, *fd);
    }
    return d;
  }
  if (is_het_value_type(&type)) return het_list_depth(type);
  if (is_plain_map_struct(type)) {
    uint32_t d = 0;
    for (const auto& f : type.fields()) {
      if (auto fd = value_type_depth(*f->type())) d = std::max(d, *fd);
    }
    return d + 1;
  }
  return std::nullopt;
}

// A list operand is measured by its elements: a list of lists of int64 against int64 gives the
// larger of 1 and 0. An element type without a depth contributes nothing, so 0 does not prove that
// both sides are flat.
uint32_t operands_het_depth(const arrow::DataType& left, const arrow::DataType& right) {
  uint32_t depth = 0;
  for (const arrow::DataType* t : {&left, &right}) {
    const arrow::DataType* element = t;
    if (t->id() == arrow::Type::LIST || t->id() == arrow::Type::LARGE_LIST ||
        t->id() == arrow::Type::FIXED_SIZE_LIST) {
      element = static_cast<const arrow::BaseListType&>(*t).value_type().get();
    }
    if (const auto d = value_type_depth(*element)) depth = std::max(depth, *d);
  }
  return depth;
}

// Three outcomes stay distinct: an error from reading an item, an empty optional for a null row or
// a type that is no list, and a vector, possibly empty, for a list.
relational::RelResult<std::optional<std::vector<ScalarPtr>>> list_row_values(const arrow::Array& array,
                                                                             int64_t row) {
  if (!is_list_like_type(*array.type()) || array.IsNull(row)) return std::optional<std::vector<ScalarPtr>>();
  std::shared_ptr<arrow::Array> items;
  switch (array.type_id()) {
    case arrow::Type::LIST:
      items = static_cast<const arrow::ListArray&>(array).value_slice(row);
      break;
    case arrow::Type::LARGE_LIST:
      items = static_cast<const arrow::LargeListArray&>(array).value_slice(row);
      break;
    default:
      items = static_cast<const arrow::FixedSizeListArray&>(array).value_slice(row);
  }
  std::vector<ScalarPtr> out;
  for (int64_t k = 0; k < items->length(); ++k) {
    KW_ASSIGN_OR_RETURN(auto s, read_scalar(*items, k));
    out.push_back(std::move(s));
  }
  return std::optional<std::vector<ScalarPtr>>(std::move(out));
}

// Position gives the name: int64 and string become __het_value_0 and __het_value_1 behind the tag,
// so reordering the input renames the members.
std::shared_ptr<arrow::DataType> het_variant_list_type(const std::vector<std::shared_ptr<arrow::DataType>>& types) {
  arrow::FieldVector fields{arrow::field("__het_tag", arrow::int8(), false)};
  for (size_t i = 0; i < types.size(); ++i) {
    fields.push_back(arrow::field("__het_value_" + std::to_string(i), types[i], true));
  }
  return arrow::list(arrow::field("item", arrow::struct_(fields), true));
}

// A type outside the variant form comes back as the single entry, so a caller can loop over the
// result either way.
std::vector<std::shared_ptr<arrow::DataType>> het_value_variant_types(const std::shared_ptr<arrow::DataType>& type) {
  if (!has_het_value_fields(*type)) return {type};
  std::vector<std::shared_ptr<arrow::DataType>> out;
  for (const auto& f : type->fields()) {
    if (f->name().starts_with("__het_value_")) out.push_back(f->type());
  }
  return out;
}

// Looser than Equals at struct levels: nullability is ignored, while names, count and order must
// agree, so {a, b} does not match {b, a}. List elements are compared with Equals, so the leniency
// ends at a list.
bool struct_types_match(const arrow::DataType& a, const arrow::DataType& b) {
  if (a.id() != arrow::Type::STRUCT || b.id() != arrow::Type::STRUCT) return false;
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    const auto& fa = a.field(i);
    const auto& fb = b.field(i);
    if (fa->name() != fb->name()) return false;
    const auto& ta = *fa->type();
    const auto& tb = *fb->type();
    if (ta.id() == arrow::Type::STRUCT && tb.id() == arrow::Type::STRUCT) {
      if (!struct_types_match(ta, tb)) return false;
    } else if (ta.id() == arrow::Type::LIST && tb.id() == arrow::Type::LIST) {
      if (!static_cast<const arrow::ListType&>(ta).value_type()->Equals(
              *static_cast<const arrow::ListType&>(tb).value_type())) {
        return false;
      }
    } else if (!ta.Equals(tb)) {
      return false;
    }
  }
  return true;
}

// The user-map test comes first, because a user's map may have a key such as nodes and must not
// pass for an entity.
bool is_entity_struct(const arrow::DataType& type) {
  if (is_user_map_type(type)) return false;
  return has_field(type, "nodes") || has_field(type, "relationships") || has_field(type, "node_uuid") ||
         has_field(type, "edge_uuid");
}

}  // namespace kw::rel
