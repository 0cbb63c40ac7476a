// cypher_list_comprehension, cypher_quantifier and cypher_invariant_quantifier: inner expressions
// evaluated once per list element, with the element and the enclosing row's outer values bound
// to columns of an element schema.

#include "rel/functions/list_comprehension_functions.h"

#include <arrow/api.h>
#include <arrow/compute/cast.h>

#include <limits>

#include "rel/functions/debug_text.h"
#include "rel/functions/function_families.h"
#include "relational/functions/function_util.h"
#include "relational/physical/physical_expr.h"
#include "relational/plan_schema.h"

namespace kw::rel {

namespace {

using relational::DataTypes;
using relational::EngineError;
using relational::Expr;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;
using relational::Volatility;
using TypePtr = std::shared_ptr<arrow::DataType>;
using ArrayPtr = std::shared_ptr<arrow::Array>;

// Puts the element at column 0 and the outer values after it in the order of `outer_names`, all
// unqualified and nullable. row_batch builds its columns in the same order, so the two must change
// together. Pairing stops at the shorter of the names and the types.
RelResult<relational::SchemaPtr> element_schema(const std::string& elem_name, const TypePtr& elem_type,
                                                const std::vector<std::string>& outer_names,
                                                const DataTypes& outer_types) {
  std::vector<relational::QualifiedField> fields;
  fields.push_back({std::nullopt, arrow::field(elem_name, elem_type, true)});
  for (size_t i = 0; i < outer_names.size() && i < outer_types.size(); ++i) {
    fields.push_back({std::nullopt, arrow::field(outer_names[i], outer_types[i], true)});
  }
  return relational::PlanSchema::make(std::move(fields));
}

// The elements a comprehension keeps (filtered by `filter` when given) and their projected
// values cast to the result item type `t`; the filter mask is returned for callers that map
// kept elements back to their rows.
struct KeptElements {
  // Null when no filter was applied. Otherwise it is a Boolean array with one entry per element
  // before filtering, so it can be longer than `values`.
  ArrayPtr mask;
  // One entry per kept element, of type exactly `t`, so that it can serve as the child of the
  // result list.
  ArrayPtr values;
};

// Evaluates the filter over the whole batch, shrinks the batch, and only then projects, so dropped
// elements never reach the projection. For elements 1, 2, 3 with the filter x > 1 and the
// projection x * 10, the mask is false, true, true and the values are 20, 30.
RelResult<KeptElements> filter_and_project(std::shared_ptr<arrow::RecordBatch> batch,
                                           const std::optional<relational::PhysicalExprPtr>& filter,
                                           const std::optional<relational::PhysicalExprPtr>& projection,
                                           const TypePtr& t) {
  KeptElements kept;
  if (filter) {
    KW_ASSIGN_OR_RETURN(kept.mask, relational::evaluate_to_array(**filter, *batch));
    // The flat comprehension reads the mask as a BooleanArray, so an untyped null result has to
    // become a real Boolean array before it is returned.
    if (kept.mask->type_id() == arrow::Type::NA) {
      // A filter that is null for every element keeps none of them.
      auto none = arrow::MakeArrayFromScalar(arrow::BooleanScalar(false), kept.mask->length());
      if (!none.ok()) return rel_fail(relational::from_arrow_status(none.status()));
      kept.mask = *none;
    }
    if (kept.mask->type_id() != arrow::Type::BOOL) {
      return rel_fail(EngineError::internal("cypher_list_comprehension: filter did not evaluate to boolean"));
    }
    KW_ASSIGN_OR_RETURN(batch, relational::filter_batch(batch, arrow::Datum(kept.mask)));
  }
  if (!projection) {
    // Column 0 is the element itself, as element_schema lays it out, so a comprehension without a
    // projection returns the kept elements.
    kept.values = batch->column(0);
  } else if (batch->num_rows() == 0) {
    // With no elements left the projection is not evaluated at all; an empty array of the item
    // type stands in for its result.
    auto empty = arrow::MakeEmptyArray(t);
    if (!empty.ok()) return rel_fail(relational::from_arrow_status(empty.status()));
    kept.values = *empty;
  } else {
    KW_ASSIGN_OR_RETURN(kept.values, relational::evaluate_to_array(**projection, *batch));
  }
  // The result list declares `t` as its item type, so values that evaluated to another type are
  // cast, and a failed cast fails the whole call.
  if (!kept.values->type()->Equals(*t)) {
    auto cast = arrow::compute::Cast(*kept.values, t);
    if (!cast.ok()) return rel_fail(relational::from_arrow_status(cast.status()));
    kept.values = *cast;
  }
  return kept;
}

// A null pointer or a type other than LIST yields the Null type, not an error. The invoke methods
// that call this check for a LIST first, while return_type relies on the fallback.
TypePtr list_item_type(const TypePtr& t) {
  if (t && t->id() == arrow::Type::LIST) return static_cast<const arrow::ListType&>(*t).value_type();
  return arrow::null();
}

// The row's elements with each outer value repeated once per element.
RelResult<std::shared_ptr<arrow::RecordBatch>> row_batch(const relational::PlanSchema& schema,
                                                         const arrow::ListArray& list,
                                                         const std::vector<ArrayPtr>& args, int64_t row) {
  // The caller must have checked that the row is not null. The slice covers just this row's
  // elements, and its length sets the length of the other columns.
  const ArrayPtr elems = list.value_slice(row);
  const int64_t n = elems->length();
  arrow::ArrayVector columns{elems};
  // Starts at 1 because args[0] is the list. For a row with the list 1, 2, 3 and an outer value
  // 10, the batch has the columns 1, 2, 3 and 10, 10, 10.
  for (size_t j = 1; j < args.size(); ++j) {
    KW_ASSIGN_OR_RETURN(auto s, [&]() -> RelResult<std::shared_ptr<arrow::Scalar>> {
      auto r = args[j]->GetScalar(row);
      if (!r.ok()) return rel_fail(relational::from_arrow_status(r.status()));
      return *r;
    }());
    KW_ASSIGN_OR_RETURN(auto rep, relational::to_array(arrow::Datum(s), n));
    columns.push_back(std::move(rep));
  }
  return arrow::RecordBatch::Make(schema.to_arrow(), n, columns);
}

// The answer for a list without elements: true for all and none, false for any and single. It is
// never unknown, and it matches what fold_quantifier_results gives for no values.
std::optional<bool> empty_outcome(QuantifierKind kind) {
  return kind == QuantifierKind::kAll || kind == QuantifierKind::kNone;
}

std::string kind_text(QuantifierKind kind) {
  switch (kind) {
    case QuantifierKind::kAll:
      return "All";
    case QuantifierKind::kAny:
      return "Any";
    case QuantifierKind::kNone:
      return "None";
    case QuantifierKind::kSingle:
      break;
  }
  return "Single";
}

std::string optional_expr_text(const std::optional<Expr>& e) {
  return e ? some_debug_text(e->to_string()) : "None";
}

// Holds what both quantifiers share: the signature and a Boolean result type that does not depend
// on the argument types. The Boolean may still be null for a row.
class QuantifierBase : public relational::ScalarFunction, public DebugTextSource {
 public:
  const Signature& signature() const override { return sig_; }
  RelResult<TypePtr> return_type(const DataTypes&) const override { return arrow::boolean(); }

