/*
 * Evaluates Cypher's list quantifiers and list comprehensions as scalar functions over a column of
 * lists. The first argument is the list; where an inner expression has to be run, further
 * arguments carry the outer values it names. Each list row then becomes a small batch with one row
 * per element, the inner expression runs over that batch, and its result is either counted into a
 * true, false or unknown answer or joined into a new list column. The inner expressions live in
 * the function object and not among the arguments, so equality has to compare them as well.
 */
#include "rel/expr/loop_functions.h"

#include <arrow/api.h>

#include <typeinfo>

#include "relational/expr_typing.h"
#include "relational/function_util.h"
#include "relational/physical_expr.h"
#include "relational/plan_schema.h"

namespace kw::rel {

using relational::DataTypes;
using relational::EngineError;
using relational::Expr;
using relational::RelResult;
using relational::rel_fail;

// Three-valued logic over counts: an element that settles the answer outranks nulls, and nulls
// outrank the default. For kSingle, two trues and a null give false, since a second match already
// decides, while one true and a null are unknown because the null might be a second match. With
// all counts zero, as for an empty list, kAll and kNone give true, kAny and kSingle false.
std::optional<bool> quantifier_outcome(ir::QuantifierKind kind, size_t trues, size_t falses,
                                       size_t nulls) {
  switch (kind) {
    case ir::QuantifierKind::kAll:
      if (falses > 0) return false;
      if (nulls > 0) return std::nullopt;
      return true;
    case ir::QuantifierKind::kAny:
      if (trues > 0) return true;
      if (nulls > 0) return std::nullopt;
      return false;
    case ir::QuantifierKind::kNone:
      if (trues > 0) return false;
      if (nulls > 0) return std::nullopt;
      return true;
    case ir::QuantifierKind::kSingle:
      if (trues > 1) return false;
      if (nulls > 0) return std::nullopt;
      return trues == 1;
  }
  return std::nullopt;
}

namespace {

// The seed is shifted as well as mixed in, so the result depends on the order in which parts are
// combined.
size_t hash_combine(size_t seed, size_t v) { return seed ^ (v + 0x9e3779b9 + (seed << 6) + (seed >> 2)); }

// Anything but a list, a missing type included, has null as its item type, so a type can be worked
// out even for an untyped argument.
std::shared_ptr<arrow::DataType> item_type_of(const std::shared_ptr<arrow::DataType>& t) {
  if (t && t->id() == arrow::Type::LIST) return t->field(0)->type();
  return arrow::null();
}

// The element column, then one column per outer name typed as its argument.
RelResult<relational::SchemaPtr> element_schema(const std::string& elem_name,
                                                const std::shared_ptr<arrow::DataType>& elem_type,
                                                const std::vector<std::string>& outer_names,
                                                const DataTypes& outer_types) {
  std::vector<relational::QualifiedField> fields{
      {std::nullopt, arrow::field(elem_name, elem_type, true)}};
  // Names and types are paired by position, and whichever runs out first ends the columns.
  for (size_t i = 0; i < outer_names.size() && i < outer_types.size(); ++i) {
    fields.push_back({std::nullopt, arrow::field(outer_names[i], outer_types[i], true)});
  }
  return relational::PlanSchema::make(std::move(fields));
}

// Gives the arguments as arrays of args.num_rows rows, so that the callers can read any of them at
// the same row index, a constant one included.
RelResult<std::vector<std::shared_ptr<arrow::Array>>> arrays_of(
    const relational::ScalarFunctionArgs& args) {
  std::vector<std::shared_ptr<arrow::Array>> out;
  for (const auto& d : args.args) {
    KW_ASSIGN_OR_RETURN(auto a, relational::to_array(d, args.num_rows));
    out.push_back(std::move(a));
  }
  return out;
}

// The batch of one list row: its elements, and each outer value repeated once per element.
RelResult<std::shared_ptr<arrow::RecordBatch>> row_batch(
    const relational::PlanSchema& schema, const arrow::ListArray& list,
    const std::vector<std::shared_ptr<arrow::Array>>& arrays, int64_t row) {
  // The slice already accounts for the list array's offsets. A row holding [10, 20, 30] beside an
  // outer value 5 becomes the rows (10, 5), (20, 5) and (30, 5).
  const auto elements = list.value_slice(row);
  const int64_t n = elements->length();
  arrow::ArrayVector columns{elements};
  // Starts at 1 because argument 0 is the list itself, whose place is taken by its elements.
  for (size_t i = 1; i < arrays.size(); ++i) {
    auto scalar = arrays[i]->GetScalar(row);
    if (!scalar.ok()) return rel_fail(relational::from_arrow_status(scalar.status()));
    KW_ASSIGN_OR_RETURN(auto repeated, relational::expand_scalar(*scalar, n));
    KW_ASSIGN_OR_RETURN(auto column, relational::to_array(repeated, n));
    columns.push_back(std::move(column));
  }
  // RecordBatch::Make does not check the columns against the schema, so their order here has to
  // stay that of element_schema: the element first, then the outer values.
  return arrow::RecordBatch::Make(schema.to_arrow(), n, std::move(columns));
}

// A quantifier whose predicate has one value for all elements, known when the function is made; an
// empty `predicate_` stands for null. Only the length of each list matters, so the elements are
// never looked at.
class InvariantQuantifier final : public relational::ScalarFunction {
 public:
  InvariantQuantifier(ir::QuantifierKind kind, std::optional<bool> predicate)
      : kind_(kind), predicate_(predicate), signature_(relational::Signature::exact(1)) {}

