#pragma once

// Per-row kernels of the Cypher functions whose rules the engine's vectorised kernels do not
// follow. Each reads rows [begin, end) of its argument arrays (shared, read only) and appends
// one result per row, in ascending order, to a builder sized for the row count.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rel/values/scalar_values.h"
#include "relational/error.h"

namespace kw::rel {

struct RowRange {
  int64_t begin = 0;
  int64_t end = 0;
};

using RowArgs = std::vector<std::shared_ptr<arrow::Array>>;

// cypher_eq over (left, right): Cypher equality; a row that cannot be read is null.
relational::RelStatus eq_row(const RowArgs& args, RowRange rows, arrow::BooleanBuilder& out);
// cypher_cmp_pred over (left, right, opcode): fails on an unreadable row or a bad opcode.
relational::RelStatus cmp_pred_row(const RowArgs& args, RowRange rows, arrow::BooleanBuilder& out);
// cypher_in over (element, List, LargeList or FixedSizeList array).
relational::RelStatus in_list_row(const RowArgs& args, RowRange rows, arrow::BooleanBuilder& out);
// cypher_in over (element, heterogeneous value array holding the lists).
relational::RelStatus in_het_list_row(const RowArgs& args, RowRange rows,
                                      arrow::BooleanBuilder& out);
// cypher_starts_with (kind 0), cypher_ends_with (1), cypher_contains (2) over (text, pattern).
relational::RelStatus string_predicate_row(const RowArgs& args, uint8_t kind, RowRange rows,
                                           arrow::BooleanBuilder& out);
// cypher_relationship_disjoint over (left, right); never null.
relational::RelStatus relationship_disjoint_row(const RowArgs& args, RowRange rows,
                                                arrow::BooleanBuilder& out);
// cypher_and (kind 0), cypher_or (1), cypher_xor (2) over (left, right).
relational::RelStatus bool_op_row(const RowArgs& args, uint8_t kind, RowRange rows,
                                  arrow::BooleanBuilder& out);
// cypher_to_integer, cypher_to_float, cypher_to_boolean over one value; a value that does not
// convert fails the call with the conversion's message.
relational::RelStatus to_integer_row(const RowArgs& args, RowRange rows, arrow::Int64Builder& out);
relational::RelStatus to_float_row(const RowArgs& args, RowRange rows, arrow::DoubleBuilder& out);
relational::RelStatus to_boolean_row(const RowArgs& args, RowRange rows,
                                     arrow::BooleanBuilder& out);
// cypher_to_string over one heterogeneous value array.
relational::RelStatus to_string_het_row(const RowArgs& args, RowRange rows,
                                        arrow::StringBuilder& out);
// cypher_size over a List or LargeList array, a heterogeneous value array, or any other array
// (every row null).
relational::RelStatus size_list_row(const RowArgs& args, RowRange rows, arrow::Int64Builder& out);
relational::RelStatus size_het_row(const RowArgs& args, RowRange rows, arrow::Int64Builder& out);
relational::RelStatus size_null_rows(const RowArgs& args, RowRange rows, arrow::Int64Builder& out);
// cypher_value_access over (container, index or key): one value per row, absent for a typed
// null. The container is a list array, a heterogeneous value array or any other struct array.
relational::RelStatus value_access_list_row(const RowArgs& args, RowRange rows,
                                            std::vector<ScalarPtr>& out);
relational::RelStatus value_access_het_row(const RowArgs& args, RowRange rows,
                                           std::vector<ScalarPtr>& out);
// x[k] over the tagged-variant form: a list member indexed, a map member keyed, per row.
relational::RelStatus value_access_variant_row(const RowArgs& args, RowRange rows,
                                               std::vector<ScalarPtr>& out);
relational::RelStatus value_access_struct_row(const RowArgs& args, RowRange rows,
                                              std::vector<ScalarPtr>& out);
// cypher_static_value_access of `key` over one array; a present value of another type than
// `expected` fails the call. A row holding no map is refused as a property access, or as a
// subscript when `subscript`.
relational::RelStatus static_value_access_row(const RowArgs& args, const std::string& key,
                                              const std::shared_ptr<arrow::DataType>& expected,
                                              RowRange rows, std::vector<ScalarPtr>& out,
                                              bool subscript = false);

}  // namespace kw::rel
