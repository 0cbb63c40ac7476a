// The canonical big-endian byte form that identities, digests and idempotency checks are
// computed over.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

inline constexpr uint64_t kCanonicalTextLimit = 16'777'216;
inline constexpr uint64_t kCanonicalBinaryLimit = 67'108'864;
inline constexpr uint64_t kCanonicalPayloadLimit = 2'147'483'648;

class CanonicalError final {
 public:
  enum class Kind : uint8_t { kLimit, kUnsupportedVersion, kMalformed };

  // `item` is "text", "binary" or "payload".
  static CanonicalError limit(std::string_view item, uint64_t observed, uint64_t limit);
  static CanonicalError unsupported_version(uint32_t version);
  // `message` is "truncated payload", "byte range overflow" or "text is not valid UTF-8".
  static CanonicalError malformed(std::string_view message);

  Kind kind() const { return kind_; }
  std::string_view item() const { return item_; }
  uint64_t observed() const { return observed_; }
  uint64_t limit_value() const { return limit_; }
  uint32_t version() const { return static_cast<uint32_t>(observed_); }
  std::string to_string() const;

 private:
  CanonicalError(Kind kind, std::string_view item, uint64_t observed, uint64_t limit)
      : kind_(kind), item_(item), observed_(observed), limit_(limit) {}

  Kind kind_;
  std::string_view item_;  // a static text: an item name or a malformed message
  uint64_t observed_;
  uint64_t limit_;
};

template <typename T>
using CanonicalResult = std::expected<T, CanonicalError>;

// An owned payload. After a failed write the writer must be discarded: a text or binary write
// may already have appended its length prefix.
class CanonicalWriter final {
 public:
  CanonicalResult<void> put_u8(uint8_t value);
  CanonicalResult<void> put_u32(uint32_t value);
  CanonicalResult<void> put_u64(uint64_t value);
  CanonicalResult<void> put_bytes(std::span<const uint8_t> bytes);
  CanonicalResult<void> put_bytes(std::string_view bytes);
  CanonicalResult<void> put_text(std::string_view text);
  CanonicalResult<void> put_binary(std::span<const uint8_t> bytes);

  size_t size() const { return payload_.size(); }
  const std::vector<uint8_t>& payload() const { return payload_; }
  std::vector<uint8_t> take_payload() && { return std::move(payload_); }

 private:
  CanonicalResult<void> append(const void* data, uint64_t count);
  CanonicalResult<void> put_sized(const void* data, uint64_t count, std::string_view item,
                                  uint64_t item_limit);

  std::vector<uint8_t> payload_;
};

// Reads from a borrowed slice; texts are views into it. Trailing bytes are the caller's check.
class CanonicalReader final {
 public:
  explicit CanonicalReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit CanonicalReader(std::string_view bytes)
      : bytes_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

  CanonicalResult<uint8_t> get_u8();
  CanonicalResult<uint32_t> get_u32();
  CanonicalResult<uint64_t> get_u64();
  CanonicalResult<std::string_view> get_text();

  uint64_t position() const { return position_; }
  bool at_end() const { return position_ == bytes_.size(); }

 private:
  CanonicalResult<std::span<const uint8_t>> take(uint64_t width);

  std::span<const uint8_t> bytes_;
  uint64_t position_ = 0;
};

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace kw
