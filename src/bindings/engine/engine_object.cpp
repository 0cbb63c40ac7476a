/*
 * Turns constructor arguments into checked options, opens the engine with the interpreter lock
 * released and keeps it in an EngineState inside the Python object. A method reaches the engine
 * through borrow_engine, and those that must not run on a closed engine also pass
 * ensure_engine_open; the EngineCall they get holds the object until it is destroyed. close()
 * needs the exclusive borrow. If another call holds the object, it leaves close_requested set and
 * raises, and the destructor of the EngineCall that ends last does the closing.
 */
#include "bindings/engine/engine_object.h"

#include <limits>

#include <arrow/api.h>

#include "api/embeddings/refresh_worker.h"
#include "api/engine/engine_reset.h"
#include "api/engine/engine_runtime.h"
#include "bindings/module/args.h"
#include "bindings/module/arrow_bridge.h"
#include "bindings/write/engine_bulk_methods.h"
#include "bindings/composite/composite_request.h"
#include "bindings/module/errors.h"
#include "bindings/module/remedy_notes.h"
#include "bindings/module/gil.h"
#include "bindings/values/value_conversion.h"
#include "contract/arrow_status.h"
#include "rel/values/user_values.h"
#include "storage/project/reclaim_removal.h"

namespace kw::bindings {

namespace {

constexpr std::string_view kConstructorPositional[] = {"path"};
// The order here fixes the slot numbers used in construct(): path is slot 0, write_mode 1,
// write_queue_capacity 2, max_rebase_attempts 3, memory_limit_bytes 4 and keep_generations 5. A
// keyword added in the middle shifts the ones after it.
constexpr KeywordParameter kConstructorKeywords[] = {
    {"write_mode"}, {"write_queue_capacity"}, {"max_rebase_attempts"}, {"memory_limit_bytes"},
    {"keep_generations"}};
constexpr ParameterTable kConstructorTable{"KnotWright", "__new__", kConstructorPositional, 0,
                                           kConstructorKeywords, false};

// A pathlib.Path given as the path: the refusal says how it goes in.
void note_path_as_text(PyObject* path) {
  note_current_error_if([&] { return PyObject_HasAttrString(path, "__fspath__") == 1; },
                        "The path goes in as text: KnotWright(str(path)).");
}

// Extraction comes first and most range checks second, so the first error found in that order is
// the one raised: with write_mode="x" and keep_generations=0 the caller hears about
// keep_generations, since the mode is parsed later.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    auto bound = bind_tuple_dict_arguments(kConstructorTable, args, kwargs);
    if (!bound) return nullptr;
    std::optional<std::string> path;
    if (PyObject* obj = bound->get_optional(0)) {
      auto text = extract_string_argument(obj, "path");
      if (!text) {
        note_path_as_text(obj);
        return nullptr;
      }
      // Copied into a string of its own, because the path is used without the interpreter lock and
      // then stays in EngineState for the life of the object.
      path = std::string(*text);
    }
    std::string_view mode_text = "single_writer";
    if (PyObject* obj = bound->get(1)) {
      auto text = extract_string_argument(obj, "write_mode");
      if (!text) return nullptr;
      mode_text = *text;
    }
    // The optional starts at the default and is overwritten by the extraction when an argument is
    // given. It is therefore empty only after a failed extraction, and the one test below covers
    // both cases.
    std::optional<int64_t> capacity = 64;
    if (PyObject* obj = bound->get(2)) {
      capacity = extract_integer_argument<int64_t>(obj, "write_queue_capacity", "1 to 65536");
    }
    if (!capacity) return nullptr;
    std::optional<int64_t> attempts = 3;
    if (PyObject* obj = bound->get(3)) {
      attempts = extract_integer_argument<int64_t>(obj, "max_rebase_attempts", "0 to 32");
    }
    if (!attempts) return nullptr;
    std::optional<int64_t> memory_limit;
    // Leaving the argument out and passing None both keep the limit unset, so the engine's own
    // default stands. Zero is not a way to say "no limit": it is refused with the negatives.
    if (PyObject* obj = bound->get(4); obj != nullptr && obj != Py_None) {
      memory_limit = extract_integer_argument<int64_t>(obj, "memory_limit_bytes");
      if (!memory_limit) return nullptr;
      if (*memory_limit <= 0) {
        return raise_engine_error(
            KwError::validation("memory_limit_bytes must be a positive integer"));
      }
    }

