#include <gtest/gtest.h>

#include <string>

#include "cypher/ast_debug.h"
#include "cypher/parse_query.h"
#include "cypher/query_generator.h"

namespace kw::cypher::fuzz_test {
namespace {

// What holds for every parse, of any text: a tree whose spans lie inside the text, or one error
// with a message and a span inside the text.
void check_outcome(const std::string& text) {
  const auto query = parse_query(text);
  if (query.has_value()) {
    EXPECT_LE(query->span.start, query->span.end) << text;
    EXPECT_EQ(query->span.end, text.size()) << text;
    for (const Clause& clause : query->clauses) {
      const Span span = clause.span();
      ASSERT_LE(span.start, span.end) << text;
      ASSERT_LE(span.end, text.size()) << text;
    }
    debug_string(*query);
  } else {
    EXPECT_FALSE(query.error().message.empty()) << text;
    EXPECT_LE(query.error().span.start, query.error().span.end) << text;
    EXPECT_LE(query.error().span.end, text.size()) << text;
    query.error().display();
  }
}

TEST(CypherFuzz, GeneratedStatementsParse) {
  testing::QueryGenerator gen(20261217);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = gen.query();
    const auto query = parse_query(text);
    ASSERT_TRUE(query.has_value()) << text << "\n" << query.error().message << " at "
                                   << query.error().span;
    ASSERT_FALSE(query->clauses.empty());
  }
}

TEST(CypherFuzz, MutatedAndRandomTextNeverBreaksTheParser) {
  testing::QueryGenerator gen(7);
  for (int i = 0; i < 200000; ++i) check_outcome(gen.mutate(gen.query()));
  for (int i = 0; i < 100000; ++i) check_outcome(gen.soup());
}

}  // namespace
}  // namespace kw::cypher::fuzz_test
