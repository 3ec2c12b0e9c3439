// A self-signed certificate made when a test starts, for TLS on loopback: no key or certificate
// file is kept in the repository, and each run has its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::net::testing {

class TestCertificate {
 public:
  // For these names: host names, or IP addresses such as "127.0.0.1". Written as PEM files into a
  // fresh folder under the system's temporary folder, removed with the object.
  explicit TestCertificate(const std::vector<std::string>& names);
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  // Empty when the certificate could not be made (the reason is logged).
  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  std::filesystem::path folder_;
  std::string certFile_;
  std::string keyFile_;
};

}  // namespace kestrova::net::testing
