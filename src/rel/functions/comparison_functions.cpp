// cypher_eq, cypher_in, cypher_cmp_pred and cypher_order_key.

#include <arrow/api.h>
#include <arrow/compute/cast.h>

#include <string_view>
#include <unordered_set>

#include "rel/functions/constant_list_sets.h"
#include "rel/functions/cypher_function.h"
#include "rel/functions/function_families.h"
#include "rel/functions/mixed_item_set.h"
#include "rel/functions/row_kernels.h"
#include "rel/values/het_value.h"
#include "rel/values/list_values.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_compare.h"
#include "rel/values/value_text.h"
#include "relational/exact_number_compare.h"
#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;

// Compares Arrow columns under Cypher's three-valued rules, where an answer is true, false or
// null, and also builds text sort keys. The bodies for equality, IN and ordering first try
// whole-column paths, such as an Arrow kernel, an exact integer-against-float comparison or a
// typed loop. What those cannot take goes to the row functions near the end, which read one scalar
// at a time. IN with a single constant list enters through in_constant instead, which can probe a
// hash set shared through g_item_sets. The row functions append without capacity checks, so the
// builder must be reserved before they run.
RelResult<ArrayPtr> finish(arrow::ArrayBuilder& b) {
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// An empty optional is Cypher's unknown and becomes a null row. Both appends skip the capacity
// check, so the caller must already have reserved a slot for this row.
void append_opt(arrow::BooleanBuilder& b, std::optional<bool> v) {
  if (v) {
    b.UnsafeAppend(*v);
  } else {
    b.UnsafeAppendNull();
  }
}

// Types whose engine equality is Cypher equality: same type, no float, list or struct.
bool plain_equality_type(const arrow::DataType& t) {
  // Both eq_body and CypherEq::simplify rely on this answer, so a type let through here is also
  // handed to the engine's own equality in plans. Floats return false, yet eq_body still runs them
  // through the "equal" kernel by way of widened_numbers; only the rewrite of the plan is withheld
  // from them.
  switch (t.id()) {
    case arrow::Type::NA:
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::STRUCT:
    case arrow::Type::DICTIONARY:
      return false;
    default:
      return true;
  }
}

// Two numeric columns brought to one type under which the engine's kernels give Cypher's
// answer: Float64 when both are floats, Int64 when both
// are integers that fit it; none for UInt64 beside a signed type or any other pair.
std::optional<std::shared_ptr<arrow::DataType>> common_numeric_type(const arrow::DataType& l,
                                                                   const arrow::DataType& r) {
  if (!is_numeric_type_id(l.id()) || !is_numeric_type_id(r.id())) return std::nullopt;
  const auto floating = [](const arrow::DataType& t) {
    return t.id() == arrow::Type::FLOAT || t.id() == arrow::Type::DOUBLE;
  };
  // Widening a 32-bit float to 64 bits is exact, so no two different values become equal: 0.1
  // stored as Float32 still differs from 0.1 stored as Float64.
  if (floating(l) && floating(r)) return arrow::float64();
  // An integer beside a float rounds under either type: such a pair is compared exactly.
  if (floating(l) || floating(r)) return std::nullopt;
  // Neither 64-bit integer type holds the other's range. Cast to Int64 without checks, 2^63 would
  // wrap to the lowest negative number and sort below 0, so a mixed pair gets no common type and
  // falls to the row path.
  if (l.id() == arrow::Type::UINT64 || r.id() == arrow::Type::UINT64) {
    if (l.id() == r.id()) return arrow::uint64();
    return std::nullopt;
  }
  // Int32 beside Int64, or UInt32 beside Int32, lands here: every value of those types fits Int64
  // unchanged.
  return arrow::int64();
}

// An empty optional means the pair has no common type and the caller must compare another way; an
// error means a cast failed. Only a[0] and a[1] are read, so cmp_body can pass its three arguments
// as they are.
RelResult<std::optional<std::pair<ArrayPtr, ArrayPtr>>> widened_numbers(const std::vector<ArrayPtr>& a) {
  const auto common = common_numeric_type(*a[0]->type(), *a[1]->type());
  if (!common) return std::optional<std::pair<ArrayPtr, ArrayPtr>>();
  std::pair<ArrayPtr, ArrayPtr> out;
  for (int side = 0; side < 2; ++side) {
    ArrayPtr x = a[static_cast<size_t>(side)];
    if (!x->type()->Equals(**common)) {
      // The unsafe options turn off overflow and truncation checks, which is acceptable only
      // because common_numeric_type picks a type wide enough for both sides. A new pair added
      // there must keep that property, or values would change silently.
      auto cast = arrow::compute::Cast(*x, *common, arrow::compute::CastOptions::Unsafe());
      if (!cast.ok()) return relational::rel_fail(relational::from_arrow_status(cast.status()));
      x = *cast;
    }
    (side == 0 ? out.first : out.second) = x;
  }
  return std::optional<std::pair<ArrayPtr, ArrayPtr>>(std::move(out));
}

// The order of the tests matters. Equal plain types go straight to the kernel, and an integer
// beside a float is compared exactly, since 2^53 + 1 turned into a Float64 would equal 2^53. Other
// numeric pairs are widened, and everything left, such as lists, structs and null-typed columns,
// is compared scalar by scalar in eq_row.
RelResult<ArrayPtr> eq_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_eq", a, 2));
  if (a[0]->type()->Equals(*a[1]->type()) && plain_equality_type(*a[0]->type())) {
    KW_ASSIGN_OR_RETURN(auto d, relational::call_arrow("equal", {a[0], a[1]}));
    return d.make_array();
  }
  if (relational::is_integer_float_pair(*a[0]->type(), *a[1]->type())) {
    KW_ASSIGN_OR_RETURN(auto d, relational::compare_integer_float_datums(
                                    relational::NumberComparison::kEq, a[0], a[1]));
    return d.make_array();
  }
  // Numbers of two types: NaN equals nothing and 0.0 equals -0.0 under the float kernel too.
  KW_ASSIGN_OR_RETURN(auto numbers, widened_numbers(a));
  if (numbers) {
    KW_ASSIGN_OR_RETURN(auto d, relational::call_arrow("equal", {numbers->first, numbers->second}));
    return d.make_array();
  }
  arrow::BooleanBuilder b;
  REL_ARROW_TRY(b.Reserve(n));
  KW_TRY(eq_row(a, {0, n}, b));
  return finish(b);
}

