#include "bindings/write/bulk_input.h"

#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/extension_type.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bindings/module/args.h"
#include "bindings/module/arrow_bridge.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/mapping_values.h"
#include "bulk/bulk_errors.h"
#include "bulk/bulk_property_columns.h"
#include "bulk/combined_chunks.h"
#include "contract/hashing/fingerprint.h"
#include "contract/type_name.h"

namespace kw::bindings {

namespace {

constexpr const char* kUnsupportedData =
    "bulk construction data must be a pyarrow.Table, Arrow-compatible DataFrame, or list[dict]";

// The refusal of data of no accepted form, with a note on the form the caller meant.
std::nullptr_t refuse_unsupported_data(const std::string& note) {
  PyErr_SetString(PyExc_TypeError, kUnsupportedData);
  note_current_error(note);
  return nullptr;
}

// A polars LazyFrame: the class's name and the library it comes from.
bool is_polars_lazy_frame(PyObject* data) {
  if (type_qualname(data) != "LazyFrame") return false;
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(data)),
                                                     "__module__"));
  Py_ssize_t size = 0;
  const char* text = module && PyUnicode_Check(module.get())
                         ? PyUnicode_AsUTF8AndSize(module.get(), &size)
                         : nullptr;
  PyErr_Clear();
  return text != nullptr &&
         std::string_view(text, static_cast<size_t>(size)).starts_with("polars");
}

// "an 'int'", as a refusal names the Python type it met.
std::string python_type_name(PyObject* value) {
  const std::string name = type_qualname(value);
  const bool vowel = !name.empty() && std::string_view("aeiouAEIOU").find(name[0]) !=
                                          std::string_view::npos;
  return std::string(vowel ? "an '" : "a '") + name + "'";
}

PyRef text(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

std::optional<std::vector<std::string>> column_names(PyObject* table) {
  auto names = PyRef::steal(PyObject_GetAttrString(table, "column_names"));
  if (!names) return std::nullopt;
  return extract_string_list_argument(names.get(), "column_names");
}

// What an identity column holds, for the refusal of a value it cannot hold.
std::string_view identity_meaning(std::string_view name) {
  if (name == "source_uuid") return "the source node's UUID";
  if (name == "target_uuid") return "the target node's UUID";
  if (name == "edge_uuid") return "the edge's UUID";
  return "the node's UUID";
}

// An endpoint given as a node's name or key rather than its UUID: the statement that joins
// nodes by a property of theirs is the road that takes it.
void note_endpoint_by_property(std::string_view name) {
  if (name != "source_uuid" && name != "target_uuid") return;
  note_current_error(
      "An endpoint is a node's UUID, such as the entity_uuid of an add_nodes receipt. To join "
      "nodes by a property of theirs, pass the rows to a statement: UNWIND $rows AS r MATCH "
      "(a:Person {name: r.src}), (b:Person {name: r.dst}) CREATE (a)-[:KNOWS]->(b)");
}

// Where an identity value was refused and what the column must hold; `what` says what was met.
std::string identity_lead(std::string_view kind, std::string_view shown, std::string_view name,
                          std::string_view what, Py_ssize_t row) {
  return "bulk " + std::string(kind) + " column \"" + std::string(shown) + "\" holds " +
         std::string(what) + " at row " + std::to_string(row) + "; it must hold " +
         std::string(identity_meaning(name)) + " as text or 16 bytes";
}

// The identity column as 16-byte binary: UUID texts and 16-byte bytes are converted. `shown` is
// the name the caller gave the column, which messages use.
PyRef identity_column(PyObject* pyarrow, PyObject* table, std::string_view name,
                      std::string_view kind, std::string_view shown) {
  auto pyname = text(name);
  auto column = PyRef::steal(PyObject_CallMethod(table, "column", "O", pyname.get()));
  if (!column) return {};
  auto binary16 = PyRef::steal(PyObject_CallMethod(pyarrow, "binary", "i", 16));
  if (!binary16) return {};
  auto type = PyRef::steal(PyObject_GetAttrString(column.get(), "type"));
  if (!type) return {};
  const int same = PyObject_RichCompareBool(type.get(), binary16.get(), Py_EQ);
  if (same < 0) return {};
  if (same == 1) return column;
  auto values = PyRef::steal(PyObject_CallMethod(column.get(), "to_pylist", nullptr));
  if (!values) return {};
  auto uuid_module = PyRef::steal(PyImport_ImportModule("uuid"));
  if (!uuid_module) return {};
  auto uuid_class = PyRef::steal(PyObject_GetAttrString(uuid_module.get(), "UUID"));
  if (!uuid_class) return {};
  const Py_ssize_t n = PyList_Size(values.get());
  if (n < 0) return {};
  auto converted = PyRef::steal(PyList_New(n));
  if (!converted) return {};
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* value = PyList_GetItem(values.get(), i);
    PyRef out;
    if (value == Py_None) {
      out = PyRef::borrow(value);
    } else if (PyBytes_Check(value)) {
      if (const Py_ssize_t size = PyBytes_Size(value); size != 16) {
        // Named as the caller wrote it, with the row: the engine's own name means nothing to them.
        const std::string message =
            identity_lead(kind, shown, name, std::to_string(size) + " bytes", i) + ": bulk " +
            std::string(shown) + " values must be 16-byte UUIDs";
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return {};
      }
      out = PyRef::borrow(value);
    } else if (!PyUnicode_Check(value)) {
      const std::string message = identity_lead(
          kind, shown, name, "a value of type '" + type_qualname(value) + "'", i);
      PyErr_SetString(PyExc_TypeError, message.c_str());
      note_endpoint_by_property(name);
      return {};
    } else {
      auto parsed = PyRef::steal(PyObject_CallFunctionObjArgs(uuid_class.get(), value, nullptr));
      if (!parsed) {
        bulk_uuid_value_error(shown, identity_lead(kind, shown, name, "a text that is no UUID", i));
        note_endpoint_by_property(name);
        return {};
      }
      out = PyRef::steal(PyObject_GetAttrString(parsed.get(), "bytes"));
      if (!out) return {};
    }
    if (PyList_SetItem(converted.get(), i, out.release()) != 0) return {};
  }
  // Built with its type given: pyarrow's type inference tries to import an optional module on
  // every call where it is not installed, and a fork beside that import leaves the child's next
  // import of it waiting for good on Python's lock for that module.
  return PyRef::steal(
      PyObject_CallMethod(pyarrow, "array", "OO", converted.get(), binary16.get()));
}