    std::optional<int64_t> keep = 2;
    if (PyObject* obj = bound->get(5)) keep = extract_integer_argument<int64_t>(obj, "keep_generations");
    if (!keep) return nullptr;
    // The upper bound makes the later cast to uint32_t exact: 4294967295 is accepted, while
    // 4294967296 would otherwise turn into 0.
    if (*keep <= 0 || *keep > std::numeric_limits<uint32_t>::max()) {
      return raise_engine_error(KwError::validation("keep_generations must be a positive integer"));
    }

    api::WriteOptions options;
    auto mode = api::parse_write_mode(mode_text);
    if (!mode) {
      return raise_engine_error(KwError::validation(
          "write_mode must be single_writer, queued_writer, or optimistic_multi_writer"));
    }
    options.write_mode = *mode;
    // Negatives must stop before the cast to unsigned, where -1 would become 18446744073709551615.
    // Zero and large values are not judged here; they go to open() with the options.
    if (*capacity < 0) {
      return raise_engine_error(
          KwError::validation("write_queue_capacity must be between 1 and 65536"));
    }
    options.write_queue_capacity = static_cast<uint64_t>(*capacity);
    if (*attempts < 0) {
      return raise_engine_error(
          KwError::validation("max_rebase_attempts must be between 0 and 32"));
    }
    // This guards only the narrowing to 32 bits, where 4294967296 would become 0. A value such as
    // 33 passes this test and reaches open() unchanged.
    if (*attempts > std::numeric_limits<uint32_t>::max()) {
      return raise_engine_error(KwError::validation("max_rebase_attempts must not exceed 32"));
    }
    options.max_rebase_attempts = static_cast<uint32_t>(*attempts);
    options.keep_generations = static_cast<uint32_t>(*keep);

    // Opening may take long, so other Python threads run meanwhile. The lambda must touch no
    // Python object; it uses only the copied path and the plain options.
    auto opened = without_interpreter_lock([&] { return api::KnotWright::open(path, options); });
    if (!opened) {
      // The exception is built first and raised last, so that the note, when there is one for this
      // error, is already attached when Python sees it.
      PyRef exception = map_engine_error(opened.error());
      if (const auto note = open_note(opened.error())) add_exception_note(exception, *note);
      return raise_exception(std::move(exception));
    }
    // The limit belongs to the statement options of the opened engine, not to WriteOptions, so it
    // can be set only once open() has succeeded.
    if (memory_limit) {
      opened->statement_options.memory_limit_bytes = static_cast<uint64_t>(*memory_limit);
    }
    return new_native<EngineState>(type, std::move(*opened), std::move(path));
  } catch (...) {
    // A C++ exception must not unwind into the interpreter's C frames, so whatever was thrown
    // becomes a Python error here.
    set_panic_from_current_exception();
    return nullptr;
  }
}

constexpr const char* kCloseWhileBusy =
    "this KnotWright instance is busy with a call on another thread; close() takes effect when "
    "that call ends";

// Under the exclusive borrow, with the interpreter lock held. When it returns, the engine's own
// work in the background (the refresh thread, the removal of what its writes reclaimed or moved
// aside) is over, so the project directory no longer changes on its account; the engine itself
// stays until the object goes.
void close_held(EngineState& state) {
  // Set before the interpreter lock is released below: a close() on another thread cannot get the
  // exclusive borrow during the wait, but it sees this flag and returns None instead of asking for
  // a second close.
  state.closed = true;
  state.close_requested = false;
  // Drops this object's share of the session while the interpreter lock is still held. Another
  // holder of the shared pointer keeps the session alive until it lets go.
  state.openrouter_session.reset();
  const auto& worker = state.engine.refresh_worker;
  // Other Python threads can run during the join and the wait, which may be long. The exclusive
  // borrow stays held throughout, so no method gets hold of the object in between. An engine
  // without a refresh worker goes straight to the wait.
  Py_BEGIN_ALLOW_THREADS
  // The refresh thread first: its job is cancelled and the thread joined, so it hands over
  // nothing more to remove.
  if (worker) worker->shutdown();
  storage::wait_for_reclaim_removals();
  Py_END_ALLOW_THREADS
}

