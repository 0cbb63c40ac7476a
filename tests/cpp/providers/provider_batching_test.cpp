/*
 * Drives the batch planner and the check that ties an embedding space to a provider contract.
 * Planning cases are a table whose outcome is either the batch sizes or an error class, all run
 * against one contract with a tokenizer limit of 40. The binding test starts from a descriptor
 * that is accepted and changes one property at a time, so each refusal has a single cause.
 */
#include "providers/provider_batching.h"

#include <gtest/gtest.h>

#include "providers/test_contract.h"

namespace kw::providers {
namespace {

using Class = ProviderErrorClass;
using testing::uuid_of;

ProviderEmbeddingSpec spec_with(ProviderBatchLimits batch,
                                ProviderRequestLimits request = kSessionRequestLimits) {
  // The 2 is the dimension, which the binding test's descriptor has to match.
  return ProviderEmbeddingSpec{request, batch, 2, {}, false};
}

TEST(ProviderBatchingTest, PlansGreedyRunsWithinEveryBound) {
  const ProviderContract contract = testing::sample_contract(40);
  ProviderRequestLimits fifty_tokens = kSessionRequestLimits;
  fifty_tokens.input_tokens = 50;
  ProviderRequestLimits no_values = kSessionRequestLimits;
  // Used to show that a zero in the request limits is refused as an invalid request, not read as
  // unlimited.
  no_values.output_values = 0;
  using Inputs = std::vector<EmbeddingInput>;
  struct Case {
    const char* name;
    Inputs inputs;
    ProviderEmbeddingSpec spec;
    std::variant<Class, std::vector<size_t>> outcome;  // batch sizes when planned
  };
  // Batches fill in input order until the next input would break a bound. With a tokens bound of
  // 50, 20 + 20 = 40 fits and a third 20 would make 60, so the sizes are 2 and 1. With a bytes
  // bound of 4, "bbbb" fits exactly but not beside a one-byte neighbour, so all three inputs stand
  // alone. The 45-token input is within its batch bound of 50 and fails on the tokenizer's 40.
  // Inputs must also arrive in ascending uuid order.
  const Case cases[] = {
      {"items bound 2",
       {{"a", uuid_of(1), 1}, {"b", uuid_of(2), 1}, {"c", uuid_of(3), 1}},
       spec_with({2, 100, 100}),
       std::vector<size_t>{2, 1}},
      {"an input as large as the bytes bound stands alone",
       {{"a", uuid_of(1), 1}, {"bbbb", uuid_of(2), 1}, {"c", uuid_of(3), 1}},
       spec_with({10, 4, 100}),
       std::vector<size_t>{1, 1, 1}},
      {"token sums close a batch",
       {{"a", uuid_of(1), 20}, {"b", uuid_of(2), 20}, {"c", uuid_of(3), 20}},
       spec_with({10, 100, 50}),
       std::vector<size_t>{2, 1}},
      {"the smaller tokens bound holds",
       {{"a", uuid_of(1), 60}},
       spec_with({10, 100, 100}, fifty_tokens),
       Class::kResourceExhausted},
      {"the tokenizer caps one input",
       {{"a", uuid_of(1), 45}},
       spec_with({10, 100, 50}),
       Class::kResourceExhausted},
      {"descending",
       {{"a", uuid_of(2), 1}, {"b", uuid_of(1), 1}},
       spec_with({10, 100, 100}),
       Class::kInvalidRequest},
      {"no inputs", {}, spec_with({10, 100, 100}), Class::kInvalidRequest},
      {"zero tokens", {{"a", uuid_of(1), 0}}, spec_with({10, 100, 100}), Class::kInvalidRequest},
      {"a zero request limit",
       {{"a", uuid_of(1), 1}},
       spec_with({10, 100, 100}, no_values),
       Class::kInvalidRequest},
      {"a zero batch limit",
       {{"a", uuid_of(1), 1}},
       spec_with({0, 100, 100}),
       Class::kInvalidRequest},
  };
  for (const Case& c : cases) {
    const auto plan = plan_provider_batches(contract, c.inputs, c.spec, never_cancelled());
    // The alternative held by the variant decides whether the case expects a plan or a refusal.
    if (const auto* sizes = std::get_if<std::vector<size_t>>(&c.outcome)) {
      ASSERT_TRUE(plan.has_value()) << c.name;
      std::vector<size_t> got;
      for (const auto& batch : plan->batches) got.push_back(batch.inputs.size());
      EXPECT_EQ(got, *sizes) << c.name;
      // Each planned input must also be in the eligible set, which the finished rows are later
      // checked against.
      EXPECT_EQ(plan->eligible.size(), c.inputs.size()) << c.name;
    } else {
      ASSERT_FALSE(plan.has_value()) << c.name;
      EXPECT_EQ(plan.error().error_class, std::get<Class>(c.outcome)) << c.name;
    }
  }
  ProviderContract no_documents = contract;
  // The input and limits here are valid, so the missing capability is the one thing left to
  // refuse.
  no_documents.capabilities.erase(ProviderCapability::kDocumentEmbeddings);
  const Inputs one{{"a", uuid_of(1), 1}};
  EXPECT_EQ(plan_provider_batches(no_documents, one, spec_with({1, 1, 1}), never_cancelled())
                .error()
                .error_class,
            Class::kUnsupportedCapability);
}

TEST(ProviderBatchingTest, BindsOnlyASpaceOfThisRemoteProviderAndTokenizer) {
  const ProviderContract contract = testing::sample_contract(40);
  storage::EmbeddingCompatibilityDescriptor bound;
  bound.producer = storage::RemoteProducer{"openrouter", "m1", "r1", "v1"};
  bound.dimensions = 2;
  bound.tokenizer = contract.tokenizer;
  const ProviderEmbeddingSpec spec = spec_with({10, 100, 100});
  const auto binding = validate_provider_request_limits(bound, contract, spec, 7, 8);
  ASSERT_TRUE(binding.has_value());
  // The binding points at the caller's descriptor instead of holding a copy, so the descriptor has
  // to outlive it.
  EXPECT_EQ(binding->descriptor, &bound);
  EXPECT_EQ(binding->second_pass_through, 8u);

  using Change = std::function<void(storage::EmbeddingCompatibilityDescriptor&)>;
  // Local production, another revision, a missing tokenizer, a different dimension, another
  // normalization and added chunking each make the space a different one, even though the rest
  // still agrees with the contract.
  const std::pair<const char*, Change> changes[] = {
      {"local producer",
       [](auto& d) { d.producer = storage::LocalProducer{"i", "m1", "r1", "v1"}; }},
      {"other revision",
       [](auto& d) { d.producer = storage::RemoteProducer{"openrouter", "m1", "r2", "v1"}; }},
      {"no tokenizer", [](auto& d) { d.tokenizer.reset(); }},
      {"other dimension", [](auto& d) { d.dimensions = 3; }},
      {"l2 against a plain spec",
       [](auto& d) { d.normalization = storage::EmbeddingNormalization::kL2; }},
      {"chunked", [](auto& d) { d.chunking = ChunkingPolicy{10, 1, "mean", "reject"}; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy per case keeps one change from leaking into the next.
    auto descriptor = bound;
    change(descriptor);
    const auto refused = validate_provider_request_limits(descriptor, contract, spec, 0, 0);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), provider_error(contract, Class::kInvalidRequest)) << name;
  }
  // Spec and descriptor are both widened to 5000, so they still agree with each other and the
  // refusal must come from the width itself.
  ProviderEmbeddingSpec too_wide = spec;
  too_wide.dimension = 5000;
  auto wide = bound;
  wide.dimensions = 5000;
  EXPECT_FALSE(validate_provider_request_limits(wide, contract, too_wide, 0, 0).has_value());
}

}  // namespace
}  // namespace kw::providers
