/*
 * Checks how a recorded algorithm invocation ends, both as a mapping of errors and as events
 * stored in a project. The first test feeds descriptor errors to descriptor_error_code and
 * invocation_error_to_api_error and compares the code that is stored with the code and message the
 * caller gets. The other tests give invoke_recorded_with a callable that takes the algorithm's
 * place and returns a batch from score_batch, then read the run back through run_events. The run
 * UUID is chosen before the call, so the events can be found even when the call returns an error.
 */
#include "api/knowledge/recorded_invocation.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/knowledge/knowledge_test_util.h"

namespace kw::api::recorded_invocation_test {
namespace {

using invocation::DescriptorError;

// The stored code and the caller's code may differ: a changed projection is stored as
// KW_PROJECTION_CHANGED but reaches the caller as KW_EXECUTION. Wrapped engine errors keep their
// own code on both sides.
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

// The bytes are plain text, not an encoded descriptor. That is enough here because the callables
// in these tests ignore the descriptor.
invocation::InvocationDescriptor stub_descriptor() {
  invocation::InvocationDescriptor d;
  const std::string bytes = "stub-descriptor";
  d.canonical_bytes.assign(bytes.begin(), bytes.end());
  d.projection_fingerprint.fill(0x3c);
  d.verb = AlgorithmFamily::kRank;
  return d;
}

// The column is declared non-nullable, so with_null makes data that breaks its own schema.
// RecordBatch::Make does not validate, so the batch is still built and the mismatch is left for
// the invocation to detect.
std::shared_ptr<arrow::RecordBatch> score_batch(bool with_null) {
  auto schema = arrow::schema({arrow::field("score", arrow::float64(), false)});
  arrow::DoubleBuilder builder;
  EXPECT_TRUE(builder.Append(0.5).ok());
  EXPECT_TRUE((with_null ? builder.AppendNull() : builder.Append(0.25)).ok());
  // The row count must agree with the two appends above, as Make takes it on trust.
  return arrow::RecordBatch::Make(schema, 2, {*builder.Finish()});
}

// Returns (state, error_code) pairs from one page, with a null code turned into an empty string so
// that whole lists can be compared. A failed read is reported with EXPECT and gives an empty list,
// since ASSERT cannot be used in a function that returns a value.
std::vector<std::pair<std::string, std::string>> run_events(const KnotWright& engine,
                                                            const Uuid& run) {
  auto batch = engine.algorithm_run_events(run, testing::page());
  EXPECT_TRUE(batch) << batch.error();
  std::vector<std::pair<std::string, std::string>> out;
  if (!batch) return out;
  const auto states = testing::texts(**batch, "state");
  auto codes = std::static_pointer_cast<arrow::StringArray>((*batch)->GetColumnByName("error_code"));
  for (size_t i = 0; i < states.size(); ++i) {
    const auto row = static_cast<int64_t>(i);
    out.emplace_back(states[i], codes->IsNull(row) ? "" : std::string(codes->GetView(row)));
  }
  return out;
}

// The callable succeeds; the failure comes from the null in its result. The run must still be
// closed, so "started" is followed by a "failed" event with the same code the caller sees.
TEST(RecordedInvocationTest, AnUndigestableResultEndsTheRunFailed) {
  testing::KnowledgeProject p;
  const Uuid run = Uuid::new_v7();
  const RecordedInvocationRequest request{Uuid::new_v7(), run, std::nullopt, std::nullopt,
                                          stub_descriptor()};
  auto recorded = invoke_recorded_with(p.engine, request, [] {
    return invocation::DescriptorResult<std::shared_ptr<arrow::RecordBatch>>(score_batch(true));
  });
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().code(), "KW_SCHEMA_MISMATCH");
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(run_events(p.engine, run),
            (Events{{"started", ""}, {"failed", "KW_SCHEMA_MISMATCH"}}));
}

TEST(RecordedInvocationTest, RunsBesideAWriterOfTheSameEngineComplete) {
  testing::KnowledgeProject p;
  std::atomic<bool> done{false};
  // The loop watches nothing but the flag, and jthread joins on destruction. An early return
  // before the flag is set would therefore hang, which is why the loop below uses EXPECT and not
  // ASSERT.
  std::jthread writer([&] {
    while (!done.load()) p.create_assertion();
  });
  std::vector<Uuid> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(Uuid::new_v7());
    const RecordedInvocationRequest request{Uuid::new_v7(), runs.back(), std::nullopt,
                                            std::nullopt, stub_descriptor()};
    auto recorded = invoke_recorded_with(p.engine, request, [] {
      // Long enough for the writer to publish while the run is out.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return invocation::DescriptorResult<std::shared_ptr<arrow::RecordBatch>>(
          score_batch(false));
    });
    EXPECT_TRUE(recorded) << recorded.error();
  }
  // The flag has to be set before the join, or the join would wait forever. The events are then
  // read with no writer running.
  done = true;
  writer.join();
  for (const Uuid& run : runs) {
    const auto events = run_events(p.engine, run);
    // One start and one terminal event per run. The size check also keeps back() off an empty
    // vector.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back().first, "completed");
  }
}

}  // namespace
}  // namespace kw::api::recorded_invocation_test