// Whether pyarrow can read the first `count` values of `values` as one array; a failure to read
// them is cleared.
std::optional<bool> reads_as_array(PyObject* pyarrow, PyObject* values, Py_ssize_t count) {
  auto prefix = PyRef::steal(PyList_GetSlice(values, 0, count));
  if (!prefix) return std::nullopt;
  auto array = PyRef::steal(PyObject_CallMethod(pyarrow, "array", "O", prefix.get()));
  if (array) return true;
  PyErr_Clear();
  return false;
}

// The columns a row of a list of dicts may not leave out while another row holds them: the type
// name and the endpoints (a missing one would be taken for a null one).
std::vector<std::string_view> required_row_keys(std::string_view kind,
                                                std::span<const WrittenColumnName> identities) {
  std::vector<std::string_view> required{kind == "edge" ? "rel_type" : "label"};
  for (const auto& w : identities) {
    if (w.column == "source_uuid" || w.column == "target_uuid") required.push_back(w.written);
  }
  return required;
}

// The refusal of a required key that row `lacking` leaves out and row `holding` gives.
void refuse_lacking_key(std::string_view kind, PyObject* key, Py_ssize_t lacking,
                        Py_ssize_t holding) {
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(key, &size);
  if (chars == nullptr) return;
  const std::string name(chars, static_cast<size_t>(size));
  const std::string message = "bulk " + std::string(kind) + " data is missing required column " +
                              name + " at row " + std::to_string(lacking) + ": row " +
                              std::to_string(lacking) + " of the list has no key \"" + name +
                              "\", which row " + std::to_string(holding) + " holds";
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

// The rows of a list of dicts as a dict of columns, one per key any row holds, in the order the
// keys first appear (pyarrow's from_pylist reads the first row's keys alone and drops the
// rest); a row lacking a key holds null there, as pyarrow reads a missing key. A key that is no
// text is refused, as a params key is. A key no row gives a value sets no property and is left
// out, unless every row writes it (a column of nulls, refused with its note); a required key
// some row lacks is refused with that row. One walk over the rows; a column's places the rows
// lacking its key leave empty are filled with null after it.
PyRef row_columns(PyObject* rows, std::string_view kind,
                  std::span<const std::string_view> required) {
  struct Column {
    PyObject* key;  // borrowed from `index`, which holds it
    PyRef values;
    Py_ssize_t first_held = 0, last_held = 0, lacking = -1;
    bool valued = false;
  };
  std::vector<Column> columns;
  auto index = PyRef::steal(PyDict_New());
  if (!index) return {};
  const Py_ssize_t n = PyList_Size(rows);
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* row = PyList_GetItem(rows, r);
    if (!PyDict_Check(row)) continue;
    Py_ssize_t pos = 0, at = 0;
    PyObject* key = nullptr;
    PyObject* cell = nullptr;
    for (; PyDict_Next(row, &pos, &key, &cell); ++at) {
      // Rows of one shape hold their keys in one order, mostly the same objects: the column of
      // the same place is tried before the index.
      Column* column = nullptr;
      if (static_cast<size_t>(at) < columns.size() && columns[at].key == key) {
        column = &columns[at];
      } else {
        if (!PyUnicode_Check(key)) {
          const std::string message = "row " + std::to_string(r) +
                                      " of the list has a key of type '" + type_qualname(key) +
                                      "'; the keys of a row are its columns' names as str";
          PyErr_SetString(PyExc_TypeError, message.c_str());
          return {};
        }
        PyObject* found = PyDict_GetItemWithError(index.get(), key);
        if (found == nullptr && PyErr_Occurred()) return {};
        if (found != nullptr) {
          column = &columns[PyLong_AsSsize_t(found)];
        } else {
          auto place = PyRef::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(columns.size())));
          auto values = PyRef::steal(PyList_New(n));
          if (!place || !values || PyDict_SetItem(index.get(), key, place.get()) != 0) return {};
          columns.push_back({key, std::move(values), r, r - 1, r > 0 ? 0 : -1});
          column = &columns.back();
        }
      }
      if (column->lacking < 0 && column->last_held != r - 1) {
        column->lacking = column->last_held + 1;
      }
      column->last_held = r;
      column->valued = column->valued || cell != Py_None;
      if (PyList_SetItem(column->values.get(), r, Py_NewRef(cell)) != 0) return {};
    }
  }
  auto dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (auto& column : columns) {
    if (column.lacking < 0 && column.last_held != n - 1) column.lacking = column.last_held + 1;
    if (column.lacking >= 0) {
      Py_ssize_t size = 0;
      const char* chars = PyUnicode_AsUTF8AndSize(column.key, &size);
      if (chars == nullptr) return {};
      const std::string_view name(chars, static_cast<size_t>(size));
      if (std::find(required.begin(), required.end(), name) != required.end()) {
        refuse_lacking_key(kind, column.key, column.lacking, column.first_held);
        return {};
      }
      if (!column.valued) continue;
      // The places of the rows lacking the key are still empty: they hold null.
      for (Py_ssize_t r = 0; r < n; ++r) {
        if (PyList_GetItem(column.values.get(), r) != nullptr) continue;
        if (PyList_SetItem(column.values.get(), r, Py_NewRef(Py_None)) != 0) return {};
      }
    }
    if (PyDict_SetItem(dict.get(), column.key, column.values.get()) != 0) return {};
  }
  return dict;
}

