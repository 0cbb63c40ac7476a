/*
 * Turns a seed, its labels and identifying components into a 64-bit sub-stream seed. The inputs
 * are first written as one byte string of tagged, length-prefixed fields, then folded eight bytes
 * at a time into a running state. Field order, tags and byte order all feed the result, so a
 * change to one of them changes the derived seeds.
 */
#include "algorithms/substream_seed.h"

#include <string_view>

namespace kw::algorithms {

namespace {

constexpr std::string_view kDomain = "knotwright-embedding-substream-v1";

void put_u64(std::vector<uint8_t>& out, uint64_t value) {
  // Most significant byte first, by shifting, so the bytes do not depend on the machine's byte
  // order.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void put_field(std::vector<uint8_t>& out, uint8_t kind, std::span<const uint8_t> bytes) {
  out.push_back(kind);
  // The length keeps neighbouring fields apart: "ab" then "c" encodes differently from "a" then
  // "bc".
  put_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void put_integer(std::vector<uint8_t>& out, uint64_t value) {
  out.push_back(0x02);
  put_u64(out, 8);
  put_u64(out, value);
}

}  // namespace

std::vector<uint8_t> encode_substream_input(std::string_view algorithm, std::string_view purpose,
                                            uint64_t seed,
                                            std::span<const SubstreamComponent> components) {
  std::vector<uint8_t> out;
  put_field(out, 0x01, text_bytes(kDomain));
  put_field(out, 0x01, text_bytes(algorithm));
  put_field(out, 0x01, text_bytes(purpose));
  put_integer(out, seed);
  for (const SubstreamComponent& component : components) {
    if (const auto* text = std::get_if<std::string>(&component)) {
      put_field(out, 0x01, text_bytes(*text));
    } else if (const auto* value = std::get_if<uint64_t>(&component)) {
      put_integer(out, *value);
    } else if (const auto* uuid = std::get_if<std::array<uint8_t, 16>>(&component)) {
      put_field(out, 0x03, *uuid);
    } else {
      put_field(out, 0x04, std::get<SubstreamBytes>(component).bytes);
    }
  }
  return out;
}

uint64_t derive_substream_seed(std::string_view algorithm, std::string_view purpose,
                               uint64_t seed, std::span<const SubstreamComponent> components) {
  const std::vector<uint8_t> bytes = encode_substream_input(algorithm, purpose, seed, components);
  uint64_t h = 0x6A09E667F3BCC909ULL;
  for (size_t at = 0; at < bytes.size(); at += 8) {
    uint64_t chunk = 0;
    for (size_t i = 0; i < 8; ++i) {
      // A short last chunk is filled with zeros at its low end: for 92 bytes, the chunk at 88 has
      // four real bytes and four zeros. The filling cannot make two encodings look alike, because
      // lengths are encoded and a further component would start with a nonzero tag.
      chunk = (chunk << 8) | (at + i < bytes.size() ? bytes[at + i] : 0);
    }
    h ^= chunk;
    uint64_t z = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    h = (z ^ (z >> 31)) + 0x9E3779B97F4A7C15ULL;
  }
  return h;
}

}  // namespace kw::algorithms
