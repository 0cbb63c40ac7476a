#pragma once

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relational/error.h"
#include "relational/expr.h"

namespace kw::relational {

RelResult<std::shared_ptr<arrow::DataType>> infer_type(const Expr& e, const PlanSchema& schema);
RelResult<bool> infer_nullable(const Expr& e, const PlanSchema& schema);

// The binary operators over arrays or scalars, with the engine's null rules.
RelResult<arrow::Datum> apply_binary(Operator op, const arrow::Datum& left,
                                     const arrow::Datum& right);
// The result type of a binary operator, found by applying it to empty inputs.
RelResult<std::shared_ptr<arrow::DataType>> binary_result_type(
    Operator op, const std::shared_ptr<arrow::DataType>& left,
    const std::shared_ptr<arrow::DataType>& right);
// The one type of two types that differ only where one holds nothing (a null, an empty list, at
// any depth, also under a map's key); null otherwise. Numbers are not widened here: a list of
// integers stays one beside a list of floats. The constant fold and the typing of columns share
// it, so a list written out and the same list computed are values of one type.
std::shared_ptr<arrow::DataType> beside_empty(const std::shared_ptr<arrow::DataType>& a,
                                              const std::shared_ptr<arrow::DataType>& b);
// The one map type of a list of maps of `types` (a Null type for a null item), as a list written
// out types it: the keys of all of them in byte order, each key's values joined by
// `beside_empty`, and a key some maps lack marked absent-when-null. Null when a key's values
// differ in kind, when maps of other types hold an entity, or when a key one map lacks is null
// in another (`holds_null(i, key)` for map i): one struct cannot tell that null from an absent
// key.
std::shared_ptr<arrow::DataType> joined_map_type(
    const std::vector<std::shared_ptr<arrow::DataType>>& types,
    const std::function<bool(size_t, const std::string&)>& holds_null);
// A type both can be cast to (numeric widening, Null to anything), or null when there is none.
std::shared_ptr<arrow::DataType> common_type(const std::shared_ptr<arrow::DataType>& a,
                                             const std::shared_ptr<arrow::DataType>& b);
RelResult<arrow::Datum> cast_datum(const arrow::Datum& value,
                                   const std::shared_ptr<arrow::DataType>& type, bool safe);
// A batch of `schema` from `columns`, each cast (unchecked) to its field's type where it differs.
RelResult<std::shared_ptr<arrow::RecordBatch>> batch_cast_to(
    const std::shared_ptr<arrow::Schema>& schema, int64_t rows,
    std::vector<std::shared_ptr<arrow::Array>> columns);

}  // namespace kw::relational