 protected:
  explicit QuantifierBase(Signature sig) : sig_(sig) {}
  Signature sig_;
};

// Evaluates a predicate for the elements of each row's list and folds the results into one
// Boolean. Argument 0 is the list; the arguments after it are the outer values, in the order of
// `outer_names_`.
class CypherQuantifier final : public QuantifierBase {
 public:
  // The base class is initialised before the members, so the argument count is read from
  // `outer_names` before that parameter is moved into its field.
  CypherQuantifier(QuantifierKind kind, Expr predicate, std::string elem_name, std::vector<std::string> outer_names)
      : QuantifierBase(Signature::exact(1 + outer_names.size(), Volatility::kVolatile)),
        kind_(kind),
        predicate_(std::move(predicate)),
        elem_name_(std::move(elem_name)),
        outer_names_(std::move(outer_names)) {}

  std::string name() const override { return "cypher_quantifier"; }
  std::string debug_text() const override {
    return record_debug_text("CypherQuantifier", {{"kind", kind_text(kind_)},
                                                  {"predicate", predicate_.to_string()},
                                                  {"elem_name", quoted_debug_text(elem_name_)},
                                                  {"outer_names", texts_debug_text(outer_names_)},
                                                  {"signature", signature_debug_text(sig_)}});
  }

  // Turns every argument into an array, compiles the predicate once against the element schema,
  // then decides row by row. A null list gives null, an empty list takes empty_outcome, and other
  // lists go through row_outcome.
  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& a) const override {
    std::vector<ArrayPtr> args;
    for (const auto& d : a.args) {
      KW_ASSIGN_OR_RETURN(auto arr, relational::to_array(d, a.num_rows));
      args.push_back(std::move(arr));
    }
    if (args.empty() || args[0]->type_id() != arrow::Type::LIST) {
      return rel_fail(EngineError::internal("cypher_quantifier: first argument is not a list"));
    }
    DataTypes outer;
    for (size_t j = 1; j < args.size(); ++j) outer.push_back(args[j]->type());
    KW_ASSIGN_OR_RETURN(auto schema, element_schema(elem_name_, list_item_type(args[0]->type()), outer_names_, outer));
    // The result is kept unchecked here. A predicate that does not compile raises an error only at
    // the first row with a non-empty list, so input of nothing but null and empty lists still
    // succeeds.
    const auto compiled = relational::create_physical_expr(predicate_, *schema);
    const auto& list = static_cast<const arrow::ListArray&>(*args[0]);
    arrow::BooleanBuilder b;
    // The loop appends exactly one slot per row without capacity checks, so this reservation has
    // to cover all rows.
    REL_ARROW_TRY(b.Reserve(a.num_rows));
    for (int64_t r = 0; r < a.num_rows; ++r) {
      std::optional<bool> outcome;
      if (list.IsValid(r)) {
        if (list.value_length(r) == 0) {
          outcome = empty_outcome(kind_);
        } else {
          if (!compiled) return rel_fail(EngineError::execution(compiled.error().to_string()));
          outcome = row_outcome(**compiled, *schema, list, args, r);
        }
      }
      if (outcome) {
        b.UnsafeAppend(*outcome);
      } else {
        b.UnsafeAppendNull();
      }
    }
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(b.Finish(&out));
    return arrow::Datum(out);
  }

  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const CypherQuantifier*>(&other);
    return o != nullptr && o->kind_ == kind_ && o->predicate_ == predicate_ && o->elem_name_ == elem_name_ &&
           o->outer_names_ == outer_names_ && o->sig_ == sig_;
  }
  // Combines the same fields that equals compares, except the signature. Leaving it out keeps the
  // rule that equal functions have equal hashes.
  size_t hash_value() const override {
    size_t h = std::hash<std::string>()("cypher_quantifier:" + elem_name_) ^ predicate_.hash();
    for (const auto& n : outer_names_) h = h * 31 + std::hash<std::string>()(n);
    return h * 31 + static_cast<size_t>(kind_);
  }