// Closes the object when a refused close() asked for it and no call holds the object any more.
// The fence pairs with the one in close(): a request and the end of the last call cannot both
// miss each other.
bool close_if_requested(EngineObject* object) {
  // The two sides work in opposite order: close() stores the request and then tries the borrow,
  // while an ending call releases its borrow and then reads the request. With a fence between the
  // two steps on each side, at least one of them sees what the other did.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!object->value.close_requested) return false;
  // Failing here loses nothing: another holder has the object, and the request stays set for the
  // check made when that holder's EngineCall ends.
  if (!object->borrow.try_exclusive()) return false;
  // Read again under the borrow, since another thread may have closed the object after the first
  // read and cleared the request. The answer is true either way, because the object is closed by
  // now.
  if (object->value.close_requested) close_held(object->value);
  object->borrow.release_exclusive();
  return true;
}

// Does not go through ensure_engine_open, so closing a closed object is no error: it takes the
// borrow, runs close_held again and returns None.
PyObject* close(PyObject* self, PyObject* /*unused*/) {
  auto* object = native_of<EngineState>(self);
  if (object->borrow.try_exclusive()) {
    close_held(object->value);
    object->borrow.release_exclusive();
    Py_RETURN_NONE;
  }
  // The borrow is taken, but the object is already closed: either another thread is still waiting
  // inside close_held, or a call that is allowed on a closed object, such as repr, holds it. No
  // request is needed.
  if (object->value.closed) Py_RETURN_NONE;
  object->value.close_requested = true;
  // The call holding the object may have ended since, without seeing the request.
  if (close_if_requested(object)) Py_RETURN_NONE;
  // The request stays set although this raises, so the caller need not call close() again for the
  // object to be closed.
  return raise_engine_error(KwError::lifecycle(kCloseWhileBusy));
}

// `with KnotWright(path) as db:` hands the engine itself to the block, as a file does; a closed
// engine refuses to start one, as every method does.
PyObject* enter_block(PyObject* self, PyObject* /*unused*/) {
  // The borrow lasts only until this function returns, not for the whole block. Held longer, it
  // would keep the close() at the block's end from getting the exclusive borrow.
  auto call = borrow_engine(self);
  if (!call || !ensure_engine_open(*call)) return nullptr;
  return Py_NewRef(self);
}

constexpr std::string_view kExitPositional[] = {"exc_type", "exc_value", "traceback"};
constexpr ParameterTable kExitTable{"KnotWright", "__exit__", kExitPositional, 3, {}, false};

