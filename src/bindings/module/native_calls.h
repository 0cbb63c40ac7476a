// Every engine call the module makes without the interpreter lock is listed while it runs, so
// that interpreter exit can stop them: a daemon thread still inside the engine while the process
// runs its exit-time destruction would crash it.
#pragma once

#include <chrono>

#include "bindings/module/interrupt.h"
#include "bindings/module/py_ref.h"
#include "contract/cancellation.h"

namespace kw::bindings {

// What a call does once exit has begun.
enum class AfterExit {
  // Neither start nor return: the thread waits for the process to end, holding nothing. For
  // calls made without the interpreter lock, whose return would take it back from an
  // interpreter being torn down.
  kWaitForProcessEnd,
  // Start as refused and return: for calls whose caller (another library) may hold the lock.
  kRefuse,
};

// One engine call: the cancellation every point inside it checks (the interrupt key sets it on
// the main thread; interpreter exit on every thread).
class NativeCall final {
 public:
  explicit NativeCall(AfterExit after_exit = AfterExit::kWaitForProcessEnd);
  NativeCall(const NativeCall&) = delete;
  NativeCall& operator=(const NativeCall&) = delete;
  ~NativeCall();

  // Exit had begun before the call: it must do no engine work (only with `kRefuse`).
  bool refused() const { return refused_; }

 private:
  AfterExit after_exit_;
  bool refused_ = false;
  CancellationToken token_;
  CallCancellationScope scope_{&token_};
  InterruptScope interrupt_{token_};
};

// After a `kWaitForProcessEnd` call has ended and its thread holds the interpreter lock again;
// once exit has begun, it releases the lock and never returns.
void native_call_holds_lock_again();

// A step of a binding method that holds the interpreter lock and calls a library which lets go
// of it for a while (pyarrow does while it reads a stream). Exit waits for the step as for a
// returning call; once exit has begun, the thread neither enters nor leaves it.
class LockLendingStep final {
 public:
  LockLendingStep();
  LockLendingStep(const LockLendingStep&) = delete;
  LockLendingStep& operator=(const LockLendingStep&) = delete;
  ~LockLendingStep() { native_call_holds_lock_again(); }
};

// Closes the list, cancels every listed call and waits until they have all left the engine and
// every thread returning from one holds the interpreter lock, or `bound` has passed. Returns the
// number of calls still running. Must be called without the interpreter lock.
size_t end_native_calls(std::chrono::milliseconds bound);

// Registers, once per process, the interpreter-exit hook that ends the running calls.
int register_native_call_exit_hook();

}  // namespace kw::bindings
