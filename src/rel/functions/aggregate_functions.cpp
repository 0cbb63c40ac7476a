// cypher_collect, cypher_collect_distinct, cypher_min, cypher_max, cypher_sum, cypher_avg,
// cypher_percentile_disc and cypher_percentile_cont: one plain accumulator per group.

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "contract/type_name.h"
#include "rel/functions/function_families.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "rel/values/map_values.h"
#include "rel/values/value_compare.h"
#include "rel/values/value_kind.h"
#include "rel/values/value_text.h"
#include "rel/functions/debug_text.h"
#include "relational/functions/function_util.h"
#include "relational/memory_budget.h"
#include "relational/row_encoding.h"

namespace kw::rel {

namespace {

using relational::AccumulatorArgs;
using relational::DataTypes;
using relational::EngineError;
using relational::Fields;
using relational::RelResult;
using relational::RelStatus;
using relational::rel_fail;
using relational::Signature;

using ScalarVector = std::vector<ScalarPtr>;

// Builds one list value from scalars that must already have `elem_type`, since AppendScalars
// refuses others. An empty vector gives an empty list, not a null one.
RelResult<ScalarPtr> list_scalar(const std::shared_ptr<arrow::DataType>& elem_type,
                                 const ScalarVector& values) {
  std::unique_ptr<arrow::ArrayBuilder> builder;
  REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), elem_type, &builder));
  REL_ARROW_TRY(builder->AppendScalars(values));
  std::shared_ptr<arrow::Array> items;
  REL_ARROW_TRY(builder->Finish(&items));
  // The field name "item" and its nullability match what return_type() and state_fields() declare
  // below. A list type built differently here could disagree with the declared one.
  return std::make_shared<arrow::ListScalar>(items, arrow::list(arrow::field("item", elem_type, true)));
}

// Constant time: the memory limit asks after every batch.
size_t scalars_size(const ScalarVector& values) {
  // A flat estimate of one pointer plus twice the base scalar per value, reached without looking
  // at any payload.
  return values.size() * (sizeof(ScalarPtr) + 2 * sizeof(arrow::Scalar));
}

// The base of the three functions: name, signature and the plain-accumulator hooks.
std::string flag_text(bool b) { return b ? "true" : "false"; }

std::string scalars_text(const ScalarVector& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += scalar_debug_text(*values[i]);
  }
  return out + "]";
}

std::string type_text(const std::shared_ptr<arrow::DataType>& type) {
  return type ? type_name(*type) : "None";
}

class CypherAggregate : public relational::AggregateFunction, public DebugTextSource {
 public:
  // The arity is 1 for collect, min, max, sum and avg, and 2 for the percentiles, which take the
  // value and then the percentile.
  CypherAggregate(std::string name, size_t arity) : name_(std::move(name)), sig_(Signature::exact(arity)) {}
  std::string name() const override { return name_; }
  const Signature& signature() const override { return sig_; }
  // The name carries the mode flag, so class and name together tell instances apart: cypher_min
  // and cypher_max share a class but are not equal.
  bool equals(const relational::AggregateFunction& other) const override {
    return typeid(*this) == typeid(other) && other.name() == name_;
  }

 private:
  std::string name_;
  Signature sig_;
};

// ---- collect ----

struct CollectAcc {
  bool distinct = false;
  // Held apart from the values so that a group that kept nothing still gives a list of the right
  // type.
  std::shared_ptr<arrow::DataType> elem_type;
  // Non-null values in the order they arrived, which is also the order of the resulting list.
  ScalarVector values;
  // Under DISTINCT, the group key of each held value, and their bytes.
  std::set<std::string> keys;
  // A running total, so that size() need not walk the key set.
  size_t key_bytes = 0;
};

// The value's key as grouping and DISTINCT see it: a null inside a list or map is the same as
// another null there, so [1, null] is one value, as count(DISTINCT) and WITH DISTINCT count it.
std::optional<std::string> group_key(const arrow::Scalar& v) {
  // The row encoder works on arrays, so the scalar becomes an array of one row. A failure here or
  // in the encoding gives no key, and the caller then compares values instead.
  auto one = arrow::MakeArrayFromScalar(v, 1);
  if (!one.ok()) return std::nullopt;
  auto encoded = relational::encode_rows(**one);
  if (!encoded) return std::nullopt;
  // The bytes are copied into a string because the view points into the encoded array, which is
  // gone once this returns.
  return std::string(static_cast<const arrow::LargeBinaryArray&>(**encoded).GetView(0));
}

// Nulls are never kept; a distinct accumulator keeps a value only when no held value is the
// same group as it.
void collect_push_value(CollectAcc& acc, ScalarPtr v) {
  // The callers skip rows that the array marks null. This also catches a value that turns out to
  // be null only once it has been read.
  if (!v || scalar_is_null(*v)) return;
  if (acc.distinct) {
    if (auto key = group_key(*v)) {
      // The size is taken before the key is moved into the set, as a moved-from string no longer
      // tells its length.
      const size_t bytes = key->size() + sizeof(std::string);
      // A repeated key ends here, before anything is charged or stored, so the first arrival is
      // the one that stays.
      if (!acc.keys.insert(std::move(*key)).second) return;
      acc.key_bytes += bytes;
    } else {
      // Without a key, the value is compared with each held one. Only a definite "equal" drops it;
      // an undecided comparison keeps it. The cost grows with the number of held values.
      for (const auto& held : acc.values) {
        const auto eq = cypher_values_equal(held, v);
        if (eq && *eq) return;
      }
    }
  }
  acc.values.push_back(std::move(v));
}