// The block's end is close(), whatever ended it; an exception the block raised goes on. A close
// a call on another thread defers is still requested, so the block's own exception is the one
// that surfaces, not the note that closing waits.
PyObject* exit_block(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  // The bound result is not kept; the call checks the arguments, and args[0] is read below only
  // after it has accepted them.
  if (!bind_call_arguments(kExitTable, args, nargs, nullptr)) return nullptr;
  PyObject* closed = close(self, nullptr);
  if (closed == nullptr) {
    // None as the exception type means the block ended normally, so the error from close() is the
    // one to report. Otherwise it is cleared, since a method must not return a value with an error
    // still set.
    if (args[0] == Py_None) return nullptr;
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
  Py_DECREF(closed);
  Py_RETURN_FALSE;
}

// The shared borrow covers the stretch without the interpreter lock. A close() from another thread
// in that time is refused and carried out when this borrow ends.
PyObject* clear(PyObject* self, PyObject* /*unused*/) {
  try {
    auto call = borrow_engine(self);
    if (!call || !ensure_engine_open(*call)) return nullptr;
    auto done = without_interpreter_lock([&] { return api::clear(call->engine()); });
    if (!done) return raise_engine_error(done.error());
    Py_RETURN_NONE;
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Methods that exist for their names only: guarded like every method, then NotImplemented. The
// text leads with the method's name and says what to use instead.
constexpr char kBeginText[] =
    "begin is not built: each `execute` call is its own transaction (its writes land together "
    "or not at all)";
constexpr char kCommitText[] =
    "commit is not built: each `execute` call is its own transaction, committed when it returns";
constexpr char kRollbackText[] =
    "rollback is not built: an `execute` call that fails changes nothing";
constexpr char kSchemaText[] =
    "schema is not built: `MATCH (n) UNWIND labels(n) AS label UNWIND keys(n) AS key "
    "RETURN DISTINCT label, key` lists each label's property names";
constexpr char kLabelsText[] =
    "labels is not built: `MATCH (n) UNWIND labels(n) AS label RETURN DISTINCT label` lists "
    "them";
constexpr char kRelationshipTypesText[] =
    "relationship_types is not built: `MATCH ()-[r]->() RETURN DISTINCT type(r)` lists them";
constexpr char kNodeCountText[] =
    "node_count is not built: `MATCH (n) RETURN count(n)` (or `MATCH (n:Label) RETURN "
    "count(n)`) counts them";

// The text is a template argument so that each entry in the method table gets a plain function
// pointer of its own. The open check comes first: on a closed engine begin() raises the lifecycle
// error, not the one saying it is not built.
template <const char* kText>
PyObject* placeholder(PyObject* self, PyObject* /*unused*/) {
  auto call = borrow_engine(self);
  if (!call || !ensure_engine_open(*call)) return nullptr;
  return raise_engine_error(KwError::not_implemented(kText));
}

constexpr std::string_view kNodeCountPositional[] = {"label"};
constexpr ParameterTable kNodeCountTable{"KnotWright", "node_count", kNodeCountPositional, 0, {},
                                         false};

// Written out instead of using placeholder because it accepts a label. The label's type is checked
// before the engine's state, so a label that is not text is reported even on a closed engine.
PyObject* node_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_call_arguments(kNodeCountTable, args, nargs, kwnames);
  if (!bound) return nullptr;
  auto call = borrow_engine(self);
  if (!call) return nullptr;
  if (PyObject* label = bound->get_optional(0)) {
    if (!extract_string_argument(label, "label")) return nullptr;
  }
  if (!ensure_engine_open(*call)) return nullptr;
  return raise_engine_error(KwError::not_implemented(kNodeCountText));
}

// Skips the open check, so a closed object can still be printed. It can fail while another thread
// holds the exclusive borrow. A path of "db" gives KnotWright(path=db), without quotes.
PyObject* repr(PyObject* self) {
  auto call = borrow_engine(self);
  if (!call) return nullptr;
  const auto& path = call->state().path_text;
  if (!path) return PyUnicode_FromString("KnotWright(in-memory)");
  const std::string text = "KnotWright(path=" + *path + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_path(PyObject* self, void* /*closure*/) {
  auto call = borrow_engine(self);
  if (!call) return nullptr;
  const auto& path = call->state().path_text;
  if (!path) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
}

// Readable after close() as well, because closing ends the background work but leaves the engine
// in place. The length is passed along since a string_view need not end in a zero byte.
PyObject* get_ontology_mode(PyObject* self, void* /*closure*/) {
  auto call = borrow_engine(self);
  if (!call) return nullptr;
  const std::string_view mode = api::ontology_mode_text(call->engine().live_ontology.mode);
  return PyUnicode_FromStringAndSize(mode.data(), static_cast<Py_ssize_t>(mode.size()));
}

// Their docstrings say plainly that they are not built, and what to use instead.
const PyMethodDef kLifecycleMethods[] = {
    {"begin", placeholder<kBeginText>, METH_NOARGS,
     "begin($self)\n--\n\nNot built: raises `NotImplementedError`. Each `execute` call is its own "
     "transaction."},
    {"commit", placeholder<kCommitText>, METH_NOARGS,
     "commit($self)\n--\n\nNot built: raises `NotImplementedError`. Each `execute` call is "
     "committed when it returns."},
    {"rollback", placeholder<kRollbackText>, METH_NOARGS,
     "rollback($self)\n--\n\nNot built: raises `NotImplementedError`. An `execute` call that "
     "fails changes nothing."},
    {"clear", clear, METH_NOARGS,
     "clear($self)\n--\n\nRemove all nodes and edges (in-memory instances only)."},
    {"schema", placeholder<kSchemaText>, METH_NOARGS,
     "schema($self)\n--\n\nNot built: raises `NotImplementedError`. `MATCH (n) UNWIND labels(n) "
     "AS label UNWIND keys(n) AS key RETURN DISTINCT label, key` lists each label's property "
     "names."},
    {"labels", placeholder<kLabelsText>, METH_NOARGS,
     "labels($self)\n--\n\nNot built: raises `NotImplementedError`. `MATCH (n) UNWIND labels(n) "
     "AS label RETURN DISTINCT label` lists the labels."},
    {"relationship_types", placeholder<kRelationshipTypesText>, METH_NOARGS,
     "relationship_types($self)\n--\n\nNot built: raises `NotImplementedError`. "
     "`MATCH ()-[r]->() RETURN DISTINCT type(r)` lists the types."},
    {"node_count", as_py_cfunction(node_count), METH_FASTCALL | METH_KEYWORDS,
     "node_count($self, label=None)\n--\n\nNot built: raises `NotImplementedError`. "
     "`MATCH (n) RETURN count(n)` (or `MATCH (n:Label) RETURN count(n)`) counts nodes."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\nClose the instance; later calls raise `LifecycleError`. Idempotent.\n\n"
     "When it returns, the engine's background work in the project directory is finished.\n"
     "While a call on another thread is using the instance, it raises `LifecycleError`\n"
     "instead: that call runs to its end, and the instance closes when it ends."},
    {"__enter__", enter_block, METH_NOARGS,
     "__enter__($self)\n--\n\nThe instance itself, for `with KnotWright(path) as db:`; a closed "
     "instance raises `LifecycleError`."},
    {"__exit__", as_py_cfunction(exit_block), METH_FASTCALL,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\nCalls `close()` when the `with` "
     "block ends, whether or not it raised; an exception from the block is not suppressed."},
};

// The null setters make both attributes read-only from Python.
const PyGetSetDef kProperties[] = {
    {"path", get_path, nullptr, "The storage path, or `None` for an in-memory instance.",
     nullptr},
    {"ontology_mode", get_ontology_mode, nullptr,
     "The effective ontology mode: `\"exploratory\"` | `\"advisory\"` | `\"strict\"`.", nullptr},
};

PyObject* g_knotwright_type = nullptr;

}  // namespace

EngineCall::~EngineCall() {
  // An EngineCall that was moved from no longer holds a borrow and must do nothing here; only the
  // final owner releases. The release has to come before the check for a request, as this call's
  // own shared borrow would block the exclusive one.
  if (!borrow.held()) return;
  borrow.release();
  close_if_requested(object);
}

// Callers return null as soon as the result is empty, so the Python error must be set by then. No
// reference to the object is taken: the caller's reference to self has to outlive the EngineCall.
std::optional<EngineCall> borrow_engine(PyObject* self, Borrow::Mode mode) {
  auto* object = native_of<EngineState>(self);
  auto borrow = Borrow::take(object->borrow, mode);
  if (!borrow) return std::nullopt;
  return EngineCall{object, std::move(*borrow)};
}

namespace {

// A verb's table carries a label's properties as they are stored, where values of mixed kinds
// keep the engine's tagged layout: they leave as a query's results do, as plain values.
Result<std::shared_ptr<arrow::RecordBatch>> with_user_values(
    const std::shared_ptr<arrow::RecordBatch>& batch) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  bool changed = false;
  for (int i = 0; i < batch->num_columns(); ++i) {
    const auto& column = batch->column(i);
    KW_ARROW_ASSIGN_OR_RETURN(auto user, rel::to_user_values(column));
    // Compares pointers, not contents: a column counts as changed when the conversion handed back
    // a different array. The field takes the new array's type but keeps its name, nullability and
    // metadata.
    changed = changed || user != column;
    fields.push_back(batch->schema()->field(i)->WithType(user->type()));
    columns.push_back(std::move(user));
  }
  // With nothing converted, or no columns at all, the original batch is returned and no schema is
  // rebuilt.
  if (!changed) return batch;
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), batch->schema()->metadata()),
                                  batch->num_rows(), std::move(columns));
}

}  // namespace