// x IN list row by row over a List column whose items compare with x by their views:
// `item_null(k)` and `item_view(k)` read item k of the list's values.
template <typename ArrayT, typename ItemNull, typename ItemView>
void in_list_rows(const ArrayT& x, const arrow::ListArray& lists, int64_t n,
                  arrow::BooleanBuilder& b, ItemNull&& item_null, ItemView&& item_view) {
  // Each row appends exactly one value, so the builder needs n free slots. The order of the tests
  // carries the rules: a null list gives null, an empty list gives false even for a null x, and
  // only then does a null x give null.
  for (int64_t i = 0; i < n; ++i) {
    if (lists.IsNull(i)) {
      b.UnsafeAppendNull();
      continue;
    }
    // The offsets index the list's whole child array, already counting any slice of the list
    // column, so k goes to item_null and item_view unchanged.
    const int32_t begin = lists.value_offset(i);
    const int32_t end = lists.value_offset(i + 1);
    if (begin == end) {
      b.UnsafeAppend(false);
      continue;
    }
    if (x.IsNull(i)) {
      b.UnsafeAppendNull();
      continue;
    }
    const auto v = x.GetView(i);
    bool found = false;
    bool unknown = false;
    // A null item does not end the search, because a later match still decides the row: 2 IN [1,
    // null, 2] is true, while 3 IN [1, null] runs to the end and is null.
    for (int32_t k = begin; k < end && !found; ++k) {
      if (item_null(k)) {
        unknown = true;
      } else if (item_view(k) == v) {
        found = true;
      }
    }
    if (found) {
      b.UnsafeAppend(true);
    } else if (unknown) {
      b.UnsafeAppendNull();
    } else {
      b.UnsafeAppend(false);
    }
  }
}

