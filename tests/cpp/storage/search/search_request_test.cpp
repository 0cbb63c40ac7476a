/*
 * Feeds a table of search requests to validate_search_request and checks either the exact error
 * text or the accepted kind, query and space. Several rows break two rules at once, so the message
 * that comes back shows which check runs first: label, then limit, then the query and space, and
 * the vector's own values last. The remaining rows cover the limit's upper bound and the text,
 * vector and hybrid shapes that pass.
 */
#include "storage/search/search_request.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kw::storage::search_request_test {
namespace {

TEST(SearchRequestTest, ChecksInOrder) {
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> good = {1, 0};
  // NaN fails the finite check, which makes this vector the second fault in rows where an earlier
  // check must win.
  const std::vector<float> bad = {kNan};
  const std::vector<float> empty;
  // 20000 bytes is over the 16384 bound, so the hybrid row that uses it must report the query size
  // and not the NaN.
  const std::string long_query(20000, 'a');
  using K = SearchQuery::Kind;
  struct Case {
    const char* name;
    SearchRequest request;
    std::string message;  // empty: passes as `kind`
    K kind = K::kText;
  };
  // The arguments are views, so the vectors and the long query are named locals that outlive the
  // loop. An empty {} means absent, while "" is present but blank: the first gives "text query or
  // vector is required", the second "must not be blank".
  const auto req = [](std::string_view label, std::optional<std::string_view> query,
                      std::optional<std::span<const float>> vector,
                      std::optional<std::string_view> space, uint64_t limit) {
    return SearchRequest{label, query, vector, space, limit, 0};
  };
  const std::string space = "invalid search space: ";
  const Case cases[] = {
      {"bad label before zero limit", req("", "a", {}, {}, 0),
       "invalid search label: must not be empty"},
      {"zero limit before a bad vector", req("Doc", {}, bad, "s", 0),
       "invalid search limit: must be greater than zero"},
      {"limit above the bound", req("Doc", "a", {}, {}, 10001),
       "search resource limit exceeded for search_results: limit 10000"},
      {"limit at the bound", req("Doc", "a", {}, {}, 10000), "", K::kText},
      {"blank query", req("Doc", "  \u3000 ", good, "s", 1),
       "invalid search query: must not be blank"},
      {"empty query", req("Doc", "", {}, {}, 1), "invalid search query: must not be blank"},
      {"text with space", req("Doc", "apple", {}, "s", 1),
       "invalid search space: requires a vector query"},
      {"space alone", req("Doc", {}, {}, "s", 1), "invalid search space: requires a vector query"},
      {"nothing", req("Doc", {}, {}, {}, 1),
       "invalid search query: text query or vector is required"},
      {"vector without space", req("Doc", {}, good, {}, 1),
       "invalid search space: is required with a vector query"},
      {"hybrid without space", req("Doc", "apple", good, {}, 1),
       "invalid search space: is required with a vector query"},
      {"hybrid bad space before bad vector", req("Doc", "apple", bad, " ", 1),
       "invalid search space: must not be empty"},
      {"hybrid bad query before bad vector", req("Doc", long_query, bad, "s", 1),
       "search resource limit exceeded for text_query_bytes: limit 16384"},
      {"hybrid bad vector", req("Doc", "apple", bad, "s", 1),
       "invalid search vector: values must be finite Float32"},
      {"empty vector", req("Doc", {}, empty, "s", 1),
       "invalid search vector: dimension must be greater than zero"},
      {"text", req("Doc", " apple ", {}, {}, 1), "", K::kText},
      {"vector", req("Doc", {}, good, "s", 1), "", K::kVector},
      {"hybrid", req("Doc", "apple", good, "s", 1), "", K::kHybrid},
  };
  // The rows rely on the default limits, as 10000 and 16384 appear in the expected messages.
  const SearchLimits limits;
  for (const auto& c : cases) {
    const auto r = validate_search_request(c.request, limits);
    if (!c.message.empty()) {
      // An unexpected success turns into "" and fails the comparison, so error() is not called on
      // a result that holds a value.
      EXPECT_EQ(r ? "" : r.error().to_string(), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->kind, c.kind) << c.name;
    // A vector request has no query to dereference. The " apple " row also shows that an accepted
    // query keeps its outer spaces.
    if (c.kind != K::kVector) {
      EXPECT_EQ(r->query, *c.request.query) << c.name;
    }
    if (c.kind != K::kText) {
      EXPECT_EQ(r->space, "s") << c.name;
    }
  }
}

}  // namespace
}  // namespace kw::storage::search_request_test
