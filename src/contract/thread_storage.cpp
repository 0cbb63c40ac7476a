#include "contract/thread_storage.h"

#include <exception>

namespace kw {

namespace {

thread_local volatile int t_warmed = 0;

}  // namespace

void warm_thread_storage() {
  t_warmed = 1;
  static_cast<void>(std::uncaught_exceptions());
}

}  // namespace kw
