/*
 * Makes an EC key on P-256 and an X.509 certificate signed with that same key, then writes both as
 * PEM files into the given directory. Each OpenSSL object goes into a unique_ptr as soon as it is
 * created, so a throw at a later step still frees it. The names, dates and extensions have to be
 * set before signing, because the signature covers them.
 */
#include "providers/test_tls_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kw::providers::testing {
namespace {

// Makes an OpenSSL free function part of the deleter's type, so the deleter holds no state and the
// unique_ptr needs no function argument.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};

// `write` must return 1 on success, as the PEM_write functions do. The null test comes first, so
// `write` is not called when the file did not open.
void write_pem(const std::filesystem::path& path, auto&& write) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file || write(file.get()) != 1) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir) {
  std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Freer<X509, X509_free>> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Both offsets are seconds from now, so the certificate holds from one hour ago until one day
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
        std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so `ext` still owns its extension and frees it at the end of
    // each round.
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
      throw std::runtime_error("cannot extend a test certificate");
    }
  }
  // X509_sign returns the signature's length, not 1, so failure is tested as 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a test certificate");
  }
  TestCertificate out{dir / "test-cert.pem", dir / "test-key.pem"};
  write_pem(out.certificate, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  write_pem(out.key, [&](FILE* f) {
    // With no cipher and no passphrase the key is written unencrypted, so loading it asks for no
    // password.
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace kw::providers::testing
