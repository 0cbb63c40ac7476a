#include "bindings/module/native_calls.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "api/embeddings/refresh_worker.h"
#include "runtime/fork_module.h"

namespace kw::bindings {

namespace {

// How long exit waits for the running calls to reach a cancellation point. The points lie
// between batches, so a call normally leaves within a batch's time.
constexpr std::chrono::milliseconds kExitBound{5000};

struct NativeCallList {
  std::mutex lock;  // "native call list lock"
  std::condition_variable left;
  std::set<CancellationToken*> running;
  // Calls that have ended and wait for the interpreter lock, and steps that lent it out.
  size_t returning = 0;
  bool closed = false;
};

NativeCallList& native_calls();

// A thread of the forking process that is inside the engine has no copy in the child.
void reset_in_child() {
  NativeCallList& calls = native_calls();
  calls.running.clear();
  calls.returning = 0;
}

// Never destroyed: calls still running at exit reach it after static destruction.
NativeCallList& native_calls() {
  static NativeCallList* const list = [] {
    auto* made = std::make_unique<NativeCallList>().release();
    static_cast<void>(runtime::on_fork_lock(runtime::ForkLock::kNativeCalls,
                                            [] { native_calls().lock.lock(); },
                                            [] { native_calls().lock.unlock(); }));
    static_cast<void>(runtime::on_fork_child(runtime::ChildReset::kNativeCalls, reset_in_child));
    return made;
  }();
  return *list;
}
// Made, and its fork handler registered, as the module loads: on a first call, a fork beside
// another thread making it would leave the child waiting for that making for good.
[[maybe_unused]] NativeCallList& g_native_calls_at_load = native_calls();

// The thread of a call that would start or return after exit began: returning would take the
// interpreter lock back from an interpreter that is being torn down.
[[noreturn]] void wait_for_process_end() {
  for (;;) ::pause();
}

// Python runs its exit hooks after joining the non-daemon threads, when its main thread has
// stopped; a program that runs the hooks by hand while its main thread goes on keeps its calls.
bool main_thread_goes_on() {
  PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");
  if (threading == nullptr) return false;
  PyRef main = PyRef::steal(PyObject_CallMethod(threading, "main_thread", nullptr));
  PyRef alive = main ? PyRef::steal(PyObject_CallMethod(main.get(), "is_alive", nullptr)) : PyRef();
  const int goes_on = alive ? PyObject_IsTrue(alive.get()) : -1;
  if (goes_on < 0) PyErr_Clear();
  return goes_on == 1;
}

PyObject* end_native_calls_at_exit(PyObject* /*module*/, PyObject* /*unused*/) {
  if (main_thread_goes_on()) Py_RETURN_NONE;
  // Without the lock, so that a call which takes it back for a moment (to read a Python input)
  // can still reach its end.
  Py_BEGIN_ALLOW_THREADS
  end_native_calls(kExitBound);
  // Refresh jobs run on threads of their own, not as calls: they are cancelled and joined.
  api::shutdown_all_refresh_workers();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_end_native_calls", end_native_calls_at_exit, METH_NOARGS,
                             nullptr};

}  // namespace

NativeCall::NativeCall(AfterExit after_exit) : after_exit_(after_exit) {
  NativeCallList& calls = native_calls();
  std::unique_lock guard(calls.lock);
  if (calls.closed) {
    refused_ = true;
    token_.cancel();
    guard.unlock();
    if (after_exit_ == AfterExit::kWaitForProcessEnd) wait_for_process_end();
    return;
  }
  calls.running.insert(&token_);
}

NativeCall::~NativeCall() {
  if (refused_) return;
  NativeCallList& calls = native_calls();
  std::unique_lock guard(calls.lock);
  calls.running.erase(&token_);
  calls.left.notify_all();
  if (after_exit_ != AfterExit::kWaitForProcessEnd) return;
  if (calls.closed) {
    guard.unlock();
    wait_for_process_end();
  }
  ++calls.returning;
}

void native_call_holds_lock_again() {
  NativeCallList& calls = native_calls();
  std::unique_lock guard(calls.lock);
  if (calls.returning > 0) --calls.returning;
  calls.left.notify_all();
  if (!calls.closed) return;
  // Exit began while this thread waited for the lock: going on would hand the result to Python
  // code (pyarrow among it) that the interpreter's teardown then ends mid-way.
  guard.unlock();
  PyEval_SaveThread();
  wait_for_process_end();
}

LockLendingStep::LockLendingStep() {
  NativeCallList& calls = native_calls();
  std::unique_lock guard(calls.lock);
  if (calls.closed) {
    guard.unlock();
    PyEval_SaveThread();
    wait_for_process_end();
  }
  ++calls.returning;
}

size_t end_native_calls(std::chrono::milliseconds bound) {
  NativeCallList& calls = native_calls();
  std::unique_lock guard(calls.lock);
  calls.closed = true;
  for (CancellationToken* token : calls.running) token->cancel();
  calls.left.wait_for(guard, bound,
                      [&] { return calls.running.empty() && calls.returning == 0; });
  return calls.running.size();
}

int register_native_call_exit_hook() {
  static bool registered = false;  // under the interpreter lock
  if (registered) return 0;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&exit_hook_def, nullptr, nullptr));
  if (!hook) return -1;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return -1;
  registered = true;
  return 0;
}

}  // namespace kw::bindings
