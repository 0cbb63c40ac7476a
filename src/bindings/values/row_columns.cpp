#include "bindings/values/row_columns.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "rel/values/map_mark.h"
#include "rel/values/scalar_values.h"

namespace kw::bindings {

namespace {

// The kinds of a row's values: the scalar ones first, in the order their codes are packed.
enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kText, kList, kMap };

// Stops the pass: kUnfit sends the list down the item-by-item road.
struct Stop {
  RowsOutcome outcome;
};

using MaybeStop = std::optional<Stop>;

MaybeStop memory_stop(const arrow::Status& status) {
  if (status.IsOutOfMemory()) {
    PyErr_NoMemory();
    return Stop{RowsOutcome::kFailed};
  }
  return Stop{RowsOutcome::kUnfit};  // e.g. more text than one column holds
}

MaybeStop check(const arrow::Status& status) {
  if (status.ok()) return std::nullopt;
  return memory_stop(status);
}

constexpr Stop kUnfit{RowsOutcome::kUnfit};

Kind kind_of(PyObject* value) {
  if (PyBool_Check(value)) return Kind::kBool;
  if (PyLong_CheckExact(value)) return Kind::kInt;
  if (PyFloat_CheckExact(value)) return Kind::kFloat;
  if (PyUnicode_CheckExact(value)) return Kind::kText;
  if (PyList_CheckExact(value)) return Kind::kList;
  if (PyDict_CheckExact(value)) return Kind::kMap;
  return Kind::kNull;  // None, or a value the item-by-item road reads
}

bool is_scalar(Kind kind) { return kind != Kind::kList && kind != Kind::kMap; }

std::shared_ptr<arrow::DataType> scalar_type(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return arrow::boolean();
    case Kind::kInt:
      return arrow::int64();
    case Kind::kFloat:
      return arrow::float64();
    case Kind::kText:
      return arrow::utf8();
    default:
      break;
  }
  return arrow::null();
}

// Values of one scalar kind, typed at the first that is not None: until then only the count of
// nulls before it is kept.
class ScalarValues {
 public:
  // `reserve`: how many values the column is expected to hold.
  explicit ScalarValues(int64_t reserve = 0) : reserve_(reserve) {}

  Kind kind() const { return kind_; }
  int64_t length() const { return length_; }

  MaybeStop append_nulls(int64_t count) {
    length_ += count;
    return builder_ ? check(builder_->AppendNulls(count)) : std::nullopt;
  }

  // A value of a scalar kind or None; a second kind answers kUnfit (a key or list of two kinds
  // reads as mixed values).
  MaybeStop append(PyObject* value) {
    if (value == Py_None) return append_nulls(1);
    const Kind kind = kind_of(value);
    if (!is_scalar(kind) || kind == Kind::kNull) return kUnfit;
    if (builder_ == nullptr) {
      if (auto stop = start(kind)) return stop;
    } else if (kind != kind_) {
      return kUnfit;
    }
    ++length_;
    switch (kind) {
      case Kind::kBool:
        return check(static_cast<arrow::BooleanBuilder&>(*builder_).Append(value == Py_True));
      case Kind::kInt: {
        const long long number = PyLong_AsLongLong(value);
        if (number == -1 && PyErr_Occurred()) {
          PyErr_Clear();  // past 64 bits: the item-by-item road raises it
          return kUnfit;
        }
        return check(static_cast<arrow::Int64Builder&>(*builder_).Append(number));
      }
      case Kind::kFloat:
        return check(
            static_cast<arrow::DoubleBuilder&>(*builder_).Append(PyFloat_AsDouble(value)));
      case Kind::kText: {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (data == nullptr) {
          PyErr_Clear();
          return kUnfit;
        }
        return check(static_cast<arrow::StringBuilder&>(*builder_)
                         .Append(data, static_cast<int64_t>(size)));
      }
      default:
        break;
    }
    return kUnfit;
  }

