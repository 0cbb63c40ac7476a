/*
 * Wraps a native invocation descriptor in a read-only Python object. The prepare methods hand
 * their result to prepared_descriptor_to_py, which raises the error or moves the descriptor into a
 * new object; the getters and repr then read that stored value and build a fresh Python object on
 * each access. All of it needs the interpreter lock.
 */
#include "bindings/analyst/invocation_descriptor_object.h"

#include "bindings/module/errors.h"
#include "contract/hashing/sha256.h"

namespace kw::bindings {

namespace {

using DescriptorObject = NativeObject<invocation::InvocationDescriptor>;

const invocation::InvocationDescriptor& descriptor_of(PyObject* self) {
  return native_of<invocation::InvocationDescriptor>(self)->value;
}

// The length is passed explicitly, so the view need not end in a null character. The bytes must be
// UTF-8; on failure the result is null with the Python error set.
PyObject* text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

PyObject* get_verb(PyObject* self, void*) { return text(family_verb(descriptor_of(self).verb)); }

PyObject* get_algorithm(PyObject* self, void*) {
  const auto& d = descriptor_of(self);
  // The verb is passed along with the algorithm because an algorithm id is looked up within its
  // family.
  return text(algorithm_name({d.verb, d.algorithm}));
}

PyObject* get_fingerprint(PyObject* self, void*) {
  return text(digest_hex(descriptor_of(self).fingerprint));
}

PyObject* get_projection_fingerprint(PyObject* self, void*) {
  return text(digest_hex(descriptor_of(self).projection_fingerprint));
}

PyObject* get_canonical_bytes(PyObject* self, void*) {
  const auto& bytes = descriptor_of(self).canonical_bytes;
  // Python gets its own copy, and the explicit size keeps zero bytes inside the encoding.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* repr(PyObject* self) {
  const auto& d = descriptor_of(self);
  // A cluster descriptor for louvain reads InvocationDescriptor(cluster.louvain).
  const std::string out = "InvocationDescriptor(" + std::string(family_verb(d.verb)) + "." +
                          std::string(algorithm_name({d.verb, d.algorithm})) + ")";
  return text(out);
}

// The null setters make every property read-only, so the fingerprints and bytes seen from Python
// stay those of the stored descriptor.
const PyGetSetDef kProperties[] = {
    {"verb", get_verb, nullptr, "The analyst verb: \"rank\", \"cluster\", ...", nullptr},
    {"algorithm", get_algorithm, nullptr, "The catalogued algorithm name.", nullptr},
    {"fingerprint", get_fingerprint, nullptr, "The descriptor fingerprint (hex).", nullptr},
    {"projection_fingerprint", get_projection_fingerprint, nullptr,
     "The fingerprint of the projection it was prepared on (hex).", nullptr},
    {"canonical_bytes", get_canonical_bytes, nullptr, "The canonical encoding (bytes).", nullptr},
};

PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* invocation_descriptor_type() {
  // Static because the type refers to these entries after the call returns. The size and the
  // deallocator must name the same native type that new_native constructs below.
  static const ClassSpec spec{
      "knotwright.InvocationDescriptor",
      "A prepared analyst-verb invocation, identified by its canonical bytes.",
      static_cast<int>(sizeof(DescriptorObject)),
      {},
      kProperties,
      repr,
      nullptr,
      dealloc_native<invocation::InvocationDescriptor>,
  };
  return class_type(spec, g_type);
}

PyObject* invocation_descriptor_to_py(invocation::InvocationDescriptor descriptor) {
  return new_native<invocation::InvocationDescriptor>(invocation_descriptor_type(),
                                                      std::move(descriptor));
}

// Takes the result by value so that the descriptor can be moved, not copied, into the Python
// object.
PyObject* prepared_descriptor_to_py(
    invocation::DescriptorResult<invocation::InvocationDescriptor> descriptor) {
  if (!descriptor) return raise_exception(descriptor_error_to_py_err(descriptor.error()));
  return invocation_descriptor_to_py(std::move(*descriptor));
}

}  // namespace kw::bindings