 private:
  // A row whose predicate cannot be evaluated is unknown; the other rows go on.
  std::optional<bool> row_outcome(const relational::PhysicalExpr& predicate, const relational::PlanSchema& schema,
                                  const arrow::ListArray& list, const std::vector<ArrayPtr>& args, int64_t r) const {
    auto batch = row_batch(schema, list, args, r);
    if (!batch) return std::nullopt;
    auto values = relational::evaluate_to_array(predicate, **batch);
    if (!values) return std::nullopt;
    const auto& v = **values;
    // Every slot starts as unknown, and only valid Boolean values overwrite it. A predicate result
    // of the Null type therefore leaves all slots unknown, while any other type makes the whole
    // row unknown.
    std::vector<std::optional<bool>> results(static_cast<size_t>(v.length()));
    if (v.type_id() == arrow::Type::BOOL) {
      const auto& bools = static_cast<const arrow::BooleanArray&>(v);
      for (int64_t i = 0; i < v.length(); ++i) {
        if (bools.IsValid(i)) results[static_cast<size_t>(i)] = bools.Value(i);
      }
    } else if (v.type_id() != arrow::Type::NA) {
      return std::nullopt;
    }
    return fold_quantifier_results(kind_, results);
  }

  QuantifierKind kind_;
  Expr predicate_;
  std::string elem_name_;
  std::vector<std::string> outer_names_;
};

// The quantifier for a predicate whose outcome is the same for every element. It needs only the
// list's validity and length, so it takes no outer values and never builds an element batch.
class CypherInvariantQuantifier final : public QuantifierBase {
 public:
  CypherInvariantQuantifier(QuantifierKind kind, std::optional<bool> predicate)
      : QuantifierBase(Signature::exact(1)), kind_(kind), predicate_(predicate) {}