// x IN list for a List column whose items have x's own type, read without scalars: integers,
// texts and booleans compare by value under both the engine and Cypher.
template <typename ArrayT>
void in_same_type_rows(const ArrayT& x, const arrow::ListArray& list, int64_t n, arrow::BooleanBuilder& b) {
  const auto& items = static_cast<const ArrayT&>(*list.values());
  in_list_rows(
      x, list, n, b, [&](int32_t k) { return items.IsNull(k); },
      [&](int32_t k) { return items.GetView(k); });
}

// Returns false before anything is appended when the types do not qualify, which lets in_body try
// the next path with the same builder. Once a typed loop starts, all n rows are written and the
// result is true. A new case must keep to this: either fill every row or leave b untouched.
bool in_same_type(const arrow::Array& x, const arrow::Array& list, int64_t n, arrow::BooleanBuilder& b) {
  if (list.type_id() != arrow::Type::LIST) return false;
  const auto& l = static_cast<const arrow::ListArray&>(list);
  if (!l.value_type()->Equals(*x.type())) return false;
  // The static casts rest on the type check above: x and the items have equal types, so one switch
  // on x's type settles the array class of both.
  switch (x.type_id()) {
    case arrow::Type::INT64:
      in_same_type_rows(static_cast<const arrow::Int64Array&>(x), l, n, b);
      return true;
    case arrow::Type::INT32:
      in_same_type_rows(static_cast<const arrow::Int32Array&>(x), l, n, b);
      return true;
    case arrow::Type::STRING:
      in_same_type_rows(static_cast<const arrow::StringArray&>(x), l, n, b);
      return true;
    case arrow::Type::BOOL:
      in_same_type_rows(static_cast<const arrow::BooleanArray&>(x), l, n, b);
      return true;
    default:
      return false;
  }
}

bool is_uuid_type(const arrow::DataType& t) {
  return t.id() == arrow::Type::FIXED_SIZE_BINARY &&
         static_cast<const arrow::FixedSizeBinaryType&>(t).byte_width() == 16;
}

// x IN list for an identity and a List column of entities (the nodes of a path): the value rule
// compares an identity with an entity's own identity field, so the bytes are compared directly.
bool in_entity_list(const arrow::Array& x, const arrow::Array& list, int64_t n,
                    arrow::BooleanBuilder& b) {
  if (!is_uuid_type(*x.type()) || list.type_id() != arrow::Type::LIST) return false;
  const auto& lists = static_cast<const arrow::ListArray&>(list);
  const auto& item_type = *lists.value_type();
  if (item_type.id() != arrow::Type::STRUCT || !has_entity_marker_fields(item_type)) return false;
  // An entity type that has both fields is matched by edge_uuid; node_uuid is looked up only when
  // the first is absent. With neither field, or with one that is not 16 bytes wide, the function
  // declines and the general list path takes over.
  int field = struct_field_index(item_type, "edge_uuid");
  if (field < 0) field = struct_field_index(item_type, "node_uuid");
  if (field < 0) return false;
  const auto& items = static_cast<const arrow::StructArray&>(*lists.values());
  const auto identities = items.field(field);
  if (!is_uuid_type(*identities->type())) return false;
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*identities);
  in_list_rows(
      static_cast<const arrow::FixedSizeBinaryArray&>(x), lists, n, b,
      [&](int32_t k) { return items.IsNull(k) || ids.IsNull(k); },
      [&](int32_t k) { return ids.GetView(k); });
  return true;
}

RelResult<ArrayPtr> in_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_in", a, 2));
  const auto& list = a[1];
  const auto id = list->type_id();
  arrow::BooleanBuilder b;
  REL_ARROW_TRY(b.Reserve(n));
  // Both helpers decide before their first append, so when they decline the builder is still empty
  // for the slower paths below. Every path must end with exactly n rows in it.
  if (in_same_type(*a[0], *list, n, b) || in_entity_list(*a[0], *list, n, b)) return finish(b);
  if (is_het_value_type(list->type().get())) {
    KW_TRY(in_het_list_row(a, {0, n}, b));
  } else if (id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST ||
             id == arrow::Type::FIXED_SIZE_LIST) {
    KW_TRY(in_list_row(a, {0, n}, b));
  } else {
    // For any other type of right-hand column each row is null, whatever x holds.
    for (int64_t i = 0; i < n; ++i) b.UnsafeAppendNull();
  }
  return finish(b);
}

