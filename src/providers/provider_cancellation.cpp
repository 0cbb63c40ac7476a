#include "providers/provider_cancellation.h"

#include "contract/cancellation.h"
#include "providers/provider_contract.h"

namespace kw::providers {

const ProviderCancellation& never_cancelled() {
  static const ProviderCancellation check = [] { return ProviderResult<void>{}; };
  return check;
}

ProviderCancellation current_call_cancellation(const ProviderContract& contract) {
  // The error is made now so that the check copies nothing when it runs.
  return
      [token = CallCancellationScope::current(),
       error = provider_error(contract, ProviderErrorClass::kCancelled)]() -> ProviderResult<void> {
        if (token != nullptr && token->cancelled()) return std::unexpected(error);
        return {};
      };
}

}  // namespace kw::providers
