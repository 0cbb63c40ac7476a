// The Python class `KnotWright`: the engine it owns, the closed flag and the entry every method
// goes through (receiver borrow, lifecycle guard). Method families live in files of their own
// and hand their tables to the class here.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <arrow/type_fwd.h>
#include <unistd.h>

#include "api/engine/engine.h"
#include "bindings/module/args_borrow.h"
#include "bindings/module/py_class.h"
#include "contract/algorithm_catalog.h"

namespace kw::api {
class OpenRouterSession;
struct AdjacencyInspection;
struct TextIndexInspection;
}

namespace kw::bindings {

struct EngineState {
  explicit EngineState(api::KnotWright opened, std::optional<std::string> path)
      : engine(std::move(opened)), path_text(std::move(path)) {}
  api::KnotWright engine;
  std::optional<std::string> path_text;  // as given to the constructor
  std::atomic<bool> closed{false};
  // close() came while another call held the object: the last call to end closes it.
  std::atomic<bool> close_requested{false};
  // Replaced whole by a configure that succeeds; dropped, with its credential, on close.
  std::shared_ptr<const api::OpenRouterSession> openrouter_session;
  // A forked child inherits the object but not the process it serves: its project lock, its
  // workers, and for an engine in memory the parent's own folder.
  const pid_t opener = ::getpid();
};

using EngineObject = NativeObject<EngineState>;

PyTypeObject* knotwright_type();

// A method's hold on its receiver for the whole call. Ends with the interpreter lock held; the
// call that ends last after a refused close() closes the object then.
struct EngineCall {
  EngineCall(EngineObject* receiver, Borrow held) : object(receiver), borrow(std::move(held)) {}
  EngineCall(EngineCall&&) noexcept = default;
  EngineCall& operator=(EngineCall&&) = delete;
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;
  ~EngineCall();

  EngineObject* object;
  Borrow borrow;
  EngineState& state() const { return object->value; }
  const api::KnotWright& engine() const { return object->value.engine; }
};

std::optional<EngineCall> borrow_engine(PyObject* self, Borrow::Mode mode = Borrow::Mode::kShared);

// Raises LifecycleError "operation on a closed KnotWright instance" when closed, and another
// LifecycleError in a forked child for an instance its parent opened.
bool ensure_engine_open(const EngineCall& call);

// Method families of `KnotWright`, in member-table order.
std::span<const PyMethodDef> engine_query_methods();
std::span<const PyMethodDef> engine_construction_methods();
std::span<const PyMethodDef> engine_analyst_methods();
std::span<const PyMethodDef> engine_paths_methods();
std::span<const PyMethodDef> engine_cluster_methods();
std::span<const PyMethodDef> engine_similar_methods();
std::span<const PyMethodDef> engine_analyze_methods();
std::span<const PyMethodDef> engine_invocation_methods();
std::span<const PyMethodDef> engine_adjacency_methods();
std::span<const PyMethodDef> engine_capability_methods();
std::span<const PyMethodDef> engine_ontology_methods();
std::span<const PyMethodDef> engine_embedding_methods();
std::span<const PyMethodDef> engine_refresh_methods();
std::span<const PyMethodDef> engine_provider_methods();
std::span<const PyMethodDef> engine_find_methods();
std::span<const PyMethodDef> engine_run_methods();
std::span<const PyMethodDef> engine_assertion_methods();
std::span<const PyMethodDef> engine_evidence_methods();
std::span<const PyMethodDef> engine_reasoning_methods();
std::span<const PyMethodDef> engine_confidence_methods();
std::span<const PyMethodDef> engine_status_methods();
std::span<const PyMethodDef> engine_supersession_methods();
std::span<const PyMethodDef> engine_recorded_methods();
std::span<const PyMethodDef> engine_provenance_methods();
std::span<const PyMethodDef> engine_hypothesis_methods();
std::span<const PyMethodDef> engine_belief_methods();
std::span<const PyMethodDef> engine_checkpoint_methods();
std::span<const PyMethodDef> engine_checkpoint_diff_methods();

// The adjacency report as the dictionary the Python layer presents, its keys in fixed order;
// shared by `KnotWright` and `CheckpointView`.
PyObject* adjacency_report_to_py_dict(const api::AdjacencyInspection& report);
// The text index report of `index` and `inspect_text_index`, its keys in fixed order.
PyObject* text_index_report_to_py_dict(const api::TextIndexInspection& report);

// An analyst verb's result as a `pyarrow.Table`, or its error raised.
PyObject* verb_result_to_table(const Result<std::shared_ptr<arrow::RecordBatch>>& batch);

// The catalogue index `by` names in `family`; none with the engine's error raised.
std::optional<uint8_t> algorithm_argument(AlgorithmFamily family, std::string_view by);

// Casts a vector-call method to the table's function pointer type.
template <typename F>
PyCFunction as_py_cfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace kw::bindings
