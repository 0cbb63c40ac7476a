#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace kw::providers {

// The bearer credential of a provider session. It lives in one buffer that is wiped when the
// credential is released; it has no text form, so it cannot reach an error, a repr or a log.
class ProviderCredential final {
 public:
  ProviderCredential() = default;
  explicit ProviderCredential(std::string_view secret);
  ~ProviderCredential();
  ProviderCredential(ProviderCredential&& other) noexcept;
  ProviderCredential& operator=(ProviderCredential&& other) noexcept;
  ProviderCredential(const ProviderCredential&) = delete;
  ProviderCredential& operator=(const ProviderCredential&) = delete;

  // Non-empty and only visible ASCII (33 to 126): what a bearer header can carry as is.
  bool usable() const;
  // A buffer of its own holding the same secret, for a client that outlives its session's call.
  ProviderCredential copy() const { return ProviderCredential(reveal()); }
  // Only for writing the authorization header of one exchange.
  std::string_view reveal() const { return {bytes_.get(), size_}; }

 private:
  void wipe() noexcept;

  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

}  // namespace kw::providers
