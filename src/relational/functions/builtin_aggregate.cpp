/*
 * Grouped accumulators behind count, sum, avg, min, max and array_agg. An aggregate first fixes
 * its return type from the argument types, and groups_accumulator then picks an implementation, by
 * that type where it matters. The caller feeds batches to update, each row tagged with a group
 * number below num_groups, and evaluate turns the state into an array with one slot per group.
 * State is indexed by group number, so a number must mean the same group from batch to batch. The
 * ungrouped accumulator runs the same code with a single group.
 */
#include <arrow/api.h>
#include "relational/value_kind_name.h"
#include <arrow/compute/api.h>

#include <limits>

#include "relational/functions/builtin_functions.h"
#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"

namespace kw::relational {

namespace {

// Group numbers for n rows that all belong to group 0.
std::vector<uint32_t> zeros(int64_t n) { return std::vector<uint32_t>(static_cast<size_t>(n), 0); }

// A plain accumulator over a grouped one with a single group.
class SingleGroupAccumulator final : public Accumulator {
 public:
  SingleGroupAccumulator(std::unique_ptr<GroupsAccumulator> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}
  RelStatus update_batch(const std::vector<std::shared_ptr<arrow::Array>>& values) override {
    const int64_t n = values.empty() ? 0 : values[0]->length();
    const auto g = zeros(n);
    return inner_->update(values, g.data(), n, 1);
  }
  // Partial states cannot be combined, so an ungrouped aggregate has to see its whole input in one
  // accumulator.
  RelStatus merge_batch(const std::vector<std::shared_ptr<arrow::Array>>&) override {
    return rel_fail(EngineError::not_implemented("merging partial states of " + name_));
  }
  // The state is the finished value itself, one scalar, matching the single field that
  // state_fields declares.
  RelResult<std::vector<std::shared_ptr<arrow::Scalar>>> state() override {
    KW_ASSIGN_OR_RETURN(auto v, evaluate());
    return std::vector<std::shared_ptr<arrow::Scalar>>{v};
  }
  RelResult<std::shared_ptr<arrow::Scalar>> evaluate() override {
    // Asking for one group gives a slot even when no batch came in: a count is then 0 and a sum
    // null.
    KW_ASSIGN_OR_RETURN(auto arr, inner_->evaluate(1));
    auto s = arr->GetScalar(0);
    if (!s.ok()) return rel_fail(from_arrow_status(s.status()));
    return *s;
  }
  size_t size() const override { return sizeof(*this); }

 private:
  std::unique_ptr<GroupsAccumulator> inner_;
  std::string name_;
};

class BuiltinAggregate : public AggregateFunction {
 public:
  BuiltinAggregate(std::string name, Signature sig) : name_(std::move(name)), sig_(sig) {}
  std::string name() const override { return name_; }
  const Signature& signature() const override { return sig_; }
  // Derived classes supply only groups_accumulator; the ungrouped form is built from it, so the
  // two cannot drift apart.
  RelResult<std::unique_ptr<Accumulator>> accumulator(const AccumulatorArgs& args) const override {
    KW_ASSIGN_OR_RETURN(auto g, groups_accumulator(args));
    return std::unique_ptr<Accumulator>(std::make_unique<SingleGroupAccumulator>(std::move(g), name_));
  }
  RelResult<Fields> state_fields(const AccumulatorArgs& args) const override {
    return Fields{arrow::field(name_ + "[state]", args.return_field->type(), true)};
  }