PyObject* verb_result_to_table(const Result<std::shared_ptr<arrow::RecordBatch>>& batch) {
  if (!batch) return raise_engine_error(batch.error());
  // A result can succeed and still hold a null batch. It bypasses with_user_values, which would
  // dereference it.
  if (*batch == nullptr) return batch_to_pyarrow_table(*batch);
  auto readable = with_user_values(*batch);
  if (!readable) return raise_engine_error(readable.error());
  return batch_to_pyarrow_table(*readable);
}

std::optional<uint8_t> algorithm_argument(AlgorithmFamily family, std::string_view by) {
  auto id = parse_algorithm(family, by);
  if (!id) {
    raise_engine_error(id.error());
    return std::nullopt;
  }
  return id->index;
}

// On false the Python error is already set, and the caller just returns null. The process check
// compares the stored pid: if process 100 opened the engine and forks 101, the child still carries
// 100 and is refused before the workspace check touches the engine.
bool ensure_engine_open(const EngineCall& call) {
  if (call.state().closed) {
    raise_engine_error(KwError::lifecycle("operation on a closed KnotWright instance"));
    return false;
  }
  if (call.state().opener != ::getpid()) {
    raise_engine_error(api::engine_of_parent_process());
    return false;
  }
  if (auto consistent = api::check_workspace_consistent(call.engine()); !consistent) {
    raise_engine_error(consistent.error());
    return false;
  }
  return true;
}

