// The two page token forms of every list operation and the window of one page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/cancellation.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"

namespace kw::invocation {

inline constexpr uint32_t kMaxPageLimit = 10000;

struct PageRequest {
  std::optional<std::string> after;
  const kw::CancellationToken* cancellation = nullptr;
  uint32_t limit = 0;
};

struct PageWindow {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const PageWindow&) const = default;
};

struct PageTokenV1 {
  Uuid generation;
  uint64_t offset = 0;
};

struct PageTokenV2 {
  std::string_view scope;  // a view into the token text
  Uuid request_binding;
  Uuid endpoint;
  uint32_t limit = 0;
  uint64_t offset = 0;
  std::array<uint8_t, 32> cursor{};
};

KwError invalid_page_token();
Status check_cancellation(const kw::CancellationToken& token);

std::string sha256_hex(std::string_view bytes);
std::string digest_hex_string(const std::array<uint8_t, 32>& digest);

std::string encode_page_token_v1(const Uuid& generation, uint64_t offset);
std::string encode_page_token_v2(std::string_view scope, const Uuid& request_binding,
                                 const Uuid& endpoint, uint32_t limit, uint64_t offset,
                                 const std::array<uint8_t, 32>& cursor);
Result<PageTokenV1> decode_page_token_v1(std::string_view token);
Result<PageTokenV2> decode_page_token_v2(std::string_view token);

// The boundary check of an `after` argument: either version must decode.
Result<std::string> parse_page_after(std::string_view after);

Result<PageWindow> resolve_page_window(const PageRequest& request, const Uuid& generation,
                                       uint64_t total);

}  // namespace kw::invocation
