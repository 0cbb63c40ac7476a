// The checkpoint methods of `KnotWright`: create, open a view, list, delete, revert.
#include "api/checkpoints/checkpoint_revert.h"
#include "api/checkpoints/checkpoint_views.h"
#include "api/checkpoints/checkpoints.h"
#include "bindings/checkpoints/checkpoint_view_object.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/page_arguments.h"

namespace kw::bindings {

namespace {

// The flag marks a required keyword. The bodies read by position, so here the key is 1, the
// description 2 and the actor 3; a new entry in the middle would shift those reads.
constexpr KeywordParameter kCheckpointKeywords[] = {
    {"name", true}, {"idempotency_key", true}, {"description"}, {"actor_uuid"}};
constexpr ParameterTable kCheckpointTable{"KnotWright", "checkpoint", {}, 0, kCheckpointKeywords,
                                          false};
// Opening is the one method of this group that takes its name positionally; the others have empty
// positional lists and are called by keyword.
constexpr std::string_view kOpenPositional[] = {"name"};
constexpr ParameterTable kOpenTable{"KnotWright", "open_checkpoint", kOpenPositional, 1, {}, false};
constexpr KeywordParameter kListKeywords[] = {{"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListTable{"KnotWright", "list_checkpoints", {}, 0, kListKeywords, false};
constexpr KeywordParameter kDeleteKeywords[] = {
    {"name", true}, {"idempotency_key", true}, {"actor_uuid"}};
constexpr ParameterTable kDeleteTable{"KnotWright", "delete_checkpoint", {}, 0, kDeleteKeywords,
                                      false};

// The reason sits at 1, which moves the key to 2 and the actor to 3, against 1 and 2 in the delete
// table.
constexpr KeywordParameter kRevertKeywords[] = {
    {"name", true}, {"reason", true}, {"idempotency_key", true}, {"actor_uuid"}};
constexpr ParameterTable kRevertTable{"KnotWright", "revert_to_checkpoint", {}, 0, kRevertKeywords,
                                      false};

// The idempotency key through its `str()`, then the actor text; the first failure is raised.
bool operation_identity(PyObject* key, const std::optional<std::string_view>& actor_text,
                        Uuid& operation, std::optional<Uuid>& actor) {
  // Going through `str()` lets a `uuid.UUID` and its text form take the same path. The key object
  // itself is handed to the error helper, since no parsed value exists at that point.
  auto parsed = py_to_canonical_uuid(key);
  if (!parsed) {
    raise_canonical_uuid_error(parsed.error(), key);
    return false;
  }
  // Written before the actor is parsed, so a bad actor leaves the operation already filled in. The
  // callers drop the whole request on false.
  operation = *parsed;
  // With no actor text, `actor` is left as the caller had it, which is empty in a fresh request.
  if (actor_text) {
    auto actor_uuid = parse_uuid_argument(*actor_text);
    if (!actor_uuid) {
      raise_engine_error(actor_uuid.error());
      return false;
    }
    actor = *actor_uuid;
  }
  return true;
}

// Unlike a copying helper, this hands out a view that does not own its text. The callers copy it
// into the request or parse it before they release the interpreter lock.
bool optional_text(PyObject* obj, std::string_view name, std::optional<std::string_view>& out) {
  if (obj == nullptr) return true;
  auto text = extract_string_argument(obj, name);
  if (!text) return false;
  out = *text;
  return true;
}

PyObject* checkpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kCheckpointTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto name = extract_string_argument(bound->get(0), "name");
    if (!name) return nullptr;
    std::optional<std::string_view> description, actor_text;
    if (!optional_text(bound->get_optional(2), "description", description) ||
        !optional_text(bound->get_optional(3), "actor_uuid", actor_text)) {
      return nullptr;
    }
    // This place fixes which error wins on a closed engine. A name that is not text has already
    // been refused above, while a malformed idempotency key is parsed only below, so there the
    // closed engine is reported instead.
    if (!ensure_engine_open(*call)) return nullptr;
    api::CheckpointCreateRequest request;
    if (!operation_identity(bound->get(1), actor_text, request.operation_uuid, request.actor_uuid)) {
      return nullptr;
    }
    // The request gets strings of its own, so nothing in it depends on the Python arguments while
    // the engine works without the lock.
    request.name = std::string(*name);
    if (description) request.description = std::string(*description);
    const api::KnotWright& engine = call->engine();
    // No Python object may be touched inside the lambda, as other Python threads can run
    // meanwhile. The conversion to a table waits until the lock is held again.
    auto table = without_interpreter_lock([&] { return api::checkpoint(engine, request); });
    return verb_result_to_table(table);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* open_checkpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kOpenTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto name = extract_string_argument(bound->get(0), "name");
    // Either half of the test leaves its own Python error set, so one null return serves both. The
    // order puts a bad name ahead of a closed engine.
    if (!name || !ensure_engine_open(*call)) return nullptr;
    const std::string text(*name);
    const api::KnotWright& engine = call->engine();
    auto view = without_interpreter_lock([&] { return api::open_checkpoint(engine, text); });
    if (!view) return raise_engine_error(view.error());
    // The view is moved into a new Python object, and nothing here makes that object hold a
    // reference to `self`. The borrow of the engine ends with this call, not with the view.
    return checkpoint_view_to_py(std::move(*view));
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* list_checkpoints(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kListTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    PageArguments page;
    // The three page keywords are the whole table here, so they start at 0; diff_checkpoints
    // passes 4 for the same trio.
    if (!page_arguments(*bound, 0, page) || !ensure_engine_open(*call)) return nullptr;
    // A first page has no token and skips this. A later page has its token checked before the
    // listing starts, so a malformed one costs no engine work.
    if (page.request.after) {
      if (auto checked = invocation::parse_page_after(*page.request.after); !checked) {
        return raise_engine_error(checked.error());
      }
    }
    const api::KnotWright& engine = call->engine();
    auto table = without_interpreter_lock([&] { return api::list_checkpoints(engine, page.request); });
    return verb_result_to_table(table);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* delete_checkpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kDeleteTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto name = extract_string_argument(bound->get(0), "name");
    if (!name) return nullptr;
    std::optional<std::string_view> actor_text;
    // There is no description in this table, so the actor is at 2, not at 3 as in `checkpoint`.
    if (!optional_text(bound->get_optional(2), "actor_uuid", actor_text)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    api::CheckpointDeleteRequest request;
    if (!operation_identity(bound->get(1), actor_text, request.operation_uuid, request.actor_uuid)) {
      return nullptr;
    }
    request.name = std::string(*name);
    const api::KnotWright& engine = call->engine();
    auto table = without_interpreter_lock([&] { return api::delete_checkpoint(engine, request); });
    return verb_result_to_table(table);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Borrows the engine exclusively for the whole call: a successful revert replaces the engine's
// serving state, so nothing else may run on it meanwhile, and nothing waits for it either.
PyObject* revert_to_checkpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kRevertTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    // The mode is named here, while the other methods leave it to the default. It is taken before
    // the arguments are read, so a failed borrow is reported ahead of a bad name or reason.
    auto call = borrow_engine(self, Borrow::Mode::kExclusive);
    if (!call) return nullptr;
    auto name = extract_string_argument(bound->get(0), "name");
    if (!name) return nullptr;
    auto reason = extract_string_argument(bound->get(1), "reason");
    if (!reason) return nullptr;
    std::optional<std::string_view> actor_text;
    if (!optional_text(bound->get_optional(3), "actor_uuid", actor_text)) return nullptr;
    // Comes after the text checks and before the UUIDs are parsed, the same order as in the other
    // methods that write.
    if (!ensure_engine_open(*call)) return nullptr;
    storage::RevertRequest request;
    if (!operation_identity(bound->get(2), actor_text, request.operation_uuid, request.actor_uuid)) {
      return nullptr;
    }
    request.name = std::string(*name);
    request.reason = std::string(*reason);
    // A mutable reference, taken from the state, because the revert changes the engine. The other
    // methods of this group work through the const one from engine().
    api::KnotWright& engine = call->state().engine;
    auto table =
        without_interpreter_lock([&] { return api::revert_to_checkpoint(engine, request); });
    return verb_result_to_table(table);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The flags must match the functions' parameters: with METH_FASTCALL and METH_KEYWORDS, CPython
// passes an argument array, the positional count and a tuple of keyword names, with keyword values
// after the positional ones.
const PyMethodDef kCheckpointMethods[] = {
    {"checkpoint", as_py_cfunction(checkpoint), METH_FASTCALL | METH_KEYWORDS,
     "checkpoint($self, *, name, idempotency_key, description=None, actor_uuid=None)\n--\n\n"
     "Create a durable named checkpoint and return its native Arrow receipt.\n\n"
     "`name` is 1 to 128 bytes of letters, digits, spaces, '-', '.' and '_', with no space at "
     "either end and no two in a row. `idempotency_key` is a UUID (`uuid.UUID` or text) that "
     "names the request: the same key with the same request answers the first receipt and "
     "does nothing twice, with another request it is refused."},
    {"open_checkpoint", as_py_cfunction(open_checkpoint), METH_FASTCALL | METH_KEYWORDS,
     "open_checkpoint($self, name)\n--\n\nOpen an immutable view pinned to one named checkpoint."
     "\n\n"
     "The view's `execute(query)` runs reads on the checkpoint's generation, without "
     "parameters; it outlives a later delete of the name and the engine's `close()`."},
    {"list_checkpoints", as_py_cfunction(list_checkpoints), METH_FASTCALL | METH_KEYWORDS,
     "list_checkpoints($self, *, limit=100, after=None, cancellation=None)\n--\n\n"
     "List active checkpoints with native pagination and cancellation."},
    {"delete_checkpoint", as_py_cfunction(delete_checkpoint), METH_FASTCALL | METH_KEYWORDS,
     "delete_checkpoint($self, *, name, idempotency_key, actor_uuid=None)\n--\n\n"
     "Delete an active checkpoint reference and return its Arrow receipt."},
    {"revert_to_checkpoint", as_py_cfunction(revert_to_checkpoint), METH_FASTCALL | METH_KEYWORDS,
     "revert_to_checkpoint($self, *, name, reason, idempotency_key, actor_uuid=None)\n--\n\n"
     "Restore a complete workspace from a checkpoint using an audited reason.\n\n"
     "The checkpoint's content is published as a new generation on top of the current one; "
     "`idempotency_key` names the revert as it names a `checkpoint`."},
};

}  // namespace

// The array has no terminating null row, so a reader must go by the span's length. It is static,
// so the span stays good for the life of the module.
std::span<const PyMethodDef> engine_checkpoint_methods() { return kCheckpointMethods; }

}  // namespace kw::bindings
