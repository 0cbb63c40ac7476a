// The interrupt key during an engine call: while a call runs without the interpreter lock on
// the main thread, SIGINT cancels that call's token (its engine work stops at the next
// cancellation point and nothing it wrote is published) and still reaches Python's own handler,
// so the KeyboardInterrupt is raised as soon as the call returns.
#pragma once

#include <signal.h>

#include "contract/cancellation.h"

namespace kw::bindings {

class InterruptScope final {
 public:
  explicit InterruptScope(CancellationToken& call);
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  ~InterruptScope();

 private:
  CancellationToken* call_;
  bool installed_ = false;
  struct sigaction previous_ {};
};

}  // namespace kw::bindings
