// The interpreter lock is released around exactly one engine operation. The closure sees only
// native values; the lock is taken back before the result or a C++ exception goes on.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "bindings/module/native_calls.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

// The interrupt key and interpreter exit cancel the operation (see native_calls.h). The call
// leaves the list of running calls before it waits for the lock again, and counts as returning
// until it holds it, so exit never waits on a thread that waits for the lock.
class ReleasedInterpreterLock final {
 public:
  ReleasedInterpreterLock() : state_(PyEval_SaveThread()) { call_.emplace(); }
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;
  ~ReleasedInterpreterLock() {
    call_.reset();
    PyEval_RestoreThread(state_);
    native_call_holds_lock_again();
  }

 private:
  PyThreadState* state_;
  std::optional<NativeCall> call_;
};

// An answer the call gave despite an interrupt is returned, and the interrupt is handed on to the
// caller (see hand_on_call_interrupt); an error answer leaves it to raise_exception.
template <typename F>
auto without_interpreter_lock(F&& operation) {
  using Answer = decltype(std::forward<F>(operation)());
  if constexpr (std::is_void_v<Answer>) {
    {
      ReleasedInterpreterLock released;
      std::forward<F>(operation)();
    }
    hand_on_call_interrupt();
  } else if constexpr (std::is_reference_v<Answer>) {
    ReleasedInterpreterLock released;
    return std::forward<F>(operation)();
  } else {
    std::optional<Answer> answer;
    {
      ReleasedInterpreterLock released;
      answer.emplace(std::forward<F>(operation)());
    }
    if constexpr (requires { answer->has_value(); }) {
      if (answer->has_value()) hand_on_call_interrupt();
    }
    return std::move(*answer);
  }
}

}  // namespace kw::bindings
