#include "bindings/module/interrupt.h"
#include "runtime/fork_module.h"

#include <Python.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace kw::bindings {

namespace {

// The call that SIGINT cancels and the handler it replaced. Only the main thread installs the
// handler, one call at a time, so one slot serves.
std::atomic<CancellationToken*> g_interrupted_call{nullptr};
struct sigaction g_previous {};
// Set by the handler while a scope is installed; lock-free, so the handler may store it.
std::atomic<bool> g_interrupt_arrived{false};
thread_local bool t_call_interrupted = false;

void on_interrupt(int signal, siginfo_t* info, void* context) {
  if (CancellationToken* call = g_interrupted_call.load()) {
    g_interrupt_arrived.store(true);
    call->cancel();
  }
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(signal, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
  }
}

// Python runs signal handlers on the main thread only, which on Linux is the thread whose id
// is the process id. Asked once per thread, not twice of the kernel per call; a fork makes the
// forking thread the child's main thread, so the child asks again.
thread_local int t_main_thread = -1;

void forget_main_thread() { t_main_thread = -1; }

// Registered as the library loads: registered on first use, a child forked while another thread
// was registering it would wait for that registration for good.
const bool g_forks_forget =
    runtime::on_fork_child(runtime::ChildReset::kMainThread, forget_main_thread);

bool on_main_thread() {
  // Without the fork hook a child could keep a stale answer, so the kernel is asked each time.
  if (t_main_thread < 0 || !g_forks_forget) {
    t_main_thread = static_cast<pid_t>(syscall(SYS_gettid)) == getpid() ? 1 : 0;
  }
  return t_main_thread == 1;
}

}  // namespace

bool take_call_interrupt() { return std::exchange(t_call_interrupted, false); }


void hand_on_call_interrupt() {
  // Python's own handler already marked the signal pending; marking it again is harmless and
  // raises nothing where Python ignores the key.
  if (take_call_interrupt()) PyErr_SetInterruptEx(SIGINT);
}

InterruptScope::InterruptScope(CancellationToken& call) : call_(&call) {
  if (!on_main_thread() || g_interrupted_call.load() != nullptr) return;
  if (sigaction(SIGINT, nullptr, &previous_) != 0) return;
  // Where SIGINT is ignored or ends the process, the call leaves it so.
  const bool python_handles = (previous_.sa_flags & SA_SIGINFO)
                                  ? previous_.sa_sigaction != nullptr
                                  : previous_.sa_handler != SIG_DFL &&
                                        previous_.sa_handler != SIG_IGN;
  if (!python_handles) return;
  g_previous = previous_;
  t_call_interrupted = false;
  g_interrupt_arrived.store(false);
  g_interrupted_call.store(call_);
  struct sigaction action {};
  action.sa_sigaction = on_interrupt;
  action.sa_mask = previous_.sa_mask;
  action.sa_flags = SA_SIGINFO | (previous_.sa_flags & SA_ONSTACK);
  if (sigaction(SIGINT, &action, nullptr) != 0) {
    g_interrupted_call.store(nullptr);
    return;
  }
  installed_ = true;
}

InterruptScope::~InterruptScope() {
  if (!installed_) return;
  sigaction(SIGINT, &previous_, nullptr);
  g_interrupted_call.store(nullptr);
  t_call_interrupted = g_interrupt_arrived.exchange(false);
}

}  // namespace kw::bindings
