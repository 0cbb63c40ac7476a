// The module's classes: heap types built from one static description per class, native values
// held inside instances, and the module attribute adder that keeps `__all__` in step.
#pragma once

#include <new>
#include <span>
#include <utility>
#include <vector>

#include "bindings/module/args_borrow.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

// One class: what the interpreter needs to build its type. `methods` is the concatenation of
// the class's method families, in order; each family is a span ending without a sentinel.
struct ClassSpec {
  const char* name;  // "knotwright.KnotWright"
  const char* doc;
  int basic_size;
  std::vector<std::span<const PyMethodDef>> method_families;
  std::span<const PyGetSetDef> properties;
  reprfunc repr = nullptr;  // also serves as str
  newfunc constructor = nullptr;  // nullptr: not instantiable from Python
  destructor dealloc = nullptr;
};

// The class's type, built on the first request and kept for the life of the process (borrowed);
// nullptr with a Python error set when the interpreter refuses the type.
PyTypeObject* class_type(const ClassSpec& spec, PyObject*& cache);
// Makes the classes `module` (the loaded `knotwright._knotwright_rs`) exports the ones
// `class_type` hands out, so that another extension linked with this code takes and makes the
// very objects the module does. 0, or -1 with a Python error set.
int adopt_module_classes(PyObject* module);

// Appends `name` to the module's `__all__` (created when absent) and sets the attribute.
int module_add(PyObject* module, const char* name, PyObject* object);

// An instance of a module class: the Python header, the borrow flag and the native value.
template <typename T>
struct NativeObject {
  PyObject_HEAD
  BorrowFlag borrow;
  T value;
};

template <typename T>
NativeObject<T>* native_of(PyObject* self) {
  return reinterpret_cast<NativeObject<T>*>(self);
}

// A new instance of `type` holding `T(args...)`; nullptr with the allocation error set.
template <typename T, typename... Args>
PyObject* new_native(PyTypeObject* type, Args&&... args) {
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = native_of<T>(self);
  ::new (static_cast<void*>(&obj->borrow)) BorrowFlag();
  ::new (static_cast<void*>(&obj->value)) T(std::forward<Args>(args)...);
  return self;
}

// Releases the native value, then the memory and the instance's reference to its type. A C++
// exception escaping the release is reported as unraisable.
void release_native_memory(PyObject* self);
void report_unraisable_release();

template <typename T>
void dealloc_native(PyObject* self) {
  try {
    native_of<T>(self)->value.~T();
  } catch (...) {
    report_unraisable_release();
  }
  release_native_memory(self);
}

}  // namespace kw::bindings
