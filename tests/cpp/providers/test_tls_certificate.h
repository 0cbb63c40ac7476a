#pragma once

#include <filesystem>

namespace kw::providers::testing {

// A self-signed certificate for localhost and 127.0.0.1 with its key, written as PEM files into
// `dir`; the certificate is also the root a client must trust to reach a server using it.
struct TestCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

TestCertificate make_test_certificate(const std::filesystem::path& dir);

}  // namespace kw::providers::testing
