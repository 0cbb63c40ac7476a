// What a provider offers for each kind of call: the contract it serves and the call itself,
// which takes a checked request and a probe to ask at points of its choosing whether to go on.
// The OpenRouter client is the one implementation; tests supply their own.
#pragma once

#include <vector>

#include "providers/provider_requests.h"

namespace kw::providers {

class ProviderRerankCall {
 public:
  virtual ~ProviderRerankCall() = default;
  virtual const ProviderContract& contract() const = 0;
  // One item per document, in request order.
  virtual ProviderResult<std::vector<RawRerankItem>> rerank(const ProviderRerankRequest& request,
                                                            const ProviderCancellation& probe) = 0;
};

class ProviderEmbeddingCall {
 public:
  virtual ~ProviderEmbeddingCall() = default;
  virtual const ProviderContract& contract() const = 0;
  // One item per input, in request order.
  virtual ProviderResult<std::vector<RawEmbeddingItem>> embed_documents(
      const DocumentEmbeddingRequest& request, const ProviderCancellation& probe) = 0;
};

class ProviderQueryEmbeddingCall {
 public:
  virtual ~ProviderQueryEmbeddingCall() = default;
  virtual const ProviderContract& contract() const = 0;
  virtual ProviderResult<std::vector<float>> embed_query(const QueryEmbeddingRequest& request,
                                                         const ProviderCancellation& probe) = 0;
};

}  // namespace kw::providers
