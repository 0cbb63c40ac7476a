/*
 * Checks that nesting depth ends in a parse or a syntax error and not in an exhausted stack. The
 * nested helper builds statements of a chosen depth, and run_with_stack parses them on a thread
 * whose stack size is fixed, so the limits are measured against a known budget. One table holds
 * depths that must still parse, the other depths that must be refused, and the last test frees a
 * tree deeper than the parser accepts. Raising the parser's depth limit or the size of its stack
 * frames can therefore crash the run instead of failing an assertion.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "cypher/ast_debug.h"
#include "cypher/parse_query.h"
#include "cypher/parser/parser.h"

namespace kw::cypher::nesting_test {
namespace {

// For example "f(", "1", ")" and 2 levels give "RETURN f(f(1))". An empty close serves prefix
// operators and unclosed input.
std::string nested(std::string_view open, std::string_view middle, std::string_view close,
                   int levels) {
  std::string text = "RETURN ";
  for (int i = 0; i < levels; ++i) text += open;
  text += middle;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// Runs `work` on a thread with the given stack, so stack exhaustion shows as a crash here rather
// than depending on the size of the test runner's main stack.
void run_with_stack(size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // Captures nothing, so that it converts to the plain function pointer pthread_create takes; the
  // work travels through the void pointer instead.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
  // The thread uses `work` by address, so the caller's function object must stay alive until the
  // join returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Less than half of an ordinary thread stack.
constexpr size_t kThreadStack = 3u << 20;

TEST(CypherNesting, DeepButBoundedNestingParses) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  // The flat chain belongs here because left-associative operators nest too: 1 + 1 + 1 is (+ (+ 1
  // 1) 1), one level deeper for each operator.
  const Case cases[] = {
      {"parentheses", nested("(", "1", ")", 500)},
      {"lists", nested("[", "1", "]", 500)},
      {"maps", nested("{a: ", "1", "}", 500)},
      {"operands in parentheses", nested("1 + (", "1", ")", 350)},
      {"calls", nested("f(", "1", ")", 500)},
      {"CASE", nested("CASE WHEN ", "true", " THEN 1 END", 400)},
      {"NOT", nested("NOT ", "true", "", 500)},
      {"EXISTS bodies", nested("EXISTS { MATCH (n) WHERE ", "true", " }", 250)},
      {"pattern property maps", nested("(a {k: ", "1", "})-->(b)", 250)},
      {"pattern comprehensions", nested("[(a)-->(b) | ", "1", "]", 300)},
      {"flat operator chain", [] {
         std::string text = "RETURN 1";
         for (int i = 0; i < 2000; ++i) text += " + 1";
         return text;
       }()},
  };
  run_with_stack(kThreadStack, [&] {
    for (const Case& c : cases) {
      const auto query = parse_query(c.text);
      // The streamed message is evaluated on failure alone, so error() is not called on a query
      // that parsed.
      EXPECT_TRUE(query.has_value()) << c.name << ": " << query.error().message;
    }
  });
}

TEST(CypherNesting, TooDeepNestingIsASyntaxError) {
  std::string chain = "RETURN 1";
  for (int i = 0; i < 100000; ++i) chain += " + 1";
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"parentheses", nested("(", "1", ")", 100000)},
      {"lists", nested("[", "1", "]", 100000)},
      {"maps", nested("{a: ", "1", "}", 100000)},
      {"unclosed parentheses", nested("(", "", "", 100000)},
      {"EXISTS bodies", nested("EXISTS { MATCH (n) WHERE ", "true", " }", 20000)},
      {"pattern property maps", nested("(a {k: ", "1", "})-->(b)", 20000)},
      {"NOT", nested("NOT ", "true", "", 100000)},
      {"unary minus", nested("-", "x", "", 100000)},
      {"property chain", "RETURN n" + [] {
         std::string keys;
         for (int i = 0; i < 100000; ++i) keys += ".k";
         return keys;
       }()},
      {"flat operator chain", chain},
  };
  run_with_stack(kThreadStack, [&] {
    for (const Case& c : cases) {
      const auto query = parse_query(c.text);
      // Returns from the lambda, not from the test, so the remaining rows are skipped but the
      // thread still ends normally and is joined.
      ASSERT_FALSE(query.has_value()) << c.name;
      EXPECT_EQ(query.error().message, "query nesting is too deep") << c.name;
      EXPECT_EQ(query.error().kind, SyntaxErrorKind::kUnexpectedToken) << c.name;
      // The error must point at a token inside the text. For the unclosed parentheses this means
      // the depth limit stops the parse before the end of input is reached.
      EXPECT_LT(query.error().span.start, c.text.size()) << c.name;
      EXPECT_EQ(to_parse_error(query.error()).code(), "KW_PARSE");
    }
  });
}

TEST(CypherNesting, DeepTreesAreFreedWithoutRecursion) {
  // Far deeper than any parsed tree, built by hand and freed on a small stack.
  run_with_stack(256u << 10, [] {
    AstExpr expr(VarRef{"x", Span{}});
    for (int i = 0; i < 1000000; ++i) {
      // Moving the old tree into the new node makes it one level deeper without copying it.
      expr = AstExpr(UnaryOp{UnaryOperator::kNot, std::move(expr), Span{}});
    }
    AstExpr list(ListLiteral{{}, Span{}});
    // The deep tree now hangs off a list element, so freeing it starts at a vector of children and
    // goes on through a million single operands.
    list.as<ListLiteral>()->elements.emplace_back(std::move(expr));
  });
}

}  // namespace
}  // namespace kw::cypher::nesting_test