  MaybeStop finish(std::shared_ptr<arrow::Array>& out) {
    if (builder_ == nullptr) {
      out = std::make_shared<arrow::NullArray>(length_);
      return std::nullopt;
    }
    return check(builder_->Finish(&out));
  }

 private:
  MaybeStop start(Kind kind) {
    kind_ = kind;
    std::unique_ptr<arrow::ArrayBuilder> builder;
    if (auto stop =
            check(arrow::MakeBuilder(arrow::default_memory_pool(), scalar_type(kind), &builder))) {
      return stop;
    }
    builder_ = std::move(builder);
    if (auto stop = check(builder_->Reserve(std::max(reserve_, length_)))) return stop;
    return check(builder_->AppendNulls(length_));
  }

  int64_t reserve_;
  Kind kind_ = Kind::kNull;
  std::unique_ptr<arrow::ArrayBuilder> builder_;
  int64_t length_ = 0;
};

// The kind of a list's items: the first that is not None (kNull when there is none); kUnfit
// when the list holds anything but scalars of one kind.
std::optional<Kind> list_item_kind(PyObject* list) {
  Kind kind = Kind::kNull;
  const Py_ssize_t size = PyList_Size(list);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (item == Py_None) continue;
    const Kind k = kind_of(item);
    if (!is_scalar(k) || k == Kind::kNull) return std::nullopt;
    if (kind == Kind::kNull) {
      kind = k;
    } else if (k != kind) {
      return std::nullopt;
    }
  }
  return kind;
}