// The items of a constant list as a hash set, built once per list and shared by every batch
// and thread of the statement: `x IN $list` probes it per row instead of reading the list.
struct ItemSet {
  std::shared_ptr<const arrow::ArrayData> items;  // the strings viewed below live here
  std::unordered_set<int64_t> integers;
  std::unordered_set<std::string_view> texts;
  bool has_null = false;
  bool empty = true;
};

// Gives null for item types without a case here, and ConstantListSets::of then keeps nothing for
// that list. Duplicates collapse in the set. Nulls are not inserted but only noted in has_null,
// because probe_set_rows needs them just to turn a miss into null.
std::shared_ptr<const ItemSet> build_item_set(const std::shared_ptr<arrow::Array>& items) {
  auto set = std::make_shared<ItemSet>();
  // This reference does two jobs: it keeps the string bytes alive for the views in texts, and its
  // pointer is the key by which ConstantListSets finds the set again.
  set->items = items->data();
  set->empty = items->length() == 0;
  set->has_null = items->null_count() > 0;
  const auto each = [&](const auto& typed, auto&& insert) {
    for (int64_t k = 0; k < typed.length(); ++k) {
      if (typed.IsValid(k)) insert(typed.GetView(k));
    }
  };
  switch (items->type_id()) {
    case arrow::Type::INT64:
      set->integers.reserve(static_cast<size_t>(items->length()));
      each(static_cast<const arrow::Int64Array&>(*items), [&](int64_t v) { set->integers.insert(v); });
      break;
    case arrow::Type::INT32:
      each(static_cast<const arrow::Int32Array&>(*items), [&](int32_t v) { set->integers.insert(v); });
      break;
    case arrow::Type::BOOL:
      // Booleans are stored as 0 and 1 beside the integers. They cannot be confused, because
      // in_constant probes a set only when x has the very type of the items, so a true never meets
      // a list holding the integer 1.
      each(static_cast<const arrow::BooleanArray&>(*items), [&](bool v) { set->integers.insert(v); });
      break;
    case arrow::Type::STRING:
      set->texts.reserve(static_cast<size_t>(items->length()));
      each(static_cast<const arrow::StringArray&>(*items),
           [&](std::string_view v) { set->texts.insert(v); });
      break;
    default:
      return nullptr;
  }
  return set;
}

// Made as the library loads.
ConstantListSets<ItemSet> g_item_sets;

// Lookup goes by the identity of the list's data, not by its contents: two equal lists built
// separately get a set each. The returned pointer keeps the set alive for the caller even if
// another thread pushes it out of the cache meanwhile.
std::shared_ptr<const ItemSet> item_set_of(const std::shared_ptr<arrow::Array>& items) {
  return g_item_sets.of(items, build_item_set);
}

