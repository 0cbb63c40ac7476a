/*
 * Builds the module's Python classes as heap types and records what is added to the module in
 * `__all__`. `class_type` answers from the caller's cache first, then from the adopted classes,
 * and only then builds a type from the spec. Because the cache wins, `adopt_module_classes` must
 * run before the first request for a class whose loaded object is to be used. The adopted map and
 * the static tables have no lock of their own, so callers must hold the interpreter lock, which
 * the C API calls here need anyway.
 */
#include "bindings/module/py_class.h"

#include <map>
#include <string>
#include <string_view>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"

namespace kw::bindings {

namespace {

// Classes of the loaded module taken as this copy's own, by qualified name.
std::map<std::string, PyObject*, std::less<>>& adopted_classes() {
  static std::map<std::string, PyObject*, std::less<>> classes;
  return classes;
}

}  // namespace

int adopt_module_classes(PyObject* module) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) return -1;
  PyRef names = PyRef::steal(PySequence_List(all.get()));
  if (!names) return -1;
  for (Py_ssize_t i = 0; i < PyList_Size(names.get()); ++i) {
    PyObject* name = PyList_GetItem(names.get(), i);
    const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
    if (text == nullptr) return -1;
    PyObject* value = PyObject_GetAttr(module, name);
    if (value == nullptr) return -1;
    // `__all__` may also list functions or constants; only types are adopted, and the new
    // reference to anything else is given back.
    if (!PyType_Check(value)) {
      Py_DECREF(value);
      continue;
    }
    // Kept for the life of the process, like a class made here.
    adopted_classes().emplace("knotwright." + std::string(text), value);
  }
  return 0;
}

PyTypeObject* class_type(const ClassSpec& spec, PyObject*& cache) {
  if (cache != nullptr) return reinterpret_cast<PyTypeObject*>(cache);
  // The spec's name is the full one, the same key adoption builds: "knotwright." plus the exported
  // "KnotWright" gives "knotwright.KnotWright".
  if (const auto found = adopted_classes().find(std::string_view(spec.name));
      found != adopted_classes().end()) {
    cache = found->second;
    return reinterpret_cast<PyTypeObject*>(cache);
  }
  // The tables must outlive the type, which lives for the process.
  static std::vector<std::vector<PyMethodDef>> method_tables;
  // When an outer vector grows it moves the inner ones, which keep their buffers, so pointers held
  // by types built earlier stay valid.
  static std::vector<std::vector<PyGetSetDef>> property_tables;
  std::vector<PyMethodDef>& methods = method_tables.emplace_back();
  for (std::span<const PyMethodDef> family : spec.method_families) {
    methods.insert(methods.end(), family.begin(), family.end());
  }
  // The families carry no sentinel; without this null entry the interpreter would read past the
  // table.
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
  // Without this flag the type would inherit `object`'s constructor, and Python could make an
  // instance whose native value was never constructed.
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
    // Only a missing `__all__` leads to a new list; an error of another type is passed on.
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
  // The type is read first because `self` is gone after the free, and its reference is dropped
  // last because the free function comes from it.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

void report_unraisable_release() {
  // Called from the catch block of `dealloc_native`, while the C++ exception is still current. A
  // deallocator cannot return an error, so the Python error is written out here instead.
  set_panic_from_current_exception();
  PyErr_WriteUnraisable(nullptr);
}

}  // namespace kw::bindings
