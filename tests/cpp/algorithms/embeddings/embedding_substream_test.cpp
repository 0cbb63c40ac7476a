/*
 * Compares the derivation of random substreams with stored reference answers, then checks
 * properties that no single answer shows. An algorithm name, a purpose, a seed and a list of typed
 * components are reduced to one derived seed, which starts a stream of 64-bit draws. Those draws
 * are in turn mapped to unit doubles or bounded indices. The same derivation is reached both by
 * one call with all components and by a key fed step by step, and the two must agree.
 */
#include "algorithms/embeddings/embedding_substream.h"
#include "test_data_dir.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kw::algorithms::embedding_substream_test {
namespace {

// A file that is absent or malformed makes the parser throw, so lost reference data cannot pass as
// an empty list of cases.
nlohmann::json read_reference(const std::string& name) {
  std::ifstream in(kw::test_data_dir() / "algorithms" / "embeddings" / name);
  return nlohmann::json::parse(in);
}

// Known answers from the independent Python reference, covering every component kind, padded
// and unpadded message ends, and the empty text.
TEST(EmbeddingSubstreamTest, MatchesReference) {
  const auto cases = read_reference("substream.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    std::vector<std::vector<uint8_t>> blobs;
    // These two vectors own the data behind the text and byte components. Reserving the full
    // component count keeps push_back from reallocating, which would invalidate any view a
    // component holds on an earlier element.
    texts.reserve(c["components"].size());
    blobs.reserve(c["components"].size());
    std::vector<SubstreamComponent> components;
    for (const auto& comp : c["components"]) {
      const std::string kind = comp[0];
      if (kind == "text") {
        texts.push_back(comp[1]);
        components.emplace_back(SubstreamText{texts.back()});
      } else if (kind == "u64") {
        components.emplace_back(comp[1].get<uint64_t>());
      } else if (kind == "id") {
        std::array<uint8_t, 16> id{};
        for (size_t i = 0; i < 16; ++i) id[i] = comp[1][i].get<uint8_t>();
        components.emplace_back(id);
      } else {
        blobs.push_back(comp[1].get<std::vector<uint8_t>>());
        components.emplace_back(SubstreamBytes{blobs.back()});
      }
    }
    // Seeds, derived values and draws are stored as decimal strings and parsed with stoull, which
    // keeps all 64 bits.
    const uint64_t seed = std::stoull(c["seed"].get<std::string>());
    const std::string algorithm = c["algorithm"];
    const std::string purpose = c["purpose"];
    SCOPED_TRACE(algorithm + "/" + purpose);
    const uint64_t derived = derive_substream_seed(algorithm, purpose, seed, components);
    EXPECT_EQ(derived, std::stoull(c["derived"].get<std::string>()));
    // Feeds the same components one at a time; their order must match the list given to the single
    // call.
    SubstreamKey key(algorithm, purpose, seed);
    for (const auto& comp : components) key.component(comp);
    EXPECT_EQ(key.seed(), derived);
    EmbeddingSubstream stream(derived);
    for (size_t i = 0; i < 3; ++i) {
      const uint64_t draw = stream.next_u64();
      EXPECT_EQ(draw, std::stoull(c["draws"][i].get<std::string>()));
      // Exact equality is intended: the unit value must match the reference to the last bit.
      EXPECT_EQ(unit_f64(draw), c["unit"][i].get<double>());
    }
    // Each bound gets a fresh stream from the derived seed, so the result does not depend on the
    // three draws above or on the other bound.
    EXPECT_EQ(EmbeddingSubstream(derived).bounded_index(3), c["bounded3"].get<uint64_t>());
    EXPECT_EQ(EmbeddingSubstream(derived).bounded_index(7), c["bounded7"].get<uint64_t>());
  }
}

TEST(EmbeddingSubstreamTest, FieldsArePositionalAndTyped) {
  // The value 5 as eight big-endian bytes, as wide as a uint64_t. It must still give another seed
  // than the number 5, because the component's type is part of the message.
  const uint8_t five[8] = {0, 0, 0, 0, 0, 0, 0, 5};
  // Starts a new key for each call and applies the parts from left to right, an order the comma
  // fold guarantees and the ab and ba comparison relies on. Without parts the key has no
  // components at all.
  const auto with = [](auto&&... parts) {
    SubstreamKey key("hashgnn", "initial-code", 1);
    (parts(key), ...);
    return key.seed();
  };
  const uint64_t none = with();
  const uint64_t empty_text = with([](SubstreamKey& k) { k.text(""); });
  const uint64_t number = with([](SubstreamKey& k) { k.unsigned_value(5); });
  const uint64_t blob = with([&](SubstreamKey& k) { k.bytes(five); });
  const uint64_t ab = with([](SubstreamKey& k) { k.unsigned_value(1); },
                           [](SubstreamKey& k) { k.unsigned_value(2); });
  const uint64_t ba = with([](SubstreamKey& k) { k.unsigned_value(2); },
                           [](SubstreamKey& k) { k.unsigned_value(1); });
  // An empty text still counts as a component, so it differs from having none.
  EXPECT_NE(none, empty_text);
  EXPECT_NE(number, blob);
  EXPECT_NE(ab, ba);
  // The seed moved into the components is another message.
  SubstreamKey moved("hashgnn", "initial-code", 0);
  moved.unsigned_value(1);
  EXPECT_NE(moved.seed(), none);
  // A copied key continues where the original stopped.
  SubstreamKey prefix("fastrp", "node-projection", 3);
  SubstreamKey copy = prefix;
  copy.text("abc");
  prefix.text("abc");
  EXPECT_EQ(copy.seed(), prefix.seed());
}

TEST(EmbeddingSubstreamTest, UnitAndBoundedEdges) {
  EXPECT_EQ(unit_f64(0), 0.0);
  // The largest draw lands just below 1, so unit values stay in the half-open range [0, 1) and
  // never reach 1.
  EXPECT_EQ(unit_f64(UINT64_MAX), 1.0 - 0x1p-52);
  // Bound 1: one draw, always 0; the stream advanced by exactly one value.
  EmbeddingSubstream a(17);
  EmbeddingSubstream b(17);
  EXPECT_EQ(a.bounded_index(1), 0u);
  b.next_u64();
  EXPECT_EQ(a.next_u64(), b.next_u64());
  // The first draw is the finaliser of seed + gamma.
  EXPECT_EQ(first_draw(0), splitmix64_finalise(0x9E3779B97F4A7C15ULL));
}

}  // namespace
}  // namespace kw::algorithms::embedding_substream_test
