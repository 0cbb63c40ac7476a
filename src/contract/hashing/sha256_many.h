// SHA-256 of many messages that share a prefix and whose tails have one length, as the derived
// identities of a bulk load are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "contract/hashing/sha256.h"

namespace kw {

// The digests of `prefix` followed by each tail, the same as `Sha256WithPrefix` gives. Short
// messages are padded once for all and hashed several at a time: two on the SHA instructions,
// which finish them sooner than one after the other (each round waits on the one before it), or
// else eight or sixteen side by side in vector registers, one 32-bit lane per message. A last
// block the tails do not reach has its schedule worked out once. Safe to use from many threads
// at once.
class Sha256ManyWithPrefix final {
 public:
  // How short messages are hashed. Long ones, and those left over after the last whole group,
  // go one at a time on any route.
  enum class Route {
    kPortable,     // one at a time on the portable rounds
    kShaPairs,     // two at a time on the SHA instructions
    kAvx2Lanes,    // eight at a time in AVX2 registers
    kAvx512Lanes,  // sixteen at a time in AVX-512 registers
  };

  Sha256ManyWithPrefix(std::span<const uint8_t> prefix, size_t tail_size);

  // The digests of `count` tails laid side by side, into `out`.
  void digests(const uint8_t* tails, size_t count, Sha256Digest* out) const;

  // Whether this processor can take `route`.
  static bool supported(Route route);
  // The route a new object takes: the SHA instructions where there are any, else the widest
  // vector registers.
  static Route fastest();
  // Hashes by `route` from now on, so each can be checked on one machine. False, and nothing
  // changes, where the processor lacks it.
  bool set_route(Route route);

 private:
  Sha256WithPrefix single_;
  size_t tail_size_;
  std::array<uint32_t, 8> midstate_{};
  size_t rest_size_ = 0;                  // prefix bytes past its last whole block
  std::array<uint8_t, 128> end_{};        // those bytes, room for a tail, the padding
  size_t blocks_ = 0;                     // blocks of `end_` hashed; 0 for long tails
  std::optional<std::array<uint32_t, 64>> last_words_;  // scheduled words plus round constants
  Route route_ = Route::kPortable;
};

}  // namespace kw
