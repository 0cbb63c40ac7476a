/*
 * Turns a logical expression into a tree of nodes that evaluates against a record batch. `compile`
 * walks the expression against the plan schema and fixes column indices, result types and the
 * function a node runs; evaluation then goes bottom up, with arguments passed by position. A node
 * answers an array or a scalar, and scalars can travel unexpanded until `to_array` gives them
 * rows. Batches must have their columns in the order of the schema used for compiling, as column
 * nodes hold only an index. The accessors near the end let callers recognise column, literal and
 * call nodes without seeing their classes.
 */
#include "relational/physical/physical_expr.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "relational/expr_typing.h"
#include "relational/functions/function.h"
#include "relational/functions/function_util.h"

namespace kw::relational {

namespace cp = arrow::compute;

namespace {

class BasePE : public PhysicalExpr {
 public:
  BasePE(std::shared_ptr<arrow::DataType> type, bool nullable, std::string text)
      : type_(std::move(type)), nullable_(nullable), text_(std::move(text)) {}
  const std::shared_ptr<arrow::DataType>& data_type() const override { return type_; }
  bool nullable() const override { return nullable_; }
  std::string to_string() const override { return text_; }

 protected:
  std::shared_ptr<arrow::DataType> type_;
  bool nullable_;
  std::string text_;
};

class ColumnPE final : public BasePE {
 public:
  ColumnPE(size_t index, std::shared_ptr<arrow::DataType> type, bool nullable, std::string text)
      : BasePE(std::move(type), nullable, std::move(text)), index_(index) {}
  size_t index() const { return index_; }
  RelResult<arrow::Datum> evaluate(const arrow::RecordBatch& batch) const override {
    // Catches a batch narrower than the compile-time schema; the type of the column found is not
    // compared with the planned one.
    if (index_ >= static_cast<size_t>(batch.num_columns())) {
      return rel_fail(EngineError::internal("column index " + std::to_string(index_) +
                                            " out of range for " + text_));
    }
    return arrow::Datum(batch.column(static_cast<int>(index_)));
  }

 private:
  size_t index_;
};

class LiteralPE final : public BasePE {
 public:
  // The base is initialised before `value_`, so the type and validity are read before the pointer
  // is moved. `value` must not be null.
  explicit LiteralPE(std::shared_ptr<arrow::Scalar> value, std::string text)
      : BasePE(value->type, !value->is_valid, std::move(text)), value_(std::move(value)) {}
  RelResult<arrow::Datum> evaluate(const arrow::RecordBatch&) const override {
    return arrow::Datum(value_);
  }
  const std::shared_ptr<arrow::Scalar>& value() const { return value_; }

 private:
  std::shared_ptr<arrow::Scalar> value_;
};

using Fn = std::function<RelResult<arrow::Datum>(const std::vector<arrow::Datum>&, int64_t)>;

// Any node whose work is a function of its evaluated children.
class ComputePE final : public BasePE {
 public:
  ComputePE(std::vector<PhysicalExprPtr> kids, Fn fn, std::shared_ptr<arrow::DataType> type,
            bool nullable, std::string text, ExprCallParts::Kind kind = ExprCallParts::Kind::kOther,
            Operator op = Operator::kEq, std::string function = {})
      : BasePE(std::move(type), nullable, std::move(text)), kids_(std::move(kids)), fn_(std::move(fn)),
        kind_(kind), op_(op), function_(std::move(function)) {}
  // The result points at this node's own children, so it must not outlive the node. `op_` means
  // something only for kBinary; other kinds carry the default kEq.
  ExprCallParts parts() const { return ExprCallParts{kind_, op_, function_, &kids_}; }
  RelResult<arrow::Datum> evaluate(const arrow::RecordBatch& batch) const override {
    std::vector<arrow::Datum> args;
    args.reserve(kids_.size());
    for (const auto& k : kids_) {
      KW_ASSIGN_OR_RETURN(auto d, k->evaluate(batch));
      args.push_back(std::move(d));
    }
    // The row count goes along because the arguments may all be scalars, which do not tell how
    // many rows the batch has.
    KW_ASSIGN_OR_RETURN(auto out, fn_(args, batch.num_rows()));
    if (!out.type()->Equals(*type_) && out.type()->id() != arrow::Type::NA) {
      // Kernels may pick a representation of their own (LargeUtf8 for Utf8); keep the plan's.
      KW_ASSIGN_OR_RETURN(out, cast_datum(out, type_, false));
    } else if (out.type()->id() == arrow::Type::NA && type_->id() != arrow::Type::NA) {
      KW_ASSIGN_OR_RETURN(out, cast_datum(out, type_, false));
    }
    return out;
  }

