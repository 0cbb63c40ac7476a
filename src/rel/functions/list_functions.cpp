// cypher_size, cypher_length_of_value, cypher_range, cypher_reverse, cypher_map_keys and
// cypher_slice_bound.

#include <arrow/api.h>
#include <arrow/compute/cast.h>

#include <array>
#include <limits>

#include "contract/type_name.h"
#include "plan/edge_property_names.h"
#include "rel/functions/cypher_function.h"
#include "rel/functions/function_families.h"
#include "rel/functions/het_list_steps.h"
#include "rel/functions/range_bounds.h"
#include "rel/functions/row_kernels.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_coerce.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;

// Unicode characters of UTF-8 text: every byte that does not continue a sequence.
int64_t utf8_characters(std::string_view s) {
  // The mask keeps the top two bits, which are 10 in a continuation byte. For "é", bytes C3 A9, C3
  // gives C0 and counts while A9 gives 80 and does not, so the result is 1.
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// size() counts characters of a text, as Cypher does, not UTF-8 bytes.
RelResult<ArrayPtr> size_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_size", a, 1));
  const auto& arr = a[0];
  arrow::Int64Builder b;
  // The row helpers below append with UnsafeAppend, which does no capacity check, so the room for
  // all n rows has to be reserved before any of them runs.
  REL_ARROW_TRY(b.Reserve(n));
  switch (arr->type_id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: {
      // utf8_length gives int32 for STRING and int64 for LARGE_STRING. The cast brings both to the
      // int64 that cypher_size declares.
      KW_ASSIGN_OR_RETURN(auto d, relational::call_arrow("utf8_length", {arr}));
      auto cast = arrow::compute::Cast(d, arrow::int64());
      if (!cast.ok()) return rel_fail(relational::from_arrow_status(cast.status()));
      return cast->make_array();
    }
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
      KW_TRY(size_list_row(a, {0, n}, b));
      break;
    default:
      // Mixed values are measured row by row. A column of any remaining type, such as plain
      // integers, gives null in every row instead of an error.
      if (is_het_value_type(arr->type().get())) {
        KW_TRY(size_het_row(a, {0, n}, b));
      } else {
        KW_TRY(size_null_rows(a, {0, n}, b));
      }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// length() of values of mixed kinds among which a path rides: a path row counts its
// relationships, a list row its items, and a row of another kind is refused as the list walk
// refuses it.
RelResult<ArrayPtr> length_of_value_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_length_of_value", a, 1));
  arrow::UInt64Builder b;
  // One slot per row is enough for the unchecked appends below: each pass of the loop appends one
  // entry or leaves the function with an error.
  REL_ARROW_TRY(b.Reserve(n));
  for (int64_t i = 0; i < n; ++i) {
    KW_ASSIGN_OR_RETURN(auto read, read_scalar(*a[0], i));
    const auto v = normalize_het_scalar(std::move(read));
    if (scalar_is_null(*v)) {
      b.UnsafeAppendNull();
      continue;
    }
    ScalarPtr list = v;
    // A path is swapped for its relationships list, so the list code below counts both cases. A
    // path with two relationships gives 2, and one whose relationships are null gives null.
    if (is_path_type(*v->type)) {
      auto relationships = static_cast<const arrow::StructScalar&>(*v).field("relationships");
      if (!relationships.ok()) {
        return rel_fail(relational::from_arrow_status(relationships.status()));
      }
      list = *std::move(relationships);
      if (scalar_is_null(*list)) {
        b.UnsafeAppendNull();
        continue;
      }
    }
    if (!is_list_like_type(*list->type)) {
      return rel_fail(EngineError::execution("size() requires a list, got " +
                                             value_kind_text(*v->type)));
    }
    // Nulls have been handled by now, so a list scalar without an items array counts as 0, not as
    // null.
    const auto& items = static_cast<const arrow::BaseListScalar&>(*list).value;
    b.UnsafeAppend(static_cast<uint64_t>(items ? items->length() : 0));
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// Builds one int64 list per row. range_bounds settles the null, direction, size and overflow
// questions first, so the fill loop writes a count that is already known and needs no checks of
// its own.
RelResult<ArrayPtr> range_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_range", a, 3));
  arrow::ListBuilder b(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  auto& values = static_cast<arrow::Int64Builder&>(*b.value_builder());
  int64_t total = 0;
  for (int64_t i = 0; i < n; ++i) {
    // All rows share one child array, so the limit applies to the whole batch: after rows that
    // wrote 10 values in total, the next may add at most kMaxListValues - 10.
    KW_ASSIGN_OR_RETURN(const auto bounds, range_bounds(a, i, kMaxListValues - total));
    if (!bounds) {
      REL_ARROW_TRY(b.AppendNull());
      continue;
    }
    // Opens the row's list even when count is 0, which is how an empty range becomes an empty list
    // while a null bound becomes a null row.
    REL_ARROW_TRY(b.Append());
    REL_ARROW_TRY(values.Reserve(static_cast<int64_t>(bounds->count)));
    for (uint64_t k = 0; k < bounds->count; ++k) values.UnsafeAppend(bounds->at(k));
    total += static_cast<int64_t>(bounds->count);
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

}  // namespace

// Works out row i of a range without building its values. The result is empty when a bound or the
// step is null, has count 0 when the step leads away from the end, and otherwise holds the exact
// count. For start 1, end 10, step 3 the span is 9 and the count 9 / 3 + 1 = 4: 1, 4, 7, 10.
RelResult<std::optional<RangeBounds>> range_bounds(const std::vector<ArrayPtr>& a, int64_t i,
                                                   int64_t max_count) {
  KW_TRY(expect_args("cypher_range", a, 3));
  // A bound read from a column of mixed kinds is the value it holds.
  KW_ASSIGN_OR_RETURN(auto r0, read_scalar(*a[0], i));
  KW_ASSIGN_OR_RETURN(auto r1, read_scalar(*a[1], i));
  KW_ASSIGN_OR_RETURN(auto r2, read_scalar(*a[2], i));
  const auto s0 = normalize_het_scalar(r0);
  const auto s1 = normalize_het_scalar(r1);
  const auto s2 = normalize_het_scalar(r2);
  // Nulls are tested before the arguments are converted and before the zero-step check, so a null
  // start with step 0 gives null and no error.
  if (scalar_is_null(*s0) || scalar_is_null(*s1) || scalar_is_null(*s2)) {
    return std::optional<RangeBounds>();
  }
  KW_ASSIGN_OR_RETURN(const int64_t start, integer_argument(*s0, "range start"));
  KW_ASSIGN_OR_RETURN(const int64_t end, integer_argument(*s1, "range end"));
  KW_ASSIGN_OR_RETURN(const int64_t step, integer_argument(*s2, "range step"));
  // Has to come before the division by step below.
  if (step == 0) return rel_fail(EngineError::plan("range step must not be zero"));
  RangeBounds bounds{start, step, 0};
  // A step pointing away from the end, as in start 5, end 1, step 1, leaves count at 0. Past this
  // line span and step agree in sign or span is 0, so the quotient is not negative and the count
  // is at least 1.
  if ((step > 0 && start > end) || (step < 0 && start < end)) return bounds;
  // The difference of two int64 values may not fit in int64, for instance from the smallest to the
  // largest, so the arithmetic is done in 128 bits.
  const __int128 span = static_cast<__int128>(end) - start;
  const __int128 count = span / step + 1;
  // Compared while still 128 bits wide, before the count is narrowed to uint64. With max_count at
  // 0 even a one-value range is refused, while null and empty ranges have already returned.
  if (count > max_count) {
    return rel_fail(EngineError::execution("range() gives more values than one list can hold"));
  }
  bounds.count = static_cast<uint64_t>(count);
  // The value after the last one is computed before the end is known to be reached.
  const __int128 last = static_cast<__int128>(start) + (count - 1) * step;
  const __int128 after = last + step;
  // With end at the int64 maximum M, start M - 1 and step 2, the count is 1, last is M - 1 and
  // after is M + 1, so the range is refused. With step 1, last equals end and the same bounds
  // pass.
  if (last != end && (after > std::numeric_limits<int64_t>::max() ||
                      after < std::numeric_limits<int64_t>::min())) {
    return rel_fail(EngineError::plan("range overflowed i64"));
  }
  return bounds;
}

namespace {

// Whole code points, last first: a lead byte ends each character read backwards.
void reverse_text(std::string_view text, std::string& buf) {
  // Reversing moves bytes without adding or dropping any, so the output has the input's size.
  // "aé", bytes 61 C3 A9, becomes C3 A9 61. Combining marks are code points of their own and
  // change places with their base letter.
  buf.assign(text.size(), '\0');
  size_t out = 0;
  size_t end = text.size();
  while (end > 0) {
    // Walks back from the last unread byte to the lead byte of its character. The start > 0 test
    // stops the walk at the front of text that begins with a continuation byte.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Bytes inside one character are copied forwards, since turning them round would break the
    // UTF-8 sequence.
    for (size_t k = start; k < end; ++k) buf[out++] = text[k];
    end = start;
  }
}

// One body for 32-bit and 64-bit offset texts; the array and builder types have to be given as a
// matching pair.
template <typename StringArrayT, typename BuilderT>
RelResult<ArrayPtr> reverse_texts(const arrow::Array& arr) {
  const auto& s = static_cast<const StringArrayT&>(arr);
  BuilderT b;
  REL_ARROW_TRY(b.Reserve(s.length()));
  // Shared by all rows to reuse its storage; reverse_text overwrites it completely each time.
  // Reserve above covers row slots and not text bytes, hence the checked Append in the loop.
  std::string buf;
  for (int64_t i = 0; i < s.length(); ++i) {
    if (s.IsNull(i)) {
      REL_ARROW_TRY(b.AppendNull());
      continue;
    }
    reverse_text(s.GetView(i), buf);
    REL_ARROW_TRY(b.Append(buf));
  }
  std::shared_ptr<arrow::Array> result;
  REL_ARROW_TRY(b.Finish(&result));
  return result;
}

// A column of mixed kinds that can hold lists: each row reversed as its kind is.
RelResult<ArrayPtr> reverse_mixed_rows(const ArrayPtr& arr, int64_t n) {
  // Depth and temporal types are derived exactly as in reversed_mixed_type, which declares the
  // result type. Changing one without the other would make the array differ from its declared
  // type.
  const uint32_t depth = held_value_depth(*arr->type()).value_or(0);
  const HetTemporalTypes temporal = temporal_types_within({arr->type()}).value_or(HetTemporalTypes{});
  std::vector<ScalarPtr> values;
  values.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    KW_ASSIGN_OR_RETURN(auto raw, read_scalar(*arr, i));
    const ScalarPtr v = normalize_het_scalar(raw);
    if (scalar_is_null(*v)) {
      values.push_back(std::make_shared<arrow::NullScalar>());
    } else if (v->type->id() == arrow::Type::STRING) {
      std::string text;
      reverse_text(static_cast<const arrow::StringScalar&>(*v).view(), text);
      values.push_back(std::make_shared<arrow::StringScalar>(std::move(text)));
    } else if (const auto items = scalar_list_values(*v)) {
      std::vector<ScalarPtr> backwards;
      // Turns round the outer level alone: [1, [2, 3]] becomes [[2, 3], 1], with the inner list
      // untouched.
      for (int64_t k = items->length() - 1; k >= 0; --k) {
        KW_ASSIGN_OR_RETURN(auto item, read_scalar(*items, k));
        backwards.push_back(std::move(item));
      }
      // Items sit one level below the list that holds them, so they are encoded with one depth
      // less than the column.
      const auto encoded = values_to_arrow_array(backwards, depth - 1, temporal);
      if (!encoded) return rel_fail(EngineError::internal("reverse(): item has no value encoding"));
      values.push_back(std::make_shared<arrow::ListScalar>(*encoded));
    } else {
      return rel_fail(EngineError::execution("reverse() expects a string or list, got " +
                                             value_type_text(*relational::written_value_type(*v))));
    }
  }
  // All rows are encoded together at the column's own depth, so texts, lists and nulls end up in
  // one array of one type.
  const auto out = values_to_arrow_array(values, depth, temporal);
  if (!out) return rel_fail(EngineError::execution("reverse() cannot hold one of its values"));
  return *out;
}

// Such values reversed: of mixed kinds at the depth that holds them all.
TypePtr reversed_mixed_type(const TypePtr& t) {
  // Must use the same depth and temporal types as reverse_mixed_rows, which builds the array for
  // this type.
  return het_value_type_carrying(held_value_depth(*t).value_or(0),
                                 temporal_types_within({t}).value_or(HetTemporalTypes{}));
}

// A column of several kinds that no value of mixed kinds holds (a list of nodes beside a text).
bool reverses_by_member(const arrow::DataType& t) {
  // reverse_body and reverse_type both ask this before any other test, so the type declared and
  // the route taken agree.
  return has_het_value_fields(t) && !held_value_depth(t).has_value();
}

// Declared ahead because the two call each other: reverse_body hands such columns to
// reverse_members, which reverses each member through reverse_body.
RelResult<ArrayPtr> reverse_body(const std::vector<ArrayPtr>& a, int64_t n);

// Such a column reversed member by member: every row keeps its kind, and a list its items whole.
RelResult<ArrayPtr> reverse_members(const ArrayPtr& arr, int64_t n) {
  const auto& tagged = static_cast<const arrow::StructArray&>(*arr);
  const auto tags = std::dynamic_pointer_cast<arrow::Int8Array>(tagged.GetFieldByName("__het_tag"));
  if (!tags) return rel_fail(EngineError::internal("reverse(): a tagged column has no __het_tag"));
  // Whether each tag's member reverses, known from its type: a row is checked by its tag, and
  // only a row that may not reverse (or a member of mixed kinds itself) is written out.
  enum class Reverses : uint8_t { kYes, kNo, kPerRow };
  // One slot for each int8 value, shifted by 128 to make an index: tag -128 is slot 0, tag 3 is
  // slot 131 and tag 127 is slot 255.
  std::array<Reverses, 256> by_tag;
  // A tag that no member claims stays at kNo with an empty member_of, and its rows go to the check
  // by written type below.
  by_tag.fill(Reverses::kNo);
  std::array<ArrayPtr, 256> member_of{};
  for (int k = 0; k < tagged.num_fields(); ++k) {
    const std::string& name = tagged.struct_type()->field(k)->name();
    if (!name.starts_with("__het_value_")) continue;
    // sizeof counts the terminating zero, so one less is the length of the prefix:
    // "__het_value_12" leaves "12". A number outside int8 is skipped next, as no row's tag could
    // select it.
    const int tag = std::stoi(name.substr(sizeof("__het_value_") - 1));
    if (tag < -128 || tag > 127) continue;
    const auto& t = *tagged.field(k)->type();
    const auto slot = static_cast<size_t>(tag + 128);
    member_of[slot] = tagged.field(k);
    by_tag[slot] = t.id() == arrow::Type::NA || t.id() == arrow::Type::STRING ||
                           t.id() == arrow::Type::LARGE_STRING || is_list_like_type(t)
                       ? Reverses::kYes
                   : is_het_value_type(&t) ? Reverses::kPerRow
                                           : Reverses::kNo;
  }
  // Every row is checked before anything is rebuilt, so a refusal names the type of the first
  // offending row.
  for (int64_t i = 0; i < n; ++i) {
    if (tagged.IsNull(i) || tags->IsNull(i)) continue;
    const auto slot = static_cast<size_t>(tags->Value(i) + 128);
    if (by_tag[slot] == Reverses::kYes) continue;
    // A member of a kind that does not reverse is still accepted where its value is null, in line
    // with reverse() of null being null.
    if (by_tag[slot] == Reverses::kNo && member_of[slot] && member_of[slot]->IsNull(i)) continue;
    // Reached for rows of mixed members, for non-null values of a refused kind and for tags
    // without a member. The type of the single value decides.
    const auto t = relational::written_value_type(*arr, i);
    const auto id = t->id();
    if (id == arrow::Type::NA || id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
        is_list_like_type(*t)) {
      continue;
    }
    return rel_fail(EngineError::execution("reverse() expects a string or list, got " +
                                           value_type_text(*t)));
  }
  ArrayPtr whole = arr;
  // The result is built at offset 0 and takes over the null bitmap. field(k) already allows for a
  // slice's offset but null_bitmap() does not, so a slice is copied first to line the two up.
  if (arr->offset() != 0) {
    auto copy = arrow::Concatenate({arr});
    if (!copy.ok()) return rel_fail(relational::from_arrow_status(copy.status()));
    whole = *copy;
  }
  const auto& rows = static_cast<const arrow::StructArray&>(*whole);
  arrow::ArrayVector members;
  for (int k = 0; k < rows.num_fields(); ++k) {
    ArrayPtr member = rows.field(k);
    // The tag column passes through as it is, so each row goes on selecting the same member after
    // the reversal.
    if (rows.struct_type()->field(k)->name().starts_with("__het_value_")) {
      KW_ASSIGN_OR_RETURN(member, reverse_body({member}, n));
    }
    members.push_back(std::move(member));
  }
  // Rows keep their positions, only their contents turn round, so the type and the row validity
  // can be carried over.
  return std::make_shared<arrow::StructArray>(whole->type(), n, std::move(members),
                                              rows.null_bitmap(), rows.null_count());
}

RelResult<ArrayPtr> reverse_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_reverse", a, 1));
  // The order of these tests matches reverse_type: by member, then values that may nest, then the
  // rest. Keep the two in step, or the array built here will not have the type declared there.
  if (reverses_by_member(*a[0]->type())) return reverse_members(a[0], n);
  if (mixed_may_nest(*a[0]->type())) return reverse_mixed_rows(a[0], n);
  // A column of mixed kinds whose rows here are all texts reverses as texts.
  KW_ASSIGN_OR_RETURN(auto narrowed, relational::narrow_mixed_values(arrow::Datum(a[0]), n));
  const ArrayPtr arr = narrowed.make_array();
  switch (arr->type_id()) {
    case arrow::Type::NA:  // reverse(null) is null, as for every other function of a null
      return arr;
    case arrow::Type::STRING:
      return reverse_texts<arrow::StringArray, arrow::StringBuilder>(*arr);
    case arrow::Type::LARGE_STRING:
      return reverse_texts<arrow::LargeStringArray, arrow::LargeStringBuilder>(*arr);
    case arrow::Type::LIST: {
      ArrayPtr whole = arr;
      if (arr->offset() != 0) {
        // A slice gets its own validity bitmap first, so the rebuilt list can start at row 0.
        auto copy = arrow::Concatenate({arr});
        if (!copy.ok()) return rel_fail(relational::from_arrow_status(copy.status()));
        whole = *copy;
      }
      const auto& l = static_cast<const arrow::ListArray&>(*whole);
      // Gathers the items by index, row by row and backwards within each row. Offsets 0, 3, 5 give
      // the indices 2, 1, 0, 4, 3, so items do not cross from one list to another.
      arrow::Int32Builder idx;
      // The first offset may be above 0 even in a list array that is no slice, so the child values
      // are read from first to last and not from their beginning.
      const int32_t first = l.value_offset(0);
      const int32_t last = l.value_offset(l.length());
      // The row lengths add up to last - first, which is exactly the number of unchecked appends
      // below. A null row's range is gathered too, so the total stays in step with the offsets.
      REL_ARROW_TRY(idx.Reserve(last - first));
      for (int64_t i = 0; i < l.length(); ++i) {
        for (int32_t k = l.value_offset(i + 1) - 1; k >= l.value_offset(i); --k) {
          idx.UnsafeAppend(k);
        }
      }
      std::shared_ptr<arrow::Array> indices;
      REL_ARROW_TRY(idx.Finish(&indices));
      KW_ASSIGN_OR_RETURN(auto items, relational::take(l.values(), indices));
      // The gathered items start at the first row's offset: shift the offsets to match.
      arrow::Int32Builder offs;
      REL_ARROW_TRY(offs.Reserve(l.length() + 1));
      // Offsets 4, 6, 9 become 0, 2, 5. Row lengths do not change in a reversal, so the old
      // offsets serve once shifted, including the closing one after the last row.
      for (int64_t i = 0; i <= l.length(); ++i) offs.UnsafeAppend(l.value_offset(i) - first);
      std::shared_ptr<arrow::Array> offsets;
      REL_ARROW_TRY(offs.Finish(&offsets));
      // Reuses the input's type, which keeps the name and nullability of the item field, and its
      // validity, which fits because the array now starts at offset 0.
      return std::make_shared<arrow::ListArray>(arr->type(), l.length(), offsets->data()->buffers[1],
                                                items, l.null_bitmap(), l.null_count());
    }
    default: {
      // A value it does not take is refused where a row holds one; a missing one (the node of
      // an OPTIONAL MATCH that found none) is null, as for every other function.
      if (arr->null_count() == arr->length()) return arr;
      TypePtr refused = arr->type();
      // Of a column of mixed kinds, the first row that holds no text, as it is written out.
      for (int64_t i = 0; relational::is_mixed_value_type(*arr->type()) && i < arr->length(); ++i) {
        // Narrows the message to the kind of the value at fault. If no such row turns up, the
        // column's own type is reported.
        auto t = relational::written_value_type(*arr, i);
        if (t->id() != arrow::Type::NA && t->id() != arrow::Type::STRING) {
          refused = std::move(t);
          break;
        }
      }
      return rel_fail(EngineError::plan("reverse() expects a string or list, got " +
                                        value_type_text(*refused)));
    }
  }
}

// Row `row` of `maps` lacks `key`, which other maps beside it hold.
bool lacks_key(const arrow::StructArray& maps, const std::string& key, int64_t row) {
  // A null counts as a missing key just where the field is marked as absent when null. In any
  // other field it is a key holding null, so {a: null} still lists a. A name without a field gives
  // false.
  const int f = maps.struct_type()->GetFieldIndex(key);
  return f >= 0 && is_absent_when_null_field(*maps.struct_type()->field(f)) &&
         maps.field(f)->IsNull(row);
}

// The keys of row `row` of a node or relationship column: its properties, as keys(n) gives
// them: every field but its identity, labels, type and ends, a property it lacks (null) left out.
relational::RelStatus append_entity_keys(const arrow::StructArray& entities, int64_t row,
                                         arrow::ListBuilder& b, arrow::StringBuilder& keys,
                                         int64_t& total) {
  // A null entity gives a null list, whereas one without properties gives an empty list.
  if (entities.IsNull(row)) {
    REL_ARROW_TRY(b.AppendNull());
    return {};
  }
  // The names left out depend on the kind: "labels" is skipped on a node but is listed as a
  // property when a relationship carries it.
  const bool node = has_node_marker_field(entities.struct_type()->fields());
  REL_ARROW_TRY(b.Append());
  for (int f = 0; f < entities.num_fields(); ++f) {
    const std::string& name = entities.struct_type()->field(f)->name();
    const bool own = node ? name == "node_uuid" || name == "labels"
                          : name == "edge_uuid" || name == "src_uuid" || name == "dst_uuid" ||
                                name == "rel_type";
    if (own || entities.field(f)->IsNull(row)) continue;
    // total belongs to the caller and runs across all rows, because the keys of the whole batch
    // share one child array. It is checked before the key is appended.
    if (++total > kMaxListValues) {
      return rel_fail(EngineError::execution("keys() result exceeded i32 list offsets"));
    }
    // The tests above compare the raw field name; the key written out is what edge_property_name
    // makes of it, for nodes and relationships alike.
    REL_ARROW_TRY(keys.Append(plan::edge_property_name(name)));
  }
  return {};
}

// Picks a route by how the column stores its maps: all null, one member per kind, encoded mixed
// values with an entry list, or a plain struct whose fields are the keys. Every route fills the
// same builder and counts against the same total.
RelResult<ArrayPtr> map_keys_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_map_keys", a, 1));
  const auto& arr = a[0];
  arrow::ListBuilder b(arrow::default_memory_pool(), std::make_shared<arrow::StringBuilder>());
  auto& keys = static_cast<arrow::StringBuilder&>(*b.value_builder());
  // Counts keys over the whole batch, not per row, since the list offsets run over all rows
  // together.
  int64_t total = 0;
  const auto too_many = [&] {
    return rel_fail(EngineError::execution("keys() result exceeded i32 list offsets"));
  };
  if (arr->type_id() == arrow::Type::NA) {
    REL_ARROW_TRY(b.AppendNulls(n));
  } else if (has_het_value_fields(*arr->type())) {
    // One member per kind the values were written with (a list of maps built per row): a row's
    // keys are those of the member its tag selects, which must be a map.
    const auto& s = static_cast<const arrow::StructArray&>(*arr);
    const auto tags = std::dynamic_pointer_cast<arrow::Int8Array>(s.GetFieldByName("__het_tag"));
    if (!tags) return rel_fail(EngineError::plan("tagged map is missing __het_tag"));
    for (int64_t i = 0; i < n; ++i) {
      if (s.IsNull(i)) {
        REL_ARROW_TRY(b.AppendNull());
        continue;
      }
      // The tag can differ from row to row, so the member is looked up for each one. A tag without
      // a member gives a null pointer, which the tests below guard against before refusing the
      // row.
      const auto member = s.GetFieldByName("__het_value_" + std::to_string(tags->Value(i)));
      if (member && member->type_id() == arrow::Type::NA) {
        REL_ARROW_TRY(b.AppendNull());
        continue;
      }
      if (member && (is_node_value_type(*member->type()) ||
                     is_relationship_value_type(*member->type()))) {
        KW_TRY(append_entity_keys(static_cast<const arrow::StructArray&>(*member), i, b, keys,
                                  total));
        continue;
      }
      if (!member || !is_plain_map_struct(*member->type())) {
        return rel_fail(EngineError::execution(
            "keys() requires a map, node, relationship, or null, got " +
            (member ? value_type_text(*member->type()) : std::string("an unknown kind"))));
      }
      // The outer row may be present while the map its tag selects is null; that gives null and
      // not an empty list.
      if (member->IsNull(i)) {
        REL_ARROW_TRY(b.AppendNull());
        continue;
      }
      const auto names = map_key_names(*member->type());
      REL_ARROW_TRY(b.Append());
      for (const auto& name : names) {
        // The names come from the struct type and are the same for each row of the member, so keys
        // this particular map does not have are filtered out here.
        if (lacks_key(static_cast<const arrow::StructArray&>(*member), name, i)) continue;
        if (++total > kMaxListValues) return too_many();
        REL_ARROW_TRY(keys.Append(name));
      }
    }
  } else if (is_het_value_type(arr->type().get())) {
    const auto& s = static_cast<const arrow::StructArray&>(*arr);
    const auto tags = s.GetFieldByName("__het_tag");
    if (!tags || tags->type_id() != arrow::Type::INT8) {
      return rel_fail(EngineError::plan("tagged map is missing __het_tag"));
    }
    const auto map = s.GetFieldByName("__het_map");
    if (!map) {
      // A value of depth 0 holds no map: only its nulls have keys (none).
      for (int64_t i = 0; i < n; ++i) {
        // A single non-null row fails the whole call; otherwise every row is null and the result
        // is a column of null lists.
        if (!s.IsNull(i)) {
          return rel_fail(
              EngineError::execution("keys() requires a map, node, relationship, or null"));
        }
      }
      REL_ARROW_TRY(b.AppendNulls(n));
      std::shared_ptr<arrow::Array> out;
      REL_ARROW_TRY(b.Finish(&out));
      return out;
    }
    if (map->type_id() != arrow::Type::LIST) {
      return rel_fail(EngineError::plan("tagged map is missing __het_map"));
    }
    // The casts here and below are unchecked, so the type tests around them have to stay ahead:
    // the tag as int8, the map as a list of structs, and the key as a string.
    const auto& tag_array = static_cast<const arrow::Int8Array&>(*tags);
    const auto& entries = static_cast<const arrow::ListArray&>(*map);
    if (entries.values()->type_id() != arrow::Type::STRUCT) {
      return rel_fail(EngineError::plan("tagged map entries must be structs"));
    }
    const auto mkey = static_cast<const arrow::StructArray&>(*entries.values()).GetFieldByName("__het_mkey");
    if (!mkey || mkey->type_id() != arrow::Type::STRING) {
      return rel_fail(EngineError::plan("tagged map entries must carry __het_mkey"));
    }
    const auto& key_array = static_cast<const arrow::StringArray&>(*mkey);
    for (int64_t i = 0; i < n; ++i) {
      if (s.IsNull(i)) {
        REL_ARROW_TRY(b.AppendNull());
        continue;
      }
      if (tag_array.Value(i) != kHetTagMap) {
        return rel_fail(EngineError::execution("keys() requires a map, node, relationship, or null"));
      }
      REL_ARROW_TRY(b.Append());
      // The list was opened just above, so a row tagged as a map but with null entries gives an
      // empty list of keys.
      if (entries.IsNull(i)) continue;
      // Offsets count into the shared entries array, and key_array is a field of that same array,
      // so k indexes it directly. Offsets 2 and 5 read the keys 2, 3 and 4.
      for (int32_t k = entries.value_offset(i); k < entries.value_offset(i + 1); ++k) {
        if (key_array.IsNull(k)) continue;
        if (++total > kMaxListValues) return too_many();
        REL_ARROW_TRY(keys.Append(key_array.GetView(k)));
      }
    }
  } else if (is_plain_map_struct(*arr->type())) {
    // All rows share one struct type, so the names are worked out once and then filtered row by
    // row with lacks_key.
    const auto names = map_key_names(*arr->type());
    const auto& maps = static_cast<const arrow::StructArray&>(*arr);
    for (int64_t i = 0; i < n; ++i) {
      if (arr->IsNull(i)) {
        REL_ARROW_TRY(b.AppendNull());
        continue;
      }
      REL_ARROW_TRY(b.Append());
      for (const auto& name : names) {
        if (lacks_key(maps, name, i)) continue;
        if (++total > kMaxListValues) return too_many();
        REL_ARROW_TRY(keys.Append(name));
      }
    }
  } else {
    return rel_fail(EngineError::execution(
        "keys() requires a map, node, relationship, or null, got " +
        value_type_text(*arr->type())));
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// Declares the result type for the route reverse_body will take, using its tests in its order. A
// type that does not reverse is returned unchanged here, and the refusal is left to the body,
// which lets columns of nulls through.
RelResult<TypePtr> reverse_type(const relational::DataTypes& types) {
  if (types.empty()) return arrow::null();
  // Of a column of mixed kinds that holds no lists only texts reverse: a row of another kind
  // fails.
  if (reverses_by_member(*types[0])) return types[0];
  if (mixed_may_nest(*types[0])) return reversed_mixed_type(types[0]);
  // Matches the narrowing in reverse_body, after which such a column is handled as texts.
  if (relational::is_mixed_value_type(*types[0])) return arrow::utf8();
  return types[0];
}

}  // namespace

// Appends one size per row of the half-open range [begin, end). The caller must have reserved that
// many slots in out, as size_body does; the other two row helpers below rely on the same.
relational::RelStatus size_list_row(const RowArgs& args, RowRange rows, arrow::Int64Builder& out) {
  const auto& arr = *args[0];
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    if (arr.IsNull(i)) {
      out.UnsafeAppendNull();
    } else if (arr.type_id() == arrow::Type::LARGE_LIST) {
      out.UnsafeAppend(static_cast<const arrow::LargeListArray&>(arr).value_length(i));
    } else {
      out.UnsafeAppend(static_cast<const arrow::ListArray&>(arr).value_length(i));
    }
  }
  return {};
}

// Unlike length_of_value_body, this refuses nothing: a row that cannot be read or decoded, is
// null, or is neither text nor list gives null.
relational::RelStatus size_het_row(const RowArgs& args, RowRange rows, arrow::Int64Builder& out) {
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    auto s = args[0]->GetScalar(i);
    std::optional<int64_t> size;
    if (s.ok()) {
      if (auto v = decode_het_scalar(**s); v && !scalar_is_null(**v)) {
        const auto id = (*v)->type->id();
        if (id == arrow::Type::STRING) {
          // Counts code points, in keeping with utf8_length for plain text columns, so "é" has
          // size 1 whether or not its column is mixed.
          size = utf8_characters(static_cast<const arrow::StringScalar&>(**v).view());
        } else if (id == arrow::Type::LARGE_STRING) {
          size = utf8_characters(static_cast<const arrow::LargeStringScalar&>(**v).view());
        } else if (auto items = scalar_list_values(**v)) {
          size = items->length();
        }
      }
    }
    if (size) {
      out.UnsafeAppend(*size);
    } else {
      out.UnsafeAppendNull();
    }
  }
  return {};
}

// The arguments are not looked at; the signature mirrors the other row helpers.
relational::RelStatus size_null_rows(const RowArgs&, RowRange rows, arrow::Int64Builder& out) {
  for (int64_t i = rows.begin; i < rows.end; ++i) out.UnsafeAppendNull();
  return {};
}

// A bound of a list slice read from a value of mixed kinds: an integer, or null; any other kind
// is refused as a slice bound, before the slice's own arithmetic meets it.
RelResult<ArrayPtr> slice_bound_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_slice_bound", a, 1));
  arrow::Int64Builder b;
  REL_ARROW_TRY(b.Reserve(n));
  for (int64_t i = 0; i < n; ++i) {
    KW_ASSIGN_OR_RETURN(auto raw, read_scalar(*a[0], i));
    const ScalarPtr v = normalize_het_scalar(raw);
    if (scalar_is_null(*v)) {
      b.UnsafeAppendNull();
      continue;
    }
    const auto x = scalar_integer_value(*v);
    // The range is tested before the cast below, which would turn a value beyond int64, such as
    // 9223372036854775808, into a different bound.
    if (!x || *x < std::numeric_limits<int64_t>::min() || *x > std::numeric_limits<int64_t>::max()) {
      return rel_fail(EngineError::execution("list slice bound must be an integer, got " +
                                             value_kind_text(*v->type)));
    }
    b.UnsafeAppend(static_cast<int64_t>(*x));
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// Each declared type has to match the builder in its body: cypher_size writes int64 and
// cypher_length_of_value uint64. The nullable "item" field is what ListBuilder produces by default
// for the range and key lists.
ScalarFunctions list_functions() {
  return {
      std::make_shared<CypherFunction>("cypher_size", Signature::exact(1), fixed_type(arrow::int64()),
                                       size_body),
      std::make_shared<CypherFunction>("cypher_length_of_value", Signature::exact(1),
                                       fixed_type(arrow::uint64()), length_of_value_body),
      std::make_shared<CypherFunction>("cypher_range", Signature::exact(3, relational::Volatility::kVolatile),
                                       fixed_type(arrow::list(arrow::field("item", arrow::int64(), true))),
                                       range_body),
      std::make_shared<CypherFunction>("cypher_reverse", Signature::exact(1), reverse_type, reverse_body),
      std::make_shared<CypherFunction>("cypher_map_keys", Signature::exact(1),
                                       fixed_type(arrow::list(arrow::field("item", arrow::utf8(), true))),
                                       map_keys_body),
      std::make_shared<CypherFunction>("cypher_slice_bound", Signature::exact(1),
                                       fixed_type(arrow::int64()), slice_bound_body),
  };
}

}  // namespace kw::rel
