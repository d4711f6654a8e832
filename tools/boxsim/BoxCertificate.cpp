/*
 * Makes an EC key and a matching self-signed certificate in memory with OpenSSL. The constructor
 * works on local pointers and hands them to the members after the checked steps have succeeded, so
 * the object holds both or neither.
 */
#include "tools/boxsim/BoxCertificate.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace boxsim {
namespace {

// The certificate is passed as issuer and subject alike, as it signs itself. X509_add_ext stores a
// copy, so the extension is freed here whether or not adding it worked.
bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

BoxCertificate::BoxCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        unsigned char serial[16];
        RAND_bytes(serial, sizeof serial);
        // With the top bit clear, the serial number fits DER's signed integer without an extra
        // leading zero byte.
        serial[0] &= 0x7f;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
        BN_free(bn);
    }
    if (ok) {
        // X.509 versions count from zero: 2 means version 3, which extensions require.
        X509_set_version(cert, 2);
        X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("VelBox simulator"), -1,
                                   -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        // Signing comes last because the signature covers the names, dates, key and extensions set
        // before it.
        ok = X509_set_pubkey(cert, key) == 1 &&
             addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
             addExtension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
             X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        key_ = key;
        cert_ = cert;
    } else {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
}

BoxCertificate::~BoxCertificate() {
    EVP_PKEY_free(key_);
    X509_free(cert_);
}

std::string BoxCertificate::pem() const {
    if (!cert_) {
        return {};
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

}  // namespace boxsim
