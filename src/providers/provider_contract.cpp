/*
 * Builds provider contracts from untyped text and answers questions about their capabilities.
 * new_provider_contract checks the fields in a fixed order and returns the first refusal, which
 * names the field at fault; model, revision and tokenizer texts all go through check_identifier.
 * Checks on configuration values report storage selector errors, while a missing capability is
 * reported as a provider error made from the contract.
 */
#include "providers/provider_contract.h"

#include <array>
#include <utility>

#include "contract/unicode_text.h"

namespace kw::providers {
namespace {

using storage::SearchResult;
using storage::SearchStorageError;

// The position of a name is the numeric value of its ProviderCapability, and both conversions
// below index by it. The order here must follow the enum, or names and values would silently
// change places.
constexpr std::array<std::string_view, 3> kCapabilityNames{
    "document_embeddings", "query_embeddings", "candidate_reranking"};
constexpr size_t kTextLimit = 1024;
constexpr std::string_view kIdentifierReason =
    "must be a bounded ASCII identifier with safe path segments";

std::unexpected<SearchStorageError> refuse_field(std::string_view field, std::string_view reason) {
  return storage::search_fail(
      SearchStorageError::invalid_selector(std::string(field), std::string(reason)));
}

// Written out instead of using isalnum, so the result does not depend on the locale and bytes
// above 127 never count.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool trimmed(std::string_view text) { return !has_surrounding_white_space(text); }

// Stricter than safe_identifier in one point: no slash is allowed, so "a/b" can be a model but not
// a provider name.
bool bounded_ascii_token(std::string_view text) {
  if (text.empty() || text.size() > kTextLimit || !trimmed(text)) return false;
  for (const char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool safe_identifier(std::string_view text) {
  if (text.empty() || !trimmed(text) || text.size() > kTextLimit) return false;
  // Rules out empty path segments: "a/b" passes, while "/a", "a/" and "a//b" are refused.
  if (text.front() == '/' || text.back() == '/' || text.find("//") != std::string_view::npos) {
    return false;
  }
  // Control characters are bytes outside the allowed set, as is every non-ASCII byte.
  for (const char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  return true;
}

SearchResult<void> check_identifier(std::string_view field, std::string_view text) {
  if (!safe_identifier(text)) return refuse_field(field, kIdentifierReason);
  return {};
}

}  // namespace

std::string_view provider_capability_name(ProviderCapability capability) {
  const auto code = static_cast<size_t>(capability);
  return code < kCapabilityNames.size() ? kCapabilityNames[code] : "document_embeddings";
}

// The match is exact and case-sensitive; an unknown name gives nothing and no default.
std::optional<ProviderCapability> parse_provider_capability(std::string_view name) {
  for (size_t code = 0; code < kCapabilityNames.size(); ++code) {
    if (kCapabilityNames[code] == name) return static_cast<ProviderCapability>(code);
  }
  return std::nullopt;
}

SearchResult<ProviderContract> new_provider_contract(
    std::optional<std::string_view> provider, std::string_view model, std::string_view revision,
    std::string_view response_contract_version, ProviderCapabilitySet capabilities,
    TokenizerContract tokenizer, std::optional<ChunkingPolicy> chunking) {
  ProviderContract contract;
  // Without a provider the contract keeps the field's default value. An empty string is different:
  // it counts as given and is refused.
  if (provider) {
    if (!bounded_ascii_token(*provider)) {
      return refuse_field("provider", "must be a bounded ASCII token");
    }
    contract.provider.assign(provider->begin(), provider->end());
    // Folded to lower case because validate_provider_request_limits compares provider names
    // exactly. Model and revision keep their case.
    for (char& c : contract.provider) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (auto r = check_identifier("provider model", model); !r) return std::unexpected(r.error());
  if (auto r = check_identifier("provider revision", revision); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = check_identifier("provider response contract version", response_contract_version);
      !r) {
    return std::unexpected(r.error());
  }
  for (const auto& [field, text] :
       {std::pair<std::string_view, std::string_view>{"tokenizer identifier", tokenizer.identifier},
        {"tokenizer version", tokenizer.version},
        {"tokenizer normalization", tokenizer.normalization}}) {
    if (auto r = check_identifier(field, text); !r) return std::unexpected(r.error());
  }
  // Tested before the chunking block, which uses this limit as its upper bound.
  if (tokenizer.max_input_tokens == 0) {
    return refuse_field("tokenizer input limit", "must be non-zero");
  }
  if (chunking) {
    // With max_input_tokens of 512, a chunk size of 512 with an overlap of 511 is accepted, and an
    // overlap of 512 is refused. An overlap below the chunk size leaves at least one new token in
    // each further chunk. "reject" is the only truncation policy taken.
    const bool within = chunking->chunk_size_tokens >= 1 &&
                        chunking->chunk_size_tokens <= tokenizer.max_input_tokens &&
                        chunking->overlap_tokens < chunking->chunk_size_tokens &&
                        chunking->truncation_policy == "reject";
    if (!within) return refuse_field("provider chunking", "violates tokenizer bounds");
    if (auto r = check_identifier("provider chunk aggregation", chunking->aggregation); !r) {
      return std::unexpected(r.error());
    }
  }
  contract.model.assign(model.begin(), model.end());
  contract.revision.assign(revision.begin(), revision.end());
  contract.response_contract_version.assign(response_contract_version.begin(),
                                            response_contract_version.end());
  // Moved only now: the identifier loop holds views into the tokenizer's strings, and the chunking
  // test reads its limit.
  contract.tokenizer = std::move(tokenizer);
  contract.chunking = std::move(chunking);
  contract.capabilities = std::move(capabilities);
  return contract;
}

// Returns the limits unchanged on success, so a caller can check and store them in one expression.
// One zero among the five is enough for a refusal, and the message does not say which.
SearchResult<ProviderRequestLimits> check_provider_request_limits(
    const ProviderRequestLimits& limits) {
  if (limits.items == 0 || limits.input_bytes == 0 || limits.input_tokens == 0 ||
      limits.output_values == 0 || limits.provider_calls == 0) {
    return refuse_field("provider request limits", "every named bound must be non-zero");
  }
  return limits;
}

// Gives other code the identifier rule used for contracts; `field` only labels the error. The
// result is a copy and does not depend on the lifetime of `text`.
SearchResult<std::string> validate_provider_identifier(std::string_view field,
                                                       std::string_view text) {
  if (auto r = check_identifier(field, text); !r) return std::unexpected(r.error());
  return std::string(text);
}

bool has_provider_capability(const ProviderCapabilitySet& capabilities,
                             ProviderCapability capability) {
  return capabilities.contains(capability);
}

// Meant to run before work starts, as plan_provider_batches does: the failure is a provider error
// and can be returned directly from functions with a ProviderResult.
ProviderResult<void> require_provider_capability(const ProviderContract& contract,
                                                 ProviderCapability capability) {
  if (!has_provider_capability(contract.capabilities, capability)) {
    return provider_fail(contract, ProviderErrorClass::kUnsupportedCapability);
  }
  return {};
}

}  // namespace kw::providers
