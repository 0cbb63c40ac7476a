// Replay of prepared invocation descriptors on `KnotWright`.
#include "api/analyst/invocation_dispatch.h"
#include "bindings/module/args.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/analyst/invocation_descriptor_object.h"
#include "bindings/values/value_conversion.h"

#include <arrow/api.h>

namespace kw::bindings {

namespace {

// Replays a prepared request from Python, given either as a descriptor object or as its canonical
// bytes. Both methods bind one argument, borrow the engine, check the argument's type, check that
// the engine is open and then run without the interpreter lock. They meet again in to_table, which
// raises the engine's error or wraps the batch as a table.
constexpr std::string_view kDescriptorPositional[] = {"descriptor"};
constexpr ParameterTable kInvokeTable{"KnotWright", "invoke_descriptor", kDescriptorPositional, 1,
                                      {}, false};
constexpr ParameterTable kInvokeBytesTable{"KnotWright", "invoke_descriptor_bytes",
                                           kDescriptorPositional, 1, {}, false};

// Replay errors are descriptor errors, so they are translated here and not by the
// verb_result_to_table that the verbs use. On success the one batch becomes the whole table, with
// the schema read from that same batch. Call it with the interpreter lock held.
PyObject* to_table(const api::DescriptorBatch& batch) {
  if (!batch) return raise_exception(descriptor_error_to_py_err(batch.error()));
  return batches_to_pyarrow_table((*batch)->schema(), {*batch});
}

PyObject* invoke_descriptor(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kInvokeTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // The downcast comes first because native_of below makes sense only for an object known to be
    // an InvocationDescriptor.
    PyObject* object = downcast_argument(bound->get(0), invocation_descriptor_type(),
                                         "InvocationDescriptor", "descriptor");
    if (object == nullptr) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    // Copied while the lock is still held, so the replay works on its own value and does not read
    // the Python object after the lock is released.
    const invocation::InvocationDescriptor descriptor =
        native_of<invocation::InvocationDescriptor>(object)->value;
    const api::KnotWright& engine = call->engine();
    auto batch =
        without_interpreter_lock([&] { return api::invoke_descriptor(engine, descriptor); });
    return to_table(batch);
  });
}

PyObject* invoke_descriptor_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kInvokeBytesTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // Only the argument's type is checked here. The content goes undecoded to
    // api::invoke_descriptor_bytes, and an error it returns is raised by to_table.
    auto bytes = extract_bytes_argument(bound->get(0), "descriptor");
    if (!bytes) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto batch =
        without_interpreter_lock([&] { return api::invoke_descriptor_bytes(engine, *bytes); });
    return to_table(batch);
  });
}

const PyMethodDef kInvocationMethods[] = {
    {"invoke_descriptor", as_py_cfunction(invoke_descriptor), METH_FASTCALL | METH_KEYWORDS,
     "invoke_descriptor($self, descriptor)\n--\n\n"
     "Run a prepared `InvocationDescriptor` when the graph still presents the projection it was "
     "prepared on; a `pyarrow.Table` as its verb gives. Nothing is written back."},
    {"invoke_descriptor_bytes", as_py_cfunction(invoke_descriptor_bytes),
     METH_FASTCALL | METH_KEYWORDS,
     "invoke_descriptor_bytes($self, descriptor)\n--\n\n"
     "Decode canonical descriptor bytes and run them as `invoke_descriptor` does."},
};

}  // namespace

std::span<const PyMethodDef> engine_invocation_methods() { return kInvocationMethods; }

}  // namespace kw::bindings
