// TLS settings and contexts for the HTTP and WebSocket clients and the loopback servers:
// the process-wide cipher policy, trust anchors, and OpenSSL contexts built from them.
#pragma once

#include <zorv/platform/error.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace zorv::platform {

// The cipher policy and trust anchors of a TLS client. Certificates are always verified against
// the host name; the system store (and SSL_CERT_FILE / SSL_CERT_DIR) is the trust anchor unless
// switched off, and extra anchors can be added.
struct TlsSettings {
    std::vector<std::string> tls13_cipher_suites;  // OpenSSL names, e.g. "TLS_AES_128_GCM_SHA256"
    std::vector<std::string> tls12_ciphers;        // OpenSSL names, e.g. "ECDHE-RSA-AES128-GCM-SHA256"
    std::vector<std::string> groups;               // key-exchange groups, e.g. "X25519"
    bool use_system_trust_store = true;
    std::vector<std::string> extra_ca_pem;  // further trust anchors, PEM text
    std::optional<std::string> ca_file;     // a further PEM bundle file
    friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

// How a client's TLS handshake failed, where it matters to whether trying again can help: the
// peer's certificate did not verify, a revocation list was unusable, the peer presented no
// certificate, it does not know the server name we asked for, or it shares no protocol version or
// cipher with us. Anything else (the connection ended or was reset mid-handshake) is `Other`.
enum class TlsFailureKind { Other, CertificateInvalid, CrlInvalid, NoCertificate, UnsupportedNameType, PeerIncompatible };

// The default policy: three TLS 1.3 suites, six TLS 1.2 ECDHE AEAD suites, X25519/P-256/P-384.
TlsSettings default_tls_settings();

// Installs `settings` as the process-wide default used by clients that are given none. Fails when
// OpenSSL refuses the lists, or when a default was already installed.
Result<void> install_default_tls_settings(const TlsSettings& settings = default_tls_settings());

// The installed process-wide settings, or default_tls_settings() when none was installed.
TlsSettings current_tls_settings();

// How many client contexts this process has made: each costs millions of instructions, so the
// clients make theirs on first TLS use and share the default one.
std::size_t client_contexts_made();

// An OpenSSL context, shared by the connections made with it (cheap to copy).
class TlsContext {
public:
    // A client context with the given policy and trust anchors, peer verification on.
    static Result<TlsContext> client(const TlsSettings& settings);
    // A server context presenting `cert_chain_pem` (leaf first) with `private_key_pem`.
    static Result<TlsContext> server(const std::string& cert_chain_pem, const std::string& private_key_pem);

    ssl_ctx_st* native_handle() const;

    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    explicit TlsContext(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::platform
