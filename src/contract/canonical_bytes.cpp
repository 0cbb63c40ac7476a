/*
 * Writes and reads integers most significant byte first, and texts and binaries behind an 8-byte
 * length. Writes all end in append, which holds the payload to its limit, and reads all go through
 * take, which holds them inside the borrowed slice. Failures come back as CanonicalError values.
 */
#include "contract/canonical_bytes.h"

#include <cstring>
#include <limits>

namespace kw {

// The item name is kept as a view, not copied, so it must be a text that outlives the error, such
// as a literal.
CanonicalError CanonicalError::limit(std::string_view item, uint64_t observed, uint64_t limit) {
  return CanonicalError(Kind::kLimit, item, observed, limit);
}

// The version travels in the observed field, from which version() casts it back to 32 bits.
CanonicalError CanonicalError::unsupported_version(uint32_t version) {
  return CanonicalError(Kind::kUnsupportedVersion, {}, version, 0);
}

CanonicalError CanonicalError::malformed(std::string_view message) {
  return CanonicalError(Kind::kMalformed, message, 0, 0);
}

std::string CanonicalError::to_string() const {
  switch (kind_) {
    case Kind::kLimit:
      return "canonical limit exceeded for " + std::string(item_) + ": observed " +
             std::to_string(observed_) + ", limit " + std::to_string(limit_);
    case Kind::kUnsupportedVersion:
      return "unsupported canonical contract version " + std::to_string(version());
    case Kind::kMalformed:
      return "invalid canonical payload: " + std::string(item_);
  }
  return {};
}

CanonicalResult<void> CanonicalWriter::append(const void* data, uint64_t count) {
  const uint64_t after = static_cast<uint64_t>(payload_.size()) + count;
  // A payload of exactly the limit is accepted. The check comes before the insert, so a refused
  // append leaves the payload as it was.
  if (after > kCanonicalPayloadLimit) {
    return std::unexpected(CanonicalError::limit("payload", after, kCanonicalPayloadLimit));
  }
  const auto* p = static_cast<const uint8_t*>(data);
  payload_.insert(payload_.end(), p, p + count);
  return {};
}

CanonicalResult<void> CanonicalWriter::put_u8(uint8_t value) { return append(&value, 1); }

CanonicalResult<void> CanonicalWriter::put_u32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return append(b, sizeof b);
}

CanonicalResult<void> CanonicalWriter::put_u64(uint64_t value) {
  uint8_t b[8];
  // The shift runs from 56 down to 0, so the value 258 ends in the bytes 01 02 after six zero
  // bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return append(b, sizeof b);
}

// No length is written, so a reader must know the width by other means; put_binary is the form
// with a prefix.
CanonicalResult<void> CanonicalWriter::put_bytes(std::span<const uint8_t> bytes) {
  return append(bytes.data(), bytes.size());
}

CanonicalResult<void> CanonicalWriter::put_bytes(std::string_view bytes) {
  return append(bytes.data(), bytes.size());
}

CanonicalResult<void> CanonicalWriter::put_sized(const void* data, uint64_t count,
                                                 std::string_view item, uint64_t item_limit) {
  // The item's own limit is tested first, so an oversized item is reported under its own name and
  // not as a payload overflow. It also keeps the sums below from wrapping.
  if (count > item_limit) return std::unexpected(CanonicalError::limit(item, count, item_limit));
  const uint64_t before = payload_.size();
  if (before + 8 > kCanonicalPayloadLimit) {
    return std::unexpected(CanonicalError::limit("payload", before + 8, kCanonicalPayloadLimit));
  }
  // The count goes first so that a reader knows how much to take: "abc" becomes seven zero bytes,
  // 03, then the three letters, 11 bytes in all.
  if (auto r = put_u64(count); !r) return r;
  if (before + 8 + count > kCanonicalPayloadLimit) {
    return std::unexpected(
        CanonicalError::limit("payload", before + 8 + count, kCanonicalPayloadLimit));
  }
  return append(data, count);
}

CanonicalResult<void> CanonicalWriter::put_text(std::string_view text) {
  return put_sized(text.data(), text.size(), "text", kCanonicalTextLimit);
}

CanonicalResult<void> CanonicalWriter::put_binary(std::span<const uint8_t> bytes) {
  return put_sized(bytes.data(), bytes.size(), "binary", kCanonicalBinaryLimit);
}

CanonicalResult<std::span<const uint8_t>> CanonicalReader::take(uint64_t width) {
  // Tested by subtraction because position_ + width could wrap to a small number and pass the
  // bounds check below.
  if (position_ > std::numeric_limits<uint64_t>::max() - width) {
    return std::unexpected(CanonicalError::malformed("byte range overflow"));
  }
  if (position_ + width > bytes_.size()) {
    return std::unexpected(CanonicalError::malformed("truncated payload"));
  }
  const auto out = bytes_.subspan(position_, width);
  // The position moves only on success, so a failed take consumes nothing.
  position_ += width;
  return out;
}

CanonicalResult<uint8_t> CanonicalReader::get_u8() {
  auto b = take(1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}

CanonicalResult<uint32_t> CanonicalReader::get_u32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  uint32_t v = 0;
  for (uint8_t byte : *b) v = (v << 8) | byte;
  return v;
}

CanonicalResult<uint64_t> CanonicalReader::get_u64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  uint64_t v = 0;
  for (uint8_t byte : *b) v = (v << 8) | byte;
  return v;
}

CanonicalResult<std::string_view> CanonicalReader::get_text() {
  auto length = get_u64();
  if (!length) return std::unexpected(length.error());
  // The declared length is checked before the bytes are taken, so an absurd length is reported as
  // a limit error and not as a truncated payload. By then the 8-byte prefix has been consumed, and
  // a failure does not rewind it.
  if (*length > kCanonicalTextLimit) {
    return std::unexpected(CanonicalError::limit("text", *length, kCanonicalTextLimit));
  }
  auto b = take(*length);
  if (!b) return std::unexpected(b.error());
  const std::string_view text(reinterpret_cast<const char*>(b->data()), b->size());
  if (!is_valid_utf8(text)) {
    return std::unexpected(CanonicalError::malformed("text is not valid UTF-8"));
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte's high bits give the sequence length and its low bits start the code point. A
    // stray continuation byte such as 0x80 matches no pattern and is refused.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i is below n here, so the subtraction cannot wrap, and a sequence cut off by the end is
    // refused before its missing bytes are read.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len; entries 0 and 1 are never used.
    // C0 AF decodes to 0x2F, below 0x80, so it is refused as overlong, while E0 A0 80 gives
    // exactly 0x800 and passes.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace kw