 protected:
  std::string name_;
  Signature sig_;
};

// ---- count ----

class CountGroups final : public GroupsAccumulator {
 public:
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t num_groups) override {
    // Growing keeps the counts of earlier batches and starts new groups at 0.
    counts_.resize(num_groups, 0);
    // Without arguments there is nothing that could be null, so each row counts.
    if (values.empty()) {
      for (int64_t i = 0; i < n; ++i) ++counts_[g[i]];
      return {};
    }
    // A row counts when every argument is present.
    bool any_null = false;
    // One look at the null counts spares the row-by-row test in the common case of columns without
    // nulls.
    for (const auto& v : values) any_null = any_null || v->null_count() > 0;
    if (!any_null) {
      for (int64_t i = 0; i < n; ++i) ++counts_[g[i]];
      return {};
    }
    for (int64_t i = 0; i < n; ++i) {
      bool ok = true;
      // One null argument is enough to leave the row out: the rows (1, null) and (2, 3) add 1 in
      // total.
      for (const auto& v : values) ok = ok && v->IsValid(i);
      if (ok) ++counts_[g[i]];
    }
    return {};
  }
  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    // Groups that no batch reached still get a slot, holding 0 and not null, in keeping with the
    // non-nullable field that Count declares.
    counts_.resize(num_groups, 0);
    arrow::Int64Builder b;
    REL_ARROW_TRY(b.AppendValues(counts_));
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(b.Finish(&out));
    return out;
  }

 private:
  std::vector<int64_t> counts_;
};

class Count final : public BuiltinAggregate {
 public:
  Count() : BuiltinAggregate("count", Signature::any(0)) {}
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes&) const override {
    return arrow::int64();
  }
  RelResult<std::shared_ptr<arrow::Field>> return_field(const Fields&) const override {
    return arrow::field("count", arrow::int64(), false);
  }
  // The value over no rows is 0, unlike the other aggregates here, whose groups without rows come
  // out null.
  RelResult<std::shared_ptr<arrow::Scalar>> default_value(
      const std::shared_ptr<arrow::DataType>&) const override {
    return std::make_shared<arrow::Int64Scalar>(0);
  }
  RelResult<std::unique_ptr<GroupsAccumulator>> groups_accumulator(const AccumulatorArgs&) const override {
    return std::unique_ptr<GroupsAccumulator>(std::make_unique<CountGroups>());
  }
};

// ---- sum / avg / min / max over numbers ----

template <typename In, typename Acc>
void for_each_valid(const arrow::Array& a, const uint32_t* g, int64_t n, Acc&& f) {
  // The cast is unchecked, so In must be the array's real type; NumericGroups::update ensures this
  // by switching on the type id. raw_values already includes the array's offset, so a slice is
  // read from index 0 as well.
  const auto& arr = static_cast<const typename arrow::TypeTraits<In>::ArrayType&>(a);
  const auto* v = arr.raw_values();
  // Without nulls the loop needs no validity test per row.
  if (arr.null_count() == 0) {
    for (int64_t i = 0; i < n; ++i) f(g[i], v[i]);
  } else {
    for (int64_t i = 0; i < n; ++i) {
      if (arr.IsValid(i)) f(g[i], v[i]);
    }
  }
}

enum class NumOp { kSum, kAvg, kMin, kMax };

// Grouped numeric aggregate: `Out` is the accumulation type (int64, uint64 or double).
template <typename OutType>
class NumericGroups final : public GroupsAccumulator {
  using Out = typename OutType::c_type;