  std::string name() const override { return "cypher_invariant_quantifier"; }
  std::string debug_text() const override {
    const std::string predicate =
        predicate_ ? std::string(*predicate_ ? "Some(true)" : "Some(false)") : "None";
    return record_debug_text("CypherInvariantQuantifier",
                             {{"kind", kind_text(kind_)},
                              {"predicate", predicate},
                              {"signature", signature_debug_text(sig_)}});
  }

  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& a) const override {
    if (a.args.size() != 1) return rel_fail(EngineError::internal("cypher_invariant_quantifier: argument is not a list"));
    KW_ASSIGN_OR_RETURN(auto arr, relational::to_array(a.args[0], a.num_rows));
    if (arr->type_id() != arrow::Type::LIST) {
      return rel_fail(EngineError::internal("cypher_invariant_quantifier: argument is not a list"));
    }
    arrow::BooleanBuilder b;
    // invariant_quantifier_row appends without checking capacity, so room for one value per row
    // must be reserved before the call.
    REL_ARROW_TRY(b.Reserve(a.num_rows));
    invariant_quantifier_row(static_cast<const arrow::ListArray&>(*arr), kind_, predicate_,
                             {0, a.num_rows}, b);
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(b.Finish(&out));
    return arrow::Datum(out);
  }

  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const CypherInvariantQuantifier*>(&other);
    return o != nullptr && o->kind_ == kind_ && o->predicate_ == predicate_;
  }
  size_t hash_value() const override {
    // The predicate adds 0 when unknown, 1 when false and 2 when true. Multiplying the kind by 7
    // keeps these three states apart from those of the next kind.
    return static_cast<size_t>(kind_) * 7 + (predicate_ ? 1 + static_cast<size_t>(*predicate_) : 0);
  }

 private:
  QuantifierKind kind_;
  // An empty optional means that the predicate is null for every element, not that there is no
  // predicate.
  std::optional<bool> predicate_;
};

// Builds a new list per row from the elements that pass an optional filter, each mapped through an
// optional projection. Argument 0 is the list and the others are outer values. With outer values,
// rows are evaluated one at a time; without them, all elements go through in one batch.
class CypherListComp final : public relational::ScalarFunction, public DebugTextSource {
 public:
  // Here the count is read from the field `outer_names_`, since the parameter has already been
  // moved from. That works because `sig_` is declared after `outer_names_` and so is initialised
  // later; reordering the fields would break it.
  CypherListComp(std::optional<Expr> filter, std::optional<Expr> projection, std::string elem_name,
                 std::vector<std::string> outer_names)
      : filter_(std::move(filter)),
        projection_(std::move(projection)),
        elem_name_(std::move(elem_name)),
        outer_names_(std::move(outer_names)),
        sig_(Signature::exact(1 + outer_names_.size(), Volatility::kVolatile)) {}

  std::string name() const override { return "cypher_list_comprehension"; }
  std::string debug_text() const override {
    return record_debug_text("CypherListComp", {{"filter", optional_expr_text(filter_)},
                                                {"projection", optional_expr_text(projection_)},
                                                {"elem_name", quoted_debug_text(elem_name_)},
                                                {"outer_names", texts_debug_text(outer_names_)},
                                                {"signature", signature_debug_text(sig_)}});
  }
  const Signature& signature() const override { return sig_; }