// One group's collect, with or without DISTINCT. Partial results travel as a single list: state()
// emits it and merge_batch() pushes its items through the same filter as fresh rows. Merging [1,
// 2] with [2, 3] gives [1, 2, 2, 3], or [1, 2, 3] under DISTINCT.
class CollectAccumulator final : public relational::Accumulator, public DebugTextSource {
 public:
  explicit CollectAccumulator(CollectAcc acc) : acc_(std::move(acc)) {}

  RelStatus update_batch(const std::vector<std::shared_ptr<arrow::Array>>& values) override {
    const auto& a = *values.at(0);
    for (int64_t i = 0; i < a.length(); ++i) {
      if (a.IsNull(i)) continue;
      KW_ASSIGN_OR_RETURN(auto v, read_scalar(a, i));
      collect_push_value(acc_, std::move(v));
    }
    return {};
  }

  RelStatus merge_batch(const std::vector<std::shared_ptr<arrow::Array>>& states) override {
    // The type is tested before the unchecked cast to ListArray below, which would read the wrong
    // layout for another type.
    if (states.empty() || states[0]->type_id() != arrow::Type::LIST) {
      return rel_fail(EngineError::plan("cypher_collect state must be a list"));
    }
    const auto& lists = static_cast<const arrow::ListArray&>(*states[0]);
    for (int64_t i = 0; i < lists.length(); ++i) {
      // A null list adds nothing, just as an empty one does.
      if (lists.IsNull(i)) continue;
      const auto items = lists.value_slice(i);
      for (int64_t k = 0; k < items->length(); ++k) {
        if (items->IsNull(k)) continue;
        KW_ASSIGN_OR_RETURN(auto v, read_scalar(*items, k));
        // Going through collect_push_value again removes values that two partial results had each
        // kept once.
        collect_push_value(acc_, std::move(v));
      }
    }
    return {};
  }

  RelResult<std::vector<std::shared_ptr<arrow::Scalar>>> state() override {
    // The state is the same list as the final result, which is why state_fields() can reuse the
    // return type.
    KW_ASSIGN_OR_RETURN(auto s, list_scalar(acc_.elem_type, acc_.values));
    return std::vector<std::shared_ptr<arrow::Scalar>>{s};
  }
  RelResult<std::shared_ptr<arrow::Scalar>> evaluate() override {
    return list_scalar(acc_.elem_type, acc_.values);
  }
  size_t size() const override {
    return sizeof(*this) + scalars_size(acc_.values) + acc_.key_bytes;
  }
  std::string debug_text() const override {
    return record_debug_text("CollectAcc", {{"distinct", flag_text(acc_.distinct)},
                                            {"elem_type", type_text(acc_.elem_type)},
                                            {"values", scalars_text(acc_.values)}});
  }

 private:
  CollectAcc acc_;
};

// collect without DISTINCT over many groups at once: the non-null rows are kept with their
// group and gathered into one list per group at the end, in arrival order.
class CollectGroups final : public relational::GroupsAccumulator {
 public:
  // The type must be a list type, because evaluate() casts it unchecked; groups_accumulator()
  // tests this before creating the object.
  explicit CollectGroups(std::shared_ptr<arrow::DataType> list_type) : type_(std::move(list_type)) {}