// `x IN list` with one list for every row of the batch. Items of x's own type go through the
// list's hash set, items of several kinds through one set per kind; any other list is read as
// one row, never copied per row.
RelResult<std::optional<arrow::Datum>> in_constant(const std::vector<arrow::Datum>& args,
                                                   int64_t n) {
  // An empty optional says that this path does not apply, which differs from a result full of
  // nulls. It is returned for a list given as a column, a null list, and a scalar that is neither
  // a list nor a heterogeneous value. Past the next check, list and list->value are non-null
  // whenever het is false.
  if (args.size() != 2 || !args[1].is_scalar()) return std::optional<arrow::Datum>();
  const auto& scalar = *args[1].scalar();
  const auto* list = dynamic_cast<const arrow::BaseListScalar*>(&scalar);
  const bool het = is_het_value_type(scalar.type.get());
  if (!scalar.is_valid || (!het && (list == nullptr || list->value == nullptr))) {
    return std::optional<arrow::Datum>();
  }
  KW_ASSIGN_OR_RETURN(auto x, relational::to_array(args[0], n));
  arrow::BooleanBuilder b;
  REL_ARROW_TRY(b.Reserve(n));
  // Unlike in_same_type, this also serves large and fixed-size lists, since a list scalar of each
  // kind carries its items as a plain array.
  if (!het && list->value->type()->Equals(*x->type())) {
    if (const auto set = item_set_of(list->value); set != nullptr) {
      switch (x->type_id()) {
        case arrow::Type::INT64:
          probe_set_rows(static_cast<const arrow::Int64Array&>(*x), *set, n, b,
                         [&](int64_t v) { return set->integers.contains(v); });
          break;
        case arrow::Type::INT32:
          probe_set_rows(static_cast<const arrow::Int32Array&>(*x), *set, n, b,
                         [&](int32_t v) { return set->integers.contains(v); });
          break;
        case arrow::Type::BOOL:
          probe_set_rows(static_cast<const arrow::BooleanArray&>(*x), *set, n, b,
                         [&](bool v) { return set->integers.contains(v); });
          break;
        // Only strings reach the default: build_item_set returns null for types other than Int64,
        // Int32, Bool and String, and the first three have their own cases. A type added there
        // needs a case here as well, or this cast would be wrong.
        default:
          probe_set_rows(static_cast<const arrow::StringArray&>(*x), *set, n, b,
                         [&](std::string_view v) { return set->texts.contains(v); });
          break;
      }
      KW_ASSIGN_OR_RETURN(auto out, finish(b));
      return std::optional<arrow::Datum>(arrow::Datum(std::move(out)));
    }
  }
  // Items of several kinds, or floats: one set per kind.
  if (!het) {
    // When the probe declines, the loops below append n rows to the same builder, so
    // probe_mixed_items has to return false without having appended anything.
    if (const auto set = mixed_item_set_of(list->value);
        set != nullptr && probe_mixed_items(*x, *set, n, b)) {
      KW_ASSIGN_OR_RETURN(auto out, finish(b));
      return std::optional<arrow::Datum>(arrow::Datum(std::move(out)));
    }
  }
  // The list becomes a one-row array so that the row helpers can read it. This is why the
  // heterogeneous loop passes row 0 for every i, while the plain-list loop unpacks the items once
  // before it starts.
  auto one = arrow::MakeArrayFromScalar(scalar, 1);
  if (!one.ok()) return relational::rel_fail(relational::from_arrow_status(one.status()));
  const auto& row = **one;
  if (het) {
    for (int64_t i = 0; i < n; ++i) {
      auto item = x->GetScalar(i);
      append_opt(b, item.ok() ? list_row_contains(*item, row, 0) : std::nullopt);
    }
  } else {
    auto values = row.GetScalar(0);
    if (!values.ok()) return relational::rel_fail(relational::from_arrow_status(values.status()));
    const auto items = scalar_list_values(**values);
    for (int64_t i = 0; i < n; ++i) {
      auto item = x->GetScalar(i);
      append_opt(b, item.ok() ? list_contains_value(*item, *items) : std::nullopt);
    }
  }
  KW_ASSIGN_OR_RETURN(auto out, finish(b));
  return std::optional<arrow::Datum>(arrow::Datum(std::move(out)));
}

// Accepts a valid Int8 or Int64 scalar; a null or any other type is a plan error. The signed byte
// is then reinterpreted as unsigned, so -1 becomes 255, while an Int64 of 200 is refused as
// outside the signed range. Whether the number names a comparison is not checked here.
RelResult<uint8_t> opcode_of(const arrow::Scalar& s) {
  if (s.is_valid && s.type->id() == arrow::Type::INT8) {
    return static_cast<uint8_t>(static_cast<const arrow::Int8Scalar&>(s).value);
  }
  if (s.is_valid && s.type->id() == arrow::Type::INT64) {
    const int64_t v = static_cast<const arrow::Int64Scalar&>(s).value;
    if (v < -128 || v > 127) {
      return rel_fail(EngineError::plan("comparison opcode " + std::to_string(v) +
                                        " is outside i8 range"));
    }
    return static_cast<uint8_t>(static_cast<int8_t>(v));
  }
  return rel_fail(EngineError::plan("comparison opcode must be an integer, got " +
                                    scalar_debug_text(s)));
}

// Same-typed numbers, texts, booleans and local times order as the engine's kernels order them
// (NaN is false there too), so a constant opcode over them is one vectorised comparison.
bool vectorised_compare_type(const arrow::DataType& t) {
  // A Time64 in microseconds fails this test and, not being numeric either, ends up in
  // cmp_pred_row.
  return is_numeric_type_id(t.id()) || t.id() == arrow::Type::STRING ||
         t.id() == arrow::Type::BOOL ||
         (t.id() == arrow::Type::TIME64 &&
          static_cast<const arrow::Time64Type&>(t).unit() == arrow::TimeUnit::NANO);
}

