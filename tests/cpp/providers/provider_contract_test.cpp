/*
 * Pins the provider contract's validation rules and the texts of its errors. Most tests build a
 * contract through one helper and reduce the result to a string, either "accepted" or the full
 * error text, so a table row can state the outcome directly. The rest cover the numeric codes and
 * names of error classes, conversion of provider errors into the outer error types, request
 * limits, capability checks and equality.
 */
#include "providers/provider_contract.h"

#include <gtest/gtest.h>

#include <string>

#include "providers/test_contract.h"

namespace kw::providers {
namespace {

using storage::SearchResult;

// Folds success and failure into one string, so a failing comparison prints the actual refusal
// text.
std::string refusal(const SearchResult<ProviderContract>& made) {
  return made ? std::string("accepted") : made.error().to_string();
}

TEST(ProviderErrorTest, ClassesKeepTheirCodesNamesAndTexts) {
  // The position in this array is the numeric code: "invalid_request" is 0 and "provider_rejected"
  // is 8. Reordering the enum breaks the test even if the names stay the same.
  const char* names[] = {"invalid_request", "unsupported_capability", "cancelled",
                         "authentication",  "resource_exhausted",     "timeout",
                         "transport",       "malformed_response",     "provider_rejected"};
  for (uint8_t code = 0; code < std::size(names); ++code) {
    const auto error_class = static_cast<ProviderErrorClass>(code);
    EXPECT_EQ(provider_error_class_name(error_class), names[code]);
    // Parsing has to undo naming, so each name leads back to the same class.
    EXPECT_EQ(parse_provider_error_class(names[code]), error_class);
  }
  const auto error = provider_error(testing::sample_contract(), ProviderErrorClass::kTransport);
  EXPECT_EQ(error.to_string(),
            "provider invocation failed: class=transport provider=openrouter model=m1");
  const KwError api = provider_error_to_api(error);
  // The conversion keeps class, provider and model and changes the leading words; the outer code
  // is the general execution code, so the class survives in the text alone.
  EXPECT_EQ(api.to_string(), "provider error: class=transport provider=openrouter model=m1");
  EXPECT_EQ(api.code(), "KW_EXECUTION");
  EXPECT_EQ(error, provider_error(testing::sample_contract(), ProviderErrorClass::kTransport));
  // The layer error wraps either a provider error or a storage error and must pass on the text of
  // whichever it holds.
  const SearchLayerError layer(error);
  EXPECT_EQ(layer.to_string(), error.to_string());
  const SearchLayerError storage_side(storage::SearchStorageError::concurrent_mutation());
  EXPECT_EQ(storage_side.to_string(),
            storage::SearchStorageError::concurrent_mutation().to_string());
}

// The defaults are a valid tokenizer with a limit of 40 and no chunking, so a test that passes
// just provider and model sees refusals caused by those two.
SearchResult<ProviderContract> contract_with(
    std::optional<std::string_view> provider, std::string_view model,
    TokenizerContract tokenizer = {"tok", "1", storage::TokenCountClass::kExactLocal, 40, "nfc"},
    std::optional<ChunkingPolicy> chunking = {}) {
  return new_provider_contract(provider, model, "r1", "v1", {}, std::move(tokenizer),
                               std::move(chunking));
}

TEST(ProviderContractTest, TextsFollowTheirRules) {
  const std::string kIdentifier =
      "invalid search provider model: must be a bounded ASCII identifier with safe path segments";
  const std::string kToken = "invalid search provider: must be a bounded ASCII token";
  struct Case {
    // Empty optional and empty string differ: the first selects the default provider, the second
    // is refused.
    std::optional<std::string_view> provider;
    std::string model;
    std::string expected;  // "accepted" or the error text
  };
  // A provider name is a single token, while a model may hold slashes as long as no segment is
  // empty, which rules out "/m", "m/" and "a//b". Length is bounded inclusively: 1024 characters
  // pass and 1025 do not. The bytes \xc3\xa9 are a UTF-8 letter outside ASCII, so that model is
  // refused.
  const Case cases[] = {
      {"OpenRouter", "a/b", "accepted"},
      {std::nullopt, "org/model-1.5_x", "accepted"},
      {" openrouter", "m", kToken},
      {"open router", "m", kToken},
      {"", "m", kToken},
      {"or", "/m", kIdentifier},
      {"or", "m/", kIdentifier},
      {"or", "a//b", kIdentifier},
      {"or", "a b", kIdentifier},
      {"or", "a\tb", kIdentifier},
      {"or", "caf\xc3\xa9", kIdentifier},
      {"or", "", kIdentifier},
      {"or", std::string(1024, 'm'), "accepted"},
      {"or", std::string(1025, 'm'), kIdentifier},
      {"or", "a/../b", "accepted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(contract_with(c.provider, c.model)), c.expected) << c.model;
  }
  // Upper case is accepted on input but stored in lower case, so spellings that differ in case
  // give equal providers.
  EXPECT_EQ(contract_with("OpenRouter", "a/b")->provider, "openrouter");
  EXPECT_EQ(contract_with(std::nullopt, "m")->provider, "openrouter");
}

TEST(ProviderContractTest, TokenizerAndChunkingBounds) {
  const TokenizerContract tokenizer{"tok", "1", storage::TokenCountClass::kExactLocal, 40, "nfc"};
  struct Case {
    const char* name;
    TokenizerContract tokenizer;
    std::optional<ChunkingPolicy> chunking;
    std::string expected;
  };
  TokenizerContract zero = tokenizer;
  zero.max_input_tokens = 0;
  TokenizerContract bad_version = tokenizer;
  // A trailing space is enough to make the version invalid; it is not trimmed.
  bad_version.version = "1 ";
  // The chunk size may equal the tokenizer limit of 40, and the overlap must stay below the size:
  // 40 with 39 passes, 10 with 10 does not. The overflow word is compared with its case. The row
  // with a zero input limit also has broken chunking on purpose, which shows that the tokenizer is
  // checked first and its error is the one reported.
  const Case cases[] = {
      {"no chunking", tokenizer, std::nullopt, "accepted"},
      {"chunk at the limit", tokenizer, ChunkingPolicy{40, 39, "mean", "reject"}, "accepted"},
      {"chunk one past", tokenizer, ChunkingPolicy{41, 0, "mean", "reject"},
       "invalid search provider chunking: violates tokenizer bounds"},
      {"overlap equal to size", tokenizer, ChunkingPolicy{10, 10, "mean", "reject"},
       "invalid search provider chunking: violates tokenizer bounds"},
      {"capital R", tokenizer, ChunkingPolicy{10, 1, "mean", "Reject"},
       "invalid search provider chunking: violates tokenizer bounds"},
      {"zero size", tokenizer, ChunkingPolicy{0, 0, "mean", "reject"},
       "invalid search provider chunking: violates tokenizer bounds"},
      {"bad aggregation", tokenizer, ChunkingPolicy{10, 1, "me an", "reject"},
       "invalid search provider chunk aggregation: must be a bounded ASCII identifier with safe "
       "path segments"},
      {"zero input limit before chunking", zero, ChunkingPolicy{41, 50, "x", "no"},
       "invalid search tokenizer input limit: must be non-zero"},
      {"tokenizer version", bad_version, std::nullopt,
       "invalid search tokenizer version: must be a bounded ASCII identifier with safe path "
       "segments"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(contract_with("or", "m", c.tokenizer, c.chunking)), c.expected) << c.name;
  }
}

TEST(ProviderContractTest, LimitsCapabilitiesAndEquality) {
  EXPECT_TRUE(check_provider_request_limits({1, 1, 1, 1, 1}).has_value());
  // Zeroes one bound at a time and leaves the others at 1, so a check that skipped a single field
  // would show up under its index.
  for (size_t zero = 0; zero < 5; ++zero) {
    uint64_t bounds[5] = {1, 1, 1, 1, 1};
    bounds[zero] = 0;
    const auto checked =
        check_provider_request_limits({bounds[0], bounds[1], bounds[2], bounds[3], bounds[4]});
    ASSERT_FALSE(checked.has_value()) << zero;
    EXPECT_EQ(checked.error().to_string(),
              "invalid search provider request limits: every named bound must be non-zero");
  }

  ProviderContract embeddings_only = testing::sample_contract();
  embeddings_only.capabilities.erase(ProviderCapability::kCandidateReranking);
  // Equality covers the capability set, so two contracts for the same model with different
  // abilities are not interchangeable.
  EXPECT_NE(embeddings_only, testing::sample_contract());
  const auto refused =
      require_provider_capability(embeddings_only, ProviderCapability::kCandidateReranking);
  ASSERT_FALSE(refused.has_value());
  // The refusal names the contract's own provider and model, which lets a caller report it without
  // further context.
  EXPECT_EQ(refused.error(), (ProviderInvocationError{"openrouter", "m1",
                                                      ProviderErrorClass::kUnsupportedCapability}));
  EXPECT_TRUE(require_provider_capability(embeddings_only, ProviderCapability::kQueryEmbeddings));

  ProviderContract chunked = testing::sample_contract();
  chunked.chunking = ChunkingPolicy{10, 1, "mean", "reject"};
  // Chunking counts towards equality as well.
  EXPECT_NE(chunked, testing::sample_contract());
  EXPECT_EQ(parse_provider_capability("candidate_reranking"),
            ProviderCapability::kCandidateReranking);
  // Capability names are matched exactly; a capital letter gives no value instead of a near match.
  EXPECT_EQ(parse_provider_capability("Candidate_reranking"), std::nullopt);
}

}  // namespace
}  // namespace kw::providers