// A table of as many rows as `rows` holds and no column.
PyRef empty_rows_table(PyObject* pyarrow, PyObject* rows) {
  auto no_fields = PyRef::steal(PyList_New(0));
  if (!no_fields) return {};
  auto type = PyRef::steal(PyObject_CallMethod(pyarrow, "struct", "O", no_fields.get()));
  if (!type) return {};
  auto structs = PyRef::steal(PyObject_CallMethod(pyarrow, "array", "OO", rows, type.get()));
  if (!structs) return {};
  auto batch_class = PyRef::steal(PyObject_GetAttrString(pyarrow, "RecordBatch"));
  if (!batch_class) return {};
  auto batch = PyRef::steal(
      PyObject_CallMethod(batch_class.get(), "from_struct_array", "O", structs.get()));
  if (!batch) return {};
  auto batches = PyRef::steal(PyList_New(1));
  if (!batches || PyList_SetItem(batches.get(), 0, batch.release()) != 0) return {};
  auto table_class = PyRef::steal(PyObject_GetAttrString(pyarrow, "Table"));
  if (!table_class) return {};
  return PyRef::steal(PyObject_CallMethod(table_class.get(), "from_batches", "O", batches.get()));
}

// The refusal of rows whose column pyarrow cannot read, given as `row_columns` reads them,
// naming the column, the first row it fails at and what that row holds against an earlier one;
// false, with the pending error kept, when no single column is to blame.
bool refuse_mixed_column(PyObject* pyarrow, PyObject* columns, std::string_view kind,
                         std::span<const WrittenColumnName> identities) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const auto keep_pending = [&] {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return false;
  };
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* column_values = nullptr;
  while (PyDict_Next(columns, &pos, &key, &column_values)) {
    const Py_ssize_t n = PyList_Size(column_values);
    if (n <= 0) continue;
    auto values = PyRef::borrow(column_values);
    const auto whole = reads_as_array(pyarrow, values.get(), n);
    if (!whole) return keep_pending();
    if (*whole) continue;
    // A prefix that cannot be read stays unreadable when it grows: the first row of the
    // shortest such prefix is where the column fails.
    Py_ssize_t low = 1, high = n;
    while (low < high) {
      const Py_ssize_t mid = low + (high - low) / 2;
      const auto reads = reads_as_array(pyarrow, values.get(), mid);
      if (!reads) return keep_pending();
      if (*reads) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    const Py_ssize_t row = low - 1;
    PyObject* met = PyList_GetItem(values.get(), row);
    const std::string met_type = type_qualname(met);
    Py_ssize_t earlier = -1;
    for (Py_ssize_t r = 0; r < row && earlier < 0; ++r) {
      PyObject* cell = PyList_GetItem(values.get(), r);
      if (cell != Py_None && type_qualname(cell) != met_type) earlier = r;
    }
    Py_ssize_t size = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(key, &size);
    if (chars == nullptr) return keep_pending();
    const std::string column(chars, static_cast<size_t>(size));
    int overflow = 0;
    if (PyLong_Check(met) && !PyBool_Check(met)) {
      PyLong_AsLongLongAndOverflow(met, &overflow);
      PyErr_Clear();
    }
    std::string message = "bulk " + std::string(kind) + " column \"" + column +
                          "\" holds a value of type '" + met_type + "' at row " +
                          std::to_string(row);
    if (overflow != 0) {
      // The type is right and the size is not: the refusal says so, and how to keep it.
      message = "bulk " + std::string(kind) + " column \"" + column +
                "\" holds an integer outside the 64-bit range (-9223372036854775808 to "
                "9223372036854775807) at row " + std::to_string(row) +
                "; pass str(value) to keep it exactly";
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
      PyErr_SetString(PyExc_TypeError, message.c_str());
      return true;
    }
    message += earlier < 0 ? (row == 0 ? " that cannot be stored as a column value"
                                       : " that cannot be stored beside the values of the rows "
                                         "before it")
                           : " where row " + std::to_string(earlier) + " holds one of type '" +
                                 type_qualname(PyList_GetItem(values.get(), earlier)) + "'";
    const auto identity =
        std::find_if(identities.begin(), identities.end(),
                     [&](const WrittenColumnName& w) { return w.written == column; });
    message += identity != identities.end()
                   ? "; it must hold " + std::string(identity_meaning(identity->column)) +
                         " as text or 16 bytes on every row" +
                         // add_node's handles are what a caller joining its nodes has at hand.
                         (met_type == "NodeHandle" ? " (a NodeHandle's is handle.uuid)" : "")
                   : "; every row of a property column must hold values of one type, or null";
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return true;
  }
  return keep_pending();
}

