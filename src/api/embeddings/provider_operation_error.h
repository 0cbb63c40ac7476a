// The error of a provider-backed embedding operation: an engine error, a search storage error
// or a provider error, each keeping its own text form.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "contract/error.h"
#include "providers/provider_error.h"
#include "storage/records/search_storage_error.h"

namespace kw::api {

class ProviderOperationError final {
 public:
  ProviderOperationError(KwError error) : error_(std::move(error)) {}
  ProviderOperationError(storage::SearchStorageError error) : error_(std::move(error)) {}
  ProviderOperationError(providers::ProviderInvocationError error) : error_(std::move(error)) {}
  ProviderOperationError(providers::SearchLayerError error);

  const KwError* engine() const { return std::get_if<KwError>(&error_); }
  const storage::SearchStorageError* storage() const {
    return std::get_if<storage::SearchStorageError>(&error_);
  }
  const providers::ProviderInvocationError* provider() const {
    return std::get_if<providers::ProviderInvocationError>(&error_);
  }
  // The variant's own display text.
  std::string to_string() const;
  // The engine error the variant converts to where it leaves the provider layer.
  KwError to_api() const;

 private:
  std::variant<KwError, storage::SearchStorageError, providers::ProviderInvocationError> error_;
};

template <typename T>
using ProviderOperationResult = std::expected<T, ProviderOperationError>;

inline std::unexpected<ProviderOperationError> operation_fail(ProviderOperationError error) {
  return std::unexpected(std::move(error));
}

}  // namespace kw::api
