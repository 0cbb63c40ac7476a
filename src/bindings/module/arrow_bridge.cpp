#include "bindings/module/arrow_bridge.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <memory>
#include <optional>
#include <string>

#include "bindings/module/errors.h"
#include "bindings/module/native_calls.h"
#include "contract/hashing/fingerprint.h"

namespace kw::bindings {

namespace {

// The capsule names of the Arrow C interfaces, by the structure a capsule holds.
template <typename Structure>
constexpr const char* kCapsuleName = nullptr;
template <>
constexpr const char* kCapsuleName<ArrowArrayStream> = "arrow_array_stream";
template <>
constexpr const char* kCapsuleName<ArrowSchema> = "arrow_schema";
template <>
constexpr const char* kCapsuleName<ArrowArray> = "arrow_array";

// A capsule owns its structure: released here unless its consumer moved it out (a moved
// structure has no release callback), then freed.
template <typename Structure>
void capsule_destructor(PyObject* capsule) {
  auto* structure =
      static_cast<Structure*>(PyCapsule_GetPointer(capsule, kCapsuleName<Structure>));
  if (structure == nullptr) {
    PyErr_Clear();
    return;
  }
  if (structure->release != nullptr) structure->release(structure);
  delete structure;
}

// Holds a batch reader until Python asks for it through `__arrow_c_stream__`. A stream can be
// consumed once; a second request is refused rather than handing out an empty stream.
struct StreamExport {
  PyObject_HEAD
  std::shared_ptr<arrow::RecordBatchReader>* reader;
};

PyObject* g_stream_type = nullptr;

PyObject* stream_export_call(PyObject* self, PyObject* const* /*args*/, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // requested_schema is accepted and ignored: the producer's schema is authoritative.
  if (nargs > 1 || (kwnames != nullptr && PyTuple_Size(kwnames) > 1)) {
    PyErr_SetString(PyExc_TypeError, "__arrow_c_stream__ takes at most one argument");
    return nullptr;
  }
  auto* obj = reinterpret_cast<StreamExport*>(self);
  if (obj->reader == nullptr || *obj->reader == nullptr) {
    PyErr_SetString(PyExc_ValueError, "arrow stream already consumed");
    return nullptr;
  }
  auto* stream = new ArrowArrayStream{};
  arrow::Status st = arrow::ExportRecordBatchReader(*obj->reader, stream);
  obj->reader->reset();
  if (!st.ok()) {
    delete stream;
    PyErr_SetString(PyExc_RuntimeError, st.message().c_str());
    return nullptr;
  }
  PyObject* capsule = PyCapsule_New(stream, kCapsuleName<ArrowArrayStream>,
                                    capsule_destructor<ArrowArrayStream>);
  if (capsule == nullptr) {
    stream->release(stream);
    delete stream;
  }
  return capsule;
}

void stream_export_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<StreamExport*>(self);
  delete obj->reader;
  obj->reader = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyMethodDef stream_export_methods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                               stream_export_call)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_export_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_export_dealloc)},
    {Py_tp_methods, stream_export_methods},
    {0, nullptr},
};

PyType_Spec stream_export_spec = {
    "knotwright._knotwright_rs._ArrowStream",
    sizeof(StreamExport),
    0,
    Py_TPFLAGS_DEFAULT,
    stream_export_slots,
};

}  // namespace

