/*
 * Unwraps a search layer error and renders or converts whichever error is held.
 */
#include "api/embeddings/provider_operation_error.h"

namespace kw::api {

// Needs a provider or a storage error to be present. Both arms build the variant because a
// conditional needs one common type.
ProviderOperationError::ProviderOperationError(providers::SearchLayerError error)
    : error_(error.provider() ? decltype(error_)(*error.provider())
                              : decltype(error_)(*error.storage())) {}

std::string ProviderOperationError::to_string() const {
  if (const auto* e = engine()) return e->to_string();
  if (const auto* s = storage()) return s->to_string();
  // Neither other kind matched, so this pointer is set.
  return provider()->to_string();
}

KwError ProviderOperationError::to_api() const {
  if (const auto* e = engine()) return *e;
  if (const auto* s = storage()) return storage::search_storage_error_to_api(*s);
  return providers::provider_error_to_api(*provider());
}

}  // namespace kw::api
