#include "bindings/module/py_class.h"

#include <string>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"

namespace kw::bindings {

PyTypeObject* class_type(const ClassSpec& spec, PyObject*& cache) {
  if (cache != nullptr) return reinterpret_cast<PyTypeObject*>(cache);
  // The tables must outlive the type, which lives for the process.
  static std::vector<std::vector<PyMethodDef>> method_tables;
  static std::vector<std::vector<PyGetSetDef>> property_tables;
  std::vector<PyMethodDef>& methods = method_tables.emplace_back();
  for (std::span<const PyMethodDef> family : spec.method_families) {
    methods.insert(methods.end(), family.begin(), family.end());
  }
  methods.push_back({nullptr, nullptr, 0, nullptr});
  std::vector<PyGetSetDef>& properties = property_tables.emplace_back(
      spec.properties.begin(), spec.properties.end());
  properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({Py_tp_methods, methods.data()});
  slots.push_back({Py_tp_getset, properties.data()});
  if (spec.repr != nullptr) {
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
    slots.push_back({Py_tp_str, reinterpret_cast<void*>(spec.repr)});
  }
  if (spec.constructor != nullptr) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  }
  if (spec.dealloc != nullptr) {
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  }
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (spec.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{spec.name, spec.basic_size, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return nullptr;
  cache = type;  // kept for the process
  return reinterpret_cast<PyTypeObject*>(type);
}

int module_add(PyObject* module, const char* name, PyObject* object) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    set_not_instance_error(all.get(), "PyList");
    return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, object);
}

void release_native_memory(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

void report_unraisable_release() {
  set_panic_from_current_exception();
  PyErr_WriteUnraisable(nullptr);
}

}  // namespace kw::bindings