// A column name with NUL would reach the engine cut short at the NUL by the C interface the
// data crosses, so the names are checked as Python holds them.
bool refuse_nul_column_names(PyObject* obj) {
  PyRef names;
  for (const char* attribute : {"column_names", "columns"}) {
    names = PyRef::steal(PyObject_GetAttrString(obj, attribute));
    if (names) break;
    PyErr_Clear();
  }
  if (!names || !PyList_Check(names.get())) return true;
  const Py_ssize_t n = PyList_Size(names.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyList_GetItem(names.get(), i);
    if (!PyUnicode_Check(name)) continue;
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(name, &size);
    if (bytes == nullptr) return false;
    const std::string_view view(bytes, static_cast<size_t>(size));
    if (view.find('\0') != std::string_view::npos) {
      raise_engine_error(KwError::validation("bulk data column " + quote_literal(view) +
                                             " must not contain a NUL character"));
      return false;
    }
  }
  return true;
}

// The refusal of bulk data naming one column twice, whatever form it came in.
void refuse_repeated_column(std::string_view name) {
  raise_engine_error(
      KwError::validation("bulk data has the column " + quote_literal(name) + " twice"));
}

// A frame may hold one column name twice (pandas does): refused as a table holding it twice is,
// before pyarrow's conversion refuses it in its words or the frame's records drop one of them.
bool refuse_repeated_frame_columns(PyObject* frame) {
  auto columns = PyRef::steal(PyObject_GetAttrString(frame, "columns"));
  if (!columns) {
    PyErr_Clear();
    return true;
  }
  auto names = PyRef::steal(PySequence_List(columns.get()));
  if (!names) {
    PyErr_Clear();
    return true;
  }
  auto seen = PyRef::steal(PySet_New(nullptr));
  if (!seen) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(names.get()); ++i) {
    PyObject* name = PyList_GetItem(names.get(), i);
    if (!PyUnicode_Check(name)) continue;
    const int known = PySet_Contains(seen.get(), name);
    if (known < 0) return false;
    if (known == 0) {
      if (PySet_Add(seen.get(), name) != 0) return false;
      continue;
    }
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(name, &size);
    if (bytes == nullptr) return false;
    refuse_repeated_column(std::string_view(bytes, static_cast<size_t>(size)));
    return false;
  }
  return true;
}

