// Test certificates made at run time: a throw-away CA and a server certificate it signs, for
// loopback TLS servers in tests. Header-only so that any test can use it without linking more.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::testing {

// Holds the three PEM texts that make_test_certificates fills in; the CA's private key is never
// returned, so nothing else can be signed by that CA afterwards.
struct TestCertificates {
    std::string ca_pem;           // the CA certificate, to trust
    std::string server_cert_pem;  // leaf certificate followed by nothing else
    std::string server_key_pem;
};

namespace tls_fixture_detail {

// Deleters that let std::unique_ptr hand each OpenSSL object back to its matching free function.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Makes an EC key on the P-256 curve and throws when generation returns null.
inline Key new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context names `issuer` as the certificate an authority key identifier is read from, so the
// CA must already carry its subject key identifier before a leaf asks for "keyid".
inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Builds an unsigned certificate with a random serial, a validity window, the public key and a CN;
// the caller sets the issuer and signs.
inline Cert new_cert(EVP_PKEY* key, const std::string& cn) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 marks an X.509 v3 certificate, which the extensions
    // need.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 16-byte serial a positive integer.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Validity runs from one hour ago to one day ahead, so a clock slightly behind still accepts
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

// The text is copied out of the memory BIO before the BIO is freed, since `data` points into its
// buffer.
inline std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

inline std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace tls_fixture_detail

// A fresh CA and a server certificate for `dns_names` and the IP address 127.0.0.1.
inline TestCertificates make_test_certificates(const std::vector<std::string>& dns_names = {"localhost"}) {
    using namespace tls_fixture_detail;
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "zorv test CA");
    // The CA is self-signed: its issuer is its own subject and it signs with its own key.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    Key key = new_key();
    Cert leaf = new_cert(key.get(), dns_names.empty() ? "127.0.0.1" : dns_names.front());
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
    std::string san;
    for (const auto& name : dns_names) san += "DNS:" + name + ",";
    san += "IP:127.0.0.1";
    add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
    add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
    // The leaf is signed with the CA's key, not its own, so it verifies against `ca_pem`.
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "leaf signature");

    return TestCertificates{pem_of(ca.get()), pem_of(leaf.get()), pem_of(key.get())};
}

}  // namespace zorv::testing