  // `g[i]` is the group of row i and `n` the number of rows. Rows are only stored here; no
  // per-group work is done until evaluate().
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g, int64_t n,
                   size_t) override {
    const auto& v = values.at(0);
    // A batch without nulls is kept by reference, with no row copied.
    if (v->null_count() == 0) {
      held_ += relational::array_memory_size(*v) +
               static_cast<uint64_t>(n) * sizeof(uint32_t);
      chunks_.push_back(v);
      // groups_ must grow by exactly the rows added to chunks_: entry k is the group of row k
      // counted across all chunks.
      groups_.insert(groups_.end(), g, g + n);
      return {};
    }
    arrow::Int64Builder keep;
    // Reserving room for exactly the non-null rows is what permits the unchecked append in the
    // loop.
    REL_ARROW_TRY(keep.Reserve(n - v->null_count()));
    for (int64_t i = 0; i < n; ++i) {
      if (v->IsNull(i)) continue;
      // Collects the positions of the rows to keep. Values [7, null, 9] with groups [0, 0, 1] give
      // positions [0, 2], add groups 0 and 1, and leave the chunk [7, 9].
      keep.UnsafeAppend(i);
      groups_.push_back(g[i]);
    }
    std::shared_ptr<arrow::Array> idx;
    REL_ARROW_TRY(keep.Finish(&idx));
    KW_ASSIGN_OR_RETURN(auto kept, relational::take(v, idx));
    // Only the gathered copy is charged, since the original batch is not held on this path.
    held_ += relational::array_memory_size(*kept) +
             static_cast<uint64_t>(kept->length()) * sizeof(uint32_t);
    chunks_.push_back(std::move(kept));
    return {};
  }

  // The kept rows, and as much again for the lists they are gathered into.
  uint64_t held_bytes() const override { return 2 * held_; }

  // A stable counting sort by group: count the rows per group, turn the counts into list offsets,
  // then place each row in its group's next free slot. With groups [1, 0, 1] and values [a, b, c]
  // the offsets become [0, 1, 3] and the items [b, a, c], so the lists are [b] and [a, c].
  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    const auto& item = static_cast<const arrow::ListType&>(*type_).value_type();
    std::vector<int32_t> offsets(num_groups + 1, 0);
    // Counts are stored one place to the right, so the running sum that follows leaves each
    // group's start at its own index. Each group number must be below num_groups, or this writes
    // past the end.
    for (uint32_t k : groups_) ++offsets[k + 1];
    for (size_t k = 0; k < num_groups; ++k) offsets[k + 1] += offsets[k];
    // The next free slot of each group. It is a copy because placing rows moves it forward, while
    // the offsets are still needed for the list array.
    std::vector<int32_t> cursor(offsets.begin(), offsets.end() - 1);
    const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(item.get());
    // Booleans are packed as bits and cannot be moved byte by byte. The primitive test also leaves
    // out dictionary-encoded items, whose indices mean nothing without their dictionary.
    if (fixed != nullptr && item->id() != arrow::Type::BOOL && fixed->bit_width() % 8 == 0 &&
        arrow::is_primitive(item->id())) {
      // Fixed-width values without nulls move straight to their group's slot.
      const auto width = static_cast<size_t>(fixed->bit_width() / 8);
      auto buffer = arrow::AllocateBuffer(static_cast<int64_t>(groups_.size() * width));
      if (!buffer.ok()) return rel_fail(relational::from_arrow_status(buffer.status()));
      uint8_t* dst = (*buffer)->mutable_data();
      size_t row = 0;
      for (const auto& chunk : chunks_) {
        // Asks for the start of the buffer and adds the chunk's offset in bytes, because a sliced
        // chunk does not begin at zero. With 8-byte values and an offset of 3 the first value is
        // at byte 24.
        const uint8_t* src = chunk->data()->GetValues<uint8_t>(1, 0) + chunk->offset() * static_cast<int64_t>(width);
        // `row` runs on across chunks while `i` restarts in each one; groups_ is indexed by `row`.
        for (int64_t i = 0; i < chunk->length(); ++i, ++row) {
          std::memcpy(dst + static_cast<size_t>(cursor[groups_[row]]++) * width, src + static_cast<size_t>(i) * width,
                      width);
        }
      }
      // No validity bitmap and a null count of zero are correct because update() has already
      // dropped the nulls.
      auto items = arrow::MakeArray(arrow::ArrayData::Make(item, static_cast<int64_t>(groups_.size()),
                                                           {nullptr, std::shared_ptr<arrow::Buffer>(std::move(*buffer))},
                                                           0));
      return std::shared_ptr<arrow::Array>(std::make_shared<arrow::ListArray>(
          type_, static_cast<int64_t>(num_groups), arrow::Buffer::FromVector(offsets), items));
    }
    KW_ASSIGN_OR_RETURN(auto all, relational::concat_arrays(chunks_, item));
    // The other types are gathered by index. order[slot] is the source row for that slot, so
    // groups [1, 0, 1] give [1, 0, 2].
    std::vector<int64_t> order(groups_.size());
    for (size_t i = 0; i < groups_.size(); ++i) {
      order[static_cast<size_t>(cursor[groups_[i]]++)] = static_cast<int64_t>(i);
    }
    arrow::Int64Builder ib;
    REL_ARROW_TRY(ib.AppendValues(order));
    std::shared_ptr<arrow::Array> idx;
    REL_ARROW_TRY(ib.Finish(&idx));
    KW_ASSIGN_OR_RETURN(auto items, relational::take(all, idx));
    return std::shared_ptr<arrow::Array>(std::make_shared<arrow::ListArray>(
        type_, static_cast<int64_t>(num_groups), arrow::Buffer::FromVector(offsets), items));
  }

 private:
  // The list type of the result; its value type decides which of the two gathering paths
  // evaluate() takes.
  std::shared_ptr<arrow::DataType> type_;
  // Null-free batches, in arrival order.
  std::vector<std::shared_ptr<arrow::Array>> chunks_;
  std::vector<uint32_t> groups_;
  // Bytes of the chunks plus four for each entry in groups_.
  uint64_t held_ = 0;
};

// Plans collect for both modes. The element type comes from the argument, and collecting state is
// left to CollectAccumulator for one group or CollectGroups for many at once.
class CypherCollect final : public CypherAggregate {
 public:
  explicit CypherCollect(bool distinct)
      : CypherAggregate(distinct ? "cypher_collect_distinct" : "cypher_collect", 1), distinct_(distinct) {}

  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& types) const override {
    // With no argument types the result is a list of the null type rather than an error.
    const auto elem = types.empty() ? arrow::null() : types[0];
    return arrow::list(arrow::field("item", elem, true));
  }
  RelResult<std::unique_ptr<relational::Accumulator>> accumulator(const AccumulatorArgs& args) const override {
    const auto& type = args.return_field->type();
    if (type->id() != arrow::Type::LIST) {
      return rel_fail(EngineError::plan("cypher_collect return type must be a list"));
    }
    // The fields are filled by position, so their order in CollectAcc matters here.
    CollectAcc acc{distinct_, static_cast<const arrow::ListType&>(*type).value_type(), {}, {}, 0};
    return std::unique_ptr<relational::Accumulator>(std::make_unique<CollectAccumulator>(std::move(acc)));
  }
  RelResult<Fields> state_fields(const AccumulatorArgs& args) const override {
    return Fields{arrow::field("values", args.return_field->type(), true)};
  }
  // Without DISTINCT every group's list is one gather; with it each value is compared with the
  // kept ones, group by group.
  RelResult<std::unique_ptr<relational::GroupsAccumulator>> groups_accumulator(
      const AccumulatorArgs& args) const override {
    // A null pointer means there is no grouped form. CollectGroups does not remove duplicates and
    // casts its type unchecked, so DISTINCT and non-list types must not reach it.
    if (distinct_ || args.return_field->type()->id() != arrow::Type::LIST) {
      return std::unique_ptr<relational::GroupsAccumulator>();
    }
    return std::unique_ptr<relational::GroupsAccumulator>(std::make_unique<CollectGroups>(args.return_field->type()));
  }
  // Over no rows collect gives the empty list, not null.
  RelResult<std::shared_ptr<arrow::Scalar>> default_value(
      const std::shared_ptr<arrow::DataType>& type) const override {
    if (type->id() != arrow::Type::LIST) return arrow::MakeNullScalar(type);
    return list_scalar(static_cast<const arrow::ListType&>(*type).value_type(), {});
  }
  std::string debug_text() const override {
    return record_debug_text("CypherCollect", {{"signature", signature_debug_text(signature())},
                                               {"distinct", flag_text(distinct_)}});
  }

 private:
  bool distinct_;
};

