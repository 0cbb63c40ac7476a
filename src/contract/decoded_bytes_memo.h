// The last decodings of small records by their exact bytes: the same pointer, descriptor or
// manifest read again while nothing changed is not parsed and checked again. Only successful
// decodings are kept, and a decoding depends on nothing but the bytes, so a hit is exactly
// what decoding again would give.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/fork_safe_mutex.h"

namespace kw {

template <typename Decoded>
class DecodedBytesMemo final {
 public:
  std::optional<Decoded> find(std::string_view bytes) {
    if (bytes.size() > kMostBytes) return std::nullopt;
    std::lock_guard lock(mu_);
    const auto it = entries_.find(bytes);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // `decode(bytes)`, or what it gave for the same bytes before; only a success is kept.
  template <typename Decode>
  auto decode_once(std::string_view bytes, Decode&& decode) -> decltype(decode(bytes)) {
    if (auto known = find(bytes)) return std::move(*known);
    auto decoded = decode(bytes);
    if (decoded) remember(bytes, *decoded);
    return decoded;
  }

  void remember(std::string_view bytes, const Decoded& decoded) {
    if (bytes.size() > kMostBytes) return;
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMostEntries) entries_.clear();
    entries_.insert_or_assign(std::string(bytes), decoded);
  }

 private:
  static constexpr size_t kMostEntries = 64;
  static constexpr size_t kMostBytes = size_t{16} << 10;
  // Looked up by the bytes as they were read, without a copy of them.
  struct BytesHash {
    using is_transparent = void;
    size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
  };
  runtime::ForkSafeMutex mu_;
  std::unordered_map<std::string, Decoded, BytesHash, std::equal_to<>> entries_;
};

}  // namespace kw
