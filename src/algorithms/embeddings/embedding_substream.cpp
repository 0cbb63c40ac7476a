/*
 * Folds a message of typed fields into a 64-bit seed and expands such a seed into a stream of
 * pseudo-random values. SubstreamKey frames a field as tag, length and payload, and push() folds
 * the framed bytes eight at a time, holding back a tail until more bytes arrive or seed() closes
 * it. The one-call seed derivation and the byte-string encoder drive this same class, so both
 * describe one encoding. EmbeddingSubstream starts from a derived seed and mixes a stepping
 * counter.
 */
#include "algorithms/embeddings/embedding_substream.h"

#include <bit>
#include <cstring>

namespace kw::algorithms {

namespace {

constexpr uint64_t kInitialHash = 0x6A09E667F3BCC909ULL;
constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::array<uint8_t, 8> big_endian(uint64_t value) {
  std::array<uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

uint64_t splitmix64_finalise(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Field order is part of the message: label, algorithm, purpose, then seed. The transcript is
// borrowed, and a copied key shares the pointer.
SubstreamKey::SubstreamKey(std::string_view algorithm, std::string_view purpose, uint64_t seed,
                           std::vector<uint8_t>* transcript)
    : transcript_(transcript), hash_(kInitialHash) {
  text(kEmbeddingRngDerivation);
  text(algorithm);
  text(purpose);
  unsigned_value(seed);
}

// How the bytes are split between calls does not change the hash. On return fewer than 8 bytes are
// pending: 11 bytes pushed with none pending fold one chunk and leave 3.
void SubstreamKey::push(std::span<const uint8_t> data) {
  if (transcript_ != nullptr) transcript_->insert(transcript_->end(), data.begin(), data.end());
  size_t i = 0;
  const auto fold = [this](uint64_t chunk) {
    hash_ = splitmix64_finalise(hash_ ^ chunk) + kGoldenGamma;
  };
  while (pending_size_ != 0 && i < data.size()) {
    pending_[pending_size_++] = data[i++];
    if (pending_size_ == 8) {
      uint64_t chunk = 0;
      for (uint8_t b : pending_) chunk = (chunk << 8) | b;
      fold(chunk);
      pending_size_ = 0;
    }
  }
  // Whole chunks straight from the input while nothing is pending.
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t chunk = 0;
    std::memcpy(&chunk, data.data() + i, 8);
    // The pending path builds its chunk most significant byte first, so a chunk loaded on a
    // little-endian host is swapped to match.
    if constexpr (std::endian::native == std::endian::little) chunk = __builtin_bswap64(chunk);
    fold(chunk);
  }
  for (; i < data.size(); ++i) pending_[pending_size_++] = data[i];
}

// The length keeps adjacent fields apart: "ab" then "c" does not fold the same bytes as "a" then
// "bc".
void SubstreamKey::field(uint8_t tag, std::span<const uint8_t> payload) {
  const uint8_t tag_byte[1] = {tag};
  push(tag_byte);
  push(big_endian(payload.size()));
  push(payload);
}

SubstreamKey& SubstreamKey::text(std::string_view value) {
  field(1, text_bytes(value));
  return *this;
}
SubstreamKey& SubstreamKey::unsigned_value(uint64_t value) {
  field(2, big_endian(value));
  return *this;
}
SubstreamKey& SubstreamKey::identifier(const std::array<uint8_t, 16>& value) {
  field(3, value);
  return *this;
}
SubstreamKey& SubstreamKey::bytes(std::span<const uint8_t> value) {
  field(4, value);
  return *this;
}
SubstreamKey& SubstreamKey::component(const SubstreamComponent& value) {
  if (const auto* t = std::get_if<SubstreamText>(&value)) return text(t->value);
  if (const auto* u = std::get_if<uint64_t>(&value)) return unsigned_value(*u);
  if (const auto* id = std::get_if<std::array<uint8_t, 16>>(&value)) return identifier(*id);
  return bytes(std::get<SubstreamBytes>(value).value);
}

// Closes a partial chunk with zero bytes in a local value and leaves the state alone, so more
// fields can be folded afterwards.
uint64_t SubstreamKey::seed() const {
  if (pending_size_ == 0) return hash_;
  uint64_t chunk = 0;
  for (uint8_t i = 0; i < 8; ++i) chunk = (chunk << 8) | (i < pending_size_ ? pending_[i] : 0);
  return splitmix64_finalise(hash_ ^ chunk) + kGoldenGamma;
}

uint64_t derive_substream_seed(std::string_view algorithm, std::string_view purpose, uint64_t seed,
                               std::span<const SubstreamComponent> components) {
  SubstreamKey key(algorithm, purpose, seed);
  for (const auto& c : components) key.component(c);
  return key.seed();
}

std::vector<uint8_t> encode_substream_input(std::string_view algorithm, std::string_view purpose,
                                            uint64_t seed,
                                            std::span<const SubstreamComponent> components) {
  std::vector<uint8_t> bytes;
  SubstreamKey key(algorithm, purpose, seed, &bytes);
  for (const auto& c : components) key.component(c);
  return bytes;
}

uint64_t EmbeddingSubstream::next_u64() {
  state_ += kGoldenGamma;
  return splitmix64_finalise(state_);
}

uint64_t EmbeddingSubstream::bounded_index(uint64_t bound) {
  // 2^64 mod c, computed without a 128-bit type.
  const uint64_t threshold = (0 - bound) % bound;
  while (true) {
    const uint64_t value = next_u64();
    if (value >= threshold) return value % bound;
  }
}

double unit_f64(uint64_t value) {
  // The value 2^63 becomes the bits of 1.5 and returns 0.5.
  const uint64_t bits = (value >> 12) | 0x3FF0000000000000ULL;
  return std::bit_cast<double>(bits) - 1.0;
}

}  // namespace kw::algorithms
