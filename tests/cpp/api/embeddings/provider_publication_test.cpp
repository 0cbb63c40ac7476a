/*
 * Publishes provider embeddings from a real engine while a scripted provider takes the place of a
 * remote one. Each test writes nodes through statements, publishes a plan for the Doc label and
 * compares the number of provider calls with what was published. The provider's hook lets a write
 * land after the source was read and before the vectors return, which is how the second attempt
 * and the final refusal are reached. The last test goes through a refresh binding instead and
 * reads the recorded outcome back from the engine.
 */
#include "api/embeddings/provider_publication.h"

#include <gtest/gtest.h>

#include "api/embeddings/refresh_policy.h"
#include "api/query/statement_entry.h"
#include "providers/scripted_provider.h"

namespace kw::api::provider_publication_test {
namespace {

using providers::testing::ScriptedClock;
using providers::testing::ScriptedProvider;

// Embeds like the scripted provider (two values per input) and runs `during` with the call's
// number (from 0) before answering, as a write that lands while the provider answers.
class WritingProvider final : public providers::ProviderEmbeddingCall {
 public:
  // The contract moves into the inner provider and contract() answers from there, so there is one
  // copy and the two cannot disagree.
  WritingProvider(providers::ProviderContract contract, ScriptedClock& clock)
      : inner_(std::move(contract), clock) {}
  const providers::ProviderContract& contract() const override { return inner_.contract(); }
  providers::ProviderResult<std::vector<providers::RawEmbeddingItem>> embed_documents(
      const providers::DocumentEmbeddingRequest& request,
      const providers::ProviderCancellation& probe) override {
    // The hook runs synchronously, so its write is finished before the vectors come back. It gets
    // the count before the increment: 0 for the first call, 1 for the second.
    if (during) during(calls);
    ++calls;
    return inner_.embed_documents(request, probe);
  }
  // Left empty, calls go straight to the inner provider.
  std::function<void(int)> during;
  // Zero after a publication means that it ended, well or badly, without asking the provider.
  int calls = 0;

 private:
  ScriptedProvider inner_;
};

// Everything one publication needs. A test or case that builds its own starts with no calls
// counted and no spaces published.
struct Fixture {
  Fixture() {
    OpenRouterSessionSettings settings;
    settings.origin = "https://openrouter.ai";
    settings.model = "acme/embed-1";
    settings.capabilities = {providers::ProviderCapability::kDocumentEmbeddings};
    session = *open_openrouter_session(settings, "sk-test");
    // The provider takes the contract of the session that plan() also uses, so the plan and the
    // provider that answers it agree.
    provider = std::make_shared<WritingProvider>(session->contract(), *clock);
    services.embedding = provider;
    services.clock = clock;
    // Tokens are counted as bytes and each cost is zero, so the results depend on no tokenizer and
    // no price.
    services.count_tokens = [](std::string_view t) -> providers::ProviderResult<uint64_t> {
      return utf8_byte_token_count(t);
    };
    services.estimate_cost = [](uint64_t, uint64_t,
                                uint64_t) -> providers::ProviderResult<uint64_t> { return 0; };
    services.cancellation = providers::never_cancelled();
  }
  ProviderEmbeddingPlan plan(std::string label) const {
    return session_embedding_plan(*session, "docs", std::move(label), {"title"}, 2, false, false);
  }