int register_arrow_bridge(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &stream_export_spec, nullptr);
  if (type == nullptr) return -1;
  g_stream_type = type;  // The module keeps the type alive for the process's lifetime.
  Py_INCREF(type);
  if (PyModule_AddObject(module, "_ArrowStream", type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

namespace {

// pyarrow's importer refuses a type whose children reach 64 levels below the schema, which holds
// the columns one level below itself.
constexpr int kPyarrowColumnNesting = 62;

bool type_nests_deeper(const arrow::DataType& type, int levels) {
  const auto* dictionary = dynamic_cast<const arrow::DictionaryType*>(&type);
  if (type.num_fields() == 0 && dictionary == nullptr) return false;
  if (levels == 0) return true;
  for (const auto& field : type.fields()) {
    if (type_nests_deeper(*field->type(), levels - 1)) return true;
  }
  return dictionary != nullptr && type_nests_deeper(*dictionary->value_type(), levels - 1);
}

// The first name below `type` (a map's key among them) holding NUL: the C data interface names
// fields by NUL-terminated text, so pyarrow would read it cut short, and two keys may then meet.
const std::string* name_with_nul(const arrow::DataType& type) {
  for (const auto& field : type.fields()) {
    if (field->name().find('\0') != std::string::npos) return &field->name();
    if (const auto* found = name_with_nul(*field->type())) return found;
  }
  return nullptr;
}

}  // namespace

bool pyarrow_can_import(const arrow::Schema& schema) {
  for (const auto& field : schema.fields()) {
    if (field->name().find('\0') != std::string::npos) {
      raise_engine_error(KwError::validation("result column " + quote_literal(field->name()) +
                                             " must not contain a NUL character"));
      return false;
    }
    if (const auto* key = name_with_nul(*field->type())) {
      raise_engine_error(KwError::validation("result column " + quote_literal(field->name()) +
                                             " holds the map key " + quote_literal(*key) +
                                             ", which must not contain a NUL character"));
      return false;
    }
    if (!type_nests_deeper(*field->type(), kPyarrowColumnNesting)) continue;
    raise_engine_error(KwError::validation(
        "result column \"" + field->name() + "\" nests values more than " +
        std::to_string(kPyarrowColumnNesting) + " levels deep, deeper than a pyarrow table holds"));
    return false;
  }
  return true;
}

PyObject* table_to_pyarrow(const std::shared_ptr<arrow::Table>& table) {
  if (!pyarrow_can_import(*table->schema())) return nullptr;
  auto exporter = PyRef::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(g_stream_type), 0));
  if (!exporter) return nullptr;
  reinterpret_cast<StreamExport*>(exporter.get())->reader =
      new std::shared_ptr<arrow::RecordBatchReader>(std::make_shared<arrow::TableBatchReader>(table));
  // An import is a call of `__import__` each time; the function is looked up once, as the
  // stream type is made once, and kept for the process's lifetime. The GIL orders the first
  // calls.
  static PyObject* to_table = nullptr;
  if (to_table == nullptr) {
    auto pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
    if (!pyarrow) return nullptr;
    to_table = PyObject_GetAttrString(pyarrow.get(), "table");
    if (to_table == nullptr) return nullptr;
  }
  const LockLendingStep lends;
  return PyObject_CallFunctionObjArgs(to_table, exporter.get(), nullptr);
}

PyRef pyarrow_member(const char* type_name, const char* attribute) {
  auto pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  auto type = pyarrow ? PyRef::steal(PyObject_GetAttrString(pyarrow.get(), type_name)) : PyRef();
  auto member = type ? PyRef::steal(PyObject_GetAttrString(type.get(), attribute)) : PyRef();
  if (!member) PyErr_Clear();
  return member;
}

namespace {

// pyarrow's importers of the C data interface, looked up once; both null when this pyarrow has
// none, and then batches go through the stream.
struct BatchImporters {
  PyObject* import_batch = nullptr;
  PyObject* from_batches = nullptr;
};

const BatchImporters& batch_importers() {
  static const BatchImporters importers = [] {
    BatchImporters found;
    auto import_batch = pyarrow_member("RecordBatch", "_import_from_c_capsule");
    auto from_batches = pyarrow_member("Table", "from_batches");
    if (!import_batch || !from_batches) return found;
    // Kept for the process's lifetime, as the stream type is.
    found.import_batch = import_batch.release();
    found.from_batches = from_batches.release();
    return found;
  }();
  return importers;
}

}  // namespace