PyTypeObject* knotwright_type() {
  // A function-local static, so the method tables are gathered on the first call and the spec then
  // lives until the process ends.
  static const ClassSpec spec{
      "knotwright.KnotWright",
      "KnotWright(path=None, *, write_mode=\"single_writer\", write_queue_capacity=64, "
      "max_rebase_attempts=3, memory_limit_bytes=None, keep_generations=2)\n--\n\n"
      "The engine: a Python handle over the native core. Construct it in memory "
      "(`KnotWright()`) or over a Parquet project directory (`KnotWright(path)`), then query "
      "it with `execute`. `memory_limit_bytes` bounds the working memory of one statement "
      "(a quarter of physical memory by default); a statement past it fails with the resource "
      "error `KW_RESOURCE_LIMIT`.\n\n"
      "`write_mode` says how the writes of this instance's threads take turns: "
      "\"single_writer\" (one at a time, the others wait), \"queued_writer\" (in the order "
      "they came, at most `write_queue_capacity` waiting, 1 to 65536; one more is refused with "
      "`KW_RESOURCE_LIMIT`) or \"optimistic_multi_writer\" (a composite transaction that "
      "another process published before retries on the newer generation, at most "
      "`max_rebase_attempts` times, 0 to 32, while nothing it relies on changed).\n\n"
      "`keep_generations` (at least 1) is how many generations of the chain from `CURRENT` "
      "stay on disk when older ones are removed; what checkpoints and open readers use is "
      "kept besides.",
      static_cast<int>(sizeof(EngineObject)),
      {engine_query_methods(), engine_construction_methods(), engine_bulk_methods(),
       kLifecycleMethods,
       engine_analyst_methods(), engine_paths_methods(), engine_cluster_methods(),
       engine_similar_methods(), engine_analyze_methods(), engine_invocation_methods(),
       engine_adjacency_methods(), engine_capability_methods(), engine_ontology_methods(),
       engine_run_methods(),
       engine_assertion_methods(), engine_evidence_methods(), engine_reasoning_methods(),
       engine_confidence_methods(), engine_status_methods(), engine_supersession_methods(),
       engine_recorded_methods(), engine_provenance_methods(), engine_hypothesis_methods(),
       engine_belief_methods(), engine_checkpoint_methods(), engine_checkpoint_diff_methods(),
       engine_embedding_methods(), engine_refresh_methods(), engine_provider_methods(),
       engine_find_methods(), engine_composite_methods()},
      kProperties,
      repr,
      construct,
      dealloc_native<EngineState>,
  };
  return class_type(spec, g_knotwright_type);
}

}  // namespace kw::bindings
