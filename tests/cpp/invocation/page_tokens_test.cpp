/*
 * Covers the text form of page tokens and the windows they resolve to. Version 1 tokens carry a
 * generation and an offset, and resolve_page_window turns them, together with a limit and a row
 * total, into a range of rows. Version 2 tokens carry a scope, a limit and a cursor as well, and
 * must fail to decode after a change to a character behind the prefix. The two generations below
 * tell a current token from one made for another generation.
 */
#include "invocation/page_tokens.h"

#include <gtest/gtest.h>

namespace kw::invocation::page_tokens_test {
namespace {

const Uuid kGeneration = *Uuid::parse("0123abcd-0000-4000-8000-00000000beef");
const Uuid kOther = *Uuid::parse("0123abcd-0000-4000-8000-00000000feed");

TEST(PageTokensTest, VersionOneTokens) {
  struct Case {
    std::string token;
    std::optional<uint64_t> offset;  // nullopt: invalid
  };
  // The UUID may be upper case, braced or without hyphens, but the prefix must match in case. The
  // third token has 33 hex digits and the fourth has 32. An offset may start with a plus sign if a
  // digit follows, and it may reach the largest u64, 18446744073709551615, while one more
  // overflows and is refused.
  const std::vector<Case> cases = {
      {"kw-page-v1:0123abcd-0000-4000-8000-00000000beef:5", 5},
      {"kw-page-v1:0123ABCD-0000-4000-8000-00000000BEEF:5", 5},
      {"kw-page-v1:0123abcd000040008000000000000beef:5", std::nullopt},
      {"kw-page-v1:0123abcd00004000800000000000beef:5", 5},
      {"kw-page-v1:{0123abcd-0000-4000-8000-00000000beef}:5", 5},
      {"kw-page-v1:0123abcd-0000-4000-8000-00000000beef:+7", 7},
      {"kw-page-v1:0123abcd-0000-4000-8000-00000000beef:18446744073709551615",
       18446744073709551615ull},
      {"kw-page-v1:0123abcd-0000-4000-8000-00000000beef:18446744073709551616", std::nullopt},
      {"kw-page-v1:0123abcd-0000-4000-8000-00000000beef:", std::nullopt},
      {"kw-page-v1:0123abcd-0000-4000-8000-00000000beef:+", std::nullopt},
      {"kw-page-v1:0123abcd-0000-4000-8000-00000000beef:-1", std::nullopt},
      {"kw-page-v1:0123abcd-0000-4000-8000-00000000beef:1:", std::nullopt},
      {"KW-PAGE-V1:0123abcd-0000-4000-8000-00000000beef:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_page_token_v1(c.token);
    ASSERT_EQ(decoded.has_value(), c.offset.has_value()) << c.token;
    if (c.offset) {
      EXPECT_EQ(decoded->offset, *c.offset);
      EXPECT_EQ(decoded->generation, kGeneration);
    } else {
      EXPECT_EQ(decoded.error().code(), "KW_PAGE_INVALID");
      EXPECT_EQ(decoded.error().message(), "invalid page token");
    }
    // parse_page_after must agree with the decoder on each token, valid or not.
    EXPECT_EQ(parse_page_after(c.token).has_value(), c.offset.has_value()) << c.token;
  }
  EXPECT_EQ(encode_page_token_v1(kGeneration, 12),
            "kw-page-v1:0123abcd-0000-4000-8000-00000000beef:12");
}

TEST(PageTokensTest, VersionTwoTokensAuthenticateThemselves) {
  std::array<uint8_t, 32> cursor{};
  // A cursor byte other than zero lets the comparison below notice a cursor that was dropped and
  // left zero-filled.
  cursor[0] = 0xAB;
  // The empty scope checks that a field of length zero survives the round trip.
  for (const std::string scope : {"checkpoint-list", ""}) {
    const std::string token = encode_page_token_v2(scope, kGeneration, kOther, 50, 100, cursor);
    const auto decoded = decode_page_token_v2(token);
    ASSERT_TRUE(decoded) << token;
    EXPECT_EQ(decoded->scope, scope);
    EXPECT_EQ(decoded->limit, 50u);
    EXPECT_EQ(decoded->offset, 100u);
    EXPECT_EQ(decoded->cursor, cursor);
    EXPECT_TRUE(parse_page_after(token));
    // Index 11 is the length of a prefix such as "kw-page-v1:", so the loop changes what comes
    // after it, one character at a time.
    for (size_t i = 11; i < token.size(); ++i) {
      std::string changed = token;
      // The replacement must differ from the original. Writing '1' everywhere would leave an
      // existing '1' unchanged, and that token would still decode.
      changed[i] = changed[i] == '1' ? '2' : '1';
      EXPECT_FALSE(decode_page_token_v2(changed)) << changed;
    }
    // A version 2 token is no version 1 window.
    PageRequest request;
    request.after = token;
    request.limit = 10;
    // Offset 100 lies within 200 rows and the generation matches, so the refusal can come from the
    // token version alone.
    const auto window = resolve_page_window(request, kGeneration, 200);
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().message(), "invalid page token");
  }
}

TEST(PageTokensTest, Windows) {
  kw::CancellationToken cancelled;
  cancelled.cancel();
  // Against the 10 rows used below, offset 10 is still valid and gives an empty window, while 11
  // is past the end.
  const std::string at = encode_page_token_v1(kGeneration, 10);
  const std::string past = encode_page_token_v1(kGeneration, 11);
  // Offset 0 is within range, which leaves the generation as the one thing wrong with this token.
  const std::string elsewhere = encode_page_token_v1(kOther, 0);
  struct Case {
    std::string name;
    std::string after;  // empty: first page
    const kw::CancellationToken* cancellation;
    uint32_t limit;
    uint64_t total;
    std::optional<PageWindow> window;
    std::string code;
    std::string message;
  };
  // A window is a start and an end, not a length: offset 10 of 10 rows gives {10, 10}. The end is
  // the offset plus the limit, cut at the total, so limit 10000 over 12 rows ends at 12. The limit
  // is checked before cancellation, as the case with both faults shows.
  const std::vector<Case> cases = {
      {"first page of nothing", "", nullptr, 5, 0, PageWindow{0, 0}, "", ""},
      {"first page", "", nullptr, 5, 12, PageWindow{0, 5}, "", ""},
      {"largest limit", "", nullptr, 10000, 12, PageWindow{0, 12}, "", ""},
      {"offset at the end", at, nullptr, 5, 10, PageWindow{10, 10}, "", ""},
      {"limit zero before cancel", "", &cancelled, 0, 1, std::nullopt,
       "KW_VALIDATION", "page limit must be in 1..=10000"},
      {"limit too large", "", nullptr, 10001, 1, std::nullopt, "KW_VALIDATION",
       "page limit must be in 1..=10000"},
      {"cancelled", "", &cancelled, 1, 1, std::nullopt, "KW_CANCELLED",
       "operation was cancelled"},
      {"offset past the end", past, nullptr, 5, 10, std::nullopt, "KW_PAGE_INVALID",
       "page token offset exceeds result rows"},
      {"other generation", elsewhere, nullptr, 5, 10, std::nullopt, "KW_PAGE_SNAPSHOT_GONE",
       "page token belongs to a different generation"},
  };
  for (const auto& c : cases) {
    PageRequest request;
    // The empty string has to leave after unset, because as a token it would be invalid instead of
    // meaning the first page.
    if (!c.after.empty()) request.after = c.after;
    request.cancellation = c.cancellation;
    request.limit = c.limit;
    const auto window = resolve_page_window(request, kGeneration, c.total);
    if (c.window) {
      ASSERT_TRUE(window) << c.name << ": " << window.error().to_string();
      EXPECT_EQ(*window, *c.window) << c.name;
    } else {
      ASSERT_FALSE(window) << c.name;
      EXPECT_EQ(window.error().code(), c.code) << c.name;
      EXPECT_EQ(window.error().message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace kw::invocation::page_tokens_test
