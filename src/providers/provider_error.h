// The one failure report of the provider layer: which provider and model, and one of nine
// classes. Retries, rerank fallback and refresh outcomes look only at the class.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contract/error.h"
#include "storage/records/search_storage_error.h"

namespace kw::providers {

struct ProviderContract;

// Codes are fixed: callers compare classes by code.
enum class ProviderErrorClass : uint8_t {
  kInvalidRequest = 0,
  kUnsupportedCapability = 1,
  kCancelled = 2,
  kAuthentication = 3,
  kResourceExhausted = 4,
  kTimeout = 5,
  kTransport = 6,
  kMalformedResponse = 7,
  kProviderRejected = 8,
};

std::string_view provider_error_class_name(ProviderErrorClass error_class);
// The class of a name as `provider_error_class_name` writes it.
std::optional<ProviderErrorClass> parse_provider_error_class(std::string_view name);

// Holds copies only; whatever detail a lower layer had is dropped when one is made, so it can
// never carry a message, a status, a body or the credential.
struct ProviderInvocationError {
  std::string provider;
  std::string model;
  ProviderErrorClass error_class = ProviderErrorClass::kTransport;

  bool operator==(const ProviderInvocationError&) const = default;
  // "provider invocation failed: class={} provider={} model={}"
  std::string to_string() const;
};

template <typename T>
using ProviderResult = std::expected<T, ProviderInvocationError>;

ProviderInvocationError provider_error(const ProviderContract& contract,
                                       ProviderErrorClass error_class);
inline std::unexpected<ProviderInvocationError> provider_fail(const ProviderContract& contract,
                                                              ProviderErrorClass error_class) {
  return std::unexpected(provider_error(contract, error_class));
}

// The engine error a provider error becomes where it leaves the provider layer.
KwError provider_error_to_api(const ProviderInvocationError& error);

// The error of work that can fail in search storage or at the provider.
class SearchLayerError final {
 public:
  SearchLayerError(storage::SearchStorageError error) : error_(std::move(error)) {}
  SearchLayerError(ProviderInvocationError error) : error_(std::move(error)) {}

  const storage::SearchStorageError* storage() const {
    return std::get_if<storage::SearchStorageError>(&error_);
  }
  const ProviderInvocationError* provider() const {
    return std::get_if<ProviderInvocationError>(&error_);
  }
  std::string to_string() const;
  // Storage failures as the storage layer converts them, provider failures as above.
  KwError to_api() const;

 private:
  std::variant<storage::SearchStorageError, ProviderInvocationError> error_;
};

template <typename T>
using SearchLayerResult = std::expected<T, SearchLayerError>;

}  // namespace kw::providers