  std::string name() const override { return "cypher_invariant_quantifier"; }
  const relational::Signature& signature() const override { return signature_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes&) const override {
    return arrow::boolean();
  }
  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& args) const override {
    KW_ASSIGN_OR_RETURN(auto arrays, arrays_of(args));
    if (arrays.size() != 1 || arrays[0]->type_id() != arrow::Type::LIST) {
      return rel_fail(EngineError::internal("cypher_invariant_quantifier: argument is not a list"));
    }
    const auto& list = static_cast<const arrow::ListArray&>(*arrays[0]);
    arrow::BooleanBuilder out;
    for (int64_t r = 0; r < list.length(); ++r) {
      std::optional<bool> outcome;
      if (list.IsValid(r)) {
        const int64_t n = list.value_length(r);
        // An empty list is decided even when the predicate is null, as there is no element to be
        // unknown about: kAll over [] gives true. A list with elements then has no known outcome.
        if (n == 0 || !predicate_) {
          outcome = n == 0 ? quantifier_outcome(kind_, 0, 0, 0) : std::nullopt;
        } else if (kind_ == ir::QuantifierKind::kSingle) {
          // A true predicate matches each element, so exactly one match needs exactly one element:
          // [7] gives true, [7, 8] false.
          outcome = *predicate_ && n == 1;
        } else if (kind_ == ir::QuantifierKind::kNone) {
          outcome = !*predicate_;
        } else {
          // For kAll and kAny the shared value is itself the answer, since over a list with
          // elements the two agree when its elements do.
          outcome = *predicate_;
        }
      }
      // An empty outcome comes from a null list or an unknown answer; both are written as null.
      const arrow::Status st = outcome ? out.Append(*outcome) : out.AppendNull();
      if (!st.ok()) return rel_fail(relational::from_arrow_status(st));
    }
    std::shared_ptr<arrow::Array> result;
    const arrow::Status st = out.Finish(&result);
    if (!st.ok()) return rel_fail(relational::from_arrow_status(st));
    return arrow::Datum(result);
  }
  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const InvariantQuantifier*>(&other);
    return o != nullptr && o->kind_ == kind_ && o->predicate_ == predicate_;
  }
  size_t hash_value() const override {
    // The predicate adds 0 for null, 1 for false and 2 for true. The factor 4 leaves room for
    // these, so no two pairs of kind and predicate share a number.
    return hash_combine(std::hash<std::string>()(name()),
                        static_cast<size_t>(kind_) * 4 + (predicate_ ? 1 + *predicate_ : 0));
  }

 private:
  ir::QuantifierKind kind_;
  std::optional<bool> predicate_;
  relational::Signature signature_;
};

// A quantifier whose predicate has to be evaluated for the elements. The predicate finds the
// element and the outer values by column name, and the outer arguments must come in the order of
// `outer_names_`.
class Quantifier final : public relational::ScalarFunction {
 public:
  // The signature asks for the list plus one argument per outer name: two outer names make three
  // arguments. `signature_` reads `outer_names_`, so it has to be declared after it.
  Quantifier(ir::QuantifierKind kind, Expr predicate, std::string elem_name,
             std::vector<std::string> outer_names)
      : kind_(kind),
        predicate_(std::move(predicate)),
        elem_name_(std::move(elem_name)),
        outer_names_(std::move(outer_names)),
        signature_(relational::Signature::exact(1 + outer_names_.size(),
                                                relational::Volatility::kVolatile)) {}