// A stream of several batches may carry empty chunks whose buffers are absent though their
// offset is not zero; joining them would read past those buffers. They hold no rows, so they go.
arrow::Result<std::shared_ptr<arrow::ChunkedArray>> without_empty_chunks(
    std::shared_ptr<arrow::ChunkedArray> column) {
  const auto& chunks = column->chunks();
  const auto empty = [](const std::shared_ptr<arrow::Array>& c) { return c->length() == 0; };
  if (std::none_of(chunks.begin(), chunks.end(), empty)) return column;
  arrow::ArrayVector kept;
  for (const auto& chunk : chunks) {
    if (!empty(chunk)) kept.push_back(chunk);
  }
  return arrow::ChunkedArray::Make(std::move(kept), column->type());
}

// `type` with every string view among its list items read as large strings (polars hands a
// list of texts over as large lists of string views); null when it holds none.
std::shared_ptr<arrow::DataType> list_without_string_views(const arrow::DataType& type) {
  if (type.id() != arrow::Type::LIST && type.id() != arrow::Type::LARGE_LIST) return nullptr;
  const auto& item = static_cast<const arrow::BaseListType&>(type).value_field();
  std::shared_ptr<arrow::DataType> plain = list_without_string_views(*item->type());
  if (plain == nullptr && item->type()->id() == arrow::Type::STRING_VIEW) {
    plain = arrow::large_utf8();
  }
  if (plain == nullptr) return nullptr;
  const auto field = item->WithType(plain);
  return type.id() == arrow::Type::LIST ? arrow::list(field) : arrow::large_list(field);
}

// The plain column a column of an equivalent input form stands for: a UUID extension column is
// its 16-byte storage, a dictionary-encoded column (a data frame's categorical) its decoded
// values, and text held as string views, alone or as list items, large strings, the type the
// engine takes.
arrow::Result<std::shared_ptr<arrow::ChunkedArray>> plain_column(
    std::shared_ptr<arrow::ChunkedArray> given) {
  ARROW_ASSIGN_OR_RAISE(auto column, without_empty_chunks(std::move(given)));
  const auto& type = column->type();
  if (type->id() == arrow::Type::EXTENSION) {
    const auto& extension = static_cast<const arrow::ExtensionType&>(*type);
    if (extension.extension_name() != "arrow.uuid") return column;
    arrow::ArrayVector chunks;
    for (const auto& chunk : column->chunks()) {
      chunks.push_back(static_cast<const arrow::ExtensionArray&>(*chunk).storage());
    }
    return arrow::ChunkedArray::Make(std::move(chunks), extension.storage_type());
  }
  if (type->id() == arrow::Type::DICTIONARY) {
    // Each chunk may carry its own dictionary; its values are made plain first (string views
    // have no dictionary decoding of their own), then taken by the indices.
    arrow::ArrayVector chunks;
    std::shared_ptr<arrow::DataType> plain_type;
    for (const auto& chunk : column->chunks()) {
      const auto& encoded = static_cast<const arrow::DictionaryArray&>(*chunk);
      ARROW_ASSIGN_OR_RAISE(
          auto values, plain_column(std::make_shared<arrow::ChunkedArray>(encoded.dictionary())));
      ARROW_ASSIGN_OR_RAISE(auto dense, arrow::compute::Take(values, encoded.indices()));
      plain_type = dense.chunked_array()->type();
      for (const auto& piece : dense.chunked_array()->chunks()) chunks.push_back(piece);
    }
    if (plain_type == nullptr) {
      const auto& values = static_cast<const arrow::DictionaryType&>(*type).value_type();
      ARROW_ASSIGN_OR_RAISE(auto empty, arrow::MakeEmptyArray(values));
      return plain_column(std::make_shared<arrow::ChunkedArray>(std::move(empty)));
    }
    return arrow::ChunkedArray::Make(std::move(chunks), plain_type);
  }
  if (type->id() == arrow::Type::STRING_VIEW) {
    ARROW_ASSIGN_OR_RAISE(auto cast, arrow::compute::Cast(column, arrow::large_utf8()));
    return cast.chunked_array();
  }
  if (const auto plain = list_without_string_views(*type)) {
    ARROW_ASSIGN_OR_RAISE(auto cast, arrow::compute::Cast(column, plain));
    return cast.chunked_array();
  }
  return column;
}

