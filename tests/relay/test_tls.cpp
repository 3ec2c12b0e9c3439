// Building the tests' self-signed certificate with OpenSSL.
#include "test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kestrova::relay::testing {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Turns a failed step into an exception that names it. The unique_ptrs of MakeTestCertificate free
// the key, the certificate and the files on the way out.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

}  // namespace

TestCertificate MakeTestCertificate(const std::filesystem::path& folder) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  Check(cert != nullptr, "certificate");
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one minute before now until 24 * 3600 = 86400 seconds after, so a clock slightly
  // behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer equals the subject, which with the certificate's own key makes it self-signed. The
  // signature covers all the fields, so signing comes last.
  X509_set_issuer_name(cert.get(), name);
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  TestCertificate out{folder / "cert.pem", folder / "key.pem"};
  // The folder must exist, as fopen does not create it; files already there are overwritten. Both
  // are flushed and closed when the function returns.
  std::unique_ptr<FILE, FileCloser> certFile(std::fopen(out.certFile.c_str(), "w"));
  std::unique_ptr<FILE, FileCloser> keyFile(std::fopen(out.keyFile.c_str(), "w"));
  Check(certFile && keyFile, "files");
  Check(PEM_write_X509(certFile.get(), cert.get()) == 1, "writing the certificate");
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  Check(PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing the key");
  return out;
}

}  // namespace kestrova::relay::testing