  std::string name() const override { return "cypher_quantifier"; }
  const relational::Signature& signature() const override { return signature_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes&) const override {
    return arrow::boolean();
  }
  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& args) const override {
    KW_ASSIGN_OR_RETURN(auto arrays, arrays_of(args));
    if (arrays.empty() || arrays[0]->type_id() != arrow::Type::LIST) {
      return rel_fail(EngineError::internal("cypher_quantifier: first argument is not a list"));
    }
    const auto& list = static_cast<const arrow::ListArray&>(*arrays[0]);
    DataTypes outer_types;
    for (size_t i = 1; i < arrays.size(); ++i) outer_types.push_back(arrays[i]->type());
    // The schema comes from the types of the arguments at hand and serves all rows of the call, so
    // the predicate is compiled once and not per list.
    KW_ASSIGN_OR_RETURN(auto schema, element_schema(elem_name_, item_type_of(list.type()),
                                                    outer_names_, outer_types));
    // A predicate that does not compile fails only at a list it would have to look at.
    auto compiled = relational::create_physical_expr(predicate_, *schema);
    arrow::BooleanBuilder out;
    for (int64_t r = 0; r < list.length(); ++r) {
      std::optional<bool> outcome;
      if (list.IsValid(r)) {
        if (list.value_length(r) == 0) {
          outcome = quantifier_outcome(kind_, 0, 0, 0);
        } else {
          // A compile error fails the whole call, while a failure in row_outcome only makes its
          // own row null.
          if (!compiled) return rel_fail(EngineError::execution(compiled.error().to_string()));
          outcome = row_outcome(**compiled, *schema, list, arrays, r);
        }
      }
      const arrow::Status st = outcome ? out.Append(*outcome) : out.AppendNull();
      if (!st.ok()) return rel_fail(relational::from_arrow_status(st));
    }
    std::shared_ptr<arrow::Array> result;
    const arrow::Status st = out.Finish(&result);
    if (!st.ok()) return rel_fail(relational::from_arrow_status(st));
    return arrow::Datum(result);
  }
  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const Quantifier*>(&other);
    // The names count too: the same predicate over differently named columns can read different
    // values.
    return o != nullptr && o->kind_ == kind_ && o->predicate_ == predicate_ &&
           o->elem_name_ == elem_name_ && o->outer_names_ == outer_names_;
  }
  size_t hash_value() const override {
    // The names are left out of the hash. Equal functions still hash alike, and equals tells the
    // others apart.
    return hash_combine(hash_combine(std::hash<std::string>()(name()), predicate_.hash()),
                        static_cast<size_t>(kind_));
  }

 private:
  // A failure while evaluating one row makes that row unknown.
  std::optional<bool> row_outcome(const relational::PhysicalExpr& predicate,
                                  const relational::PlanSchema& schema,
                                  const arrow::ListArray& list,
                                  const std::vector<std::shared_ptr<arrow::Array>>& arrays,
                                  int64_t r) const {
    auto batch = row_batch(schema, list, arrays, r);
    if (!batch) return std::nullopt;
    auto values = relational::evaluate_to_array(predicate, **batch);
    // A predicate that yields something other than booleans, an untyped null for one, makes the
    // row unknown as well.
    if (!values || (*values)->type_id() != arrow::Type::BOOL) return std::nullopt;
    const auto& b = static_cast<const arrow::BooleanArray&>(**values);
    size_t trues = 0, falses = 0, nulls = 0;
    // Counts to the end without stopping early; quantifier_outcome weighs the three totals
    // afterwards.
    for (int64_t i = 0; i < b.length(); ++i) {
      if (b.IsNull(i)) {
        ++nulls;
      } else if (b.Value(i)) {
        ++trues;
      } else {
        ++falses;
      }
    }
    return quantifier_outcome(kind_, trues, falses, nulls);
  }

  ir::QuantifierKind kind_;
  Expr predicate_;
  std::string elem_name_;
  std::vector<std::string> outer_names_;
  relational::Signature signature_;
};

// Filters the elements of each list, then maps those that remain; either step may be absent. [x IN
// [1, 2, 3] WHERE x > 1 | x * 10] gives [20, 30]. A null list stays null, and a list that loses
// all its elements becomes empty, not null.
class ListComprehension final : public relational::ScalarFunction {
 public:
  ListComprehension(std::optional<Expr> filter, std::optional<Expr> projection,
                    std::string elem_name, std::vector<std::string> outer_names)
      : filter_(std::move(filter)),
        projection_(std::move(projection)),
        elem_name_(std::move(elem_name)),
        outer_names_(std::move(outer_names)),
        signature_(relational::Signature::exact(1 + outer_names_.size(),
                                                relational::Volatility::kVolatile)) {}