// The imported table as one batch: each column name once, every column in its plain form.
std::shared_ptr<arrow::RecordBatch> batch_of_table(std::shared_ptr<arrow::Table> table) {
  const arrow::FieldVector fields = table->schema()->fields();  // the loop below replaces table
  for (size_t i = 0; i < fields.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (fields[j]->name() == fields[i]->name()) {
        refuse_repeated_column(fields[i]->name());
        return nullptr;
      }
    }
  }
  for (int i = 0; i < table->num_columns(); ++i) {
    auto plain = plain_column(table->column(i));
    if (!plain.ok()) {
      raise_engine_error(KwError::validation("bulk data column " +
                                             quote_literal(fields[i]->name()) + " of type " +
                                             type_name(*fields[i]->type()) +
                                             " cannot be read as plain values"));
      return nullptr;
    }
    if (*plain == table->column(i)) continue;
    auto field = arrow::field(fields[i]->name(), (*plain)->type(), fields[i]->nullable());
    auto replaced = table->SetColumn(i, field, *plain);
    if (!replaced.ok()) {
      PyErr_SetString(PyExc_TypeError, replaced.status().message().c_str());
      return nullptr;
    }
    table = *replaced;
  }
  // Joined without the non-null check of batch construction: a null in a required column is
  // the engine's to refuse, with its own located message.
  auto joined = without_interpreter_lock([&] { return bulk::combine_chunks_to_batch(*table); });
  if (!joined.ok()) {
    PyErr_SetString(PyExc_TypeError, joined.status().message().c_str());
    return nullptr;
  }
  return *joined;
}

// Nesting past what a property holds is refused by name, before the data is read and as the
// bulk contract refuses it: deeper still, the import would fail in its own words.
NestingBound bulk_nesting(std::string_view kind) {
  const bulk::EntityKind entity =
      kind == "edge" ? bulk::EntityKind::kEdge : bulk::EntityKind::kNode;
  return {bulk::kMaxPropertyListDepth, [entity](std::string_view column) {
            auto e = bulk::BulkValidationError::without_location(
                entity, bulk::BulkReasonCode::kUnsupportedPropertyType,
                "unsupported Arrow property type List(...)");
            e.field = std::string(column);
            return e.to_kw_error();
          }};
}

std::shared_ptr<arrow::RecordBatch> read_bounded_table_as_batch(PyObject* obj,
                                                                const NestingBound* bound) {
  if (!refuse_nul_column_names(obj)) return nullptr;
  auto table = table_from_python(obj, bound);
  if (!table) return nullptr;
  return batch_of_table(std::move(table));
}

}  // namespace

std::shared_ptr<arrow::RecordBatch> read_table_as_batch(PyObject* obj) {
  return read_bounded_table_as_batch(obj, nullptr);
}

namespace {

// pyarrow reads a dict holding one key text twice (keys of a str subclass) as two columns or
// fields of one name: refused as the same map written in a statement is, rows and the dicts and
// lists they hold alike.
bool key_texts_unique(PyObject* value) {
  if (PyDict_Check(value)) {
    if (Py_EnterRecursiveCall(" while reading bulk rows") != 0) return false;
    bool unique = dict_key_texts_unique(value);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (unique && PyDict_Next(value, &pos, &key, &item)) unique = key_texts_unique(item);
    Py_LeaveRecursiveCall();
    return unique;
  }
  if (PyList_Check(value)) {
    if (Py_EnterRecursiveCall(" while reading bulk rows") != 0) return false;
    bool unique = true;
    for (Py_ssize_t i = 0; unique && i < PyList_Size(value); ++i) {
      unique = key_texts_unique(PyList_GetItem(value, i));
    }
    Py_LeaveRecursiveCall();
    return unique;
  }
  return true;
}

}  // namespace