// Finds out whether one kernel can serve the whole batch. A column holding 2, 2, 2 gives 2, which
// selects "greater"; 2, 2, 3 gives nothing, and so do an empty column or one with a null. The
// range check at the end matters because cmp_body uses the result as an index into tables of four
// entries.
std::optional<uint8_t> constant_opcode(const arrow::Array& op) {
  if (op.length() == 0 || op.null_count() != 0) return std::nullopt;
  int64_t first = 0;
  if (op.type_id() == arrow::Type::INT8) {
    const auto& a = static_cast<const arrow::Int8Array&>(op);
    first = a.Value(0);
    for (int64_t i = 1; i < a.length(); ++i) {
      if (a.Value(i) != first) return std::nullopt;
    }
  } else if (op.type_id() == arrow::Type::INT64) {
    const auto& a = static_cast<const arrow::Int64Array&>(op);
    first = a.Value(0);
    for (int64_t i = 1; i < a.length(); ++i) {
      if (a.Value(i) != first) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (first < 0 || first > 3) return std::nullopt;
  return static_cast<uint8_t>(first);
}

RelResult<ArrayPtr> cmp_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_cmp_pred", a, 3));
  if (const auto op = constant_opcode(*a[2])) {
    static constexpr const char* kKernels[] = {"less", "less_equal", "greater", "greater_equal"};
    if (a[0]->type()->Equals(*a[1]->type()) && vectorised_compare_type(*a[0]->type())) {
      KW_ASSIGN_OR_RETURN(auto d, relational::call_arrow(kKernels[*op], {a[0], a[1]}));
      return d.make_array();
    }
    if (relational::is_integer_float_pair(*a[0]->type(), *a[1]->type())) {
      // Must stay in the same order as kKernels, since one opcode indexes both: opcode 1 is
      // "less_equal" there and kLtEq here.
      static constexpr relational::NumberComparison kExact[] = {
          relational::NumberComparison::kLt, relational::NumberComparison::kLtEq,
          relational::NumberComparison::kGt, relational::NumberComparison::kGtEq};
      KW_ASSIGN_OR_RETURN(auto d,
                          relational::compare_integer_float_datums(kExact[*op], a[0], a[1]));
      return d.make_array();
    }
    KW_ASSIGN_OR_RETURN(auto numbers, widened_numbers(a));
    if (numbers) {
      KW_ASSIGN_OR_RETURN(auto d, relational::call_arrow(kKernels[*op], {numbers->first, numbers->second}));
      return d.make_array();
    }
  }
  arrow::BooleanBuilder b;
  REL_ARROW_TRY(b.Reserve(n));
  // Also reached when the opcode varies between rows, is null or lies outside 0 to 3. Rejecting a
  // bad opcode is thus left to the row path.
  KW_TRY(cmp_pred_row(a, {0, n}, b));
  return finish(b);
}

RelResult<ArrayPtr> order_key_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_order_key", a, 1));
  arrow::StringBuilder b;
  REL_ARROW_TRY(b.Reserve(n));
  // Only a starting size for the text bytes. Keys may need more, so the appends below are the
  // checked ones that can grow the buffer.
  REL_ARROW_TRY(b.ReserveData(1024));
  for (int64_t i = 0; i < n; ++i) {
    auto v = a[0]->GetScalar(i);
    if (!v.ok()) {
      REL_ARROW_TRY(b.AppendNull());
      continue;
    }
    // A null row is passed on too and takes the key that value_order_key gives it; the output is
    // null only where the scalar could not be read.
    REL_ARROW_TRY(b.Append(value_order_key(*v)));
  }
  return finish(b);
}

// cypher_eq gives way to the engine's own equality where the two agree: both arguments of one
// plain type. The engine can then use the equality itself (join keys, pruning); floats, lists,
// structs, mixed and unknown types keep the Cypher rules of the body.
class CypherEq final : public CypherFunction {
 public:
  CypherEq() : CypherFunction("cypher_eq", Signature::exact(2), fixed_type(arrow::boolean()), eq_body) {}

