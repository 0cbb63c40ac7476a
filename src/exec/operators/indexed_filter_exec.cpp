#include "exec/operators/indexed_filter_exec.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>

#include "exec/operator_common.h"
#include "rel/values/het_value.h"
#include "relational/physical/physical_expr.h"

namespace kw::exec {

namespace rel = relational;

namespace {

bool integer_type(const arrow::DataType& type) {
  return arrow::is_integer(type.id());
}

bool string_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::STRING || type.id() == arrow::Type::LARGE_STRING;
}

// The constant compared with the column can be looked up in its index.
bool comparable(const arrow::DataType& column, const arrow::Scalar& constant, bool equality) {
  if (integer_type(column)) return integer_type(*constant.type);
  return equality && string_type(column) && string_type(*constant.type);
}

void collect_conjuncts(const rel::PhysicalExprPtr& expr, std::vector<rel::PhysicalExprPtr>& out) {
  const auto parts = rel::call_parts(*expr);
  if (parts.kind == rel::ExprCallParts::Kind::kBinary && parts.op == rel::Operator::kAnd &&
      parts.args != nullptr && parts.args->size() == 2) {
    collect_conjuncts((*parts.args)[0], out);
    collect_conjuncts((*parts.args)[1], out);
    return;
  }
  out.push_back(expr);
}

// The column and constant a comparison reads, the column first unless `flipped`.
struct Operands {
  size_t column = 0;
  std::shared_ptr<arrow::Scalar> constant;
  std::shared_ptr<arrow::DataType> column_type;
  bool flipped = false;
};

std::optional<Operands> operands_of(const rel::PhysicalExprPtr& a, const rel::PhysicalExprPtr& b) {
  if (auto column = rel::column_index(*a); column && rel::literal_value(*b) != nullptr) {
    return Operands{*column, rel::literal_value(*b), a->data_type(), false};
  }
  if (auto column = rel::column_index(*b); column && rel::literal_value(*a) != nullptr) {
    return Operands{*column, rel::literal_value(*a), b->data_type(), true};
  }
  return std::nullopt;
}

// Comparison codes with the column on the left: 0 <, 1 <=, 2 >, 3 >=, 4 =.
constexpr int kEqual = 4;
// Past this many values an IN list is checked row by row: each value is a look-up of its own.
constexpr int64_t kMostListed = 64;

std::optional<ColumnBounds> bounds_for(const Operands& operands, int code) {
  const bool equality = code == kEqual;
  if (!comparable(*operands.column_type, *operands.constant, equality)) return std::nullopt;
  ColumnBounds out;
  out.column = operands.column;
  if (equality) {
    out.lower = storage::ValueBound{operands.constant, true};
    out.upper = out.lower;
    return out;
  }
  if (operands.flipped) code = (code + 2) % 4;
  const storage::ValueBound bound{operands.constant, code == 1 || code == 3};
  if (code <= 1) {
    out.upper = bound;
  } else {
    out.lower = bound;
  }
  return out;
}

// An item of a kind that equals no value of a column of `column_type`: a text, boolean, list or
// map beside integers; a number, boolean, list or map beside texts.
bool equals_no_value_of(const arrow::DataType& column_type, const arrow::DataType& item) {
  const auto id = item.id();
  const bool composite = id == arrow::Type::BOOL || id == arrow::Type::LIST ||
                         id == arrow::Type::LARGE_LIST || id == arrow::Type::STRUCT;
  if (integer_type(column_type)) return composite || string_type(item);
  if (string_type(column_type)) {
    return composite || arrow::is_integer(id) || arrow::is_floating(id);
  }
  return false;
}

// The float as the one integer Cypher finds equal to it: none for a fraction or NaN, which equal
// no integer; nothing to look up past 2^53, where several integers read as one float.
std::optional<std::optional<int64_t>> integer_equal_to(double value) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::isnan(value) || value != std::floor(value)) return std::optional<int64_t>();
  if (std::fabs(value) >= kExact) return std::nullopt;
  return std::optional<int64_t>(static_cast<int64_t>(value));
}

