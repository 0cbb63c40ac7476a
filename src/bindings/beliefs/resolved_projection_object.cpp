/*
 * Exposes a resolved belief projection and the outcome of a recorded run on it as read-only Python
 * objects. Each object wraps a native value: getters convert its fields on each access, and the
 * type functions describe the classes. A projection also carries a private engine object, to which
 * its prepare methods pass their calls, four of them untouched and the analyze one after settling
 * its direction flag. The conversion functions at the end create the objects, and
 * projection_argument takes the shared projection back out of one for the engine's methods.
 */
#include "bindings/beliefs/resolved_projection_object.h"

#include <string_view>
#include <utility>

#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "contract/hashing/sha256.h"

namespace kw::bindings {

namespace {

// Both members are set together when the Python object is made. The projection is const and
// shared, so engine calls can hold it beyond the life of this object.
struct ProjectionHold {
  std::shared_ptr<const api::ResolvedBeliefProjection> projection;
  // A `KnotWright` over the projection's engine, never handed out: the prepare methods go
  // through its own methods, so they parse their arguments exactly as the engine's do.
  PyRef engine;
};

using ProjectionObject = NativeObject<ProjectionHold>;

// Does not check the type of self, so it is only for functions installed on the projection class.
// The reference is valid while self is alive.
const api::ResolvedBeliefProjection& projection_of(PyObject* self) {
  return *native_of<ProjectionHold>(self)->value.projection;
}

// Passes the length explicitly, so the string is not cut at a zero byte. Returns a new reference,
// or null with an error set.
PyObject* text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* hex(const Sha256Digest& digest) { return text(digest_hex(digest)); }

PyObject* get_source_generation_uuid(PyObject* self, void*) {
  return text(projection_of(self).source_generation_uuid.to_string());
}
PyObject* get_transaction_cutoff(PyObject* self, void*) {
  return PyLong_FromLongLong(projection_of(self).transaction_cutoff);
}
PyObject* get_valid_time(PyObject* self, void*) {
  const auto& valid_time = projection_of(self).valid_time;
  // Tests whether a value is present, not whether it is nonzero: a valid time of 0 comes back as 0
  // and only a missing one as None.
  if (!valid_time) Py_RETURN_NONE;
  return PyLong_FromLongLong(*valid_time);
}
PyObject* get_policy_bytes(PyObject* self, void*) {
  const auto& bytes = projection_of(self).policy_bytes;
  // Python gets its own copy of the bytes, which stays valid after the projection is gone.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}
PyObject* get_policy_fingerprint(PyObject* self, void*) {
  return hex(projection_of(self).policy_fingerprint);
}
PyObject* get_snapshot_fingerprint(PyObject* self, void*) {
  return hex(projection_of(self).snapshot_fingerprint);
}
PyObject* get_graph_content_fingerprint(PyObject* self, void*) {
  return hex(projection_of(self).graph_content_fingerprint);
}
PyObject* get_valid_time_fingerprint(PyObject* self, void*) {
  const auto& fingerprint = projection_of(self).valid_time_fingerprint;
  if (!fingerprint) Py_RETURN_NONE;
  return hex(*fingerprint);
}
PyObject* get_source_record_uuids(PyObject* self, void*) {
  const auto& uuids = projection_of(self).source_record_uuids;
  // The new list has its full length with empty slots, so it must not reach Python code until each
  // slot is filled.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(uuids.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < uuids.size(); ++i) {
    PyObject* item = text(uuids[i].to_string());
    // Returning early is fine with a half-filled list: PyRef drops it, and a list may be freed
    // with empty slots.
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to item, so item is not released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The null after each getter is the missing setter, which makes the property read-only.
const PyGetSetDef kProjectionProperties[] = {
    {"source_generation_uuid", get_source_generation_uuid, nullptr,
     "The generation the projection was resolved from (canonical UUID text).", nullptr},
    {"transaction_cutoff", get_transaction_cutoff, nullptr,
     "The snapshot's cutoff, microseconds since the Unix epoch.", nullptr},
    {"valid_time", get_valid_time, nullptr, "The valid time judged at, or None.", nullptr},
    {"policy_bytes", get_policy_bytes, nullptr, "The canonical bytes of the status policy.",
     nullptr},
    {"policy_fingerprint", get_policy_fingerprint, nullptr, "64 hex digits.", nullptr},
    {"snapshot_fingerprint", get_snapshot_fingerprint, nullptr, "64 hex digits.", nullptr},
    {"graph_content_fingerprint", get_graph_content_fingerprint, nullptr,
     "64 hex digits over the projected graph.", nullptr},
    {"valid_time_fingerprint", get_valid_time_fingerprint, nullptr, "64 hex digits, or None.",
     nullptr},
    {"source_record_uuids", get_source_record_uuids, nullptr,
     "The records the beliefs rest on, ascending (canonical UUID texts).", nullptr},
};

// The call handed on, unchanged, to the same-named method of the projection's engine.
template <const char* kName>
PyObject* forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The name is a template argument, so each prepare method gets its own C function with the plain
  // signature CPython expects. Arguments are not examined here; the engine's method parses them
  // and raises its own errors.
  PyObject* engine = native_of<ProjectionHold>(self)->value.engine.get();
  PyRef method = PyRef::steal(PyObject_GetAttrString(engine, kName));
  if (!method) return nullptr;
  PyRef positional = PyRef::steal(PyTuple_New(nargs));
  if (!positional) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    // PyTuple_SetItem takes over a reference, while args only lends them, so each one is raised
    // first.
    Py_INCREF(args[i]);
    PyTuple_SetItem(positional.get(), i, args[i]);
  }
  PyRef keywords;
  if (kwnames != nullptr && PyTuple_Size(kwnames) > 0) {
    keywords = PyRef::steal(PyDict_New());
    if (!keywords) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_Size(kwnames); ++i) {
      // Keyword values follow the positional ones in args. With one positional argument and the
      // keywords by and via, nargs is 1, so by is args[1] and via is args[2]. The dict takes its
      // own references.
      if (PyDict_SetItem(keywords.get(), PyTuple_GetItem(kwnames, i), args[nargs + i]) < 0) {
        return nullptr;
      }
    }
  }
  // Without keywords the PyRef is empty and passes null, which PyObject_Call accepts.
  return PyObject_Call(method.get(), positional.get(), keywords.get());
}

// Named arrays are needed because a string literal cannot be a template argument. The same names
// serve as the method names in kProjectionMethods, so both sides stay equal.
constexpr char kRank[] = "prepare_rank_invocation";
constexpr char kCluster[] = "prepare_cluster_invocation";
constexpr char kPaths[] = "prepare_paths_invocation";
constexpr char kAnalyze[] = "prepare_analyze_invocation";
constexpr char kSimilar[] = "prepare_similar_invocation";

// The analyze preparation here has the signature of the other families' preparations:
// `directed=True` and no embedding settings. It binds its own arguments, then hands them on to
// the engine's method with `directed` always given, so the member's own default never applies.
constexpr std::string_view kAnalyzePositional[] = {"label"};
// Slot 0 is the positional label, so each keyword's slot is its index here plus one: by is 1, via
// 2, directed 3 and k 6.
constexpr KeywordParameter kAnalyzeKeywords[] = {
    {"by", true}, {"via"}, {"directed"}, {"weight"}, {"partition_property"}, {"k"}};
constexpr ParameterTable kAnalyzeTable{"ResolvedBeliefProjection", kAnalyze, kAnalyzePositional,
                                       0, kAnalyzeKeywords, false};
// Must follow the place of directed in kAnalyzeKeywords: index 2 there, plus one for label.
constexpr size_t kDirectedSlot = 3;

// Binds against its own table, so an argument outside this signature is refused here rather than
// by the engine. The arguments are then rebuilt as a tuple and a dict for the engine's method.
PyObject* prepare_analyze(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kAnalyzeTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    bool directed = true;
    if (PyObject* flag = bound->get(kDirectedSlot)) {
      const auto value = extract_bool_argument(flag, "directed");
      if (!value) return nullptr;
      directed = *value;
    }
    PyObject* engine = native_of<ProjectionHold>(self)->value.engine.get();
    PyRef method = PyRef::steal(PyObject_GetAttrString(engine, kAnalyze));
    if (!method) return nullptr;
    PyObject* label = bound->get(0);
    // An omitted label gives an empty tuple, leaving the engine's method to apply its own default.
    PyRef positional = PyRef::steal(label == nullptr ? PyTuple_New(0) : PyTuple_Pack(1, label));
    PyRef keywords = PyRef::steal(PyDict_New());
    if (!positional || !keywords) return nullptr;
    for (size_t slot = 1; slot < kAnalyzeTable.slot_count(); ++slot) {
      // The direction flag is replaced by the settled bool, so it is present even when the caller
      // left it out. These are borrowed references, and the dict takes its own.
      PyObject* value = slot == kDirectedSlot ? (directed ? Py_True : Py_False) : bound->get(slot);
      // Omitted arguments are left out of the call rather than sent as None, so the engine's
      // defaults apply to them.
      if (value == nullptr) continue;
      // Slot 4, for example, is kAnalyzeKeywords[3], which is weight.
      const std::string_view name = kAnalyzeKeywords[slot - 1].name;
      PyRef key = PyRef::steal(
          PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
      if (!key || PyDict_SetItem(keywords.get(), key.get(), value) < 0) return nullptr;
    }
    return PyObject_Call(method.get(), positional.get(), keywords.get());
  });
}

