// The starting state of one random sub-stream of an embedding algorithm, derived from the
// seed, the algorithm, a purpose label and identifying components.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kw::algorithms {

// Kinds in their encoding order: text (1), unsigned integer (2), 16-byte value (3), bytes (4).
struct SubstreamBytes {
  std::vector<uint8_t> bytes;
};
using SubstreamComponent =
    std::variant<std::string, uint64_t, std::array<uint8_t, 16>, SubstreamBytes>;

// The canonical byte string the seed is folded from.
std::vector<uint8_t> encode_substream_input(std::string_view algorithm, std::string_view purpose,
                                            uint64_t seed,
                                            std::span<const SubstreamComponent> components);

uint64_t derive_substream_seed(std::string_view algorithm, std::string_view purpose,
                               uint64_t seed, std::span<const SubstreamComponent> components);

}  // namespace kw::algorithms
