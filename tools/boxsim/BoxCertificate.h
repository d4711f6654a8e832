#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace boxsim {

// A self-signed certificate for the box's HTTPS port, made in memory at start: an EC P-256 key
// and a certificate for "127.0.0.1" (subject alternative names IP 127.0.0.1 and "localhost"),
// valid from a day ago for ten years. Owns both; clients accept any certificate from the box.
class BoxCertificate {
  public:
    BoxCertificate();
    ~BoxCertificate();
    BoxCertificate(const BoxCertificate&) = delete;
    BoxCertificate& operator=(const BoxCertificate&) = delete;

    bool valid() const { return key_ && cert_; }
    EVP_PKEY* key() const { return key_; }
    X509* certificate() const { return cert_; }
    std::string pem() const;  // the certificate in PEM form (for clients that pin it)

  private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

}  // namespace boxsim