 public:
  // out_type can be narrower than the accumulation type: a min over int8 works in int64 and
  // evaluate casts the result back to int8.
  NumericGroups(NumOp op, std::shared_ptr<arrow::DataType> out_type)
      : op_(op), out_type_(std::move(out_type)) {}

  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t num_groups) override {
    // The vectors are sized before run takes raw pointers into them; resizing during the loop
    // would leave those pointers dangling.
    acc_.resize(num_groups, init());
    seen_.resize(num_groups, 0);
    if (op_ == NumOp::kAvg) counts_.resize(num_groups, 0);
    const auto& a = *values[0];
    // The switch goes by the type of the array that arrived, not by the declared one, and each
    // case reads the values in their own width before widening them.
    switch (a.type_id()) {
#define KW_NUM_CASE(ID, TYPE) \
  case arrow::Type::ID:       \
    run<arrow::TYPE>(a, g, n); \
    break;
      KW_NUM_CASE(INT8, Int8Type)
      KW_NUM_CASE(INT16, Int16Type)
      KW_NUM_CASE(INT32, Int32Type)
      KW_NUM_CASE(INT64, Int64Type)
      KW_NUM_CASE(UINT8, UInt8Type)
      KW_NUM_CASE(UINT16, UInt16Type)
      KW_NUM_CASE(UINT32, UInt32Type)
      KW_NUM_CASE(UINT64, UInt64Type)
      KW_NUM_CASE(FLOAT, FloatType)
      KW_NUM_CASE(DOUBLE, DoubleType)
#undef KW_NUM_CASE
      case arrow::Type::NA:
        // A column of Null type adds no values, but the groups were sized above, so they come out
        // null unless another batch gives them a value.
        break;
      default:
        return rel_fail(EngineError::internal("numeric aggregate over " + type_display(*a.type())));
    }
    return {};
  }

  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    // Sized again because groups may exist that no update has reached; their seen_ flag stays 0
    // and they become null.
    acc_.resize(num_groups, init());
    seen_.resize(num_groups, 0);
    counts_.resize(num_groups, 0);
    std::vector<uint8_t> valid(num_groups);
    for (size_t k = 0; k < num_groups; ++k) valid[k] = seen_[k];
    std::shared_ptr<arrow::Array> out;
    if (op_ == NumOp::kAvg) {
      std::vector<double> v(num_groups);
      for (size_t k = 0; k < num_groups; ++k) {
        // The seen_ test avoids dividing 0 by 0; the 0.0 put there instead lies under a null slot.
        // For the values 1, null and 4 the sum is 5 and the count 2, which gives 2.5.
        v[k] = seen_[k] ? static_cast<double>(acc_[k]) / static_cast<double>(counts_[k]) : 0.0;
      }
      arrow::DoubleBuilder b;
      REL_ARROW_TRY(b.AppendValues(v, std::vector<bool>(valid.begin(), valid.end())));
      REL_ARROW_TRY(b.Finish(&out));
    } else {
      typename arrow::TypeTraits<OutType>::BuilderType b;
      // The builder reads the third argument as one byte per slot, where 0 means null.
      REL_ARROW_TRY(b.AppendValues(acc_.data(), static_cast<int64_t>(num_groups), valid.data()));
      REL_ARROW_TRY(b.Finish(&out));
    }
    if (!out->type()->Equals(*out_type_)) {
      // The unchecked cast loses nothing for min and max, since the winner is one of the inputs
      // and so fits the input type it is cast back to.
      KW_ASSIGN_OR_RETURN(auto d, cast_datum(arrow::Datum(out), out_type_, false));
      out = d.make_array();
    }
    return out;
  }

 private:
  // A sum or average has to start at zero. For min and max the starting value decides nothing,
  // because the first value of a group is taken whatever acc_ holds; it remains only beneath null
  // slots.
  Out init() const {
    if (op_ == NumOp::kMin) return std::numeric_limits<Out>::has_infinity ? std::numeric_limits<Out>::infinity() : std::numeric_limits<Out>::max();
    if (op_ == NumOp::kMax) return std::numeric_limits<Out>::has_infinity ? -std::numeric_limits<Out>::infinity() : std::numeric_limits<Out>::lowest();
    return Out{};
  }

  template <typename In>
  void run(const arrow::Array& a, const uint32_t* g, int64_t n) {
    auto* acc = acc_.data();
    auto* seen = seen_.data();
    // update sizes counts_ for averages only, so the other operations must not write through this
    // pointer.
    auto* counts = counts_.data();
    switch (op_) {
      case NumOp::kAvg:
        for_each_valid<In>(a, g, n, [&](uint32_t k, auto v) {
          // Averages divide by the number of non-null values and not by the number of rows, so the
          // count moves together with the sum.
          acc[k] += static_cast<Out>(v);
          seen[k] = 1;
          ++counts[k];
        });
        break;
      case NumOp::kSum:
        for_each_valid<In>(a, g, n, [&](uint32_t k, auto v) {
          if constexpr (std::is_integral_v<Out>) {
            // Wrapping is checked below by the overflow flag.
            Out r;
            // The builtin stores the wrapped result in r even when it reports overflow, so the
            // loop can go on. The flag is not cleared again: once INT64_MAX + 1 has occurred, a
            // later -1 does not undo it.
            if (__builtin_add_overflow(acc[k], static_cast<Out>(v), &r)) overflow_ = true;
            acc[k] = r;
          } else {
            // Floating sums have no overflow flag; they run to infinity as usual for doubles.
            acc[k] += static_cast<Out>(v);
          }
          seen[k] = 1;
        });
        break;
      // NaN orders above every number, as in sorts.
      case NumOp::kMin:
        for_each_valid<In>(a, g, n, [&](uint32_t k, auto v) {
          const Out x = static_cast<Out>(v);
          // acc[k] != acc[k] holds only for NaN, so a number replaces a NaN but not the other way
          // round: NaN, 3, 5 gives 3. A group that met nothing but NaN yields NaN.
          if (!seen[k] || x < acc[k] || (acc[k] != acc[k] && x == x)) acc[k] = x;
          seen[k] = 1;
        });
        break;
      case NumOp::kMax:
        for_each_valid<In>(a, g, n, [&](uint32_t k, auto v) {
          const Out x = static_cast<Out>(v);
          // The mirror of the minimum: a NaN replaces a number and then stays, since no comparison
          // with it is true. 3, NaN, 5 gives NaN.
          if (!seen[k] || x > acc[k] || (x != x && acc[k] == acc[k])) acc[k] = x;
          seen[k] = 1;
        });
        break;
    }
  }

 public:
  // Set by integer sums alone. The class itself goes on with wrapped values, so whoever uses it
  // for such a sum has to ask after each update.
  bool overflow() const { return overflow_; }

 private:
  NumOp op_;
  std::shared_ptr<arrow::DataType> out_type_;
  std::vector<Out> acc_;
  std::vector<uint8_t> seen_;    // whether the group met a value
  std::vector<int64_t> counts_;  // values met, for averages only
  bool overflow_ = false;
};

