/*
 * Fixes the code, kind name and printed text of KwError values, and shows how errors travel
 * through KW_ASSIGN_OR_RETURN. A table covers the factory functions, a second test samples the
 * code strings, and two small helpers chain fallible calls for the macro.
 */
#include "contract/error.h"

#include <gtest/gtest.h>

namespace kw::error_test {
namespace {

TEST(KwErrorTest, CodesAndTexts) {
  struct Case {
    KwError error;
    std::string_view code;
    std::string_view kind;
    std::string text;
  };
  // A code does not identify a kind. bind and plan share KW_PLAN, execution and provider share
  // KW_EXECUTION, and a resource limit from project or api has the same code and text, so
  // kind_name alone tells those two apart. Project and api texts start with the code, the others
  // with a phrase. The validation message contains a code-like prefix of its own, which is kept as
  // plain text and does not change the code.
  const Case cases[] = {
      {KwError::not_implemented("x"), "KW_NOT_IMPLEMENTED", "not_implemented",
       "not implemented: x"},
      {KwError::parse("m", {4, 5}), "KW_PARSE", "parse", "parse error at 4..5: m"},
      {KwError::bind("m", {2, 9}), "KW_PLAN", "bind", "bind error at 2..9: m"},
      {KwError::plan(""), "KW_PLAN", "plan", "plan error: "},
      {KwError::execution("m"), "KW_EXECUTION", "execution", "execution error: m"},
      {KwError::provider("c", "p", "x"), "KW_EXECUTION", "provider",
       "provider error: class=c provider=p model=x"},
      {KwError::storage("m"), "KW_IO", "storage", "storage error: m"},
      {KwError::project(ProjectErrorCode::kCheckpointNotFound, "m"), "KW_CHECKPOINT_NOT_FOUND",
       "project", "KW_CHECKPOINT_NOT_FOUND: m"},
      {KwError::project(ProjectErrorCode::kResourceLimit, "m"), "KW_RESOURCE_LIMIT", "project",
       "KW_RESOURCE_LIMIT: m"},
      {KwError::api(ApiErrorCode::kResourceLimit, "m"), "KW_RESOURCE_LIMIT", "api",
       "KW_RESOURCE_LIMIT: m"},
      {KwError::lifecycle("m"), "KW_LIFECYCLE", "lifecycle", "lifecycle error: m"},
      {KwError::validation("KW_BULK_VALIDATION(schema_mismatch): bulk node"), "KW_VALIDATION",
       "validation", "validation error: KW_BULK_VALIDATION(schema_mismatch): bulk node"},
      {KwError::ontology("m"), "KW_ONTOLOGY", "ontology", "ontology error: m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(c.error.kind_name(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(KwErrorTest, CodeTablesAreComplete) {
  EXPECT_EQ(code_string(ProjectErrorCode::kUnsupportedProjectFormat),
            "KW_UNSUPPORTED_PROJECT_FORMAT");
  // Both enums have a kResourceLimit, and the table above expects the same string from either.
  EXPECT_EQ(code_string(ProjectErrorCode::kResourceLimit), "KW_RESOURCE_LIMIT");
  EXPECT_EQ(code_string(ApiErrorCode::kNotFound), "KW_NOT_FOUND");
  EXPECT_EQ(code_string(ApiErrorCode::kResultNotRetained), "KW_RESULT_NOT_RETAINED");
}

Result<int> half(int x) {
  if (x % 2 != 0) return fail(KwError::plan("odd"));
  return x / 2;
}

// Each macro line either declares its variable or returns the error of half to the caller. For 8,
// h is 4 and q is 2.
Result<int> quarter(int x) {
  KW_ASSIGN_OR_RETURN(int h, half(x));
  KW_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(KwErrorTest, PropagationMacros) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3 and only then fails, so the error comes out of the second macro line after the
  // first one succeeded.
  auto r = quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "plan error: odd");
}

}  // namespace
}  // namespace kw::error_test
