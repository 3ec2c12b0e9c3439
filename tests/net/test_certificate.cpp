// Makes the test certificate with OpenSSL: a P-256 key, a self-signed X.509 v3 certificate
// valid for a day whose subject alternative names are the given host names and addresses.
#include "tests/net/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <memory>
#include <random>

namespace kestrova::net::testing {
namespace {

// Builds a key and a self-signed certificate in memory and writes them as two PEM files into a
// randomly named temporary folder, which the destructor removes. The deleters here release the
// OpenSSL objects and files on each early return. Both extensions have to be added before signing,
// since the signature covers them. The two path members are assigned last, so a step that fails
// logs an error and leaves them unset.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  // unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches
  // fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension made here is still freed on return.
bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// `write` gets the open file and must return 1 for success, as the PEM writers do.
bool Write(const std::string& path, auto write) {
  std::unique_ptr<std::FILE, Free> file(std::fopen(path.c_str(), "w"));
  return file && write(file.get()) == 1;
}

}  // namespace

TestCertificate::TestCertificate(const std::vector<std::string>& names) {
  std::random_device random;
  // Two random numbers make it unlikely that tests running at the same time share a folder.
  folder_ = std::filesystem::temp_directory_path() /
            ("kestrova-tls-" + std::to_string(random()) + std::to_string(random()));
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    spdlog::error("test certificate: cannot create {}: {}", folder_.string(), ec.message());
    return;
  }
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Free> cert(X509_new());
  if (!key || !cert) {
    spdlog::error("test certificate: no key or certificate object");
    return;
  }
  X509_set_version(cert.get(), 2);  // v3, for the extensions
  // The mask keeps the serial number within 31 bits, so it is not negative even where long has 32
  // bits.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(random() & 0x7fffffff));
  // Starts a minute in the past, so the certificate is already valid when it is first used.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kestrova test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  std::string alternatives;
  for (const std::string& name : names) {
    boost::system::error_code notAddress;
    boost::asio::ip::make_address(name, notAddress);
    alternatives +=
        (alternatives.empty() ? "" : ",") + std::string(notAddress ? "DNS:" : "IP:") + name;
  }
  // Its own authority, so trusting the file trusts the certificate.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_subject_alt_name, alternatives) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    spdlog::error("test certificate: cannot build or sign the certificate");
    return;
  }
  const std::string certPath = (folder_ / "cert.pem").string();
  const std::string keyPath = (folder_ / "key.pem").string();
  if (!Write(certPath, [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); }) ||
      !Write(keyPath, [&](std::FILE* f) {
        // No cipher and no passphrase: the key is stored unencrypted, so loading it needs no
        // prompt.
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      })) {
    spdlog::error("test certificate: cannot write the PEM files into {}", folder_.string());
    return;
  }
  certFile_ = certPath;
  keyFile_ = keyPath;
}

TestCertificate::~TestCertificate() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace kestrova::net::testing