template <typename OutType>
class CheckedNumericGroups final : public GroupsAccumulator {
 public:
  CheckedNumericGroups(NumOp op, std::shared_ptr<arrow::DataType> t) : inner_(op, std::move(t)) {}
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t num_groups) override {
    // The batch is added first and the flag tested after it, so the error comes with the batch
    // that overflowed. evaluate makes no test of its own and relies on the caller stopping at that
    // error.
    KW_TRY(inner_.update(values, g, n, num_groups));
    if (inner_.overflow()) return rel_fail(EngineError::execution("integer overflow in sum"));
    return {};
  }
  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    return inner_.evaluate(num_groups);
  }

 private:
  NumericGroups<OutType> inner_;
};

// Min and max of any orderable type: the winning row of each group is kept by index into the
// values seen, compared with Arrow's comparison of two one-row slices only when both are
// present. Texts and binaries compare directly.
class GenericExtremeGroups final : public GroupsAccumulator {
 public:
  GenericExtremeGroups(bool is_max, std::shared_ptr<arrow::DataType> type)
      : is_max_(is_max), type_(std::move(type)) {}
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t num_groups) override {
    // Sized before the loop, because the loop holds a reference into this vector. An empty pointer
    // marks a group that has met no value yet.
    best_.resize(num_groups);
    const auto& a = values[0];
    const bool binary_like = arrow::is_base_binary_like(a->type_id()) ||
                             a->type_id() == arrow::Type::FIXED_SIZE_BINARY;
    for (int64_t i = 0; i < n; ++i) {
      if (a->IsNull(i)) continue;
      auto& b = best_[g[i]];
      // The first value present wins without a comparison.
      if (!b) {
        auto s = a->GetScalar(i);
        if (!s.ok()) return rel_fail(from_arrow_status(s.status()));
        b = *s;
        continue;
      }
      auto s = a->GetScalar(i);
      if (!s.ok()) return rel_fail(from_arrow_status(s.status()));
      bool better;
      if (binary_like) {
        const auto x = static_cast<const arrow::BaseBinaryScalar*>(s->get());
        const auto y = static_cast<const arrow::BaseBinaryScalar*>(b.get());
        // string_view compares bytes as unsigned, so the byte 0x80 sorts after 0x7F and a prefix
        // sorts before the longer value.
        const std::string_view xs(reinterpret_cast<const char*>(x->value->data()), x->value->size());
        const std::string_view ys(reinterpret_cast<const char*>(y->value->data()), y->value->size());
        better = is_max_ ? xs > ys : xs < ys;
      } else {
        // Both comparisons are strict, so on a tie the value met first is kept.
        KW_ASSIGN_OR_RETURN(auto c, call_arrow(is_max_ ? "greater" : "less",
                                               {arrow::Datum(*s), arrow::Datum(b)}));
        const auto& bs = static_cast<const arrow::BooleanScalar&>(*c.scalar());
        // A comparison that yields null counts as not better and leaves the current winner in
        // place.
        better = bs.is_valid && bs.value;
      }
      if (better) b = *s;
    }
    return {};
  }
  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    best_.resize(num_groups);
    std::unique_ptr<arrow::ArrayBuilder> builder;
    // The builder is made from the declared type, and the kept scalars are appended to it, so the
    // two types have to agree.
    REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), type_, &builder));
    for (const auto& b : best_) {
      if (b) {
        REL_ARROW_TRY(builder->AppendScalar(*b));
      } else {
        REL_ARROW_TRY(builder->AppendNull());
      }
    }
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(builder->Finish(&out));
    return out;
  }

 private:
  bool is_max_;
  std::shared_ptr<arrow::DataType> type_;
  std::vector<std::shared_ptr<arrow::Scalar>> best_;
};

