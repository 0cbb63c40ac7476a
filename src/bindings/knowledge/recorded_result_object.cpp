/*
 * Wraps a run's UUID text and its result in a Python object with two read-only properties. The
 * factory function moves both values into the native part, from which the getters build a new
 * string or share the stored result.
 */
#include "bindings/knowledge/recorded_result_object.h"

namespace kw::bindings {

namespace {

struct RecordedResult {
  std::string run_uuid;
  PyRef result;
};

using RecordedResultObject = NativeObject<RecordedResult>;

const RecordedResult& result_of(PyObject* self) { return native_of<RecordedResult>(self)->value; }

PyObject* get_run_uuid(PyObject* self, void*) {
  const std::string& text = result_of(self).run_uuid;
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_result(PyObject* self, void*) {
  PyObject* result = result_of(self).result.get();
  // The wrapper keeps its own reference, so the caller needs a new one; otherwise the caller's
  // release would take away the wrapper's.
  Py_INCREF(result);
  return result;
}

const PyGetSetDef kProperties[] = {
    {"run_uuid", get_run_uuid, nullptr, "The recorded run's UUID (canonical text).", nullptr},
    {"result", get_result, nullptr, "The algorithm's result as a `pyarrow.Table`.", nullptr},
};

PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* recorded_algorithm_result_type() {
  // Object size and deallocator must name the same native type that the factory below creates.
  static const ClassSpec spec{
      "knotwright.RecordedAlgorithmResult",
      "The result of one first-time recorded algorithm dispatch.",
      static_cast<int>(sizeof(RecordedResultObject)),
      {},
      kProperties,
      nullptr,
      nullptr,
      dealloc_native<RecordedResult>,
  };
  return class_type(spec, g_type);
}

PyObject* recorded_algorithm_result_to_py(std::string run_uuid, PyRef result) {
  return new_native<RecordedResult>(recorded_algorithm_result_type(),
                                    RecordedResult{std::move(run_uuid), std::move(result)});
}

}  // namespace kw::bindings
