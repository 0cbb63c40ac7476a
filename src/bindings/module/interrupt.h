// The interrupt key during an engine call: while a call runs without the interpreter lock on
// the main thread, SIGINT cancels that call's token (its engine work stops at the next
// cancellation point and nothing it wrote is published) and still reaches Python's own handler,
// so the KeyboardInterrupt is raised as soon as the call returns.
#pragma once

#include <signal.h>

#include "contract/cancellation.h"

namespace kw::bindings {

// Whether the interrupt key reached the last engine call this thread made under a scope; reading
// forgets it. Other Python code may run Python's own handler before the call's answer is raised
// (a finaliser that a collection set off, say), so the call's error reads this, not the handler's
// pending flag alone.
bool take_call_interrupt();

// After a call that answered: an interrupt it saw came too late to stop it, so the answer is
// returned and the interrupt stays Python's to raise at its next check, in the caller. Set again
// here in case Python code that ran since (a finaliser) met it first. Holds the interpreter lock.
void hand_on_call_interrupt();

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