PyObject* batch_to_pyarrow_table(const std::shared_ptr<arrow::RecordBatch>& batch) {
  if (!pyarrow_can_import(*batch->schema())) return nullptr;
  const auto& importers = batch_importers();
  if (importers.import_batch == nullptr) {
    auto table = arrow::Table::FromRecordBatches(batch->schema(), {batch});
    if (!table.ok()) {
      PyErr_SetString(PyExc_ValueError, table.status().message().c_str());
      return nullptr;
    }
    return table_to_pyarrow(*table);
  }
  auto* schema = new ArrowSchema{};
  auto* array = new ArrowArray{};
  // Each capsule owns its structure from here on, released or not.
  auto schema_capsule = PyRef::steal(
      PyCapsule_New(schema, kCapsuleName<ArrowSchema>, capsule_destructor<ArrowSchema>));
  if (!schema_capsule) {
    delete schema;
    delete array;
    return nullptr;
  }
  auto array_capsule = PyRef::steal(
      PyCapsule_New(array, kCapsuleName<ArrowArray>, capsule_destructor<ArrowArray>));
  if (!array_capsule) {
    delete array;
    return nullptr;
  }
  if (auto st = arrow::ExportRecordBatch(*batch, array, schema); !st.ok()) {
    PyErr_SetString(PyExc_RuntimeError, st.message().c_str());
    return nullptr;
  }
  auto imported = PyRef::steal(PyObject_CallFunctionObjArgs(
      importers.import_batch, schema_capsule.get(), array_capsule.get(), nullptr));
  if (!imported) return nullptr;
  auto list = PyRef::steal(PyList_New(1));
  if (!list) return nullptr;
  PyList_SetItem(list.get(), 0, imported.release());
  return PyObject_CallFunctionObjArgs(importers.from_batches, list.get(), nullptr);
}

namespace {

// The record-batch reader behind an object without the stream protocol: a pyarrow
// RecordBatchReader itself, or what the object's `to_reader()` gives when that is one. Only a
// real pyarrow reader is asked to `_export_to_c`, whose single argument must then be the address
// of a stream structure; any other object's method of that name could write something else there.
PyRef pyarrow_reader_of(PyObject* obj) {
  auto pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return {};
  auto reader_class = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
  if (!reader_class) return {};
  const int is_reader = PyObject_IsInstance(obj, reader_class.get());
  if (is_reader < 0) return {};
  if (is_reader == 1) return PyRef::borrow(obj);
  auto to_reader = PyRef::steal(PyObject_GetAttrString(obj, "to_reader"));
  if (!to_reader) {
    PyErr_Clear();
    return {};
  }
  auto reader = PyRef::steal(PyObject_CallNoArgs(to_reader.get()));
  if (!reader) return {};
  const int gave_reader = PyObject_IsInstance(reader.get(), reader_class.get());
  if (gave_reader < 0) return {};
  if (gave_reader == 0) return {};
  return reader;
}

std::shared_ptr<arrow::Table> read_whole_stream(ArrowArrayStream* stream,
                                                const NestingBound* bound);

}  // namespace

std::shared_ptr<arrow::Table> table_from_python(PyObject* obj, const NestingBound* bound) {
  auto method = PyRef::steal(PyObject_GetAttrString(obj, "__arrow_c_stream__"));
  if (!method) {
    PyErr_Clear();
    PyRef reader = pyarrow_reader_of(obj);
    if (!reader) {
      if (PyErr_Occurred()) return nullptr;
      PyErr_SetString(PyExc_TypeError, "expected an object implementing __arrow_c_stream__");
      return nullptr;
    }
    auto stream = std::make_unique<ArrowArrayStream>();  // zeroed: no release callback yet
    auto address = PyRef::steal(PyLong_FromVoidPtr(stream.get()));
    if (!address) return nullptr;
    auto exported =
        PyRef::steal(PyObject_CallMethod(reader.get(), "_export_to_c", "O", address.get()));
    if (!exported) {
      if (stream->release != nullptr) stream->release(stream.get());
      return nullptr;
    }
    return read_whole_stream(stream.get(), bound);
  }
  auto capsule = PyRef::steal(PyObject_CallNoArgs(method.get()));
  if (!capsule) return nullptr;
  auto* stream = static_cast<ArrowArrayStream*>(
      PyCapsule_GetPointer(capsule.get(), kCapsuleName<ArrowArrayStream>));
  if (stream == nullptr) return nullptr;
  return read_whole_stream(stream, bound);
}