// A key of a nested map as the column road takes it: a text exactly (a subclass may compare
// otherwise) that encodes; anything else leaves the rows to the item-by-item road.
std::optional<std::string_view> exact_key_text(PyObject* key) {
  if (!PyUnicode_CheckExact(key)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

// The struct type of a dict of scalars as the item-by-item road types it, its keys in order.
std::shared_ptr<arrow::DataType> map_type(PyObject* dict) {
  arrow::FieldVector fields;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    fields.push_back(arrow::field(std::string(data, static_cast<size_t>(size)),
                                  scalar_type(kind_of(value)), true));
  }
  return arrow::struct_(fields);
}

// One key of the rows. Until its first value that is not None it has no shape, only the count
// of rows it holds null in; then it holds scalars, lists of scalars or maps of scalars.
struct Column {
  PyRef key;
  std::string name;
  Kind kind = Kind::kNull;
  int64_t filled = 0;  // rows accounted for
  std::unique_ptr<ScalarValues> values;  // the scalars, or a list's items
  // Lists and maps: which rows hold one, and where each list's items end.
  std::vector<uint8_t> valid;
  std::vector<int32_t> offsets;
  // Maps: the keys of the first map met, in its order; every map of the column holds just those.
  std::vector<std::string> field_names;
  std::vector<ScalarValues> fields;
  std::vector<size_t> last_checked;  // the last nested map's fields and kinds found plain
  bool lacked = false;  // a row (not None) lacks the key
  bool held_none = false;  // a row holds None under the key
};

class RowsBuilder {
 public:
  explicit RowsBuilder(int64_t rows) : rows_(rows) { valid_.reserve(static_cast<size_t>(rows)); }

  // Every row: an exact dict of exact texts, or None.
  MaybeStop add(PyObject* item) {
    const int64_t row = static_cast<int64_t>(valid_.size());
    if (item == Py_None) {
      valid_.push_back(0);
      ++null_rows_;
      return std::nullopt;
    }
    if (!PyDict_CheckExact(item)) return kUnfit;
    valid_.push_back(1);
    any_row_ = true;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    size_t position = 0;
    row_keys_.clear();
    // No Python code runs in this loop (exact types only), so the dict cannot change under it.
    while (PyDict_Next(item, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return kUnfit;
      auto at = column_of(key, position++);
      if (!at) return kUnfit;
      size_t shape = 0;
      if (auto stop = put(columns_[*at], row, value, shape)) return stop;
      // A row's shape is its keys and the kinds of its values: a null where the last row held
      // a number can make the same keys read as a temporal value.
      row_keys_.push_back(*at << kShapeBits | shape);
    }
    // A row whose keys read as an entity, a temporal value or a mixed value is kept whole by
    // the item-by-item road: checked whenever the keys change.
    if (row_keys_ != last_keys_ || !checked_any_) {
      if (!plain_row(item)) return kUnfit;
      last_keys_ = row_keys_;
      checked_any_ = true;
    }
    return std::nullopt;
  }

  MaybeStop finish(ir::LiteralValue& out) {
    if (!any_row_) return kUnfit;
    arrow::FieldVector fields;
    arrow::ArrayVector children;
    fields.reserve(columns_.size());
    children.reserve(columns_.size());
    // The keys in byte order, as the maps written out hold them.
    std::vector<Column*> ordered;
    for (auto& column : columns_) ordered.push_back(&column);
    std::ranges::sort(ordered, {}, [](const Column* c) -> const std::string& { return c->name; });
    for (Column* const at : ordered) {
      auto& column = *at;
      if (auto stop = pad(column, rows_)) return stop;
      // One struct cannot keep a row's None apart from another row's missing key: the
      // item-by-item road keeps each row's own keys.
      if (column.lacked && column.held_none) return kUnfit;
      std::shared_ptr<arrow::Array> child;
      if (auto stop = finish_column(column, child)) return stop;
      // Where some rows lack the key, its null means absent (a None there too), as the
      // item-by-item road reads it.
      fields.push_back(column.lacked ? rel::absent_when_null_key_field(column.name, child->type())
                                     : rel::map_key_field(column.name, child->type()));
      children.push_back(std::move(child));
    }
    // Rows plain one by one can still merge into a temporal or entity layout, which the
    // item-by-item road never makes of them.
    if (!rel::is_plain_map_struct(*arrow::struct_(fields))) return kUnfit;
    std::shared_ptr<arrow::Buffer> validity;
    if (null_rows_ > 0) {
      auto bitmap = bitmap_of(valid_);
      if (!bitmap.ok()) return memory_stop(bitmap.status());
      validity = std::move(*bitmap);
    }
    auto rows = arrow::StructArray::Make(children, fields, std::move(validity), null_rows_);
    if (!rows.ok()) return memory_stop(rows.status());
    out = ir::LiteralValue::Rows{std::move(*rows)};
    return std::nullopt;
  }

  // Whether any column holds lists or maps: such rows nest one level deeper.
  bool nested() const {
    for (const auto& column : columns_) {
      if (!is_scalar(column.kind)) return true;
    }
    return false;
  }

 private:
  static arrow::Result<std::shared_ptr<arrow::Buffer>> bitmap_of(
      const std::vector<uint8_t>& valid) {
    const auto length = static_cast<int64_t>(valid.size());
    ARROW_ASSIGN_OR_RAISE(auto bitmap, arrow::AllocateEmptyBitmap(length));
    uint8_t* bits = bitmap->mutable_data();
    for (int64_t r = 0; r < length; ++r) {
      if (valid[static_cast<size_t>(r)]) arrow::bit_util::SetBit(bits, r);
    }
    return std::shared_ptr<arrow::Buffer>(std::move(bitmap));
  }

  static int64_t null_count(const std::vector<uint8_t>& valid) {
    int64_t nulls = 0;
    for (const uint8_t v : valid) nulls += v == 0 ? 1 : 0;
    return nulls;
  }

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

  // The row's own struct, its values' types as its fields' types.
  bool plain_row(PyObject* item) const {
    arrow::FieldVector fields;
    fields.reserve(row_keys_.size());
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    size_t k = 0;
    while (PyDict_Next(item, &pos, &key, &value) && k < row_keys_.size()) {
      const size_t code = row_keys_[k++];
      const auto kind = static_cast<Kind>(code & kKindMask);
      std::shared_ptr<arrow::DataType> type;
      if (kind == Kind::kList) {
        type = arrow::list(scalar_type(static_cast<Kind>((code >> kKindBits) & kKindMask)));
      } else if (kind == Kind::kMap) {
        type = map_type(value);
        if (!type) return false;
      } else {
        type = scalar_type(kind);
      }
      fields.push_back(arrow::field(columns_[code >> kShapeBits].name, std::move(type), true));
    }
    return rel::is_plain_map_struct(*arrow::struct_(fields));
  }

  // The row's value of `column`; `shape` answers its kind (and a list's item kind) for the
  // row's shape.
  MaybeStop put(Column& column, int64_t row, PyObject* value, size_t& shape) {
    if (auto stop = pad(column, row)) return stop;
    column.filled = row + 1;
    const Kind kind = kind_of(value);
    shape = static_cast<size_t>(kind);
    if (value == Py_None) {
      column.held_none = true;
      return append_null(column);
    }
    if (kind == Kind::kNull) return kUnfit;
    if (column.kind == Kind::kNull) {
      if (auto stop = start(column, kind, row, value)) return stop;
    } else if (is_scalar(kind) != is_scalar(column.kind) ||
               (!is_scalar(kind) && kind != column.kind)) {
      return kUnfit;  // a key of two kinds reads as mixed values
    }
    if (is_scalar(kind)) return column.values->append(value);
    column.valid.push_back(1);
    if (kind == Kind::kList) {
      const auto item_kind = list_item_kind(value);
      if (!item_kind) return kUnfit;
      shape |= static_cast<size_t>(*item_kind) << kKindBits;
      const Py_ssize_t size = PyList_Size(value);
      if (column.offsets.back() > std::numeric_limits<int32_t>::max() - size) return kUnfit;
      for (Py_ssize_t i = 0; i < size; ++i) {
        if (auto stop = column.values->append(PyList_GetItem(value, i))) return stop;
      }
      column.offsets.push_back(column.offsets.back() + static_cast<int32_t>(size));
      return std::nullopt;
    }
    return put_map(column, value);
  }

  // A nested map holds exactly the keys of the column's first one, in any order, each a scalar
  // of its key's kind: the maps the item-by-item road merges into one type.
  static MaybeStop put_map(Column& column, PyObject* dict) {
    if (PyDict_Size(dict) != static_cast<Py_ssize_t>(column.fields.size())) return kUnfit;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    size_t position = 0;
    std::vector<size_t> signature;
    signature.reserve(column.fields.size());
    while (PyDict_Next(dict, &pos, &key, &value)) {
      const auto text = exact_key_text(key);
      if (!text) return kUnfit;
      size_t at = position;
      if (at >= column.field_names.size() || column.field_names[at] != *text) {
        at = 0;
        while (at < column.field_names.size() && column.field_names[at] != *text) ++at;
        if (at == column.field_names.size()) return kUnfit;
      }
      ++position;
      if (auto stop = column.fields[at].append(value)) return stop;
      signature.push_back(at << kKindBits | static_cast<size_t>(kind_of(value)));
    }
    // Each map's own type must be a plain map too, as the item-by-item road types it alone.
    if (signature != column.last_checked) {
      const auto type = map_type(dict);
      if (!type || !rel::is_plain_map_struct(*type)) return kUnfit;
      column.last_checked = std::move(signature);
    }
    return std::nullopt;
  }

  // The column's first value that is not None: the rows before it hold null there.
  MaybeStop start(Column& column, Kind kind, int64_t row, PyObject* value) {
    column.kind = kind;
    if (is_scalar(kind)) {
      column.values = std::make_unique<ScalarValues>(rows_);
      return column.values->append_nulls(row);
    }
    column.valid.reserve(static_cast<size_t>(rows_));
    column.valid.assign(static_cast<size_t>(row), 0);
    if (kind == Kind::kList) {
      column.values = std::make_unique<ScalarValues>(rows_);
      column.offsets.reserve(static_cast<size_t>(rows_) + 1);
      column.offsets.assign(static_cast<size_t>(row) + 1, 0);
      return std::nullopt;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &pos, &key, &item)) {
      const auto text = exact_key_text(key);
      if (!text) return kUnfit;
      column.field_names.emplace_back(*text);
      column.fields.emplace_back(rows_);
      if (auto stop = column.fields.back().append_nulls(row)) return stop;
    }
    return std::nullopt;
  }

  static MaybeStop append_null(Column& column) {
    if (column.kind == Kind::kNull) return std::nullopt;
    if (is_scalar(column.kind)) return column.values->append_nulls(1);
    column.valid.push_back(0);
    if (column.kind == Kind::kList) {
      column.offsets.push_back(column.offsets.back());
      return std::nullopt;
    }
    for (auto& field : column.fields) {
      if (auto stop = field.append_nulls(1)) return stop;
    }
    return std::nullopt;
  }

  // Nulls for the rows up to `row` that lacked the key.
  MaybeStop pad(Column& column, int64_t row) const {
    while (column.filled < row) {
      // A row of None lacks every key as a whole; one that is a dict lacks this one.
      if (valid_[static_cast<size_t>(column.filled)] != 0) column.lacked = true;
      ++column.filled;
      if (auto stop = append_null(column)) return stop;
    }
    return std::nullopt;
  }

  MaybeStop finish_column(Column& column, std::shared_ptr<arrow::Array>& out) const {
    if (column.kind == Kind::kNull) {
      out = std::make_shared<arrow::NullArray>(rows_);
      return std::nullopt;
    }
    if (is_scalar(column.kind)) return column.values->finish(out);
    std::shared_ptr<arrow::Buffer> validity;
    const int64_t nulls = null_count(column.valid);
    if (nulls > 0) {
      auto bitmap = bitmap_of(column.valid);
      if (!bitmap.ok()) return memory_stop(bitmap.status());
      validity = std::move(*bitmap);
    }
    if (column.kind == Kind::kList) {
      std::shared_ptr<arrow::Array> items;
      if (auto stop = column.values->finish(items)) return stop;
      auto offsets = arrow::Buffer::FromVector(column.offsets);
      auto list = std::make_shared<arrow::ListArray>(arrow::list(items->type()), rows_,
                                                     std::move(offsets), items,
                                                     std::move(validity), nulls);
      out = std::move(list);
      return std::nullopt;
    }
    arrow::ArrayVector children;
    arrow::FieldVector fields;
    std::vector<size_t> order(column.fields.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(order, {}, [&](size_t i) -> const std::string& {
      return column.field_names[i];
    });
    for (const size_t i : order) {
      std::shared_ptr<arrow::Array> child;
      if (auto stop = column.fields[i].finish(child)) return stop;
      fields.push_back(arrow::field(column.field_names[i], child->type(), true));
      children.push_back(std::move(child));
    }
    // Maps plain one by one can still merge into a layout of the engine's own: those take the
    // item-by-item road. The map itself is a user's, whatever its keys.
    if (!rel::is_plain_map_struct(*arrow::struct_(fields))) return kUnfit;
    const auto type = rel::user_map_type(fields);
    out = std::make_shared<arrow::StructArray>(type, rows_, children, std::move(validity), nulls);
    return std::nullopt;
  }

  int64_t rows_;
  std::vector<Column> columns_;
  std::map<std::string, size_t, std::less<>> index_;
  std::vector<uint8_t> valid_;
  static constexpr size_t kKindBits = 3;
  static constexpr size_t kKindMask = (size_t{1} << kKindBits) - 1;
  static constexpr size_t kShapeBits = 2 * kKindBits;  // a value's kind, then a list's items'
  // column << kShapeBits | the value's shape, for each key of the row
  std::vector<size_t> row_keys_;
  std::vector<size_t> last_keys_;
  bool checked_any_ = false;
  int64_t null_rows_ = 0;
  bool any_row_ = false;
};

}  // namespace

RowsOutcome py_rows_to_columns(PyObject* list, ir::LiteralValue& out, bool allow_nested) {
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
    if (!allow_nested && rows.nested()) return RowsOutcome::kUnfit;
    if (auto stop = rows.finish(out)) return stop->outcome;
    return RowsOutcome::kMade;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return RowsOutcome::kFailed;
  }
}

}  // namespace kw::bindings
