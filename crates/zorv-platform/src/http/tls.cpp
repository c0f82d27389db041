/*
 * Builds OpenSSL contexts for TLS clients and servers and prepares each client connection.
 * TlsContext::client applies cipher suites, groups and CA sources from TlsSettings;
 * client_context_for reuses contexts under one process-wide mutex: one for the installed or
 * built-in settings, plus up to eight for explicit settings. The system trust store is loaded
 * lazily, once per context, by load_trust_anchors, and trust_anchors_settled reports whether that
 * has happened. prepare_client_ssl sets the name or IP check for each connection, and
 * classify_handshake_failure and handshake_failure_text turn a failed handshake into a kind and a
 * message.
 */
#include "tls_internal.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace zorv::platform {

namespace {

// Builds OpenSSL's colon-separated list form: {"a", "b"} gives "a:b", and an empty vector gives
// "".
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ':';
        out += item;
    }
    return out;
}

// Process-wide state, read and written only under `mutex`.
struct DefaultSettings {
    std::mutex mutex;
    std::optional<TlsSettings> installed;
    std::optional<TlsContext> cached_client;  // context of the installed (or built-in) settings
    // Contexts of explicit settings, newest last, so reconnecting clients don't pay for a new one.
    std::vector<std::pair<TlsSettings, TlsContext>> explicit_clients;
};
// When full, the oldest entry, at the front, is dropped before a new one is added.
constexpr std::size_t kExplicitContextsKept = 8;

// Counts every call to TlsContext::client, including those that fail; client_contexts_made reads
// it.
std::atomic<std::size_t> client_contexts{0};

// A function-local static, built on first use.
DefaultSettings& defaults() {
    static DefaultSettings d;
    return d;
}

// True for IPv4 or IPv6 text, without brackets; any host name fails to parse.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// TLS 1.3 AEAD suites, TLS 1.2 ECDHE AEAD ciphers and three key-exchange groups; every other field
// keeps its default.
TlsSettings default_tls_settings() {
    TlsSettings s;
    s.tls13_cipher_suites = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"};
    s.tls12_ciphers = {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
                       "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES256-GCM-SHA384",
                       "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"};
    s.groups = {"X25519", "P-256", "P-384"};
    return s;
}

// The context is built before the lock is taken, so bad settings fail without installing anything.
// A second install fails even with equal settings, and a successful one replaces any client
// context already cached from the built-in settings.
Result<void> install_default_tls_settings(const TlsSettings& settings) {
    auto ctx = TlsContext::client(settings);
    if (!ctx) return std::unexpected(ctx.error());
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    if (d.installed) return fail("a default TLS crypto provider is already installed");
    d.installed = settings;
    d.cached_client = *ctx;
    return {};
}

// The installed settings, or the built-in ones when nothing was installed.
TlsSettings current_tls_settings() {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    return d.installed ? *d.installed : default_tls_settings();
}

// Explicit settings are matched by equality against the kept list; a miss builds a new context and
// keeps it. The lock is held while building, so concurrent callers never build twice. Failed
// builds are returned and not kept.
Result<TlsContext> client_context_for(const std::optional<TlsSettings>& settings) {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    if (settings) {
        for (const auto& [kept, ctx] : d.explicit_clients)
            if (kept == *settings) return ctx;
        auto ctx = TlsContext::client(*settings);
        if (!ctx) return ctx;
        // With eight kept, a ninth distinct setting evicts the first one added.
        if (d.explicit_clients.size() == kExplicitContextsKept) d.explicit_clients.erase(d.explicit_clients.begin());
        d.explicit_clients.emplace_back(*settings, *ctx);
        return ctx;
    }
    if (!d.cached_client) {
        // One context for every client without settings of its own: the system store it reads
        // on its first handshake is then read once per process.
        auto ctx = TlsContext::client(d.installed ? *d.installed : default_tls_settings());
        if (!ctx) return ctx;
        d.cached_client = *ctx;
    }
    return *d.cached_client;
}

std::size_t client_contexts_made() { return client_contexts.load(); }

// Requires TLS 1.2 or newer and always verifies the peer. An empty list leaves OpenSSL's own
// default for that item. The error queue is cleared first, so openssl_error_text reports only
// failures from these calls. The system store is only flagged here; load_trust_anchors reads it.
Result<TlsContext> TlsContext::client(const TlsSettings& settings) {
    namespace ssl = boost::asio::ssl;
    client_contexts.fetch_add(1);
    auto impl = std::make_shared<Impl>(ssl::context::tls_client);
    SSL_CTX* ctx = impl->ctx.native_handle();
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (!settings.tls13_cipher_suites.empty()) {
        auto list = join(settings.tls13_cipher_suites);
        if (SSL_CTX_set_ciphersuites(ctx, list.c_str()) != 1)
            return fail("TLS 1.3 cipher suites '" + list + "' refused: " + openssl_error_text("no usable suite"));
    }
    if (!settings.tls12_ciphers.empty()) {
        auto list = join(settings.tls12_ciphers);
        if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
            return fail("TLS 1.2 cipher suites '" + list + "' refused: " + openssl_error_text("no usable suite"));
    }
    if (!settings.groups.empty()) {
        auto list = join(settings.groups);
        if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1)
            return fail("TLS key-exchange groups '" + list + "' refused: " + openssl_error_text("no usable group"));
    }
    impl->wants_system_store = settings.use_system_trust_store;
    // A named CA file is read immediately, unlike the system store.
    if (settings.ca_file) {
        if (SSL_CTX_load_verify_locations(ctx, settings.ca_file->c_str(), nullptr) != 1)
            return fail("cannot load CA file '" + *settings.ca_file + "': " + openssl_error_text());
    }
    for (const auto& pem : settings.extra_ca_pem) {
        boost::system::error_code ec;
        impl->ctx.add_certificate_authority(boost::asio::buffer(pem), ec);
        if (ec) return fail("cannot add CA certificate: " + ec.message());
    }
    impl->ctx.set_verify_mode(ssl::verify_peer);
    return TlsContext(std::move(impl));
}

