// What makes a provider's output reproducible and comparable: provider, model and revision, the
// response contract, the tokenizer and chunking rules and the kinds of call it may serve. Two
// parties agree only when their contracts are equal field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "providers/provider_error.h"
#include "storage/records/compatibility_descriptor.h"
#include "storage/records/search_storage_error.h"

namespace kw::providers {

// Codes fixed; a set of them is ordered by code.
enum class ProviderCapability : uint8_t {
  kDocumentEmbeddings = 0,
  kQueryEmbeddings = 1,
  kCandidateReranking = 2,
};
using ProviderCapabilitySet = std::set<ProviderCapability>;

std::string_view provider_capability_name(ProviderCapability capability);
std::optional<ProviderCapability> parse_provider_capability(std::string_view name);

// The tokenizer and chunking of a contract are those a space's descriptor records.
using TokenizerContract = storage::TokenizerIdentity;
using ChunkingPolicy = storage::ChunkingIdentity;

struct ProviderContract {
  std::string provider = "openrouter";
  std::string model;
  std::string revision;
  std::string response_contract_version;
  TokenizerContract tokenizer;
  std::optional<ChunkingPolicy> chunking;
  ProviderCapabilitySet capabilities;

  bool operator==(const ProviderContract&) const = default;
};

// The five bounds of one request; every one non-zero.
struct ProviderRequestLimits {
  uint64_t items = 0;
  uint64_t input_bytes = 0;
  uint64_t input_tokens = 0;
  uint64_t output_values = 0;
  uint64_t provider_calls = 0;

  bool operator==(const ProviderRequestLimits&) const = default;
};

// The bounds the OpenRouter session sets.
inline constexpr ProviderRequestLimits kSessionRequestLimits{1024, 8'388'608, 1'000'000, 16'777'216,
                                                             128};

// Refusals are InvalidSelector errors, shown as "invalid search {field}: {reason}".
storage::SearchResult<ProviderContract> new_provider_contract(
    std::optional<std::string_view> provider, std::string_view model, std::string_view revision,
    std::string_view response_contract_version, ProviderCapabilitySet capabilities,
    TokenizerContract tokenizer, std::optional<ChunkingPolicy> chunking);

storage::SearchResult<ProviderRequestLimits> check_provider_request_limits(
    const ProviderRequestLimits& limits);

// 1 to 1024 bytes of letters, digits, "-", ".", "_" and "/", no surrounding white space, no
// leading, trailing or doubled "/".
storage::SearchResult<std::string> validate_provider_identifier(std::string_view field,
                                                                std::string_view text);

bool has_provider_capability(const ProviderCapabilitySet& capabilities,
                             ProviderCapability capability);
// unsupported_capability, named after the contract, when the contract does not declare it.
ProviderResult<void> require_provider_capability(const ProviderContract& contract,
                                                 ProviderCapability capability);

}  // namespace kw::providers