// Min and max of texts and binaries, compared byte-wise.
template <typename ArrayType, typename BuilderType>
class BinaryExtremeGroups final : public GroupsAccumulator {
 public:
  BinaryExtremeGroups(bool is_max, std::shared_ptr<arrow::DataType> type)
      : is_max_(is_max), type_(std::move(type)) {}
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t num_groups) override {
    best_.resize(num_groups);
    seen_.resize(num_groups, 0);
    // Unchecked cast: Extreme chooses ArrayType by the return type, which is the argument's type,
    // so the arrays must arrive in exactly that type.
    const auto& a = static_cast<const ArrayType&>(*values[0]);
    for (int64_t i = 0; i < n; ++i) {
      if (a.IsNull(i)) continue;
      const std::string_view v = a.GetView(i);
      const uint32_t k = g[i];
      // seen_ tells an empty text from no value at all: the max over a single empty text is that
      // text, while a group without values is null.
      if (!seen_[k] || (is_max_ ? v > best_[k] : v < best_[k])) {
        // The bytes are copied because the view points into the batch, which may be gone by the
        // time of evaluate.
        best_[k].assign(v.data(), v.size());
        seen_[k] = 1;
      }
    }
    return {};
  }
  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    best_.resize(num_groups);
    seen_.resize(num_groups, 0);
    // The declared type is handed to the builder so that the result carries it.
    BuilderType b(type_, arrow::default_memory_pool());
    for (size_t k = 0; k < num_groups; ++k) {
      if (seen_[k]) {
        REL_ARROW_TRY(b.Append(best_[k]));
      } else {
        REL_ARROW_TRY(b.AppendNull());
      }
    }
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(b.Finish(&out));
    return out;
  }

 private:
  bool is_max_;
  std::shared_ptr<arrow::DataType> type_;
  std::vector<std::string> best_;
  std::vector<uint8_t> seen_;
};