// For the four forwarded methods the signature text is documentation only, since the engine's
// method does the parsing. For analyze it has to agree with kAnalyzeTable.
const PyMethodDef kProjectionMethods[] = {
    {kRank, as_py_cfunction(forward<kRank>), METH_FASTCALL | METH_KEYWORDS,
     "prepare_rank_invocation($self, label, *, by, via=None, directed=True)\n--\n\n"
     "The `InvocationDescriptor` of a rank call over the projected graph; runs nothing."},
    {kCluster, as_py_cfunction(forward<kCluster>), METH_FASTCALL | METH_KEYWORDS,
     "prepare_cluster_invocation($self, label, *, by, vector_property=None, via=None, "
     "directed=False)\n--\n\n"
     "The `InvocationDescriptor` of a cluster call over the projected graph; runs nothing."},
    {kPaths, as_py_cfunction(forward<kPaths>), METH_FASTCALL | METH_KEYWORDS,
     "prepare_paths_invocation($self, source=None, target=None, *, by, via=None, directed=True, "
     "k=1, weight=None, capacity_property=None, cost_property=None, heuristic=None, "
     "walk_length=None, seed=None, terminal_uuids=None, prize_property=None)\n--\n\n"
     "The `InvocationDescriptor` of a paths call over the projected graph; runs nothing."},
    {kAnalyze, as_py_cfunction(prepare_analyze), METH_FASTCALL | METH_KEYWORDS,
     "prepare_analyze_invocation($self, label=None, *, by, via=None, directed=True, weight=None, "
     "partition_property=None, k=None)\n--\n\n"
     "The `InvocationDescriptor` of an analyze call over the projected graph; runs nothing."},
    {kSimilar, as_py_cfunction(forward<kSimilar>), METH_FASTCALL | METH_KEYWORDS,
     "prepare_similar_invocation($self, label, *, by, k=10, vector_property=None, via=None)"
     "\n--\n\n"
     "The `InvocationDescriptor` of a similar call over the projected graph; runs nothing."},
};

