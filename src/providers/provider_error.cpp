/*
 * Turns provider failures into class names, message text and the engine's KwError. One name table,
 * indexed by class code, serves both the writing and the parsing of names, so the two directions
 * agree.
 */
#include "providers/provider_error.h"

#include <array>

#include "providers/provider_contract.h"

namespace kw::providers {
namespace {

// The order must match the enum codes: index 4 holds "resource_exhausted" for kResourceExhausted.
// A new class needs its name at its own code.
constexpr std::array<std::string_view, 9> kClassNames{
    "invalid_request", "unsupported_capability", "cancelled",
    "authentication",  "resource_exhausted",     "timeout",
    "transport",       "malformed_response",     "provider_rejected",
};

}  // namespace

std::string_view provider_error_class_name(ProviderErrorClass error_class) {
  const auto code = static_cast<size_t>(error_class);
  // A code past the table reads as transport instead of indexing out of range.
  return code < kClassNames.size() ? kClassNames[code] : "transport";
}

std::optional<ProviderErrorClass> parse_provider_error_class(std::string_view name) {
  for (size_t code = 0; code < kClassNames.size(); ++code) {
    if (kClassNames[code] == name) return static_cast<ProviderErrorClass>(code);
  }
  return std::nullopt;
}

std::string ProviderInvocationError::to_string() const {
  return "provider invocation failed: class=" +
         std::string(provider_error_class_name(error_class)) + " provider=" + provider +
         " model=" + model;
}

ProviderInvocationError provider_error(const ProviderContract& contract,
                                       ProviderErrorClass error_class) {
  // Provider and model are copied, so the error may outlive the contract.
  return ProviderInvocationError{contract.provider, contract.model, error_class};
}

KwError provider_error_to_api(const ProviderInvocationError& error) {
  return KwError::provider(std::string(provider_error_class_name(error.error_class)),
                           error.provider, error.model);
}

std::string SearchLayerError::to_string() const {
  // The variant has two alternatives, so a null storage() leaves the provider error.
  if (const auto* s = storage()) return s->to_string();
  return provider()->to_string();
}

KwError SearchLayerError::to_api() const {
  if (const auto* s = storage()) return storage::search_storage_error_to_api(*s);
  return provider_error_to_api(*provider());
}

}  // namespace kw::providers
