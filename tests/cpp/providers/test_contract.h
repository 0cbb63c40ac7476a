#pragma once

#include "contract/uuid/uuid.h"
#include "providers/provider_contract.h"

namespace kw::providers::testing {

// A contract of provider "openrouter" and model "m1" serving all three kinds of call, inputs of
// at most `max_input_tokens` tokens.
inline ProviderContract sample_contract(uint64_t max_input_tokens = 1000) {
  ProviderContract contract;
  contract.model = "m1";
  contract.revision = "r1";
  contract.response_contract_version = "v1";
  contract.tokenizer = {"tok", "1", storage::TokenCountClass::kApproximate, max_input_tokens,
                        "nfc"};
  contract.capabilities = {ProviderCapability::kDocumentEmbeddings,
                           ProviderCapability::kQueryEmbeddings,
                           ProviderCapability::kCandidateReranking};
  return contract;
}

// The UUID whose bytes are all zero but the last.
inline Uuid uuid_of(uint8_t last) {
  Uuid::Bytes bytes{};
  bytes[15] = last;
  return Uuid(bytes);
}

}  // namespace kw::providers::testing
