#include "algorithms/embeddings/embedding_substream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <fstream>
#include <set>

#include "algorithms/embeddings/graphsage_texts.h"
#include "test_data_dir.h"

namespace kw::algorithms::substream_seed_test {
namespace {

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Components view their texts and bytes, which live in `store`.
struct ComponentStore {
  std::deque<std::string> texts;
  std::deque<std::vector<uint8_t>> blobs;
};

SubstreamComponent component(const nlohmann::json& j, ComponentStore& store) {
  const std::string kind = j.at("kind");
  const std::string value = j.at("value");
  if (kind == "text") return SubstreamText{store.texts.emplace_back(value)};
  if (kind == "u64") return static_cast<uint64_t>(std::stoull(value));
  const auto bytes = from_hex(value);
  if (kind == "uuid") {
    std::array<uint8_t, 16> uuid{};
    std::copy(bytes.begin(), bytes.end(), uuid.begin());
    return uuid;
  }
  return SubstreamBytes{store.blobs.emplace_back(bytes)};
}

// Byte strings and seeds computed once by an independent script.
TEST(SubstreamSeedTest, MatchesStoredGoldens) {
  std::ifstream in(kw::test_data_dir() / "algorithms" / "cluster" / "substream_seeds.json");
  ASSERT_TRUE(in);
  const auto doc = nlohmann::json::parse(in);
  std::set<uint64_t> seen;
  for (const auto& c : doc.at("cases")) {
    ComponentStore store;
    std::vector<SubstreamComponent> components;
    for (const auto& part : c.at("components")) components.push_back(component(part, store));
    const std::string algorithm = c.at("algorithm");
    const std::string purpose = c.at("purpose");
    const uint64_t seed = std::stoull(c.at("seed").get<std::string>());
    const std::string label = algorithm + "/" + purpose;
    EXPECT_EQ(encode_substream_input(algorithm, purpose, seed, components),
              from_hex(c.at("bytes")))
        << label;
    const uint64_t derived = derive_substream_seed(algorithm, purpose, seed, components);
    EXPECT_EQ(derived, std::stoull(c.at("result").get<std::string>())) << label;
    // Every stored case differs in some field, so no two seeds may coincide.
    EXPECT_TRUE(seen.insert(derived).second) << label;
  }
}

TEST(SubstreamSeedTest, KindAndOrderOfComponentsMatter) {
  using C = std::vector<SubstreamComponent>;
  const auto seed = [](std::string_view a, std::string_view p, const C& c) {
    return derive_substream_seed(a, p, 1, c);
  };
  EXPECT_NE(seed("x", "y", {uint64_t{5}}), seed("x", "y", {SubstreamText{"5"}}));
  EXPECT_NE(seed("x", "y", {uint64_t{1}, uint64_t{2}}), seed("x", "y", {uint64_t{2}, uint64_t{1}}));
  EXPECT_NE(seed("ab", "c", {}), seed("a", "bc", {}));
  const uint8_t two[] = {1, 2};
  EXPECT_NE(seed("x", "y", {SubstreamBytes{two}}), seed("x", "y", {SubstreamText{"\x01\x02"}}));
  EXPECT_EQ(seed("x", "y", {}), seed("x", "y", {}));
}

TEST(GraphSageErrorTest, Texts) {
  using K = GraphSageError::Kind;
  const std::vector<std::pair<K, std::string>> cases = {
      {K::kNoPositivePair,
       "graphsage training is undefined because the projection produces no positive pair"},
      {K::kDuplicateNodeUuid, "graphsage contains duplicate node UUID"},
      {K::kDuplicateEdgeUuid, "graphsage contains duplicate edge UUID"},
      {K::kEdgeEndpointNotSelected, "graphsage edge endpoint is not selected"},
      {K::kInvalidFeatureVector, "graphsage requires a non-empty numeric feature vector"},
      {K::kInconsistentFeatureShape, "graphsage feature vectors have inconsistent shape"},
      {K::kNonFiniteFeature, "graphsage features must be finite"},
      {K::kZeroFanout, "graphsage fanout must be positive"},
      {K::kNonPositiveShape,
       "graphsage dimensions, layers, epochs, and sample counts must be positive"},
      {K::kDimensionsAboveMaximum, "graphsage dimensions exceed the version-one maximum"},
      {K::kSampleSizesLength, "graphsage sample_sizes length must equal layers"},
      {K::kMissingFeatureProperties, "graphsage requires explicit feature_properties"},
      {K::kInvalidLearningRate, "graphsage learning_rate must be finite and positive"},
      {K::kNonFiniteValue, "graphsage computation produced a non-finite value"},
      {K::kProjectionTooLarge, "graphsage projection size exceeds the platform index range"},
  };
  for (const auto& [kind, text] : cases) {
    const auto error = GraphSageError::condition(kind);
    EXPECT_EQ(error.fmt(), text);
    EXPECT_EQ(error.to_kw_error().message(), text);
  }
  const auto wrapped = [](EmbeddingError e) { return GraphSageError::embedding(std::move(e)); };
  EXPECT_EQ(wrapped(EmbeddingError::algorithm(AlgorithmError::cancelled())).fmt(),
            AlgorithmError::cancelled().fmt());
  EXPECT_EQ(wrapped(EmbeddingError::memory_limit_exceeded(5, 4)).fmt(),
            "embedding memory limit exceeded: observed 5, limit 4");
}

}  // namespace
}  // namespace kw::algorithms::substream_seed_test