PyObject* g_projection_type = nullptr;

// ---- ResolvedRecordedAlgorithmResult ---------------------------------------------------------

using ResultObject = NativeObject<ResolvedRecordedFields>;

const ResolvedRecordedFields& fields_of(PyObject* self) {
  return native_of<ResolvedRecordedFields>(self)->value;
}

// A getter must return a reference the caller owns, so the count is raised for None as well as for
// the stored object.
PyObject* object_or_none(const PyRef& ref) {
  PyObject* obj = ref ? ref.get() : Py_None;
  Py_INCREF(obj);
  return obj;
}

PyObject* get_run_uuid(PyObject* self, void*) { return text(fields_of(self).run_uuid); }
PyObject* get_attachment_uuid(PyObject* self, void*) {
  return text(fields_of(self).attachment_uuid);
}
PyObject* get_attachment_error_code(PyObject* self, void*) {
  const auto& code = fields_of(self).attachment_error_code;
  if (!code) Py_RETURN_NONE;
  return text(*code);
}
PyObject* get_result(PyObject* self, void*) { return object_or_none(fields_of(self).result); }
PyObject* get_attachment_state(PyObject* self, void*) {
  // The state comes from whether an attachment row is held, not from the error code, so it agrees
  // with the attachment property.
  return PyUnicode_FromString(fields_of(self).attachment ? "attached" : "attachment_failed");
}
PyObject* get_attachment(PyObject* self, void*) {
  return object_or_none(fields_of(self).attachment);
}