  KnotWright engine = std::move(*KnotWright::open_with_defaults(std::nullopt));
  std::shared_ptr<const OpenRouterSession> session;
  // Members with initializers are set before the constructor body runs, which is why the body can
  // already hand out the clock.
  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
  std::shared_ptr<WritingProvider> provider;
  ProviderServices services;
};

TEST(ProviderPublicationTest, AWriteDuringTheCallsIsSeenByASecondAttempt) {
  struct Case {
    std::string name;
    std::string write;  // during the first call; empty: none
    int calls;
    size_t rows;
  };
  // A write to another label also costs a second call, although the members of Doc stay the same:
  // the attempt is given up because the graph changed. The row count shows which graph was
  // published, 2 before the new member and 3 with it.
  const std::vector<Case> cases = {
      {"no write", "", 1, 2},
      {"a write elsewhere", "CREATE (:Other {title: 'o'})", 2, 2},
      {"a new member", "CREATE (:Doc {title: 'c'})", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(execute(f.engine, "CREATE (:Doc {title: 'a'}), (:Doc {title: 'bb'})"));
    if (!c.write.empty()) {
      // Only call 0 writes, so the second attempt finds a quiet graph and can publish.
      f.provider->during = [&](int call) {
        if (call == 0) {
          ASSERT_TRUE(execute(f.engine, c.write));
        }
      };
    }
    auto space =
        publish_provider_embedding_generation(f.engine, f.plan("Doc"), f.services, std::nullopt);
    ASSERT_TRUE(space) << space.error().to_string();
    EXPECT_EQ(f.provider->calls, c.calls);
    ASSERT_TRUE(space->active);
    EXPECT_EQ(space->active->vector_count, c.rows);
    EXPECT_TRUE(std::holds_alternative<storage::RemoteProducer>(space->descriptor.producer));
  }
}

TEST(ProviderPublicationTest, WritesDuringBothAttemptsPublishNothing) {
  Fixture f;
  ASSERT_TRUE(execute(f.engine, "CREATE (:Doc {title: 'a'})"));
  // Writing on each call leaves no quiet attempt: the first write voids the first attempt, the
  // second voids the next, and no third is made.
  f.provider->during = [&](int) { ASSERT_TRUE(execute(f.engine, "CREATE (:Doc {title: 'x'})")); };
  auto space =
      publish_provider_embedding_generation(f.engine, f.plan("Doc"), f.services, std::nullopt);
  ASSERT_FALSE(space);
  ASSERT_TRUE(space.error().storage());
  EXPECT_EQ(space.error().storage()->kind(),
            storage::SearchStorageError::Kind::kConcurrentMutation);
  EXPECT_EQ(f.provider->calls, 2);
  // The discarded attempts must not leave a lineage behind either.
  auto spaces = list_embedding_space_lineages(f.engine);
  ASSERT_TRUE(spaces);
  EXPECT_TRUE(spaces->empty());
}

TEST(ProviderPublicationTest, ALabelWithoutSelectedValuesPublishesAnEmptyGenerationUnasked) {
  Fixture f;
  // The node has the label but not the selected title, so the label has a member and there is
  // still no text to embed.
  ASSERT_TRUE(execute(f.engine, "CREATE (:Doc {other: 'a'})"));
  auto space =
      publish_provider_embedding_generation(f.engine, f.plan("Doc"), f.services, std::nullopt);
  ASSERT_TRUE(space) << space.error().to_string();
  EXPECT_EQ(f.provider->calls, 0);
  EXPECT_EQ(space->active->vector_count, 0u);
}

TEST(ProviderPublicationTest, ARefreshRepublishesOnlyItsOwnLineage) {
  Fixture f;
  ASSERT_TRUE(execute(f.engine, "CREATE (:Doc {title: 'a'})"));
  // Passing a lineage makes the call a refresh of that lineage. This digest is not the plan's own,
  // so the call is refused before the provider is asked.
  Sha256Digest other{};
  other[0] = 1;
  storage::EmbeddingSource source{};
  auto refused = publish_provider_embedding_generation(f.engine, f.plan("Doc"), f.services, other,
                                                       {}, &source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid search provider refresh compatibility: request identity does not match the "
            "selected embedding space");
  EXPECT_EQ(f.provider->calls, 0);
  // The source is filled in even though the publication is refused, so a caller still learns what
  // the attempt had read.
  EXPECT_EQ(source.eligible_uuid_count, 1u);
  // The binding hook runs before anything is sent; its failure publishes nothing.
  auto stopped = publish_provider_embedding_generation(
      f.engine, f.plan("Doc"), f.services, std::nullopt,
      [](const Sha256Digest&) -> ProviderOperationResult<void> {
        return operation_fail(KwError::execution("binding refused"));
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(f.provider->calls, 0);
  // Covers both refusals above, the foreign lineage and the failed hook.
  auto spaces = list_embedding_space_lineages(f.engine);
  ASSERT_TRUE(spaces);
  EXPECT_TRUE(spaces->empty());
}

TEST(ProviderPublicationTest, ARefreshItsSessionRefusesRecordsTheFailure) {
  Fixture f;
  ASSERT_TRUE(execute(f.engine, "CREATE (:Doc {title: 'a'})"));
  auto space =
      publish_provider_embedding_generation(f.engine, f.plan("Doc"), f.services, std::nullopt);
  ASSERT_TRUE(space) << space.error().to_string();
  ASSERT_TRUE(execute(f.engine, "CREATE (:Doc {title: 'b'})"));
  // Differs from the fixture's settings in the model alone, so the binding below pairs a session
  // for one model with a plan made for the other.
  OpenRouterSessionSettings settings;
  settings.origin = "https://openrouter.ai";
  settings.model = "acme/embed-2";
  settings.capabilities = {providers::ProviderCapability::kDocumentEmbeddings};
  ProviderRefreshBinding binding;
  binding.session = *open_openrouter_session(settings, "sk-test");
  binding.plan = f.plan("Doc");
  // The key of the published space itself, so the failure is recorded where the report on docs
  // finds it.
  binding.lineage_key = *parse_digest_hex(space->compatibility_id);
  auto refreshed = refresh_provider_embeddings_in_session(binding, f.engine);
  ASSERT_FALSE(refreshed);
  // The session's client is not the one the request names: the provider's own refusal.
  ASSERT_TRUE(refreshed.error().provider());
  // This class is the one that is recorded as a validation failure further down.
  EXPECT_EQ(refreshed.error().provider()->error_class,
            providers::ProviderErrorClass::kInvalidRequest);
  auto report = inspect_embedding_refresh(f.engine, "docs");
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_TRUE(report->last_outcome);
  EXPECT_EQ(report->last_outcome->status, "failed");
  // Recorded in one of the document's own classes, which every build reads.
  EXPECT_EQ(report->last_outcome->failure_class, "validation");
  // The single call belongs to the first publication; the refused refresh never reached this
  // provider.
  EXPECT_EQ(f.provider->calls, 1);
}

}  // namespace
}  // namespace kw::api::provider_publication_test
