/*
 * Defines the two Python handle classes and the read-only access to the native value inside each.
 * Every getter, and the text form, follows one path: cast self to its native object, take a shared
 * borrow, then turn a field into a new Python string. A refused borrow returns null before the
 * value is read. The two type accessors describe their class once and pass it to class_type with a
 * slot of their own.
 */
#include "bindings/write/handles.h"

#include <string>

namespace kw::bindings {

namespace {

// The explicit length keeps embedded zero bytes; bytes that are not valid UTF-8 give null with a
// Python error set.
PyObject* text(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

template <typename Ref>
PyObject* handle_text(PyObject* self) {
  auto* obj = native_of<Ref>(self);
  auto borrow = Borrow::take(obj->borrow, Borrow::Mode::kShared);
  if (!borrow) return nullptr;
  return text(obj->value.to_string());
}

template <typename Ref>
PyObject* get_uuid(PyObject* self, void* /*closure*/) {
  auto* obj = native_of<Ref>(self);
  auto borrow = Borrow::take(obj->borrow, Borrow::Mode::kShared);
  if (!borrow) return nullptr;
  return text(obj->value.uuid.to_string());
}

PyObject* get_label(PyObject* self, void* /*closure*/) {
  auto* obj = native_of<api::NodeRef>(self);
  auto borrow = Borrow::take(obj->borrow, Borrow::Mode::kShared);
  if (!borrow) return nullptr;
  return text(obj->value.label);
}

PyObject* get_rel_type(PyObject* self, void* /*closure*/) {
  auto* obj = native_of<api::EdgeRef>(self);
  auto borrow = Borrow::take(obj->borrow, Borrow::Mode::kShared);
  if (!borrow) return nullptr;
  return text(obj->value.rel_type);
}

// The null setters make the attributes read-only, so assigning to one raises AttributeError.
const PyGetSetDef kNodeProperties[] = {
    {"uuid", get_uuid<api::NodeRef>, nullptr, "Stable public UUID identity.", nullptr},
    {"label", get_label, nullptr, "Primary label metadata (not an identity surrogate).", nullptr},
};

const PyGetSetDef kEdgeProperties[] = {
    {"uuid", get_uuid<api::EdgeRef>, nullptr, "Stable public UUID identity.", nullptr},
    {"rel_type", get_rel_type, nullptr,
     "Relationship-type metadata (not an identity surrogate).", nullptr},
};

PyObject* g_node_handle_type = nullptr;
PyObject* g_edge_handle_type = nullptr;

}  // namespace

PyTypeObject* node_handle_type() {
  // Built on the first call and kept for the life of the process. The size, the getters and the
  // deallocator must all name the same Ref, because each treats the object's memory as
  // NativeObject of that type.
  static const ClassSpec spec{
      "knotwright.NodeHandle",
      "UUID-backed node handle returned by `KnotWright.add_node`.",
      static_cast<int>(sizeof(NodeHandleObject)),
      {},
      kNodeProperties,
      handle_text<api::NodeRef>,
      nullptr,
      dealloc_native<api::NodeRef>,
  };
  return class_type(spec, g_node_handle_type);
}

PyTypeObject* edge_handle_type() {
  static const ClassSpec spec{
      "knotwright.EdgeHandle",
      "UUID-backed edge handle returned by `KnotWright.add_edge`.",
      static_cast<int>(sizeof(EdgeHandleObject)),
      {},
      kEdgeProperties,
      handle_text<api::EdgeRef>,
      nullptr,
      dealloc_native<api::EdgeRef>,
  };
  return class_type(spec, g_edge_handle_type);
}

}  // namespace kw::bindings