// ---- min and max ----

int extreme_rank(const arrow::Scalar& v) {
  // Ranks kinds for values of different types: lists lowest, then strings, booleans, numbers, and
  // structs highest. Over 'a', true and 3 the minimum is 'a' and the maximum is 3. Types not named
  // here get 0, below them all.
  switch (v.type->id()) {
    case arrow::Type::STRUCT:
      return 5;
    case arrow::Type::BOOL:
      return 3;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
      return 2;
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
      return 1;
    default:
      return is_numeric_type_id(v.type->id()) && v.is_valid ? 4 : 0;
  }
}

Ordering extreme_compare(const ScalarPtr& a0, const ScalarPtr& b0);

// A three-way result from `<` alone. Two values of which neither is less count as equal.
template <typename T>
Ordering order(const T& a, const T& b) {
  if (a < b) return Ordering::kLess;
  if (b < a) return Ordering::kGreater;
  return Ordering::kEqual;
}

// Total comparison behind min and max, applied recursively to list elements and map values. Nulls
// are settled first, then kinds by rank, and only two values of the same rank are compared by
// content.
Ordering extreme_compare(const ScalarPtr& a0, const ScalarPtr& b0) {
  // Unwraps heterogeneous values first, so that a number inside the tagged struct ranks as a
  // number and not as a struct.
  const ScalarPtr a = normalize_het_scalar(a0);
  const ScalarPtr b = normalize_het_scalar(b0);
  // Only the elements of lists and maps can be null here. A null sorts after every value, as
  // it does under ORDER BY, whatever type it is held in: [null] is above ['a'].
  const bool a_null = scalar_is_null(*a);
  const bool b_null = scalar_is_null(*b);
  if (a_null || b_null) {
    if (a_null == b_null) return Ordering::kEqual;
    return a_null ? Ordering::kGreater : Ordering::kLess;
  }
  const int ra = extreme_rank(*a);
  const int rb = extreme_rank(*b);
  // Different kinds are settled by rank alone; their contents are not looked at.
  if (ra != rb) return order(ra, rb);
  switch (ra) {
    case 3:
      if (!a->is_valid || !b->is_valid) return Ordering::kEqual;
      return order(static_cast<const arrow::BooleanScalar&>(*a).value,
                   static_cast<const arrow::BooleanScalar&>(*b).value);
    case 4:
      // Two numbers that have no order between them count as equal, so the accumulator keeps the
      // one it already holds.
      return compare_numbers(*a, *b).value_or(Ordering::kEqual);
    case 2:
      if (!a->is_valid || !b->is_valid || a->type->id() != arrow::Type::STRING ||
          b->type->id() != arrow::Type::STRING) {
        return Ordering::kEqual;
      }
      // Strings compare byte by byte without regard to locale, so 'Z' comes before 'a'.
      return order(static_cast<const arrow::StringScalar&>(*a).view(),
                   static_cast<const arrow::StringScalar&>(*b).view());
    case 1: {
      if (a->type->id() != arrow::Type::LIST || b->type->id() != arrow::Type::LIST) return Ordering::kEqual;
      const auto la = scalar_list_values(*a);
      const auto lb = scalar_list_values(*b);
      if (!la || !lb) return Ordering::kEqual;
      // The first differing element decides, and if one list is a prefix of the other the shorter
      // is less: [1, 2] is below [1, 2, 0], but [1, 3] is above [1, 2, 9].
      const int64_t m = std::min(la->length(), lb->length());
      for (int64_t i = 0; i < m; ++i) {
        auto x = la->GetScalar(i);
        auto y = lb->GetScalar(i);
        // An element that cannot be read is treated as null and so sorts above the others.
        const ScalarPtr xs = x.ok() ? *x : std::make_shared<arrow::NullScalar>();
        const ScalarPtr ys = y.ok() ? *y : std::make_shared<arrow::NullScalar>();
        const auto c = extreme_compare(xs, ys);
        if (c != Ordering::kEqual) return c;
      }
      return order(la->length(), lb->length());
    }
    case 5: {
      // Entries are compared pairwise, key before value, and then by count. Between {a: 1, b: 2}
      // and {a: 1, c: 0} the second key decides, so the first map is less and the values 2 and 0
      // are not compared.
      const auto ea = sorted_map_entries(static_cast<const arrow::StructScalar&>(*a));
      const auto eb = sorted_map_entries(static_cast<const arrow::StructScalar&>(*b));
      const size_t m = std::min(ea.size(), eb.size());
      for (size_t i = 0; i < m; ++i) {
        if (ea[i].first != eb[i].first) return order(ea[i].first, eb[i].first);
        const auto c = extreme_compare(ea[i].second, eb[i].second);
        if (c != Ordering::kEqual) return c;
      }
      return order(ea.size(), eb.size());
    }
    default:
      return Ordering::kEqual;
  }
}