  // Takes the item type from comprehension_element_type, as invoke does, so the planned type and
  // the produced type agree. A projection that does not compile is reported here.
  RelResult<TypePtr> return_type(const DataTypes& types) const override {
    const TypePtr elem = types.empty() ? arrow::null() : list_item_type(types[0]);
    // With one argument or none the range is empty, which avoids stepping past the end of an empty
    // vector.
    DataTypes outer(types.size() > 1 ? types.begin() + 1 : types.end(), types.end());
    KW_ASSIGN_OR_RETURN(auto t, comprehension_element_type(elem, outer));
    return arrow::list(arrow::field("item", t, true));
  }

  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& a) const override {
    std::vector<ArrayPtr> args;
    for (const auto& d : a.args) {
      KW_ASSIGN_OR_RETURN(auto arr, relational::to_array(d, a.num_rows));
      args.push_back(std::move(arr));
    }
    if (args.empty() || args[0]->type_id() != arrow::Type::LIST) {
      return rel_fail(EngineError::internal("cypher_list_comprehension: first argument is not a list"));
    }
    const TypePtr elem = list_item_type(args[0]->type());
    DataTypes outer;
    for (size_t j = 1; j < args.size(); ++j) outer.push_back(args[j]->type());
    KW_ASSIGN_OR_RETURN(const TypePtr t, comprehension_element_type(elem, outer));
    KW_ASSIGN_OR_RETURN(auto schema, element_schema(elem_name_, elem, outer_names_, outer));
    std::optional<relational::PhysicalExprPtr> filter;
    std::optional<relational::PhysicalExprPtr> projection;
    // Unlike in the quantifier, a filter or projection that does not compile fails the call at
    // once, even if no row has elements.
    if (filter_) {
      KW_ASSIGN_OR_RETURN(filter, relational::create_physical_expr(*filter_, *schema));
    }
    if (projection_) {
      KW_ASSIGN_OR_RETURN(projection, relational::create_physical_expr(*projection_, *schema));
    }
    const auto& list = static_cast<const arrow::ListArray&>(*args[0]);
    if (outer_names_.empty()) {
      return evaluate_flat_comprehension(list, *schema, filter, projection, t, a.num_rows);
    }
    // List offsets hold one more entry than there are rows: row r spans offsets[r] to offsets[r +
    // 1]. Each iteration below must push exactly one offset and one validity bit, or the later
    // rows would shift.
    std::vector<int32_t> offsets{0};
    arrow::TypedBufferBuilder<bool> valid;
    arrow::ArrayVector parts;
    int64_t total = 0;
    for (int64_t r = 0; r < a.num_rows; ++r) {
      REL_ARROW_TRY(valid.Append(list.IsValid(r)));
      // A null row repeats the previous offset, so it covers no child values, and its cleared
      // validity bit sets it apart from an empty list.
      if (list.IsNull(r)) {
        offsets.push_back(static_cast<int32_t>(total));
        continue;
      }
      KW_ASSIGN_OR_RETURN(auto batch, row_batch(*schema, list, args, r));
      KW_ASSIGN_OR_RETURN(auto kept, filter_and_project(std::move(batch), filter, projection, t));
      const ArrayPtr& values = kept.values;
      total += values->length();
      // The running total is 64-bit and is checked before it is narrowed to a 32-bit offset, so an
      // offset cannot wrap around.
      if (total > kMaxListValues) {
        return rel_fail(EngineError::internal("cypher_list_comprehension: total list length exceeds i32::MAX"));
      }
      offsets.push_back(static_cast<int32_t>(total));
      parts.push_back(std::move(values));
    }
    // The parts are joined in row order, which is the order the offsets count in. The item type is
    // passed along because `parts` is empty when there are no rows or all of them are null.
    KW_ASSIGN_OR_RETURN(auto child, relational::concat_arrays(parts, t));
    std::shared_ptr<arrow::Buffer> bitmap;
    REL_ARROW_TRY(valid.Finish(&bitmap));
    auto out = std::make_shared<arrow::ListArray>(arrow::list(arrow::field("item", t, true)), a.num_rows,
                                                  arrow::Buffer::FromVector(offsets), child, bitmap);
    return arrow::Datum(std::static_pointer_cast<arrow::Array>(out));
  }

  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const CypherListComp*>(&other);
    return o != nullptr && o->filter_ == filter_ && o->projection_ == projection_ && o->elem_name_ == elem_name_ &&
           o->outer_names_ == outer_names_ && o->sig_ == sig_;
  }
  // An absent filter or projection adds nothing to the hash, so functions that differ only in
  // which of the two holds an expression may collide; equals tells them apart.
  size_t hash_value() const override {
    size_t h = std::hash<std::string>()("cypher_list_comprehension:" + elem_name_);
    if (filter_) h = h * 31 + filter_->hash();
    if (projection_) h = h * 31 + projection_->hash();
    for (const auto& n : outer_names_) h = h * 31 + std::hash<std::string>()(n);
    return h;
  }

 private:
  // Without outer values every element of the batch is evaluated at once.
  RelResult<arrow::Datum> evaluate_flat_comprehension(const arrow::ListArray& list,
                                                      const relational::PlanSchema& schema,
                                                      const std::optional<relational::PhysicalExprPtr>& filter,
                                                      const std::optional<relational::PhysicalExprPtr>& projection,
                                                      const TypePtr& t, int64_t num_rows) const {
    // Collects the child indexes of the elements that belong to valid rows, in row order. `counts`
    // remembers how many each row contributed, with 0 for a null row, so that the flat result can
    // be split into rows again.
    arrow::UInt32Builder positions;
    arrow::TypedBufferBuilder<bool> valid;
    std::vector<int64_t> counts;
    for (int64_t r = 0; r < num_rows; ++r) {
      const bool ok = list.IsValid(r);
      REL_ARROW_TRY(valid.Append(ok));
      counts.push_back(ok ? list.value_length(r) : 0);
      if (!ok) continue;
      // A null row may still span child values, which is why such rows are skipped before this
      // loop. Their elements must not be evaluated or counted.
      for (int32_t k = list.value_offset(r); k < list.value_offset(r + 1); ++k) {
        REL_ARROW_TRY(positions.Append(static_cast<uint32_t>(k)));
      }
    }
    std::shared_ptr<arrow::Array> pos;
    REL_ARROW_TRY(positions.Finish(&pos));
    // This is the whole child array, including values outside the rows in view when the list is a
    // slice. The positions index into it directly.
    ArrayPtr elems = list.values();
    const auto& p = static_cast<const arrow::UInt32Array&>(*pos);
    // The positions strictly increase, so if there are as many as child values and the first is 0,
    // they are exactly 0 to n - 1 and the child is used as it is. A slice that starts at child
    // index 2, or a null row that spans values, fails the test and the elements are gathered.
    if (!(p.length() == elems->length() && (p.length() == 0 || p.Value(0) == 0))) {
      KW_ASSIGN_OR_RETURN(elems, relational::take(elems, pos));
    }
    const int64_t n = elems->length();
    // One column is enough because this path is taken only when there are no outer names, so the
    // schema has just the element field.
    auto batch = arrow::RecordBatch::Make(schema.to_arrow(), n, {elems});
    // Without elements the filter is dropped, which leaves the mask null. Every count is 0 then,
    // so the offsets come out right without it.
    KW_ASSIGN_OR_RETURN(auto kept, filter_and_project(std::move(batch),
                                                      n > 0 ? filter : std::nullopt,
                                                      projection, t));
    const ArrayPtr& mask = kept.mask;
    const ArrayPtr& values = kept.values;
    std::vector<int32_t> offsets{0};
    int64_t total = 0;
    int64_t at = 0;
    const auto* bools = mask ? static_cast<const arrow::BooleanArray*>(mask.get()) : nullptr;
    // Walks the mask in step with the rows to turn element counts into kept counts. For the lists
    // 1, 2 then null then 3 with the filter x > 1, the counts are 2, 0, 1, the mask is false,
    // true, true, and the offsets become 0, 1, 1, 2.
    for (const int64_t c : counts) {
      int64_t kept = c;
      if (bools != nullptr) {
        kept = 0;
        // A null filter result counts as not kept. This count has to match the rows that
        // filter_batch kept, or the offsets would no longer line up with `values`.
        for (int64_t k = at; k < at + c; ++k) kept += bools->IsValid(k) && bools->Value(k);
      }
      // Advances by the unfiltered count, because the mask has an entry for dropped elements too.
      at += c;
      total += kept;
      if (total > kMaxListValues) {
        return rel_fail(EngineError::internal("cypher_list_comprehension: total list length exceeds i32::MAX"));
      }
      offsets.push_back(static_cast<int32_t>(total));
    }
    std::shared_ptr<arrow::Buffer> bitmap;
    REL_ARROW_TRY(valid.Finish(&bitmap));
    auto out = std::make_shared<arrow::ListArray>(arrow::list(arrow::field("item", t, true)), num_rows,
                                                  arrow::Buffer::FromVector(offsets), values, bitmap);
    return arrow::Datum(std::static_pointer_cast<arrow::Array>(out));
  }

  // Without a projection the item type is the list's own. Otherwise the projection is compiled
  // against the element schema just to read its type; invoke compiles it again for evaluation.
  RelResult<TypePtr> comprehension_element_type(const TypePtr& elem, const DataTypes& outer) const {
    if (!projection_) return elem;
    KW_ASSIGN_OR_RETURN(auto schema, element_schema(elem_name_, elem, outer_names_, outer));
    KW_ASSIGN_OR_RETURN(auto compiled, relational::create_physical_expr(*projection_, *schema));
    return compiled->data_type();
  }

  std::optional<Expr> filter_;
  std::optional<Expr> projection_;
  std::string elem_name_;
  std::vector<std::string> outer_names_;
  Signature sig_;
};

}  // namespace