std::shared_ptr<arrow::RecordBatch> coerce_bulk_data_to_table(
    PyObject* data, std::string_view kind, std::span<const WrittenColumnName> identities) {
  // A lazy frame holds a query, not rows; asked for its columns it would run part of it.
  if (is_polars_lazy_frame(data)) {
    return refuse_unsupported_data("a polars LazyFrame goes in collected: frame.collect()");
  }
  if (!refuse_nul_column_names(data)) return nullptr;
  const NestingBound bound = bulk_nesting(kind);
  if (auto table = table_from_python(data, &bound)) return batch_of_table(std::move(table));
  // The data was read and refused: the other input forms would only hide why.
  if (PyErr_ExceptionMatches(knotwright_error_class())) return nullptr;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  auto pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return nullptr;
  }
  // A record batch reader has no other form to be read in: the failure of its source is why.
  auto reader_class = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
  if (reader_class && PyObject_IsInstance(data, reader_class.get()) == 1) {
    PyErr_Restore(type, value, traceback);
    return nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();
  auto table_class = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!table_class) return nullptr;

  auto to_arrow = PyRef::steal(PyObject_GetAttrString(data, "to_arrow"));
  if (!to_arrow) {
    PyErr_Clear();
  } else if (PyCallable_Check(to_arrow.get())) {
    auto result = PyRef::steal(PyObject_CallNoArgs(to_arrow.get()));
    if (!result) return nullptr;
    return read_bounded_table_as_batch(result.get(), &bound);
  }

  bool frame = false;
  auto interchange = PyRef::steal(PyObject_GetAttrString(data, "__dataframe__"));
  if (interchange) {
    frame = true;
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
  } else {
    return nullptr;
  }
  if (!frame) {
    auto type_name = PyRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(data)), "__name__"));
    if (!type_name) {
      PyErr_Clear();
    } else {
      frame = PyUnicode_Check(type_name.get()) &&
              PyUnicode_CompareWithASCIIString(type_name.get(), "DataFrame") == 0;
    }
  }
  if (frame && !refuse_repeated_frame_columns(data)) return nullptr;
  if (frame) {
    auto converted = PyRef::steal(PyObject_CallMethod(table_class.get(), "from_pandas", "O", data));
    if (converted) return read_bounded_table_as_batch(converted.get(), &bound);
    // A frame pyarrow cannot read is refused for the column that holds it back, as a list of
    // dicts is, and not as if it were of no accepted form.
    PyErr_Clear();
    auto records = PyRef::steal(PyObject_CallMethod(data, "to_dict", "s", "records"));
    auto columns = records && PyList_Check(records.get())
                       ? row_columns(records.get(), kind, {})
                       : PyRef();
    if (columns && refuse_mixed_column(pyarrow.get(), columns.get(), kind, identities)) {
      return nullptr;
    }
    PyErr_Clear();
  }

  if (PyList_Check(data)) {
    for (Py_ssize_t i = 0; i < PyList_Size(data); ++i) {
      PyObject* row = PyList_GetItem(data, i);
      if (PyDict_Check(row)) continue;
      return refuse_unsupported_data(
          "row " + std::to_string(i) + " of the list is " + python_type_name(row) +
          ", not a dict: each row is one dict of property values, such as [{\"name\": \"ada\", "
          "\"age\": 36}]");
    }
    if (!key_texts_unique(data)) return nullptr;
    auto columns = row_columns(data, kind, required_row_keys(kind, identities));
    if (!columns) return nullptr;
    // Rows of no property are still rows, one node each: a dict of no columns would be a table
    // of no rows, so they go in as a batch of empty structs, which keeps its length.
    PyRef converted =
        PyDict_Size(columns.get()) == 0 && PyList_Size(data) > 0
            ? empty_rows_table(pyarrow.get(), data)
            : PyRef::steal(
                  PyObject_CallMethod(table_class.get(), "from_pydict", "O", columns.get()));
    if (!converted) {
      refuse_mixed_column(pyarrow.get(), columns.get(), kind, identities);
      return nullptr;
    }
    return read_bounded_table_as_batch(converted.get(), &bound);
  }
  if (PyDict_Check(data)) {
    return refuse_unsupported_data(
        "a dict of columns goes in as pyarrow.table(data); a list of dicts holds one dict per "
        "row");
  }
  PyErr_SetString(PyExc_TypeError, kUnsupportedData);
  return nullptr;
}