// Keeps the best value seen so far for one group. It is held in the form it was read in, because
// extreme_compare unwraps only its own copies and the result must have the argument's type.
class ExtremeAcc final : public relational::Accumulator, public DebugTextSource {
 public:
  ExtremeAcc(bool is_max, std::shared_ptr<arrow::DataType> dtype)
      : is_max_(is_max), dtype_(std::move(dtype)) {}

  RelStatus update_batch(const std::vector<std::shared_ptr<arrow::Array>>& values) override {
    const auto& a = *values.at(0);
    for (int64_t i = 0; i < a.length(); ++i) {
      if (a.IsNull(i)) continue;
      KW_ASSIGN_OR_RETURN(auto v, read_scalar(a, i));
      if (scalar_is_null(*v)) continue;
      // The first non-null value is taken without comparison, so best_ is set whenever
      // extreme_compare is called on it.
      if (!best_) {
        best_ = std::move(v);
        continue;
      }
      const auto c = extreme_compare(v, best_);
      // Only a strictly better value replaces the held one, so among equals the first to arrive
      // wins.
      if ((is_max_ && c == Ordering::kGreater) || (!is_max_ && c == Ordering::kLess)) best_ = std::move(v);
    }
    return {};
  }
  // A partial result is one value of the input type, so merging is the same as updating. The null
  // from a partial group without values is skipped like any other null.
  RelStatus merge_batch(const std::vector<std::shared_ptr<arrow::Array>>& states) override {
    return update_batch(states);
  }
  RelResult<std::vector<std::shared_ptr<arrow::Scalar>>> state() override {
    KW_ASSIGN_OR_RETURN(auto v, evaluate());
    return std::vector<std::shared_ptr<arrow::Scalar>>{v};
  }
  RelResult<std::shared_ptr<arrow::Scalar>> evaluate() override {
    if (best_) return best_;
    // A group with no non-null value gives a typed null.
    return arrow::MakeNullScalar(dtype_);
  }
  size_t size() const override { return sizeof(*this) + (best_ ? sizeof(*best_) : 0); }
  std::string debug_text() const override {
    return record_debug_text("ExtremeAcc",
                             {{"is_max", flag_text(is_max_)},
                              {"dtype", type_text(dtype_)},
                              {"best", best_ ? some_debug_text(scalar_debug_text(*best_))
                                             : std::string("None")}});
  }

 private:
  bool is_max_;
  std::shared_ptr<arrow::DataType> dtype_;
  // Empty until the first non-null value arrives.
  ScalarPtr best_;
};

// Plans min and max. Argument, state and result share one type, which lets ExtremeAcc hand back a
// held value without converting it.
class CypherExtreme final : public CypherAggregate {
 public:
  explicit CypherExtreme(bool is_max) : CypherAggregate(is_max ? "cypher_max" : "cypher_min", 1), is_max_(is_max) {}
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& types) const override {
    if (types.empty()) return arrow::null();
    return types[0];
  }
  RelResult<std::unique_ptr<relational::Accumulator>> accumulator(const AccumulatorArgs& args) const override {
    return std::unique_ptr<relational::Accumulator>(
        std::make_unique<ExtremeAcc>(is_max_, args.return_field->type()));
  }
  RelResult<Fields> state_fields(const AccumulatorArgs& args) const override {
    // Nullable, because a partial group may have seen no value.
    return Fields{arrow::field("best", args.return_field->type(), true)};
  }
  std::string debug_text() const override {
    return record_debug_text("CypherExtreme", {{"signature", signature_debug_text(signature())},
                                               {"is_max", flag_text(is_max_)}});
  }

 private:
  bool is_max_;
};

// ---- sums and averages over values of mixed kinds ----

// Integers add exactly and stay an integer; a float among them makes the answer the float
// total, kept in arrival order as the engine's float sum does. Any other kind is refused when
// it is met, so a column that mixes texts in elsewhere still sums where only numbers arrive.
class MixedSumAcc final : public relational::Accumulator, public DebugTextSource {
 public:
  explicit MixedSumAcc(bool average) : average_(average) {}

