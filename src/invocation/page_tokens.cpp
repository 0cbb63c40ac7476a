/*
 * Builds and parses the colon-separated tokens by which a listing resumes, and turns a page
 * request into a half-open row range. A v1 token holds a generation and an offset; a v2 token
 * holds six fields followed by the SHA-256 hex of those fields. Decoding splits at the colons,
 * demands an exact piece count and parses each piece strictly, and malformed text gets one common
 * error whichever piece was bad. parse_page_after accepts both versions, while resolve_page_window
 * reads v1 alone and rejects v2 text as invalid. The functions share no mutable state.
 */
#include "invocation/page_tokens.h"

#include <algorithm>
#include <vector>

#include "contract/hashing/sha256.h"

namespace kw::invocation {

namespace {

constexpr std::string_view kPrefixV1 = "kw-page-v1";
constexpr std::string_view kPrefixV2 = "kw-page-v2";

// Keeps empty pieces, so "a::b" gives three and an empty text gives one. The decoders rely on
// this: a stray or trailing colon changes the piece count and fails the token. The views point
// into the caller's text.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

// Decimal digits after at most one leading "+"; nothing else.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 4294967295 and value 429496729, a next digit
    // of 5 passes since (max - 5) / 10 is 429496729, but 6 gives 429496728 and is refused. max
    // must be at least 9, or the subtraction could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The three standard forms only: 32 digits, 8-4-4-4-12, or that form in braces.
std::optional<Uuid> parse_token_uuid(std::string_view text) {
  if (text.size() != 32 && text.size() != 36 && text.size() != 38) return std::nullopt;
  if (text.size() == 38 && (text.front() != '{' || text.back() != '}')) return std::nullopt;
  return Uuid::parse(text);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

KwError invalid_page_token() {
  return KwError::api(ApiErrorCode::kPageInvalid, "invalid page token");
}

Status check_cancellation(const kw::CancellationToken& token) {
  if (token.cancelled()) return fail(KwError::api(ApiErrorCode::kCancelled, "operation was cancelled"));
  return ok();
}

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256(bytes)); }

std::string digest_hex_string(const std::array<uint8_t, 32>& digest) { return hex_lower(digest); }

std::string encode_page_token_v1(const Uuid& generation, uint64_t offset) {
  return std::string(kPrefixV1) + ":" + generation.to_string() + ":" + std::to_string(offset);
}

// The scope must hold no colon, because the decoder demands exactly eight pieces. The hash covers
// the payload without the version prefix.
std::string encode_page_token_v2(std::string_view scope, const Uuid& request_binding,
                                 const Uuid& endpoint, uint32_t limit, uint64_t offset,
                                 const std::array<uint8_t, 32>& cursor) {
  const std::string payload = std::string(scope) + ":" + request_binding.to_string() + ":" +
                              endpoint.to_string() + ":" + std::to_string(limit) + ":" +
                              std::to_string(offset) + ":" + digest_hex_string(cursor);
  return std::string(kPrefixV2) + ":" + payload + ":" + sha256_hex(payload);
}

Result<PageTokenV1> decode_page_token_v1(std::string_view token) {
  const auto pieces = split_colons(token);
  if (pieces.size() != 3 || pieces[0] != kPrefixV1) return fail(invalid_page_token());
  const auto generation = parse_token_uuid(pieces[1]);
  const auto offset = parse_unsigned(pieces[2], UINT64_MAX);
  if (!generation || !offset) return fail(invalid_page_token());
  return PageTokenV1{*generation, *offset};
}

Result<PageTokenV2> decode_page_token_v2(std::string_view token) {
  const auto pieces = split_colons(token);
  if (pieces.size() != 8 || pieces[0] != kPrefixV2) return fail(invalid_page_token());
  PageTokenV2 out;
  // Still a view into the token, so the token's storage must outlive the returned value.
  out.scope = pieces[1];
  const auto binding = parse_token_uuid(pieces[2]);
  const auto endpoint = parse_token_uuid(pieces[3]);
  const auto limit = parse_unsigned(pieces[4], UINT32_MAX);
  const auto offset = parse_unsigned(pieces[5], UINT64_MAX);
  if (!binding || !endpoint || !limit || !offset || pieces[6].size() != 64) {
    return fail(invalid_page_token());
  }
  for (size_t i = 0; i < 32; ++i) {
    const int high = hex_value(pieces[6][2 * i]);
    const int low = hex_value(pieces[6][2 * i + 1]);
    if (high < 0 || low < 0) return fail(invalid_page_token());
    out.cursor[i] = static_cast<uint8_t>(high * 16 + low);
  }
  out.request_binding = *binding;
  out.endpoint = *endpoint;
  out.limit = static_cast<uint32_t>(*limit);
  out.offset = *offset;
  // Rebuilds the payload from the parsed values, so a braced UUID or a "+5" limit is hashed in its
  // normal spelling. The scope and the cursor hex go in as written, so changing the case of a
  // cursor digit changes the hash.
  const std::string payload = std::string(out.scope) + ":" + binding->to_string() + ":" +
                              endpoint->to_string() + ":" + std::to_string(out.limit) + ":" +
                              std::to_string(out.offset) + ":" + std::string(pieces[6]);
  if (sha256_hex(payload) != pieces[7]) return fail(invalid_page_token());
  return out;
}

Result<std::string> parse_page_after(std::string_view after) {
  // 11 is the length of the prefix with its colon. All other text goes to the v1 decoder, which
  // also rejects unknown prefixes.
  if (after.size() >= 11 && after.starts_with("kw-page-v2:")) {
    KW_TRY(decode_page_token_v2(after));
  } else {
    KW_TRY(decode_page_token_v1(after));
  }
  return std::string(after);
}

Result<PageWindow> resolve_page_window(const PageRequest& request, const Uuid& generation,
                                       uint64_t total) {
  if (request.limit < 1 || request.limit > kMaxPageLimit) {
    return fail(KwError::validation("page limit must be in 1..=10000"));
  }
  if (request.cancellation != nullptr) KW_TRY(check_cancellation(*request.cancellation));
  uint64_t offset = 0;
  if (request.after) {
    KW_ASSIGN_OR_RETURN(const auto token, decode_page_token_v1(*request.after));
    if (token.generation != generation) {
      return fail(KwError::api(ApiErrorCode::kPageSnapshotGone,
                               "page token belongs to a different generation"));
    }
    // An offset equal to total is allowed and gives an empty window. Larger ones are refused,
    // which keeps start <= end.
    if (token.offset > total) {
      return fail(KwError::api(ApiErrorCode::kPageInvalid, "page token offset exceeds result rows"));
    }
    offset = token.offset;
  }
  // Saturates instead of wrapping, then clips to total: offset 20, limit 10 and total 25 give rows
  // 20 to 25, end excluded.
  const uint64_t end = offset > UINT64_MAX - request.limit ? UINT64_MAX : offset + request.limit;
  return PageWindow{offset, std::min(total, end)};
}

}  // namespace kw::invocation