  relational::RelResult<std::optional<relational::Expr>> simplify(
      const std::vector<relational::Expr>& args,
      const relational::PlanSchema* input) const override {
    // Returning nothing leaves the call as it is, so a failed type inference is not an error here.
    // Int64 = Int64 is rewritten; Int32 = Int64 is not, and eq_body widens it at run time.
    if (input == nullptr || args.size() != 2) return std::nullopt;
    auto left = relational::infer_type(args[0], *input);
    auto right = relational::infer_type(args[1], *input);
    if (!left || !right || !(*left)->Equals(**right) || !plain_equality_type(**left)) {
      return std::nullopt;
    }
    return relational::binary(args[0], relational::Operator::kEq, args[1]);
  }
};

}  // namespace

// A scalar that cannot be read makes the row null, whereas cmp_pred_row passes such an error to
// its caller.
relational::RelStatus eq_row(const RowArgs& args, RowRange rows, arrow::BooleanBuilder& out) {
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    auto x = args[0]->GetScalar(i);
    auto y = args[1]->GetScalar(i);
    append_opt(out, x.ok() && y.ok() ? cypher_values_equal(*x, *y) : std::nullopt);
  }
  return {};
}

relational::RelStatus cmp_pred_row(const RowArgs& args, RowRange rows,
                                   arrow::BooleanBuilder& out) {
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    KW_ASSIGN_OR_RETURN(auto l, read_scalar(*args[0], i));
    KW_ASSIGN_OR_RETURN(auto r, read_scalar(*args[1], i));
    KW_ASSIGN_OR_RETURN(auto o, read_scalar(*args[2], i));
    // The opcode is decoded for each row before the operands are compared, so a null or
    // out-of-range opcode fails the batch even where an operand is null.
    KW_ASSIGN_OR_RETURN(const uint8_t op, opcode_of(*o));
    append_opt(out, compare_with_opcode(l, r, op));
  }
  return {};
}

relational::RelStatus in_list_row(const RowArgs& args, RowRange rows, arrow::BooleanBuilder& out) {
  const auto& list = *args[1];
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    // The null list is settled first because scalar_list_values is dereferenced below without a
    // test; it needs a row that really holds a list.
    if (list.IsNull(i)) {
      out.UnsafeAppendNull();
      continue;
    }
    auto x = args[0]->GetScalar(i);
    auto row = list.GetScalar(i);
    if (!x.ok() || !row.ok()) {
      out.UnsafeAppendNull();
      continue;
    }
    append_opt(out, list_contains_value(*x, *scalar_list_values(**row)));
  }
  return {};
}

relational::RelStatus in_het_list_row(const RowArgs& args, RowRange rows,
                                      arrow::BooleanBuilder& out) {
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    // A row holding neither a list nor null is refused, as a right-hand side typed so is.
    KW_ASSIGN_OR_RETURN(auto held, read_scalar(*args[1], i));
    // The check runs on the normalised value, but list_row_contains below gets the original column
    // and row number, so the normalised scalar serves only to accept or refuse the row.
    const ScalarPtr list = normalize_het_scalar(std::move(held));
    if (!scalar_is_null(*list) && !scalar_list_values(*list)) {
      return rel_fail(EngineError::execution(
          "invalid argument type: IN requires a list or null right-hand operand"));
    }
    auto x = args[0]->GetScalar(i);
    append_opt(out, x.ok() ? list_row_contains(*x, *args[1], i) : std::nullopt);
  }
  return {};
}

// Only cypher_in is given a constant-list entry beside its body, and only cypher_eq has its own
// class, because it alone overrides simplify here.
ScalarFunctions comparison_functions() {
  const auto boolean = fixed_type(arrow::boolean());
  return {
      std::make_shared<CypherEq>(),
      std::make_shared<CypherFunction>("cypher_in", Signature::exact(2), boolean, in_body,
                                       in_constant),
      std::make_shared<CypherFunction>("cypher_cmp_pred", Signature::exact(3), boolean, cmp_body),
      std::make_shared<CypherFunction>("cypher_order_key", Signature::exact(1),
                                       fixed_type(arrow::utf8()), order_key_body),
  };
}

}  // namespace kw::rel