// Min and max of dates, times, timestamps and durations over their integer storage.
class TemporalExtremeGroups final : public GroupsAccumulator {
 public:
  TemporalExtremeGroups(NumOp op, std::shared_ptr<arrow::DataType> type,
                        std::shared_ptr<arrow::DataType> storage)
      : type_(std::move(type)), storage_(storage), inner_(op, std::move(storage)) {}
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t num_groups) override {
    // View reads the same buffers as plain integers without copying, which requires storage_ to be
    // as wide as the temporal type.
    auto view = values[0]->View(storage_);
    if (!view.ok()) return rel_fail(from_arrow_status(view.status()));
    return inner_.update({*view}, g, n, num_groups);
  }
  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    // The inner accumulator works in int64 but casts its result to storage_, and only then does
    // the view back fit. For date32 values 10 and 20 the max is 20 in int64, then 20 in int32,
    // then a date32 again.
    KW_ASSIGN_OR_RETURN(auto out, inner_.evaluate(num_groups));
    auto view = out->View(type_);
    if (!view.ok()) return rel_fail(from_arrow_status(view.status()));
    return *view;
  }

 private:
  std::shared_ptr<arrow::DataType> type_;
  std::shared_ptr<arrow::DataType> storage_;
  // Has to stay declared after storage_: members are initialised in this order, and the
  // constructor copies its argument into storage_ before moving it in here.
  NumericGroups<arrow::Int64Type> inner_;
};

// Integers and floating types only. Decimals do not count as numbers here, so avg refuses them.
bool numeric_type(const arrow::DataType& t) {
  return arrow::is_integer(t.id()) || arrow::is_floating(t.id());
}

class Sum final : public BuiltinAggregate {
 public:
  Sum() : BuiltinAggregate("sum", Signature::exact(1)) {}
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& t) const override {
    // An argument of Null type is accepted and typed as int64; with no values to add, its sum is
    // null.
    if (t[0]->id() == arrow::Type::NA) return arrow::int64();
    // Sums widen to 64 bits within their signedness, so int8 values 100 and 100 give 200.
    if (arrow::is_signed_integer(t[0]->id())) return arrow::int64();
    if (arrow::is_unsigned_integer(t[0]->id())) return arrow::uint64();
    if (arrow::is_floating(t[0]->id())) return arrow::float64();
    return rel_fail(EngineError::plan("sum() requires numbers, got " + value_kind_name(*t[0])));
  }
  RelResult<std::unique_ptr<GroupsAccumulator>> groups_accumulator(const AccumulatorArgs& a) const override {
    // The choice follows the return type alone, so it must be kept in step with return_type: what
    // is neither int64 nor uint64 is summed as double, without the overflow check.
    const auto& t = a.return_field->type();
    if (t->id() == arrow::Type::INT64) {
      return std::unique_ptr<GroupsAccumulator>(std::make_unique<CheckedNumericGroups<arrow::Int64Type>>(NumOp::kSum, t));
    }
    if (t->id() == arrow::Type::UINT64) {
      return std::unique_ptr<GroupsAccumulator>(std::make_unique<CheckedNumericGroups<arrow::UInt64Type>>(NumOp::kSum, t));
    }
    return std::unique_ptr<GroupsAccumulator>(std::make_unique<NumericGroups<arrow::DoubleType>>(NumOp::kSum, t));
  }
};

class Avg final : public BuiltinAggregate {
 public:
  Avg() : BuiltinAggregate("avg", Signature::exact(1)) {}
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& t) const override {
    // Null type passes the check and gives a null average.
    if (t[0]->id() != arrow::Type::NA && !numeric_type(*t[0])) {
      return rel_fail(EngineError::plan("avg() requires numbers, got " + value_kind_name(*t[0])));
    }
    return arrow::float64();
  }
  RelResult<std::unique_ptr<GroupsAccumulator>> groups_accumulator(const AccumulatorArgs&) const override {
    // Accumulating in double, even for integers, means a large total cannot wrap as an integer sum
    // would.
    return std::unique_ptr<GroupsAccumulator>(
        std::make_unique<NumericGroups<arrow::DoubleType>>(NumOp::kAvg, arrow::float64()));
  }
};

