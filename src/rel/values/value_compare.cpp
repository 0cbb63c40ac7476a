/*
 * Decides equality and order between single values, with an absent result standing for unknown.
 * Both entry points first unwrap heterogeneous values, then choose a rule by the pair of Arrow
 * types; lists, entities and temporal parts call back into them for their elements. Equality and
 * order are separate paths that share compare_numbers. They treat unlike kinds differently:
 * equality between a number and a text is false, while their order is absent. compare_with_opcode
 * puts the four comparison operators on top of the order.
 */
#include "rel/values/value_compare.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_values.h"
#include "relational/exact_number_compare.h"

namespace kw::rel {

namespace {

bool is_list_id(arrow::Type::type id) {
  return id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST;
}

// One unequal pair settles the answer even beside nulls, so the loop goes on after an unknown:
// [null, 1] and [null, 2] are unequal, while [null, 1] and [null, 1] are unknown. Lists of
// different lengths are unequal without a look at their elements.
std::optional<bool> list_equal(const arrow::Array& a, const arrow::Array& b) {
  if (a.length() != b.length()) return false;
  bool unknown = false;
  for (int64_t i = 0; i < a.length(); ++i) {
    auto x = a.GetScalar(i);
    auto y = b.GetScalar(i);
    // An element that cannot be read makes the whole answer unknown.
    if (!x.ok() || !y.ok()) return std::nullopt;
    const auto eq = cypher_values_equal(*x, *y);
    if (!eq) {
      unknown = true;
    } else if (!*eq) {
      return false;
    }
  }
  if (unknown) return std::nullopt;
  return true;
}

// Declared ahead because compare_numbers uses it before its definition; both unnamed namespace
// blocks are the same namespace, so this names the template defined below.
template <typename T>
std::optional<Ordering> order_of(const T& a, const T& b);

}  // namespace

// Both scalars must be numeric, as the callers check: a side that is no integer is dereferenced as
// a double without a test. Two integers compare as integers and two floats as doubles; a mixed
// pair goes through compare_integer_float.
std::optional<Ordering> compare_numbers(const arrow::Scalar& a, const arrow::Scalar& b) {
  const auto xa = scalar_integer_value(a);
  const auto xb = scalar_integer_value(b);
  if (xa && xb) return order_of(*xa, *xb);
  if (xa || xb) {
    const double f = *scalar_to_f64(xa ? b : a);
    const std::optional<int> o =
        relational::compare_integer_float(static_cast<__int128>(xa ? *xa : *xb), f);
    if (!o) return std::nullopt;
    // The helper orders the integer against the float, so its answer is turned round when the
    // integer is on the right. For 2.5 and 3 it sees 3 against 2.5, gives a positive number, and
    // the negation yields kLess.
    const int order = xa ? *o : -*o;
    return order < 0 ? Ordering::kLess : order > 0 ? Ordering::kGreater : Ordering::kEqual;
  }
  const double fa = *scalar_to_f64(a);
  const double fb = *scalar_to_f64(b);
  // Without this test order_of would report NaN equal to everything, since neither `<` holds for
  // it.
  if (std::isnan(fa) || std::isnan(fb)) return std::nullopt;
  return order_of(fa, fb);
}

namespace {

// One-row array of a struct scalar, for the temporal row readers.
std::shared_ptr<arrow::StructArray> struct_row(const arrow::Scalar& s) {
  // The cast below relies on `s` being a struct scalar. Null is returned when the array cannot be
  // built, and compare_structs then gives no order.
  auto a = arrow::MakeArrayFromScalar(s, 1);
  if (!a.ok()) return nullptr;
  return std::static_pointer_cast<arrow::StructArray>(*a);
}

template <typename T>
std::optional<Ordering> order_of(const T& a, const T& b) {
  if (a < b) return Ordering::kLess;
  if (b < a) return Ordering::kGreater;
  return Ordering::kEqual;
}

// Orders only two temporal values of the same kind. Durations, maps, entities and a mix such as a
// date beside a datetime reach the end and have no order.
std::optional<Ordering> compare_structs(const arrow::Scalar& a, const arrow::Scalar& b) {
  const auto& ta = *a.type;
  const auto& tb = *b.type;
  auto ra = struct_row(a);
  auto rb = struct_row(b);
  if (!ra || !rb) return std::nullopt;
  if (is_date_struct_type(ta) && is_date_struct_type(tb)) {
    const auto x = read_date_row(*ra, 0);
    const auto y = read_date_row(*rb, 0);
    if (!x || !y) return std::nullopt;
    return order_of(*x, *y);
  }
  if (is_local_datetime_struct_type(ta) && is_local_datetime_struct_type(tb)) {
    const auto x = read_local_datetime_row(*ra, 0);
    const auto y = read_local_datetime_row(*rb, 0);
    if (!x || !y) return std::nullopt;
    // The day decides first and the nanoseconds within it break ties.
    return order_of(std::pair(x->epoch_day, x->nanos), std::pair(y->epoch_day, y->nanos));
  }
  if (is_time_struct_type(ta) && is_time_struct_type(tb)) {
    const auto x = read_time_row(*ra, 0);
    const auto y = read_time_row(*rb, 0);
    if (!x || !y) return std::nullopt;
    // The offset is in seconds and is subtracted to compare instants: 12:00 at +02:00 becomes
    // 36000 seconds, which is 10:00, and so comes before 11:00 at offset zero. The result is not
    // wrapped into one day: 00:30 at +01:00 becomes -1800 seconds and sorts before midnight at
    // offset zero.
    const __int128 ux = static_cast<__int128>(x->nanos) - static_cast<__int128>(x->offset) * 1000000000;
    const __int128 uy = static_cast<__int128>(y->nanos) - static_cast<__int128>(y->offset) * 1000000000;
    return order_of(ux, uy);
  }
  if (is_datetime_struct_type(ta) && is_datetime_struct_type(tb)) {
    const auto x = read_datetime_row(*ra, 0);
    const auto y = read_datetime_row(*rb, 0);
    if (!x || !y) return std::nullopt;
    // In 128 bits because nanoseconds since the epoch leave the int64 range after about 106,751
    // days, some 292 years.
    constexpr __int128 kDay = static_cast<__int128>(86400) * 1000000000;
    const __int128 ux = x->epoch_day * kDay + x->nanos - static_cast<__int128>(x->offset) * 1000000000;
    const __int128 uy = y->epoch_day * kDay + y->nanos - static_cast<__int128>(y->offset) * 1000000000;
    return order_of(ux, uy);
  }
  return std::nullopt;
}

// Two nodes, two relationships or two paths are equal when they are the same entities; the
// structs that carry them may differ in their property fields and nullability.
std::optional<bool> entities_equal(const ScalarPtr& a, const ScalarPtr& b) {
  // Both scalars must be structs for these casts, which the caller has checked.
  const auto& sa = static_cast<const arrow::StructScalar&>(*a);
  const auto& sb = static_cast<const arrow::StructScalar&>(*b);
  const auto field_of = [](const arrow::StructScalar& s, const char* name) -> ScalarPtr {
    // A name the struct lacks gives null here rather than an error, so the tests below can ask
    // which fields both sides have.
    auto f = s.field(arrow::FieldRef(name));
    return f.ok() ? *f : nullptr;
  };
  // An identity decides only when both structs carry it, and `edge_uuid` is tried first. A null
  // identity makes the answer unknown through cypher_values_equal.
  for (const char* identity : {"edge_uuid", "node_uuid"}) {
    const auto x = field_of(sa, identity);
    const auto y = field_of(sb, identity);
    if (x && y) return cypher_values_equal(x, y);
  }
  const auto xn = field_of(sa, "nodes");
  const auto yn = field_of(sb, "nodes");
  const auto xr = field_of(sa, "relationships");
  const auto yr = field_of(sb, "relationships");
  // Paths are equal when both their nodes and their relationships are. A definite difference in
  // either list wins over an unknown in the other, so unknown is returned only after both have
  // been looked at.
  if (xn && yn && xr && yr) {
    const auto nodes = cypher_values_equal(xn, yn);
    if (nodes && !*nodes) return false;
    const auto rels = cypher_values_equal(xr, yr);
    if (rels && !*rels) return false;
    if (!nodes || !rels) return std::nullopt;
    return true;
  }
  // With no shared identity and no path on both sides, only structs of exactly the same type can
  // still be equal.
  if (a->type->Equals(*b->type)) return a->Equals(*b);
  return false;
}

// A zone name is written empty by the constructors and null by stored values: both mean none.
bool absent_temporal_part(const std::string& name, const ScalarPtr& part) {
  if (!part || scalar_is_null(*part)) return true;
  if (name != "zone" || part->type->id() != arrow::Type::STRING) return false;
  return static_cast<const arrow::StringScalar&>(*part).value->size() == 0;
}

// A temporal value's absent part (a datetime with an offset and no zone name) belongs to the
// value, it is not unknown: two values of one kind are equal when all their parts are.
bool temporal_values_equal(const arrow::StructScalar& a, const arrow::StructScalar& b) {
  const auto& fa = a.type->fields();
  const auto& fb = b.type->fields();
  // Guards the indexing below: from here on both values have one entry for each field, and the two
  // field counts agree.
  if (fa.size() != fb.size() || a.value.size() != fa.size() || b.value.size() != fb.size()) {
    return false;
  }
  for (size_t i = 0; i < fa.size(); ++i) {
    if (fa[i]->name() != fb[i]->name()) return false;
    const bool na = absent_temporal_part(fa[i]->name(), a.value[i]);
    const bool nb = absent_temporal_part(fb[i]->name(), b.value[i]);
    // Absent parts are settled here because cypher_values_equal gives unknown for two nulls, which
    // the test below would take as a difference. Both absent counts as a match; one absent makes
    // the values unequal.
    if (na || nb) {
      if (na != nb) return false;
      continue;
    }
    // An unknown part counts as unequal, so the answer for temporal values is never unknown. The
    // offset is compared as a part like the others: one instant written with two offsets is
    // unequal here, although compare_structs orders the two as equal.
    if (cypher_values_equal(a.value[i], b.value[i]) != std::optional<bool>(true)) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> cypher_values_equal(const ScalarPtr& a0, const ScalarPtr& b0) {
  if (!a0 || !b0) return std::nullopt;
  ScalarPtr a = a0;
  ScalarPtr b = b0;
  // Unwraps one layer of one side per round and tests for null again each time, because a wrapper
  // may itself hold a null. The loop ends when neither side is wrapped.
  for (;;) {
    if (scalar_is_null(*a) || scalar_is_null(*b)) return std::nullopt;
    if (auto d = decode_het_scalar(*a)) {
      a = *d;
      continue;
    }
    if (auto d = decode_het_scalar(*b)) {
      b = *d;
      continue;
    }
    break;
  }
  const auto ia = a->type->id();
  const auto ib = b->type->id();
  if (is_list_id(ia) && ia == ib) {
    return list_equal(*scalar_list_values(*a), *scalar_list_values(*b));
  }
  if (ia == arrow::Type::STRUCT && ib == arrow::Type::STRUCT) {
    // The order of these struct tests matters: entities first, then temporal values, and only what
    // is neither is compared as a map. A struct of one group beside one of another is unequal, not
    // unknown.
    if (has_entity_marker_fields(*a->type) && has_entity_marker_fields(*b->type)) {
      return entities_equal(a, b);
    }
    if (has_entity_marker_fields(*a->type) || has_entity_marker_fields(*b->type)) return false;
    const bool temporal_a = is_temporal_struct_type(*a->type);
    if (temporal_a && is_temporal_struct_type(*b->type)) {
      return temporal_values_equal(static_cast<const arrow::StructScalar&>(*a),
                                   static_cast<const arrow::StructScalar&>(*b));
    }
    // A user's map named like a temporal value is no such value.
    if (temporal_a || is_temporal_struct_type(*b->type)) return false;
    return map_values_equal(static_cast<const arrow::StructScalar&>(*a),
                     static_cast<const arrow::StructScalar&>(*b));
  }
  // An entity is carried as its bare UUID in some expressions and as a struct in others.
  if ((ia == arrow::Type::STRUCT && ib == arrow::Type::FIXED_SIZE_BINARY) ||
      (ia == arrow::Type::FIXED_SIZE_BINARY && ib == arrow::Type::STRUCT)) {
    const auto& entity = ia == arrow::Type::STRUCT ? a : b;
    const auto& uuid = ia == arrow::Type::STRUCT ? b : a;
    if (!has_entity_marker_fields(*entity->type)) return false;
    const auto& fields = static_cast<const arrow::StructScalar&>(*entity);
    // The first identity field the struct has is compared with the bare UUID. field() fails for a
    // missing name, which moves the search to the next one.
    for (const char* identity : {"edge_uuid", "node_uuid"}) {
      auto field = fields.field(arrow::FieldRef(identity));
      if (field.ok()) return cypher_values_equal(*field, uuid);
    }
    return false;
  }
  if (is_numeric_type_id(ia) && is_numeric_type_id(ib)) {
    const auto o = compare_numbers(*a, *b);
    // An absent order, which means a NaN, does not equal kEqual, so NaN is unequal to every number
    // and to itself rather than unknown.
    return o == Ordering::kEqual;
  }
  // Values of different types that no rule above paired are plainly unequal: 1 and "1" give false.
  if (ia != ib) return false;
  return a->Equals(*b);
}

// A match wins over unknowns met before it, so the loop cannot stop at a null: 1 in [null, 1] is
// true, 2 in [null, 1] is unknown. A null `x` against a list with elements is unknown.
std::optional<bool> list_contains_value(const ScalarPtr& x, const arrow::Array& elements) {
  bool unknown = false;
  for (int64_t i = 0; i < elements.length(); ++i) {
    auto e = elements.GetScalar(i);
    if (!e.ok()) return std::nullopt;
    const auto eq = cypher_values_equal(x, *e);
    if (!eq) {
      unknown = true;
    } else if (*eq) {
      return true;
    }
  }
  if (unknown) return std::nullopt;
  return false;
}

std::optional<Ordering> compare_list_values(const arrow::Array& left, const arrow::Array& right) {
  const int64_t m = std::min(left.length(), right.length());
  for (int64_t i = 0; i < m; ++i) {
    auto x = left.GetScalar(i);
    auto y = right.GetScalar(i);
    if (!x.ok() || !y.ok()) return std::nullopt;
    // The first pair that is not equal decides and later elements are not read: [1, null] comes
    // before [2, null]. A pair without an order ends the comparison without one, so [1, null]
    // against [1, 2] is absent.
    const auto o = cypher_compare_values(*x, *y);
    if (!o) return std::nullopt;
    if (*o != Ordering::kEqual) return o;
  }
  // Reached when one list is a prefix of the other; the shorter comes first, [1] before [1, 2].
  return order_of(left.length(), right.length());
}

std::optional<Ordering> cypher_compare_values(const ScalarPtr& a0, const ScalarPtr& b0) {
  if (!a0 || !b0) return std::nullopt;
  const ScalarPtr a = normalize_het_scalar(a0);
  const ScalarPtr b = normalize_het_scalar(b0);
  if (scalar_is_null(*a) || scalar_is_null(*b)) return std::nullopt;
  const auto ia = a->type->id();
  const auto ib = b->type->id();
  if (ia == arrow::Type::BOOL && ib == arrow::Type::BOOL) {
    // False comes before true.
    return order_of(static_cast<const arrow::BooleanScalar&>(*a).value,
                    static_cast<const arrow::BooleanScalar&>(*b).value);
  }
  if (is_numeric_type_id(ia) && is_numeric_type_id(ib)) return compare_numbers(*a, *b);
  if (ia == arrow::Type::STRING && ib == arrow::Type::STRING) {
    // Texts compare byte by byte, without locale or case folding, so "Z" comes before "a".
    return order_of(static_cast<const arrow::StringScalar&>(*a).view(),
                    static_cast<const arrow::StringScalar&>(*b).view());
  }
  if (ia == arrow::Type::LIST && ib == arrow::Type::LIST) {
    return compare_list_values(*scalar_list_values(*a), *scalar_list_values(*b));
  }
  if (ia == arrow::Type::STRUCT && ib == arrow::Type::STRUCT) return compare_structs(*a, *b);
  // Both units must be nanoseconds, since the raw counts are compared without scaling.
  if (ia == arrow::Type::TIME64 && ib == arrow::Type::TIME64 &&
      static_cast<const arrow::Time64Type&>(*a->type).unit() == arrow::TimeUnit::NANO &&
      static_cast<const arrow::Time64Type&>(*b->type).unit() == arrow::TimeUnit::NANO) {
    return order_of(static_cast<const arrow::Time64Scalar&>(*a).value,
                    static_cast<const arrow::Time64Scalar&>(*b).value);
  }
  return std::nullopt;
}

std::optional<bool> compare_with_opcode(const ScalarPtr& left, const ScalarPtr& right,
                                        uint8_t opcode) {
  const ScalarPtr l = normalize_het_scalar(left);
  const ScalarPtr r = normalize_het_scalar(right);
  if (scalar_is_null(*l) || scalar_is_null(*r)) return std::nullopt;
  // NaN is caught before the general order, which would give unknown for it. It makes all four
  // operators false, but only beside another number: NaN against a text still has no order and
  // stays unknown.
  if (is_numeric_type_id(l->type->id()) && is_numeric_type_id(r->type->id()) &&
      (std::isnan(*scalar_to_f64(*l)) || std::isnan(*scalar_to_f64(*r)))) {
    return false;
  }
  const auto o = cypher_compare_values(l, r);
  if (!o) return std::nullopt;
  switch (opcode) {
    case kOpLess:
      return *o == Ordering::kLess;
    case kOpLessEq:
      return *o != Ordering::kGreater;
    case kOpGreater:
      return *o == Ordering::kGreater;
    case kOpGreaterEq:
      return *o != Ordering::kLess;
    // Reached only for operands that have an order; null or incomparable ones have already given
    // unknown, whatever the opcode.
    default:
      return false;
  }
}

}  // namespace kw::rel