  RelStatus update_batch(const std::vector<std::shared_ptr<arrow::Array>>& values) override {
    const auto& a = *values.at(0);
    for (int64_t i = 0; i < a.length(); ++i) {
      if (a.IsNull(i)) continue;
      KW_ASSIGN_OR_RETURN(auto v, read_scalar(a, i));
      // Unwraps the tagged form so that the tests below see the kind of the value itself.
      v = normalize_het_scalar(std::move(v));
      if (scalar_is_null(*v)) continue;
      const auto id = v->type->id();
      if (is_integer_type_id(id)) {
        const auto exact = scalar_integer_value(*v);
        // An integer outside the signed 64-bit range, such as a large unsigned one, is refused
        // here for avg as well as for sum.
        if (!exact || *exact > std::numeric_limits<int64_t>::max() ||
            *exact < std::numeric_limits<int64_t>::min()) {
          return overflow();
        }
        // An integer is added to both totals, since a float may still arrive and decide the
        // result's kind. After 1, 2 and 0.5 the integer sum is 3, the float total 3.5, and 3.5 is
        // the answer.
        KW_TRY(add(static_cast<int64_t>(*exact), static_cast<double>(*exact), false, 1));
      } else if (id == arrow::Type::DOUBLE || id == arrow::Type::FLOAT) {
        KW_TRY(add(0, *scalar_to_f64(*v), true, 1));
      } else {
        return rel_fail(EngineError::execution(std::string(average_ ? "avg" : "sum") +
                                               "() requires numbers, got " +
                                               value_kind_text(*v->type)));
      }
    }
    return {};
  }
  // The four columns are read by position and cast unchecked, so their order and types must stay
  // the same here, in state() and in CypherMixedSum::state_fields(). No nulls are expected, as
  // state() fills all four.
  RelStatus merge_batch(const std::vector<std::shared_ptr<arrow::Array>>& states) override {
    const auto& ints = static_cast<const arrow::Int64Array&>(*states.at(0));
    const auto& totals = static_cast<const arrow::DoubleArray&>(*states.at(1));
    const auto& floats = static_cast<const arrow::BooleanArray&>(*states.at(2));
    const auto& counts = static_cast<const arrow::Int64Array&>(*states.at(3));
    for (int64_t i = 0; i < ints.length(); ++i) {
      // Partial sums go through the same add() as single values, so an overflow that appears only
      // on merging is reported too.
      KW_TRY(add(ints.Value(i), totals.Value(i), floats.Value(i), counts.Value(i)));
    }
    return {};
  }
  RelResult<std::vector<std::shared_ptr<arrow::Scalar>>> state() override {
    return std::vector<std::shared_ptr<arrow::Scalar>>{
        std::make_shared<arrow::Int64Scalar>(int_sum_),
        std::make_shared<arrow::DoubleScalar>(total_),
        std::make_shared<arrow::BooleanScalar>(floats_),
        std::make_shared<arrow::Int64Scalar>(count_)};
  }
  RelResult<std::shared_ptr<arrow::Scalar>> evaluate() override {
    if (average_) {
      // An average of no values is null, which also avoids dividing by zero.
      if (count_ == 0) return arrow::MakeNullScalar(arrow::float64());
      return std::make_shared<arrow::DoubleScalar>(total_ / static_cast<double>(count_));
    }
    // The sum of no values is zero, as over a column of one numeric type.
    const ScalarPtr sum = floats_ ? ScalarPtr(std::make_shared<arrow::DoubleScalar>(total_))
                                  : ScalarPtr(std::make_shared<arrow::Int64Scalar>(int_sum_));
    // return_type() declares the heterogeneous type for sum, so the plain total is encoded as an
    // array of one row and read back as a scalar.
    const auto encoded = values_to_arrow_array({sum}, 0);
    if (!encoded) return rel_fail(EngineError::internal("sum() could not encode its total"));
    auto out = (*encoded)->GetScalar(0);
    if (!out.ok()) return rel_fail(relational::from_arrow_status(out.status()));
    return *out;
  }
  size_t size() const override { return sizeof(*this); }
  std::string debug_text() const override {
    return record_debug_text("MixedSumAcc", {{"average", flag_text(average_)},
                                             {"int_sum", std::to_string(int_sum_)},
                                             {"floats", flag_text(floats_)},
                                             {"count", std::to_string(count_)}});
  }

 private:
  static RelStatus overflow() {
    return rel_fail(EngineError::execution("integer overflow in sum"));
  }
  // The one place where totals change, for a single value (count 1) or a whole partial result.
  RelStatus add(int64_t ints, double total, bool floats, int64_t count) {
    // An average adds in floats only, so its integers may exceed 64 bits.
    if (!average_ && __builtin_add_overflow(int_sum_, ints, &int_sum_)) return overflow();
    total_ += total;
    floats_ = floats_ || floats;
    count_ += count;
    return {};
  }

  bool average_;
  int64_t int_sum_ = 0;
  // The float sum of all the numbers, integers included. It answers avg, and sum once a float has
  // been seen.
  double total_ = 0.0;
  // Once set it stays set, and merging carries it over from any partial result that saw a float.
  bool floats_ = false;
  // Counts non-null values only. The average divides by it, so nulls do not pull the average down.
  int64_t count_ = 0;
};

class CypherMixedSum final : public CypherAggregate {
 public:
  explicit CypherMixedSum(bool average)
      : CypherAggregate(average ? "cypher_avg" : "cypher_sum", 1), average_(average) {}
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes&) const override {
    // The kind of a sum is known only after the rows are read, so its declared type must be able
    // to hold either an integer or a float. An average is a float in each case.
    return average_ ? arrow::float64() : het_value_type(0);
  }
  RelResult<std::unique_ptr<relational::Accumulator>> accumulator(
      const AccumulatorArgs&) const override {
    return std::unique_ptr<relational::Accumulator>(std::make_unique<MixedSumAcc>(average_));
  }
  RelResult<Fields> state_fields(const AccumulatorArgs&) const override {
    // Not nullable: the totals start at zero and false, so a partial group without rows still has
    // a full state.
    return Fields{arrow::field("int_sum", arrow::int64(), false),
                  arrow::field("total", arrow::float64(), false),
                  arrow::field("floats", arrow::boolean(), false),
                  arrow::field("count", arrow::int64(), false)};
  }
  std::string debug_text() const override {
    return record_debug_text("CypherMixedSum", {{"signature", signature_debug_text(signature())},
                                                {"average", flag_text(average_)}});
  }

 private:
  bool average_;
};

// ---- percentiles ----

constexpr double kPercentileEpsilon = 2.220446049250313e-16;

// A column mixing integers and floats is heterogeneous; whether each of its values is a number
// is checked row by row.
bool percentile_value_type(const arrow::DataType& t) {
  // The null type is accepted so that an argument with no type but null still plans; its rows are
  // skipped and the result is null.
  return t.id() == arrow::Type::NA || is_numeric_type_id(t.id()) || is_het_value_type(&t);
}

