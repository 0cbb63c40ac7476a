#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kw::providers {

// The compact JSON bodies the OpenRouter client posts. Each is written into a buffer that may not
// grow past `max_bytes` (a body of exactly that size is kept); nothing when it would.
std::optional<std::string> rerank_request_body(std::string_view model, std::string_view query,
                                               std::span<const std::string_view> documents,
                                               uint64_t max_bytes);
std::optional<std::string> document_embedding_request_body(
    std::string_view model, std::span<const std::string_view> inputs, uint64_t max_bytes);
std::optional<std::string> query_embedding_request_body(std::string_view model,
                                                        std::string_view input,
                                                        uint64_t max_bytes);

}  // namespace kw::providers
