// A throw-away self-signed certificate and key (EC P-256) in PEM files, for the TLS tests.
#pragma once

#include <filesystem>

namespace kestrova::relay::testing {

struct TestCertificate {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

// Writes both files into `folder`; throws on an OpenSSL failure.
TestCertificate MakeTestCertificate(const std::filesystem::path& folder);

}  // namespace kestrova::relay::testing
