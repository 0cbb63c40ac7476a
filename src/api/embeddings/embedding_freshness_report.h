// Whether a space's active generation may still be served after writes: the opening of the
// active generation with its freshness, and the report the inspection returns.
#pragma once

#include <optional>
#include <string>

#include "api/embeddings/embedding_spaces.h"
#include "storage/embeddings/generation_verification.h"

namespace kw::api {

struct ActiveEmbeddingSpace {
  ResolvedEmbeddingSpace space;
  storage::ActiveEmbeddingView view;
};

struct EmbeddingFreshnessReport {
  storage::EmbeddingFreshnessDecision decision;
  std::string diagnostic;  // of a forced-stale decision
  std::string compatibility_id;
  std::string generation_id;
  std::optional<std::string> reason;
  std::string state;
};

Result<ActiveEmbeddingSpace> open_active_embedding_space(const KnotWright& engine,
                                                         const std::optional<std::string>& alias,
                                                         bool force_stale);

Result<EmbeddingFreshnessReport> inspect_embedding_space_freshness(
    const KnotWright& engine, const std::optional<std::string>& alias, bool force_stale);

}  // namespace kw::api