// Appends one value per row in the half-open range `rows`, without capacity checks, so the caller
// must have reserved that many slots in `out`. A null list, or a non-empty list with an unknown
// predicate, appends null.
void invariant_quantifier_row(const arrow::ListArray& list, QuantifierKind kind,
                              std::optional<bool> predicate, RowRange rows,
                              arrow::BooleanBuilder& out) {
  for (int64_t r = rows.begin; r < rows.end; ++r) {
    std::optional<bool> outcome;
    if (list.IsValid(r)) {
      const int64_t n = list.value_length(r);
      // Tested before the predicate, so an empty list gets a definite answer even when the
      // predicate is unknown.
      if (n == 0) {
        outcome = empty_outcome(kind);
      } else if (predicate) {
        switch (kind) {
          case QuantifierKind::kAll:
          case QuantifierKind::kAny:
            outcome = *predicate;
            break;
          case QuantifierKind::kNone:
            outcome = !*predicate;
            break;
          case QuantifierKind::kSingle:
            // A predicate that is true for every element matches exactly one only if the list has
            // one element: true for length 1, false for length 3. A false predicate gives false at
            // any length.
            outcome = *predicate && n == 1;
            break;
        }
      }
    }
    if (outcome) {
      out.UnsafeAppend(*outcome);
    } else {
      out.UnsafeAppendNull();
    }
  }
}