class Extreme final : public BuiltinAggregate {
 public:
  explicit Extreme(bool is_max) : BuiltinAggregate(is_max ? "max" : "min", Signature::exact(1)), is_max_(is_max) {}
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& t) const override {
    // The result has the argument's type, which is why groups_accumulator can read the input type
    // from the return field.
    return t[0];
  }
  RelResult<std::unique_ptr<GroupsAccumulator>> groups_accumulator(const AccumulatorArgs& a) const override {
    const auto& t = a.return_field->type();
    const NumOp op = is_max_ ? NumOp::kMax : NumOp::kMin;
    // One 64-bit accumulator serves the narrower types of its family. Signed and unsigned are kept
    // apart because a uint64 above INT64_MAX would turn negative in int64.
    if (arrow::is_signed_integer(t->id())) {
      return std::unique_ptr<GroupsAccumulator>(std::make_unique<NumericGroups<arrow::Int64Type>>(op, t));
    }
    if (arrow::is_unsigned_integer(t->id())) {
      return std::unique_ptr<GroupsAccumulator>(std::make_unique<NumericGroups<arrow::UInt64Type>>(op, t));
    }
    if (arrow::is_floating(t->id())) {
      return std::unique_ptr<GroupsAccumulator>(std::make_unique<NumericGroups<arrow::DoubleType>>(op, t));
    }
    switch (t->id()) {
      case arrow::Type::DATE32:
      case arrow::Type::TIME32:
        // The storage type has to match the width of the temporal type: 32 bits here, 64 bits in
        // the next group of cases.
        return std::unique_ptr<GroupsAccumulator>(std::make_unique<TemporalExtremeGroups>(op, t, arrow::int32()));
      case arrow::Type::DATE64:
      case arrow::Type::TIME64:
      case arrow::Type::TIMESTAMP:
      case arrow::Type::DURATION:
        return std::unique_ptr<GroupsAccumulator>(std::make_unique<TemporalExtremeGroups>(op, t, arrow::int64()));
      case arrow::Type::STRING:
        return std::unique_ptr<GroupsAccumulator>(
            std::make_unique<BinaryExtremeGroups<arrow::StringArray, arrow::StringBuilder>>(is_max_, t));
      case arrow::Type::BINARY:
        return std::unique_ptr<GroupsAccumulator>(
            std::make_unique<BinaryExtremeGroups<arrow::BinaryArray, arrow::BinaryBuilder>>(is_max_, t));
      case arrow::Type::LARGE_STRING:
        return std::unique_ptr<GroupsAccumulator>(
            std::make_unique<BinaryExtremeGroups<arrow::LargeStringArray, arrow::LargeStringBuilder>>(is_max_, t));
      case arrow::Type::LARGE_BINARY:
        return std::unique_ptr<GroupsAccumulator>(
            std::make_unique<BinaryExtremeGroups<arrow::LargeBinaryArray, arrow::LargeBinaryBuilder>>(is_max_, t));
      default:
        // Takes what has no faster path, such as booleans and decimals. Null type ends here too:
        // its rows are skipped as null, and each group comes out null.
        return std::unique_ptr<GroupsAccumulator>(std::make_unique<GenericExtremeGroups>(is_max_, t));
    }
  }

 private:
  bool is_max_;
};

// ---- array_agg ----