// Number text for error messages. NaN and infinities are handled first, and a trailing ".0" is
// cut, so "2.0" reads "2".
std::string plain_number(double p) {
  if (std::isnan(p)) return "NaN";
  if (std::isinf(p)) return p > 0 ? "inf" : "-inf";
  std::string text = format_float_text(p);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// The numbers among one group's values, in collection order, each with its float view as the
// sort key and kept in the form it arrived in; every other value is left out without error.
std::vector<std::pair<double, ScalarPtr>> percentile_sort_pairs(const ScalarVector& values) {
  std::vector<std::pair<double, ScalarPtr>> pairs;
  for (const auto& v : values) {
    // The key is taken from the unwrapped value, but the pair keeps the original, which the
    // discrete percentile returns as it is.
    if (auto k = scalar_to_f64(*normalize_het_scalar(v))) pairs.emplace_back(*k, v);
  }
  return pairs;
}

// Holds one group's numbers and its percentile. A percentile depends on the sorted group, so all
// values are kept until evaluate() and partial results carry them as a list.
class PercentileAcc final : public relational::Accumulator, public DebugTextSource {
 public:
  PercentileAcc(bool continuous, std::shared_ptr<arrow::DataType> value_type,
                        std::shared_ptr<arrow::DataType> result_type)
      : continuous_(continuous), value_type_(std::move(value_type)), result_type_(std::move(result_type)) {}

  RelStatus update_batch(const std::vector<std::shared_ptr<arrow::Array>>& values) override {
    const auto& v = *values.at(0);
    const auto& p = *values.at(1);
    for (int64_t i = 0; i < v.length(); ++i) {
      std::optional<double> pct;
      if (!p.IsNull(i)) {
        KW_ASSIGN_OR_RETURN(auto ps, read_scalar(p, i));
        if (!scalar_is_null(*ps)) {
          pct = scalar_to_f64(*ps);
          if (!pct) {
            return rel_fail(EngineError::execution("percentile argument must be numeric, got " +
                                                   type_name(*ps->type)));
          }
        }
      }
      // Runs before the null test on the value, so a bad or changing percentile is reported even
      // on rows whose value is null.
      KW_TRY(set_percentile(pct));
      if (v.IsNull(i)) continue;
      KW_ASSIGN_OR_RETURN(auto s, read_scalar(v, i));
      KW_TRY(push_value(std::move(s)));
    }
    return {};
  }

  RelStatus merge_batch(const std::vector<std::shared_ptr<arrow::Array>>& states) override {
    if (states.size() < 2 || states[0]->type_id() != arrow::Type::LIST) {
      return rel_fail(EngineError::plan("percentile state values must be a list"));
    }
    if (states[1]->type_id() != arrow::Type::DOUBLE) {
      return rel_fail(EngineError::plan("percentile state percentile must be Float64"));
    }
    const auto& lists = static_cast<const arrow::ListArray&>(*states[0]);
    const auto& pcts = static_cast<const arrow::DoubleArray&>(*states[1]);
    for (int64_t i = 0; i < lists.length(); ++i) {
      // A partial group that saw no percentile sends null and leaves the current one alone. Two
      // partial groups with different percentiles are refused, as two rows would be.
      if (!pcts.IsNull(i)) KW_TRY(set_percentile(pcts.Value(i)));
      if (lists.IsNull(i)) continue;
      const auto items = lists.value_slice(i);
      for (int64_t k = 0; k < items->length(); ++k) {
        if (items->IsNull(k)) continue;
        KW_ASSIGN_OR_RETURN(auto s, read_scalar(*items, k));
        KW_TRY(push_value(std::move(s)));
      }
    }
    return {};
  }

  RelResult<std::vector<std::shared_ptr<arrow::Scalar>>> state() override {
    // The values go out in the form they arrived in, which is what value_type_ describes.
    KW_ASSIGN_OR_RETURN(auto list, list_scalar(value_type_, values_));
    ScalarPtr p = percentile_ ? ScalarPtr(std::make_shared<arrow::DoubleScalar>(*percentile_))
                              : arrow::MakeNullScalar(arrow::float64());
    return std::vector<std::shared_ptr<arrow::Scalar>>{list, p};
  }

  RelResult<std::shared_ptr<arrow::Scalar>> evaluate() override {
    // No percentile or no values gives null of the declared result type, not an error.
    if (!percentile_ || values_.empty()) return arrow::MakeNullScalar(result_type_);
    auto pairs = percentile_sort_pairs(values_);
    if (pairs.empty()) return arrow::MakeNullScalar(result_type_);
    // strong_order places NaN and signed zeros as well, where plain `<` on NaN would break the
    // sort's requirements. Stability keeps arrival order among equal keys, so for 1 and 1.0 the
    // discrete result is the one that came first.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
      return std::strong_order(x.first, y.first) < 0;
    });
    const double p = *percentile_;
    const size_t m = pairs.size();
    if (continuous_) {
      if (m == 1) return std::make_shared<arrow::DoubleScalar>(pairs[0].first);
      // The position between the first and last index. For [10, 20, 30, 40] and 0.5 it is 1.5, so
      // the result lies halfway between 20 and 30, at 25. As p is at most 1, the upper index stays
      // within the group.
      const double h = p * static_cast<double>(m - 1);
      const auto lo = static_cast<size_t>(std::floor(h));
      const auto hi = static_cast<size_t>(std::ceil(h));
      // A position that falls on one element returns it directly. Interpolating would subtract the
      // element from itself, which gives NaN for an infinity.
      if (lo == hi) return std::make_shared<arrow::DoubleScalar>(pairs[lo].first);
      return std::make_shared<arrow::DoubleScalar>(pairs[lo].first +
                                                   (pairs[hi].first - pairs[lo].first) * (h - std::trunc(h)));
    }
    size_t index = 0;
    if (p > kPercentileEpsilon) {
      // The discrete rank is p times the count, rounded up, then shifted to start from zero. For
      // [10, 20, 30, 40], 0.5 gives rank 2 and the value 20, while 0.51 gives 2.04, rank 3 and the
      // value 30. The bounds keep the index inside the group.
      const auto t = static_cast<size_t>(std::ceil(p * static_cast<double>(m)));
      index = std::min(m - 1, std::max<size_t>(t, 1) - 1);
    }
    // The original value, not its float key, so an integer column gives back an integer.
    return pairs[index].second;
  }

  size_t size() const override { return sizeof(*this) + scalars_size(values_); }

  std::string debug_text() const override {
    return record_debug_text(
        "PercentileAcc",
        {{"continuous", flag_text(continuous_)},
         {"value_type", type_text(value_type_)},
         {"result_type", type_text(result_type_)},
         {"values", scalars_text(values_)},
         {"percentile", percentile_ ? some_debug_text(format_float_text(*percentile_)) : "None"}});
  }

 private:
  RelStatus set_percentile(std::optional<double> p) {
    // A row with a null percentile neither sets nor contradicts the group's percentile.
    if (!p) return {};
    // The finite test is needed for NaN, which would pass both range comparisons.
    if (!std::isfinite(*p) || *p < 0 || *p > 1) {
      return rel_fail(EngineError::execution(
          "percentile argument must be a finite number between 0.0 and 1.0 inclusive, got " +
          plain_number(*p)));
    }
    // The first percentile is the one used. Later ones must agree with it within the tolerance and
    // do not replace it.
    if (!percentile_) {
      percentile_ = *p;
    } else if (std::fabs(*percentile_ - *p) > kPercentileEpsilon) {
      return rel_fail(EngineError::execution("percentile argument must be constant within an aggregate group"));
    }
    return {};
  }

  RelStatus push_value(ScalarPtr v) {
    if (scalar_is_null(*v)) return {};
    const ScalarPtr plain = normalize_het_scalar(v);
    // Checked again after unwrapping, as a tagged value can be present while what it holds is
    // null.
    if (scalar_is_null(*plain)) return {};
    // The declared type may be heterogeneous, so a value that is not a number can be found only
    // here, while rows are read.
    if (!is_numeric_type_id(plain->type->id())) {
      return rel_fail(EngineError::execution("percentile value expression must be numeric, got " +
                                             type_name(*plain->type)));
    }
    // Stores the value as it arrived rather than unwrapped, because the state list and the
    // discrete result both need value_type_.
    values_.push_back(std::move(v));
    return {};
  }

  bool continuous_;
  std::shared_ptr<arrow::DataType> value_type_;
  // Float for the continuous form and the value's own type for the discrete one; used for null
  // results.
  std::shared_ptr<arrow::DataType> result_type_;
  ScalarVector values_;
  // Empty until a row or partial state brings a percentile that is not null.
  std::optional<double> percentile_;
};

