/*
 * Answers `x IN list` for a constant list by hashing its items once into sets by kind, then
 * looking the rows of x up in the sets that fit their type. mixed_item_set_of hands build to the
 * shared g_mixed_item_sets; build feeds the items one by one through add_item, and a single
 * unsupported item discards the whole set. probe_mixed_items then picks, by the column's type, the
 * lookup that probe_set_rows applies. Once build returns, the set is const, so probing does not
 * change it.
 */
#include "rel/functions/mixed_item_set.h"

#include <arrow/api.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

#include "rel/functions/constant_list_sets.h"
#include "rel/values/het_value.h"
#include "relational/exact_number_compare.h"

namespace kw::rel {

// Cypher's equality over numbers, texts and booleans: an integer and a float are equal when
// they are the same number (1 = 1.0, never by rounding the integer); NaN equals nothing; a text
// or boolean equals only its own kind; a list, map or entity equals no number, text or boolean.
class MixedItemSet {
 public:
  std::shared_ptr<const arrow::ArrayData> items;  // the list the sets were read from
  std::unordered_set<int64_t> integers;
  std::unordered_set<double> floats;  // 0.0 for -0.0, no NaN
  // Owns the characters that `texts` views. A deque keeps its elements in place as it grows at the
  // end, where a vector of strings could move short ones and leave the views dangling.
  std::deque<std::string> text_store;
  std::unordered_set<std::string_view> texts;
  bool has_true = false;
  bool has_false = false;
  // Cypher's IN gives null, not false, when nothing matches but the list has a null item, so nulls
  // are recorded rather than dropped.
  bool has_null = false;
  bool empty = true;

  // A float in the list can match only when the conversion to double was exact. 9007199254740993
  // converts to 9007199254740992.0, compares unequal to it, and so does not match that float.
  bool holds_integer(int64_t v) const {
    if (integers.contains(v)) return true;
    const double d = static_cast<double>(v);
    return relational::compare_integer_float(v, d) == 0 && floats.contains(d);
  }
  bool holds_float(double v) const {
    if (std::isnan(v)) return false;
    if (v == 0.0) v = 0.0;
    if (floats.contains(v)) return true;
    // The range test comes before the cast, which is undefined for a double outside int64_t. 2^63
    // itself is excluded because the largest int64_t is one less; infinities fail here too. 3.0
    // goes on to find the integer 3, while 3.5 stops at trunc.
    constexpr double kTwo63 = 9223372036854775808.0;
    return v >= -kTwo63 && v < kTwo63 && std::trunc(v) == v &&
           integers.contains(static_cast<int64_t>(v));
  }
};

namespace {

double plain_zero(double v) { return v == 0.0 ? 0.0 : v; }

// Reads one item into the sets; false for a kind they do not hold.
bool add_item(MixedItemSet& set, const std::shared_ptr<arrow::Scalar>& read) {
  const auto item = normalize_het_scalar(read);
  if (!item->is_valid || item->type->id() == arrow::Type::NA) {
    set.has_null = true;
    return true;
  }
  const auto add_integer = [&](int64_t v) { set.integers.insert(v); };
  switch (item->type->id()) {
    case arrow::Type::INT8:
      add_integer(static_cast<const arrow::Int8Scalar&>(*item).value);
      break;
    case arrow::Type::INT16:
      add_integer(static_cast<const arrow::Int16Scalar&>(*item).value);
      break;
    case arrow::Type::INT32:
      add_integer(static_cast<const arrow::Int32Scalar&>(*item).value);
      break;
    case arrow::Type::INT64:
      add_integer(static_cast<const arrow::Int64Scalar&>(*item).value);
      break;
    case arrow::Type::DOUBLE:
    case arrow::Type::FLOAT: {
      const double v = item->type->id() == arrow::Type::DOUBLE
                           ? static_cast<const arrow::DoubleScalar&>(*item).value
                           : static_cast<const arrow::FloatScalar&>(*item).value;
      if (!std::isnan(v)) set.floats.insert(plain_zero(v));
      break;
    }
    case arrow::Type::STRING:
      set.texts.insert(set.text_store.emplace_back(
          static_cast<const arrow::StringScalar&>(*item).view()));
      break;
    case arrow::Type::BOOL:
      (static_cast<const arrow::BooleanScalar&>(*item).value ? set.has_true : set.has_false) = true;
      break;
    // These equal no number, text or boolean, the kinds probed for, so they need no entry. A list
    // of nothing else leaves the sets bare yet is not empty, which is why `empty` is taken from
    // the list's length.
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::STRUCT:
    case arrow::Type::FIXED_SIZE_BINARY:
      break;
    default:
      return false;
  }
  return true;
}

std::shared_ptr<const MixedItemSet> build(const std::shared_ptr<arrow::Array>& items) {
  auto set = std::make_shared<MixedItemSet>();
  set->items = items->data();
  set->empty = items->length() == 0;
  for (int64_t k = 0; k < items->length(); ++k) {
    auto item = items->GetScalar(k);
    if (!item.ok() || !add_item(*set, *item)) return nullptr;
  }
  return set;
}

}  // namespace

namespace {

// Made as the library loads.
ConstantListSets<MixedItemSet> g_mixed_item_sets;

}  // namespace

std::shared_ptr<const MixedItemSet> mixed_item_set_of(const std::shared_ptr<arrow::Array>& items) {
  return g_mixed_item_sets.of(items, build);
}

bool probe_mixed_items(const arrow::Array& x, const MixedItemSet& set, int64_t n,
                       arrow::BooleanBuilder& out) {
  switch (x.type_id()) {
    case arrow::Type::INT64:
      probe_set_rows(static_cast<const arrow::Int64Array&>(x), set, n, out,
                     [&](int64_t v) { return set.holds_integer(v); });
      return true;
    case arrow::Type::INT32:
      probe_set_rows(static_cast<const arrow::Int32Array&>(x), set, n, out,
                     [&](int32_t v) { return set.holds_integer(v); });
      return true;
    case arrow::Type::DOUBLE:
      probe_set_rows(static_cast<const arrow::DoubleArray&>(x), set, n, out,
                     [&](double v) { return set.holds_float(v); });
      return true;
    case arrow::Type::STRING:
      probe_set_rows(static_cast<const arrow::StringArray&>(x), set, n, out,
                     [&](std::string_view v) { return set.texts.contains(v); });
      return true;
    case arrow::Type::BOOL:
      probe_set_rows(static_cast<const arrow::BooleanArray&>(x), set, n, out,
                     [&](bool v) { return v ? set.has_true : set.has_false; });
      return true;
    // INT8, INT16 and FLOAT are read as list items but land here as columns, before anything is
    // appended to `out`.
    default:
      return false;
  }
}

}  // namespace kw::rel
