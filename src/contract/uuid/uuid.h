// 16-byte UUIDs: generation of versions 4 and 7, and their text forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kw {

class Uuid final {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr Uuid() : bytes_{} {}
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}
  // Takes the first 16 bytes; returns nullopt when fewer are given.
  static std::optional<Uuid> from_bytes(std::span<const uint8_t> bytes);

  static Uuid nil() { return Uuid(); }
  // Random (version 4).
  static Uuid new_v4();
  // Unix-millisecond time ordered (version 7); strictly increasing within this process.
  static Uuid new_v7();

  // Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or that form
  // after "urn:uuid:"; hex digits in either case.
  static std::optional<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  uint8_t version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return *this == Uuid(); }

  // 36 lower-case hyphenated characters.
  std::string to_string() const;
  // 32 lower-case hex digits without hyphens.
  std::string to_simple_string() const;

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  // The bytes compared as unsigned, first to last: as two big-endian words, since sets, maps
  // and sorts of hundreds of thousands of UUIDs spend most of their time here.
  friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    if consteval {
      return a.bytes_ <=> b.bytes_;
    } else {
      const uint64_t a0 = a.word(0), b0 = b.word(0);
      if (a0 != b0) return a0 <=> b0;
      return a.word(1) <=> b.word(1);
    }
  }

  // Bytes 0-7 (i = 0) or 8-15 (i = 1) read as one big-endian number: the pair orders as the bytes.
  uint64_t word(int i) const {
    uint64_t w;
    __builtin_memcpy(&w, bytes_.data() + 8 * i, 8);
    return __builtin_bswap64(w);
  }

 private:
  Bytes bytes_;
};

// Cryptographically secure random bytes.
void fill_random(std::span<uint8_t> out);

}  // namespace kw

template <>
struct std::hash<kw::Uuid> {
  size_t operator()(const kw::Uuid& uuid) const noexcept;
};
