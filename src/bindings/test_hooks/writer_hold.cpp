/*
 * Holds a project's writer lock between two Python calls by staging a publication and keeping it
 * pending in one slot. Acquiring builds a request from the current generation, stages it without
 * the interpreter lock and stores the result; releasing takes it out and destroys it. The slot's
 * mutex guards only the check, the store and the swap, never the staging or the destruction.
 */
#include "bindings/test_hooks/writer_hold.h"

#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "runtime/fork_safe_mutex.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"

namespace kw::bindings {

namespace {

// `hold` is read and written only with `mutex` held. It has a value from a successful acquire
// until a release or drop, so one hold exists at most.
struct HoldSlot {
  runtime::ForkSafeMutex mutex;
  std::optional<storage::PendingPublication> hold;
};

HoldSlot& slot() {
  static HoldSlot state;
  return state;
}
// Builds the slot when the library loads, so no later call has to construct the mutex.
[[maybe_unused]] HoldSlot& g_slot_at_load = slot();

PyObject* validation(std::string message) {
  return raise_engine_error(KwError::validation(std::move(message)));
}

// A publication of the current generation's own participants: beginning it takes the writer
// lock (and settles an interrupted transaction) without changing anything. The generation's
// files must be exactly its manifest's before they are described again.
Result<storage::PublicationRequest> prepare_writer_hold(const std::string& path) {
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(path));
  KW_TRY(storage::verify_participant_inventory(current));
  KW_ASSIGN_OR_RETURN(auto participants, storage::list_participants(current));
  storage::PublicationRequest request;
  // Fresh ids on each call keep this request from being identical to an earlier publication.
  request.transaction_uuid = Uuid::new_v7();
  request.generation_uuid = Uuid::new_v7();
  request.capabilities = storage::list_capabilities(current);
  for (auto& p : participants) {
    auto encoding = storage::parse_participant_encoding(p.encoding);
    if (!encoding) {
      // The message still needs `p.encoding`, which is why that field is read and not moved like
      // the other texts.
      return fail(KwError::validation("unsupported participant encoding for writer hold: " +
                                      p.encoding));
    }
    storage::RequestParticipant r;
    r.capability_id = std::move(p.capability_id);
    r.capability_version = p.capability_version;
    r.record_family_id = std::move(p.record_family_id);
    r.record_version = p.record_version;
    r.encoding = *encoding;
    r.bytes = std::move(p.bytes);
    r.schema_fingerprint = p.schema_fingerprint;
    r.row_count = p.row_count;
    request.participants.push_back(std::move(r));
  }
  return request;
}

Result<storage::PendingPublication> stage_writer_hold(const std::string& path) {
  KW_ASSIGN_OR_RETURN(auto request, prepare_writer_hold(path));
  KW_ASSIGN_OR_RETURN(auto outcome, storage::acquire_writer_lock(path, request));
  if (auto* pending = std::get_if<storage::PendingPublication>(&outcome)) {
    return std::move(*pending);
  }
  return fail(KwError::validation(
      "writer-hold staging unexpectedly replayed an identical publication"));
}

}  // namespace

PyObject* test_acquire_writer_hold(PyObject* /*module*/, PyObject* path) {
  auto text = extract_string_argument(path, "path");
  if (!text) return nullptr;
  // An own copy of the path, so the staging below touches no Python object while the interpreter
  // lock is released.
  const std::string root(*text);
  {
    std::lock_guard lock(slot().mutex);
    if (slot().hold) return validation("writer-hold probe already active");
  }
  auto staged = without_interpreter_lock([&] { return stage_writer_hold(root); });
  if (!staged) return raise_engine_error(staged.error());
  {
    std::lock_guard lock(slot().mutex);
    // Checked again because two calls can both find the slot empty above and stage; the first to
    // get here keeps its hold.
    if (!slot().hold) {
      slot().hold = std::move(*staged);
      Py_RETURN_NONE;
    }
  }
  // Another call stored its hold meanwhile: this one is dropped outside the slot's lock.
  staged = fail(KwError::validation("writer-hold probe already active"));
  return raise_engine_error(staged.error());
}

PyObject* test_release_writer_hold(PyObject* /*module*/, PyObject* /*unused*/) {
  std::optional<storage::PendingPublication> hold;
  {
    std::lock_guard lock(slot().mutex);
    // The swap empties the slot under the mutex, so of two releases at once only one gets the hold
    // and the other raises.
    hold.swap(slot().hold);
  }
  if (!hold) return validation("writer-hold probe is not active");
  without_interpreter_lock([&] { hold.reset(); });
  Py_RETURN_NONE;
}

void drop_writer_hold() {
  // Declared outside the block, so a publication is destroyed after the mutex is released. An
  // empty slot is no error here.
  std::optional<storage::PendingPublication> hold;
  {
    std::lock_guard lock(slot().mutex);
    hold.swap(slot().hold);
  }
}

}  // namespace kw::bindings
