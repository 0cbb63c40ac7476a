/*
 * Computes SHA-256 digests through OpenSSL, in one call or piece by piece, and turns digests into
 * lowercase hex and back. Both ways share one fetched algorithm, but one-shot calls reuse a
 * context kept by their thread, while a hasher holds its own across updates. Finishing a hasher
 * also restarts it, so the same object can take another message. The hex functions use no OpenSSL
 * state.
 */
#include "contract/sha256.h"

#include <openssl/evp.h>

namespace kw {

namespace {

// The algorithm is looked up once: OpenSSL's one-shot and implicit lookups fetch it from the
// provider on every call, which costs more than hashing a short input.
const EVP_MD* sha256_method() {
  // The static's initialisation runs once even when several threads arrive together, and the
  // method is kept for later calls.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

// One reusable context per thread for the one-shot digests.
Sha256Digest digest_once(const void* data, size_t size) {
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  Sha256Digest out{};
  unsigned int length = 0;
  // Starting again on each call discards the state the thread's previous digest left in the
  // context.
  EVP_DigestInit_ex2(context.ctx, sha256_method(), nullptr);
  EVP_DigestUpdate(context.ctx, data, size);
  EVP_DigestFinal_ex(context.ctx, out.data(), &length);
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) { return digest_once(bytes.data(), bytes.size()); }

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  return digest_once(bytes.data(), bytes.size());
}

void Sha256Hasher::ContextDeleter::operator()(void* context) const {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(context_.get()), sha256_method(), nullptr);
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_.get()), bytes.data(), bytes.size());
}

void Sha256Hasher::update(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_.get()), bytes.data(), bytes.size());
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  auto* ctx = static_cast<EVP_MD_CTX*>(context_.get());
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &length);
  // A finalised context takes no more data until it is initialised again.
  EVP_DigestInit_ex2(ctx, sha256_method(), nullptr);
  return out;
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0xA7 gives 'a', then '7'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string digest_hex(const Sha256Digest& digest) { return hex_lower(digest); }

namespace {
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Uppercase digits land here too, so a digest has just one accepted spelling.
  return -1;
}
}  // namespace

std::optional<Sha256Digest> parse_digest_hex(std::string_view text) {
  // Exactly two digits for each of 32 bytes, which also keeps the indexes below in range.
  if (text.size() != 64) return std::nullopt;
  Sha256Digest out;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = lower_hex_value(text[2 * i]);
    const int lo = lower_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool is_digest_hex(std::string_view text) { return parse_digest_hex(text).has_value(); }

}  // namespace kw
