#include "bindings/test_hooks/gil_probe.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "bindings/module/gil.h"

namespace kw::bindings {

namespace {

struct ProbeState {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

// Never destroyed: a probe still blocked at exit waits on it (a condition variable with waiters
// cannot be destroyed).
ProbeState& probe() {
  static ProbeState* const state = std::make_unique<ProbeState>().release();
  return *state;
}

}  // namespace

PyObject* test_gil_release_probe(PyObject* /*module*/, PyObject* /*unused*/) {
  without_interpreter_lock([] {
    ProbeState& state = probe();
    std::unique_lock lock(state.mutex);
    state.entered = true;
    state.released = false;
    state.changed.notify_all();
    state.changed.wait(lock, [&] { return state.released; });
    state.entered = false;
  });
  Py_RETURN_NONE;
}

PyObject* test_gil_release_probe_wait(PyObject* /*module*/, PyObject* /*unused*/) {
  without_interpreter_lock([] {
    ProbeState& state = probe();
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.entered; });
  });
  Py_RETURN_NONE;
}

PyObject* test_gil_release_probe_signal(PyObject* /*module*/, PyObject* /*unused*/) {
  ProbeState& state = probe();
  {
    std::lock_guard lock(state.mutex);
    state.released = true;
  }
  state.changed.notify_all();
  Py_RETURN_NONE;
}

}  // namespace kw::bindings
