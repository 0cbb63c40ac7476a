// SHA-256 digests and their lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kw {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
Sha256Digest sha256(std::span<const uint8_t> bytes);

// Incremental hashing for inputs that arrive in pieces.
class Sha256Hasher final {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const uint8_t> bytes);
  Sha256Digest finish();

 private:
  struct ContextDeleter {
    void operator()(void* context) const;
  };
  // An EVP_MD_CTX, kept opaque so OpenSSL headers stay out of this header.
  std::unique_ptr<void, ContextDeleter> context_;
};

// SHA-256 of many messages that begin with one prefix: the prefix's whole blocks are hashed once,
// so each message costs only the blocks of its own end. On processors with SHA instructions the
// blocks run on them; the digests are the same either way. Safe to use from many threads at once.
class Sha256WithPrefix final {
 public:
  explicit Sha256WithPrefix(std::span<const uint8_t> prefix);

  // The digest of the prefix followed by `tail`.
  Sha256Digest digest(std::span<const uint8_t> tail) const;

  // Whether this processor has the SHA instructions.
  static bool accelerated();
  // Turns the instructions off (or back on where there are any) for this object, so both routes
  // can be checked on one machine.
  void set_accelerated(bool on);

 private:
  std::array<uint32_t, 8> midstate_{};
  std::array<uint8_t, 64> rest_{};  // the prefix's bytes past its last whole block
  size_t rest_size_ = 0;
  uint64_t prefix_size_ = 0;
  bool accelerated_ = false;
};

// 64 characters from "0123456789abcdef", first byte first, high nibble first.
std::string digest_hex(const Sha256Digest& digest);
// Lower-case hex of any byte string.
std::string hex_lower(std::span<const uint8_t> bytes);
// Accepts exactly 64 lower-case hex digits.
std::optional<Sha256Digest> parse_digest_hex(std::string_view text);
bool is_digest_hex(std::string_view text);

}  // namespace kw
