#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kw::providers {

struct EmbeddingResponseItem {
  uint64_t index = 0;
  std::vector<float> embedding;
};

struct EmbeddingResponse {
  std::string model;
  std::vector<EmbeddingResponseItem> data;
};

struct RerankResponseItem {
  uint64_t index = 0;
  double relevance_score = 0.0;
};

struct RerankResponse {
  std::string model;
  std::vector<RerankResponseItem> results;
};

// Why a body did not decode; lines and columns count from 1, columns in bytes.
struct ResponseDecodeFailure {
  std::string description;
  uint64_t line = 1;
  uint64_t column = 1;
};

// Both read the whole body in one pass of parse events: no value tree is built and members the
// service adds beside the declared fields are skipped with a depth counter, however deep.
std::expected<EmbeddingResponse, ResponseDecodeFailure> decode_embedding_response(
    std::string_view body);
std::expected<RerankResponse, ResponseDecodeFailure> decode_rerank_response(std::string_view body);

}  // namespace kw::providers
