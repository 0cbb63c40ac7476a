#include "api/knowledge/recorded_invocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw::api::recorded_invocation_test {
namespace {

using invocation::DescriptorError;

TEST(RecordedInvocationTest, DispatchFailuresBecomeTheirEngineErrors) {
  struct Case {
    const char* name;
    DescriptorError error;
    std::string recorded_code;  // what the terminal event stores
    std::string code;           // what the caller sees
    std::string message;
  };
  const std::vector<Case> cases = {
      {"projection changed", DescriptorError::projection_changed(), "KW_PROJECTION_CHANGED",
       "KW_EXECUTION", "algorithm projection changed before dispatch"},
      {"result schema mismatch", DescriptorError::schema_mismatch(), "KW_SCHEMA_MISMATCH",
       "KW_SCHEMA_MISMATCH", "algorithm result schema mismatch"},
      {"unsupported version", DescriptorError::unsupported_version(9),
       "KW_UNSUPPORTED_CONTRACT_VERSION", "KW_VALIDATION",
       "unsupported invocation descriptor contract version 9"},
      {"invalid descriptor", DescriptorError::invalid("bad"), "KW_DESCRIPTOR_INVALID",
       "KW_VALIDATION", "invalid invocation descriptor: bad"},
      {"canonical encoding",
       DescriptorError::canonical(CanonicalError::malformed("truncated payload")),
       "KW_DESCRIPTOR_INVALID", "KW_VALIDATION", "invalid canonical payload: truncated payload"},
      {"engine error", DescriptorError::engine(KwError::api(ApiErrorCode::kCancelled, "stop")),
       "KW_CANCELLED", "KW_CANCELLED", "stop"},
      {"execution error", DescriptorError::engine(KwError::execution("boom")), "KW_EXECUTION",
       "KW_EXECUTION", "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(descriptor_error_code(c.error), c.recorded_code);
    const KwError error = invocation_error_to_api_error(c.error);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.message(), c.message);
  }
}

}  // namespace
}  // namespace kw::api::recorded_invocation_test
