// The interpreter lock is released around exactly one engine operation. The closure sees only
// native values; the lock is taken back before the result or a C++ exception goes on.
#pragma once

#include <utility>

#include "bindings/module/interrupt.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

class ReleasedInterpreterLock final {
 public:
  ReleasedInterpreterLock() : state_(PyEval_SaveThread()) {}
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;
  ~ReleasedInterpreterLock() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// The interrupt key cancels the operation (see interrupt.h).
template <typename F>
auto without_interpreter_lock(F&& operation) {
  InterruptScope interrupt;
  ReleasedInterpreterLock released;
  return std::forward<F>(operation)();
}

}  // namespace kw::bindings