// The items of an IN list to look up in an index of a column of `column_type`, if each can be
// and there are few enough. A null in the list matches no row, nor does an item that equals no
// value of the column (a text or 2.5 where the column holds integers); a float that equals an
// integer is looked up as that integer. Items of several kinds arrive as heterogeneous values.
std::optional<std::vector<std::shared_ptr<arrow::Scalar>>> listed_values(
    const arrow::DataType& column_type, const arrow::Scalar& list) {
  if (!list.is_valid || list.type->id() != arrow::Type::LIST) return std::nullopt;
  const auto& items = static_cast<const arrow::ListScalar&>(list).value;
  if (items == nullptr || items->length() > kMostListed) return std::nullopt;
  std::vector<std::shared_ptr<arrow::Scalar>> out;
  for (int64_t i = 0; i < items->length(); ++i) {
    if (items->IsNull(i)) continue;
    auto read = items->GetScalar(i);
    if (!read.ok()) return std::nullopt;
    auto item = ::kw::rel::normalize_het_scalar(std::move(*read));
    if (!item->is_valid) continue;
    if (comparable(column_type, *item, true)) {
      out.push_back(std::move(item));
      continue;
    }
    const auto id = item->type->id();
    if (integer_type(column_type) && (id == arrow::Type::DOUBLE || id == arrow::Type::FLOAT)) {
      const double value = id == arrow::Type::DOUBLE
                               ? static_cast<const arrow::DoubleScalar&>(*item).value
                               : static_cast<const arrow::FloatScalar&>(*item).value;
      const auto integer = integer_equal_to(value);
      if (!integer) return std::nullopt;
      if (*integer) out.push_back(std::make_shared<arrow::Int64Scalar>(**integer));
      continue;
    }
    if (!equals_no_value_of(column_type, *item->type)) return std::nullopt;
  }
  return out;
}

// `column IN [constants]`, when the list's values can be looked up.
std::optional<ColumnBounds> listed_bounds(const rel::PhysicalExprPtr& a,
                                          const rel::PhysicalExprPtr& b) {
  const auto column = rel::column_index(*a);
  auto list = rel::literal_value(*b);
  if (!column || list == nullptr || !listed_values(*a->data_type(), *list)) return std::nullopt;
  ColumnBounds out;
  out.column = *column;
  out.among = std::move(list);
  return out;
}

