// How provider-side work learns that it should stop: a check that answers success or the
// provider error to end with, passed through unchanged by everything that runs it.
#pragma once

#include <functional>

#include "providers/provider_error.h"

namespace kw::providers {

using ProviderCancellation = std::function<ProviderResult<void>()>;

// A check that never stops anything.
const ProviderCancellation& never_cancelled();

// Fails with class cancelled, named after `contract`, once the call running on the checking
// thread is cancelled (the interrupt key of the Python caller sets it); a caller that must
// report its own cancellation error looks at the call's token after the failure.
ProviderCancellation current_call_cancellation(const ProviderContract& contract);

}  // namespace kw::providers
