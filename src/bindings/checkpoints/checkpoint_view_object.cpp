/*
 * Exposes an opened checkpoint view to Python as an object whose reads run without the interpreter
 * lock. The reading methods first go through borrow_view, which checks type and process and takes
 * a shared borrow, then call the api layer and convert its result to a pyarrow table or a dict.
 * The UUID properties and the repr read the stored record directly, with no borrow and no process
 * check, so they still answer in a forked child. Failures leave as a null return with a Python
 * error set; the reading methods also turn C++ exceptions into one.
 */
#include "bindings/checkpoints/checkpoint_view_object.h"

#include <unistd.h>

#include <utility>

#include "api/engine/engine_runtime.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/value_conversion.h"

namespace kw::bindings {

namespace {

struct ViewState {
  explicit ViewState(api::CheckpointView opened) : view(std::move(opened)) {}
  api::CheckpointView view;
  // A forked child inherits the view but not the workers of the engine it reads through.
  const pid_t opener = ::getpid();
};

using ViewObject = NativeObject<ViewState>;

constexpr std::string_view kExecutePositional[] = {"query"};
constexpr ParameterTable kExecuteTable{"CheckpointView", "execute", kExecutePositional, 1, {},
                                       false};

// The view has no closed state: every call only borrows it shared, so threads may share one.
std::optional<Borrow> borrow_view(PyObject* self) {
  // The type check has to come first, because native_of below reads the object as a ViewObject.
  if (downcast(self, checkpoint_view_type(), "CheckpointView") == nullptr) return std::nullopt;
  auto* object = native_of<ViewState>(self);
  // A view opened in process 100 and used in its forked child 101 stops here with an engine error,
  // before a borrow is taken.
  if (object->value.opener != ::getpid()) {
    raise_engine_error(api::engine_of_parent_process());
    return std::nullopt;
  }
  return Borrow::take(object->borrow, Borrow::Mode::kShared);
}

// Checks neither type nor process. The reference points into the Python object, so it is good only
// while `self` is alive.
const api::CheckpointView& view_of(PyObject* self) {
  return native_of<ViewState>(self)->value.view;
}

PyObject* uuid_text(const Uuid& uuid) {
  const std::string text = uuid.to_string();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kExecuteTable, args, nargs, kwnames);
    // nargs counts positional arguments without `self`, so execute(query, params) gives 2 and gets
    // the note. Parameters passed by keyword leave nargs at 1 and keep the plain binding error.
    if (!bound) {
      // KnotWright.execute takes parameters beside the statement; a view takes none.
      note_current_error_if([&] { return nargs == 2; },
                            "A checkpoint view's execute takes the statement alone, without "
                            "parameters: write the values into it as literals.");
      return nullptr;
    }
    auto borrow = borrow_view(self);
    if (!borrow) return nullptr;
    auto query = extract_string_argument(bound->get(0), "query");
    if (!query) return nullptr;
    // An owned copy, made while the lock is held: the query runs on it without the lock, and
    // raise_query_error gets the same text afterwards.
    const std::string text(*query);
    const api::CheckpointView& view = view_of(self);
    auto result = without_interpreter_lock([&] { return api::checkpoint_view_execute(view, text); });
    if (!result) return raise_query_error(result.error(), text);
    return batches_to_pyarrow_table(result->schema, result->batches);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* project_capabilities(PyObject* self, PyObject* /*unused*/) {
  try {
    auto borrow = borrow_view(self);
    if (!borrow) return nullptr;
    const api::CheckpointView& view = view_of(self);
    auto table =
        without_interpreter_lock([&] { return api::checkpoint_view_project_capabilities(view); });
    // Takes the whole result, success or failure, so there is no error branch here as there is in
    // execute.
    return verb_result_to_table(table);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* inspect_adjacency(PyObject* self, PyObject* /*unused*/) {
  try {
    auto borrow = borrow_view(self);
    if (!borrow) return nullptr;
    const api::CheckpointView& view = view_of(self);
    auto report =
        without_interpreter_lock([&] { return api::checkpoint_view_inspect_adjacency(view); });
    if (!report) return raise_engine_error(report.error());
    return adjacency_report_to_py_dict(*report);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* get_checkpoint_uuid(PyObject* self, void*) {
  return uuid_text(view_of(self).record.checkpoint_uuid);
}

PyObject* get_generation_uuid(PyObject* self, void*) {
  return uuid_text(view_of(self).record.generation_uuid);
}

PyObject* repr(PyObject* self) {
  const auto& record = view_of(self).record;
  const std::string out = "CheckpointView(checkpoint_uuid=" + record.checkpoint_uuid.to_string() +
                          ", generation_uuid=" + record.generation_uuid.to_string() + ")";
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

const PyMethodDef kMethods[] = {
    {"execute", as_py_cfunction(execute), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, query)\n--\n\nExecute one read-only Cypher query and return a "
     "`pyarrow.Table`.\n\nIt takes no parameters: the values go into the statement as "
     "literals."},
    {"project_capabilities", as_py_cfunction(project_capabilities), METH_NOARGS,
     "project_capabilities($self)\n--\n\nReturn pinned project capabilities as a "
     "`pyarrow.Table`."},
    {"inspect_adjacency", as_py_cfunction(inspect_adjacency), METH_NOARGS,
     "inspect_adjacency($self)\n--\n\nInspect adjacency freshness from the pinned generation."},
};

// The null setters make both properties read-only: assigning to one raises AttributeError in
// Python.
const PyGetSetDef kProperties[] = {
    {"checkpoint_uuid", get_checkpoint_uuid, nullptr, "Stable UUID of the named checkpoint.",
     nullptr},
    {"generation_uuid", get_generation_uuid, nullptr,
     "UUID of the immutable generation pinned by this view.", nullptr},
};

PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* checkpoint_view_type() {
  // Built once, on the first call. The size and the deallocator must both belong to ViewState,
  // since Python allocates by the one and destroys by the other.
  static const ClassSpec spec{
      "knotwright.CheckpointView",
      "Read-only native facade pinned to one checkpoint generation.",
      static_cast<int>(sizeof(ViewObject)),
      {kMethods},
      kProperties,
      repr,
      nullptr,
      dealloc_native<ViewState>,
  };
  return class_type(spec, g_type);
}

PyObject* checkpoint_view_to_py(api::CheckpointView view) {
  // ViewState is constructed in this call, so the process that runs it is recorded as the opener.
  return new_native<ViewState>(checkpoint_view_type(), std::move(view));
}

}  // namespace kw::bindings