  std::string name() const override { return "cypher_list_comprehension"; }
  const relational::Signature& signature() const override { return signature_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& types) const override {
    const auto elem = types.empty() ? arrow::null() : item_type_of(types[0]);
    // With no types at all, begin() + 1 would step past the end, so the range is made empty
    // instead.
    const DataTypes outer(types.empty() ? types.end() : types.begin() + 1, types.end());
    KW_ASSIGN_OR_RETURN(auto t, element_type(elem, outer));
    return arrow::list(arrow::field("item", t, true));
  }
  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& args) const override {
    KW_ASSIGN_OR_RETURN(auto arrays, arrays_of(args));
    if (arrays.empty() || arrays[0]->type_id() != arrow::Type::LIST) {
      return rel_fail(
          EngineError::internal("cypher_list_comprehension: first argument is not a list"));
    }
    const auto& list = static_cast<const arrow::ListArray&>(*arrays[0]);
    DataTypes outer_types;
    for (size_t i = 1; i < arrays.size(); ++i) outer_types.push_back(arrays[i]->type());
    const auto elem_type = item_type_of(list.type());
    // The same helper decides the planned type in return_type, so the lists built here have the
    // type that was announced for the same argument types.
    KW_ASSIGN_OR_RETURN(auto result_type, element_type(elem_type, outer_types));
    KW_ASSIGN_OR_RETURN(auto schema, element_schema(elem_name_, elem_type, outer_names_, outer_types));
    relational::PhysicalExprPtr filter;
    relational::PhysicalExprPtr projection;
    if (filter_) {
      // Unlike in the quantifier, an expression that does not compile fails the call here even if
      // the lists are all empty or null.
      KW_ASSIGN_OR_RETURN(filter, relational::create_physical_expr(*filter_, *schema));
    }
    if (projection_) {
      KW_ASSIGN_OR_RETURN(projection, relational::create_physical_expr(*projection_, *schema));
    }
    // The result is put together from its Arrow parts: one array of values per non-null row,
    // running offsets and validity bits. With nothing filtered out, the rows [1, 2], null and [3]
    // give the offsets 0, 2, 2, 3, the validity 1, 0, 1 and the child [1, 2, 3].
    std::vector<std::shared_ptr<arrow::Array>> kept;
    arrow::Int32Builder offsets;
    arrow::TypedBufferBuilder<bool> validity;
    int64_t total = 0;
    int64_t nulls = 0;
    auto append_offset = [&](int64_t v) {
      // The narrowing holds no overflow because the loop checks the total against the int32 range
      // before it passes it on.
      const arrow::Status st = offsets.Append(static_cast<int32_t>(v));
      return st.ok() ? relational::RelStatus{} : rel_fail(relational::from_arrow_status(st));
    };
    // A list array of n rows needs n + 1 offsets; this is the leading one.
    KW_TRY(append_offset(0));
    for (int64_t r = 0; r < list.length(); ++r) {
      if (list.IsNull(r)) {
        ++nulls;
        (void)validity.Append(false);
        // A null row repeats the last offset, which gives it length zero, and adds nothing to
        // `kept`. Without this entry all later rows would shift by one.
        KW_TRY(append_offset(total));
        continue;
      }
      (void)validity.Append(true);
      KW_ASSIGN_OR_RETURN(auto batch, row_batch(*schema, list, arrays, r));
      if (filter) {
        KW_ASSIGN_OR_RETURN(auto mask, relational::evaluate_to_array(*filter, *batch));
        if (mask->type_id() != arrow::Type::BOOL) {
          return rel_fail(EngineError::internal(
              "cypher_list_comprehension: filter did not evaluate to boolean"));
        }
        // The whole batch is filtered, so the outer values stay lined up with the elements. As
        // this comes before the projection, the projection never runs on an element the filter
        // removed.
        KW_ASSIGN_OR_RETURN(batch, relational::filter_batch(batch, arrow::Datum(mask)));
      }
      std::shared_ptr<arrow::Array> values;
      if (projection && batch->num_rows() > 0) {
        KW_ASSIGN_OR_RETURN(values, relational::evaluate_to_array(*projection, *batch));
      } else if (projection) {
        // With no elements left the projection is not evaluated; an empty array of the result type
        // takes the place of its output.
        auto empty = arrow::MakeEmptyArray(result_type);
        if (!empty.ok()) return rel_fail(relational::from_arrow_status(empty.status()));
        values = *empty;
      } else {
        // Without a projection the elements that remain are the result, and column 0 is where
        // row_batch puts them.
        values = batch->column(0);
      }
      // The pieces are joined into one child array later, so each is brought to the announced type
      // first.
      if (!values->type()->Equals(*result_type)) {
        KW_ASSIGN_OR_RETURN(auto cast, relational::cast_datum(arrow::Datum(values), result_type, false));
        values = cast.make_array();
      }
      total += values->length();
      if (total > std::numeric_limits<int32_t>::max()) {
        return rel_fail(EngineError::internal(
            "cypher_list_comprehension: total list length exceeds i32::MAX"));
      }
      KW_TRY(append_offset(total));
      kept.push_back(std::move(values));
    }
    std::shared_ptr<arrow::Array> child;
    // Nothing was kept when there are no rows or all of them are null; the child array must still
    // exist and carry the item type.
    if (kept.empty()) {
      auto empty = arrow::MakeEmptyArray(result_type);
      if (!empty.ok()) return rel_fail(relational::from_arrow_status(empty.status()));
      child = *empty;
    } else {
      KW_ASSIGN_OR_RETURN(child, relational::concat_arrays(kept, result_type));
    }
    std::shared_ptr<arrow::Array> offsets_array;
    arrow::Status st = offsets.Finish(&offsets_array);
    if (!st.ok()) return rel_fail(relational::from_arrow_status(st));
    std::shared_ptr<arrow::Buffer> validity_buffer;
    st = validity.Finish(&validity_buffer);
    if (!st.ok()) return rel_fail(relational::from_arrow_status(st));
    auto type = arrow::list(arrow::field("item", result_type, true));
    // Buffer 1 of the offsets array holds its integers, which serve directly as the list offsets.
    // In Arrow an absent validity buffer means that no row is null, so it is passed only when
    // there are nulls.
    auto data = arrow::ArrayData::Make(
        type, list.length(),
        {nulls > 0 ? validity_buffer : nullptr, offsets_array->data()->buffers[1]}, {child->data()},
        nulls);
    return arrow::Datum(arrow::MakeArray(data));
  }
  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const ListComprehension*>(&other);
    return o != nullptr && o->filter_ == filter_ && o->projection_ == projection_ &&
           o->elem_name_ == elem_name_ && o->outer_names_ == outer_names_;
  }
  size_t hash_value() const override {
    size_t h = std::hash<std::string>()(name());
    // An absent part adds nothing, so a lone filter hashes like a lone projection of the same
    // expression; equals keeps them apart.
    if (filter_) h = hash_combine(h, filter_->hash());
    if (projection_) h = hash_combine(h, projection_->hash());
    return h;
  }

 private:
  // Without a projection the elements keep their type, since a filter only drops some. With one,
  // the projection is compiled against the element and outer types just to read the type it
  // yields.
  RelResult<std::shared_ptr<arrow::DataType>> element_type(
      const std::shared_ptr<arrow::DataType>& elem, const DataTypes& outer) const {
    if (!projection_) return elem;
    KW_ASSIGN_OR_RETURN(auto schema, element_schema(elem_name_, elem, outer_names_, outer));
    KW_ASSIGN_OR_RETURN(auto compiled, relational::create_physical_expr(*projection_, *schema));
    return compiled->data_type();
  }

  std::optional<Expr> filter_;
  std::optional<Expr> projection_;
  std::string elem_name_;
  std::vector<std::string> outer_names_;
  relational::Signature signature_;
};

}  // namespace

std::shared_ptr<const relational::ScalarFunction> make_invariant_quantifier(
    ir::QuantifierKind kind, std::optional<bool> predicate) {
  return std::make_shared<const InvariantQuantifier>(kind, predicate);
}

// The finished function is to be called with the list first and then the values of `outer_names`
// in that order.
std::shared_ptr<const relational::ScalarFunction> make_quantifier(
    ir::QuantifierKind kind, Expr predicate, std::string elem_name,
    std::vector<std::string> outer_names) {
  return std::make_shared<const Quantifier>(kind, std::move(predicate), std::move(elem_name),
                                            std::move(outer_names));
}

// Takes its call arguments in the same order as the quantifier. With neither filter nor projection
// it gives back lists of the same elements.
std::shared_ptr<const relational::ScalarFunction> make_list_comprehension(
    std::optional<Expr> filter, std::optional<Expr> projection, std::string elem_name,
    std::vector<std::string> outer_names) {
  return std::make_shared<const ListComprehension>(std::move(filter), std::move(projection),
                                                   std::move(elem_name), std::move(outer_names));
}

}  // namespace kw::rel