// Plans both percentile forms: the continuous one interpolates and returns a float, the discrete
// one picks a member of the group and keeps its type.
class CypherPercentile final : public CypherAggregate {
 public:
  explicit CypherPercentile(bool continuous)
      : CypherAggregate(continuous ? "cypher_percentile_cont" : "cypher_percentile_disc", 2),
        continuous_(continuous) {}

  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& types) const override {
    if (types.empty()) {
      return rel_fail(EngineError::plan("percentile aggregate requires value and percentile arguments"));
    }
    // Refuses types that cannot hold numbers at planning time. A heterogeneous column passes, and
    // its values are checked one by one in push_value().
    if (!percentile_value_type(*types[0])) {
      return rel_fail(EngineError::plan("percentile value expression must be numeric, got " +
                                        type_name(*types[0])));
    }
    if (continuous_) return arrow::float64();
    return types[0];
  }
  RelResult<std::unique_ptr<relational::Accumulator>> accumulator(const AccumulatorArgs& args) const override {
    // The value type is taken from the argument, because the continuous form returns a float
    // whatever its input is. The return type serves only when no argument fields are given.
    const auto value_type = args.arg_fields.empty() ? args.return_field->type() : args.arg_fields[0]->type();
    return std::unique_ptr<relational::Accumulator>(
        std::make_unique<PercentileAcc>(continuous_, value_type, args.return_field->type()));
  }
  RelResult<Fields> state_fields(const AccumulatorArgs& args) const override {
    // Must choose the same type as accumulator() does, so that the list state() builds fits the
    // field declared here.
    const auto value_type = args.arg_fields.empty() ? args.return_field->type() : args.arg_fields[0]->type();
    return Fields{arrow::field("values", arrow::list(arrow::field("item", value_type, true)), true),
                  arrow::field("percentile", arrow::float64(), true)};
  }
  std::string debug_text() const override {
    return record_debug_text("CypherPercentile",
                             {{"signature", signature_debug_text(signature())},
                              {"continuous", flag_text(continuous_)}});
  }

 private:
  bool continuous_;
};

}  // namespace

// Each class is listed in both of its modes: false gives collect, min, sum and the discrete
// percentile; true gives distinct collect, max, avg and the continuous percentile. The objects
// hold only settings, while the data of a group lives in the accumulators they create.
AggregateFunctions aggregate_functions() {
  return {
      std::make_shared<CypherCollect>(false),   std::make_shared<CypherCollect>(true),
      std::make_shared<CypherExtreme>(false),   std::make_shared<CypherExtreme>(true),
      std::make_shared<CypherMixedSum>(false),  std::make_shared<CypherMixedSum>(true),
      std::make_shared<CypherPercentile>(false), std::make_shared<CypherPercentile>(true),
  };
}

}  // namespace kw::rel