std::shared_ptr<arrow::RecordBatch> normalize_bulk_table_columns(
    PyObject* table, std::span<const BulkColumnSpec> specs, std::string_view kind,
    std::span<const WrittenColumnName> written) {
  auto pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return nullptr;
  auto names = column_names(table);
  if (!names) return nullptr;
  for (const auto& spec : specs) {
    if (std::find(names->begin(), names->end(), spec.name) == names->end()) {
      PyErr_SetString(PyExc_TypeError, ("bulk " + std::string(kind) +
                                        " data is missing required column " +
                                        std::string(spec.name))
                                           .c_str());
      return nullptr;
    }
  }
  std::vector<std::string> others;
  for (const auto& name : *names) {
    const bool required = std::any_of(specs.begin(), specs.end(),
                                      [&](const BulkColumnSpec& s) { return s.name == name; });
    if (!required) others.push_back(name);
  }
  std::sort(others.begin(), others.end(), std::less<>());

  auto arrays = PyRef::steal(PyList_New(0));
  auto fields = PyRef::steal(PyList_New(0));
  if (!arrays || !fields) return nullptr;
  const auto append = [&](PyRef column, std::string_view name, bool nullable) {
    if (!column) return false;
    auto type = PyRef::steal(PyObject_GetAttrString(column.get(), "type"));
    if (!type) return false;
    auto pyname = text(name);
    if (!pyname) return false;
    auto field = PyRef::steal(PyObject_CallMethod(pyarrow.get(), "field", "OOO", pyname.get(),
                                                  type.get(), nullable ? Py_True : Py_False));
    if (!field) return false;
    return PyList_Append(arrays.get(), column.get()) == 0 &&
           PyList_Append(fields.get(), field.get()) == 0;
  };
  const auto plain_column = [&](std::string_view name) {
    auto pyname = text(name);
    if (!pyname) return PyRef();
    return PyRef::steal(PyObject_CallMethod(table, "column", "O", pyname.get()));
  };
  const auto shown = [&](std::string_view name) {
    for (const auto& w : written) {
      if (w.column == name) return std::string_view(w.written);
    }
    return name;
  };
  for (const auto& spec : specs) {
    PyRef column = spec.name.ends_with("_uuid")
                       ? identity_column(pyarrow.get(), table, spec.name, kind, shown(spec.name))
                       : plain_column(spec.name);
    if (!append(std::move(column), spec.name, spec.nullable)) return nullptr;
  }
  for (const auto& name : others) {
    if (!append(plain_column(name), name, true)) return nullptr;
  }

  auto metadata = PyRef::steal(PyDict_New());
  if (!metadata) return nullptr;
  const std::pair<const char*, std::string_view> entries[] = {
      {"knotwright.bulk_contract_version", "1"},
      {"knotwright.bulk_kind", kind},
      {"knotwright.row_order", "logical_input_order"}};
  for (const auto& [key, value] : entries) {
    auto v = text(value);
    if (!v || PyDict_SetItemString(metadata.get(), key, v.get()) != 0) return nullptr;
  }
  auto schema = PyRef::steal(PyObject_CallMethod(pyarrow.get(), "schema", "O", fields.get()));
  if (!schema) return nullptr;
  auto with_metadata =
      PyRef::steal(PyObject_CallMethod(schema.get(), "with_metadata", "O", metadata.get()));
  if (!with_metadata) return nullptr;
  auto table_class = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!table_class) return nullptr;
  auto from_arrays = PyRef::steal(PyObject_GetAttrString(table_class.get(), "from_arrays"));
  if (!from_arrays) return nullptr;
  auto args = PyRef::steal(PyTuple_Pack(1, arrays.get()));
  auto kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "schema", with_metadata.get()) != 0) {
    return nullptr;
  }
  auto built = PyRef::steal(PyObject_Call(from_arrays.get(), args.get(), kwargs.get()));
  if (!built) return nullptr;
  return read_table_as_batch(built.get());
}

}  // namespace kw::bindings