namespace {

// Whether `schema` has children more than `levels` below it; the walk itself stops there, so a
// type nested without bound costs no more than the bound.
bool nests_deeper(const ArrowSchema& schema, int levels) {
  const bool has_children = schema.n_children > 0 || schema.dictionary != nullptr;
  if (!has_children) return false;
  if (levels == 0) return true;
  for (int64_t i = 0; i < schema.n_children; ++i) {
    if (schema.children[i] != nullptr && nests_deeper(*schema.children[i], levels - 1)) {
      return true;
    }
  }
  return schema.dictionary != nullptr && nests_deeper(*schema.dictionary, levels - 1);
}

// The first column of the stream's schema that nests past the bound.
std::optional<std::string> column_past_bound(ArrowArrayStream* stream, int levels) {
  ArrowSchema schema{};
  if (stream->get_schema(stream, &schema) != 0) return std::nullopt;  // the import reports it
  std::optional<std::string> found;
  for (int64_t i = 0; i < schema.n_children && !found; ++i) {
    const ArrowSchema* column = schema.children[i];
    if (column != nullptr && nests_deeper(*column, levels)) {
      found = column->name != nullptr ? column->name : "";
    }
  }
  if (schema.release != nullptr) schema.release(&schema);
  return found;
}

// What the producer of a stream said when it failed. A pyarrow reader reports its source's
// failure as a status text, led by the name of the status kind and followed by the Python
// traceback it met: the words between are the source's own.
std::string producer_words(const arrow::Status& status) {
  std::string text = status.message();
  for (const auto code :
       {arrow::StatusCode::Invalid, arrow::StatusCode::TypeError, arrow::StatusCode::IOError,
        arrow::StatusCode::KeyError, arrow::StatusCode::IndexError,
        arrow::StatusCode::CapacityError, arrow::StatusCode::UnknownError,
        arrow::StatusCode::NotImplemented, arrow::StatusCode::SerializationError}) {
    const std::string lead = arrow::Status(code, "").CodeAsString() + ": ";
    if (text.starts_with(lead)) {
      text.erase(0, lead.size());
      break;
    }
  }
  if (const auto detail = text.find(". Detail: Python exception: "); detail != std::string::npos) {
    text.erase(detail);
  }
  return text;
}

// Moves the stream out of `stream` and reads all of it without the interpreter lock.
std::shared_ptr<arrow::Table> read_whole_stream(ArrowArrayStream* stream,
                                                const NestingBound* bound) {
  if (bound != nullptr) {
    if (auto column = column_past_bound(stream, bound->levels)) {
      stream->release(stream);
      stream->release = nullptr;
      raise_engine_error(bound->refuse(*column));
      return nullptr;
    }
  }
  std::shared_ptr<arrow::Table> table;
  arrow::Status st;
  const LockLendingStep lends;
  Py_BEGIN_ALLOW_THREADS
  auto reader = arrow::ImportRecordBatchReader(stream);
  if (reader.ok()) {
    auto read = (*reader)->ToTable();
    if (read.ok()) {
      table = *read;
    } else {
      st = read.status();
    }
  } else {
    st = reader.status();
  }
  Py_END_ALLOW_THREADS
  if (!st.ok()) {
    PyErr_SetString(PyExc_ValueError, producer_words(st).c_str());
    return nullptr;
  }
  return table;
}

}  // namespace

}  // namespace kw::bindings
