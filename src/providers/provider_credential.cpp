/*
 * Keeps a secret in one heap buffer of size_ + 1 bytes, hands it over on a move without copying
 * it, and zeroes it before the memory is released or replaced.
 */
#include "providers/provider_credential.h"

#include <cstring>
#include <utility>

namespace kw::providers {

ProviderCredential::ProviderCredential(std::string_view secret)
    : bytes_(std::make_unique_for_overwrite<char[]>(secret.size() + 1)), size_(secret.size()) {
  std::memcpy(bytes_.get(), secret.data(), secret.size());
  bytes_[size_] = '\0';
}

ProviderCredential::~ProviderCredential() { wipe(); }

// The source is left with no buffer and size 0, so its own destructor has nothing to clear.
ProviderCredential::ProviderCredential(ProviderCredential&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

ProviderCredential& ProviderCredential::operator=(ProviderCredential&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool ProviderCredential::usable() const {
  if (size_ == 0) return false;
  for (size_t i = 0; i < size_; ++i) {
    const auto byte = static_cast<unsigned char>(bytes_[i]);
    if (byte < 33 || byte > 126) return false;
  }
  return true;
}

void ProviderCredential::wipe() noexcept {
  // The extra byte is the terminator. The test covers default-built and moved-from objects, which
  // hold no buffer.
  if (bytes_) explicit_bzero(bytes_.get(), size_ + 1);
  bytes_.reset();
  size_ = 0;
}

}  // namespace kw::providers
