// Keyed random substreams of the embeddings: every random decision derives its own SplitMix64
// stream from (algorithm, purpose, seed, components), so results never depend on draw order
// across decisions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kw::algorithms {

inline constexpr std::string_view kEmbeddingRngVersion = "splitmix64-v1";
inline constexpr std::string_view kEmbeddingRngDerivation = "knotwright-embedding-substream-v1";

struct SubstreamText {
  std::string_view value;
};
struct SubstreamBytes {
  std::span<const uint8_t> value;
};
using SubstreamComponent =
    std::variant<SubstreamText, uint64_t, std::array<uint8_t, 16>, SubstreamBytes>;

uint64_t splitmix64_finalise(uint64_t x);

// The eight bytes of a value, most significant first: how lengths and counts enter a key.
std::array<uint8_t, 8> big_endian(uint64_t value);

// The fold of a derivation message, resumable: a run folds its common prefix (label, algorithm,
// purpose, seed) once and copies the state for each decision.
class SubstreamKey final {
 public:
  SubstreamKey(std::string_view algorithm, std::string_view purpose, uint64_t seed)
      : SubstreamKey(algorithm, purpose, seed, nullptr) {}

  SubstreamKey& text(std::string_view value);
  SubstreamKey& unsigned_value(uint64_t value);
  SubstreamKey& identifier(const std::array<uint8_t, 16>& value);
  SubstreamKey& bytes(std::span<const uint8_t> value);
  SubstreamKey& component(const SubstreamComponent& value);

  // The derived seed of the message folded so far.
  uint64_t seed() const;

 private:
  friend std::vector<uint8_t> encode_substream_input(std::string_view, std::string_view, uint64_t,
                                                     std::span<const SubstreamComponent>);
  // With a transcript, every byte folded is also appended there.
  SubstreamKey(std::string_view algorithm, std::string_view purpose, uint64_t seed,
               std::vector<uint8_t>* transcript);
  void field(uint8_t tag, std::span<const uint8_t> payload);
  void push(std::span<const uint8_t> data);

  std::vector<uint8_t>* transcript_;

  uint64_t hash_;
  std::array<uint8_t, 8> pending_{};
  uint8_t pending_size_ = 0;
};

// The derivation as one call; equal to folding the same fields with `SubstreamKey`.
uint64_t derive_substream_seed(std::string_view algorithm, std::string_view purpose, uint64_t seed,
                               std::span<const SubstreamComponent> components);

// The canonical byte string the derivation folds: tagged, length-prefixed fields.
std::vector<uint8_t> encode_substream_input(std::string_view algorithm, std::string_view purpose,
                                            uint64_t seed,
                                            std::span<const SubstreamComponent> components);

class EmbeddingSubstream final {
 public:
  explicit EmbeddingSubstream(uint64_t derived_seed) : state_(derived_seed) {}
  uint64_t next_u64();
  // Rejection sampling below `bound` (> 0): unbiased, every draw advances the stream.
  uint64_t bounded_index(uint64_t bound);

 private:
  uint64_t state_;
};

// 52 high bits under the exponent of 1.0, minus 1.0: [0, 1) in steps of 2^-52.
double unit_f64(uint64_t value);

// The first draw of a fresh substream: the value most decisions use directly.
inline uint64_t first_draw(uint64_t derived_seed) {
  return EmbeddingSubstream(derived_seed).next_u64();
}

}  // namespace kw::algorithms
