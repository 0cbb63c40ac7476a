// The recorded invocation of `KnotWright`: one descriptor dispatched as a recorded run.
#include <optional>
#include <string>

#include <arrow/api.h>

#include "api/knowledge/recorded_invocation.h"
#include "bindings/module/args.h"
#include "bindings/engine/cancellation.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/analyst/invocation_descriptor_object.h"
#include "bindings/knowledge/recorded_result_object.h"
#include "bindings/values/value_conversion.h"

namespace kw::bindings {

namespace {

// The slots run from operation_uuid at 0 to cancellation at 4. The method below reads them by
// number and not in this order, so an entry moved here needs its number changed there too.
constexpr KeywordParameter kRecordedKeywords[] = {{"operation_uuid", true},
                                                  {"run_uuid", true},
                                                  {"descriptor", true},
                                                  {"actor_uuid"},
                                                  {"cancellation"}};
constexpr ParameterTable kRecordedTable{"KnotWright", "invoke_recorded", {}, 0,
                                        kRecordedKeywords, false};

// Unlike the plain reads, this call answers with a result object that pairs the run's UUID with
// its table, so it unpacks the engine's result itself.
PyObject* invoke_recorded(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kRecordedTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // The type check has to come before native_of further down, which reads the object as an
    // InvocationDescriptor.
    PyObject* descriptor = downcast_argument(bound->get(2), invocation_descriptor_type(),
                                             "InvocationDescriptor", "descriptor");
    if (descriptor == nullptr) return nullptr;
    // The token has two levels: an empty outer value means the argument was rejected, while the
    // value inside it is what goes into the request.
    auto token = cancellation_argument(bound->get_optional(4), "cancellation");
    if (!token || !ensure_engine_open(*call)) return nullptr;

    api::RecordedInvocationRequest request;
    // UUIDs are parsed in the order operation, actor, run. When both actor_uuid and run_uuid are
    // bad, the actor's error is the one raised.
    auto operation_uuid = py_to_canonical_uuid(bound->get(0));
    if (!operation_uuid) return raise_engine_error(operation_uuid.error());
    request.operation_uuid = *operation_uuid;
    // Without an actor the request keeps its default actor_uuid.
    if (PyObject* actor = bound->get_optional(3)) {
      auto actor_uuid = py_to_canonical_uuid(actor);
      if (!actor_uuid) return raise_engine_error(actor_uuid.error());
      request.actor_uuid = *actor_uuid;
    }
    auto run_uuid = py_to_canonical_uuid(bound->get(1));
    if (!run_uuid) return raise_engine_error(run_uuid.error());
    request.run_uuid = *run_uuid;
    // The token is moved out here and must not be read afterwards.
    request.cancellation = std::move(*token);
    request.descriptor = native_of<invocation::InvocationDescriptor>(descriptor)->value;

    // The one engine serves as both the registry and the dispatch engine.
    const api::KnotWright& engine = call->engine();
    auto recorded =
        without_interpreter_lock([&] { return api::invoke_recorded(engine, engine, request); });
    // The error must be raised before anything is read through recorded, which holds a value only
    // on success.
    if (!recorded) return raise_engine_error(recorded.error());
    // The single result batch is wrapped in a one-element list, and its own schema is passed
    // beside it. steal takes over the new reference, so the table is released on every later path
    // unless it is moved on.
    PyRef table = PyRef::steal(
        batches_to_pyarrow_table(recorded->result->schema(), {recorded->result}));
    if (!table) return nullptr;
    return recorded_algorithm_result_to_py(recorded->run_uuid.to_string(), std::move(table));
  });
}

const PyMethodDef kRecordedMethods[] = {
    {"invoke_recorded", as_py_cfunction(invoke_recorded), METH_FASTCALL | METH_KEYWORDS,
     "invoke_recorded($self, *, operation_uuid, run_uuid, descriptor, actor_uuid=None, "
     "cancellation=None)\n--\n\n"
     "Durably record a run lifecycle around the unchanged descriptor dispatch."},
};

}  // namespace

std::span<const PyMethodDef> engine_recorded_methods() { return kRecordedMethods; }

}  // namespace kw::bindings
