/*
 * Checks two refusals of attach_resolved_run: for a run that has started but not ended, and for a
 * run that completed under a descriptor other than the one in the request. The fixture creates an
 * assertion, resolves a belief projection over the project and prepares a rank invocation on the
 * projected engine. The test then starts its runs on the project's own engine and tries to attach
 * them with that prepared descriptor.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/analyst/analyst_verbs.h"
#include "api/beliefs/belief_attachment.h"
#include "api/knowledge/algorithm_run_registry.h"
#include "api/knowledge/knowledge_test_util.h"

namespace kw::api::belief_attachment_test {
namespace {

using testing::KnowledgeProject;

struct ResolvedProject {
  KnowledgeProject p;
  std::shared_ptr<const ResolvedBeliefProjection> projection;
  invocation::InvocationDescriptor descriptor;

  // ASSERT macros do not compile in a constructor, so failures are only recorded here and leave
  // projection null. A test must check projection before it dereferences it.
  ResolvedProject() {
    p.create_assertion();
    BeliefProjectionPolicy policy;
    policy.transaction_cutoff = std::numeric_limits<int64_t>::max();
    policy.status.statusless = StatuslessMode::kInclude;
    auto resolved = resolve_belief_projection(p.engine, policy);
    EXPECT_TRUE(resolved) << resolved.error();
    if (!resolved) return;
    projection = *resolved;
    RankOptions options;
    options.algorithm = parse_algorithm(AlgorithmFamily::kRank, "pagerank")->index;
    auto prepared = prepare_rank_invocation(*projection->engine, "Person", options);
    EXPECT_TRUE(prepared);
    if (prepared) descriptor = *prepared;
  }
  AttachResolvedRunRequest attach(const Uuid& run) const {
    return {descriptor, Uuid::new_v7(), run, std::nullopt, Uuid::new_v7()};
  }
};

TEST(BeliefAttachmentTest, OnlyACompletedRunOfTheSameDescriptorIsAttached) {
  ResolvedProject r;
  ASSERT_TRUE(r.projection);
  const Uuid started = Uuid::new_v7();
  auto lease = start_algorithm_run(r.p.engine, {Uuid::new_v7(), started, std::nullopt,
                                                std::nullopt, r.descriptor});
  ASSERT_TRUE(lease) << lease.error();
  // Read after the run has started, so that the comparison below covers the attach call alone.
  const Uuid before = r.p.current();
  auto attached = attach_resolved_run(r.p.engine, *r.projection, r.attach(started));
  testing::expect_error(attached, "algorithm run is not terminal", "KW_AMBIGUOUS_PROJECTION");
  EXPECT_EQ(r.p.current(), before);

  // A terminal run under another descriptor.
  const Uuid completed = Uuid::new_v7();
  RecordedInvocationRequest other{Uuid::new_v7(), completed, std::nullopt, std::nullopt,
                                  r.descriptor};
  // One extra byte is enough to make the recorded descriptor differ from r.descriptor, which
  // attach() still sends.
  other.descriptor.canonical_bytes.push_back(0);
  ASSERT_TRUE(start_algorithm_run(r.p.engine, other));
  ASSERT_TRUE(record_algorithm_run_terminal(r.p.engine, completed,
                                            knowledge::AlgorithmRunState::kCompleted,
                                            Sha256Digest{}, std::nullopt, std::nullopt));
  testing::expect_error(attach_resolved_run(r.p.engine, *r.projection, r.attach(completed)),
                        "attachment descriptor does not match the completed run",
                        "KW_IDEMPOTENCY_CONFLICT");
}

}  // namespace
}  // namespace kw::api::belief_attachment_test