// Folds element results under three-valued logic, where a null stands for a result that could be
// either true or false. The outcome is null only when the known results do not already settle it.
std::optional<bool> fold_quantifier_results(QuantifierKind kind,
                                            const std::vector<std::optional<bool>>& values) {
  bool any_true = false;
  bool any_false = false;
  bool any_null = false;
  size_t trues = 0;
  for (const auto& v : values) {
    if (!v) {
      any_null = true;
    } else if (*v) {
      any_true = true;
      ++trues;
    } else {
      any_false = true;
    }
  }
  switch (kind) {
    case QuantifierKind::kAll:
      // A single false decides the answer whatever the nulls are, so it is tested first: true,
      // null, false gives false, while true, null gives null.
      if (any_false) return false;
      if (any_null) return std::nullopt;
      return true;
    case QuantifierKind::kAny:
      // Here a single true decides: false, null, true gives true, while false, null gives null.
      if (any_true) return true;
      if (any_null) return std::nullopt;
      return false;
    case QuantifierKind::kNone:
      if (any_true) return false;
      if (any_null) return std::nullopt;
      return true;
    case QuantifierKind::kSingle:
      // Two trues already rule out a single match, even with nulls around: true, true, null gives
      // false. One true and a null stays null, because the null could be a second match.
      if (trues >= 2) return false;
      if (any_null) return std::nullopt;
      return trues == 1;
  }
  return std::nullopt;
}

// Without a filter every element is kept, and without a projection the elements themselves become
// the items. `outer_names` must match the arguments that follow the list, in number and order.
std::shared_ptr<const relational::ScalarFunction> list_comprehension_function(
    std::optional<Expr> filter, std::optional<Expr> projection, std::string elem_name,
    std::vector<std::string> outer_names) {
  return std::make_shared<CypherListComp>(std::move(filter), std::move(projection), std::move(elem_name),
                                          std::move(outer_names));
}

std::shared_ptr<const relational::ScalarFunction> quantifier_function(QuantifierKind kind, Expr predicate,
                                                                      std::string elem_name,
                                                                      std::vector<std::string> outer_names) {
  return std::make_shared<CypherQuantifier>(kind, std::move(predicate), std::move(elem_name), std::move(outer_names));
}

// An empty `predicate` yields null for non-empty lists, while empty lists still get the fixed
// answer of their kind.
std::shared_ptr<const relational::ScalarFunction> invariant_quantifier_function(QuantifierKind kind,
                                                                                std::optional<bool> predicate) {
  return std::make_shared<CypherInvariantQuantifier>(kind, predicate);
}

}  // namespace kw::rel