const PyGetSetDef kResultProperties[] = {
    {"run_uuid", get_run_uuid, nullptr, "The recorded run's UUID (canonical text).", nullptr},
    {"attachment_uuid", get_attachment_uuid, nullptr, "The attachment's UUID (canonical text).",
     nullptr},
    {"attachment_error_code", get_attachment_error_code, nullptr,
     "The stable code of a failed attachment, or None.", nullptr},
    {"result", get_result, nullptr, "The algorithm's result as a `pyarrow.Table`.", nullptr},
    {"attachment_state", get_attachment_state, nullptr, "\"attached\" or \"attachment_failed\".",
     nullptr},
    {"attachment", get_attachment, nullptr,
     "The attachment row as a `pyarrow.Table`, or None when it failed.", nullptr},
};

PyObject* g_result_type = nullptr;

}  // namespace

PyTypeObject* resolved_belief_projection_type() {
  // The size, the deallocator and the type given to new_native must all name the same held type,
  // since native_of reads the object by that layout. The spec is static and is built on the first
  // call.
  static const ClassSpec spec{
      "knotwright.ResolvedBeliefProjection",
      "A graph-only projection of what counts as believed under an explicit policy.",
      static_cast<int>(sizeof(ProjectionObject)),
      {kProjectionMethods},
      kProjectionProperties,
      nullptr,
      nullptr,
      dealloc_native<ProjectionHold>,
  };
  return class_type(spec, g_projection_type);
}

PyTypeObject* resolved_recorded_result_type() {
  // This class has properties but no methods; its values are fixed when the object is made.
  static const ClassSpec spec{
      "knotwright.ResolvedRecordedAlgorithmResult",
      "A recorded run on a resolved belief projection and the outcome of its attachment.",
      static_cast<int>(sizeof(ResultObject)),
      {},
      kResultProperties,
      nullptr,
      nullptr,
      dealloc_native<ResolvedRecordedFields>,
  };
  return class_type(spec, g_result_type);
}

PyObject* resolved_projection_to_py(
    std::shared_ptr<const api::ResolvedBeliefProjection> projection) {
  // The clone is made while projection is still held here; the pointer is moved only in the last
  // step. The projection must not be null, as it is dereferenced at once. If the engine object
  // cannot be made, the Python error is passed on.
  PyRef engine = PyRef::steal(new_native<EngineState>(
      knotwright_type(), projection->engine->clone(), std::nullopt));
  if (!engine) return nullptr;
  return new_native<ProjectionHold>(resolved_belief_projection_type(),
                                    ProjectionHold{std::move(projection), std::move(engine)});
}

std::optional<std::shared_ptr<const api::ResolvedBeliefProjection>> projection_argument(
    PyObject* obj, std::string_view name) {
  PyObject* checked = downcast_argument(obj, resolved_belief_projection_type(),
                                        "ResolvedBeliefProjection", name);
  if (checked == nullptr) return std::nullopt;
  // Returns a copy of the shared pointer, so the caller can release the interpreter lock and keep
  // using the projection without holding the Python object.
  return native_of<ProjectionHold>(checked)->value.projection;
}

PyObject* resolved_recorded_result_to_py(ResolvedRecordedFields fields) {
  // The fields are taken by value and moved in, so the new object becomes the owner of the two
  // tables.
  return new_native<ResolvedRecordedFields>(resolved_recorded_result_type(), std::move(fields));
}

}  // namespace kw::bindings
