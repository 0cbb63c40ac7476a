#pragma once

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relational/error.h"
#include "relational/expr.h"
#include "relational/plan_schema.h"

namespace kw::relational {

// An expression compiled against one input schema, evaluated a batch at a time.
class PhysicalExpr {
 public:
  virtual ~PhysicalExpr() = default;
  // An array of the batch's rows or a scalar standing for every row.
  virtual RelResult<arrow::Datum> evaluate(const arrow::RecordBatch& batch) const = 0;
  virtual const std::shared_ptr<arrow::DataType>& data_type() const = 0;
  virtual bool nullable() const = 0;
  virtual std::string to_string() const = 0;
};
using PhysicalExprPtr = std::shared_ptr<const PhysicalExpr>;

// Compiles a logical expression. Aggregates, placeholders and wildcards are refused with a
// plan error.
RelResult<PhysicalExprPtr> create_physical_expr(const Expr& expr, const PlanSchema& schema);
// The input column a plain column reference reads; none for any other expression.
std::optional<size_t> column_index(const PhysicalExpr& expr);
// A literal's value; null for any other expression.
std::shared_ptr<arrow::Scalar> literal_value(const PhysicalExpr& expr);

// What a compiled operator or function call is made of, for rules that recognise predicates.
struct ExprCallParts {
  enum class Kind : uint8_t { kOther, kBinary, kFunction };
  Kind kind = Kind::kOther;
  Operator op = Operator::kEq;  // kBinary only
  std::string_view function;    // kFunction only: the registered name
  const std::vector<PhysicalExprPtr>* args = nullptr;
};
ExprCallParts call_parts(const PhysicalExpr& expr);

// Evaluates and expands a scalar result to `batch.num_rows()` rows.
RelResult<std::shared_ptr<arrow::Array>> evaluate_to_array(const PhysicalExpr& expr,
                                                           const arrow::RecordBatch& batch);
// Evaluates an expression without columns (constant folding): a one-row evaluation.
RelResult<std::shared_ptr<arrow::Scalar>> evaluate_constant(const Expr& expr);

}  // namespace kw::relational