// Does nothing when the system store is not wanted. call_once means concurrent handshakes load it
// once and share the outcome; a stored error is returned again on every later call.
Result<void> load_trust_anchors(const TlsContext& context) {
    auto& impl = *context.impl();
    if (!impl.wants_system_store) return {};
    std::call_once(impl.system_store_once, [&impl] {
        ERR_clear_error();
        // The default paths follow SSL_CERT_FILE and SSL_CERT_DIR themselves (the hashed directory
        // still holds the system's anchors), so a bundle named there is read once, here.
        if (SSL_CTX_set_default_verify_paths(impl.ctx.native_handle()) != 1) {
            impl.system_store_error = Error{"cannot load the system certificate store: " + openssl_error_text()};
            return;
        }
        // OpenSSL passes over a default file it cannot read: a named one that is unreadable is an error.
        if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
            if (std::FILE* f = std::fopen(file, "r")) std::fclose(f);
            else impl.system_store_error = Error{std::string("cannot load SSL_CERT_FILE '") + file + "': " + std::strerror(errno)};
        }
    });
    // Set even when loading failed: settled means attempted, not succeeded.
    impl.system_store_settled.store(true);
    if (impl.system_store_error) return std::unexpected(*impl.system_store_error);
    return {};
}

// True for contexts that never need the system store.
bool trust_anchors_settled(const TlsContext& context) {
    const auto& impl = *context.impl();
    return !impl.wants_system_store || impl.system_store_settled.load();
}

// Chain and key come from PEM strings; the only protocol setting applied is the TLS 1.2 minimum.
Result<TlsContext> TlsContext::server(const std::string& cert_chain_pem, const std::string& private_key_pem) {
    namespace ssl = boost::asio::ssl;
    auto impl = std::make_shared<Impl>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(impl->ctx.native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    impl->ctx.use_certificate_chain(boost::asio::buffer(cert_chain_pem), ec);
    if (ec) return fail("cannot use server certificate: " + ec.message());
    impl->ctx.use_private_key(boost::asio::buffer(private_key_pem), ssl::context::pem, ec);
    if (ec) return fail("cannot use server private key: " + ec.message());
    return TlsContext(std::move(impl));
}

ssl_ctx_st* TlsContext::native_handle() const { return impl_->ctx.native_handle(); }

// An IP literal is checked against the certificate's IP entries and sends no SNI, which may only
// carry names. A host name is sent as SNI and checked with partial wildcards such as
// "w*.example.com" refused.
Result<void> prepare_client_ssl(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            return fail("cannot verify IP address " + host + ": " + openssl_error_text());
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        return fail("cannot set TLS server name " + host + ": " + openssl_error_text());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1)
        return fail("cannot verify host name " + host + ": " + openssl_error_text());
    return {};
}

// The verify result is checked first, because a failed certificate check also surfaces as a
// handshake error. CRL problems get their own kind; every other verify failure counts as an
// invalid certificate.
TlsFailureKind classify_handshake_failure(SSL* ssl, const boost::system::error_code& ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        switch (verify) {
            case X509_V_ERR_UNABLE_TO_GET_CRL:
            case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
            case X509_V_ERR_CRL_SIGNATURE_FAILURE:
            case X509_V_ERR_CRL_NOT_YET_VALID:
            case X509_V_ERR_CRL_HAS_EXPIRED:
            case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
            case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
            case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
            case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
            case X509_V_ERR_DIFFERENT_CRL_SCOPE:
            case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
                return TlsFailureKind::CrlInvalid;
            default:
                return TlsFailureKind::CertificateInvalid;
        }
    }
    // Errors outside the SSL category, such as socket errors, carry no OpenSSL reason to inspect.
    if (ec.category() != boost::asio::error::get_ssl_category()) return TlsFailureKind::Other;
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
            return TlsFailureKind::CertificateInvalid;
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_NO_CERTIFICATE:
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            return TlsFailureKind::NoCertificate;
        case SSL_R_TLSV1_UNRECOGNIZED_NAME:
            return TlsFailureKind::UnsupportedNameType;
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_SHARED_GROUPS:
        case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
            return TlsFailureKind::PeerIncompatible;
        default:
            return TlsFailureKind::Other;
    }
}

// Prefers the certificate verification reason when there is one, and otherwise returns the
// caller's text.
std::string handshake_failure_text(SSL* ssl, const std::string& what) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return "certificate verification failed: " + std::string(X509_verify_cert_error_string(verify));
    return what;
}

}  // namespace zorv::platform
