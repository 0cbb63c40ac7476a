// Every function the binder knows checks its argument count: one argument too few or too many is
// refused at the call, and every count it takes binds without that refusal.

#include <gtest/gtest.h>

#include <string>

#include "ir/binder/function_names.h"
#include "ir/binder/plan_text.h"

namespace kw::ir::binder::testing::function_arity_test {
namespace {

std::string call_with(std::string_view name, size_t count) {
  std::string call = std::string(name) + "(";
  for (size_t i = 0; i < count; ++i) call += i == 0 ? "1" : ", 1";
  return call + ")";
}

// The diagnostics of `RETURN <call>` that refuse the call's count.
std::vector<BindDiagnostic> count_refusals(const std::string& call) {
  const Bound bound = bind_text("RETURN " + call);
  std::vector<BindDiagnostic> out;
  for (const auto& d : bound.errors) {
    // The percentiles keep a refusal of their own, which names both arguments.
    if (d.message.find("() takes ") != std::string::npos ||
        d.message.starts_with("percentile aggregate functions require value and percentile")) {
      out.push_back(d);
    }
  }
  return out;
}

TEST(FunctionArity, EveryDeclaredCountIsCheckedAtTheCall) {
  for (const KnownFunction& f : known_functions()) {
    // The identity functions are refused by name before their arguments are looked at.
    if (!f.arity || f.name == "id" || f.name == "elementid") continue;
    const FunctionArity arity = *f.arity;
    std::vector<size_t> wrong;
    if (arity.min > 0) wrong.push_back(arity.min - 1);
    if (arity.max != kVariadic) wrong.push_back(arity.max + 1);
    for (const size_t count : wrong) {
      const std::string call = call_with(f.name, count);
      const auto refusals = count_refusals(call);
      ASSERT_EQ(refusals.size(), 1u) << call;
      if (!f.name.starts_with("percentile")) {
        // Named as written: the keyword allShortestPaths keeps its letter case.
        EXPECT_TRUE(ascii_lower(refusals[0].message).starts_with(std::string(f.name) + "() takes "))
            << refusals[0].message;
        EXPECT_TRUE(refusals[0].message.ends_with(", got " + std::to_string(count)))
            << refusals[0].message;
      }
      EXPECT_EQ(refusals[0].span, (Span{7, 7 + call.size()})) << call;
    }
    const size_t last = arity.max == kVariadic ? arity.min + 2 : arity.max;
    for (size_t count = arity.min; count <= last; ++count) {
      EXPECT_TRUE(count_refusals(call_with(f.name, count)).empty()) << call_with(f.name, count);
    }
  }
}

TEST(FunctionArity, OnlyCountTakesAStar) {
  EXPECT_TRUE(count_refusals("count(*)").empty());
  const auto refusals = count_refusals("max(*)");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].message, "max() takes 1 argument, not *");
}

}  // namespace
}  // namespace kw::ir::binder::testing::function_arity_test
