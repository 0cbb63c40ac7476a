// A blocking statement call made from a thread that must not block on the engine runtime itself
// (a thread already inside an asynchronous runtime) runs on one helper thread instead.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "contract/cancellation.h"
#include "contract/error.h"
#include "runtime/side_thread.h"

namespace kw::exec::driver {

// Runs `call` on one helper thread and waits for it. The call's result comes back unchanged; a
// call that ends by an exception gives the execution error "execution thread panicked" and the
// exception goes no further.
template <typename Call>
auto run_on_helper_thread(Call&& call) -> std::invoke_result_t<Call&> {
  using Out = std::invoke_result_t<Call&>;
  std::optional<Out> result;
  const CancellationToken* cancellation = CallCancellationScope::current();
  {
    runtime::SideThread helper = runtime::SideThread([&]() mutable {
      const CallCancellationScope scope(cancellation);
      try {
        result.emplace(call());
      } catch (...) {
        result.reset();
      }
    });
  }
  if (!result) return Out(fail(KwError::execution("execution thread panicked")));
  return std::move(*result);
}

}  // namespace kw::exec::driver