 private:
  std::vector<PhysicalExprPtr> kids_;
  Fn fn_;
  ExprCallParts::Kind kind_;
  Operator op_;
  std::string function_;
};

arrow::Datum bool_scalar(bool v) { return arrow::Datum(std::make_shared<arrow::BooleanScalar>(v)); }

// `a` holds the operand if there is one, then WHEN and THEN values in turn, then the ELSE value if
// there is one. All of them are already evaluated for the whole batch; this only chooses among
// them.
RelResult<arrow::Datum> case_eval(const std::vector<arrow::Datum>& a, int64_t n, bool has_operand,
                                  bool has_else, const std::shared_ptr<arrow::DataType>& type) {
  size_t pos = 0;
  std::optional<arrow::Datum> operand;
  if (has_operand) operand = a[pos++];
  // With an operand, two WHEN/THEN pairs and an ELSE, `a` has 6 entries and `pos` is 1, so (6 - 1
  // - 1) / 2 = 2 pairs.
  const size_t pairs = (a.size() - pos - (has_else ? 1 : 0)) / 2;
  arrow::Datum result;
  if (has_else) {
    KW_ASSIGN_OR_RETURN(result, cast_datum(a.back(), type, false));
  } else {
    result = arrow::Datum(arrow::MakeNullScalar(type));
  }
  // Goes from the last pair to the first, laying each THEN over the result so far, so the earliest
  // WHEN that holds wins. The test before the decrement ends the unsigned count cleanly at 0, also
  // for no pairs.
  for (size_t k = pairs; k-- > 0;) {
    arrow::Datum cond = a[pos + 2 * k];
    if (operand) {
      KW_ASSIGN_OR_RETURN(cond, apply_binary(Operator::kEq, *operand, cond));
    }
    // A condition of null type is true for no row, so the pair changes nothing.
    if (cond.type()->id() == arrow::Type::NA) continue;
    if (cond.type()->id() != arrow::Type::BOOL) {
      return rel_fail(EngineError::execution("CASE condition must be Boolean, got " +
                                             type_display(*cond.type())));
    }
    // `if_else` answers null for a null condition, which would wipe out the result of the later
    // pairs; a null condition has to count as false.
    KW_ASSIGN_OR_RETURN(auto c, call_arrow("coalesce", {cond, bool_scalar(false)}));
    KW_ASSIGN_OR_RETURN(auto then, cast_datum(a[pos + 2 * k + 1], type, false));
    KW_ASSIGN_OR_RETURN(result, call_arrow("if_else", {c, then, result}));
  }
  if (result.is_scalar() && n >= 0) {
    // keep scalars; callers expand
  }
  return result;
}

// `a[0]` is the value and the rest are the list items. A list of scalars becomes one set lookup; a
// single non-scalar item sends the whole list through item-by-item comparison instead.
RelResult<arrow::Datum> in_list_eval(const std::vector<arrow::Datum>& a, int64_t n, bool negated) {
  arrow::Datum value = a[0];
  KW_ASSIGN_OR_RETURN(auto value_arr, to_array(value, n));
  if (value_arr->type_id() == arrow::Type::NA) return null_datum(arrow::boolean(), n);
  // Result: true on a match; null when the value is null or no match and the list holds a null.
  std::vector<std::shared_ptr<arrow::Scalar>> items;
  bool list_has_null = false;
  bool all_scalar = true;
  for (size_t i = 1; i < a.size(); ++i) {
    if (!a[i].is_scalar()) {
      // Whatever was gathered so far is dropped: the comparison below starts again from the first
      // item.
      all_scalar = false;
      break;
    }
    if (!a[i].scalar()->is_valid) {
      list_has_null = true;
      continue;
    }
    items.push_back(a[i].scalar());
  }
  arrow::Datum found;
  if (all_scalar) {
    std::vector<std::shared_ptr<arrow::Array>> parts;
    for (const auto& s : items) {
      KW_ASSIGN_OR_RETURN(auto c, cast_datum(arrow::Datum(s), value_arr->type(), false));
      KW_ASSIGN_OR_RETURN(auto arr, to_array(c, 1));
      parts.push_back(arr);
    }
    // When the list holds only nulls `parts` is empty, so the element type is passed separately.
    KW_ASSIGN_OR_RETURN(auto set, concat_arrays(parts, value_arr->type()));
    // With SKIP a null value counts as not found and gives false, not null; the validity mask
    // below puts the null back.
    cp::SetLookupOptions opts(set, cp::SetLookupOptions::SKIP);
    KW_ASSIGN_OR_RETURN(found, call_arrow("is_in", {value_arr}, &opts));
  } else {
    // Starts from false, the neutral element of OR. In Kleene logic true wins over null, while
    // false with null stays null, so one match decides the row whatever the other items are.
    found = bool_scalar(false);
    for (size_t i = 1; i < a.size(); ++i) {
      KW_ASSIGN_OR_RETURN(auto e, apply_binary(Operator::kEq, value_arr, a[i]));
      KW_ASSIGN_OR_RETURN(found, call_arrow("or_kleene", {found, e}));
    }
    KW_ASSIGN_OR_RETURN(found, to_array(found, n));
    if (list_has_null) {
      // or_kleene already yields null where no match and a null item met.
    }
    list_has_null = false;
  }
  KW_ASSIGN_OR_RETURN(auto valid, call_arrow("is_valid", {value_arr}));
  arrow::Datum result = found;
  if (list_has_null) {
    // no match -> null
    KW_ASSIGN_OR_RETURN(result, call_arrow("if_else", {found, bool_scalar(true),
                                                       arrow::Datum(arrow::MakeNullScalar(arrow::boolean()))}));
  }
  // Covers both ways above: a row whose value is null answers null, whatever the lookup found.
  KW_ASSIGN_OR_RETURN(result, call_arrow("if_else", {valid, result,
                                                     arrow::Datum(arrow::MakeNullScalar(arrow::boolean()))}));
  // Inverting keeps nulls. For the list (1, NULL), value 1 gives true, so NOT IN gives false;
  // value 2 finds no match and becomes null, and NOT IN is null as well.
  if (negated) return call_arrow("invert", {result});
  return result;
}

// Recurses with the same schema for all children. Leaves, aliases and the kinds that cannot be
// evaluated here return early; the others compile their children first and then pick a function
// over the children's values.
RelResult<PhysicalExprPtr> compile(const Expr& e, const PlanSchema& schema) {
  KW_ASSIGN_OR_RETURN(auto field, e.to_field(schema));
  const auto type = field->type();
  const bool nullable = field->nullable();
  const std::string text = e.to_string();
  if (const auto* c = e.as<Column>()) {
    KW_ASSIGN_OR_RETURN(const size_t i, schema.index_of_column(*c));
    return std::make_shared<ColumnPE>(i, type, nullable, text);
  }
  // The node takes its type and nullability from the scalar itself, not from the field worked out
  // above.
  if (const auto* l = e.as<Literal>()) return std::make_shared<LiteralPE>(l->value, text);
  // An alias gets no node of its own, so an aliased column is still seen as a plain column by
  // `column_index`.
  if (const auto* a = e.as<AliasExpr>()) return compile(a->expr, schema);
  if (const auto* p = e.as<Placeholder>()) {
    return rel_fail(missing_placeholder_value(p->id));
  }
  if (e.is<AggregateFunctionExpr>()) {
    return rel_fail(EngineError::plan("aggregate " + text + " outside an aggregation"));
  }
  if (e.is<WildcardExpr>()) return rel_fail(EngineError::plan("wildcard outside COUNT(*)"));
  // The order of `children()` fixes the argument positions that the functions below read, such as
  // `a[0]` and `a[1]`.
  std::vector<PhysicalExprPtr> kids;
  for (const auto& child : e.children()) {
    KW_ASSIGN_OR_RETURN(auto k, compile(child, schema));
    kids.push_back(std::move(k));
  }
  Fn fn;
  ExprCallParts::Kind kind = ExprCallParts::Kind::kOther;
  Operator binary_op = Operator::kEq;
  std::string function;
  if (const auto* b = e.as<BinaryExpr>()) {
    // Copied out of the expression, as are the captures further down, because the compiled node
    // may outlive `e`.
    const Operator op = b->op;
    kind = ExprCallParts::Kind::kBinary;
    binary_op = op;
    fn = [op](const std::vector<arrow::Datum>& a, int64_t) { return apply_binary(op, a[0], a[1]); };
  } else if (e.is<NotExpr>()) {
    // Checked while planning, so a wrong operand type fails before any batch is read. An untyped
    // NULL is let through and answered as a Boolean null.
    if (kids[0]->data_type()->id() != arrow::Type::BOOL &&
        kids[0]->data_type()->id() != arrow::Type::NA) {
      return rel_fail(EngineError::plan("NOT requires a Boolean operand, got " +
                                        type_display(*kids[0]->data_type())));
    }
    fn = [](const std::vector<arrow::Datum>& a, int64_t n) -> RelResult<arrow::Datum> {
      if (a[0].type()->id() == arrow::Type::NA) return null_datum(arrow::boolean(), a[0].is_scalar() ? -1 : n);
      return call_arrow("invert", {a[0]});
    };
  } else if (e.is<NegativeExpr>()) {
    fn = [](const std::vector<arrow::Datum>& a, int64_t) -> RelResult<arrow::Datum> {
      // Returned as it is; `ComputePE` casts it to the planned type afterwards.
      if (a[0].type()->id() == arrow::Type::NA) return a[0];
      // An unsigned type cannot hold the negated value, so a UInt8 5 is first widened to Int64 and
      // then becomes -5.
      if (arrow::is_unsigned_integer(a[0].type()->id())) {
        KW_ASSIGN_OR_RETURN(auto as_signed, cast_datum(a[0], arrow::int64(), true));
        return call_arithmetic("negate_checked", {as_signed}, "-");
      }
      // The checked kernel reports an overflow, as for the smallest Int64, instead of wrapping
      // around.
      return call_arithmetic("negate_checked", {a[0]}, "-");
    };
  } else if (e.is<IsNullExpr>()) {
    fn = [](const std::vector<arrow::Datum>& a, int64_t) { return call_arrow("is_null", {a[0]}); };
  } else if (e.is<IsNotNullExpr>()) {
    fn = [](const std::vector<arrow::Datum>& a, int64_t) { return call_arrow("is_valid", {a[0]}); };
  } else if (const auto* c = e.as<CastExpr>()) {
    const auto target = c->type;
    const bool safe = c->safe;
    fn = [target, safe](const std::vector<arrow::Datum>& a, int64_t) {
      return cast_datum(a[0], target, safe);
    };
  } else if (const auto* c = e.as<CaseExpr>()) {
    const bool has_operand = c->operand.has_value();
    const bool has_else = c->else_expr.has_value();
    // Captures the planned type so that all branches, and the null used without an ELSE, are
    // brought to it.
    fn = [has_operand, has_else, type](const std::vector<arrow::Datum>& a, int64_t n) {
      return case_eval(a, n, has_operand, has_else, type);
    };
  } else if (const auto* in = e.as<InListExpr>()) {
    const bool negated = in->negated;
    fn = [negated](const std::vector<arrow::Datum>& a, int64_t n) {
      return in_list_eval(a, n, negated);
    };
  } else if (const auto* f = e.as<ScalarFunctionExpr>()) {
    // Argument fields are worked out once here, since the values passed at run time carry a type
    // but no nullability.
    Fields arg_fields;
    for (const auto& arg : f->args) {
      KW_ASSIGN_OR_RETURN(auto af, arg.to_field(schema));
      arg_fields.push_back(std::move(af));
    }
    auto func = f->func;
    auto rf = field;
    const std::string name = func->name();
    kind = ExprCallParts::Kind::kFunction;
    function = name;
    fn = [func, arg_fields, rf, name](const std::vector<arrow::Datum>& a,
                                      int64_t n) -> RelResult<arrow::Datum> {
      ScalarFunctionArgs args{a, arg_fields, n, rf};
      KW_ASSIGN_OR_RETURN(auto out, func->invoke(args));
      // A scalar may stand for any number of rows, but an array must match the batch: 3 values for
      // 4 rows would put the columns out of step.
      if (out.is_array() && out.length() != n) {
        return rel_fail(EngineError::internal("function " + name + " returned " +
                                              std::to_string(out.length()) + " rows for " +
                                              std::to_string(n)));
      }
      return out;
    };
  } else {
    // Reached only after the children compiled, so an error in a child is reported before this
    // one.
    return rel_fail(EngineError::not_implemented("expression " + text));
  }
  return std::make_shared<ComputePE>(std::move(kids), std::move(fn), type, nullable, text, kind,
                                     binary_op, std::move(function));
}

}  // namespace

// The compute setup runs once per call here rather than in `compile`, which calls itself for each
// child.
RelResult<PhysicalExprPtr> create_physical_expr(const Expr& expr, const PlanSchema& schema) {
  ensure_compute();
  return compile(expr, schema);
}

std::optional<size_t> column_index(const PhysicalExpr& expr) {
  const auto* column = dynamic_cast<const ColumnPE*>(&expr);
  if (column == nullptr) return std::nullopt;
  return column->index();
}

// Null means the node is not a literal; a NULL literal gives a pointer to an invalid scalar, so
// callers must check both.
std::shared_ptr<arrow::Scalar> literal_value(const PhysicalExpr& expr) {
  const auto* literal = dynamic_cast<const LiteralPE*>(&expr);
  return literal == nullptr ? nullptr : literal->value();
}

// Columns and literals give the default parts. For a call, `expr` must stay alive while the parts
// are used.
ExprCallParts call_parts(const PhysicalExpr& expr) {
  const auto* compute = dynamic_cast<const ComputePE*>(&expr);
  if (compute == nullptr) return ExprCallParts{};
  return compute->parts();
}

// Gives one value per row of the batch: literal 7 over 3 rows comes out as 7, 7, 7.
RelResult<std::shared_ptr<arrow::Array>> evaluate_to_array(const PhysicalExpr& expr,
                                                           const arrow::RecordBatch& batch) {
  KW_ASSIGN_OR_RETURN(auto d, expr.evaluate(batch));
  return to_array(d, batch.num_rows());
}

RelResult<std::shared_ptr<arrow::Scalar>> evaluate_constant(const Expr& expr) {
  KW_ASSIGN_OR_RETURN(auto pe, create_physical_expr(expr, *PlanSchema::empty()));
  // One row and no columns: functions see a row count of 1, and an expression that reads a column
  // fails.
  const auto batch = arrow::RecordBatch::Make(arrow::schema({}), 1, arrow::ArrayVector{});
  KW_ASSIGN_OR_RETURN(auto d, pe->evaluate(*batch));
  if (d.is_scalar()) return d.scalar();
  // Some nodes answer an array even for constant input: `1 IN (1, 2)` gives an array of one value,
  // which is taken out below.
  KW_ASSIGN_OR_RETURN(auto arr, to_array(d, 1));
  auto s = arr->GetScalar(0);
  if (!s.ok()) return rel_fail(from_arrow_status(s.status()));
  return *s;
}

}  // namespace kw::relational