// Keeps every row (nulls included) with its group; lists are built at the end in row order.
class ArrayAggGroups final : public GroupsAccumulator {
 public:
  explicit ArrayAggGroups(std::shared_ptr<arrow::DataType> list_type) : type_(std::move(list_type)) {}
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t) override {
    // Chunks and group numbers are parallel: entry i of groups_ belongs to row i of the chunks
    // laid end to end. The arrays are held, not copied, until the accumulator is gone.
    chunks_.push_back(values[0]);
    groups_.insert(groups_.end(), g, g + n);
    return {};
  }
  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    const auto& item = static_cast<const arrow::ListType&>(*type_).value_type();
    KW_ASSIGN_OR_RETURN(auto all, concat_arrays(chunks_, item));
    if (!all->type()->Equals(*item)) {
      KW_ASSIGN_OR_RETURN(auto d, cast_datum(arrow::Datum(all), item, false));
      all = d.make_array();
    }
    std::vector<int32_t> offsets(num_groups + 1, 0);
    // A counting sort by group. Take the rows of groups 1, 0, 1 with num_groups 3: the counts,
    // shifted by one slot, give offsets 0, 1, 2, 0.
    for (uint32_t k : groups_) ++offsets[k + 1];
    std::vector<uint8_t> valid(num_groups);
    // Must run before the prefix sum, after which an empty group could no longer be told by a
    // zero. A group without rows becomes a null list; one with only null rows becomes a list of
    // nulls.
    for (size_t k = 0; k < num_groups; ++k) valid[k] = offsets[k + 1] > 0;
    // The running sum turns the counts into list bounds: 0, 1, 2, 0 becomes 0, 1, 3, 3.
    for (size_t k = 0; k < num_groups; ++k) offsets[k + 1] += offsets[k];
    std::vector<int64_t> order(groups_.size());
    // The next free position of each group, 0, 1, 3 in the example. It is a copy because the
    // offsets themselves are still needed for the list.
    std::vector<int32_t> cursor(offsets.begin(), offsets.end() - 1);
    // Rows are visited in input order, so each group keeps that order. In the example, order
    // becomes 1, 0, 2: row 1 for group 0, then rows 0 and 2 for group 1.
    for (size_t i = 0; i < groups_.size(); ++i) order[static_cast<size_t>(cursor[groups_[i]]++)] = static_cast<int64_t>(i);
    arrow::Int64Builder ib;
    REL_ARROW_TRY(ib.AppendValues(order));
    std::shared_ptr<arrow::Array> idx;
    REL_ARROW_TRY(ib.Finish(&idx));
    KW_ASSIGN_OR_RETURN(auto values, take(all, idx));
    arrow::Int32Builder ob;
    REL_ARROW_TRY(ob.AppendValues(offsets));
    std::shared_ptr<arrow::Array> off;
    REL_ARROW_TRY(ob.Finish(&off));
    arrow::TypedBufferBuilder<bool> vb;
    REL_ARROW_TRY(vb.Reserve(static_cast<int64_t>(num_groups)));
    // UnsafeAppend does not check capacity and depends on the Reserve above.
    for (auto v : valid) vb.UnsafeAppend(v != 0);
    std::shared_ptr<arrow::Buffer> bitmap;
    REL_ARROW_TRY(vb.Finish(&bitmap));
    int64_t nulls = 0;
    for (auto v : valid) nulls += v == 0;
    // The list is put together from raw parts: buffers[1] of the offsets array is its value
    // buffer, and the bitmap is left out when no group is null.
    auto list = std::make_shared<arrow::ListArray>(type_, static_cast<int64_t>(num_groups),
                                                   off->data()->buffers[1], values,
                                                   nulls ? bitmap : nullptr, nulls);
    return std::shared_ptr<arrow::Array>(list);
  }

 private:
  std::shared_ptr<arrow::DataType> type_;
  std::vector<std::shared_ptr<arrow::Array>> chunks_;
  std::vector<uint32_t> groups_;
};

class ArrayAgg final : public BuiltinAggregate {
 public:
  ArrayAgg() : BuiltinAggregate("array_agg", Signature::exact(1)) {}
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& t) const override {
    // The items are nullable because null rows are kept in the list.
    return arrow::list(arrow::field("item", t[0], true));
  }
  RelResult<std::unique_ptr<GroupsAccumulator>> groups_accumulator(const AccumulatorArgs& a) const override {
    // ArrayAggGroups casts this type to a list type unchecked, so the return field must carry the
    // list type made by return_type.
    return std::unique_ptr<GroupsAccumulator>(std::make_unique<ArrayAggGroups>(a.return_field->type()));
  }
};

}  // namespace

// An aggregate defined above is reachable from outside only through this list, since the classes
// are local to the file. The flag of Extreme selects min for false and max for true.
std::vector<std::shared_ptr<const AggregateFunction>> builtin_aggregate_functions() {
  return {std::make_shared<Count>(), std::make_shared<Sum>(),           std::make_shared<Avg>(),
          std::make_shared<Extreme>(false), std::make_shared<Extreme>(true), std::make_shared<ArrayAgg>()};
}

}  // namespace kw::relational
