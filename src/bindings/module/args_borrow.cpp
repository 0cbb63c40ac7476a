/*
 * Makes one attempt on the flag and turns the outcome into an owning Borrow or a pending Python
 * error.
 */
#include "bindings/module/args_borrow.h"

#include "bindings/module/py_ref.h"

namespace kw::bindings {

std::optional<Borrow> Borrow::take(BorrowFlag& flag, Mode mode) {
  if (mode == Mode::kShared) {
    if (!flag.try_share()) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return std::nullopt;
    }
  } else if (!flag.try_exclusive()) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return std::nullopt;
  }
  // Built only once the flag is taken, because its destructor gives that borrow back; `flag` must
  // outlive it.
  return Borrow(&flag, mode);
}

}  // namespace kw::bindings