// `column op constant` (or `constant op column`) as bounds on the column; none for any other
// conjunct. Every such comparison is false or null where the column is null.
std::optional<ColumnBounds> bounds_of(const rel::PhysicalExpr& conjunct) {
  const auto parts = rel::call_parts(conjunct);
  if (parts.args == nullptr) return std::nullopt;
  const auto& args = *parts.args;
  if (parts.kind == rel::ExprCallParts::Kind::kBinary && args.size() == 2) {
    int code = -1;
    switch (parts.op) {
      case rel::Operator::kLt:
        code = 0;
        break;
      case rel::Operator::kLtEq:
        code = 1;
        break;
      case rel::Operator::kGt:
        code = 2;
        break;
      case rel::Operator::kGtEq:
        code = 3;
        break;
      case rel::Operator::kEq:
        code = kEqual;
        break;
      default:
        return std::nullopt;
    }
    const auto operands = operands_of(args[0], args[1]);
    if (!operands) return std::nullopt;
    return bounds_for(*operands, code);
  }
  if (parts.kind != rel::ExprCallParts::Kind::kFunction) return std::nullopt;
  if (parts.function == "cypher_eq" && args.size() == 2) {
    const auto operands = operands_of(args[0], args[1]);
    if (!operands) return std::nullopt;
    return bounds_for(*operands, kEqual);
  }
  if (parts.function == "cypher_in" && args.size() == 2) {
    return listed_bounds(args[0], args[1]);
  }
  if (parts.function == "cypher_cmp_pred" && args.size() == 3) {
    const auto code = rel::literal_value(*args[2]);
    if (code == nullptr || code->type->id() != arrow::Type::INT8 || !code->is_valid) {
      return std::nullopt;
    }
    const int8_t op = static_cast<const arrow::Int8Scalar&>(*code).value;
    if (op < 0 || op > 3) return std::nullopt;
    const auto operands = operands_of(args[0], args[1]);
    if (!operands) return std::nullopt;
    return bounds_for(*operands, op);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ColumnBounds> predicate_bounds(const rel::PhysicalExprPtr& predicate, size_t first,
                                             size_t end) {
  std::vector<rel::PhysicalExprPtr> conjuncts;
  collect_conjuncts(predicate, conjuncts);
  std::optional<ColumnBounds> found;
  for (const auto& c : conjuncts) {
    auto b = bounds_of(*c);
    if (!b || b->column < first || b->column >= end) continue;
    if (!found) {
      found = std::move(b);
      continue;
    }
    if (b->column != found->column || found->among || b->among) continue;
    // One bound of each side is enough to narrow the rows; the predicate checks the rest.
    if (!found->lower) found->lower = b->lower;
    if (!found->upper) found->upper = b->upper;
  }
  return found;
}

std::optional<rel::ExecPlanPtr> IndexedFilterExec::try_make(const rel::FilterExec& filter) {
  auto scan = std::dynamic_pointer_cast<const storage::TableFileScanExec>(filter.children()[0]);
  if (scan == nullptr || scan->table() != storage::ScannedTable::kNodeProperties ||
      !scan->identity() || scan->batches().size() != 1 || scan->fetch()) {
    return std::nullopt;
  }
  auto bounds = predicate_bounds(filter.predicate(), 0, scan->schema()->fields().size());
  if (!bounds) return std::nullopt;
  return rel::ExecPlanPtr(
      std::make_shared<IndexedFilterExec>(filter.predicate(), std::move(scan), std::move(*bounds)));
}

IndexedFilterExec::IndexedFilterExec(std::optional<rel::PhysicalExprPtr> predicate,
                                     std::shared_ptr<const storage::TableFileScanExec> scan,
                                     ColumnBounds bounds)
    : BaseExec(scan->schema(), {scan}),
      predicate_(std::move(predicate)),
      scan_(std::move(scan)),
      bounds_(std::move(bounds)) {}

rel::RelResult<rel::ExecPlanPtr> IndexedFilterExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  auto scan = std::dynamic_pointer_cast<const storage::TableFileScanExec>(children[0]);
  if (scan != nullptr) {
    return std::make_shared<IndexedFilterExec>(predicate_, std::move(scan), bounds_);
  }
  if (!predicate_) return children[0];
  KW_ASSIGN_OR_RETURN(auto filter, rel::FilterExec::make(*predicate_, children[0]));
  return rel::ExecPlanPtr(std::move(filter));
}

std::optional<std::vector<int64_t>> IndexedFilterExec::candidate_rows() const {
  const auto& batch = *scan_->batches()[0];
  const auto table_column = static_cast<int>(scan_->table_column(bounds_.column));
  const auto& values = batch.column(table_column);
  const auto index = storage::value_row_index(*scan_->identity(),
                                              batch.schema()->field(table_column)->name(), values);
  const auto between = [&](const std::optional<storage::ValueBound>& lower,
                           const std::optional<storage::ValueBound>& upper) {
    return index ? index->rows_between(lower, upper)
                 : storage::ValueRowIndex::scan_rows_between(*values, lower, upper);
  };
  std::optional<std::vector<int64_t>> rows;
  if (bounds_.among) {
    const auto listed = listed_values(*values->type(), *bounds_.among);
    // Without an index each value would read the whole column again: one pass checks them all.
    if (!listed || (!index && listed->size() > 1)) return std::nullopt;
    rows.emplace();
    for (const auto& value : *listed) {
      const storage::ValueBound point{value, true};
      const auto found = between(point, point);
      if (!found) return std::nullopt;
      rows->insert(rows->end(), found->begin(), found->end());
    }
    std::sort(rows->begin(), rows->end());
    rows->erase(std::unique(rows->begin(), rows->end()), rows->end());
  } else {
    rows = between(bounds_.lower, bounds_.upper);
  }
  // Past a quarter of the table, reading every row is as quick as gathering these.
  if (rows && static_cast<int64_t>(rows->size()) * 4 > batch.num_rows()) return std::nullopt;
  return rows;
}

rel::RelResult<rel::StreamPtr> IndexedFilterExec::execute(size_t partition,
                                                          rel::TaskContextPtr context) const {
  KW_TRY(rel::check_single_partition(*this, partition));
  const auto rows = candidate_rows();
  rel::ExecPlanPtr input = scan_;
  if (rows) {
    KW_ASSIGN_OR_RETURN(auto taken, storage::take_scanned_rows(*scan_, *rows));
    input = std::make_shared<rel::MemoryExec>(
        schema(), std::vector<BatchVector>{{std::move(taken)}}, std::nullopt);
  }
  if (!predicate_) return input->execute(0, std::move(context));
  KW_ASSIGN_OR_RETURN(auto filter, rel::FilterExec::make(*predicate_, std::move(input)));
  return filter->execute(0, std::move(context));
}

std::string IndexedFilterExec::explain_line(rel::DisplayFormat) const {
  // The bounds as an interval, ".." for an open end.
  const auto& lower = bounds_.lower;
  const auto& upper = bounds_.upper;
  std::string out =
      "IndexedFilterExec: index=" + schema()->field(static_cast<int>(bounds_.column))->name();
  if (bounds_.among) {
    out += " among {";
    const auto listed = listed_values(*schema()->field(static_cast<int>(bounds_.column))->type(),
                                      *bounds_.among);
    for (size_t i = 0; listed && i < listed->size(); ++i) {
      out += (i == 0 ? "" : ", ") + (*listed)[i]->ToString();
    }
    out += "}";
  } else {
    out += std::string(" in ") + (lower && lower->inclusive ? "[" : "(") +
           (lower ? lower->value->ToString() : "..") + ", " +
           (upper ? upper->value->ToString() : "..") + (upper && upper->inclusive ? "]" : ")");
  }
  if (predicate_) out += ", predicate=" + (*predicate_)->to_string();
  return out;
}

}  // namespace kw::exec
