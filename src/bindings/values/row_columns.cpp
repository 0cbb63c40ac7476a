#include "bindings/values/row_columns.h"

#include <arrow/api.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rel/values/map_mark.h"
#include "rel/values/scalar_values.h"

namespace kw::bindings {

namespace {

enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kText };

// One key of the rows. Until its first non-null value it has no kind and no builder, only the
// count of rows it holds null in.
struct Column {
  PyRef key;
  std::string name;
  Kind kind = Kind::kNull;
  std::unique_ptr<arrow::ArrayBuilder> builder;
  int64_t filled = 0;
};

// Stops the pass: kUnfit sends the list down the item-by-item road.
struct Stop {
  RowsOutcome outcome;
};

class RowsBuilder {
 public:
  explicit RowsBuilder(int64_t rows) : rows_(rows) { valid_.reserve(static_cast<size_t>(rows)); }

  // Every row: an exact dict of exact texts, or None.
  std::optional<Stop> add(PyObject* item) {
    const int64_t row = static_cast<int64_t>(valid_.size());
    if (item == Py_None) {
      valid_.push_back(0);
      ++null_rows_;
      return std::nullopt;
    }
    if (!PyDict_CheckExact(item)) return Stop{RowsOutcome::kUnfit};
    valid_.push_back(1);
    any_row_ = true;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    size_t position = 0;
    row_keys_.clear();
    // No Python code runs in this loop (exact types only), so the dict cannot change under it.
    while (PyDict_Next(item, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return Stop{RowsOutcome::kUnfit};
      auto at = column_of(key, position++);
      if (!at) return Stop{RowsOutcome::kUnfit};
      if (auto stop = put(columns_[*at], row, value)) return stop;
      // A row's shape is its keys and the kinds of its values: a null where the last row held
      // a number can make the same keys read as a temporal value.
      row_keys_.push_back(*at << kKindBits | static_cast<size_t>(kind_of(value)));
    }
    // A row whose keys read as an entity, a temporal value or a mixed value is kept whole by
    // the item-by-item road: checked whenever the keys change.
    if (row_keys_ != last_keys_ || !checked_any_) {
      if (!plain_row(item)) return Stop{RowsOutcome::kUnfit};
      last_keys_ = row_keys_;
      checked_any_ = true;
    }
    return std::nullopt;
  }

  std::optional<Stop> finish(ir::LiteralValue& out) {
    if (!any_row_) return Stop{RowsOutcome::kUnfit};
    arrow::FieldVector fields;
    arrow::ArrayVector children;
    fields.reserve(columns_.size());
    children.reserve(columns_.size());
    for (auto& column : columns_) {
      std::shared_ptr<arrow::Array> child;
      if (column.builder == nullptr) {
        child = std::make_shared<arrow::NullArray>(rows_);
      } else {
        if (auto stop = pad(column, rows_)) return stop;
        if (auto stop = check(column.builder->Finish(&child))) return stop;
      }
      fields.push_back(rel::map_key_field(column.name, child->type()));
      children.push_back(std::move(child));
    }
    // Rows plain one by one can still merge into a temporal or entity layout, which the
    // item-by-item road never makes of them.
    if (!rel::is_plain_map_struct(*arrow::struct_(fields))) return Stop{RowsOutcome::kUnfit};
    std::shared_ptr<arrow::Buffer> validity;
    if (null_rows_ > 0) {
      auto bitmap = arrow::AllocateEmptyBitmap(rows_);
      if (!bitmap.ok()) return memory_stop(bitmap.status());
      uint8_t* bits = (*bitmap)->mutable_data();
      for (int64_t r = 0; r < rows_; ++r) {
        if (valid_[static_cast<size_t>(r)]) arrow::bit_util::SetBit(bits, r);
      }
      validity = std::move(*bitmap);
    }
    auto rows = arrow::StructArray::Make(children, fields, std::move(validity), null_rows_);
    if (!rows.ok()) return memory_stop(rows.status());
    out = ir::LiteralValue::Rows{std::move(*rows)};
    return std::nullopt;
  }

 private:
  // Rows of one program mostly hold their keys in one order, often the very same key objects:
  // the key at this position is tried first by identity, then by its text.
  std::optional<size_t> column_of(PyObject* key, size_t position) {
    if (position < columns_.size() && columns_[position].key.get() == key) return position;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    const std::string_view text(data, static_cast<size_t>(size));
    if (position < columns_.size() && columns_[position].name == text) return position;
    if (const auto found = index_.find(text); found != index_.end()) return found->second;
    const size_t at = columns_.size();
    Column column;
    column.key = PyRef::borrow(key);
    column.name = std::string(text);
    columns_.push_back(std::move(column));
    index_.emplace(std::string(text), at);
    return at;
  }

  // The row's own struct, its values' kinds as its fields' types.
  bool plain_row(PyObject* item) const {
    arrow::FieldVector fields;
    fields.reserve(row_keys_.size());
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    size_t k = 0;
    while (PyDict_Next(item, &pos, &key, &value) && k < row_keys_.size()) {
      fields.push_back(
          arrow::field(columns_[row_keys_[k++] >> kKindBits].name, type_of(kind_of(value)), true));
    }
    return rel::is_plain_map_struct(*arrow::struct_(fields));
  }

  static std::shared_ptr<arrow::DataType> type_of(Kind kind) {
    switch (kind) {
      case Kind::kBool:
        return arrow::boolean();
      case Kind::kInt:
        return arrow::int64();
      case Kind::kFloat:
        return arrow::float64();
      case Kind::kText:
        return arrow::utf8();
      case Kind::kNull:
        break;
    }
    return arrow::null();
  }

  static Kind kind_of(PyObject* value) {
    if (PyBool_Check(value)) return Kind::kBool;
    if (PyLong_CheckExact(value)) return Kind::kInt;
    if (PyFloat_CheckExact(value)) return Kind::kFloat;
    if (PyUnicode_CheckExact(value)) return Kind::kText;
    return Kind::kNull;
  }

  std::optional<Stop> put(Column& column, int64_t row, PyObject* value) {
    if (auto stop = pad(column, row)) return stop;
    column.filled = row + 1;
    if (value == Py_None) return column.builder ? check(column.builder->AppendNull()) : std::nullopt;
    const Kind kind = kind_of(value);
    if (kind == Kind::kNull) return Stop{RowsOutcome::kUnfit};
    if (column.builder == nullptr) {
      if (auto stop = start(column, kind, row)) return stop;
    } else if (kind != column.kind) {
      return Stop{RowsOutcome::kUnfit};  // a key of two kinds reads as mixed values
    }
    switch (kind) {
      case Kind::kBool:
        return check(static_cast<arrow::BooleanBuilder&>(*column.builder).Append(value == Py_True));
      case Kind::kInt: {
        const long long number = PyLong_AsLongLong(value);
        if (number == -1 && PyErr_Occurred()) {
          PyErr_Clear();  // past 64 bits: the item-by-item road raises it
          return Stop{RowsOutcome::kUnfit};
        }
        return check(static_cast<arrow::Int64Builder&>(*column.builder).Append(number));
      }
      case Kind::kFloat:
        return check(
            static_cast<arrow::DoubleBuilder&>(*column.builder).Append(PyFloat_AsDouble(value)));
      case Kind::kText: {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (data == nullptr) {
          PyErr_Clear();
          return Stop{RowsOutcome::kUnfit};
        }
        return check(static_cast<arrow::StringBuilder&>(*column.builder)
                         .Append(data, static_cast<int64_t>(size)));
      }
      case Kind::kNull:
        break;
    }
    return Stop{RowsOutcome::kUnfit};
  }

  // The column's first value of a kind: the rows before it hold null there.
  std::optional<Stop> start(Column& column, Kind kind, int64_t row) {
    if (kind == Kind::kNull) return Stop{RowsOutcome::kUnfit};
    column.kind = kind;
    std::unique_ptr<arrow::ArrayBuilder> builder;
    if (auto stop = check(arrow::MakeBuilder(arrow::default_memory_pool(), type_of(kind),
                                             &builder))) {
      return stop;
    }
    column.builder = std::move(builder);
    if (auto stop = check(column.builder->Reserve(rows_))) return stop;
    return check(column.builder->AppendNulls(row));
  }

  // Nulls for the rows up to `row` that lacked the key.
  std::optional<Stop> pad(Column& column, int64_t row) {
    if (column.filled >= row) return std::nullopt;
    const int64_t missing = row - column.filled;
    column.filled = row;
    return column.builder ? check(column.builder->AppendNulls(missing)) : std::nullopt;
  }

  static std::optional<Stop> memory_stop(const arrow::Status& status) {
    if (status.IsOutOfMemory()) {
      PyErr_NoMemory();
      return Stop{RowsOutcome::kFailed};
    }
    return Stop{RowsOutcome::kUnfit};  // e.g. more text than one column holds
  }

  static std::optional<Stop> check(const arrow::Status& status) {
    if (status.ok()) return std::nullopt;
    return memory_stop(status);
  }

  int64_t rows_;
  std::vector<Column> columns_;
  std::map<std::string, size_t, std::less<>> index_;
  std::vector<uint8_t> valid_;
  static constexpr size_t kKindBits = 3;
  std::vector<size_t> row_keys_;  // column << kKindBits | the value's kind, for each key
  std::vector<size_t> last_keys_;
  bool checked_any_ = false;
  int64_t null_rows_ = 0;
  bool any_row_ = false;
};

}  // namespace

RowsOutcome py_rows_to_columns(PyObject* list, ir::LiteralValue& out) {
  const Py_ssize_t size = PyList_Size(list);
  if (size <= 0) {
    PyErr_Clear();
    return RowsOutcome::kUnfit;
  }
  // A list that does not begin with a row (None aside) is no batch of rows: it is not walked.
  Py_ssize_t first = 0;
  while (first < size && PyList_GetItem(list, first) == Py_None) ++first;
  if (first == size || !PyDict_CheckExact(PyList_GetItem(list, first))) return RowsOutcome::kUnfit;
  try {
    RowsBuilder rows(static_cast<int64_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (auto stop = rows.add(PyList_GetItem(list, i))) return stop->outcome;
    }
    if (auto stop = rows.finish(out)) return stop->outcome;
    return RowsOutcome::kMade;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return RowsOutcome::kFailed;
  }
}

}  // namespace kw::bindings
